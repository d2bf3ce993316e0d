// The host concepts that really differ between interpreter lines, one file
// each in host/; every caller above this layer reads the same on every
// version, but for what the host calls by its C signature: the module's
// entry point and the class's native entries, written out for each line.
#ifndef TAVOLEN_HOST_H
#define TAVOLEN_HOST_H

#include "host/entry_convention.h"
#include "host/keywords.h"
#include "host/raising.h"
#include "host/spellings.h"

#include <frameobject.h>

/* ---- module.cpp: the extension module and where its state lives ---- */

// What the module brings to its initialisation. Python 3 has the host make
// a module for each import, with `state_size` bytes of zeroed state that
// live and die with it, and runs `exec` on it; Python 2 runs `build` on one
// zeroed state for the process, which it never frees.
struct ModuleHooks {
    const char *name;
    Py_ssize_t state_size;
    int (*exec)(PyObject *module);             // Python 3
    PyObject *(*build)(void *state);           // Python 2: the module (borrowed) or NULL
    int (*traverse)(PyObject *module, visitproc visit, void *arg);
    int (*clear)(PyObject *module);
    void (*free)(void *module);
};

// What the module's entry point gives the host: the module's definition
// on Python 3 (multi-phase initialisation), nothing on Python 2, whose
// entry makes the module itself.
#if TAVOLEN_PY3
typedef PyObject *HostModuleEntryResult;
#else
typedef void HostModuleEntryResult;
#endif

// The work of the module's entry point: returns its definition (Python 3),
// or builds the module (Python 2).
HostModuleEntryResult host_module_entry(const ModuleHooks *hooks);

// Whether each module object carries a state of its own.
constexpr bool host_module_state_is_per_module = TAVOLEN_HEAP_TYPES;

// The state of `module`: its own on Python 3 (NULL for no module), the
// process's on Python 2, whatever `module` is. Inline: every method call
// starts with it.
#if TAVOLEN_HEAP_TYPES
static inline void *host_module_state(PyObject *module)
{
    return module != NULL ? PyModule_GetState(module) : NULL;
}
#else
void *host_module_state(PyObject *module);
#endif

// Python 2: a new reference to the module object, registered with the host.
PyObject *host_create_module(const char *name);

// Takes a module whose initialisation failed out of the host's module
// table, where Python 2 has already put it, so that a retried import runs
// the initialisation again instead of finding the half-made module.
void host_forget_module(PyObject *module);

/* ---- type.cpp: types made at run time, and what their instances hold ---- */

#if TAVOLEN_HEAP_TYPES
// Where a type's instances keep what the host finds by offset.
struct HostTypeOffsets {
    Py_ssize_t weaklist;
    Py_ssize_t dict;
    Py_ssize_t vectorcall;  // 0: none
};

// A new type made from the PyType_Spec `type_spec`, as a native type:
// instances only from C, no attribute writes. Its PyType_Spec names it
// "builtins.<name>"; its messages show `name`, as a static type's would.
PyTypeObject *host_type_from_spec(PyType_Spec *type_spec, const HostTypeOffsets *offsets,
                                  const char *name);
#endif

// An instance of a type made at run time holds a reference to it; the
// allocator takes it on some versions, the rest take it here.
void host_hold_instance_type(PyTypeObject *type);
void host_release_instance_type(PyTypeObject *type);

/* ---- class.cpp: making the configuration class ---- */

// The class `name` with the given bases (a tuple; the configuration class
// has none) and namespace, made by calling the class type of the line (type
// on Python 3, the classic class type on Python 2), as the class statement
// makes a class with no bases.
PyObject *host_make_class(PyObject *name, PyObject *bases, PyObject *namespace_dict);

/* ---- binding.cpp: binding a function-like object ---- */

// Python 3 functions refuse writes of their read-only attributes with a
// text of their own; Python 2 leaves it to the host's descriptor.
constexpr bool host_functions_refuse_readonly_writes = TAVOLEN_PY3;

