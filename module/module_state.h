// Process-wide state of the tavolen module: every object that initialisation
// makes once and the methods read afterwards.
#ifndef TAVOLEN_MODULE_STATE_H
#define TAVOLEN_MODULE_STATE_H

#include "host/spellings.h"
#include "runtime/failure.h"

// Every entry owns one reference for the life of the process.
struct ModuleState {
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
    PyObject *name_native_runtime;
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
};

extern ModuleState module_state;

// The one file label of every failure point.
extern const char module_file_label[];

// Each source file with failure sites owns one block of implementation lines.
enum SourceBlock {
    source_block_module_init = 1,
    source_block_tavolen_class = 2,
};

#endif
