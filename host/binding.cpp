// Binding a function-like object: Python 2 makes bound and unbound methods.
#include "host/host.h"

PyObject *host_bind_function(PyObject *func, PyObject *instance, PyObject *owner)
{
    if (instance == Py_None)
        instance = NULL;
    return PyMethod_New(func, instance, owner);
}

// Bound to the class, with the class's own type (its metaclass) as owner.
PyObject *host_bind_class_method(PyObject *func, PyObject *cls)
{
    return PyMethod_New(func, cls, reinterpret_cast<PyObject *>(Py_TYPE(cls)));
}
