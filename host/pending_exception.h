// Setting the pending exception aside while other code runs, and putting it
// back afterwards or dropping it: how the interpreter keeps it differs by
// version.
#ifndef TAVOLEN_HOST_PENDING_EXCEPTION_H
#define TAVOLEN_HOST_PENDING_EXCEPTION_H

#include "host/spellings.h"

// 3.12 keeps the pending exception as one object; before, as a type, a
// value and a traceback, which may still be unnormalised.
#define TAVOLEN_HOST_ONE_OBJECT_EXCEPTION (TAVOLEN_PY312)

#if TAVOLEN_HOST_ONE_OBJECT_EXCEPTION
struct SavedException {
    PyObject *exception;
};

// Moves the pending exception out of the thread state; none is pending after.
static inline SavedException save_pending_exception(void)
{
    return SavedException{PyErr_GetRaisedException()};
}

// Makes the saved exception pending again and drops whatever became
// pending meanwhile.
static inline void restore_pending_exception(SavedException saved)
{
    PyErr_SetRaisedException(saved.exception);
}

// Releases a saved exception that is not to be pending again.
static inline void drop_saved_exception(SavedException saved)
{
    Py_XDECREF(saved.exception);
}
#else
struct SavedException {
    PyObject *type;
    PyObject *value;
    PyObject *traceback;
};

static inline SavedException save_pending_exception(void)
{
    SavedException saved;
    PyErr_Fetch(&saved.type, &saved.value, &saved.traceback);
    return saved;
}

static inline void restore_pending_exception(SavedException saved)
{
    PyErr_Restore(saved.type, saved.value, saved.traceback);
}

static inline void drop_saved_exception(SavedException saved)
{
    Py_XDECREF(saved.type);
    Py_XDECREF(saved.value);
    Py_XDECREF(saved.traceback);
}
#endif

#endif
