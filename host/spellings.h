// What only changes its spelling between Python 2 and Python 3 is wrapped
// here under the project's own words; what really differs has a file of its
// own in host/. The versions themselves are named in host/versions.h.
#ifndef TAVOLEN_HOST_SPELLINGS_H
#define TAVOLEN_HOST_SPELLINGS_H

#include "host/private_api.h"
#include "host/versions.h"

#include <Python.h>

#include <cstdarg>

/* ---- function-like objects ---- */

// Rows of Python 2 only (the func_ spellings of function attributes).
#if TAVOLEN_PY3
#define PY2_ONLY(...)
#else
#define PY2_ONLY(...) __VA_ARGS__
#endif

// Python 3 functions refuse writes of read-only attributes with their own
// text; Python 2 leaves it to the host's descriptor.
#if TAVOLEN_PY3
#define READONLY_SETTER method_object_refuse_write
#else
#define READONLY_SETTER 0
#endif

// Refusals of a function's __dict__, in the texts of the host's functions.
static inline void raise_function_dict_deleted(void)
{
#if TAVOLEN_PY3
    PyErr_SetString(PyExc_TypeError, "cannot delete __dict__");
#else
    PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
#endif
}

static inline void raise_function_dict_not_dict(PyObject *value)
{
#if TAVOLEN_PY3
    PyErr_Format(PyExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
                 Py_TYPE(value)->tp_name);
#else
    (void)value;
    PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
#endif
}

// The slots a type record has after tp_version_tag, left empty.
#if TAVOLEN_PY313
#define TYPE_RECORD_TAIL 0, 0, 0, 0,  // tp_finalize, tp_vectorcall, tp_watched, tp_versions_used
#elif TAVOLEN_PY312
#define TYPE_RECORD_TAIL 0, 0, 0,  // tp_finalize, tp_vectorcall, tp_watched
#elif TAVOLEN_PY39
#define TYPE_RECORD_TAIL 0, 0,  // tp_finalize, tp_vectorcall
#elif TAVOLEN_PY38
#define TYPE_RECORD_TAIL 0, 0, 0,  // tp_finalize, tp_vectorcall, tp_print
#elif TAVOLEN_PY3
#define TYPE_RECORD_TAIL 0,  // tp_finalize
#else
#define TYPE_RECORD_TAIL
#endif

// Python 3 pickles a function by its qualified name, Python 2 by its name.
static const bool reduce_by_qualified_name = TAVOLEN_PY3;

/* ---- native entries ---- */

// The convention of the class's native entries. Python 3 hands them the
// arguments as a vector with the keyword names, so a call builds no tuple;
// Python 2 the tuple and the keyword dict.
#if TAVOLEN_PY3
#define ENTRY_CONVENTION (METH_FASTCALL | METH_KEYWORDS)
#define ENTRY_PARAMETERS PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames
#define ENTRY_ARGUMENTS args, nargs, kwnames
// The one form that binds without a look at keywords: (self) alone.
#define ENTRY_SELF_ALONE(self) (kwnames == NULL && nargs == 1 && ((self) = args[0], true))
#else
#define ENTRY_CONVENTION (METH_VARARGS | METH_KEYWORDS)
#define ENTRY_PARAMETERS PyObject *args, PyObject *kwargs
#define ENTRY_ARGUMENTS args, kwargs
#define ENTRY_SELF_ALONE(self) \
    (kwargs == NULL && PyTuple_GET_SIZE(args) == 1 && ((self) = PyTuple_GET_ITEM(args, 0), true))
#endif

typedef PyObject *(*FastcallKeywordsFunction)(PyObject *, PyObject *const *, Py_ssize_t,
                                              PyObject *);

// Whether a method definition takes the vector convention with keywords.
static inline bool is_fastcall_keywords(int ml_flags)
{
#if TAVOLEN_PY3
    return (ml_flags & (15 | METH_FASTCALL)) == (METH_FASTCALL | METH_KEYWORDS);
#else
    (void)ml_flags;
    return false;
#endif
}

/* ---- the module ---- */

// What the module's entry point gives the host: the module's definition
// on Python 3 (multi-phase initialisation), nothing on Python 2, whose
// entry makes the module itself.
#if TAVOLEN_PY3
typedef PyObject *HostModuleEntryResult;
#define TAVOLEN_MODULE_ENTRY(name) \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##name(void)
static const char host_builtins_module_name[] = "builtins";
#else
typedef void HostModuleEntryResult;
#define TAVOLEN_MODULE_ENTRY(name) \
    PyMODINIT_FUNC __attribute__((visibility("default"))) init##name(void)
static const char host_builtins_module_name[] = "__builtin__";
#endif

/* ---- text: the native str type, which names, attribute keys and the
   texts of repr and traceback entries use (bytes on 2, unicode on 3) ---- */

// A name made once and interned, so lookups can compare by identity.
static inline PyObject *text_intern(const char *text)
{
#if TAVOLEN_PY3
    return PyUnicode_InternFromString(text);
#else
    return PyString_InternFromString(text);
#endif
}

