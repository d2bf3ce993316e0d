// Allocation-failure shim: preloaded in front of the interpreter, it defines
// the C-API functions that tavolen.so imports and forwards each to the real
// one. Calls made by the module (and only those) are counted while the shim
// is armed; the call numbered $TAVOLEN_FAIL_AT fails the way the real function
// fails on out-of-memory. The module is tested as it ships: nothing of it is
// rebuilt or hooked at compile time.
//
// Environment:
//   TAVOLEN_FAIL_AT=N        fail the Nth counted call (0 or unset: count only);
//                            N,M,... fails each of them (an error path meeting
//                            a second failure)
//   TAVOLEN_FAIL_ONCE=0|1    1 (default): only those calls fail; 0: the first
//                            and every counted call after it fail, as under
//                            lasting OOM
//   TAVOLEN_FAIL_ARMED=0|1   1 (default): count from process start; 0: only
//                            after tavolen_fail_shim_arm() (ctypes)
//   TAVOLEN_FAIL_REPORT=1    print the failing call when it fails, and the
//                            counts per function at exit, to stderr
//   TAVOLEN_FAIL_MODULE=F    the module's file name (default: any
//                            "tavolen.*so", e.g. tavolen.so or
//                            tavolen.cpython-312-x86_64-linux-gnu.so)
//
// Two ways lead a module call here, and both count:
//  - through the interposed global definition: the return address tells a
//    module call from the interpreter's own calls, which must pass untouched;
//  - through the module's own GOT slots, which the shim points at
//    per-function entries once it first sees the module: a call the compiler
//    turned into a tail jump (`return PyMethod_New(...)` in a slot function)
//    returns straight into the interpreter, so its return address says
//    nothing about the module.
// By its path from here: tools/alloc-sweep compiles the shim on its own,
// with no include path to the sources.
#include "../../host/versions.h"

#include <Python.h>
#include <frameobject.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The definitions need C linkage so that their symbols carry the plain C-API names the module
// imports; a mangled C++ name would interpose nothing. Default visibility keeps them in the
// dynamic symbol table even when the shim is built with hidden visibility.
#define TAVOLEN_SHIM_EXPORT extern "C" __attribute__((visibility("default")))
// Two levels, so a name the headers map to another (PyUnicode_DecodeUTF8 to
// PyUnicodeUCS4_DecodeUTF8 on 2.7) is looked up by the symbol it became.
#define TAVOLEN_SHIM_STR2(x) #x
#define TAVOLEN_SHIM_STR(x) TAVOLEN_SHIM_STR2(x)

// How a row fails:
//   RAISES  sets MemoryError (PyErr_NoMemory) and returns the failure value
//   QUIET   returns the failure value with no exception, as the function
//           itself does on out-of-memory (PyMem_Malloc)
//   PASSES  never fails: forwarded and tallied, but never counted
enum ShimMode { RAISES, QUIET, PASSES, UNWRAPPED };

/* ---- the table ----
   F(mode, failure, return type, name, (parameters), (arguments))
   V(mode, failure, return type, name, (parameters, ...), last named
     parameter, call of the va_list form with `ap`)
   N(name): imported, never fails, variadic with no va_list form to forward
     to; left to the interpreter and listed so the sweep knows it.
   Adding a function the module starts importing is one row. */

#if TAVOLEN_PY3
#define TAVOLEN_SHIM_PY2_ROWS(F, V, N)
#else
// A V row calls the next definition of the va_list form directly, past the shim's own row for that
// form. One module call to PyString_FromFormat therefore takes one number, not a second one for
// PyString_FromFormatV. PyErr_NoMemory passes because it is how a failing RAISES row reports its
// failure.
#define TAVOLEN_SHIM_PY2_ROWS(F, V, N)                                                         \
    F(RAISES, NULL, PyObject *, PyString_FromString, (const char *v), (v))                     \
    F(RAISES, NULL, PyObject *, PyString_FromStringAndSize, (const char *v, Py_ssize_t n),     \
      (v, n))                                                                                  \
    F(RAISES, NULL, PyObject *, PyString_InternFromString, (const char *v), (v))               \
    F(RAISES, NULL, PyObject *, PyString_FromFormatV, (const char *f, va_list a), (f, a))      \
    V(RAISES, NULL, PyObject *, PyString_FromFormat, (const char *f, ...), f,                  \
      TAVOLEN_SHIM_NEXT(PyString_FromFormatV, PyObject * (*)(const char *, va_list))(f, ap))   \
    F(RAISES, NULL, char *, PyString_AsString, (PyObject *o), (o))                             \
    F(PASSES, 0, int, _PyString_Eq, (PyObject *a, PyObject *b), (a, b))                        \
    F(RAISES, NULL, PyObject *, PyInt_FromSsize_t, (Py_ssize_t v), (v))                        \
    F(RAISES, NULL, PyObject *, PyInt_FromLong, (long v), (v))                                 \
    F(RAISES, NULL, PyObject *, Py_InitModule4,                                                \
      (const char *n, PyMethodDef *m, const char *d, PyObject *s, int api), (n, m, d, s, api)) \
    F(RAISES, NULL, PyObject *, PyMethod_New, (PyObject *f, PyObject *s, PyObject *c),         \
      (f, s, c))                                                                               \
    F(RAISES, NULL, PyCodeObject *, PyCode_New,                                                \
      (int a, int nl, int ss, int fl, PyObject *co, PyObject *cs, PyObject *nm,                \
       PyObject *vn, PyObject *fv, PyObject *cv, PyObject *fn, PyObject *n, int ln,            \
       PyObject *lt),                                                                          \
      (a, nl, ss, fl, co, cs, nm, vn, fv, cv, fn, n, ln, lt))                                  \
    F(RAISES, NULL, PyObject *, PyEval_EvalCodeEx,                                             \
      (PyCodeObject *co, PyObject *g, PyObject *l, PyObject **a, int ac, PyObject **k,         \
       int kc, PyObject **d, int dc, PyObject *cl),                                            \
      (co, g, l, a, ac, k, kc, d, dc, cl))                                                     \
    F(RAISES, -1, long, PyObject_Hash, (PyObject *o), (o))                                     \
    /* 2.7 keeps the error of making the key string. */                                        \
    F(RAISES, NULL, PyObject *, PyDict_GetItemString, (PyObject *d, const char *k), (d, k))    \
    F(PASSES, NULL, PyInterpreterState *, PyInterpreterState_Head, (void), ())                 \
    F(PASSES, NULL, PyInterpreterState *, PyInterpreterState_Next, (PyInterpreterState * i),   \
      (i))                                                                                     \
    F(PASSES, NULL, PyObject *, PyErr_NoMemory, (void), ())                                    \
    N(PyErr_Format)
#endif

