// Making the configuration class: a classic class on Python 2.
#include "host/host.h"

PyObject *host_make_class(PyObject *name, PyObject *bases, PyObject *namespace_dict)
{
    PyObject *args = PyTuple_Pack(3, name, bases, namespace_dict);
    if (args == NULL)
        return NULL;
    PyObject *cls = PyObject_Call(reinterpret_cast<PyObject *>(&PyClass_Type), args, NULL);
    Py_DECREF(args);
    return cls;
}
