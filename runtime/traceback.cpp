// Traceback entries for native failures, with the cache of the code
// objects they are made from, kept in the reporting module's state.
#include "runtime/traceback.h"

#include <cstring>

#include "host/host.h"
#include "host/pending_exception.h"
#include "host/private_api.h"

// Where the implementation's own positions point when they are switched on.
static const char implementation_source_label[] = "build\\tavolen";
static const int cache_growth = 64;

const char failure_file_label[] = "tavolen";

#ifdef TAVOLEN_TEST_HOOKS
void *(*code_cache_malloc_hook)(size_t) = PyMem_Malloc;
void *(*code_cache_realloc_hook)(void *, size_t) = PyMem_Realloc;
#endif

// The cache's block comes from the host's allocator, or from the hooks
// the tests replace to fail it.
static inline void *cache_malloc(size_t size)
{
#ifdef TAVOLEN_TEST_HOOKS
    return code_cache_malloc_hook(size);
#else
    return PyMem_Malloc(size);
#endif
}

static inline void *cache_realloc(void *block, size_t size)
{
#ifdef TAVOLEN_TEST_HOOKS
    return code_cache_realloc_hook(block, size);
#else
    return PyMem_Realloc(block, size);
#endif
}

/* ---- the code-object cache ---- */

// Orders by key first; the function name only separates sites that share one.
static inline int compare_key(int key, const char *function_name,
                              const CodeObjectCacheEntry *entry)
{
    if (key != entry->key)
        return key < entry->key ? -1 : 1;
    if (function_name == entry->function_name)
        return 0;
    return std::strcmp(function_name, entry->function_name);
}

int code_cache_search(const CodeObjectCacheEntry *entries, int count, int key,
                      const char *function_name)
{
    // Sites are mostly met in ascending order; a new last key costs one test.
    if (compare_key(key, function_name, &entries[count - 1]) > 0)
        return count;
    int lo = 0, hi = count - 1, mid = 0;
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        int c = compare_key(key, function_name, &entries[mid]);
        if (c < 0)
            hi = mid;
        else if (c > 0)
            lo = mid + 1;
        else
            return mid;
    }
    return compare_key(key, function_name, &entries[mid]) <= 0 ? mid : mid + 1;
}

static inline int &hint_for(CodeObjectCache *cache, int key)
{
    unsigned int mixed = static_cast<unsigned int>(key) * 2654435761u;
    return cache->hints[mixed >> 28];
}
static_assert(code_cache_hint_count == 16, "the hint index takes the top four bits");

// The entry of the site (borrowed; it moves with the next insert), or NULL.
static inline CodeObjectCacheEntry *code_cache_entry(CodeObjectCache *cache, int key,
                                              const char *function_name)
{
    if (key == 0 || cache->entries == NULL)
        return NULL;
    int &hint = hint_for(cache, key);
    if (hint > 0 && hint <= cache->count &&
        compare_key(key, function_name, &cache->entries[hint - 1]) == 0)
        return &cache->entries[hint - 1];
    int pos = code_cache_search(cache->entries, cache->count, key, function_name);
    if (pos < cache->count && compare_key(key, function_name, &cache->entries[pos]) == 0) {
        hint = pos + 1;
        return &cache->entries[pos];
    }
    return NULL;
}

PyCodeObject *code_cache_find(CodeObjectCache *cache, int key, const char *function_name)
{
    CodeObjectCacheEntry *entry = code_cache_entry(cache, key, function_name);
    if (entry == NULL)
        return NULL;
    Py_INCREF(entry->code_object);
    return entry->code_object;
}

void code_cache_insert(CodeObjectCache *cache, int key, const char *function_name,
                       PyCodeObject *code_object)
{
    if (key == 0)
        return;
    if (cache->entries == NULL) {
        CodeObjectCacheEntry *entries = static_cast<CodeObjectCacheEntry *>(
            cache_malloc(cache_growth * sizeof(CodeObjectCacheEntry)));
        if (entries == NULL)
            return;
        Py_INCREF(code_object);
        entries[0] = CodeObjectCacheEntry{code_object, key, function_name, NULL};
        cache->entries = entries;
        cache->capacity = cache_growth;
        cache->count = 1;
        return;
    }
    int pos = code_cache_search(cache->entries, cache->count, key, function_name);
    if (pos < cache->count && compare_key(key, function_name, &cache->entries[pos]) == 0) {
        // The kept frame was made for the code object that goes.
        CodeObjectCacheEntry old = cache->entries[pos];
        Py_INCREF(code_object);
        cache->entries[pos].code_object = code_object;
        cache->entries[pos].frame = NULL;
        Py_DECREF(old.code_object);
        Py_XDECREF(old.frame);
        return;
    }
    if (cache->count == cache->capacity) {
        int capacity = cache->capacity + cache_growth;
        CodeObjectCacheEntry *entries = static_cast<CodeObjectCacheEntry *>(
            cache_realloc(cache->entries, capacity * sizeof(CodeObjectCacheEntry)));
        if (entries == NULL)
            return;
        cache->entries = entries;
        cache->capacity = capacity;
    }
    for (int i = cache->count; i > pos; i--)
        cache->entries[i] = cache->entries[i - 1];
    Py_INCREF(code_object);
    cache->entries[pos] = CodeObjectCacheEntry{code_object, key, function_name, NULL};
    cache->count++;
    // Sorted and free of duplicates, so bisection finds every entry.
    assert(pos == 0 || compare_key(key, function_name, &cache->entries[pos - 1]) > 0);
    assert(pos == cache->count - 1 ||
           compare_key(key, function_name, &cache->entries[pos + 1]) < 0);
}

