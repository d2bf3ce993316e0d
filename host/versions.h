// The interpreter versions the code tells apart, each named once: every
// other file, the tests' native code included, asks these flags and never
// compares version numbers itself. Each line lists the changes of that
// release the code depends on. Only the version macros are read, so this
// header can come before <Python.h> (as the files that build against the
// host's internal headers need).
#ifndef TAVOLEN_HOST_VERSIONS_H
#define TAVOLEN_HOST_VERSIONS_H

#include <patchlevel.h>

// Python 3: identifiers are unicode text, integers are one type, classes
// are new-style types, functions bind without unbound methods, modules
// initialise in phases with a state of their own, and native methods can
// take their arguments as a vector (METH_FASTCALL).
#define TAVOLEN_PY3 (PY_MAJOR_VERSION >= 3)

// 3.7: _PyObject_GetMethod is exported; PyUnicode_AsUTF8 gives const text;
// _PyFunction_FastCallDict takes a const vector.
#define TAVOLEN_PY37 (PY_VERSION_HEX >= 0x03070000)

// 3.8: vectorcall (provisional, with private spellings) and positional-only
// parameters in code objects; PyInterpreterState_Main; the allocator takes
// an instance's reference to its heap type.
#define TAVOLEN_PY38 (PY_VERSION_HEX >= 0x03080000)

// 3.9: vectorcall is public API (PyObject_Vectorcall,
// Py_TPFLAGS_HAVE_VECTORCALL); PyThreadState_GetInterpreter;
// PyObject_CallNoArgs and PyObject_CallMethodNoArgs.
#define TAVOLEN_PY39 (PY_VERSION_HEX >= 0x03090000)

// 3.10: types can refuse instantiation and attribute writes by their flags;
// the tracing switch moves into the thread state's cframe; the 50 extra
// levels after a recursion error, past which the host aborted, are gone;
// _Py_GetConfig is exported.
#define TAVOLEN_PY310 (PY_VERSION_HEX >= 0x030A0000)

// 3.11: frames are made lazily and their record is opaque (internal
// headers only); code objects carry a qualified name and an exception
// table; PyThreadState_EnterTracing.
#define TAVOLEN_PY311 (PY_VERSION_HEX >= 0x030B0000)

// 3.12: the code constructor is spelled as unstable API; the pending
// exception is one object; sys.monitoring; the recursion guard counts C and
// Python frames apart; a collection waits for the next check between
// instructions; per-interpreter GIL.
#define TAVOLEN_PY312 (PY_VERSION_HEX >= 0x030C0000)

// 3.13: events to sys.monitoring tools can be fired from C; the running
// frame hangs off the thread state itself; a frame's locals live in a
// cache of its own.
#define TAVOLEN_PY313 (PY_VERSION_HEX >= 0x030D0000)

// The concepts that follow from those lines, where more than one file of
// host/ and runtime/ needs them. Those of one concept are defined beside
// it: TAVOLEN_HOST_ONE_OBJECT_EXCEPTION (pending_exception.h),
// TAVOLEN_HOST_REUSES_ENTRY_FRAMES, TAVOLEN_HOST_SIZED_DICTS and
// TAVOLEN_HOST_COLLECTS_IN_ALLOCATION (host.h).

// Python 3: a module of each interpreter, with its state in the module
// object and its method-object type made for it at run time; Python 2
// initialises once per process and copies the namespace into later
// interpreters.
#define TAVOLEN_HEAP_TYPES TAVOLEN_PY3

// 3.8: method objects are called through a vector call.
#define TAVOLEN_HAS_VECTORCALL TAVOLEN_PY38

#endif
