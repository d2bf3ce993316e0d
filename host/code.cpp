// Code objects for the methods (their __code__) and for traceback entries.
// The constructor's parameters change at 3.8, 3.11 and 3.12.
#include "host/host.h"


#if TAVOLEN_PY312
// From 3.12 the constructor goes by this name but takes the 3.11 arguments, so one call below
// serves both.
#define TAVOLEN_HOST_CODE_NEW PyUnstable_Code_New
#else
#define TAVOLEN_HOST_CODE_NEW PyCode_New
#endif

// Returns a new reference, or NULL with an exception set; the fields stay the caller's. The
// bytecode is empty, so the result only describes a method and has no body to run.
PyCodeObject *host_method_code(const MethodCodeFields *fields, PyObject *empty_bytes,
                               PyObject *empty_tuple)
{
    // Taken from the tuple so that the count and the names agree: three names with argument_count
    // 1 give one parameter and two further locals.
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(fields->variable_names));
#if TAVOLEN_PY311
    // The last two empty bytes are the line table and the exception table.
    return TAVOLEN_HOST_CODE_NEW(fields->argument_count, 0, nlocals, 0, fields->flags, empty_bytes,
                         empty_tuple, empty_tuple, fields->variable_names, empty_tuple,
                         empty_tuple, fields->file_name, fields->name, fields->qualname,
                         fields->first_line, empty_bytes, empty_bytes);
#elif TAVOLEN_PY3
    return TAVOLEN_HOST_CODE_NEW(fields->argument_count, 0, nlocals, 0, fields->flags, empty_bytes,
                         empty_tuple, empty_tuple, fields->variable_names, empty_tuple,
                         empty_tuple, fields->file_name, fields->name, fields->first_line,
                         empty_bytes);
#else
    // Python 2 has no keyword-only count, so nlocals comes second; an extra 0 there would shift
    // the integers after it.
    return TAVOLEN_HOST_CODE_NEW(fields->argument_count, nlocals, 0, fields->flags, empty_bytes,
                         empty_tuple, empty_tuple, fields->variable_names, empty_tuple,
                         empty_tuple, fields->file_name, fields->name, fields->first_line,
                         empty_bytes);
#endif
}

// Every position of an entry's code object maps to its first line.
PyCodeObject *host_entry_code(PyObject *file_name, PyObject *name, int line,
                              PyObject *empty_bytes, PyObject *empty_tuple)
{
#if TAVOLEN_PY3
    (void)empty_bytes;
    (void)empty_tuple;
    const char *file_text = text_chars(file_name);
    const char *name_text = text_chars(name);
    if (file_text == NULL || name_text == NULL)
        return NULL;
    // Takes C strings and makes its own empty parts, hence the unused parameters.
    return PyCode_NewEmpty(file_text, name_text, line);
#else
    return TAVOLEN_HOST_CODE_NEW(0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                         empty_tuple, empty_tuple, file_name, name, line, empty_bytes);
#endif
}