#if !TAVOLEN_PY3
// Empty on 2.7, so the 3.x functions get no row there: each row also emits a definition, and its
// parameter types may not exist in the 2.7 headers.
#define TAVOLEN_SHIM_PY3_ROWS(F, V, N)
#else
#if TAVOLEN_PY37
// PyUnicode_AsUTF8 returns a const pointer from 3.7 on. The shim's definition redeclares the
// function the header already declared, and two C functions that differ in return type do not
// compile, so the row has to follow the version.
#define TAVOLEN_SHIM_UTF8_TYPE const char *
#else
#define TAVOLEN_SHIM_UTF8_TYPE char *
#endif
#if TAVOLEN_PY37
// The argument arrays of PyEval_EvalCodeEx gained their const at 3.7; as with the type above, the
// row must agree with the header's declaration.
#define TAVOLEN_SHIM_ARGV PyObject *const *
#else
#define TAVOLEN_SHIM_ARGV PyObject **
#endif
// The nested row macros named at the end are defined further down. That works because a macro body
// is expanded where it is used, and the first use is in enum ShimRow, after all of them. An
// injected PyModule_AddObject failure takes no reference to the value, as the real function takes
// one only on success, so the module's error path still has to release it.
#define TAVOLEN_SHIM_PY3_ROWS(F, V, N)                                                         \
    F(RAISES, NULL, PyObject *, PyUnicode_FromString, (const char *v), (v))                    \
    F(RAISES, NULL, PyObject *, PyUnicode_FromStringAndSize, (const char *v, Py_ssize_t n),    \
      (v, n))                                                                                  \
    F(RAISES, NULL, PyObject *, PyUnicode_InternFromString, (const char *v), (v))              \
    F(RAISES, NULL, PyObject *, PyUnicode_FromFormatV, (const char *f, va_list a), (f, a))     \
    V(RAISES, NULL, PyObject *, PyUnicode_FromFormat, (const char *f, ...), f,                 \
      TAVOLEN_SHIM_NEXT(PyUnicode_FromFormatV, PyObject * (*)(const char *, va_list))(f, ap))  \
    F(RAISES, NULL, TAVOLEN_SHIM_UTF8_TYPE, PyUnicode_AsUTF8, (PyObject *o), (o))              \
    F(RAISES, NULL, PyObject *, PyUnicode_AsUTF8String, (PyObject *o), (o))                    \
    F(PASSES, 0, int, PyUnicode_CompareWithASCIIString, (PyObject *o, const char *s), (o, s))  \
    F(RAISES, NULL, PyObject *, PyBytes_FromStringAndSize, (const char *v, Py_ssize_t n),      \
      (v, n))                                                                                  \
    F(RAISES, NULL, PyObject *, PyBytes_FromString, (const char *v), (v))                      \
    F(RAISES, NULL, PyObject *, PyLong_FromSsize_t, (Py_ssize_t v), (v))                       \
    F(RAISES, NULL, PyObject *, PyLong_FromLong, (long v), (v))                                \
    F(RAISES, NULL, PyObject *, PyModule_Create2, (PyModuleDef * d, int api), (d, api))        \
    F(RAISES, NULL, PyObject *, PyModule_NewObject, (PyObject * n), (n))                       \
    F(RAISES, -1, int, PyModule_AddObject, (PyObject *m, const char *n, PyObject *v),          \
      (m, n, v))                                                                               \
    F(RAISES, NULL, PyObject *, PyMethod_New, (PyObject *f, PyObject *s), (f, s))              \
    F(RAISES, NULL, PyObject *, PyInstanceMethod_New, (PyObject *f), (f))                      \
    F(RAISES, NULL, PyCodeObject *, PyCode_NewEmpty, (const char *f, const char *n, int l),    \
      (f, n, l))                                                                               \
    F(RAISES, NULL, PyObject *, PyEval_EvalCodeEx,                                             \
      (PyObject *co, PyObject *g, PyObject *l, TAVOLEN_SHIM_ARGV a, int ac,                    \
       TAVOLEN_SHIM_ARGV k, int kc,                                                            \
       TAVOLEN_SHIM_ARGV d, int dc, PyObject *kd, PyObject *cl),                               \
      (co, g, l, a, ac, k, kc, d, dc, kd, cl))                                                 \
    F(RAISES, -1, Py_hash_t, PyObject_Hash, (PyObject *o), (o))                                \
    F(RAISES, -1, int, PyObject_IsTrue, (PyObject *o), (o))                                    \
    F(RAISES, NULL, PyObject *, PyObject_CallObject, (PyObject *f, PyObject *a), (f, a))       \
    F(RAISES, NULL, PyObject *, PyObject_GenericGetDict, (PyObject *o, void *c), (o, c))       \
    F(RAISES, NULL, PyObject *, PyDict_GetItemWithError, (PyObject *d, PyObject *k), (d, k))   \
    /* 3.x clears the error of making the key string: "not found". */                          \
    F(QUIET, NULL, PyObject *, PyDict_GetItemString, (PyObject *d, const char *k), (d, k))     \
    F(RAISES, NULL, PyObject *, PyImport_AddModuleObject, (PyObject *n), (n))                  \
    F(RAISES, NULL, PyObject *, PyType_FromSpec, (PyType_Spec *s), (s))                        \
    /* Neither can fail: the definition is static, the state made with the module. */          \
    F(PASSES, NULL, PyObject *, PyModuleDef_Init, (PyModuleDef * d), (d))                      \
    F(PASSES, NULL, void *, PyModule_GetState, (PyObject * m), (m))                            \
    F(RAISES, NULL, PyObject *, PyDescr_NewMember, (PyTypeObject * t, PyMemberDef *m), (t, m)) \
    F(PASSES, NULL, PyObject *, PyErr_NoMemory, (void), ())                                    \
    F(PASSES, NULL, PyObject *, PyErr_FormatV, (PyObject *e, const char *f, va_list a),        \
      (e, f, a))                                                                               \
    V(PASSES, NULL, PyObject *, PyErr_Format, (PyObject *e, const char *f, ...), f,            \
      TAVOLEN_SHIM_NEXT(PyErr_FormatV, PyObject * (*)(PyObject *, const char *, va_list))(     \
          e, f, ap))                                                                           \
    F(PASSES, NULL, PyThreadState *, PyThreadState_Get, (void), ())                            \
    F(PASSES, 0, void, Py_IncRef, (PyObject *o), (o))                                          \
    F(PASSES, 0, void, Py_DecRef, (PyObject *o), (o))                                          \
    F(PASSES, 0, int, Py_AtExit, (void (*f)(void)), (f))                                       \
    TAVOLEN_SHIM_DEALLOC_ROWS(F)                                                               \
    TAVOLEN_SHIM_INTERPRETER_ROWS(F)                                                           \
    TAVOLEN_SHIM_CALL_ROWS(F)                                                                  \
    TAVOLEN_SHIM_PY37_ROWS(F, V, N)                                                            \
    TAVOLEN_SHIM_PY38_ROWS(F, V, N)                                                            \
    TAVOLEN_SHIM_PY39_ROWS(F, V, N)                                                            \
    TAVOLEN_SHIM_PY310_ROWS(F, V, N)                                                           \
    TAVOLEN_SHIM_PY311_ROWS(F, V, N)                                                           \
    TAVOLEN_SHIM_PY312_ROWS(F, V, N)                                                           \
    TAVOLEN_SHIM_PY313_ROWS(F, V, N)

// Finding the interpreters never fails.
#if TAVOLEN_PY39
#define TAVOLEN_SHIM_INTERPRETER_ROWS(F)                                                     \
    F(PASSES, NULL, PyInterpreterState *, PyInterpreterState_Main, (void), ())               \
    F(PASSES, NULL, PyInterpreterState *, PyThreadState_GetInterpreter, (PyThreadState * t), \
      (t))
#elif TAVOLEN_PY38
// 3.8 has PyInterpreterState_Main but not yet PyThreadState_GetInterpreter, which came with 3.9,
// so this list stops one row short of the branch above.
#define TAVOLEN_SHIM_INTERPRETER_ROWS(F)                                                \
    F(PASSES, NULL, PyInterpreterState *, PyInterpreterState_Main, (void), ())
#else
// Without a call for the main interpreter, the list of interpreters is walked from its head, so
// both steps of that walk are rows.
#define TAVOLEN_SHIM_INTERPRETER_ROWS(F)                                                     \
    F(PASSES, NULL, PyInterpreterState *, PyInterpreterState_Head, (void), ())               \
    F(PASSES, NULL, PyInterpreterState *, PyInterpreterState_Next, (PyInterpreterState * i), \
      (i))
#endif

// The calls the headers' inline call functions make, by version. A call
// that fails leaves the failure to the caller; the result check only checks.
#if !TAVOLEN_PY37
#define TAVOLEN_SHIM_CALL_ROWS(F)                                                       \
    F(RAISES, NULL, PyObject *, _PyFunction_FastCallDict,                               \
      (PyObject * f, PyObject **a, Py_ssize_t n, PyObject *k), (f, a, n, k))            \
    F(PASSES, 0, void, PyType_Modified, (PyTypeObject * t), (t))
#elif !TAVOLEN_PY38
// The same three columns of behaviour as for 3.6; the argument array is const here, and the row
// has to repeat that to match the header.
#define TAVOLEN_SHIM_CALL_ROWS(F)                                                       \
    F(RAISES, NULL, PyObject *, _PyFunction_FastCallDict,                               \
      (PyObject * f, PyObject *const *a, Py_ssize_t n, PyObject *k), (f, a, n, k))      \
    F(PASSES, 0, void, PyType_Modified, (PyTypeObject * t), (t))
#elif !TAVOLEN_PY39
// From 3.8 the inline call helpers take the vectorcall route: a callable without a vectorcall slot
// goes to _PyObject_MakeTpCall, and results pass through _Py_CheckFunctionResult. The check hands
// back the result it was given, so it passes; failing it would lose a result that the call had
// already produced.
#define TAVOLEN_SHIM_CALL_ROWS(F)                                                       \
    F(RAISES, NULL, PyObject *, _PyObject_MakeTpCall,                                   \
      (PyObject * f, PyObject *const *a, Py_ssize_t n, PyObject *k), (f, a, n, k))      \
    F(PASSES, NULL, PyObject *, _Py_CheckFunctionResult,                                \
      (PyObject * f, PyObject *r, const char *w), (f, r, w))                            \
    F(PASSES, 0, void, PyType_Modified, (PyTypeObject * t), (t))
