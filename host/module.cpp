// The extension module's entry and where its state lives: in each module
// object on Python 3 (multi-phase initialisation), once for the process on
// Python 2 (single-phase).
#include "host/host.h"

#include <cstdlib>

#if TAVOLEN_PY3

// Made once per process on the first import, from the hooks, and shared by
// every interpreter: it holds only constants and the host's own bookkeeping.
// Each interpreter imports its own module from it.
static PyModuleDef *module_definition(const ModuleHooks *hooks)
{
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void *>(hooks->exec)},
#if TAVOLEN_PY312
        // Nothing the module keeps is shared between interpreters, so it
        // works in every one, including those with a lock of their own.
        {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
        {0, NULL},
    };
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT,
        hooks->name,
        NULL,  // m_doc
        hooks->state_size,
        NULL,  // m_methods
        slots,
        hooks->traverse,
        hooks->clear,
        hooks->free,
    };
    return &definition;
}

HostModuleEntryResult host_module_entry(const ModuleHooks *hooks)
{
    return PyModuleDef_Init(module_definition(hooks));
}

// Python 3 has the host create the module.
PyObject *host_create_module(const char *)
{
    PyErr_SetString(PyExc_SystemError, "the host creates this module");
    return NULL;
}

// Python 3 enters the module into the table only after a successful exec,
// and takes it out again itself.
void host_forget_module(PyObject *)
{
}

#else

// Never freed: Python 2 initialises an extension once and copies its
// namespace into every later interpreter, so the state must outlive them.
static void *process_state;

HostModuleEntryResult host_module_entry(const ModuleHooks *hooks)
{
    if (process_state == NULL)
        process_state = std::calloc(1, static_cast<std::size_t>(hooks->state_size));
    if (process_state == NULL) {
        PyErr_NoMemory();
        return;
    }
    hooks->build(process_state);
}

void *host_module_state(PyObject *)
{
    return process_state;
}

// The module has no functions of its own.
static PyMethodDef module_functions[] = {
    {}  // sentinel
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
void host_forget_module(PyObject *module)
{
    PyObject *modules = PyImport_GetModuleDict();
    if (module_key != NULL && PyDict_GetItem(modules, module_key) == module)
        PyDict_DelItem(modules, module_key);
}

#endif
