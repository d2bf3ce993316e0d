// Module initialisation: the version check, the module's state, the name
// table, the built-ins, the code objects and the class tavolen. One set of
// steps serves both interpreter lines: Python 3 runs them on the module
// that the host made for each import (and each interpreter), Python 2 on
// the one module of the process, which it makes itself halfway through.
#include "host/host.h"
#include "module/call_paths.h"
#include "module/module_state.h"
#include "module/tavolen_class.h"
#include "runtime/method_object.h"

static const char module_name[] = "tavolen";
static const char init_function_name[] = "init tavolen";
static const char runtime_module_name[] = "native_runtime";

struct StringTableEntry {
    StateOffset target;
    const char *text;
    Py_ssize_t size;  // including the terminating NUL
    bool interned;
};

#define TAVOLEN_NAME_ROW(field, text, interned) \
    {offsetof(ModuleState, field), text, sizeof(text), interned},
#define TAVOLEN_REPORTING_NAME_ROW(field, text, interned) \
    TAVOLEN_NAME_ROW(reporting.field, text, interned)

static const StringTableEntry string_table[] = {
    TAVOLEN_NAME_TABLE(TAVOLEN_NAME_ROW, TAVOLEN_REPORTING_NAME_ROW)
    {}  // sentinel
};

#undef TAVOLEN_REPORTING_NAME_ROW
#undef TAVOLEN_NAME_ROW

/* ---- state entries ---- */

static PyObject **state_slot(ModuleState *st, StateOffset offset)
{
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(st) + offset);
}

// Stores a new reference (or NULL) in a state entry and releases what it
// held, so a repeated initialisation leaves nothing of the earlier one.
static int set_state_entry(PyObject **entry, PyObject *value)
{
    Py_XSETREF(*entry, value);
    return value != NULL ? 0 : -1;
}

// The same for a borrowed reference: the entry takes one of its own.
static int set_borrowed_entry(PyObject **entry, PyObject *borrowed)
{
    Py_XINCREF(borrowed);
    return set_state_entry(entry, borrowed);
}

static int set_type_entry(PyTypeObject **entry, PyTypeObject *type)
{
    return set_state_entry(reinterpret_cast<PyObject **>(entry),
                           reinterpret_cast<PyObject *>(type));
}

/* ---- the steps ---- */
// Each step gives 0, or -1 with *failed set to its failure point; every
// failing call is a point of its own.

// The failure point of this file's source line at the given method line.
static int fail_step(ErrorLocation *failed, int line, int source_line)
{
    *failed = failure_at(line, implementation_line(source_block_module_init, source_line));
    return -1;
}

// The same for a site the method rows share: one failure point per row.
static int fail_row_step(ErrorLocation *failed, int row, int line, int source_line)
{
    *failed = failure_at(line, row_implementation_line(source_block_module_init, row, source_line));
    return -1;
}

// Warns, without failing, when the running interpreter is another line.
static int check_interpreter_version(ErrorLocation *failed)
{
    char compiletime[host_version_text_size], runtime[host_version_text_size];
    if (host_version_matches(compiletime, runtime))
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiletime, module_name, runtime);
    if (PyErr_WarnEx(NULL, message, 1) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    return 0;
}

