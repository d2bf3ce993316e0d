// The events of a profiled method call, in the order the host's eval loop
// gives them for a Python function: the frame becomes the running one, the
// profile hook hears 'call', then the monitoring tools; on the way out the
// hook hears 'return' (with the result, or None for an exception), then the
// tools. A failing hook fails the call as it would a Python function's:
// at the start the body does not run, at the end its exception replaces the
// result or the pending exception. The body's own failures add their
// traceback entries as always; the frame here adds none.
#include "runtime/profiling.h"

#include "host/pending_exception.h"
#include "runtime/method_object.h"

// The call profiled_call is about to make again; per thread, because the
// hooks are.
static thread_local PyObject *started_call;

bool profiled_call_started(PyObject *func)
{
    if (started_call != func)
        return false;
    started_call = NULL;
    return true;
}

struct ProfiledCall {
    PyObject *code;        // NULL: no events for this call
    PyFrameObject *frame;  // the frame the profile hook sees, while it has one
    HostFrameLink link;
};

static void drop_frame(ProfiledCall *call)
{
    if (call->frame == NULL)
        return;
    host_leave_frame(call->frame, &call->link);
    Py_CLEAR(call->frame);
}

// A method without a code object of its own, or one called from inside a
// hook, reports nothing.
static int start_events(PyObject *func, ProfiledCall *call)
{
    const MethodObject *m = reinterpret_cast<const MethodObject *>(func);
    call->code = NULL;
    call->frame = NULL;
    if (m->code == NULL || !PyCode_Check(m->code) || m->globals == NULL ||
        host_tracing_paused())
        return 0;
    call->code = m->code;
    Py_INCREF(call->code);
    if (host_profile_hook_set()) {
        call->frame = PyFrame_New(PyThreadState_GET(), reinterpret_cast<PyCodeObject *>(m->code),
                                  m->globals, NULL);
        if (call->frame == NULL)
            goto error;
        host_enter_frame(call->frame, &call->link);
        if (host_profile_hook_event(call->frame, PyTrace_CALL, Py_None) < 0)
            goto error;
    }
    if (host_monitor_start(call->code) < 0)
        goto error;
    return 0;
error:
    drop_frame(call);
    Py_CLEAR(call->code);
    return -1;
}

// The hook that is installed now hears the return, as in the eval loop:
// one removed meanwhile hears nothing, a new one hears the return alone.
static PyObject *finish_events(ProfiledCall *call, PyObject *result)
{
    if (call->code == NULL)
        return result;
    if (result != NULL) {
        if (call->frame != NULL &&
            host_profile_hook_event(call->frame, PyTrace_RETURN, result) < 0)
            Py_CLEAR(result);
        if (result != NULL && host_monitor_return(call->code, result) < 0)
            Py_CLEAR(result);
    } else {
        bool hook_failed = false;
        if (call->frame != NULL) {
            SavedException saved = save_pending_exception();
            hook_failed = host_profile_hook_event(call->frame, PyTrace_RETURN, NULL) < 0;
            if (hook_failed)
                drop_saved_exception(saved);
            else
                restore_pending_exception(saved);
        }
        if (!hook_failed)
            host_monitor_unwind(call->code);
    }
    drop_frame(call);
    Py_CLEAR(call->code);
    return result;
}

// Marks the call about to be made, unless the start events removed the
// last profiler: then the call's own test already lets it run as is.
static inline void mark_started(PyObject *func)
{
    if (profiling_active())
        started_call = func;
}

PyObject *profiled_call(PyObject *func, PyObject *args, PyObject *kwargs, ternaryfunc call)
{
    ProfiledCall profiled;
    if (start_events(func, &profiled) < 0)
        return NULL;
    mark_started(func);
    PyObject *result = call(func, args, kwargs);
    started_call = NULL;
    return finish_events(&profiled, result);
}

#if TAVOLEN_HAS_VECTORCALL
PyObject *profiled_vectorcall(PyObject *func, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames, vectorcallfunc call)
{
    ProfiledCall profiled;
    if (start_events(func, &profiled) < 0)
        return NULL;
    mark_started(func);
    PyObject *result = call(func, args, nargsf, kwnames);
    started_call = NULL;
    return finish_events(&profiled, result);
}
#endif
