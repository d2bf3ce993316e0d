// Code objects for the methods (their __code__) and for traceback entries.
#include "host/host.h"

PyCodeObject *host_method_code(const MethodCodeSpec *spec, PyObject *empty_bytes,
                               PyObject *empty_tuple)
{
    return PyCode_New(spec->argument_count, static_cast<int>(PyTuple_GET_SIZE(spec->variable_names)),
                      0, spec->flags, empty_bytes, empty_tuple, empty_tuple,
                      spec->variable_names, empty_tuple, empty_tuple, spec->file_name,
                      spec->name, spec->first_line, empty_bytes);
}

// With an empty line table the host maps every position to the first line.
PyCodeObject *host_entry_code(PyObject *file_name, PyObject *name, int line,
                              PyObject *empty_bytes, PyObject *empty_tuple)
{
    return PyCode_New(0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                      empty_tuple, empty_tuple, file_name, name, line, empty_bytes);
}