// The objects every later step needs; Python 2 makes them before the
// module exists.
static int init_host_objects(ModuleState *st, ErrorLocation *failed)
{
    host_calls_init();
    host_dicts_init();
    st->reporting.home_interpreter = host_current_interpreter();
    if (set_state_entry(&st->reporting.empty_tuple, PyTuple_New(0)) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    if (set_state_entry(&st->reporting.empty_bytes, bytes_from_text("", 0)) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    if (set_type_entry(&st->method_object_type,
                       fetch_shared_type(&method_object_type_maker)) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    return 0;
}

static int init_module_objects(ModuleState *st, PyObject *module, ErrorLocation *failed)
{
    if (set_borrowed_entry(&st->reporting.entry_globals, PyModule_GetDict(module)) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    if (set_borrowed_entry(&st->builtin_module, host_builtin_module()) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    // Shared by every module of the interpreter that uses the same name.
    if (set_borrowed_entry(&st->reporting.runtime_module,
                           PyImport_AddModule(runtime_module_name)) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    if (PyObject_SetAttrString(module, "__builtins__", st->builtin_module) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    return 0;
}

// Makes every name once, hashed, so no call builds or hashes a name. Every
// row fails at the same point.
static int init_names(ModuleState *st, ErrorLocation *failed)
{
    for (const StringTableEntry *row = string_table; row->text != NULL; row++) {
        PyObject *value = row->interned ? text_intern(row->text)
                                        : text_from_chars(row->text, row->size - 1);
        if (set_state_entry(state_slot(st, row->target), value) < 0 ||
            PyObject_Hash(value) == -1)
            goto error;
    }
    if (set_state_entry(&st->float_half, PyFloat_FromDouble(0.5)) == 0)
        return 0;
error:
    return fail_step(failed, module_init_line, __LINE__);
}

// The built-in of that name; NameError as Python would raise it when the
// built-in module has none. The message is made from the name object, so
// it needs no characters that could fail to be had.
static PyObject *lookup_builtin(ModuleState *st, PyObject *name)
{
    PyObject *result = lookup_attribute(st->builtin_module, name);
    if (result == NULL)
        raise_name_error(name);
    return result;
}

static int init_builtins(ModuleState *st, ErrorLocation *failed)
{
    if (set_state_entry(&st->builtin_NotImplementedError,
                        lookup_builtin(st, st->name_NotImplementedError)) < 0)
        return fail_step(failed, method_table[get_train_classes_row].lines.call, __LINE__);
    // Nothing uses range; a built-in module without it fails the import.
    PyObject *range = lookup_builtin(st, st->name_range);
    if (range == NULL)
        return fail_step(failed, method_table[get_model_index_row].lines.size, __LINE__);
    Py_DECREF(range);
    return 0;
}

// The variable-name tuple and the code object of one method.
static int make_method_code(ModuleState *st, int index)
{
    const MethodTableRow *row = &method_table[index];
    PyObject *varnames = PyTuple_New(row->variable_count);
    if (set_state_entry(&st->varnames[index], varnames) < 0)
        return -1;
    for (int i = 0; i < row->variable_count; i++) {
        PyObject *name = state_object(st, row->variable_names[i]);
        Py_INCREF(name);
        PyTuple_SET_ITEM(varnames, i, name);
    }
    MethodCodeFields fields = {1, CO_OPTIMIZED | CO_NEWLOCALS, varnames,
                               st->file_label_tavolen, state_object(st, row->name),
                               state_object(st, row->qualname), row->lines.definition};
    PyCodeObject *code = host_method_code(&fields, st->reporting.empty_bytes,
                                          st->reporting.empty_tuple);
    return set_state_entry(&st->code[index], reinterpret_cast<PyObject *>(code));
}

static int init_constants(ModuleState *st, ErrorLocation *failed)
{
    for (int i = 0; i < method_count; i++) {
        if (make_method_code(st, i) < 0)
            return fail_row_step(failed, i, method_table[i].lines.definition, __LINE__);
    }
    return 0;
}

// Makes the method object of one row and stores it in the class namespace.
static int add_method(ModuleState *st, PyObject *module, PyObject *class_dict, int index,
                      ErrorLocation *failed)
{
    MethodTableRow *row = &method_table[index];
    PyObject *method = method_object_new(st->method_object_type, &row->definition, 0,
                                         state_object(st, row->qualname),
                                         method_closure_for(module), st->reporting.module_name,
                                         st->reporting.entry_globals, st->code[index]);
    int status = method != NULL ? PyDict_SetItem(class_dict, state_object(st, row->name), method)
                                : -1;
    Py_XDECREF(method);
    if (status < 0)
        return fail_row_step(failed, index, row->lines.definition, __LINE__);
    return 0;
}

// The class namespace: where it comes from, and its methods.
static int fill_class_dict(ModuleState *st, PyObject *module, PyObject *class_dict,
                           ErrorLocation *failed)
{
    if (PyObject_SetItem(class_dict, st->name___module__, st->reporting.module_name) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    if (PyObject_SetItem(class_dict, st->name___qualname__, st->reporting.module_name) < 0)
        return fail_step(failed, module_init_line, __LINE__);
    for (int i = 0; i < method_count; i++) {
        if (add_method(st, module, class_dict, i, failed) < 0)
            return -1;
    }
    return 0;
}

// The class and its place in the module namespace.
static int add_class(ModuleState *st, PyObject *module, ErrorLocation *failed)
{
    int status = -1;
    PyObject *cls = NULL;
    PyObject *class_dict = PyDict_New();
    if (class_dict == NULL) {
        fail_step(failed, module_init_line, __LINE__);
        goto done;
    }
    if (fill_class_dict(st, module, class_dict, failed) < 0)
        goto done;
    cls = host_make_class(st->reporting.module_name, st->reporting.empty_tuple, class_dict);
    if (cls == NULL) {
        fail_step(failed, module_init_line, __LINE__);
        goto done;
    }
    if (PyDict_SetItem(st->reporting.entry_globals, st->reporting.module_name, cls) < 0) {
        fail_step(failed, module_init_line, __LINE__);
        goto done;
    }
    status = 0;
done:
    Py_XDECREF(cls);
    Py_XDECREF(class_dict);
    return status;
}

static int add_test_dict(ModuleState *st, ErrorLocation *failed)
{
    PyObject *test_dict = PyDict_New();
    if (test_dict == NULL)
        return fail_step(failed, module_init_line, __LINE__);
    int status = PyDict_SetItem(st->reporting.entry_globals, st->name___test__, test_dict);
    Py_DECREF(test_dict);
    if (status < 0)
        return fail_step(failed, module_init_line, __LINE__);
    return 0;
}

// The steps that work on the module, in order; the first that fails
// decides the exception.
static int init_module_steps(ModuleState *st, PyObject *module, ErrorLocation *failed)
{
    if (init_module_objects(st, module, failed) < 0 || init_names(st, failed) < 0 ||
        init_builtins(st, failed) < 0 || init_constants(st, failed) < 0 ||
        add_class(st, module, failed) < 0 || add_test_dict(st, failed) < 0)
        return -1;
    return 0;
}

// Reports the failure point; where this attempt has no module or namespace
// yet there is nowhere to put an entry.
static void report_import_failure(ModuleState *st, PyObject *module, ErrorLocation failed)
{
    if (module != NULL && st->reporting.entry_globals != NULL)
        report_failure(&st->reporting, init_function_name, failed);
    else if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ImportError, init_function_name);
}

/* ---- the two ways in ---- */

// Python 3: fills the module the host made for this import.
static int exec_module(PyObject *module)
{
    ModuleState *st = state_of_module(module);
    ErrorLocation failed = {};
    if (check_interpreter_version(&failed) == 0 && init_host_objects(st, &failed) == 0 &&
        init_module_steps(st, module, &failed) == 0)
        return 0;
    report_import_failure(st, module, failed);
    return -1;
}

// Python 2: makes the process's one module after the objects every step
// needs, and drops it again when a later step fails.
static PyObject *build_module(void *state)
{
    ModuleState *st = static_cast<ModuleState *>(state);
    ErrorLocation failed = {};
    if (check_interpreter_version(&failed) == 0 && init_host_objects(st, &failed) == 0) {
        if (set_state_entry(&st->module_object, host_create_module(module_name)) < 0) {
            fail_step(&failed, module_init_line, __LINE__);
        } else if (init_module_steps(st, st->module_object, &failed) == 0) {
            return st->module_object;
        }
    }
    report_import_failure(st, st->module_object, failed);
    if (st->module_object != NULL) {
        host_forget_module(st->module_object);
        Py_CLEAR(st->module_object);
    }
    return NULL;
}

/* ---- the state's life with its module (Python 3) ---- */

static int traverse_state(PyObject *module, visitproc visit, void *arg)
{
    ModuleState *st = state_of_module(module);
    if (st == NULL)
        return 0;
    Py_VISIT(st->method_object_type);
#define TAVOLEN_VISIT_FIELD(field) Py_VISIT(st->field);
#define TAVOLEN_VISIT_NAME(field, text, interned) Py_VISIT(st->field);
    TAVOLEN_MODULE_OBJECT_FIELDS(TAVOLEN_VISIT_FIELD)
    TAVOLEN_NAME_TABLE(TAVOLEN_VISIT_NAME, TAVOLEN_NAME_ELSEWHERE)
#undef TAVOLEN_VISIT_NAME
#undef TAVOLEN_VISIT_FIELD
    for (int i = 0; i < method_count; i++) {
        Py_VISIT(st->varnames[i]);
        Py_VISIT(st->code[i]);
    }
    return reporting_state_traverse(&st->reporting, visit, arg);
}

static int clear_state(PyObject *module)
{
    ModuleState *st = state_of_module(module);
    if (st == NULL)
        return 0;
    Py_CLEAR(st->method_object_type);
#define TAVOLEN_CLEAR_FIELD(field) Py_CLEAR(st->field);
#define TAVOLEN_CLEAR_NAME(field, text, interned) Py_CLEAR(st->field);
    TAVOLEN_MODULE_OBJECT_FIELDS(TAVOLEN_CLEAR_FIELD)
    TAVOLEN_NAME_TABLE(TAVOLEN_CLEAR_NAME, TAVOLEN_NAME_ELSEWHERE)
#undef TAVOLEN_CLEAR_NAME
#undef TAVOLEN_CLEAR_FIELD
    for (int i = 0; i < method_count; i++) {
        Py_CLEAR(st->varnames[i]);
        Py_CLEAR(st->code[i]);
    }
    reporting_state_clear(&st->reporting);
    return 0;
}

static void free_state(void *module)
{
    clear_state(static_cast<PyObject *>(module));
}

static const ModuleHooks module_hooks = {
    module_name,   sizeof(ModuleState), exec_module, build_module,
    traverse_state, clear_state,        free_state,
};

// The entry point the host finds by the module's name: PyInit_ gives it
// the definition (Python 3), init builds the module (Python 2).
#if TAVOLEN_PY3
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_tavolen(void)
{
    return host_module_entry(&module_hooks);
}
#else
PyMODINIT_FUNC __attribute__((visibility("default"))) inittavolen(void)
{
    host_module_entry(&module_hooks);
}
#endif

static_assert(__LINE__ < implementation_lines_per_row,
              "failure sites must stay below the row part of the implementation lines");