#elif !TAVOLEN_PY311
// 3.9 and 3.10 put the thread state in front of the same parameters. Forwarding with the 3.8 shape
// would shift each argument by one place.
#define TAVOLEN_SHIM_CALL_ROWS(F)                                                       \
    F(RAISES, NULL, PyObject *, _PyObject_MakeTpCall,                                   \
      (PyThreadState * t, PyObject *f, PyObject *const *a, Py_ssize_t n, PyObject *k),  \
      (t, f, a, n, k))                                                                  \
    F(PASSES, NULL, PyObject *, _Py_CheckFunctionResult,                                \
      (PyThreadState * t, PyObject *f, PyObject *r, const char *w), (t, f, r, w))       \
    F(PASSES, 0, void, PyType_Modified, (PyTypeObject * t), (t))
#else
// From 3.11 the call helpers are ordinary exported functions, listed as PyObject_CallOneArg and
// PyObject_Vectorcall in the 3.11 rows, so the inline helpers' internals need no rows here.
#define TAVOLEN_SHIM_CALL_ROWS(F) F(PASSES, 0, void, PyType_Modified, (PyTypeObject * t), (t))
#endif

#if TAVOLEN_PY37
// A failed lookup leaves the method NULL, which the module set beforehand.
#define TAVOLEN_SHIM_PY37_ROWS(F, V, N)                                                 \
    F(RAISES, NULL, PyObject *, PyImport_GetModule, (PyObject *n), (n))                 \
    F(RAISES, 0, int, _PyObject_GetMethod, (PyObject *o, PyObject *n, PyObject **m),    \
      (o, n, m))
#else
// Empty, yet it has to exist: the 3.x list names this macro on every 3.x version, and an undefined
// name would remain as stray tokens in the enum and the tables. The other empty row macros are
// there for the same reason.
#define TAVOLEN_SHIM_PY37_ROWS(F, V, N)
#endif

// The code-object constructors change shape at 3.8, 3.11 and 3.12.
// 3.8 maps the exported _Py_Dealloc to an inline function; 3.6 and 3.7
// export none outside reference-tracing builds.
#if TAVOLEN_PY38 && !TAVOLEN_PY39
#undef _Py_Dealloc
#endif
#if TAVOLEN_PY38
// The failure value 0 of a void row is cast to the row's return type, and C++ allows a void
// function to return an expression cast to void. One definition macro can so serve both void rows
// and rows with a value.
#define TAVOLEN_SHIM_DEALLOC_ROWS(F) F(PASSES, 0, void, _Py_Dealloc, (PyObject *o), (o))
#else
#define TAVOLEN_SHIM_DEALLOC_ROWS(F)
#endif

#if TAVOLEN_PY38 && !TAVOLEN_PY312
// _PyObject_LookupAttr tells three outcomes apart: 1 for found, 0 for absent and -1 for an error.
// Its failure value has to be -1, since 0 would make an injected out-of-memory look like a missing
// attribute while an exception is pending.
#define TAVOLEN_SHIM_PY38_ROWS(F, V, N)                                                 \
    F(RAISES, NULL, PyObject *, _PyFunction_Vectorcall,                                 \
      (PyObject *f, PyObject *const *a, size_t n, PyObject *k), (f, a, n, k))           \
    F(RAISES, -1, int, _PyObject_LookupAttr, (PyObject *o, PyObject *n, PyObject **r),  \
      (o, n, r))
#elif TAVOLEN_PY312
#define TAVOLEN_SHIM_PY38_ROWS(F, V, N)                                                 \
    F(RAISES, -1, int, _PyObject_LookupAttr, (PyObject *o, PyObject *n, PyObject **r),  \
      (o, n, r))
#else
#define TAVOLEN_SHIM_PY38_ROWS(F, V, N)
#endif

#if !TAVOLEN_PY311
// Before 3.11 the constructor takes 15 arguments. They are forwarded by position, so the argument
// list has to repeat the parameters in exactly this order; a swap of two int or two object
// arguments would still compile.
#define TAVOLEN_SHIM_CODE_NEW_ROWS(F)                                                   \
    F(RAISES, NULL, PyCodeObject *, PyCode_New,                                         \
      (int a, int k, int nl, int ss, int fl, PyObject *co, PyObject *cs, PyObject *nm,  \
       PyObject *vn, PyObject *fv, PyObject *cv, PyObject *fn, PyObject *n, int ln,     \
       PyObject *lt),                                                                   \
      (a, k, nl, ss, fl, co, cs, nm, vn, fv, cv, fn, n, ln, lt))
#if TAVOLEN_PY38
// The positional-only form, new in 3.8, has one more int, in second place. The row is separate
// from PyCode_New because the module's import is matched by symbol name.
#define TAVOLEN_SHIM_CODE_POSONLY_ROWS(F)                                                 \
    F(RAISES, NULL, PyCodeObject *, PyCode_NewWithPosOnlyArgs,                            \
      (int a, int p, int k, int nl, int ss, int fl, PyObject *co, PyObject *cs,           \
       PyObject *nm, PyObject *vn, PyObject *fv, PyObject *cv, PyObject *fn, PyObject *n, \
       int ln, PyObject *lt),                                                             \
      (a, p, k, nl, ss, fl, co, cs, nm, vn, fv, cv, fn, n, ln, lt))
#else
#define TAVOLEN_SHIM_CODE_POSONLY_ROWS(F)
#endif
#else
#if TAVOLEN_PY312
// The row passes this placeholder as its name. Pasting with ## does not expand it, so the
// enumerator is row_TAVOLEN_SHIM_CODE_NEW_NAME on either version, while the exported definition
// and the TAVOLEN_SHIM_STR text do expand it, to PyUnstable_Code_New from 3.12 and PyCode_New on
// 3.11. Definition and dlsym lookup thus follow the rename without a second copy of the row.
#define TAVOLEN_SHIM_CODE_NEW_NAME PyUnstable_Code_New
#define TAVOLEN_SHIM_CODE_POSONLY_NAME PyUnstable_Code_NewWithPosOnlyArgs
#else
#define TAVOLEN_SHIM_CODE_NEW_NAME PyCode_New
#define TAVOLEN_SHIM_CODE_POSONLY_NAME PyCode_NewWithPosOnlyArgs
#endif
// From 3.11 there are two more object parameters than before: one right after the name and one at
// the very end. Hence 17 arguments instead of 15.
#define TAVOLEN_SHIM_CODE_NEW_ROWS(F)                                                     \
    F(RAISES, NULL, PyCodeObject *, TAVOLEN_SHIM_CODE_NEW_NAME,                           \
      (int a, int k, int nl, int ss, int fl, PyObject *co, PyObject *cs, PyObject *nm,    \
       PyObject *vn, PyObject *fv, PyObject *cv, PyObject *fn, PyObject *n, PyObject *qn, \
       int ln, PyObject *lt, PyObject *et),                                               \
      (a, k, nl, ss, fl, co, cs, nm, vn, fv, cv, fn, n, qn, ln, lt, et))
// The 3.11 shape again, with the extra int in second place as in the 3.8 form, which makes 18
// arguments.
#define TAVOLEN_SHIM_CODE_POSONLY_ROWS(F)                                                 \
    F(RAISES, NULL, PyCodeObject *, TAVOLEN_SHIM_CODE_POSONLY_NAME,                       \
      (int a, int p, int k, int nl, int ss, int fl, PyObject *co, PyObject *cs,           \
       PyObject *nm, PyObject *vn, PyObject *fv, PyObject *cv, PyObject *fn, PyObject *n, \
       PyObject *qn, int ln, PyObject *lt, PyObject *et),                                 \
      (a, p, k, nl, ss, fl, co, cs, nm, vn, fv, cv, fn, n, qn, ln, lt, et))
#endif

#if TAVOLEN_PY39
// PASSES means that the shim injects no failure; what the real function returns still reaches the
// module. A genuine recursion error from Py_EnterRecursiveCall is therefore seen as usual, and its
// exception is the real one rather than a MemoryError.
#define TAVOLEN_SHIM_PY39_ROWS(F, V, N)                                                 \
    F(RAISES, NULL, PyObject *, PyObject_CallNoArgs, (PyObject *f), (f))                \
    F(PASSES, 0, int, Py_EnterRecursiveCall, (const char *w), (w))                      \
    F(PASSES, 0, void, Py_LeaveRecursiveCall, (void), ())
#else
#define TAVOLEN_SHIM_PY39_ROWS(F, V, N)
#endif

#if TAVOLEN_PY310
// PyModule_AddObjectRef leaves the caller's reference alone on success and on failure alike,
// unlike PyModule_AddObject, so both need rows of their own to exercise the two ownership rules.
#define TAVOLEN_SHIM_PY310_ROWS(F, V, N)                                                 \
    F(RAISES, -1, int, PyModule_AddObjectRef, (PyObject *m, const char *n, PyObject *v), \
      (m, n, v))                                                                         \
    F(PASSES, 0, void, _Py_IncRef, (PyObject *o), (o))                                   \
    F(PASSES, 0, void, _Py_DecRef, (PyObject *o), (o))                                   \
    F(PASSES, NULL, const PyConfig *, _Py_GetConfig, (void), ())
