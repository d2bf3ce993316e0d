// The state of the tavolen module: every object that initialisation makes
// and the methods read afterwards. Python 3 keeps one in each module object
// (one per interpreter, per import); Python 2 one for the process.
#ifndef TAVOLEN_MODULE_STATE_H
#define TAVOLEN_MODULE_STATE_H

#include "host/host.h"
#include "module/tavolen_class.h"
#include "runtime/failure.h"
#include "runtime/method_object.h"

// The name table, in the order initialisation makes the names: one row
// per name, X(field, text, interned) for a field of ModuleState and
// R(field, text, interned) for one of its `reporting` (which runtime/
// declares and traverses). The state's fields, the table that fills them
// and the walks of traversal and clearing all follow from these rows.
#define TAVOLEN_NAME_TABLE(X, R)                                                 \
    X(name_NotImplementedError, "NotImplementedError", true)                     \
    R(flag_name, "cline_in_traceback", true)                                     \
    R(module_name, "tavolen", true)                                              \
    X(name_tavolen_get_model_confidence, "tavolen.get_model_confidence", true)   \
    X(name_tavolen_get_model_index, "tavolen.get_model_index", true)             \
    X(name_tavolen_get_train_classes, "tavolen.get_train_classes", true)         \
    X(file_label_tavolen, "tavolen", false) /* the code objects' file name */    \
    X(name_d, "d", true)                                                         \
    X(name_get_model_confidence, "get_model_confidence", true)                   \
    X(name_get_model_index, "get_model_index", true)                             \
    X(name_get_train_classes, "get_train_classes", true)                         \
    X(name_i, "i", true)                                                         \
    R(runtime_module_name, "native_runtime", true)                               \
    X(name___module__, "__module__", true)                                       \
    X(name___qualname__, "__qualname__", true)                                   \
    X(name_range, "range", true)                                                 \
    X(name_self, "self", true)                                                   \
    X(name___test__, "__test__", true)                                           \
    X(name_train_classes, "train_classes", true)

// The state's object fields outside `reporting` and the name table.
#define TAVOLEN_MODULE_OBJECT_FIELDS(X) \
    X(module_object) X(builtin_module) X(float_half) X(builtin_NotImplementedError)

#define TAVOLEN_NAME_FIELD(field, text, interned) PyObject *field;
#define TAVOLEN_NAME_ELSEWHERE(field, text, interned)
#define TAVOLEN_OBJECT_FIELD(field) PyObject *field;

// Every entry owns one reference while the state lives.
struct ModuleState {
    ReportingState reporting;
    PyTypeObject *method_object_type;
    // module_object: Python 2 only, the process keeps its module.
    TAVOLEN_MODULE_OBJECT_FIELDS(TAVOLEN_OBJECT_FIELD)
    TAVOLEN_NAME_TABLE(TAVOLEN_NAME_FIELD, TAVOLEN_NAME_ELSEWHERE)

    PyObject *varnames[method_count];
    PyObject *code[method_count];
};

#undef TAVOLEN_OBJECT_FIELD
#undef TAVOLEN_NAME_FIELD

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
static inline bool module_state_usable(const ModuleState *st)
{
    return st->reporting.entry_globals != NULL && st->builtin_NotImplementedError != NULL;
}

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
