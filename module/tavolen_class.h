// The configuration class: its method table and native entries.
#ifndef TAVOLEN_CLASS_H
#define TAVOLEN_CLASS_H

#include "host/spellings.h"
#include "module/method_lines.h"

#include <cstddef>

// Where a name lives in ModuleState, as a byte offset: the rows are static,
// the states are one per module.
typedef std::size_t StateOffset;

// What the rest of the module reads of a method, made from its row of
// TAVOLEN_METHODS below.
struct MethodTableRow {
    PyMethodDef definition;
    const char *traceback_name;
    MethodLines lines;
    StateOffset name;      // interned plain name: code name and class namespace key
    StateOffset qualname;  // interned qualified name of the method object
    int variable_count;
    StateOffset variable_names[4];
};

// The methods, in the class's order, a row each: M(name, body, variables).
// The name leads to the rest of a method's facts: its enumerator
// `name_row`, its lines `name_lines` (method_lines.h) and its interned name
// and qualified name, the state's `name_name` and `name_tavolen_name` (rows
// of the name table in module_state.h, which keeps initialisation's
// order). `body` is what it runs once self is bound and `variables` its
// code object's variable names, both in tavolen_class.cpp.
#define TAVOLEN_METHODS(M)                                              \
    M(get_train_classes, train_classes_body, TAVOLEN_SELF_VARIABLE)     \
    M(get_model_index, mapping_body, TAVOLEN_MAPPING_VARIABLES)         \
    M(get_model_confidence, mapping_body, TAVOLEN_MAPPING_VARIABLES)

#define TAVOLEN_METHOD_ROW(name, body, variables) name##_row,
enum MethodRow {
    TAVOLEN_METHODS(TAVOLEN_METHOD_ROW)
    method_count
};
#undef TAVOLEN_METHOD_ROW

extern MethodTableRow method_table[method_count];

// The object a state offset names in one state.
static inline PyObject *state_object(void *state, StateOffset offset)
{
    return *reinterpret_cast<PyObject **>(static_cast<char *>(state) + offset);
}

#endif
