// What only changes its spelling between Python 2 and Python 3, wrapped
// under the project's own words: one block for each interpreter line, the
// same names in both. What really differs has a file of its own in host/.
#ifndef TAVOLEN_HOST_SPELLINGS_H
#define TAVOLEN_HOST_SPELLINGS_H

#include "host/versions.h"

#include <Python.h>

#include <cstdarg>

#if TAVOLEN_PY3

// Rows of Python 2 only (the func_ spellings of function attributes).
#define TAVOLEN_PY2_ONLY(...)

// A function pickles by its qualified name.
static const bool reduce_by_qualified_name = true;

static const char host_builtins_module_name[] = "builtins";

/* ---- text: the native str type, which names, attribute keys and the
   texts of repr and traceback entries use ---- */

// A name made once and interned, so lookups can compare by identity.
static inline PyObject *text_intern(const char *text)
{
    return PyUnicode_InternFromString(text);
}

// Text of the first `size` bytes of `text`.
static inline PyObject *text_from_chars(const char *text, Py_ssize_t size)
{
    return PyUnicode_FromStringAndSize(text, size);
}

static inline PyObject *text_from_string(const char *text)
{
    return PyUnicode_FromString(text);
}

static inline PyObject *text_from_format_list(const char *format, va_list args)
{
    return PyUnicode_FromFormatV(format, args);
}

// The characters of a text object; NULL with an exception when they cannot
// be had (a text with lone surrogates).
static inline const char *text_chars(PyObject *text)
{
    return PyUnicode_AsUTF8(text);
}

// Whether a value is of the native text type or a subclass, as __name__
// and __qualname__ require.
static inline bool is_text(PyObject *value)
{
    return PyUnicode_Check(value);
}

// The text form of a function named by `qualname`, a text object, as the
// host's functions show it.
static inline PyObject *text_function_repr(PyObject *qualname, void *address)
{
    return PyUnicode_FromFormat("<function %U at %p>", qualname, address);
}

/* ---- integers and byte strings ---- */

static inline PyObject *integer_from_ssize(Py_ssize_t value)
{
    return PyLong_FromSsize_t(value);
}

static inline PyObject *bytes_from_text(const char *text, Py_ssize_t size)
{
    return PyBytes_FromStringAndSize(text, size);
}

#else

#define TAVOLEN_PY2_ONLY(...) __VA_ARGS__

// A function pickles by its name.
static const bool reduce_by_qualified_name = false;

static const char host_builtins_module_name[] = "__builtin__";

/* ---- text: the native str type (bytes) ---- */

static inline PyObject *text_intern(const char *text)
{
    return PyString_InternFromString(text);
}

static inline PyObject *text_from_chars(const char *text, Py_ssize_t size)
{
    return PyString_FromStringAndSize(text, size);
}

static inline PyObject *text_from_string(const char *text)
{
    return PyString_FromString(text);
}

static inline PyObject *text_from_format_list(const char *format, va_list args)
{
    return PyString_FromFormatV(format, args);
}

static inline const char *text_chars(PyObject *text)
{
    return PyString_AsString(text);
}

static inline bool is_text(PyObject *value)
{
    return PyString_Check(value);
}

// Nothing of the name needs encoding.
static inline PyObject *text_function_repr(PyObject *qualname, void *address)
{
    return PyString_FromFormat("<function %s at %p>", PyString_AS_STRING(qualname), address);
}

/* ---- integers and byte strings ---- */

static inline PyObject *integer_from_ssize(Py_ssize_t value)
{
    return PyInt_FromSsize_t(value);
}

static inline PyObject *bytes_from_text(const char *text, Py_ssize_t size)
{
    return PyString_FromStringAndSize(text, size);
}

#endif

static inline PyObject *text_from_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    PyObject *text = text_from_format_list(format, args);
    va_end(args);
    return text;
}

#endif
