// The three methods of the class tavolen: argument binding, the abstract
// get_train_classes and the two mapping bodies.
#include "module/tavolen_class.h"

#include "module/call_paths.h"
#include "module/module_state.h"
#include "runtime/method_object.h"
#include "runtime/profiling.h"

// A failure point of this file: its source line, and for a site the rows
// share, the row it fails for.
static inline ErrorLocation failure_here(int line, int source_line)
{
    return failure_at(line, implementation_line(source_block_tavolen_class, source_line));
}

static inline ErrorLocation row_failure_here(int row, int line, int source_line)
{
    return failure_at(line,
                      row_implementation_line(source_block_tavolen_class, row, source_line));
}

/* ---- argument binding ---- */

static void raise_count_error(const char *function_name, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, "exactly", static_cast<Py_ssize_t>(1), "", given);
}

static int raise_keyword_error(const char *format, const char *function_name, PyObject *key)
{
    PyObject *display = keyword_display(key);
    if (display == NULL)
        return -1;
    PyErr_Format(PyExc_TypeError, format, function_name, keyword_format_argument(display));
    Py_DECREF(display);
    return -1;
}

// Compares a parameter name with a string key, by identity, then by text:
// 1 equal, 0 not, -1 error.
static int name_matches(PyObject *name, PyObject *key)
{
    if (name == key)
        return 1;
    if (is_byte_keyword(key))
        return byte_keyword_equals(name, key);
    int cmp = PyUnicode_Compare(name, key);
    if (cmp < 0 && PyErr_Occurred())
        return -1;
    return cmp == 0;
}

// The position of the first of `names` up to `end` (NULL: the list's end)
// that matches the key; -1 for none, -2 on error.
static Py_ssize_t find_name(PyObject ***names, PyObject ***end, PyObject *key)
{
    for (PyObject ***name = names; name != end && *name != NULL; name++) {
        int match = name_matches(**name, key);
        if (match != 0)
            return match > 0 ? name - names : -2;
    }
    return -1;
}

// Puts keyword values into their slots; the names before position
// `num_positional` were already given positionally.
static int match_keywords(PyObject *kwargs, PyObject ***argnames, PyObject **values,
                          Py_ssize_t num_positional, const char *function_name)
{
    PyObject ***first_keyword = argnames + num_positional;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyObject ***name = first_keyword;
        while (*name != NULL && **name != key)
            name++;
        if (*name != NULL) {
            values[name - argnames] = value;
            continue;
        }
        if (!is_byte_keyword(key) && !is_unicode_keyword(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return -1;
        }
        Py_ssize_t slot = find_name(first_keyword, NULL, key);
        if (slot >= 0) {
            values[num_positional + slot] = value;
            continue;
        }
        if (slot == -1)
            slot = find_name(argnames, first_keyword, key);
        if (slot == -2)
            return -1;
        if (slot >= 0)
            return raise_keyword_error(
                "%s() got multiple values for keyword argument '%" TAVOLEN_KEYWORD_CONVERSION "'",
                function_name, key);
        return raise_keyword_error(
            "%.200s() got an unexpected keyword argument '%.200" TAVOLEN_KEYWORD_CONVERSION "'",
            function_name, key);
    }
    return 0;
}

// How binding failed; each way is a failure point of its own.
enum BindResult {
    bound,
    count_refused,      // wrong positional count, or self absent
    keywords_refused,   // match_keywords failed
    arguments_unmade,   // the call's tuple or dict could not be made
};

// The general form, from the call's tuple and keyword dict; *self is borrowed.
// Every method takes only `self`.
static BindResult bind_self_from_call(ModuleState *st, PyObject *args, PyObject *kwargs,
                                      PyObject **self, const char *function_name)
{
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    PyObject **argnames_self[] = {&st->name_self, NULL};
    PyObject *values[1] = {NULL};
    if (kwargs == NULL) {
        assert(given != 1);  // a lone positional self was bound before this
        goto count_error;
    }
    if (given > 1)
        goto count_error;
    {
        Py_ssize_t keywords = PyDict_Size(kwargs);
        if (given == 1) {
            values[0] = PyTuple_GET_ITEM(args, 0);
        } else {
            values[0] = PyDict_GetItem(kwargs, st->name_self);
            if (values[0] == NULL)
                goto count_error;
            keywords--;
        }
        if (keywords > 0 &&
            match_keywords(kwargs, argnames_self, values, given, function_name) < 0)
            return keywords_refused;
    }
    *self = values[0];
    return bound;
count_error:
    raise_count_error(function_name, given);
    return count_refused;
}

