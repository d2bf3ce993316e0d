// The host's private API the module uses: every function, flag and record
// outside the documented C API, each wrapped here with why the public way
// does not serve. Nothing else in the sources names a _Py function or
// includes an internal header, so this list is what a new interpreter
// release must be checked against.
//
// Besides these, host/ reads fields of the thread state that the public
// headers show but the API does not cover: c_profilefunc, c_profileobj,
// c_tracefunc and tracing (profiling.cpp: the host's own hooks, with no
// call to read them), use_tracing (before 3.11, in the cframe from 3.10),
// overflowed (before 3.10, interpreter.cpp) and py_recursion_remaining
// (3.12, host.h: the Python-frame half of the recursion guard).
#ifndef TAVOLEN_HOST_PRIVATE_API_H
#define TAVOLEN_HOST_PRIVATE_API_H

#include "host/versions.h"

// From 3.11 the frame record and the monitoring state are internal records,
// declared only with Py_BUILD_CORE, which must hold for all of <Python.h>:
// a file that reads them (frame.cpp, profiling.cpp) defines
// TAVOLEN_HOST_INTERNAL_RECORDS and includes this header first.
#if defined(TAVOLEN_HOST_INTERNAL_RECORDS) && TAVOLEN_PY311
#define TAVOLEN_HOST_READS_INTERNAL_RECORDS 1
#define Py_BUILD_CORE 1
#include <Python.h>
// The internal atomics use C11 <stdatomic.h>; the compiler's builtins give
// the same record layout in C++.
#undef HAVE_STD_ATOMIC
#include <internal/pycore_frame.h>
#if TAVOLEN_PY312
#include <internal/pycore_interp.h>
#endif
#else
#define TAVOLEN_HOST_READS_INTERNAL_RECORDS 0
#include <Python.h>
#endif

/* ---- functions ---- */

#if TAVOLEN_PY37
// Exported from 3.7 on, but declared only by some versions' public headers.
extern "C" int _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);

// obj.name as the host's own method calls find it, without making a bound
// method; no public call leaves the binding out. 1: call with obj first.
static inline int host_private_get_method(PyObject *obj, PyObject *name, PyObject **method)
{
    return _PyObject_GetMethod(obj, name, method);
}
#endif

#if TAVOLEN_PY3
// A dict with room for n items: no public call sizes a dict.
static inline PyObject *host_private_presized_dict(Py_ssize_t n)
{
    return _PyDict_NewPresized(n);
}
#endif

#if TAVOLEN_PY310
// Exported from 3.10 on, but declared only by some versions' public headers.
extern "C" const PyConfig *_Py_GetConfig(void);

// The running interpreter's -b setting: the global flag is deprecated from
// 3.12, and no public call reads the configuration before 3.14.
static inline int host_private_bytes_warning(void)
{
    return _Py_GetConfig()->bytes_warning;
}
#endif

// Where obj keeps its __dict__, or NULL: the module reads a flag from its
// namespace without the attribute lookup, which can run code, and without
// the new reference PyObject_GenericGetDict would make.
static inline PyObject **host_private_dict_pointer(PyObject *obj)
{
    return _PyObject_GetDictPtr(obj);
}

#if TAVOLEN_PY3 && !TAVOLEN_PY38
// 3.6 and 3.7: a function called with a vector of arguments, the way their
// own calls take; their public calls build a tuple first.
static inline PyObject *host_private_call_vector(PyObject *func, PyObject **args,
                                                 Py_ssize_t count)
{
    return _PyFunction_FastCallDict(func, args, count, NULL);
}
#elif TAVOLEN_PY38 && !TAVOLEN_PY39
// 3.8: vectorcall is provisional and spelled privately.
static inline PyObject *host_private_call_vector(PyObject *func, PyObject **args,
                                                 Py_ssize_t count)
{
    return _PyObject_Vectorcall(func, args, static_cast<size_t>(count), NULL);
}
#endif

#if TAVOLEN_PY39
// The type flag of instances called through a vector call: public from 3.9.
constexpr unsigned long host_vectorcall_type_flag = Py_TPFLAGS_HAVE_VECTORCALL;
#elif TAVOLEN_PY38
// 3.8 spells it privately.
constexpr unsigned long host_vectorcall_type_flag = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif

#if !TAVOLEN_PY3
// Whether two byte strings of the same size have the same bytes, as the
// dict compares keys: Python 2 has no public comparison that cannot run code.
static inline bool host_private_bytes_equal(PyObject *a, PyObject *b)
{
    return _PyString_Eq(a, b) != 0;
}
#endif

/* ---- internal records (3.11 on) ---- */

// frame.cpp reads a PyFrameObject's fields (f_frame, f_trace, f_trace_lines,
// f_trace_opcodes) and its record's (f_locals, f_globals) to see whether a
// frame can serve again; profiling.cpp links the record (previous, owner,
// frame_obj) into the thread's chain as the eval loop does, and from 3.12
// reads the interpreter's monitoring state (monitors, monitoring_callables).
// No public call makes a frame of C the running one or sees those tools.
#if TAVOLEN_HOST_READS_INTERNAL_RECORDS

// The thread's running frame record, which moved into the thread state at 3.13.
static inline _PyInterpreterFrame *host_private_current_frame(PyThreadState *tstate)
{
#if TAVOLEN_PY313
    return tstate->current_frame;
#else
    return tstate->cframe->current_frame;
#endif
}

static inline void host_private_set_current_frame(PyThreadState *tstate,
                                                  _PyInterpreterFrame *record)
{
#if TAVOLEN_PY313
    tstate->current_frame = record;
#else
    tstate->cframe->current_frame = record;
#endif
}

// Puts a record at the first instruction of `code` that counts as begun:
// f_back and sys._getframe skip a frame that has not begun.
static inline void host_private_set_begun(_PyInterpreterFrame *record, PyCodeObject *code)
{
#if TAVOLEN_PY313
    record->instr_ptr = _PyCode_CODE(code) + code->_co_firsttraceable;
#else
    record->prev_instr = _PyCode_CODE(code) + code->_co_firsttraceable;
#endif
}

// Whether no one has asked for the frame's locals: 3.13 keeps what was
// asked for in a cache of the frame object, before that a flag.
static inline bool host_private_locals_untouched(PyFrameObject *frame)
{
#if TAVOLEN_PY313
    return frame->f_frame->f_locals == NULL && frame->f_extra_locals == NULL &&
           frame->f_locals_cache == NULL;
#else
    return frame->f_frame->f_locals == NULL && !frame->f_fast_as_locals;
#endif
}

#endif

#endif
