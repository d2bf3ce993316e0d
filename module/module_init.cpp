// Module initialisation: the version check, ModuleState, the name table,
// the built-ins, the code objects and the class tavolen, built by one
// version-neutral function under the host's thin entry point.
#include "host/host.h"
#include "module/call_paths.h"
#include "module/module_state.h"
#include "module/tavolen_class.h"
#include "runtime/method_object.h"

static constexpr int source_block = source_block_module_init;

ModuleState module_state;
const char module_file_label[] = "tavolen";

static const char module_name[] = "tavolen";
static const char init_function_name[] = "init tavolen";
static const char runtime_module_name[] = "native_runtime";

struct StringTableEntry {
    PyObject **target;
    const char *text;
    Py_ssize_t size;  // including the terminating NUL
    bool interned;
};

#define NAME_ROW(target, text, interned) {&module_state.target, text, sizeof(text), interned}

static StringTableEntry string_table[] = {
    NAME_ROW(name_NotImplementedError, "NotImplementedError", true),
    NAME_ROW(name_cline_in_traceback, "cline_in_traceback", true),
    NAME_ROW(name_tavolen, "tavolen", true),
    NAME_ROW(name_tavolen_get_model_confidence, "tavolen.get_model_confidence", true),
    NAME_ROW(name_tavolen_get_model_index, "tavolen.get_model_index", true),
    NAME_ROW(name_tavolen_get_train_classes, "tavolen.get_train_classes", true),
    NAME_ROW(file_label_tavolen, "tavolen", false),
    NAME_ROW(name_d, "d", true),
    NAME_ROW(name_get_model_confidence, "get_model_confidence", true),
    NAME_ROW(name_get_model_index, "get_model_index", true),
    NAME_ROW(name_get_train_classes, "get_train_classes", true),
    NAME_ROW(name_i, "i", true),
    NAME_ROW(name_native_runtime, "native_runtime", true),
    NAME_ROW(name___module__, "__module__", true),
    NAME_ROW(name___qualname__, "__qualname__", true),
    NAME_ROW(name_range, "range", true),
    NAME_ROW(name_self, "self", true),
    NAME_ROW(name___test__, "__test__", true),
    NAME_ROW(name_train_classes, "train_classes", true),
    {}  // sentinel
};

#undef NAME_ROW

/* ---- state entries ---- */

// What failure reporting reads of the state, refreshed whenever one of
// those entries changes, so a report never sees a released object.
static void share_reporting_context(void)
{
    reporting_context.file_label = module_file_label;
    reporting_context.entry_globals = module_state.module_dict;
    reporting_context.runtime_module = module_state.runtime_module;
    reporting_context.flag_name = module_state.name_cline_in_traceback;
    reporting_context.empty_tuple = module_state.empty_tuple;
    reporting_context.empty_bytes = module_state.empty_bytes;
    reporting_context.home_interpreter = host_current_interpreter();
    reporting_context.module_name = module_state.name_tavolen;
    reporting_context.runtime_module_name = module_state.name_native_runtime;
}

// Stores a new reference (or NULL) in a state entry and releases what it
// held, so a repeated initialisation leaves nothing of the earlier one.
static int set_state_entry(PyObject **entry, PyObject *value)
{
    Py_XSETREF(*entry, value);
    share_reporting_context();
    return value != NULL ? 0 : -1;
}

// The same for a borrowed reference: the entry takes one of its own.
static int set_borrowed_entry(PyObject **entry, PyObject *borrowed)
{
    Py_XINCREF(borrowed);
    return set_state_entry(entry, borrowed);
}

// A failure point inside a helper: records where, and gives -1.
static int fail_recorded(int line, int implementation_line)
{
    record_error_location(line, implementation_line);
    return -1;
}

#define FAIL_HERE(line) fail_recorded((line), TAVOLEN_IMPLEMENTATION_LINE)