// Accepts (self) positionally, or self= alone; *self is borrowed from the
// caller's arguments. The plain call binds at once; any other goes through
// the tuple and dict that the generic call would have given.
static BindResult bind_self(ModuleState *st, EntryArguments arguments, PyObject **self,
                            const char *function_name)
{
    if (entry_self_alone(arguments, self) ||
        entry_self_keyword_alone(arguments, st->name_self, self))
        return bound;
    PyObject *call_args, *call_kwargs;
    if (host_entry_call_arguments(arguments, &call_args, &call_kwargs) < 0)
        return arguments_unmade;
    BindResult result = bind_self_from_call(st, call_args, call_kwargs, self, function_name);
    Py_DECREF(call_args);
    Py_XDECREF(call_kwargs);
    return result;
}

/* ---- the bodies ---- */

// Sets the exception of raising `obj` with no value, as `raise obj` would.
static void raise_object(PyObject *obj)
{
    if (PyType_Check(obj)) {
        if (!PyExceptionClass_Check(obj)) {
            // Rebinding NotImplementedError to a non-exception type must not
            // leave that type pending as an "exception" nothing can catch.
            raise_not_an_exception_class(obj);
            return;
        }
        raise_exception_class(obj);
        return;
    }
    if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject *>(PyExc_BaseException))) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(obj)), obj);
        return;
    }
    raise_not_an_exception();
}

static ModuleState *entry_state(PyObject *method);
static PyObject *train_classes_body(ModuleState *st, int index, PyObject *self);

// func(self) where func is a get_train_classes of the module's own, which
// would bind self alone and raise: its body runs at once under the call's
// recursion guard. Profilers must see the call, so they get the general one.
static inline bool is_own_train_classes(const ModuleState *st, PyObject *func)
{
    return Py_TYPE(func) == st->method_object_type &&
           method_object_definition(func) == &method_table[get_train_classes_row].definition &&
           !profiling_active();
}

static PyObject *call_own_train_classes(PyObject *func)
{
    ModuleState *st = entry_state(func);
    if (st == NULL || host_enter_recursive_call(recursion_where))
        return NULL;
    PyObject *result = train_classes_body(st, get_train_classes_row, NULL);
    host_leave_recursive_call();
    return result;
}

static inline PyObject *call_with_self(const ModuleState *st, PyObject *func, PyObject *self)
{
    if (is_own_train_classes(st, func))
        return call_own_train_classes(func);
    return call_one_arg(st, func, self);
}

// self.get_train_classes(), calling an override found on the class with
// self directly and unpacking a bound method, so no bound method is made
// or called on the way. Finding the override and calling it are failure
// points of their own: *found tells which one failed.
static inline PyObject *fetch_train_classes(const ModuleState *st, PyObject *self, bool *found)
{
    bool with_self;
    PyObject *attr = host_lookup_method(self, st->name_get_train_classes, &with_self);
    *found = attr != NULL;
    if (attr == NULL)
        return NULL;
    PyObject *result;
    if (with_self) {
        result = call_with_self(st, attr, self);
        Py_DECREF(attr);
    } else if (Py_TYPE(attr) == &PyMethod_Type && PyMethod_GET_SELF(attr) != NULL) {
        PyObject *func = PyMethod_GET_FUNCTION(attr);
        PyObject *instance = PyMethod_GET_SELF(attr);
        Py_INCREF(func);
        Py_INCREF(instance);
        Py_DECREF(attr);
        result = call_with_self(st, func, instance);
        Py_DECREF(instance);
        Py_DECREF(func);
    } else {
        result = call_no_args(st, attr);
        Py_DECREF(attr);
    }
    return result;
}

/* ---- dicts sized for their labels ---- */

// Below this many items a sized dict is the empty one.
static const Py_ssize_t sized_dict_min_items = 6;
// How deep tuples among the labels are looked into before giving up.
static const int plain_label_depth = 4;

// Whether hashing and comparing the label runs no Python code and issues no
// warning: exact str, int and float, tuples of these, and bytes while
// comparing bytes with str or int does not warn.
static inline bool is_plain_scalar_type(PyTypeObject *tp)
{
    return tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type;
}

static bool label_is_plain(PyObject *label, int depth)
{
    PyTypeObject *tp = Py_TYPE(label);
    if (is_plain_scalar_type(tp))
        return true;
    if (tp == &PyBytes_Type)
        return !host_bytes_warnings_on();
    if (tp != &PyTuple_Type || depth == plain_label_depth)
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(label); i++) {
        if (!label_is_plain(PyTuple_GET_ITEM(label, i), depth + 1))
            return false;
    }
    return true;
}

