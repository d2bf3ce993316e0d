// Making the configuration class: a classic class on Python 2, an ordinary
// class (an instance of type) on Python 3, both as the class statement
// would make them.
#include "host/host.h"

#if TAVOLEN_PY3
#define HOST_CLASS_TYPE PyType_Type
#else
#define HOST_CLASS_TYPE PyClass_Type
#endif

PyObject *host_make_class(PyObject *name, PyObject *bases, PyObject *namespace_dict)
{
    PyObject *args = PyTuple_Pack(3, name, bases, namespace_dict);
    if (args == NULL)
        return NULL;
    PyObject *cls = PyObject_Call(reinterpret_cast<PyObject *>(&HOST_CLASS_TYPE), args, NULL);
    Py_DECREF(args);
    return cls;
}