#else
#define TAVOLEN_SHIM_PY310_ROWS(F, V, N)
#endif

#if TAVOLEN_PY311
// The tracing pair and PyFrame_GetCode return no error to their caller, so failing them would put
// the module into a state that the interpreter cannot produce.
#define TAVOLEN_SHIM_PY311_ROWS(F, V, N)                                                 \
    F(RAISES, NULL, PyObject *, PyObject_CallOneArg, (PyObject *f, PyObject *a), (f, a)) \
    F(RAISES, NULL, PyObject *, PyObject_Vectorcall,                                     \
      (PyObject *f, PyObject *const *a, size_t n, PyObject *k), (f, a, n, k))            \
    /* the profiled call's frame and its hooks */                                        \
    F(PASSES, NULL, PyCodeObject *, PyFrame_GetCode, (PyFrameObject * f), (f))           \
    F(PASSES, 0, void, PyThreadState_EnterTracing, (PyThreadState * t), (t))             \
    F(PASSES, 0, void, PyThreadState_LeaveTracing, (PyThreadState * t), (t))
#else
#define TAVOLEN_SHIM_PY311_ROWS(F, V, N)
#endif

#if TAVOLEN_PY312
// From 3.12 the pending exception is set aside and put back as one object. Both halves pass: a
// failure injected here would drop the very exception that an error path is trying to keep.
#define TAVOLEN_SHIM_PY312_ROWS(F, V, N)                                                \
    F(PASSES, NULL, PyObject *, PyErr_GetRaisedException, (void), ())                   \
    F(PASSES, 0, void, PyErr_SetRaisedException, (PyObject *e), (e))
#else
#define TAVOLEN_SHIM_PY312_ROWS(F, V, N)
#endif

#if TAVOLEN_PY313
// The lookups with a result parameter return -1 for an error and 0 for a missing key, so -1 is the
// value that says out-of-memory. In the PASSES rows the failure column only fills its place:
// intercept answers false for that mode, so the -1 is compiled in but not returned.
#define TAVOLEN_SHIM_PY313_ROWS(F, V, N)                                                    \
    F(RAISES, NULL, PyObject *, PyImport_AddModuleRef, (const char *n), (n))                \
    F(RAISES, -1, int, PyDict_GetItemRef, (PyObject *d, PyObject *k, PyObject **r),         \
      (d, k, r))                                                                            \
    F(RAISES, -1, int, PyDict_GetItemStringRef, (PyObject *d, const char *k, PyObject **r), \
      (d, k, r))                                                                            \
    F(RAISES, -1, int, PyObject_GetOptionalAttr, (PyObject *o, PyObject *n, PyObject **r),  \
      (o, n, r))                                                                            \
    /* events to sys.monitoring tools: they fail only when a tool does */                   \
    F(PASSES, -1, int, PyMonitoring_EnterScope,                                             \
      (PyMonitoringState * s, uint64_t *v, const uint8_t *e, Py_ssize_t n), (s, v, e, n))   \
    F(PASSES, -1, int, PyMonitoring_ExitScope, (void), ())                                  \
    F(PASSES, -1, int, _PyMonitoring_FirePyStartEvent,                                      \
      (PyMonitoringState * s, PyObject *c, int32_t o), (s, c, o))                           \
    F(PASSES, -1, int, _PyMonitoring_FirePyReturnEvent,                                     \
      (PyMonitoringState * s, PyObject *c, int32_t o, PyObject *r), (s, c, o, r))           \
    F(PASSES, -1, int, _PyMonitoring_FirePyUnwindEvent,                                     \
      (PyMonitoringState * s, PyObject *c, int32_t o), (s, c, o))
#else
#define TAVOLEN_SHIM_PY313_ROWS(F, V, N)
#endif
#endif

#if !TAVOLEN_PY3
// The common rows name both code-object macros on every version, while the branches that fill them
// lie inside the 3.x part. On 2.7 PyCode_New comes from the 2.7 rows, and filling this macro too
// would define the same row twice.
#define TAVOLEN_SHIM_CODE_NEW_ROWS(F)
#define TAVOLEN_SHIM_CODE_POSONLY_ROWS(F)
#endif

// Spelled the same on every version.
#define TAVOLEN_SHIM_COMMON_ROWS(F, V, N)                                                     \
    /* objects */                                                                             \
    F(RAISES, NULL, PyObject *, PyDict_New, (void), ())                                       \
    F(RAISES, NULL, PyObject *, _PyDict_NewPresized, (Py_ssize_t n), (n))                     \
    F(RAISES, -1, int, PyDict_SetItem, (PyObject *d, PyObject *k, PyObject *v), (d, k, v))    \
    F(RAISES, -1, int, PyDict_SetItemString, (PyObject *d, const char *k, PyObject *v),       \
      (d, k, v))                                                                              \
    F(RAISES, -1, int, PyDict_DelItemString, (PyObject *d, const char *k), (d, k))            \
    F(RAISES, NULL, PyObject *, PyTuple_New, (Py_ssize_t n), (n))                             \
    F(RAISES, NULL, PyObject *, PyTuple_GetSlice, (PyObject *t, Py_ssize_t i, Py_ssize_t j),  \
      (t, i, j))                                                                              \
    V(RAISES, NULL, PyObject *, PyTuple_Pack, (Py_ssize_t n, ...), n, shim_tuple_pack(n, ap)) \
    F(RAISES, NULL, PyObject *, PyList_New, (Py_ssize_t n), (n))                              \
    F(RAISES, NULL, PyObject *, PyFloat_FromDouble, (double v), (v))                          \
    F(RAISES, NULL, PyObject *, PyUnicode_DecodeUTF8,                                         \
      (const char *s, Py_ssize_t n, const char *e), (s, n, e))                                \
    F(RAISES, NULL, PyObject *, PyUnicode_AsEncodedString,                                    \
      (PyObject *u, const char *e, const char *r), (u, e, r))                                 \
    /* -1 with an error: 2.7 coerces a str operand to unicode first */                        \
    F(RAISES, -1, int, PyUnicode_Compare, (PyObject *a, PyObject *b), (a, b))                 \
    F(RAISES, NULL, PyObject *, _PyObject_GC_New, (PyTypeObject * t), (t))                    \
    F(RAISES, NULL, PyVarObject *, _PyObject_GC_NewVar, (PyTypeObject * t, Py_ssize_t n),     \
      (t, n))                                                                                 \
    F(QUIET, NULL, void *, PyMem_Malloc, (size_t n), (n))                                     \
    F(QUIET, NULL, void *, PyMem_Realloc, (void *p, size_t n), (p, n))                        \
    F(QUIET, NULL, void *, PyObject_Malloc, (size_t n), (n))                                  \
    F(QUIET, NULL, void *, PyObject_Realloc, (void *p, size_t n), (p, n))                     \
    TAVOLEN_SHIM_CODE_NEW_ROWS(F)                                                             \
    TAVOLEN_SHIM_CODE_POSONLY_ROWS(F)                                                         \
    F(RAISES, NULL, PyFrameObject *, PyFrame_New,                                             \
      (PyThreadState * t, PyCodeObject *c, PyObject *g, PyObject *l), (t, c, g, l))           \
    F(RAISES, -1, int, PyTraceBack_Here, (PyFrameObject * f), (f))                            \
    F(RAISES, NULL, PyObject *, PyEval_EvalFrameEx, (PyFrameObject * f, int e), (f, e))       \
    /* attributes, items and calls */                                                         \
    F(RAISES, NULL, PyObject *, PyObject_GetAttr, (PyObject *o, PyObject *n), (o, n))         \
    F(RAISES, NULL, PyObject *, PyObject_GetAttrString, (PyObject *o, const char *n), (o, n)) \
    F(RAISES, -1, int, PyObject_SetAttr, (PyObject *o, PyObject *n, PyObject *v), (o, n, v))  \
    F(RAISES, -1, int, PyObject_SetAttrString, (PyObject *o, const char *n, PyObject *v),     \
      (o, n, v))                                                                              \
    F(RAISES, NULL, PyObject *, PyObject_GetItem, (PyObject *o, PyObject *k), (o, k))         \
    F(RAISES, -1, int, PyObject_SetItem, (PyObject *o, PyObject *k, PyObject *v), (o, k, v))  \
    F(RAISES, -1, Py_ssize_t, PyObject_Size, (PyObject *o), (o))                              \
    F(RAISES, -1, int, PyObject_Not, (PyObject *o), (o))                                      \
    F(RAISES, NULL, PyObject *, PyObject_Repr, (PyObject *o), (o))                            \
    F(RAISES, NULL, PyObject *, PyObject_Str, (PyObject *o), (o))                             \
    F(RAISES, NULL, PyObject *, PyObject_RichCompare, (PyObject *a, PyObject *b, int op),     \
      (a, b, op))                                                                             \
    F(RAISES, -1, int, PyObject_RichCompareBool, (PyObject *a, PyObject *b, int op),          \
      (a, b, op))                                                                             \
    F(RAISES, NULL, PyObject *, PyObject_Call, (PyObject *f, PyObject *a, PyObject *k),       \
      (f, a, k))                                                                              \
    /* modules and types */                                                                   \
    F(RAISES, NULL, PyObject *, PyImport_AddModule, (const char *n), (n))                     \
    F(RAISES, NULL, PyObject *, PyImport_ImportModule, (const char *n), (n))                  \
    F(RAISES, -1, int, PyType_Ready, (PyTypeObject * t), (t))                                 \
    F(RAISES, -1, int, PyErr_WarnEx, (PyObject *c, const char *m, Py_ssize_t s), (c, m, s))   \
    /* never fail with an error the caller must handle */                                     \
    F(PASSES, NULL, PyObject *, PyDict_GetItem, (PyObject *d, PyObject *k), (d, k))           \
    /* the module deletes only a key that is present, which allocates nothing */              \
    F(PASSES, -1, int, PyDict_DelItem, (PyObject *d, PyObject *k), (d, k))                    \
    F(PASSES, 0, int, PyDict_Next, (PyObject *d, Py_ssize_t *p, PyObject **k, PyObject **v),  \
      (d, p, k, v))                                                                           \
    F(PASSES, 0, Py_ssize_t, PyDict_Size, (PyObject *d), (d))                                 \
    F(PASSES, NULL, PyObject *, PyTuple_GetItem, (PyObject *t, Py_ssize_t i), (t, i))         \
    F(PASSES, NULL, PyObject *, PyModule_GetDict, (PyObject *m), (m))                         \
    F(PASSES, NULL, PyObject *, PyImport_GetModuleDict, (void), ())                           \
    F(PASSES, NULL, PyObject **, _PyObject_GetDictPtr, (PyObject *o), (o))                    \
    F(PASSES, 0, int, PyType_IsSubtype, (PyTypeObject * a, PyTypeObject *b), (a, b))          \
    F(PASSES, 0, int, PyCallable_Check, (PyObject * o), (o))                                  \
    F(PASSES, NULL, const char *, Py_GetVersion, (void), ())                                  \
    F(PASSES, 0, int, _Py_CheckRecursiveCall, (const char *w), (w))                           \
    F(PASSES, 0, void, PyObject_GC_Track, (void *o), (o))                                     \
    F(PASSES, 0, void, PyObject_GC_UnTrack, (void *o), (o))                                   \
    F(PASSES, 0, void, PyObject_GC_Del, (void *o), (o))                                       \
    F(PASSES, 0, void, PyObject_ClearWeakRefs, (PyObject * o), (o))                           \
    F(PASSES, 0, void, PyObject_Free, (void *p), (p))                                         \
    F(PASSES, 0, void, PyMem_Free, (void *p), (p))                                            \
    F(PASSES, NULL, PyObject *, PyErr_Occurred, (void), ())                                   \
    F(PASSES, 0, void, PyErr_Clear, (void), ())                                               \
    F(PASSES, 0, void, PyErr_Fetch, (PyObject **t, PyObject **v, PyObject **b), (t, v, b))    \
    F(PASSES, 0, void, PyErr_Restore, (PyObject *t, PyObject *v, PyObject *b), (t, v, b))     \
    F(PASSES, 0, void, PyErr_NormalizeException, (PyObject **t, PyObject **v, PyObject **b),  \
      (t, v, b))                                                                              \
    F(PASSES, 0, int, PyErr_ExceptionMatches, (PyObject *e), (e))                             \
    F(PASSES, 0, int, PyErr_GivenExceptionMatches, (PyObject *a, PyObject *b), (a, b))        \
    F(PASSES, 0, void, PyErr_SetObject, (PyObject *t, PyObject *v), (t, v))                   \
    F(PASSES, 0, void, PyErr_SetString, (PyObject *t, const char *m), (t, m))                 \
    F(PASSES, 0, void, PyErr_SetNone, (PyObject *t), (t))                                     \
    F(PASSES, 0, int, PyOS_vsnprintf, (char *s, size_t n, const char *f, va_list a),          \
      (s, n, f, a))                                                                           \
    V(PASSES, 0, int, PyOS_snprintf, (char *s, size_t n, const char *f, ...), f,              \
      TAVOLEN_SHIM_NEXT(PyOS_vsnprintf, int (*)(char *, size_t, const char *, va_list))(      \
          s, n, f, ap))

