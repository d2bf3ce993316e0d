// Process-wide state of the tavolen module: every object that initialisation
// makes once and the methods read afterwards, plus where the last failure was.
#ifndef TAVOLEN_MODULE_STATE_H
#define TAVOLEN_MODULE_STATE_H

#include <Python.h>

// Where a failure happened: the fixed line reported to Python and the
// implementation's own source position, used when positions are switched on.
struct ErrorLocation {
    const char *file_label;
    int line;
    int implementation_line;
};

struct ModuleState {
    Py_ssize_t frame_locals_offset;
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyTypeObject *method_object_type;
    PyObject *module_object;
    PyObject *module_dict;
    PyObject *builtin_module;
    PyObject *runtime_module;

    // Name table objects, in table order.
    PyObject *name_NotImplementedError;
    PyObject *name_cline_in_traceback;
    PyObject *name_tavolen;
    PyObject *name_tavolen_get_model_confidence;
    PyObject *name_tavolen_get_model_index;
    PyObject *name_tavolen_get_train_classes;
    PyObject *file_label_tavolen;  // plain, not interned: the code objects' file name
    PyObject *name_d;
    PyObject *name_get_model_confidence;
    PyObject *name_get_model_index;
    PyObject *name_get_train_classes;
    PyObject *name_i;
    PyObject *name___module__;
    PyObject *name___qualname__;
    PyObject *name_range;
    PyObject *name_self;
    PyObject *name___test__;
    PyObject *name_train_classes;

    PyObject *float_half;
    PyObject *builtin_NotImplementedError;

    PyObject *varnames_get_train_classes;
    PyObject *varnames_get_model_index;
    PyObject *varnames_get_model_confidence;
    PyObject *code_get_train_classes;
    PyObject *code_get_model_index;
    PyObject *code_get_model_confidence;

    ErrorLocation error_location;
};

extern ModuleState module_state;

// The one file label of every failure point.
extern const char module_file_label[];

// Implementation lines must differ across the whole module, not only within
// one file, so every source file that has failure sites owns a block of
// lines of its own. Each such file ends with a static_assert that it fits.
enum SourceBlock {
    source_block_module_init = 1,
    source_block_tavolen_class = 2,
};
constexpr int implementation_lines_per_source = 10000;

#define TAVOLEN_IMPLEMENTATION_LINE \
    (source_block * implementation_lines_per_source + __LINE__)

// Writes the process-wide ErrorLocation and hands back a copy, so that the
// entry finally reported keeps this failure's values even when releasing
// temporaries runs code that fails inside the module and overwrites it.
static inline ErrorLocation record_error_location(int line, int implementation_line)
{
    module_state.error_location.file_label = module_file_label;
    module_state.error_location.line = line;
    module_state.error_location.implementation_line = implementation_line;
    return module_state.error_location;
}

// Failure point inside a function that has an `ErrorLocation location;`
// local and an `error:` exit.
#define FAIL_AT(line)                                                           \
    do {                                                                        \
        location = record_error_location((line), TAVOLEN_IMPLEMENTATION_LINE);  \
        goto error;                                                             \
    } while (0)

// Stores a new reference in a state entry and releases what it held, so a
// repeated initialisation leaves nothing of the earlier one behind.
static inline void replace_state_entry(PyObject **entry, PyObject *value)
{
    PyObject *old = *entry;
    *entry = value;
    Py_XDECREF(old);
}

#endif
