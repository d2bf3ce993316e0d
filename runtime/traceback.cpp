// Traceback entries for native failures, with the process-wide cache of
// the code objects they are made from.
#include "runtime/traceback.h"

#include <cstring>
#include <frameobject.h>
#include <traceback.h>

#include "module/call_paths.h"
#include "module/module_state.h"

// Where the implementation's own positions point when they are switched on.
static const char implementation_source_label[] = "build\\tavolen";
static const int cache_growth = 64;

CodeObjectCache code_object_cache = {0, 0, NULL};

#ifdef TAVOLEN_TEST_HOOKS
void *(*code_cache_malloc_hook)(size_t) = PyMem_Malloc;
void *(*code_cache_realloc_hook)(void *, size_t) = PyMem_Realloc;
#define CACHE_MALLOC code_cache_malloc_hook
#define CACHE_REALLOC code_cache_realloc_hook
#else
#define CACHE_MALLOC PyMem_Malloc
#define CACHE_REALLOC PyMem_Realloc
#endif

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

PyCodeObject *code_cache_find(int key, const char *function_name)
{
    CodeObjectCache *cache = &code_object_cache;
    if (key == 0 || cache->entries == NULL)
        return NULL;
    int pos = code_cache_search(cache->entries, cache->count, key, function_name);
    if (pos < cache->count &&
        compare_key(key, function_name, &cache->entries[pos]) == 0) {
        PyCodeObject *code = cache->entries[pos].code_object;
        Py_INCREF(code);
        return code;
    }
    return NULL;
}

void code_cache_insert(int key, const char *function_name, PyCodeObject *code_object)
{
    CodeObjectCache *cache = &code_object_cache;
    if (key == 0)
        return;
    if (cache->entries == NULL) {
        CodeObjectCacheEntry *entries = static_cast<CodeObjectCacheEntry *>(
            CACHE_MALLOC(cache_growth * sizeof(CodeObjectCacheEntry)));
        if (entries == NULL)
            return;
        Py_INCREF(code_object);
        entries[0].code_object = code_object;
        entries[0].key = key;
        entries[0].function_name = function_name;
        cache->entries = entries;
        cache->capacity = cache_growth;
        cache->count = 1;
        return;
    }
    int pos = code_cache_search(cache->entries, cache->count, key, function_name);
    if (pos < cache->count && compare_key(key, function_name, &cache->entries[pos]) == 0) {
        PyCodeObject *old = cache->entries[pos].code_object;
        Py_INCREF(code_object);
        cache->entries[pos].code_object = code_object;
        Py_DECREF(old);
        return;
    }
    if (cache->count == cache->capacity) {
        int capacity = cache->capacity + cache_growth;
        CodeObjectCacheEntry *entries = static_cast<CodeObjectCacheEntry *>(
            CACHE_REALLOC(cache->entries, capacity * sizeof(CodeObjectCacheEntry)));
        if (entries == NULL)
            return;
        cache->entries = entries;
        cache->capacity = capacity;
    }
    for (int i = cache->count; i > pos; i--)
        cache->entries[i] = cache->entries[i - 1];
    Py_INCREF(code_object);
    cache->entries[pos].code_object = code_object;
    cache->entries[pos].key = key;
    cache->entries[pos].function_name = function_name;
    cache->count++;
}

/* ---- the flag and the entry ---- */

// Moves the pending exception out of the thread state.
static inline void save_pending_exception(PyThreadState *tstate, PyObject **type,
                                          PyObject **value, PyObject **traceback)
{
    *type = tstate->curexc_type;
    *value = tstate->curexc_value;
    *traceback = tstate->curexc_traceback;
    tstate->curexc_type = NULL;
    tstate->curexc_value = NULL;
    tstate->curexc_traceback = NULL;
}

// Makes the three pending again and drops whatever became pending meanwhile.
static inline void restore_pending_exception(PyThreadState *tstate, PyObject *type,
                                             PyObject *value, PyObject *traceback)
{
    PyObject *old_type = tstate->curexc_type;
    PyObject *old_value = tstate->curexc_value;
    PyObject *old_traceback = tstate->curexc_traceback;
    tstate->curexc_type = type;
    tstate->curexc_value = value;
    tstate->curexc_traceback = traceback;
    Py_XDECREF(old_type);
    Py_XDECREF(old_value);
    Py_XDECREF(old_traceback);
}

int traceback_implementation_line(PyThreadState *tstate, int implementation_line)
{
    PyObject *runtime = module_state.runtime_module;
    if (runtime == NULL)
        return implementation_line;  // no flag to read yet: positions count as on

    PyObject *type, *value, *traceback;
    save_pending_exception(tstate, &type, &value, &traceback);

    PyObject *flag = NULL;  // borrowed or Py_True/Py_False
    PyObject **dictptr = _PyObject_GetDictPtr(runtime);
    if (dictptr != NULL && *dictptr != NULL) {
        flag = PyDict_GetItem(*dictptr, module_state.name_cline_in_traceback);
    } else {
        PyObject *read = lookup_attribute(runtime, module_state.name_cline_in_traceback);
        if (read == NULL) {
            PyErr_Clear();
        } else {
            flag = PyObject_Not(read) ? Py_False : Py_True;
            Py_DECREF(read);
        }
    }

    int result;
    if (flag == NULL) {
        PyObject_SetAttr(runtime, module_state.name_cline_in_traceback, Py_False);
        result = 0;
    } else if (flag == Py_False) {
        result = 0;
    } else if (flag == Py_True) {
        result = implementation_line;
    } else {
        // The truth test may run code that drops the flag from the dict.
        Py_INCREF(flag);
        result = PyObject_Not(flag) == 0 ? implementation_line : 0;
        Py_DECREF(flag);
    }

    restore_pending_exception(tstate, type, value, traceback);
    return result;
}

PyCodeObject *make_traceback_code(const char *function_name, int implementation_line,
                                  int line, const char *file_label)
{
    PyObject *file_name = PyString_FromString(file_label);
    if (file_name == NULL)
        return NULL;
    PyObject *name;
    if (implementation_line != 0)
        name = PyString_FromFormat("%s (%s:%d)", function_name, implementation_source_label,
                                   implementation_line);
    else
        name = PyString_FromString(function_name);
    if (name == NULL) {
        Py_DECREF(file_name);
        return NULL;
    }
    PyObject *empty_tuple = module_state.empty_tuple;
    PyCodeObject *code = PyCode_New(0, 0, 0, 0, module_state.empty_bytes, empty_tuple,
                                    empty_tuple, empty_tuple, empty_tuple, empty_tuple,
                                    file_name, name, line, module_state.empty_bytes);
    Py_DECREF(file_name);
    Py_DECREF(name);
    return code;
}

void add_traceback_entry(const char *function_name, int implementation_line, int line,
                         const char *file_label)
{
    PyThreadState *tstate = PyThreadState_GET();
    if (implementation_line != 0)
        implementation_line = traceback_implementation_line(tstate, implementation_line);
    int key = implementation_line != 0 ? -implementation_line : line;

    PyCodeObject *code = code_cache_find(key, function_name);
    if (code == NULL) {
        code = make_traceback_code(function_name, implementation_line, line, file_label);
        if (code == NULL)
            return;
        code_cache_insert(key, function_name, code);
    }
    PyFrameObject *frame = PyFrame_New(tstate, code, module_state.module_dict, NULL);
    if (frame != NULL) {
        frame->f_lineno = line;
        PyTraceBack_Here(frame);
    }
    Py_DECREF(code);
    Py_XDECREF(frame);
}