// Every expansion of this list yields the rows in the same order, and that is what ties the enum,
// the names, the modes and the module entries together by index. A row has to be added here,
// through one of the row macros, and not to a single table.
#define TAVOLEN_SHIM_FUNCTIONS(F, V, N) \
    TAVOLEN_SHIM_COMMON_ROWS(F, V, N)   \
    TAVOLEN_SHIM_PY2_ROWS(F, V, N)      \
    TAVOLEN_SHIM_PY3_ROWS(F, V, N)

/* ---- state ---- */

#define TAVOLEN_SHIM_ROW_ID_F(mode, failure, ret, name, params, args) row_##name,
// Each variant takes the full argument list of its row kind although it uses one or two of the
// arguments, because the same row text is handed to every generator.
#define TAVOLEN_SHIM_ROW_ID_V(mode, failure, ret, name, params, last, vcall) row_##name,
#define TAVOLEN_SHIM_ROW_ID_N(name) row_##name,
// One enumerator per row, each with its trailing comma, so row_count comes last and equals the
// number of rows; the arrays below take their size from it. A function listed twice for one
// version repeats an enumerator and stops the build.
enum ShimRow {
    TAVOLEN_SHIM_FUNCTIONS(TAVOLEN_SHIM_ROW_ID_F, TAVOLEN_SHIM_ROW_ID_V, TAVOLEN_SHIM_ROW_ID_N)
    row_count
};

#define TAVOLEN_SHIM_ROW_NAME_F(mode, failure, ret, name, params, args) TAVOLEN_SHIM_STR(name),
#define TAVOLEN_SHIM_ROW_NAME_V(mode, failure, ret, name, params, last, vcall) \
    TAVOLEN_SHIM_STR(name),
#define TAVOLEN_SHIM_ROW_NAME_N(name) TAVOLEN_SHIM_STR(name),
// The names after the headers' own renaming, since they serve as symbol names: next_symbol gives
// them to dlsym, and row_of_name compares them with the names in the module's symbol table.
static const char *const row_names[row_count] = {
    TAVOLEN_SHIM_FUNCTIONS(TAVOLEN_SHIM_ROW_NAME_F, TAVOLEN_SHIM_ROW_NAME_V,
                           TAVOLEN_SHIM_ROW_NAME_N)};

#define TAVOLEN_SHIM_ROW_MODE_F(mode, failure, ret, name, params, args) mode,
#define TAVOLEN_SHIM_ROW_MODE_V(mode, failure, ret, name, params, last, vcall) mode,
// An N row gets no definition, so intercept is not called for it. The mode is there to keep the
// array aligned with the enum and to show the row as unwrapped in the final table.
#define TAVOLEN_SHIM_ROW_MODE_N(name) UNWRAPPED,
static const ShimMode row_modes[row_count] = {
    TAVOLEN_SHIM_FUNCTIONS(TAVOLEN_SHIM_ROW_MODE_F, TAVOLEN_SHIM_ROW_MODE_V,
                           TAVOLEN_SHIM_ROW_MODE_N)};

// True from the moment the shim is mapped until shim_start puts the environment's choice in its
// place. Fail points are read in shim_start as well, so a call before that could be counted but
// not failed.
static std::atomic<bool> armed{true};
// Parsing stops once this many points are stored, so with a longer list the first 16 positive
// numbers count and the rest are ignored.
static const int max_fail_points = 16;
static long fail_points[max_fail_points];  // ascending; none: count only
static int fail_point_count = 0;
static bool fail_once = true;
static bool report = false;
static const char *module_file = NULL;  // NULL: any tavolen.*so

// Only RAISES and QUIET calls made while armed move this, so it is the numbering that
// TAVOLEN_FAIL_AT refers to. Being atomic, it gives each call its own number across threads; which
// thread gets which number depends on the schedule, so repeatable numbers need a repeatable run.
static std::atomic<long> counted{0};
static std::atomic<long> fired{0};
static std::atomic<long> counted_by_row[row_count];
static std::atomic<long> passed_by_row[row_count];
// The row of the first injected failure, or -1 while none has happened. Later failures leave it
// alone, so it names the cause and not the failures that followed from it.
static std::atomic<int> first_failed_row{-1};

