// Direct paths to callees and sequence items. Each gives the result of the
// plain Python operation (a call, a subscription) while skipping the host's
// generic layers where it can; attributes are read through the host
// (lookup_attribute, host_lookup_method).
#ifndef TAVOLEN_CALL_PATHS_H
#define TAVOLEN_CALL_PATHS_H

#include "host/host.h"

struct ModuleState;

// The recursion guard's words for a call the module makes of native code,
// which, unlike a Python function, the host does not guard.
extern const char recursion_where[];

PyObject *call_no_args(const ModuleState *st, PyObject *func);
PyObject *call_one_arg(const ModuleState *st, PyObject *func, PyObject *arg);
PyObject *call_guarded(PyObject *func, PyObject *args, PyObject *kwargs);
PyObject *call_native_direct(PyObject *func, PyObject *arg);

// seq[i] for i >= 0. Exact lists and tuples in range are read in place,
// inline in the loops of the bodies; everything else takes the call.
PyObject *get_item_at_slow(PyObject *seq, Py_ssize_t i);

static inline PyObject *get_item_at(PyObject *seq, Py_ssize_t i)
{
    assert(i >= 0);
    PyTypeObject *tp = Py_TYPE(seq);
    PyObject *item;
    if (tp == &PyList_Type && i < PyList_GET_SIZE(seq))
        item = PyList_GET_ITEM(seq, i);
    else if (tp == &PyTuple_Type && i < PyTuple_GET_SIZE(seq))
        item = PyTuple_GET_ITEM(seq, i);
    else
        return get_item_at_slow(seq, i);
    Py_INCREF(item);
    return item;
}

#endif
