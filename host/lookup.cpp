// Looking up the override of a method. From 3.7 the host can find a method
// on the type without binding it, as its own method calls do; the result is
// the one getattr followed by the call would give.
#include "host/host.h"
#include "host/private_api.h"

#if TAVOLEN_PY37

PyObject *host_lookup_method(PyObject *obj, PyObject *name, bool *with_self)
{
    PyObject *method = NULL;
    *with_self = host_private_get_method(obj, name, &method) == 1;
    return method;
}

#else

PyObject *host_lookup_method(PyObject *obj, PyObject *name, bool *with_self)
{
    *with_self = false;
    return lookup_attribute(obj, name);
}

#endif
