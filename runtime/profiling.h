// Profilers see a method object's call as the call of a Python function
// with the method's own code object: cProfile and profile list it with its
// calls and its own time, sys.setprofile hooks get its call and return.
#ifndef TAVOLEN_RUNTIME_PROFILING_H
#define TAVOLEN_RUNTIME_PROFILING_H

#include "host/host.h"

// The test on every call: a field read or two while no profiler is installed.
static inline bool profiling_active(void)
{
    return host_profiler_installed();
}

// Whether this call of `func` is the one a profiled call below has just
// made, with its events already fired; that call then runs as is.
bool profiled_call_started(PyObject *func);

// Fires the call's start events, makes the call through `call` (the slot
// that asked) and fires its return or unwind events.
PyObject *profiled_call(PyObject *func, PyObject *args, PyObject *kwargs, ternaryfunc call);

#if TAVOLEN_HAS_VECTORCALL
PyObject *profiled_vectorcall(PyObject *func, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames, vectorcallfunc call);
#endif

#endif