// The module's mapping, once seen; other objects' mappings, so the
// interpreter's own calls are told apart without a lookup each time.
struct AddressRange {
    // Half open: low belongs to the object, high is the first address past it. Two objects mapped
    // back to back therefore do not share an address.
    uintptr_t low, high;
};
// Objects beyond this many are not recorded. A call from one of them still gets the right answer,
// but it finds no known range and pays for a new scan under the lock each time.
static const int max_ranges = 512;
static AddressRange module_range;
static uintptr_t module_base;  // what the module's own addresses are relative to
// Set after the range, base address and path are written, so a thread that reads true can use all
// three.
static std::atomic<bool> module_seen{false};
static char module_path[512];
// Zero after the scan means that no slot could be redirected; module_patched then stays false and
// the return-address test remains the way module calls are recognised.
static int patched_slots = 0;
// Once the module's slots lead to the module entries, the global definitions
// count nothing: a return address in the module then only means that an
// interpreter function the module called ended in a tail call to another.
static std::atomic<bool> module_patched{false};
static AddressRange other_ranges[max_ranges];
static std::atomic<int> other_count{0};
static pthread_mutex_t scan_lock = PTHREAD_MUTEX_INITIALIZER;

// Goes straight to descriptor 2, so a line does not sit in a stdio buffer if the process dies
// right after the failure it reports.
static void write_text(const char *text)
{
    size_t length = std::strlen(text);
    while (length > 0) {
        // write may take only part of the text: if 4 of 10 bytes go out, text moves on by 4 and
        // the next round writes the other 6. On an error, or when nothing is written, the rest is
        // dropped.
        ssize_t written = write(2, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// RTLD_NEXT starts the search after the object this code lives in. An ordinary lookup would find
// the shim's own definition first, and forwarding would call itself without end.
static void *next_symbol(const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    // There is nothing to forward to, so the process stops with the name rather than jumping
    // through a null pointer. Lookups are made at the first use, so a row with no real function
    // behind it shows up when it is called, not at start.
    if (found == NULL) {
        write_text("tavolen-fail-shim: no definition after the shim for ");
        write_text(name);
        write_text("\n");
        abort();
    }
    return found;
}

// The definition after the shim's own, looked up once.
#define TAVOLEN_SHIM_NEXT(name, type)                                     \
    ([]() {                                                               \
        static void *const found = next_symbol(TAVOLEN_SHIM_STR(name));   \
        return reinterpret_cast<type>(found);                             \
    }())

static std::atomic<void *> real_functions[row_count];

// Looks the function up on the first call of its row and caches it. Two threads may both find the
// entry empty; each then looks up the same symbol and stores the same pointer, so no lock is
// needed.
static void *real_function(int row)
{
    void *found = real_functions[row].load(std::memory_order_acquire);
    if (found == NULL) {
        found = next_symbol(row_names[row]);
        real_functions[row].store(found, std::memory_order_release);
    }
    return found;
}

/* ---- where a call comes from ---- */

static bool is_module_path(const char *path)
{
    // dl_iterate_phdr gives the main program an empty name. It is not the module, so its mapping
    // goes on the list of other objects.
    if (path == NULL || path[0] == '\0')
        return false;
    const char *slash = std::strrchr(path, '/');
    const char *base = slash != NULL ? slash + 1 : path;
    // A given file name has to match the whole base name, without its directory; the prefix and
    // suffix rules below are then not used.
    if (module_file != NULL)
        return std::strcmp(base, module_file) == 0;
    // "tavolen.so" is the shortest name accepted, with 10 characters: the prefix takes 8, and the
    // dot is shared with the ".so" at the end. "tavolen.cpython-312-x86_64-linux-gnu.so" passes
    // too, while "tavolen_x.so" fails at the eighth character and "tavolen.py" at the suffix.
    size_t length = std::strlen(base);
    return std::strncmp(base, "tavolen.", 8) == 0 && length >= 10 &&
           std::strcmp(base + length - 3, ".so") == 0;
}

// Declared ahead because the scan calls it, while its body needs module_entries, which can be
// built only after the table's definitions have been generated.
static void patch_module_slots(struct dl_phdr_info *info);

// Callback of dl_iterate_phdr, run with scan_lock held. It returns 0 on each path because any
// other value would end the walk and leave later objects unrecorded.
static int scan_object(struct dl_phdr_info *info, size_t, void *)
{
    // Starts as an inverted range, so the first loadable segment sets both ends, and an object
    // with no such segment is recognised below by low >= high. Segments at 0x1000 with size 0x500
    // and at 0x3000 with size 0x200 give 0x1000 to 0x3200; the gap between them counts as part of
    // the object.
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (start < low)
            low = start;
        if (start + ph->p_memsz > high)
            high = start + ph->p_memsz;
    }
    if (low >= high)
        return 0;
    if (is_module_path(info->dlpi_name)) {
        // The module is recorded and patched on the first scan that meets it. Later scans come
        // past it again and leave its range and slots alone, and the return below keeps it off the
        // list of other objects.
        if (!module_seen.load()) {
            module_range.low = low;
            module_range.high = high;
            module_base = info->dlpi_addr;
            // A copy, cut to the buffer if need be: the name belongs to the loader, and the exit
            // report still prints it when the module may have been unloaded.
            std::snprintf(module_path, sizeof(module_path), "%s", info->dlpi_name);
            patch_module_slots(info);
            module_seen.store(true);
            // Comes last, and only if a slot was redirected. The call that started this scan had
            // already tested the flag in its global definition, so it is still counted there,
            // once; the module's later calls through a patched slot arrive at the module entries.
            module_patched.store(patched_slots > 0);
        }
        return 0;
    }
    int n = other_count.load();
    if (n < max_ranges) {
        other_ranges[n].low = low;
        other_ranges[n].high = high;
        // The range is filled in before the count makes it visible, so a thread that walks the
        // list without the lock does not read an entry that is still empty.
        other_count.store(n + 1);
    }
    return 0;
}

static inline bool in_range(const AddressRange &range, uintptr_t address)
{
    return address >= range.low && address < range.high;
}

static bool known_elsewhere(uintptr_t address)
{
    int n = other_count.load();
    for (int i = 0; i < n; i++) {
        if (in_range(other_ranges[i], address))
            return true;
    }
    return false;
}

// Whether the return address lies in the module. An address in no object
// seen so far means a library was loaded since: scan the objects again.
static bool caller_in_module(void *caller)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(caller);
    if (module_seen.load() && in_range(module_range, address))
        return true;
    // Answers the interpreter's own calls without the lock or a scan. Those go through the same
    // global definitions, so this path is taken very often until the module has been patched.
    if (known_elsewhere(address))
        return false;
    // A freshly loaded module takes this path on its first call: its address is in no recorded
    // range, and the scan below finds it and patches its slots.
    pthread_mutex_lock(&scan_lock);
    // Asked again under the lock, since another thread may have finished a scan that covers this
    // address while this one waited.
    if (!known_elsewhere(address) && !(module_seen.load() && in_range(module_range, address))) {
        // The list is rebuilt from nothing, so objects unloaded since the last scan disappear and
        // none is listed twice. A thread that reads the count meanwhile finds its address unknown
        // and waits at the lock, where it asks again.
        other_count.store(0);
        dl_iterate_phdr(scan_object, NULL);
    }
    pthread_mutex_unlock(&scan_lock);
    return module_seen.load() && in_range(module_range, address);
}

/* ---- counting and failing ---- */

static void report_failing_call(long number, int row, void *caller)
{
    char line[400];
    uintptr_t address = reinterpret_cast<uintptr_t>(caller);
    // Prints the offset from the load address, which stays the same when the loader puts the
    // module elsewhere in the next run: with the base at 0x7f0000000000, a caller at
    // 0x7f0000001a2b is shown as module+0x1a2b. It is a return address, so it points just after
    // the call. An address outside the module means that the entry was reached by a tail jump.
    if (module_seen.load() && in_range(module_range, address))
        std::snprintf(line, sizeof(line),
                      "tavolen-fail-shim: failing call %ld: %s from module+0x%lx\n", number,
                      row_names[row],
                      static_cast<unsigned long>(address - module_base));
    else
        std::snprintf(line, sizeof(line),
                      "tavolen-fail-shim: failing call %ld: %s from a tail call\n", number,
                      row_names[row]);
    write_text(line);
}

// Under lasting failure each call site is reported once, the first time it
// fails: the sweep shows where an error path met a failure of its own.
static bool first_failure_at_site(int row, void *caller)
{
    // Once 64 sites are known, further new ones are not reported. Their calls still fail and are
    // still counted; only the line on stderr is missing.
    static const int max_sites = 64;
    static struct {
        int row;
        void *caller;
    } sites[max_sites];
    static int site_count = 0;
    for (int i = 0; i < site_count; i++) {
        // A site is the function together with the return address. Tail calls have their return
        // address in the interpreter, so two of them to the same function that return to the same
        // place count as one site.
        if (sites[i].row == row && sites[i].caller == caller)
            return false;
    }
    if (site_count == max_sites)
        return false;
    sites[site_count].row = row;
    sites[site_count].caller = caller;
    site_count++;
    return true;
}

// Decides one module call: true when it is to fail. A failing RAISES row
// has its MemoryError set here.
static bool intercept(int row, ShimMode mode, void *caller)
{
    // A disarmed call leaves no trace: it takes no number and enters no tally. Numbers therefore
    // count from the moment of arming when the shim starts disarmed.
    if (!armed.load(std::memory_order_relaxed))
        return false;
    if (mode == PASSES) {
        // Tallied apart and before the numbering, so a PASSES call does not shift the numbers of
        // the calls that can fail.
        passed_by_row[row]++;
        return false;
    }
    // The increment comes first, so the first call is number 1, which fits the parser's rule that
    // a fail point must be above 0.
    long number = ++counted;
    counted_by_row[row]++;
    // The points are sorted, so the first is the smallest, and no call before it can fail in
    // either mode.
    if (fail_point_count == 0 || number < fail_points[0])
        return false;
    // With "3,5", fail-once mode fails calls 3 and 5 and lets call 4 through. Under lasting
    // failure this block is skipped, and every counted call from 3 on fails; the 5 then makes no
    // difference.
    if (fail_once) {
        bool listed = false;
        for (int i = 0; i < fail_point_count; i++)
            listed = listed || fail_points[i] == number;
        if (!listed)
            return false;
    }
    // The old value is 0 for exactly one call even when threads fail together, so a single row is
    // kept as the first.
    if (fired++ == 0)
        first_failed_row.store(row);
    // The site is looked up only when reporting is on, and the line is written before the
    // exception is set and control returns to the module.
    if (report && first_failure_at_site(row, caller))
        report_failing_call(number, row, caller);
    // Calls the real function directly, so the shim's own raising does not appear in the passed
    // tally as a PyErr_NoMemory call by the module. A QUIET row skips this and leaves raising to
    // the caller, as after a failed PyMem_Malloc.
    if (mode == RAISES)
        TAVOLEN_SHIM_NEXT(PyErr_NoMemory, PyObject * (*)(void))();
    return true;
}

// PyTuple_Pack has no va_list form: the same, built from the real parts.
static PyObject *shim_tuple_pack(Py_ssize_t n, va_list ap)
{
    // Takes the real PyTuple_New rather than the shim's, so one PyTuple_Pack call keeps one number
    // and the inner allocation is not failed separately.
    PyObject *tuple = reinterpret_cast<PyObject *(*)(Py_ssize_t)>(real_function(row_PyTuple_New))(n);
    // A genuine failure of the real allocation; its own exception is already set, and no item has
    // been touched.
    if (tuple == NULL)
        return NULL;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = va_arg(ap, PyObject *);
        // PyTuple_SET_ITEM takes over a reference, while PyTuple_Pack leaves the caller's
        // references with the caller, so the tuple needs one of its own. Without this, releasing
        // the tuple would free items still in use.
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

/* ---- the definitions ----
   NAME: the global definition everyone reaches; module_entry_NAME: what the
   module's GOT slots point to once patched. */

#define TAVOLEN_SHIM_DEFINE_F(mode, failure, ret, name, params, args)                      \
    TAVOLEN_SHIM_EXPORT ret name params                                                    \
    {                                                                                      \
        void *caller = __builtin_return_address(0);                                        \
        if (!module_patched.load(std::memory_order_relaxed) && caller_in_module(caller) && \
            intercept(row_##name, mode, caller))                                           \
            return (ret)(failure);                                                         \
        return reinterpret_cast<ret(*) params>(real_function(row_##name)) args;            \
    }                                                                                      \
    static ret module_entry_##name params                                                  \
    {                                                                                      \
        if (intercept(row_##name, mode, __builtin_return_address(0)))                      \
            return (ret)(failure);                                                         \
        return reinterpret_cast<ret(*) params>(real_function(row_##name)) args;            \
    }

// Variable arguments cannot be passed on as they are, so vcall hands them over as ap, which
// va_start opens after the parameter named in last. The failure test stands before va_start, so
// the early return leaves no open va_list. The return address is read in the function itself, as
// inside a helper it would be the helper's caller. The module entry skips the address test: only
// the module's slots lead to it.
#define TAVOLEN_SHIM_DEFINE_V(mode, failure, ret, name, params, last, vcall)               \
    TAVOLEN_SHIM_EXPORT ret name params                                                    \
    {                                                                                      \
        void *caller = __builtin_return_address(0);                                        \
        if (!module_patched.load(std::memory_order_relaxed) && caller_in_module(caller) && \
            intercept(row_##name, mode, caller))                                           \
            return (ret)(failure);                                                         \
        va_list ap;                                                                        \
        va_start(ap, last);                                                                \
        ret result = vcall;                                                                \
        va_end(ap);                                                                        \
        return result;                                                                     \
    }                                                                                      \
    static ret module_entry_##name params                                                  \
    {                                                                                      \
        if (intercept(row_##name, mode, __builtin_return_address(0)))                      \
            return (ret)(failure);                                                         \
        va_list ap;                                                                        \
        va_start(ap, last);                                                                \
        ret result = vcall;                                                                \
        va_end(ap);                                                                        \
        return result;                                                                     \
    }

// Emits nothing, so the module's import binds to the interpreter's own function as it would
// without the shim.
#define TAVOLEN_SHIM_DEFINE_N(name)

// Generates each global definition and its module entry. The Python headers have already declared
// most of these functions, so a row whose types disagree with the running headers is a compile
// error here and not a corrupted call later.
TAVOLEN_SHIM_FUNCTIONS(TAVOLEN_SHIM_DEFINE_F, TAVOLEN_SHIM_DEFINE_V, TAVOLEN_SHIM_DEFINE_N)

#define TAVOLEN_SHIM_ENTRY_F(mode, failure, ret, name, params, args) \
    reinterpret_cast<void *>(module_entry_##name),
#define TAVOLEN_SHIM_ENTRY_V(mode, failure, ret, name, params, last, vcall) \
    reinterpret_cast<void *>(module_entry_##name),
#define TAVOLEN_SHIM_ENTRY_N(name) NULL,
static void *const module_entries[row_count] = {
    TAVOLEN_SHIM_FUNCTIONS(TAVOLEN_SHIM_ENTRY_F, TAVOLEN_SHIM_ENTRY_V, TAVOLEN_SHIM_ENTRY_N)};

/* ---- the module's GOT ---- */

#if defined(__x86_64__)
#define TAVOLEN_SHIM_RELOC_JUMP_SLOT R_X86_64_JUMP_SLOT
// JUMP_SLOT relocations fill the slots used by calls through the PLT, GLOB_DAT those from which
// code loads a function's address itself. Both kinds have to be redirected. An architecture
// without these names compiles the patching away and relies on return addresses.
#define TAVOLEN_SHIM_RELOC_GLOB_DAT R_X86_64_GLOB_DAT
#elif defined(__aarch64__)
#define TAVOLEN_SHIM_RELOC_JUMP_SLOT R_AARCH64_JUMP_SLOT
#define TAVOLEN_SHIM_RELOC_GLOB_DAT R_AARCH64_GLOB_DAT
#endif

// Returns -1 for a symbol that is not in the table, such as memcpy, and for an N row, whose entry
// is NULL: writing that NULL into a slot would crash the module's next call through it.
static int row_of_name(const char *name)
{
    for (int row = 0; row < row_count; row++) {
        if (module_entries[row] != NULL && std::strcmp(row_names[row], name) == 0)
            return row;
    }
    return -1;
}

// Points every slot the module calls a table function through at that
// function's module entry. Slots under RELRO are read-only by now.
static void patch_module_slots(struct dl_phdr_info *info)
{
#if defined(TAVOLEN_SHIM_RELOC_JUMP_SLOT) && defined(__LP64__)
    const ElfW(Dyn) *dynamic = NULL;
    // Both stay 0 when the object has no RELRO segment. No slot lies below 0, so each one is then
    // taken as writable.
    uintptr_t relro_low = 0, relro_high = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + ph->p_vaddr);
        else if (ph->p_type == PT_GNU_RELRO) {
            relro_low = info->dlpi_addr + ph->p_vaddr;
            relro_high = relro_low + ph->p_memsz;
        }
    }
    if (dynamic == NULL)
        return;
    // The loader has usually relocated these in place; not every one does.
    auto address = [info](ElfW(Addr) value) {
        // An address below the load base cannot point into the object, so it is still relative.
        // With the base at 0x7f0000000000, a value of 0x4e0 becomes 0x7f00000004e0, and a value
        // that is already 0x7f00000004e0 stays as it is.
        return value < info->dlpi_addr ? value + info->dlpi_addr : value;
    };
    const ElfW(Sym) *symbols = NULL;
    const char *strings = NULL;
    // Index 0 holds the PLT relocations and index 1 the general ones; sizes uses the same indexes.
    // Dynamic entries come in no fixed order, so everything is collected first and used after the
    // loop.
    const ElfW(Rela) *tables[2] = {NULL, NULL};
    size_t sizes[2] = {0, 0};
    for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; d++) {
        switch (d->d_tag) {
        case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym) *>(address(d->d_un.d_ptr)); break;
        case DT_STRTAB: strings = reinterpret_cast<const char *>(address(d->d_un.d_ptr)); break;
        case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela) *>(address(d->d_un.d_ptr)); break;
        // A size in bytes, not an address, so it must not go through the relocation helper above.
        case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
        case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela) *>(address(d->d_un.d_ptr)); break;
        case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
        default: break;
        }
    }
    // Without symbols and their names no slot can be matched to a row; patched_slots stays 0 and
    // the return-address test stays in charge.
    if (symbols == NULL || strings == NULL)
        return;
    long page = sysconf(_SC_PAGESIZE);
    for (int t = 0; t < 2; t++) {
        if (tables[t] == NULL)
            continue;
        // The tables' sizes are in bytes and one 64-bit entry takes 24, so 240 bytes are 10
        // relocations. A table with no size entry counts as empty.
        size_t count = sizes[t] / sizeof(ElfW(Rela));
        for (size_t i = 0; i < count; i++) {
            const ElfW(Rela) *rel = &tables[t][i];
            unsigned long type = ELF64_R_TYPE(rel->r_info);
            if (type != TAVOLEN_SHIM_RELOC_JUMP_SLOT && type != TAVOLEN_SHIM_RELOC_GLOB_DAT)
                continue;
            // The relocation names a symbol by index, and the symbol names its text by offset into
            // the string table; that text is what a row is found by.
            int row = row_of_name(strings + symbols[ELF64_R_SYM(rel->r_info)].st_name);
            if (row < 0)
                continue;
            // The offset is relative to the load base. Under lazy binding the slot may still lead
            // to the loader's resolver; overwriting it is enough, because the resolver runs only
            // through the old value and so does not undo the change.
            uintptr_t slot = info->dlpi_addr + rel->r_offset;
            bool read_only = slot >= relro_low && slot < relro_high;
            // mprotect works on whole pages and wants the page's start: with 4096-byte pages, slot
            // 0x7f0000003fe8 gives 0x7f0000003000. A slot is aligned to its pointer size and
            // cannot reach into the next page.
            void *slot_page = reinterpret_cast<void *>(slot & ~static_cast<uintptr_t>(page - 1));
            // Writing to a RELRO page that is still read-only would kill the process, so a slot
            // whose page cannot be opened is left as it was and not counted as patched.
            if (read_only && mprotect(slot_page, page, PROT_READ | PROT_WRITE) != 0)
                continue;
            *reinterpret_cast<void **>(slot) = module_entries[row];
            // Puts back the protection the loader had set. A page that was writable before is left
            // writable, since the module may still store to it.
            if (read_only)
                mprotect(slot_page, page, PROT_READ);
            patched_slots++;
        }
    }
#else
    (void)info;
#endif
}

/* ---- control from the process (ctypes) ---- */

TAVOLEN_SHIM_EXPORT void tavolen_fail_shim_arm(void) { armed.store(true); }
// Stops counting but resets nothing. If 5 calls were counted before, the first counted call after
// arming again is number 6, so fail points have to allow for earlier armed stretches.
TAVOLEN_SHIM_EXPORT void tavolen_fail_shim_disarm(void) { armed.store(false); }
TAVOLEN_SHIM_EXPORT long tavolen_fail_shim_counted(void) { return counted.load(); }
TAVOLEN_SHIM_EXPORT long tavolen_fail_shim_fired(void) { return fired.load(); }
// Returns NULL while nothing has failed. The name is a string constant of the shim, so the caller
// must not free it.
TAVOLEN_SHIM_EXPORT const char *tavolen_fail_shim_failed_function(void)
{
    int row = first_failed_row.load();
    return row >= 0 ? row_names[row] : NULL;
}

/* ---- environment and the report ---- */

static bool env_flag(const char *name, bool fallback)
{
    // Unset and empty both give the fallback. Any other text except exactly "0" is true, so "no"
    // and "00" switch a flag on.
    const char *value = std::getenv(name);
    if (value == NULL || value[0] == '\0')
        return fallback;
    return std::strcmp(value, "0") != 0;
}

// Runs when the loader initialises the preloaded shim, before the interpreter's main, so the
// settings are in place before the module can be loaded.
__attribute__((constructor)) static void shim_start(void)
{
    const char *at = std::getenv("TAVOLEN_FAIL_AT");
    for (const char *p = at; p != NULL && *p != '\0' && fail_point_count < max_fail_points;) {
        char *end;
        long n = std::strtol(p, &end, 10);
        // No digits at this place ends the list, and the points read so far stay. "3,,5" therefore
        // gives only 3, because the second comma is not a number.
        if (end == p)
            break;
        // Zero and negative numbers are dropped. "0" alone leaves no fail points, which is the
        // count-only mode.
        if (n > 0) {
            // Inserts in order, as intercept needs the smallest point first. For "5,3", 5 is
            // stored at index 0; then 3 starts at index 1, moves 5 up into it and lands at index
            // 0. A repeated number is stored twice and changes nothing.
            int i = fail_point_count++;
            while (i > 0 && fail_points[i - 1] > n) {
                fail_points[i] = fail_points[i - 1];
                i--;
            }
            fail_points[i] = n;
        }
        // Steps over one comma. After any other character the next round tries to parse from
        // there, so "3x5" stops after 3, while in "3 5" strtol skips the space and reads 5 as
        // well.
        p = *end == ',' ? end + 1 : end;
    }
    fail_once = env_flag("TAVOLEN_FAIL_ONCE", true);
    armed.store(env_flag("TAVOLEN_FAIL_ARMED", true));
    report = env_flag("TAVOLEN_FAIL_REPORT", false);
    const char *file = std::getenv("TAVOLEN_FAIL_MODULE");
    // Keeps the pointer from getenv without a copy, and each scan reads it again, so this
    // environment variable must not be changed while the process runs. An empty value counts as
    // unset and leaves the default name pattern in force.
    module_file = file != NULL && file[0] != '\0' ? file : NULL;
}

// Appends "name=count" for every row with a non-zero count to one line.
static void report_counts(const char *label, std::atomic<long> *counts)
{
    // The line is written in pieces, one item at a time, so its length has no limit set by a
    // buffer; another thread's output can fall between them.
    write_text("tavolen-fail-shim: ");
    write_text(label);
    char item[160];
    bool first = true;
    for (int row = 0; row < row_count; row++) {
        long n = counts[row].load();
        if (n == 0)
            continue;
        // A space sets the first item off from the label and commas separate the rest, as in
        // "counted-by-function PyDict_New=3,PyTuple_New=2". With no counts at all, the label
        // stands alone on its line.
        std::snprintf(item, sizeof(item), "%s%s=%ld", first ? " " : ",", row_names[row], n);
        write_text(item);
        first = false;
    }
    write_text("\n");
}

// Runs at a normal exit or when the shim is unloaded. A process that ends through _exit or a
// signal prints no totals, only the failing calls reported up to then.
__attribute__((destructor)) static void shim_stop(void)
{
    if (!report)
        return;
    char line[800];
    // Read once, so the test for -1 and the name printed below come from the same value.
    int failed = first_failed_row.load();
    std::snprintf(line, sizeof(line),
                  "tavolen-fail-shim: total %ld calls counted; %ld failed (first: %s); "
                  "module %s; %d slots patched\n",
                  counted.load(), fired.load(), failed >= 0 ? row_names[failed] : "none",
                  module_seen.load() ? module_path : "never seen", patched_slots);
    write_text(line);
    report_counts("counted-by-function", counted_by_row);
    report_counts("passed-by-function", passed_by_row);
    write_text("tavolen-fail-shim: table");
    // Indexed by the ShimMode value, so the texts have to keep the order of that enum.
    static const char *const mode_names[] = {"raises", "quiet", "passes", "unwrapped"};
    // Lists every row, called or not, unlike the two tallies above, so the output shows which
    // functions the shim was built to know for this version.
    for (int row = 0; row < row_count; row++) {
        std::snprintf(line, sizeof(line), "%s%s=%s", row == 0 ? " " : ",", row_names[row],
                      mode_names[row_modes[row]]);
        write_text(line);
    }
    write_text("\n");
}