// Whether a dict sized for the labels may come into question: more than a
// handful of them, in an exact list or tuple (read in place), the first of
// them plain. Labels of other types mostly come all of one type.
static bool labels_may_fit_sized_dict(PyObject *labels)
{
    PyTypeObject *tp = Py_TYPE(labels);
    return TAVOLEN_HOST_SIZED_DICTS && (tp == &PyList_Type || tp == &PyTuple_Type) &&
           Py_SIZE(labels) >= sized_dict_min_items &&
           label_is_plain(PySequence_Fast_ITEMS(labels)[0], 0);
}

// Whether every label is plain: then the loop's insertions run no code,
// and only the table size differs from the plain loop's dict, which
// nothing can see.
static bool labels_are_plain(PyObject *labels)
{
    PyObject **items = PySequence_Fast_ITEMS(labels);
    for (Py_ssize_t i = 0; i < Py_SIZE(labels); i++) {
        // The common labels without a call; tuples and bytes take one.
        if (!is_plain_scalar_type(Py_TYPE(items[i])) && !label_is_plain(items[i], 0))
            return false;
    }
    return true;
}

// The `d = {}` of the maps, sized for the labels where nothing can tell.
// Before 3.12 making the dict can start a collection, whose finalizers can
// change a list, so a list's labels are checked once the dict is made.
static PyObject *new_mapping_dict(PyObject *labels)
{
    if (!labels_may_fit_sized_dict(labels))
        return PyDict_New();
    bool check_after = TAVOLEN_HOST_COLLECTS_IN_ALLOCATION && PyList_CheckExact(labels);
    if (!check_after && !labels_are_plain(labels))
        return PyDict_New();
    PyObject *d = host_sized_dict(Py_SIZE(labels));
    if (d != NULL && check_after &&
        !(Py_SIZE(labels) >= sized_dict_min_items && labels_are_plain(labels)))
        Py_SETREF(d, PyDict_New());
    return d;
}

// The value stored for the label at position i: the position itself for
// the index, the one shared 0.5 for the confidence map (a new reference).
static inline PyObject *mapping_value(const ModuleState *st, int index, Py_ssize_t i)
{
    if (index == get_model_index_row)
        return integer_from_ssize(i);
    Py_INCREF(st->float_half);
    return st->float_half;
}

// d[train_classes[i]] = value for each i below n; -1 with *location the
// failing site.
static inline int store_items(const ModuleState *st, int index, PyObject *train_classes,
                              Py_ssize_t n, PyObject *d, ErrorLocation *location)
{
    const MethodTableRow *row = &method_table[index];
    PyObject *value = NULL, *item = NULL;
    for (Py_ssize_t i = 0; i < n; i++) {
        value = mapping_value(st, index, i);
        if (value == NULL) {
            *location = row_failure_here(index, row->lines.items, __LINE__);
            goto error;
        }
        item = get_item_at(train_classes, i);
        if (item == NULL) {
            *location = row_failure_here(index, row->lines.items, __LINE__);
            goto error;
        }
        if (PyDict_SetItem(d, item, value) < 0) {
            *location = row_failure_here(index, row->lines.items, __LINE__);
            goto error;
        }
        Py_CLEAR(item);
        Py_CLEAR(value);
    }
    return 0;
error:
    Py_XDECREF(item);
    Py_XDECREF(value);
    return -1;
}

// Both maps, as `train_classes = self.get_train_classes(); d = {}; for i in
// range(len(train_classes)): d[train_classes[i]] = value`. The sites are
// shared by the two rows, so each is a failure point per method.
static PyObject *mapping_body(ModuleState *st, int index, PyObject *self)
{
    const MethodTableRow *row = &method_table[index];
    ErrorLocation location;
    PyObject *train_classes = NULL, *d = NULL;
    Py_ssize_t n;
    bool found;

    train_classes = fetch_train_classes(st, self, &found);
    if (train_classes == NULL && !found) {
        location = row_failure_here(index, row->lines.call, __LINE__);
        goto error;
    }
    if (train_classes == NULL) {
        location = row_failure_here(index, row->lines.call, __LINE__);
        goto error;
    }
    d = new_mapping_dict(train_classes);
    if (d == NULL) {
        location = row_failure_here(index, row->lines.dict, __LINE__);
        goto error;
    }
    // Taken once: a sequence that changes while it is read still gets n rounds.
    n = PyObject_Size(train_classes);
    if (n == -1) {
        location = row_failure_here(index, row->lines.size, __LINE__);
        goto error;
    }
    if (store_items(st, index, train_classes, n, d, &location) < 0)
        goto error;
    Py_DECREF(train_classes);
    return d;
error:
    Py_XDECREF(d);
    Py_XDECREF(train_classes);
    report_failure(&st->reporting, row->traceback_name, location);
    return NULL;
}

