// inittavolen: the version check, ModuleState, the name table, the
// built-ins, the code objects and the classic class tavolen.
#include <Python.h>
#include <frameobject.h>

#include "module/call_paths.h"
#include "module/module_state.h"
#include "module/tavolen_class.h"
#include "runtime/method_object.h"
#include "runtime/traceback.h"

static constexpr int source_block = source_block_module_init;

ModuleState module_state;
const char module_file_label[] = "tavolen";

static const char module_name[] = "tavolen";
static const char init_function_name[] = "init tavolen";
static const char runtime_module_name[] = "native_runtime";
static const int python_api_version = 1013;

struct StringTableEntry {
    PyObject **target;
    const char *text;
    Py_ssize_t size;  // including the terminating NUL
    const char *codec;
    signed char unicode_text;
    signed char native_string;
    signed char interned;
};

#define NAME_ROW(target, text, interned) \
    {&module_state.target, text, sizeof(text), NULL, 0, 1, interned}

static StringTableEntry string_table[] = {
    NAME_ROW(name_NotImplementedError, "NotImplementedError", 1),
    NAME_ROW(name_cline_in_traceback, "cline_in_traceback", 1),
    NAME_ROW(name_tavolen, "tavolen", 1),
    NAME_ROW(name_tavolen_get_model_confidence, "tavolen.get_model_confidence", 1),
    NAME_ROW(name_tavolen_get_model_index, "tavolen.get_model_index", 1),
    NAME_ROW(name_tavolen_get_train_classes, "tavolen.get_train_classes", 1),
    NAME_ROW(file_label_tavolen, "tavolen", 0),
    NAME_ROW(name_d, "d", 1),
    NAME_ROW(name_get_model_confidence, "get_model_confidence", 1),
    NAME_ROW(name_get_model_index, "get_model_index", 1),
    NAME_ROW(name_get_train_classes, "get_train_classes", 1),
    NAME_ROW(name_i, "i", 1),
    NAME_ROW(name___module__, "__module__", 1),
    NAME_ROW(name___qualname__, "__qualname__", 1),
    NAME_ROW(name_range, "range", 1),
    NAME_ROW(name_self, "self", 1),
    NAME_ROW(name___test__, "__test__", 1),
    NAME_ROW(name_train_classes, "train_classes", 1),
    {NULL, NULL, 0, NULL, 0, 0, 0}  // sentinel
};

#undef NAME_ROW

// The module has no functions of its own.
static PyMethodDef module_functions[] = {
    {NULL, NULL, 0, NULL}  // sentinel
};

// Warns, without failing, when the running interpreter is not 2.7.
static int check_interpreter_version(void)
{
    // Zeroed: a version text shorter than three characters leaves the
    // compared positions unwritten.
    char compiletime[4] = {}, runtime[4] = {};
    PyOS_snprintf(compiletime, sizeof(compiletime), "%d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION);
    PyOS_snprintf(runtime, sizeof(runtime), "%s", Py_GetVersion());
    if (compiletime[0] == runtime[0] && compiletime[2] == runtime[2])
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiletime, module_name, runtime);
    return PyErr_WarnEx(NULL, message, 1);
}

// Makes every name once, hashed, so no call builds or hashes a name.
static int init_names(void)
{
    for (StringTableEntry *row = string_table; row->target != NULL; row++) {
        PyObject *value;
        if (row->unicode_text)
            value = PyUnicode_DecodeUTF8(row->text, row->size - 1, NULL);
        else if (row->interned)
            value = PyString_InternFromString(row->text);
        else
            value = PyString_FromStringAndSize(row->text, row->size - 1);
        replace_state_entry(row->target, value);
        if (value == NULL || PyObject_Hash(value) == -1)
            return -1;
    }
    replace_state_entry(&module_state.float_half, PyFloat_FromDouble(0.5));
    return module_state.float_half != NULL ? 0 : -1;
}

static PyObject *lookup_builtin(PyObject *name)
{
    PyObject *result = lookup_attribute(module_state.builtin_module, name);
    if (result == NULL)
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
    return result;
}

static int init_builtins(void)
{
    replace_state_entry(&module_state.builtin_NotImplementedError,
                        lookup_builtin(module_state.name_NotImplementedError));
    if (module_state.builtin_NotImplementedError == NULL) {
        record_error_location(7, TAVOLEN_IMPLEMENTATION_LINE);
        return -1;
    }
    // Nothing uses range; a built-in module without it fails the import.
    PyObject *range = lookup_builtin(module_state.name_range);
    if (range == NULL) {
        record_error_location(18, TAVOLEN_IMPLEMENTATION_LINE);
        return -1;
    }
    Py_DECREF(range);
    return 0;
}

// The variable-name tuple and the code object of one method.
static int make_method_code(const MethodTableRow *row)
{
    PyObject *varnames = PyTuple_New(row->variable_count);
    replace_state_entry(row->varnames, varnames);
    if (varnames == NULL)
        return -1;
    for (int i = 0; i < row->variable_count; i++) {
        PyObject *name = *row->variable_names[i];
        Py_INCREF(name);
        PyTuple_SET_ITEM(varnames, i, name);
    }
    PyObject *empty_tuple = module_state.empty_tuple;
    PyCodeObject *code = PyCode_New(1, row->variable_count, 0, CO_OPTIMIZED | CO_NEWLOCALS,
                                    module_state.empty_bytes, empty_tuple, empty_tuple,
                                    varnames, empty_tuple, empty_tuple,
                                    module_state.file_label_tavolen, *row->name,
                                    row->definition_line, module_state.empty_bytes);
    replace_state_entry(row->code, reinterpret_cast<PyObject *>(code));
    return code != NULL ? 0 : -1;
}