// What reading a plain function through `instance` (or NULL) of `owner` gives.
PyObject *host_bind_function(PyObject *func, PyObject *instance, PyObject *owner);

// What reading a class method through a class gives.
PyObject *host_bind_class_method(PyObject *func, PyObject *cls);

/* ---- code.cpp: code objects of the methods and the traceback entries ---- */

struct MethodCodeFields {
    int argument_count;
    int flags;
    PyObject *variable_names;  // tuple
    PyObject *file_name;
    PyObject *name;
    PyObject *qualname;  // shown by code objects that carry one
    int first_line;
};

PyCodeObject *host_method_code(const MethodCodeFields *fields, PyObject *empty_bytes,
                               PyObject *empty_tuple);

// An entry's code object: no arguments, no body, every position at `line`.
PyCodeObject *host_entry_code(PyObject *file_name, PyObject *name, int line,
                              PyObject *empty_bytes, PyObject *empty_tuple);

/* ---- frame.cpp: the frame an entry is recorded with ---- */

// 3.11: a frame made from C comes with a function object of its own.
#define TAVOLEN_HOST_REUSES_ENTRY_FRAMES TAVOLEN_PY311

// Adds a frame of `code` at `line` to the pending exception's traceback;
// on failure the host's exception replaces the pending one. Where
// frames are reused, `kept` (borrowed, may be NULL) is the last frame made
// for the code, which serves again if nothing else holds or has touched it;
// a frame made instead comes back as a new reference for the caller to
// keep. Otherwise the result is NULL.
PyObject *host_record_entry_frame(PyCodeObject *code, PyObject *globals, int line,
                                  PyObject *kept);

/* ---- call.cpp: calling a Python function without the generic layers ---- */

// Called once at initialisation, before any call below.
void host_calls_init(void);

// func(*args) for a function of the host's Python function type, under the
// host's recursion guard; gives exactly what the generic call would.
PyObject *host_call_python_function(PyObject *func, PyObject **args, Py_ssize_t count);

/* ---- call.cpp: arguments between the two calling forms ---- */

// host_entry_call_arguments: see host/entry_convention.h.

// Calls a vector entry with a tuple and a keyword dict (or NULL).
PyObject *host_call_fastcall_keywords(FastcallKeywordsFunction entry, PyObject *self,
                                      PyObject *args, PyObject *kwargs);

#if TAVOLEN_HAS_VECTORCALL
// Calls `call` (a tp_call slot) with a vector call's arguments.
PyObject *host_vectorcall_through(ternaryfunc call, PyObject *callable, PyObject *const *args,
                                  size_t nargsf, PyObject *kwnames);
#endif

/* ---- lookup.cpp: attributes and the override of a method ---- */

// getattr(obj, name) through the type's slots, for a name made by this module.
static inline PyObject *lookup_attribute(PyObject *obj, PyObject *name)
{
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro)
        return tp->tp_getattro(obj, name);
    if (tp->tp_getattr)
        return tp->tp_getattr(obj, const_cast<char *>(text_chars(name)));
    return PyObject_GetAttr(obj, name);
}

// obj.name as a callable, unbound where the host can skip making the bound
// method: *with_self then says the result is to be called with obj first.
PyObject *host_lookup_method(PyObject *obj, PyObject *name, bool *with_self);

/* ---- dict.cpp: dicts sized for their items ---- */

// Python 3: a dict sized for n insertions iterates as the one they grow
// (insertion order), so where nothing can see the table size, it may be
// made at once.
#define TAVOLEN_HOST_SIZED_DICTS TAVOLEN_PY3
// Before 3.12 a collection can start inside any allocation of a tracked
// object, and with it finalizers, which are Python code; from 3.12 it waits
// for the interpreter's next check between instructions.
#define TAVOLEN_HOST_COLLECTS_IN_ALLOCATION (!TAVOLEN_PY312)