/* ---- the flag and the entry ---- */

// The flag's value, or NULL when it is absent; the result is borrowed
// except that a value read as an attribute comes back as True or False.
static PyObject *read_positions_flag(PyObject *runtime, PyObject *flag_name)
{
    PyObject **dictptr = host_private_dict_pointer(runtime);
    if (dictptr != NULL && *dictptr != NULL)
        return PyDict_GetItem(*dictptr, flag_name);
    PyObject *read = PyObject_GetAttr(runtime, flag_name);
    if (read == NULL) {
        PyErr_Clear();
        return NULL;
    }
    PyObject *flag = PyObject_Not(read) ? Py_False : Py_True;
    Py_DECREF(read);
    return flag;
}

// The module of that name in the running interpreter's table, or NULL.
static PyObject *running_module(PyObject *name)
{
    if (name == NULL)
        return NULL;
    PyObject *module = PyDict_GetItem(PyImport_GetModuleDict(), name);
    return module != NULL && PyModule_Check(module) ? module : NULL;
}

static bool in_home_interpreter(const ReportingState *reporting)
{
    // A state of each module belongs to the one interpreter of its module.
    return host_module_state_is_per_module ||
           host_current_interpreter() == reporting->home_interpreter;
}

// The module holding the flag in the running interpreter; another
// interpreter than the one that initialised the module gets one of its own
// on its first report, as the first interpreter did at initialisation.
static PyObject *flag_module(const ReportingState *reporting)
{
    if (in_home_interpreter(reporting) || reporting->runtime_module_name == NULL)
        return reporting->runtime_module;
    PyObject *module = running_module(reporting->runtime_module_name);
    if (module == NULL) {
        module = PyImport_AddModule(text_chars(reporting->runtime_module_name));
        if (module == NULL)
            PyErr_Clear();
    }
    return module;
}

// The entries' globals: the running interpreter's namespace of the module.
static PyObject *entry_globals(const ReportingState *reporting)
{
    if (in_home_interpreter(reporting))
        return reporting->entry_globals;
    PyObject *module = running_module(reporting->module_name);
    return module != NULL ? PyModule_GetDict(module) : reporting->entry_globals;
}

// The outcome for the flag's value (NULL: absent), while the reported
// exception is set aside: what runs here can fail or run Python code.
static int positions_for(PyObject *runtime, PyObject *flag_name, PyObject *flag,
                         int implementation_line)
{
    if (flag == NULL) {
        PyObject_SetAttr(runtime, flag_name, Py_False);
        return 0;
    }
    if (flag == Py_False)
        return 0;
    if (flag == Py_True)
        return implementation_line;
    // The truth test may run code that drops the flag from the dict.
    Py_INCREF(flag);
    int result = PyObject_Not(flag) == 0 ? implementation_line : 0;
    Py_DECREF(flag);
    return result;
}

int traceback_implementation_line(ReportingState *reporting, int implementation_line)
{
    PyObject *flag_name = reporting->flag_name;
    // Initialisation failed before the flag could be read: positions count as on.
    if (reporting->runtime_module == NULL || flag_name == NULL)
        return implementation_line;
    // Reading the flag can run Python code, which past the recursion limit
    // would recurse until the host gives up: positions count as off.
    if (host_handling_stack_overflow())
        return 0;

    PyObject *runtime = in_home_interpreter(reporting) ? reporting->runtime_module : NULL;
    PyObject **dictptr = runtime != NULL ? host_private_dict_pointer(runtime) : NULL;
    bool in_dict = dictptr != NULL && *dictptr != NULL;
    PyObject *flag = NULL;
    if (in_dict) {
        // The dict lookup leaves the pending exception as it was, so the
        // plain True and False need nothing more.
        flag = host_dict_item(*dictptr, flag_name);
        if (flag == Py_False)
            return 0;
        if (flag == Py_True)
            return implementation_line;
    }
    SavedException saved = save_pending_exception();
    if (!in_dict) {
        runtime = flag_module(reporting);
        flag = runtime != NULL ? read_positions_flag(runtime, flag_name) : Py_False;
    }
    int result = positions_for(runtime, flag_name, flag, implementation_line);
    restore_pending_exception(saved);
    return result;
}

