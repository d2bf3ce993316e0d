// Telling the running thread's profilers about a method call, as the host's
// eval loop tells them about a Python function: the profile hook of the
// thread state on every version, sys.monitoring tools from 3.12 (where
// cProfile is one), and the running frame the hook's frame must appear as.
// From 3.11 the frame chain is the interpreter's own record, reached
// through its internal headers; the event calls themselves stay public API
// where the host has one.
#define TAVOLEN_HOST_INTERNAL_RECORDS 1
#include "host/private_api.h"

#include "host/host.h"

#if TAVOLEN_PY312
// sys.setprofile and sys.settrace are tools 6 and 7 of sys.monitoring. The
// profile hook is told by the caller through the thread state, with the
// method's own frame; the legacy tools would report the caller's frame
// instead, so they are left out of the tool events.
static const uint8_t legacy_tools = (1 << PY_MONITORING_SYS_PROFILE_ID) |
                                    (1 << PY_MONITORING_SYS_TRACE_ID);

static inline uint8_t tools_for(PyThreadState *tstate, int event)
{
    return tstate->interp->monitors.tools[event] & ~legacy_tools;
}

bool host_profiler_installed(void)
{
    PyThreadState *tstate = PyThreadState_GET();
    return tstate->c_profilefunc != NULL || tools_for(tstate, PY_MONITORING_EVENT_PY_START) != 0;
}
#endif

/* ---- the profile hook ---- */

bool host_tracing_paused(void)
{
    return PyThreadState_GET()->tracing != 0;
}

bool host_profile_hook_set(void)
{
    return PyThreadState_GET()->c_profilefunc != NULL;
}

// While a hook runs, calls it makes report nothing: the host's own rule.
static void pause_tracing(PyThreadState *tstate)
{
#if TAVOLEN_PY311
    PyThreadState_EnterTracing(tstate);
#elif TAVOLEN_PY310
    tstate->tracing++;
    tstate->cframe->use_tracing = 0;
#else
    tstate->tracing++;
    tstate->use_tracing = 0;
#endif
}

static void resume_tracing(PyThreadState *tstate)
{
#if TAVOLEN_PY311
    PyThreadState_LeaveTracing(tstate);
#else
    bool hooked = tstate->c_tracefunc != NULL || tstate->c_profilefunc != NULL;
#if TAVOLEN_PY310
    tstate->cframe->use_tracing = hooked;
#else
    tstate->use_tracing = hooked;
#endif
    tstate->tracing--;
#endif
}

int host_profile_hook_event(PyFrameObject *frame, int what, PyObject *arg)
{
    PyThreadState *tstate = PyThreadState_GET();
    Py_tracefunc hook = tstate->c_profilefunc;
    if (hook == NULL)
        return 0;
    // The hook may replace itself; its object lives until it returns.
    PyObject *hook_object = tstate->c_profileobj;
    Py_XINCREF(hook_object);
    pause_tracing(tstate);
    int result = hook(hook_object, frame, what, arg);
    resume_tracing(tstate);
    Py_XDECREF(hook_object);
    return result;
}

/* ---- the running frame ---- */

void host_enter_frame(PyFrameObject *frame, HostFrameLink *link)
{
    PyThreadState *tstate = PyThreadState_GET();
#if TAVOLEN_PY311
    PyCodeObject *code = PyFrame_GetCode(frame);
    _PyInterpreterFrame *record = frame->f_frame;
    // A frame that has not begun its first instruction is skipped by f_back
    // and sys._getframe; this one stands at its start, at its first line.
    host_private_set_begun(record, code);
    link->saved = host_private_current_frame(tstate);
    record->previous = host_private_current_frame(tstate);
    host_private_set_current_frame(tstate, record);
    // While it is on the chain the record is the thread's, as a running
    // Python frame's is, with its frame object named (no reference): walks
    // of the chain find that object, and the collector leaves a running
    // record alone.
    record->owner = FRAME_OWNED_BY_THREAD;
    record->frame_obj = frame;
    frame->f_lineno = code->co_firstlineno;
    Py_DECREF(code);
#else
    // The new frame's f_back is already the running frame.
    link->saved = tstate->frame;
    tstate->frame = frame;
#if !TAVOLEN_PY3
    // Python 2 reads restricted mode from the running frame's built-ins: a
    // namespace copied from another interpreter must not put its calls there.
    PyObject *builtins = tstate->interp->builtins;
    if (frame->f_builtins != builtins) {
        Py_INCREF(builtins);
        Py_XSETREF(frame->f_builtins, builtins);
    }
#endif
#endif
}

void host_leave_frame(PyFrameObject *frame, HostFrameLink *link)
{
    PyThreadState *tstate = PyThreadState_GET();
#if TAVOLEN_PY311
    // Once off the chain the record is its frame object's again, with no
    // back link: the record it named may be gone before the frame object is.
    _PyInterpreterFrame *record = frame->f_frame;
    record->previous = NULL;
    record->frame_obj = NULL;
    record->owner = FRAME_OWNED_BY_FRAME_OBJECT;
    host_private_set_current_frame(tstate, static_cast<_PyInterpreterFrame *>(link->saved));
#else
    (void)frame;
    tstate->frame = static_cast<PyFrameObject *>(link->saved);
#endif
}

