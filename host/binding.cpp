// Binding a function-like object. Python 2 makes bound and unbound methods;
// Python 3 gives the function itself through the class.
#include "host/host.h"

#if TAVOLEN_PY3

PyObject *host_bind_function(PyObject *func, PyObject *instance, PyObject *)
{
    if (instance == NULL || instance == Py_None) {
        Py_INCREF(func);
        return func;
    }
    return PyMethod_New(func, instance);
}

PyObject *host_bind_class_method(PyObject *func, PyObject *cls)
{
    return PyMethod_New(func, cls);
}

#else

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

#endif