/* ---- native entries ---- */
// The bound object is the method object itself, which leads to its
// module's state; the instance arrives as the first argument, put there by
// the host's bound method or method call. Each way binding fails is its own
// failure point. Argument messages use the definition's name, whatever
// __name__ says later.

// The state a call of `method` runs with, or NULL with an exception when
// its module has been cleared.
static ModuleState *entry_state(PyObject *method)
{
    ModuleState *st = state_of_method(method);
    if (st != NULL && module_state_usable(st))
        return st;
    PyErr_SetString(PyExc_SystemError, "the tavolen module of this method has been cleared");
    return NULL;
}

// Binds self from any other call than (self), or reports the failure as
// the method's of the row, at its definition line; *self is borrowed.
static int bind_entry_generally(ModuleState *st, int index, EntryArguments arguments,
                                PyObject **self)
{
    const MethodTableRow *row = &method_table[index];
    ErrorLocation location;
    // Each way binding fails is a failure point of its own: its source line.
    switch (bind_self(st, arguments, self, row->definition.ml_name)) {
    case bound:
        return 0;
    case count_refused:
        location = row_failure_here(index, row->lines.definition, __LINE__);
        break;
    case keywords_refused:
        location = row_failure_here(index, row->lines.definition, __LINE__);
        break;
    case arguments_unmade:
    default:
        location = row_failure_here(index, row->lines.definition, __LINE__);
        break;
    }
    report_failure(&st->reporting, row->traceback_name, location);
    return -1;
}

// The plain call binds here, inline in each entry.
static inline int bind_entry(ModuleState *st, int index, EntryArguments arguments,
                             PyObject **self)
{
    if (entry_self_alone(arguments, self))
        return 0;
    return bind_entry_generally(st, index, arguments, self);
}

// The body of the abstract method: raise NotImplementedError.
static PyObject *train_classes_body(ModuleState *st, int index, PyObject *)
{
    const MethodTableRow *row = &method_table[index];
    raise_object(st->builtin_NotImplementedError);
    report_failure(&st->reporting, row->traceback_name,
                   failure_here(row->lines.call, __LINE__));
    return NULL;
}

// What a method runs once self is bound: its row's body.
typedef PyObject *(*MethodBody)(ModuleState *st, int index, PyObject *self);

template <int index, MethodBody body>
static inline PyObject *method_call(PyObject *method, EntryArguments arguments)
{
    ModuleState *st = entry_state(method);
    PyObject *self;
    if (st == NULL || bind_entry(st, index, arguments, &self) < 0)
        return NULL;
    return body(st, index, self);
}

/* ---- the native entry of a row, in the host's convention (host/entry_convention.h) ---- */

#if TAVOLEN_PY3
template <int index, MethodBody body>
static PyObject *method_entry(PyObject *method, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames)
{
    return method_call<index, body>(method, EntryArguments{args, nargs, kwnames});
}
#else
template <int index, MethodBody body>
static PyObject *method_entry(PyObject *method, PyObject *args, PyObject *kwargs)
{
    return method_call<index, body>(method, EntryArguments{args, kwargs});
}
#endif

/* ---- the method table ---- */

// A row's entry, stored as the host's method definitions store every kind:
// a cast of its address, so that the table stays constant data.
#define TAVOLEN_ENTRY(index, body) \
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(method_entry<index, body>))

#define TAVOLEN_STATE_NAME(field) offsetof(ModuleState, field)
#define TAVOLEN_SELF_VARIABLE 1, {TAVOLEN_STATE_NAME(name_self)}
#define TAVOLEN_MAPPING_VARIABLES                                                    \
    4, {TAVOLEN_STATE_NAME(name_self), TAVOLEN_STATE_NAME(name_train_classes),       \
        TAVOLEN_STATE_NAME(name_d), TAVOLEN_STATE_NAME(name_i)}
#define TAVOLEN_METHOD_TABLE_ROW(name, body, variables)                              \
    {{#name, TAVOLEN_ENTRY(name##_row, body), host_entry_convention, NULL},          \
     "tavolen.tavolen." #name,                                                       \
     name##_lines,                                                                   \
     TAVOLEN_STATE_NAME(name_##name),                                                \
     TAVOLEN_STATE_NAME(name_tavolen_##name),                                        \
     variables},

MethodTableRow method_table[method_count] = {TAVOLEN_METHODS(TAVOLEN_METHOD_TABLE_ROW)};

#undef TAVOLEN_METHOD_TABLE_ROW
#undef TAVOLEN_SELF_VARIABLE
#undef TAVOLEN_MAPPING_VARIABLES
#undef TAVOLEN_ENTRY
#undef TAVOLEN_STATE_NAME

static_assert(__LINE__ < implementation_lines_per_row,
              "failure sites must stay below the row part of the implementation lines");
