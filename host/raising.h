// Raising as the host's own code raises: the raise statement's handling of
// what it is given, and the texts of the refusals that functions and names
// give. Both differ between the interpreter lines in more than spelling.
#ifndef TAVOLEN_HOST_RAISING_H
#define TAVOLEN_HOST_RAISING_H

#include "host/spellings.h"

#if TAVOLEN_PY3

// Raising an exception class with no value, as the raise statement does:
// instantiated at once, and chained to the exception being handled (its
// __context__).
static inline void raise_exception_class(PyObject *cls)
{
    PyObject *value = PyObject_CallObject(cls, NULL);
    if (value == NULL)
        return;
    if (PyExceptionInstance_Check(value))
        PyErr_SetObject(cls, value);  // the raise statement keeps the class it was given
    else
        PyErr_Format(PyExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %R",
                     cls, Py_TYPE(value));
    Py_DECREF(value);
}

// Raising an object that is neither an exception class nor an exception,
// as the raise statement would.
static inline void raise_not_an_exception(void)
{
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

// Raising a class that is no exception class, as the raise statement would.
static inline void raise_not_an_exception_class(PyObject *)
{
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

// NameError for a name that is not defined, as the host raises it, made
// from the name object.
static inline void raise_name_error(PyObject *name)
{
    PyErr_Format(PyExc_NameError, "name '%.200U' is not defined", name);
}

// Refusals of a function's __dict__, in the texts of the host's functions.
static inline void raise_function_dict_deleted(void)
{
    PyErr_SetString(PyExc_TypeError, "cannot delete __dict__");
}

static inline void raise_function_dict_not_dict(PyObject *value)
{
    PyErr_Format(PyExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
                 Py_TYPE(value)->tp_name);
}

#else

// Normalised at once, with no chaining.
static inline void raise_exception_class(PyObject *cls)
{
    PyObject *type = cls, *value = NULL, *traceback = NULL;
    Py_INCREF(type);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
}

static inline void raise_not_an_exception(void)
{
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
}

static inline void raise_not_an_exception_class(PyObject *cls)
{
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be old-style classes or derived from BaseException, not %s",
                 Py_TYPE(cls)->tp_name);
}

static inline void raise_name_error(PyObject *name)
{
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
}

static inline void raise_function_dict_deleted(void)
{
    PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
}

static inline void raise_function_dict_not_dict(PyObject *)
{
    PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
}

#endif

#endif
