// Keyword names as a call delivers them, and how one shows in an argument
// message. Python 2 takes byte-string and unicode keys and shows them in
// the default encoding; Python 3 takes text only and shows the key as it
// was given.
#ifndef TAVOLEN_HOST_KEYWORDS_H
#define TAVOLEN_HOST_KEYWORDS_H

#include "host/private_api.h"
#include "host/spellings.h"

static inline bool is_unicode_keyword(PyObject *key)
{
    return PyUnicode_Check(key);
}

#if TAVOLEN_PY3

// A keyword key of the 8-bit string type; Python 3 has none that counts.
static inline bool is_byte_keyword(PyObject *)
{
    return false;
}

// Whether a byte-string key has the same bytes as a byte-string name.
static inline bool byte_keyword_equals(PyObject *, PyObject *)
{
    return false;
}

// The conversion of a keyword in an argument message's format, and what it
// formats: the display itself.
#define TAVOLEN_KEYWORD_CONVERSION "U"

static inline PyObject *keyword_format_argument(PyObject *display)
{
    return display;
}

// A new reference to what keyword_format_argument formats, or NULL with
// the error of making it, which then stands instead of the message.
static inline PyObject *keyword_display(PyObject *key)
{
    Py_INCREF(key);
    return key;
}

#else

static inline bool is_byte_keyword(PyObject *key)
{
    return PyString_Check(key);
}

static inline bool byte_keyword_equals(PyObject *name, PyObject *key)
{
    return PyString_GET_SIZE(name) == PyString_GET_SIZE(key) && host_private_bytes_equal(name, key);
}

// The display's bytes.
#define TAVOLEN_KEYWORD_CONVERSION "s"

static inline const char *keyword_format_argument(PyObject *display)
{
    return PyString_AS_STRING(display);
}

// A unicode key shows in the default encoding; a character it cannot
// represent shows as '?'.
static inline PyObject *keyword_display(PyObject *key)
{
    if (!PyString_Check(key))
        return PyUnicode_AsEncodedString(key, NULL, "replace");
    Py_INCREF(key);
    return key;
}

#endif

#endif