// An empty dict with room for n items. From 3.11 it has the general key
// layout, which a dict grown from empty takes only for a key that is no str.
PyObject *host_sized_dict(Py_ssize_t n);

// Whether comparing bytes with str or int warns (python -b).
bool host_bytes_warnings_on(void);

void host_dicts_init(void);

// PyDict_GetItem for a text key of the host's own type: the borrowed value
// or NULL, and the pending exception as it was.
PyObject *host_dict_item(PyObject *dict, PyObject *key);

/* ---- interpreter.cpp: the interpreters of one process ---- */

PyInterpreterState *host_current_interpreter(void);
PyInterpreterState *host_main_interpreter(void);

// Whether the running thread is past its recursion limit, handling the
// recursion error, where the host aborts instead of raising another.
bool host_handling_stack_overflow(void);

// The versions the module was built for and runs on, as texts for the
// warning, and whether they match.
#if TAVOLEN_PY3
constexpr int host_version_text_size = 8;
#else
constexpr int host_version_text_size = 4;
#endif
bool host_version_matches(char *compiletime, char *runtime);

// The built-in module that initialisation stores as __builtins__ (borrowed).
PyObject *host_builtin_module(void);

/* ---- profiling.cpp: telling profilers about a method call ---- */

// Whether the running thread has a profiler that wants to hear of calls:
// its profile hook, or from 3.12 a sys.monitoring tool other than those of
// sys.setprofile and sys.settrace. The check on every method call.
#if TAVOLEN_PY312
bool host_profiler_installed(void);
#else
static inline bool host_profiler_installed(void)
{
    return PyThreadState_GET()->c_profilefunc != NULL;
}
#endif

// Whether a profile or trace hook is running on this thread, during which
// calls report nothing.
bool host_tracing_paused(void);

bool host_profile_hook_set(void);

// Calls this thread's profile hook (if any) with an event of the
// PyTrace_ kinds, tracing paused meanwhile; -1 when the hook failed.
int host_profile_hook_event(PyFrameObject *frame, int what, PyObject *arg);

// What host_enter_frame replaced as the running frame.
struct HostFrameLink {
    void *saved;
};

// Makes `frame`, new from PyFrame_New, the thread's running frame, as the
// eval loop does for a function's frame, so that frames of calls made
// meanwhile name it as their f_back; host_leave_frame undoes it.
void host_enter_frame(PyFrameObject *frame, HostFrameLink *link);
void host_leave_frame(PyFrameObject *frame, HostFrameLink *link);

// The start, return and unwind events of a call of `code` to sys.monitoring
// tools from 3.12 (nothing before); -1 when a tool failed. Unwinding keeps
// the pending exception unless a tool fails.
int host_monitor_start(PyObject *code);
int host_monitor_return(PyObject *code, PyObject *result);
int host_monitor_unwind(PyObject *code);

/* ---- call.cpp: the recursion guard of calls made for a method ---- */

#if TAVOLEN_PY312
// From 3.12 the host's guard counts the C stack only, against a limit made
// for small C frames, and Python frames count apart: a call made by one of
// this module's methods, which stand for Python frames, also counts as a
// Python frame, so a runaway recursion through them ends in RecursionError
// at the depth plain Python would allow.
static inline int host_enter_recursive_call(const char *where)
{
    PyThreadState *tstate = PyThreadState_GET();
    if (tstate->py_recursion_remaining-- <= 0) {
        tstate->py_recursion_remaining++;
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return -1;
    }
    if (Py_EnterRecursiveCall(where)) {
        tstate->py_recursion_remaining++;
        return -1;
    }
    return 0;
}

static inline void host_leave_recursive_call(void)
{
    Py_LeaveRecursiveCall();
    PyThreadState_GET()->py_recursion_remaining++;
}
#else
static inline int host_enter_recursive_call(const char *where)
{
    return Py_EnterRecursiveCall(where);
}

static inline void host_leave_recursive_call(void)
{
    Py_LeaveRecursiveCall();
}
#endif

#endif
