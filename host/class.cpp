// Making the configuration class: a classic class on Python 2, an ordinary
// class (an instance of type) on Python 3, both as the class statement
// would make them.
#include "host/host.h"

#if TAVOLEN_PY3
static PyTypeObject *const class_type = &PyType_Type;
#else
static PyTypeObject *const class_type = &PyClass_Type;
#endif

PyObject *host_make_class(PyObject *name, PyObject *bases, PyObject *namespace_dict)
{
    PyObject *args = PyTuple_Pack(3, name, bases, namespace_dict);
    if (args == NULL)
        return NULL;
    PyObject *cls = PyObject_Call(reinterpret_cast<PyObject *>(class_type), args, NULL);
    Py_DECREF(args);
    return cls;
}