// Text of the first `size` bytes of `text`.
static inline PyObject *text_from_chars(const char *text, Py_ssize_t size)
{
#if TAVOLEN_PY3
    return PyUnicode_FromStringAndSize(text, size);
#else
    return PyString_FromStringAndSize(text, size);
#endif
}

static inline PyObject *text_from_string(const char *text)
{
#if TAVOLEN_PY3
    return PyUnicode_FromString(text);
#else
    return PyString_FromString(text);
#endif
}

static inline PyObject *text_from_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
#if TAVOLEN_PY3
    PyObject *text = PyUnicode_FromFormatV(format, args);
#else
    PyObject *text = PyString_FromFormatV(format, args);
#endif
    va_end(args);
    return text;
}

// The characters of a text object; NULL with an exception when they cannot
// be had (only a Python 3 text with lone surrogates).
static inline const char *text_chars(PyObject *text)
{
#if TAVOLEN_PY3
    return PyUnicode_AsUTF8(text);
#else
    return PyString_AsString(text);
#endif
}

// Whether a value is of the native text type or a subclass, as __name__
// and __qualname__ require.
static inline bool is_text(PyObject *value)
{
#if TAVOLEN_PY3
    return PyUnicode_Check(value);
#else
    return PyString_Check(value);
#endif
}

// The text form of a function named by `qualname`, a text object, as the
// host's functions show it; nothing of the name needs encoding.
static inline PyObject *text_function_repr(PyObject *qualname, void *address)
{
#if TAVOLEN_PY3
    return PyUnicode_FromFormat("<function %U at %p>", qualname, address);
#else
    return PyString_FromFormat("<function %s at %p>", PyString_AS_STRING(qualname), address);
#endif
}

// NameError for a name that is not defined, as the host raises it, made
// from the name object.
static inline void raise_name_error(PyObject *name)
{
#if TAVOLEN_PY3
    PyErr_Format(PyExc_NameError, "name '%.200U' is not defined", name);
#else
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
#endif
}

/* ---- keyword names as the call delivers them ---- */

// A keyword key of the 8-bit string type; Python 3 has none that counts.
static inline bool is_byte_keyword(PyObject *key)
{
#if TAVOLEN_PY3
    (void)key;
    return false;
#else
    return PyString_Check(key);
#endif
}

static inline bool is_unicode_keyword(PyObject *key)
{
    return PyUnicode_Check(key);
}

// Whether a byte-string key has the same bytes as a byte-string name.
static inline bool byte_keyword_equals(PyObject *name, PyObject *key)
{
#if TAVOLEN_PY3
    (void)name;
    (void)key;
    return false;
#else
    return PyString_GET_SIZE(name) == PyString_GET_SIZE(key) && host_private_bytes_equal(name, key);
#endif
}

// How a keyword shows in an argument message: Python 2 shows its bytes in
// the default encoding, Python 3 the key as it was given.
#if TAVOLEN_PY3
#define KEYWORD_CONVERSION "U"
#define KEYWORD_ARGUMENT(display) (display)
#else
#define KEYWORD_CONVERSION "s"
#define KEYWORD_ARGUMENT(display) PyString_AS_STRING(display)
#endif

// A new reference to what KEYWORD_ARGUMENT formats, or NULL with the error
// of making it, which then stands instead of the message. A character the
// default encoding cannot represent shows as '?'.
static inline PyObject *keyword_display(PyObject *key)
{
#if !TAVOLEN_PY3
    if (!PyString_Check(key))
        return PyUnicode_AsEncodedString(key, NULL, "replace");
#endif
    Py_INCREF(key);
    return key;
}

// Raising an exception class with no value, as the raise statement does:
// instantiated at once, and on Python 3 chained to the exception being
// handled (its __context__).
static inline void raise_exception_class(PyObject *cls)
{
#if TAVOLEN_PY3
    PyObject *value = PyObject_CallObject(cls, NULL);
    if (value == NULL)
        return;
    if (PyExceptionInstance_Check(value))
        PyErr_SetObject(cls, value);  // the raise statement keeps the class it was given
    else
        PyErr_Format(PyExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %R",
                     cls, Py_TYPE(value));
    Py_DECREF(value);
#else
    PyObject *type = cls, *value = NULL, *traceback = NULL;
    Py_INCREF(type);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
#endif
}

// Raising an object that is neither an exception class nor an exception,
// as the raise statement would.
static inline void raise_not_an_exception(void)
{
#if TAVOLEN_PY3
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
#else
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
#endif
}

// Raising a class that is no exception class, as the raise statement would.
static inline void raise_not_an_exception_class(PyObject *cls)
{
#if TAVOLEN_PY3
    (void)cls;
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
#else
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be old-style classes or derived from BaseException, not %s",
                 Py_TYPE(cls)->tp_name);
#endif
}

/* ---- integers and byte strings ---- */

static inline PyObject *integer_from_ssize(Py_ssize_t value)
{
#if TAVOLEN_PY3
    return PyLong_FromSsize_t(value);
#else
    return PyInt_FromSsize_t(value);
#endif
}

static inline PyObject *bytes_from_text(const char *text, Py_ssize_t size)
{
#if TAVOLEN_PY3
    return PyBytes_FromStringAndSize(text, size);
#else
    return PyString_FromStringAndSize(text, size);
#endif
}

#endif
