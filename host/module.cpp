// Creating the extension module and registering it with the host.
#include "host/host.h"

#if TAVOLEN_PY3

// Single-phase initialisation: one module per process, whose namespace the
// host copies into later interpreters, as on Python 2.
static PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    NULL,  // m_name, set by host_create_module
    NULL,  // m_doc
    -1,    // m_size: no per-interpreter state
    NULL, NULL, NULL, NULL, NULL,
};

PyObject *host_create_module(const char *name)
{
    module_definition.m_name = name;
    return PyModule_Create(&module_definition);
}

// Python 3 enters the module into the table only after a successful return.
void host_forget_module(const char *, PyObject *)
{
}

#else

// The module has no functions of its own.
static PyMethodDef module_functions[] = {
    {NULL, NULL, 0, NULL}  // sentinel
};

// The module's key in the host's module table, made before the module, so
// that taking a failed module out again needs no allocation.
static PyObject *module_key;

PyObject *host_create_module(const char *name)
{
    Py_XSETREF(module_key, PyString_InternFromString(name));
    if (module_key == NULL)
        return NULL;
    PyObject *module = Py_InitModule4(name, module_functions, NULL, NULL,
                                      PYTHON_API_VERSION);  // borrowed
    Py_XINCREF(module);
    return module;
}

// Deleting a key that is present cannot fail, so the pending exception
// needs no saving.
void host_forget_module(const char *, PyObject *module)
{
    PyObject *modules = PyImport_GetModuleDict();
    if (module_key != NULL && PyDict_GetItem(modules, module_key) == module)
        PyDict_DelItem(modules, module_key);
}

#endif
