// The convention of the class's native entries. Python 3 hands them the
// arguments as a vector with the keyword names, so a call builds no tuple;
// Python 2 the tuple and the keyword dict. The entries write their two
// signatures out; what they were given travels on as one record.
#ifndef TAVOLEN_HOST_ENTRY_CONVENTION_H
#define TAVOLEN_HOST_ENTRY_CONVENTION_H

#include "host/spellings.h"

#if TAVOLEN_PY3

constexpr int host_entry_convention = METH_FASTCALL | METH_KEYWORDS;

struct EntryArguments {
    PyObject *const *args;
    Py_ssize_t nargs;
    PyObject *kwnames;  // NULL: no keywords
};

// The one form that binds without a look at keywords: (self) alone, which
// *self then borrows.
static inline bool entry_self_alone(EntryArguments arguments, PyObject **self)
{
    if (arguments.kwnames != NULL || arguments.nargs != 1)
        return false;
    *self = arguments.args[0];
    return true;
}

// The call (self=x) alone, by the interned name the call site holds as well;
// any other spelling of it takes the general binding.
static inline bool entry_self_keyword_alone(EntryArguments arguments, PyObject *name_self,
                                            PyObject **self)
{
    if (arguments.nargs != 0 || arguments.kwnames == NULL ||
        PyTuple_GET_SIZE(arguments.kwnames) != 1 ||
        PyTuple_GET_ITEM(arguments.kwnames, 0) != name_self)
        return false;
    *self = arguments.args[0];
    return true;
}

#else

constexpr int host_entry_convention = METH_VARARGS | METH_KEYWORDS;

struct EntryArguments {
    PyObject *args;    // tuple
    PyObject *kwargs;  // NULL: no keywords
};

static inline bool entry_self_alone(EntryArguments arguments, PyObject **self)
{
    if (arguments.kwargs != NULL || PyTuple_GET_SIZE(arguments.args) != 1)
        return false;
    *self = PyTuple_GET_ITEM(arguments.args, 0);
    return true;
}

// The call (self=x) alone, its one keyword the interned name itself; any
// other key takes the general binding, which compares without running code.
static inline bool entry_self_keyword_alone(EntryArguments arguments, PyObject *name_self,
                                            PyObject **self)
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    if (PyTuple_GET_SIZE(arguments.args) != 0 || arguments.kwargs == NULL ||
        PyDict_Size(arguments.kwargs) != 1 || !PyDict_Next(arguments.kwargs, &pos, &key, &value) ||
        key != name_self)
        return false;
    *self = value;
    return true;
}

#endif

// An entry's arguments as the generic call gives them: a new tuple and a
// new keyword dict or NULL. Only the rare calls with keywords or a wrong
// count take this.
int host_entry_call_arguments(EntryArguments arguments, PyObject **call_args,
                              PyObject **call_kwargs);

typedef PyObject *(*FastcallKeywordsFunction)(PyObject *, PyObject *const *, Py_ssize_t,
                                              PyObject *);

// The bits of a method definition's flags that say how it is called; the
// rest say how it binds (METH_CLASS, METH_STATIC, METH_COEXIST).
constexpr int host_call_convention_mask = METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O;

// Whether a method definition takes the vector convention with keywords.
static inline bool is_fastcall_keywords(int ml_flags)
{
#if TAVOLEN_PY3
    return (ml_flags & (host_call_convention_mask | METH_FASTCALL)) ==
           (METH_FASTCALL | METH_KEYWORDS);
#else
    (void)ml_flags;
    return false;
#endif
}

#endif
