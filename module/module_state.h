// The state of the tavolen module: every object that initialisation makes
// and the methods read afterwards. Python 3 keeps one in each module object
// (one per interpreter, per import); Python 2 one for the process.
#ifndef TAVOLEN_MODULE_STATE_H
#define TAVOLEN_MODULE_STATE_H

#include "host/host.h"
#include "module/tavolen_class.h"
#include "runtime/failure.h"
#include "runtime/method_object.h"

// Every entry owns one reference while the state lives. Names that
// reporting needs live in `reporting`: the module namespace (its
// entry_globals), native_runtime, and the interned cline_in_traceback,
// tavolen and native_runtime.
struct ModuleState {
    ReportingState reporting;
    PyTypeObject *method_object_type;
    PyObject *module_object;  // Python 2 only: the process keeps its module
    PyObject *builtin_module;

    // Name table objects, in table order (less those in `reporting`).
    PyObject *name_NotImplementedError;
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

    PyObject *varnames[method_count];
    PyObject *code[method_count];
};

// Every object field outside `reporting`, in the order traversal and
// clearing walk them.
#define TAVOLEN_MODULE_STATE_FIELDS(X)                                                  \
    X(method_object_type) X(module_object) X(builtin_module) X(name_NotImplementedError) \
    X(name_tavolen_get_model_confidence) X(name_tavolen_get_model_index)                 \
    X(name_tavolen_get_train_classes) X(file_label_tavolen) X(name_d)                    \
    X(name_get_model_confidence) X(name_get_model_index) X(name_get_train_classes)      \
    X(name_i) X(name___module__) X(name___qualname__) X(name_range) X(name_self)        \
    X(name___test__) X(name_train_classes) X(float_half) X(builtin_NotImplementedError)

// The state of the module a method object belongs to. On Python 3 a method
// object's closure is its module (Python 3 functions show no closure of a
// native method); Python 2 has the one state of the process.
static inline ModuleState *state_of_method(PyObject *method)
{
    return static_cast<ModuleState *>(host_module_state(method_object_closure(method)));
}

static inline ModuleState *state_of_module(PyObject *module)
{
    return static_cast<ModuleState *>(host_module_state(module));
}

// A state whose module was cleared (its objects released by the collector,
// which can happen before a method object in the same garbage goes) cannot
// run a method.
bool module_state_usable(ModuleState *st);

// The module a method object is made for: what its closure holds.
static inline PyObject *method_closure_for(PyObject *module)
{
    return host_module_state_is_per_module ? module : NULL;
}

// Each source file with failure sites owns one block of implementation lines.
enum SourceBlock {
    source_block_module_init = 1,
    source_block_tavolen_class = 2,
};

#endif
