// Calling a Python function directly. On Python 2 a plain function runs in
// a frame filled here, skipping the argument parsing of the generic call;
// Python 3 has fast calls of its own (vectorcall from 3.8).
#include "host/host.h"
#include "host/private_api.h"

#include <cstddef>

#if TAVOLEN_PY3

void host_calls_init(void)
{
}

PyObject *host_call_python_function(PyObject *func, PyObject **args, Py_ssize_t count)
{
#if TAVOLEN_PY39
    return PyObject_Vectorcall(func, args, static_cast<size_t>(count), NULL);
#else
    return host_private_call_vector(func, args, count);
#endif
}

int host_entry_call_arguments(EntryArguments arguments, PyObject **call_args,
                              PyObject **call_kwargs)
{
    PyObject *const *args = arguments.args;
    Py_ssize_t nargs = arguments.nargs;
    PyObject *kwnames = arguments.kwnames;
    PyObject *made_tuple = PyTuple_New(nargs), *made_kwargs = NULL;
    if (made_tuple == NULL)
        goto error;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(made_tuple, i, args[i]);
    }
    if (kwnames != NULL) {
        made_kwargs = PyDict_New();
        if (made_kwargs == NULL)
            goto error;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++) {
            if (PyDict_SetItem(made_kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                goto error;
        }
    }
    *call_args = made_tuple;
    *call_kwargs = made_kwargs;
    return 0;
error:
    Py_XDECREF(made_tuple);
    Py_XDECREF(made_kwargs);
    return -1;
}

// The keyword values are held while the entry runs: code it calls may
// change the dict they came from.
PyObject *host_call_fastcall_keywords(FastcallKeywordsFunction entry, PyObject *self,
                                      PyObject *args, PyObject *kwargs)
{
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs != NULL ? PyDict_Size(kwargs) : 0;
    if (nkw == 0)
        return entry(self, &PyTuple_GET_ITEM(args, 0), nargs, NULL);
    PyObject *result = NULL, *key, *value;
    PyObject *kwnames = PyTuple_New(nkw);
    PyObject **stack = static_cast<PyObject **>(PyMem_Malloc((nargs + nkw) * sizeof(PyObject *)));
    Py_ssize_t pos = 0, count = 0;
    if (kwnames == NULL || stack == NULL) {
        if (stack == NULL)
            PyErr_NoMemory();
        goto done;
    }
    for (Py_ssize_t i = 0; i < nargs; i++)
        stack[i] = PyTuple_GET_ITEM(args, i);
    while (count < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames, count, key);
        Py_INCREF(value);
        stack[nargs + count++] = value;
    }
    result = entry(self, stack, nargs, count != 0 ? kwnames : NULL);
done:
    for (Py_ssize_t i = 0; i < count; i++)
        Py_DECREF(stack[nargs + i]);
    PyMem_Free(stack);
    Py_XDECREF(kwnames);
    return result;
}

#if TAVOLEN_HAS_VECTORCALL
PyObject *host_vectorcall_through(ternaryfunc call, PyObject *callable, PyObject *const *args,
                                  size_t nargsf, PyObject *kwnames)
{
    PyObject *tuple, *kwargs;
    if (host_entry_call_arguments(EntryArguments{args, PyVectorcall_NARGS(nargsf), kwnames},
                                  &tuple, &kwargs) < 0)
        return NULL;
    PyObject *result = call(callable, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}
#endif

#else

// The frame record ends with its local slots; the offset is taken from the
// running host, this only checks that the build headers agree.
static_assert(offsetof(PyFrameObject, f_localsplus) ==
                  sizeof(PyFrameObject) - sizeof(PyObject *),
              "frame local slots must end the frame record");

static Py_ssize_t frame_locals_offset;

static const int plain_function_flags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;

void host_calls_init(void)
{
    frame_locals_offset = PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject *));
}

static PyObject *call_function_frame(PyCodeObject *code, PyObject **args, Py_ssize_t count,
                                     PyObject *globals)
{
    PyThreadState *tstate = PyThreadState_GET();
    PyFrameObject *frame = PyFrame_New(tstate, code, globals, NULL);
    if (frame == NULL)
        return NULL;
    PyObject **fastlocals = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(frame) +
                                                          frame_locals_offset);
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

PyObject *host_call_python_function(PyObject *func, PyObject **args, Py_ssize_t count)
{
    assert(count == 0 || count == 1);
    PyCodeObject *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(func));
    PyObject *globals = PyFunction_GET_GLOBALS(func);
    PyObject *argdefs = PyFunction_GET_DEFAULTS(func);
    PyObject **defaults = NULL;
    Py_ssize_t ndefaults = 0;
    if (argdefs != NULL) {
        defaults = &PyTuple_GET_ITEM(argdefs, 0);
        ndefaults = PyTuple_GET_SIZE(argdefs);
    }
    // A frame can be filled directly when the arguments, or the defaults
    // alone, are exactly the parameters.
    if (code->co_flags == plain_function_flags) {
        if (count == 0 && code->co_argcount == ndefaults)
            return call_function_frame(code, defaults, ndefaults, globals);
        if (count == 1 && argdefs == NULL && code->co_argcount == 1)
            return call_function_frame(code, args, 1, globals);
    }
    return PyEval_EvalCodeEx(code, globals, NULL, args, static_cast<int>(count), NULL, 0,
                             defaults, static_cast<int>(ndefaults), PyFunction_GET_CLOSURE(func));
}

int host_entry_call_arguments(EntryArguments arguments, PyObject **call_args,
                              PyObject **call_kwargs)
{
    Py_INCREF(arguments.args);
    Py_XINCREF(arguments.kwargs);
    *call_args = arguments.args;
    *call_kwargs = arguments.kwargs;
    return 0;
}

// Python 2 has no vector convention: is_fastcall_keywords is never true.
PyObject *host_call_fastcall_keywords(FastcallKeywordsFunction, PyObject *, PyObject *,
                                      PyObject *)
{
    PyErr_SetString(PyExc_SystemError, "no vector calling convention on this interpreter");
    return NULL;
}

#endif
