// The frame a traceback entry is recorded with. Python 2 reads the entry's
// line from the frame; Python 3 from the code object's first line, since
// its frame record is opaque from 3.11.
#include "host/host.h"

#include <traceback.h>

#include "host/pending_exception.h"

#if !TAVOLEN_PY3
// Python 2 copies a module's namespace, built-ins and all, into later
// interpreters. Where the entry's namespace still names another
// interpreter's built-ins, it takes the running one's, so that a debugger
// evaluating in the entry's globals is not held in restricted mode. Errors
// here leave the reported exception as it was.
static void adopt_running_builtins(PyObject *globals, PyObject *running_builtins)
{
    PyObject *modules = PyThreadState_GET()->interp->modules;
    SavedException saved = save_pending_exception();
    PyObject *module = modules != NULL ? PyDict_GetItemString(modules, "__builtin__") : NULL;
    if (module != NULL && PyModule_Check(module) && PyModule_GetDict(module) == running_builtins)
        PyDict_SetItemString(globals, "__builtins__", module);
    restore_pending_exception(saved);
}
#endif

void host_record_entry_frame(PyCodeObject *code, PyObject *globals, int line)
{
    PyFrameObject *frame = PyFrame_New(PyThreadState_GET(), code, globals, NULL);
    if (frame == NULL)
        return;
#if TAVOLEN_PY3
    (void)line;
#else
    frame->f_lineno = line;
    // Only where the namespace names another interpreter's built-ins.
    PyObject *builtins = frame->f_tstate->interp->builtins;
    if (frame->f_builtins != builtins) {
        adopt_running_builtins(globals, builtins);
        Py_INCREF(builtins);
        Py_XSETREF(frame->f_builtins, builtins);
    }
#endif
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}
