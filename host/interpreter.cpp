// Interpreters of one process. Python 2 initialises an extension once and
// copies its namespace into every later interpreter, so what initialisation
// stores must outlive the interpreter that happened to import first.
#include "host/host.h"

#include <cstdio>
#include <cstring>

PyInterpreterState *host_current_interpreter(void)
{
#if TAVOLEN_PY39
    return PyThreadState_GetInterpreter(PyThreadState_GET());
#else
    return PyThreadState_GET()->interp;
#endif
}

// The first interpreter of the process, which ends last.
PyInterpreterState *host_main_interpreter(void)
{
#if TAVOLEN_PY38
    return PyInterpreterState_Main();
#else
    PyInterpreterState *interp = PyInterpreterState_Head();
    while (interp != NULL && PyInterpreterState_Next(interp) != NULL)
        interp = PyInterpreterState_Next(interp);
    return interp;
#endif
}

// Python 3 before 3.10 allows only 50 more levels once a recursion error
// has been raised, and aborts the process past them; code that runs while
// an error is reported must then not call into Python again.
bool host_handling_stack_overflow(void)
{
#if TAVOLEN_PY3 && !TAVOLEN_PY310
    return PyThreadState_GET()->overflowed != 0;
#else
    return false;
#endif
}

#if TAVOLEN_PY3

// major.minor of each; a version text that does not start so is shown as
// far as it fits, and does not match.
bool host_version_matches(char *compiletime, char *runtime)
{
    PyOS_snprintf(compiletime, host_version_text_size, "%d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION);
    int major, minor;
    if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) == 2)
        PyOS_snprintf(runtime, host_version_text_size, "%d.%d", major, minor);
    else
        PyOS_snprintf(runtime, host_version_text_size, "%s", Py_GetVersion());
    return std::strcmp(compiletime, runtime) == 0;
}

PyObject *host_builtin_module(void)
{
    return PyImport_AddModule(host_builtins_module_name);
}

#else

// The first three characters of each, of which the first and the third
// are compared. Zeroed: a version text shorter than three characters
// leaves the compared positions unwritten.
bool host_version_matches(char *compiletime, char *runtime)
{
    std::memset(compiletime, 0, host_version_text_size);
    std::memset(runtime, 0, host_version_text_size);
    PyOS_snprintf(compiletime, host_version_text_size, "%d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION);
    PyOS_snprintf(runtime, host_version_text_size, "%s", Py_GetVersion());
    return compiletime[0] == runtime[0] && compiletime[2] == runtime[2];
}

// The main interpreter's: it is the last to end, so the built-ins in the
// copied namespace stay alive while any interpreter can see them. For an
// import in the main interpreter this is its own built-in module.
PyObject *host_builtin_module(void)
{
    PyInterpreterState *interp = host_main_interpreter();
    if (interp != NULL && interp != host_current_interpreter() && interp->modules != NULL) {
        PyObject *builtins = PyDict_GetItemString(interp->modules, host_builtins_module_name);
        if (builtins != NULL && PyModule_Check(builtins))
            return builtins;
    }
    return PyImport_AddModule(host_builtins_module_name);
}

#endif