PyCodeObject *make_traceback_code(ReportingState *reporting, const char *function_name,
                                  int implementation_line, int line, const char *file_label)
{
    PyCodeObject *code = NULL;
    PyObject *name = NULL;
    PyObject *file_name = text_from_string(file_label);
    if (file_name == NULL)
        goto done;
    if (implementation_line != 0)
        name = text_from_format("%s (%s:%d)", function_name, implementation_source_label,
                                      implementation_line);
    else
        name = text_from_string(function_name);
    if (name == NULL)
        goto done;
    code = host_entry_code(file_name, name, line, reporting->empty_bytes,
                           reporting->empty_tuple);
done:
    Py_XDECREF(file_name);
    Py_XDECREF(name);
    return code;
}

// Keeps the frame just made for the code of the site (a new reference, or
// NULL for none) to serve later entries. The site's entry is found again:
// making the frame can have run code that reported and moved the entries.
static void keep_entry_frame(CodeObjectCache *cache, int key, const char *function_name,
                             PyCodeObject *code, PyObject *made)
{
    if (made == NULL)
        return;
    CodeObjectCacheEntry *entry = code_cache_entry(cache, key, function_name);
    if (entry != NULL && entry->code_object == code)
        Py_XSETREF(entry->frame, made);
    else
        Py_DECREF(made);
}

void add_traceback_entry(ReportingState *reporting, const char *function_name,
                         int implementation_line, int line, const char *file_label)
{
    assert(PyErr_Occurred());
    assert(reporting->entry_globals != NULL);
    if (implementation_line != 0)
        implementation_line = traceback_implementation_line(reporting, implementation_line);
    int key = implementation_line != 0 ? -implementation_line : line;

    CodeObjectCache *cache = &reporting->code_cache;
    CodeObjectCacheEntry *entry = code_cache_entry(cache, key, function_name);
    PyCodeObject *code;
    if (entry != NULL) {
        code = entry->code_object;
        Py_INCREF(code);
    } else {
        code = make_traceback_code(reporting, function_name, implementation_line, line,
                                   file_label);
        if (code == NULL)
            return;
        // Cached before the frame is made: it stays cached when that fails.
        code_cache_insert(cache, key, function_name, code);
        entry = code_cache_entry(cache, key, function_name);
    }
    PyObject *made = host_record_entry_frame(code, entry_globals(reporting), line,
                                             entry != NULL ? entry->frame : NULL);
    keep_entry_frame(cache, key, function_name, code, made);
    Py_DECREF(code);
}

/* ---- the state's life ---- */

// Every object field of the reporting state.
#define TAVOLEN_REPORTING_STATE_FIELDS(X) \
    X(entry_globals) X(runtime_module) X(flag_name) X(empty_tuple) X(empty_bytes) \
    X(module_name) X(runtime_module_name)

int reporting_state_traverse(ReportingState *reporting, visitproc visit, void *arg)
{
#define TAVOLEN_VISIT_FIELD(field) Py_VISIT(reporting->field);
    TAVOLEN_REPORTING_STATE_FIELDS(TAVOLEN_VISIT_FIELD)
#undef TAVOLEN_VISIT_FIELD
    CodeObjectCache *cache = &reporting->code_cache;
    for (int i = 0; i < cache->count; i++) {
        Py_VISIT(cache->entries[i].code_object);
        Py_VISIT(cache->entries[i].frame);
    }
    return 0;
}

// The cache is detached before its code objects go: releasing one cannot
// run code, but a report made meanwhile must find an empty cache, not a
// half-released one.
void reporting_state_clear(ReportingState *reporting)
{
#define TAVOLEN_CLEAR_FIELD(field) Py_CLEAR(reporting->field);
    TAVOLEN_REPORTING_STATE_FIELDS(TAVOLEN_CLEAR_FIELD)
#undef TAVOLEN_CLEAR_FIELD
    CodeObjectCache cache = reporting->code_cache;
    reporting->code_cache = CodeObjectCache{};
    for (int i = 0; i < cache.count; i++) {
        Py_DECREF(cache.entries[i].code_object);
        Py_XDECREF(cache.entries[i].frame);
    }
    PyMem_Free(cache.entries);
}
