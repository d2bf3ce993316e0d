// Creating the extension module and registering it with the host.
#include "host/host.h"
#include "host/pending_exception.h"

// The module has no functions of its own.
static PyMethodDef module_functions[] = {
    {NULL, NULL, 0, NULL}  // sentinel
};

PyObject *host_create_module(const char *name)
{
    PyObject *module = Py_InitModule4(name, module_functions, NULL, NULL,
                                      PYTHON_API_VERSION);  // borrowed
    Py_XINCREF(module);
    return module;
}

void host_forget_module(const char *name, PyObject *module)
{
    PyObject *modules = PyImport_GetModuleDict();
    SavedException saved = save_pending_exception();
    if (PyDict_GetItemString(modules, name) == module && PyDict_DelItemString(modules, name) < 0)
        PyErr_Clear();
    restore_pending_exception(saved);
}