/* ---- the steps ---- */

// Warns, without failing, when the running interpreter is another line.
static int check_interpreter_version(void)
{
    char compiletime[host_version_text_size], runtime[host_version_text_size];
    if (host_version_matches(compiletime, runtime))
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiletime, module_name, runtime);
    return PyErr_WarnEx(NULL, message, 1);
}

// The objects every later step needs, made before the module exists.
static int init_host_objects(void)
{
    host_calls_init();
    if (set_state_entry(&module_state.empty_tuple, PyTuple_New(0)) < 0)
        return FAIL_HERE(2);
    if (set_state_entry(&module_state.empty_bytes, bytes_from_text("", 0)) < 0)
        return FAIL_HERE(2);
    PyTypeObject *type = fetch_shared_type(&method_object_type_record);
    if (set_state_entry(reinterpret_cast<PyObject **>(&module_state.method_object_type),
                        reinterpret_cast<PyObject *>(type)) < 0)
        return FAIL_HERE(2);
    return 0;
}

static int init_module_objects(void)
{
    if (set_state_entry(&module_state.module_object, host_create_module(module_name)) < 0)
        return FAIL_HERE(2);
    if (set_borrowed_entry(&module_state.module_dict,
                           PyModule_GetDict(module_state.module_object)) < 0)
        return FAIL_HERE(2);
    if (set_borrowed_entry(&module_state.builtin_module, host_builtin_module()) < 0)
        return FAIL_HERE(2);
    // Shared by every module of the process that uses the same name.
    if (set_borrowed_entry(&module_state.runtime_module,
                           PyImport_AddModule(runtime_module_name)) < 0)
        return FAIL_HERE(2);
    if (PyObject_SetAttrString(module_state.module_object, "__builtins__",
                               module_state.builtin_module) < 0)
        return FAIL_HERE(2);
    return 0;
}

// Makes every name once, hashed, so no call builds or hashes a name. Every
// row fails at the same point.
static int init_names(void)
{
    for (StringTableEntry *row = string_table; row->target != NULL; row++) {
        PyObject *value = row->interned ? text_intern(row->text)
                                        : text_from_chars(row->text, row->size - 1);
        if (set_state_entry(row->target, value) < 0 || PyObject_Hash(value) == -1)
            goto error;
    }
    if (set_state_entry(&module_state.float_half, PyFloat_FromDouble(0.5)) == 0)
        return 0;
error:
    return FAIL_HERE(2);
}

static PyObject *lookup_builtin(PyObject *name)
{
    PyObject *result = lookup_attribute(module_state.builtin_module, name);
    if (result == NULL)
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", text_chars(name));
    return result;
}

static int init_builtins(void)
{
    if (set_state_entry(&module_state.builtin_NotImplementedError,
                        lookup_builtin(module_state.name_NotImplementedError)) < 0)
        return FAIL_HERE(method_table[get_train_classes_row].lines.call);
    // Nothing uses range; a built-in module without it fails the import.
    PyObject *range = lookup_builtin(module_state.name_range);
    if (range == NULL)
        return FAIL_HERE(method_table[get_model_index_row].lines.size);
    Py_DECREF(range);
    return 0;
}

// The variable-name tuple and the code object of one method.
static int make_method_code(const MethodTableRow *row)
{
    PyObject *varnames = PyTuple_New(row->variable_count);
    if (set_state_entry(row->varnames, varnames) < 0)
        return -1;
    for (int i = 0; i < row->variable_count; i++) {
        PyObject *name = *row->variable_names[i];
        Py_INCREF(name);
        PyTuple_SET_ITEM(varnames, i, name);
    }
    MethodCodeFields fields = {1, CO_OPTIMIZED | CO_NEWLOCALS, varnames,
                           module_state.file_label_tavolen, *row->name, *row->qualname,
                           row->lines.definition};
    PyCodeObject *code =
        host_method_code(&fields, module_state.empty_bytes, module_state.empty_tuple);
    return set_state_entry(row->code, reinterpret_cast<PyObject *>(code));
}

