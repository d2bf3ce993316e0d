// The dicts the mappings build. A Python 3 dict keeps insertion order
// whatever its table size, so one sized for its items up front saves the
// resizes without changing what it holds or its order; a Python 2 dict's
// order comes from its table size, so it stays the one made first.
#include "host/host.h"

#if TAVOLEN_PY3

// The most items a dict is sized for ahead: labels may repeat, and a result
// should not hold a much larger table than filling it would have grown.
static const Py_ssize_t presized_items_limit = 1 << 16;

// An empty dict's own table already holds this many items.
static const Py_ssize_t small_dict_items = 5;

PyObject *host_dict_for_items(PyObject *empty, Py_ssize_t count)
{
    if (count <= small_dict_items) {
        Py_INCREF(empty);
        return empty;
    }
    return _PyDict_NewPresized(count < presized_items_limit ? count : presized_items_limit);
}

#else

PyObject *host_dict_for_items(PyObject *empty, Py_ssize_t)
{
    Py_INCREF(empty);
    return empty;
}

#endif