/* ---- sys.monitoring tools (3.12 and later) ---- */

#if TAVOLEN_PY313

// One scope for every method: the host keeps the tools per event only.
static const uint8_t monitored_events[] = {
    PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN, PY_MONITORING_EVENT_PY_UNWIND};

// The scope's states, per thread and for the interpreter that last entered
// it: interpreters with their own lock run at once, and the version the
// host compares with is a count of each interpreter's own.
struct MonitoringScope {
    PyInterpreterState *interpreter;
    uint64_t version;
    PyMonitoringState states[3];
};

static thread_local MonitoringScope monitoring_scope;

// The scope's state of event `index` without the legacy tools, or NULL
// when no other tool wants the event.
static PyMonitoringState *tool_state(int index, PyMonitoringState *copy)
{
    MonitoringScope *scope = &monitoring_scope;
    PyInterpreterState *interpreter = PyThreadState_GET()->interp;
    // An interpreter whose tools never changed has version 0 and none active.
    if (scope->interpreter != interpreter)
        *scope = MonitoringScope{interpreter, 0, {}};
    if (PyMonitoring_EnterScope(scope->states, &scope->version, monitored_events, 3) < 0)
        return NULL;
    *copy = scope->states[index];
    copy->active &= ~legacy_tools;
    return copy->active ? copy : NULL;
}

int host_monitor_start(PyObject *code)
{
    PyMonitoringState copy, *state = tool_state(0, &copy);
    int result = state != NULL ? PyMonitoring_FirePyStartEvent(state, code, 0) : 0;
    PyMonitoring_ExitScope();
    return result;
}

int host_monitor_return(PyObject *code, PyObject *result)
{
    PyMonitoringState copy, *state = tool_state(1, &copy);
    int failed = state != NULL ? PyMonitoring_FirePyReturnEvent(state, code, 0, result) : 0;
    PyMonitoring_ExitScope();
    return failed;
}

int host_monitor_unwind(PyObject *code)
{
    PyMonitoringState copy, *state = tool_state(2, &copy);
    int failed = state != NULL ? PyMonitoring_FirePyUnwindEvent(state, code, 0) : 0;
    PyMonitoring_ExitScope();
    return failed;
}

#elif TAVOLEN_PY312

// 3.12 has no call to fire an event from C: this calls each tool's
// callback as the interpreter does, highest tool first, with tracing
// paused. A DISABLE result is taken as None: there is no code location
// to switch off.
static int call_tools(int event, PyObject *code, PyObject *arg)
{
    PyThreadState *tstate = PyThreadState_GET();
    PyInterpreterState *interp = tstate->interp;
    uint8_t tools = tools_for(tstate, event);
    PyObject *args[3] = {code, NULL, arg};
    int result = 0;
    if (tools == 0)
        return 0;
    args[1] = PyLong_FromLong(0);
    if (args[1] == NULL)
        return -1;
    for (int tool = PY_MONITORING_TOOL_IDS - 1; tool >= 0 && result == 0; tool--) {
        PyObject *callback = interp->monitoring_callables[tool][event];
        if (!(tools & (1 << tool)) || callback == NULL)
            continue;
        Py_INCREF(callback);
        PyThreadState_EnterTracing(tstate);
        PyObject *returned = PyObject_Vectorcall(callback, args, arg != NULL ? 3 : 2, NULL);
        PyThreadState_LeaveTracing(tstate);
        Py_DECREF(callback);
        if (returned == NULL)
            result = -1;
        Py_XDECREF(returned);
    }
    Py_DECREF(args[1]);
    return result;
}

int host_monitor_start(PyObject *code)
{
    return call_tools(PY_MONITORING_EVENT_PY_START, code, NULL);
}

int host_monitor_return(PyObject *code, PyObject *result)
{
    return call_tools(PY_MONITORING_EVENT_PY_RETURN, code, result);
}

// The tools see the pending exception, which stays pending unless one fails.
int host_monitor_unwind(PyObject *code)
{
    if (tools_for(PyThreadState_GET(), PY_MONITORING_EVENT_PY_UNWIND) == 0)
        return 0;
    PyObject *exception = PyErr_GetRaisedException();
    int result = call_tools(PY_MONITORING_EVENT_PY_UNWIND, code, exception);
    if (result == 0)
        PyErr_SetRaisedException(exception);
    else
        Py_DECREF(exception);
    return result;
}

#else

int host_monitor_start(PyObject *)
{
    return 0;
}

int host_monitor_return(PyObject *, PyObject *)
{
    return 0;
}

int host_monitor_unwind(PyObject *)
{
    return 0;
}

#endif
