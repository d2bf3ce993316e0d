// Direct call and item paths used by the method bodies.
#include "module/call_paths.h"

#include "host/host.h"
#include "module/module_state.h"
#include "runtime/method_object.h"

const char recursion_where[] = " while calling a Python object";

static PyObject *null_result_error(void)
{
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return NULL;
}

// A Python function under the recursion guard; the host call keeps the
// argument count and defaults as the generic call would. The guard stands
// for the level the plain class's own frame would take, so a recursion
// through an override stops after as many levels as the plain class's.
static PyObject *call_python_function(PyObject *func, PyObject **args, Py_ssize_t count)
{
    if (host_enter_recursive_call(recursion_where))
        return NULL;
    PyObject *result = host_call_python_function(func, args, count);
    host_leave_recursive_call();
    return result;
}

// The calling convention as the object's own call would decide it, so a
// direct call is taken only where the generic call would make the same one;
// -1 where the object's call does something else first.
// Native functions and method objects share the layout of their first
// fields, so both are read through the native function record (the host's
// own accessors may insist on its exact type).
static inline const PyCFunctionObject *as_native(PyObject *func)
{
    return reinterpret_cast<const PyCFunctionObject *>(func);
}

static inline int direct_convention(PyObject *func, PyTypeObject *tp)
{
    if (tp != &PyCFunction_Type)
        return method_object_direct_convention(func);
    return as_native(func)->m_ml->ml_flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
}

PyObject *call_no_args(const ModuleState *st, PyObject *func)
{
    PyTypeObject *tp = Py_TYPE(func);
    if (tp == &PyFunction_Type)
        return call_python_function(func, NULL, 0);
    if ((tp == &PyCFunction_Type || PyType_IsSubtype(tp, st->method_object_type)) &&
        direct_convention(func, tp) == METH_NOARGS)
        return call_native_direct(func, NULL);
    return call_guarded(func, st->reporting.empty_tuple, NULL);
}

PyObject *call_one_arg(const ModuleState *, PyObject *func, PyObject *arg)
{
    PyTypeObject *tp = Py_TYPE(func);
    if (tp == &PyFunction_Type)
        return call_python_function(func, &arg, 1);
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
    if (host_enter_recursive_call(recursion_where))
        return NULL;
    PyObject *result = call(func, args, kwargs);
    host_leave_recursive_call();
    if (result == NULL && !PyErr_Occurred())
        return null_result_error();
    return result;
}

// Works for the host's native functions and for method objects alike: both
// keep the method definition and the self argument in the same places.
PyObject *call_native_direct(PyObject *func, PyObject *arg)
{
    const PyMethodDef *def = as_native(func)->m_ml;
    PyCFunction meth = def->ml_meth;
    // The self each type's own call passes: the host's for a native function
    // (none under METH_STATIC), a method object's own entry self always.
    PyObject *self = Py_TYPE(func) == &PyCFunction_Type ? PyCFunction_GET_SELF(func)
                                                        : as_native(func)->m_self;
    if (host_enter_recursive_call(recursion_where))
        return NULL;
    PyObject *result = meth(self, arg);
    host_leave_recursive_call();
    if (result == NULL && !PyErr_Occurred())
        return null_result_error();
    return result;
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
    PyObject *index = integer_from_ssize(i);
    if (index == NULL)
        return NULL;
    PyObject *item = PyObject_GetItem(seq, index);
    Py_DECREF(index);
    return item;
}
