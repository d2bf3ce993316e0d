// The frame a traceback entry is recorded with.
#include "host/host.h"

#include <traceback.h>

void host_record_entry_frame(PyCodeObject *code, PyObject *globals, int line)
{
    PyFrameObject *frame = PyFrame_New(PyThreadState_GET(), code, globals, NULL);
    if (frame == NULL)
        return;
    frame->f_lineno = line;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}
