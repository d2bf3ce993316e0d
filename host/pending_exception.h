// Setting the pending exception aside while other code runs, and putting it
// back afterwards: how the interpreter keeps it differs by version.
#ifndef TAVOLEN_HOST_PENDING_EXCEPTION_H
#define TAVOLEN_HOST_PENDING_EXCEPTION_H

#include "host/spellings.h"

struct SavedException {
    PyObject *type;
    PyObject *value;
    PyObject *traceback;
};

// Moves the pending exception out of the thread state; none is pending after.
static inline SavedException save_pending_exception(void)
{
    SavedException saved;
    PyErr_Fetch(&saved.type, &saved.value, &saved.traceback);
    return saved;
}

// Makes the saved exception pending again and drops whatever became
// pending meanwhile.
static inline void restore_pending_exception(SavedException saved)
{
    PyErr_Restore(saved.type, saved.value, saved.traceback);
}

#endif