static int init_constants(void)
{
    for (int i = 0; i < method_count; i++) {
        if (make_method_code(&method_table[i]) < 0)
            return fail_recorded(method_table[i].lines.definition,
                                 TAVOLEN_ROW_IMPLEMENTATION_LINE(i));
    }
    return 0;
}

// Makes the method object of one row and stores it in the class namespace.
static int add_method(PyObject *class_dict, int index)
{
    MethodTableRow *row = &method_table[index];
    PyObject *method = method_object_new(module_state.method_object_type, &row->definition, 0,
                                         *row->qualname, NULL, module_state.name_tavolen,
                                         module_state.module_dict, *row->code);
    int status = method != NULL ? PyDict_SetItem(class_dict, *row->name, method) : -1;
    Py_XDECREF(method);
    if (status < 0)
        return fail_recorded(row->lines.definition, TAVOLEN_ROW_IMPLEMENTATION_LINE(index));
    return 0;
}

// The class namespace, the class, and its place in the module namespace.
static int add_class(void)
{
    int status = -1;
    PyObject *cls = NULL;
    PyObject *class_dict = PyDict_New();
    if (class_dict == NULL) {
        FAIL_HERE(2);
        goto done;
    }
    if (PyObject_SetItem(class_dict, module_state.name___module__, module_state.name_tavolen) < 0) {
        FAIL_HERE(2);
        goto done;
    }
    if (PyObject_SetItem(class_dict, module_state.name___qualname__,
                         module_state.name_tavolen) < 0) {
        FAIL_HERE(2);
        goto done;
    }
    for (int i = 0; i < method_count; i++) {
        if (add_method(class_dict, i) < 0)
            goto done;
    }
    cls = host_make_class(module_state.name_tavolen, module_state.empty_tuple, class_dict);
    if (cls == NULL) {
        FAIL_HERE(2);
        goto done;
    }
    if (PyDict_SetItem(module_state.module_dict, module_state.name_tavolen, cls) < 0) {
        FAIL_HERE(2);
        goto done;
    }
    status = 0;
done:
    Py_XDECREF(cls);
    Py_XDECREF(class_dict);
    return status;
}

static int add_test_dict(void)
{
    PyObject *test_dict = PyDict_New();
    if (test_dict == NULL)
        return FAIL_HERE(2);
    int status = PyDict_SetItem(module_state.module_dict, module_state.name___test__, test_dict);
    Py_DECREF(test_dict);
    if (status < 0)
        return FAIL_HERE(2);
    return 0;
}

// Reports the recorded failure point and drops the half-made module. Where
// there is no module yet there is nowhere to put an entry.
static void fail_import(void)
{
    if (module_state.module_object != NULL) {
        if (module_state.module_dict != NULL)
            report_failure(init_function_name, error_location);
        host_forget_module(module_state.module_object);
        set_state_entry(&module_state.module_object, NULL);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, init_function_name);
    }
}

// Every step in order; the first that fails decides the exception.
static PyObject *build_module(void)
{
    if (!host_may_initialise_here(module_name))
        return NULL;  // before any step: nothing of this process's state changes
    if (check_interpreter_version() < 0) {
        FAIL_HERE(2);
    } else if (init_host_objects() == 0 && init_module_objects() == 0 && init_names() == 0 &&
               init_builtins() == 0 && init_constants() == 0 && add_class() == 0 &&
               add_test_dict() == 0) {
        return module_state.module_object;
    }
    fail_import();
    return NULL;
}

TAVOLEN_MODULE_ENTRY(tavolen)
{
    TAVOLEN_MODULE_RETURN(build_module());
}

static_assert(__LINE__ < implementation_lines_per_row,
              "failure sites must stay below the row part of the implementation lines");
