// Dicts sized for their items. Python 3 dicts iterate in insertion order
// whatever their table size, so a dict sized at once for n insertions ends
// up as the one grown by them; Python 2 dicts iterate in table order, so
// there the two would differ.
#include "host/host.h"
#include "host/private_api.h"

#if TAVOLEN_HOST_SIZED_DICTS

PyObject *host_sized_dict(Py_ssize_t n)
{
    return host_private_presized_dict(n);
}

#if TAVOLEN_PY310
bool host_bytes_warnings_on(void)
{
    return host_private_bytes_warning() != 0;
}
#else
bool host_bytes_warnings_on(void)
{
    return Py_BytesWarningFlag != 0;
}
#endif

void host_dicts_init(void)
{
}

PyObject *host_dict_item(PyObject *dict, PyObject *key)
{
    return PyDict_GetItem(dict, key);
}

#else

PyObject *host_sized_dict(Py_ssize_t)
{
    return PyDict_New();
}

// The lookup of a dict whose keys are all byte strings, which compares
// only byte strings and so runs no code: a new dict's.
typedef PyDictEntry *(*DictLookup)(PyDictObject *dict, PyObject *key, long hash);
static DictLookup string_keys_lookup;

void host_dicts_init(void)
{
    PyObject *probe = PyDict_New();
    if (probe == NULL) {
        PyErr_Clear();  // every lookup then takes the general way
        return;
    }
    string_keys_lookup = reinterpret_cast<PyDictObject *>(probe)->ma_lookup;
    Py_DECREF(probe);
}

// PyDict_GetItem sets a pending exception aside and back around its
// lookup, which only a dict with other keys than byte strings needs.
PyObject *host_dict_item(PyObject *dict, PyObject *key)
{
    PyDictObject *mp = reinterpret_cast<PyDictObject *>(dict);
    long hash = PyString_CheckExact(key) ? reinterpret_cast<PyStringObject *>(key)->ob_shash : -1;
    if (mp->ma_lookup != string_keys_lookup || string_keys_lookup == NULL || hash == -1)
        return PyDict_GetItem(dict, key);
    return mp->ma_lookup(mp, key, hash)->me_value;
}

bool host_bytes_warnings_on(void)
{
    return Py_BytesWarningFlag != 0;
}

#endif
