// The frame a traceback entry is recorded with. Python 2 reads the entry's
// line from the frame; Python 3 from the code object's first line, since
// its frame record is opaque from 3.11.
#include "host/host.h"

#include <traceback.h>

void host_record_entry_frame(PyCodeObject *code, PyObject *globals, int line)
{
    PyFrameObject *frame = PyFrame_New(PyThreadState_GET(), code, globals, NULL);
    if (frame == NULL)
        return;
#if TAVOLEN_PY3
    (void)line;
#else
    frame->f_lineno = line;
#endif
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}
