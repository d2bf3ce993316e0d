// The frame a traceback entry is recorded with. Python 2 reads the entry's
// line from the frame; Python 3 from the code object's first line, since
// its frame record is opaque from 3.11. From 3.11 a frame made from C also
// makes a function object for it, so the frame of an entry whose traceback
// has gone serves the next entry of its code; seeing whether anything else
// holds or has touched it takes the frame record, from the internal headers.
#define TAVOLEN_HOST_INTERNAL_RECORDS 1
#include "host/private_api.h"

#include "host/host.h"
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

#if TAVOLEN_HOST_REUSES_ENTRY_FRAMES
// Only a frame that nothing but the cache holds, that no one traced and
// whose locals no one asked for, and of the same globals, is reused.
static bool entry_frame_reusable(PyFrameObject *frame, PyObject *globals)
{
    bool untouched = frame->f_trace == NULL && frame->f_trace_lines && !frame->f_trace_opcodes &&
                     host_private_locals_untouched(frame);
    return Py_REFCNT(frame) == 1 && untouched && frame->f_frame->f_globals == globals;
}

PyObject *host_record_entry_frame(PyCodeObject *code, PyObject *globals, int, PyObject *kept)
{
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(kept);
    if (frame != NULL && entry_frame_reusable(frame, globals)) {
        Py_INCREF(frame);
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
        return NULL;
    }
    frame = PyFrame_New(PyThreadState_GET(), code, globals, NULL);
    if (frame == NULL)
        return NULL;
    PyTraceBack_Here(frame);
    return reinterpret_cast<PyObject *>(frame);
}
#else
PyObject *host_record_entry_frame(PyCodeObject *code, PyObject *globals, int line, PyObject *)
{
    PyFrameObject *frame = PyFrame_New(PyThreadState_GET(), code, globals, NULL);
    if (frame == NULL)
        return NULL;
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
    return NULL;
}
#endif
