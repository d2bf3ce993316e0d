// Direct call and item paths used by the method bodies.
#include "module/call_paths.h"

#include <cstddef>
#include <frameobject.h>

#include "module/module_state.h"
#include "runtime/method_object.h"

// The frame record ends with its local slots; initialisation takes the
// offset from the running host, this only checks the build headers agree.
static_assert(offsetof(PyFrameObject, f_localsplus) ==
                  sizeof(PyFrameObject) - sizeof(PyObject *),
              "frame local slots must end the frame record");

static const char recursion_where[] = " while calling a Python object";

static PyObject *null_result_error(void)
{
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return NULL;
}

PyObject *call_function_frame(PyCodeObject *code, PyObject **args, Py_ssize_t count,
                              PyObject *globals)
{
    PyThreadState *tstate = PyThreadState_GET();
    PyFrameObject *frame = PyFrame_New(tstate, code, globals, NULL);
    if (frame == NULL)
        return NULL;
    PyObject **fastlocals =
        reinterpret_cast<PyObject **>(reinterpret_cast<char *>(frame) +
                                      module_state.frame_locals_offset);
    for (Py_ssize_t i = 0; i < count; i++) {
        Py_INCREF(args[i]);
        fastlocals[i] = args[i];
    }
    PyObject *result = PyEval_EvalFrameEx(frame, 0);
    // Releasing the frame can release a long chain of objects; count it as
    // one more level so the host's depth accounting stays conservative.
    ++tstate->recursion_depth;
    Py_DECREF(frame);
    --tstate->recursion_depth;
    return result;
}

// The calling convention as the object's own call would decide it, so a
// direct call is taken only where the generic call would make the same one;
// -1 where the object's call does something else first.
static inline int direct_convention(PyObject *func, PyTypeObject *tp)
{
    int flags = PyCFunction_GET_FLAGS(func);
    if (tp == &PyCFunction_Type)
        return flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
    const MethodObject *m = reinterpret_cast<const MethodObject *>(func);
    if ((m->flags & NATIVE_CLASS_METHOD) && !(m->flags & STATIC_METHOD))
        return -1;  // its first argument would become the entry's self
    return flags & 15;
}

static const int plain_function_flags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;

PyObject *call_no_args(PyObject *func)
{
    PyTypeObject *tp = Py_TYPE(func);
    if (tp == &PyFunction_Type) {
        PyCodeObject *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(func));
        PyObject *globals = PyFunction_GET_GLOBALS(func);
        PyObject *argdefs = PyFunction_GET_DEFAULTS(func);
        PyObject **defaults = NULL;
        Py_ssize_t ndefaults = 0;
        if (argdefs != NULL) {
            defaults = &PyTuple_GET_ITEM(argdefs, 0);
            ndefaults = PyTuple_GET_SIZE(argdefs);
        }
        if (Py_EnterRecursiveCall(recursion_where))
            return NULL;
        PyObject *result;
        if (code->co_flags == plain_function_flags && code->co_argcount == ndefaults)
            result = call_function_frame(code, defaults, ndefaults, globals);
        else
            result = PyEval_EvalCodeEx(code, globals, NULL, NULL, 0, NULL, 0, defaults,
                                       static_cast<int>(ndefaults),
                                       PyFunction_GET_CLOSURE(func));
        Py_LeaveRecursiveCall();
        return result;
    }
    if ((tp == &PyCFunction_Type || is_subtype_by_mro(tp, module_state.method_object_type)) &&
        direct_convention(func, tp) == METH_NOARGS)
        return call_native_direct(func, NULL);
    return call_guarded(func, module_state.empty_tuple, NULL);
}

PyObject *call_one_arg(PyObject *func, PyObject *arg)
{
    PyTypeObject *tp = Py_TYPE(func);
    if (tp == &PyFunction_Type) {
        PyCodeObject *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(func));
        PyObject *globals = PyFunction_GET_GLOBALS(func);
        PyObject *argdefs = PyFunction_GET_DEFAULTS(func);
        if (Py_EnterRecursiveCall(recursion_where))
            return NULL;
        PyObject *result;
        if (code->co_flags == plain_function_flags && argdefs == NULL &&
            code->co_argcount == 1) {
            result = call_function_frame(code, &arg, 1, globals);
        } else {
            PyObject **defaults = NULL;
            int ndefaults = 0;
            if (argdefs != NULL) {
                defaults = &PyTuple_GET_ITEM(argdefs, 0);
                ndefaults = static_cast<int>(PyTuple_GET_SIZE(argdefs));
            }
            result = PyEval_EvalCodeEx(code, globals, NULL, &arg, 1, NULL, 0, defaults,
                                       ndefaults, PyFunction_GET_CLOSURE(func));
        }
        Py_LeaveRecursiveCall();
        return result;
    }
    if (tp == &PyCFunction_Type && direct_convention(func, tp) == METH_O)
        return call_native_direct(func, arg);
    PyObject *args = PyTuple_New(1);
    if (args == NULL)
        return NULL;
    Py_INCREF(arg);
    PyTuple_SET_ITEM(args, 0, arg);
    PyObject *result = call_guarded(func, args, NULL);
    Py_DECREF(args);
    return result;
}

PyObject *call_guarded(PyObject *func, PyObject *args, PyObject *kwargs)
{
    ternaryfunc call = Py_TYPE(func)->tp_call;
    if (call == NULL)
        return PyObject_Call(func, args, kwargs);  // raises the host's not-callable error
    if (Py_EnterRecursiveCall(recursion_where))
        return NULL;
    PyObject *result = call(func, args, kwargs);
    Py_LeaveRecursiveCall();
    if (result == NULL && !PyErr_Occurred())
        return null_result_error();
    return result;
}

// Works for the host's native functions and for method objects alike: both
// keep the method definition and the self argument in the same places.
PyObject *call_native_direct(PyObject *func, PyObject *arg)
{
    PyCFunction meth = PyCFunction_GET_FUNCTION(func);
    PyObject *self = PyCFunction_GET_SELF(func);
    if (Py_EnterRecursiveCall(recursion_where))
        return NULL;
    PyObject *result = meth(self, arg);
    Py_LeaveRecursiveCall();
    if (result == NULL && !PyErr_Occurred())
        return null_result_error();
    return result;
}

bool is_subtype_by_mro(PyTypeObject *a, PyTypeObject *b)
{
    if (a == b)
        return true;
    PyObject *mro = a->tp_mro;
    if (mro != NULL) {
        Py_ssize_t n = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t i = 0; i < n; i++) {
            if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject *>(b))
                return true;
        }
        return false;
    }
    // Not readied yet: walk the base chain, on which object is implied.
    do {
        a = a->tp_base;
        if (a == b)
            return true;
    } while (a != NULL);
    return b == &PyBaseObject_Type;
}

// What get_item_at leaves: exact lists and tuples past their end (a list
// can shrink while labels hash), other sequences by their item slot, and
// the rest by general subscription, which raises what plain Python raises.
PyObject *get_item_at_slow(PyObject *seq, Py_ssize_t i)
{
    PyTypeObject *tp = Py_TYPE(seq);
    if (tp != &PyList_Type && tp != &PyTuple_Type && tp->tp_as_sequence != NULL &&
        tp->tp_as_sequence->sq_item != NULL)
        return tp->tp_as_sequence->sq_item(seq, i);
    PyObject *index = PyInt_FromSsize_t(i);
    if (index == NULL)
        return NULL;
    PyObject *item = PyObject_GetItem(seq, index);
    Py_DECREF(index);
    return item;
}