static int init_constants(void)
{
    if (make_method_code(&method_table[0]) < 0) {
        record_error_location(6, TAVOLEN_IMPLEMENTATION_LINE);
        return -1;
    }
    if (make_method_code(&method_table[1]) < 0) {
        record_error_location(15, TAVOLEN_IMPLEMENTATION_LINE);
        return -1;
    }
    if (make_method_code(&method_table[2]) < 0) {
        record_error_location(26, TAVOLEN_IMPLEMENTATION_LINE);
        return -1;
    }
    return 0;
}

// Makes the method object of one row and stores it in the class namespace.
static int add_method(PyObject *class_dict, MethodTableRow *row)
{
    PyObject *method = method_object_new(module_state.method_object_type, &row->definition, 0,
                                         *row->qualname, NULL, module_state.name_tavolen,
                                         module_state.module_dict, *row->code);
    if (method == NULL)
        return -1;
    int status = PyDict_SetItem(class_dict, *row->name, method);
    Py_DECREF(method);
    return status;
}

// A failed import leaves a half-made module in sys.modules, where the next
// import would find it instead of running this again.
static void forget_failed_module(void)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyDict_GetItemString(modules, module_name) == module_state.module_object &&
        PyDict_DelItemString(modules, module_name) < 0)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

PyMODINIT_FUNC __attribute__((visibility("default"))) inittavolen(void)
{
    ErrorLocation location;
    PyObject *class_dict = NULL, *class_args = NULL, *cls = NULL, *test_dict = NULL;

    if (check_interpreter_version() < 0)
        FAIL_AT(2);
    module_state.frame_locals_offset =
        PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject *));
    replace_state_entry(&module_state.empty_tuple, PyTuple_New(0));
    if (module_state.empty_tuple == NULL)
        FAIL_AT(2);
    replace_state_entry(&module_state.empty_bytes, PyString_FromStringAndSize("", 0));
    if (module_state.empty_bytes == NULL)
        FAIL_AT(2);
    {
        PyTypeObject *type = fetch_shared_type(&method_object_type_record);
        replace_state_entry(reinterpret_cast<PyObject **>(&module_state.method_object_type),
                            reinterpret_cast<PyObject *>(type));
    }
    if (module_state.method_object_type == NULL)
        FAIL_AT(2);
    {
        PyObject *module = Py_InitModule4_64(module_name, module_functions, NULL, NULL,
                                             python_api_version);  // borrowed
        Py_XINCREF(module);
        replace_state_entry(&module_state.module_object, module);
    }
    if (module_state.module_object == NULL)
        FAIL_AT(2);
    {
        PyObject *dict = PyModule_GetDict(module_state.module_object);  // borrowed
        Py_XINCREF(dict);
        replace_state_entry(&module_state.module_dict, dict);
    }
    if (module_state.module_dict == NULL)
        FAIL_AT(2);
    {
        PyObject *builtins = PyImport_AddModule("__builtin__");  // borrowed
        Py_XINCREF(builtins);
        replace_state_entry(&module_state.builtin_module, builtins);
    }
    if (module_state.builtin_module == NULL)
        FAIL_AT(2);
    {
        PyObject *runtime = PyImport_AddModule(runtime_module_name);  // borrowed
        Py_XINCREF(runtime);
        replace_state_entry(&module_state.runtime_module, runtime);
    }
    if (module_state.runtime_module == NULL)
        FAIL_AT(2);
    if (PyObject_SetAttrString(module_state.module_object, "__builtins__",
                               module_state.builtin_module) < 0)
        FAIL_AT(2);
    if (init_names() < 0)
        FAIL_AT(2);
    if (init_builtins() < 0) {
        location = module_state.error_location;
        goto error;
    }
    if (init_constants() < 0) {
        location = module_state.error_location;
        goto error;
    }

    class_dict = PyDict_New();
    if (class_dict == NULL)
        FAIL_AT(2);
    if (PyObject_SetItem(class_dict, module_state.name___module__, module_state.name_tavolen) < 0)
        FAIL_AT(2);
    if (PyObject_SetItem(class_dict, module_state.name___qualname__,
                         module_state.name_tavolen) < 0)
        FAIL_AT(2);
    if (add_method(class_dict, &method_table[0]) < 0)
        FAIL_AT(6);
    if (add_method(class_dict, &method_table[1]) < 0)
        FAIL_AT(15);
    if (add_method(class_dict, &method_table[2]) < 0)
        FAIL_AT(26);

    class_args = PyTuple_Pack(3, module_state.name_tavolen, module_state.empty_tuple, class_dict);
    if (class_args == NULL)
        FAIL_AT(2);
    cls = PyObject_Call(reinterpret_cast<PyObject *>(&PyClass_Type), class_args, NULL);
    Py_CLEAR(class_args);
    if (cls == NULL)
        FAIL_AT(2);
    if (PyDict_SetItem(module_state.module_dict, module_state.name_tavolen, cls) < 0)
        FAIL_AT(2);
    Py_CLEAR(cls);
    Py_CLEAR(class_dict);

    test_dict = PyDict_New();
    if (test_dict == NULL)
        FAIL_AT(2);
    if (PyDict_SetItem(module_state.module_dict, module_state.name___test__, test_dict) < 0)
        FAIL_AT(2);
    Py_CLEAR(test_dict);
    return;

error:
    Py_XDECREF(test_dict);
    Py_XDECREF(cls);
    Py_XDECREF(class_args);
    Py_XDECREF(class_dict);
    if (module_state.module_object != NULL) {
        if (module_state.module_dict != NULL)
            report_failure(init_function_name, location);
        forget_failed_module();
        Py_CLEAR(module_state.module_object);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, init_function_name);
    }
}

static_assert(__LINE__ < implementation_lines_per_source,
              "failure sites must stay inside this file's block of implementation lines");
