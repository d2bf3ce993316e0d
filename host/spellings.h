// The one place that names the interpreter line. What only changes its
// spelling between Python 2 and Python 3 is wrapped here under the
// project's own words; what really differs has a file of its own in host/.
#ifndef TAVOLEN_HOST_SPELLINGS_H
#define TAVOLEN_HOST_SPELLINGS_H

#include <Python.h>

#include <cstdarg>

// Python 3: identifiers are unicode text, integers are one type, the class
// is a new-style type, and functions bind without unbound methods.
#define TAVOLEN_PY3 (PY_MAJOR_VERSION >= 3)

/* ---- the module ---- */

#if TAVOLEN_PY3
#define TAVOLEN_MODULE_ENTRY(name) \
    PyMODINIT_FUNC __attribute__((visibility("default"))) PyInit_##name(void)
#define TAVOLEN_MODULE_RETURN(module) return (module)
static const char host_builtins_module_name[] = "builtins";
#else
#define TAVOLEN_MODULE_ENTRY(name) \
    PyMODINIT_FUNC __attribute__((visibility("default"))) init##name(void)
#define TAVOLEN_MODULE_RETURN(module) (void)(module)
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
    return PyString_GET_SIZE(name) == PyString_GET_SIZE(key) && _PyString_Eq(name, key);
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
// of making it. An unrepresentable character shows as '?'.
static inline PyObject *keyword_display(PyObject *key)
{
#if !TAVOLEN_PY3
    if (!PyString_Check(key)) {
        PyObject *text = PyUnicode_AsEncodedString(key, NULL, "replace");
        if (text == NULL) {
            PyErr_Clear();
            text = PyString_FromString("?");
        }
        return text;
    }
#endif
    Py_INCREF(key);
    return key;
}

// The message of raising a class that is no exception class.
#if TAVOLEN_PY3
#define NOT_AN_EXCEPTION_CLASS_FORMAT "exceptions must derive from BaseException"
#else
#define NOT_AN_EXCEPTION_CLASS_FORMAT \
    "exceptions must be old-style classes or derived from BaseException, not %s"
#endif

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
