// The configuration class: its method table and native entries.
#ifndef TAVOLEN_CLASS_H
#define TAVOLEN_CLASS_H

#include "host/spellings.h"
#include "module/method_lines.h"

#include <cstddef>


// Where a name lives in ModuleState, as a byte offset: the rows are static,
// the states are one per module.
typedef std::size_t StateOffset;

// The one home of each method's names, lines and variable names.
struct MethodTableRow {
    PyMethodDef definition;
    const char *traceback_name;
    MethodLines lines;
    StateOffset name;      // interned plain name: code name and class namespace key
    StateOffset qualname;  // interned qualified name of the method object
    int variable_count;
    StateOffset variable_names[4];
};

enum MethodRow {
    get_train_classes_row,
    get_model_index_row,
    get_model_confidence_row,
    method_count
};

extern MethodTableRow method_table[method_count];

// The object a state offset names in one state.
static inline PyObject *state_object(void *state, StateOffset offset)
{
    return *reinterpret_cast<PyObject **>(static_cast<char *>(state) + offset);
}

#endif
