// Creating the extension module and registering it with the host.
#include "host/host.h"

#if TAVOLEN_PY3

// Single-phase initialisation. The size 0 (not -1) has the host call the
// initialisation again for every later import instead of copying the
// first namespace, with its shared class, into other interpreters: Python
// 3 keeps caches per interpreter that a class shared between interpreters
// confuses, so other interpreters are refused, and a new import in the
// main interpreter builds a new class, as re-running Python code would.
static PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    NULL,  // m_name, set by host_create_module
    NULL,  // m_doc
    0,     // m_size
    NULL, NULL, NULL, NULL, NULL,
};

// Set once the interpreter has been finalized: everything the module holds
// belonged to it, and releasing or reusing any of it could crash.
static bool host_finalized;

static void note_host_finalized(void)
{
    host_finalized = true;
}

// Only the main interpreter, and only before the host is finalized: the
// module's state is one per process.
bool host_may_initialise_here(const char *name)
{
    static bool watching_finalization;
    if (host_finalized) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be imported again after Py_Finalize on Python 3", name);
        return false;
    }
    if (host_current_interpreter() != host_main_interpreter()) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be imported in a sub-interpreter on Python 3", name);
        return false;
    }
    if (!watching_finalization)
        watching_finalization = Py_AtExit(note_host_finalized) == 0;
    return true;
}

PyObject *host_create_module(const char *name)
{
    module_definition.m_name = name;
    return PyModule_Create(&module_definition);
}

// Python 3 enters the module into the table only after a successful return.
void host_forget_module(PyObject *)
{
}

#else

// Python 2 runs the initialisation only once per process, in whichever
// interpreter imports first; later ones get a copy of the namespace.
bool host_may_initialise_here(const char *)
{
    return true;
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
