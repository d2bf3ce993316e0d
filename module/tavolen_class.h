// The configuration class: its method table and native entries.
#ifndef TAVOLEN_CLASS_H
#define TAVOLEN_CLASS_H

#include <Python.h>

// The one home of each method's names, lines and variable names.
struct MethodTableRow {
    PyMethodDef definition;
    const char *traceback_name;
    int definition_line;
    PyObject **name;      // interned plain name: code name and class namespace key
    PyObject **qualname;  // interned qualified name of the method object
    PyObject **varnames;  // ModuleState entry for the variable-name tuple
    PyObject **code;      // ModuleState entry for the code object
    int variable_count;
    PyObject **variable_names[4];
};

constexpr int method_count = 3;
extern MethodTableRow method_table[method_count];

#endif
