// Dicts sized for their items. Python 3 dicts iterate in insertion order
// whatever their table size, so a dict sized at once for n insertions ends
// up as the one grown by them; Python 2 dicts iterate in table order, so
// there the two would differ.
#include "host/host.h"

#if TAVOLEN_HOST_SIZED_DICTS

PyObject *host_sized_dict(Py_ssize_t n)
{
    return _PyDict_NewPresized(n);
}

#if PY_VERSION_HEX >= 0x030A0000
// Exported from 3.10 on, but declared only by some versions' public headers.
extern "C" const PyConfig *_Py_GetConfig(void);

bool host_bytes_warnings_on(void)
{
    return _Py_GetConfig()->bytes_warning != 0;
}
#else
bool host_bytes_warnings_on(void)
{
    return Py_BytesWarningFlag != 0;
}
#endif

#else

PyObject *host_sized_dict(Py_ssize_t)
{
    return PyDict_New();
}

bool host_bytes_warnings_on(void)
{
    return Py_BytesWarningFlag != 0;
}

#endif
