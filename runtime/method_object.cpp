// The native_function_or_method type: binding, calling, attributes and its
// life with the cyclic collector. Slot functions first, tables at the bottom.
#include "runtime/method_object.h"

#include <cstddef>
#include <structmember.h>

#include "host/host.h"
#include "runtime/profiling.h"

static_assert(offsetof(MethodObject, method_def) == offsetof(PyCFunctionObject, m_ml),
              "method_def must sit where a native function keeps its definition");
static_assert(offsetof(MethodObject, entry_self) == offsetof(PyCFunctionObject, m_self),
              "entry_self must sit where a native function keeps its self");
static_assert(offsetof(MethodObject, module) == offsetof(PyCFunctionObject, m_module),
              "module must sit where a native function keeps its module");
static_assert(offsetof(MethodObject, method_def) == sizeof(PyObject),
              "the shared fields follow the object head directly");

static const char shared_types_module_name[] = "native_shared_types";

// Every owned object field, in the order traversal and clearing walk them.
#define TAVOLEN_METHOD_OBJECT_OWNED_FIELDS(X) \
    X(closure)                        \
    X(module)                         \
    X(dict)                           \
    X(name)                           \
    X(qualname)                       \
    X(doc)                            \
    X(globals)                        \
    X(code)                           \
    X(owning_class)                   \
    X(defaults_tuple)                 \
    X(kwdefaults)                     \
    X(annotations)

static inline MethodObject *as_method(PyObject *op)
{
    return reinterpret_cast<MethodObject *>(op);
}

// Stores the new value before releasing the old one: a finaliser of the old
// value that reads the attribute must already see the new value.
static inline void store_field(PyObject **field, PyObject *value)
{
    PyObject *old = *field;
    Py_XINCREF(value);
    *field = value;
    Py_XDECREF(old);
}

static inline PyObject *field_or_none(PyObject *value)
{
    if (value == NULL)
        value = Py_None;
    Py_INCREF(value);
    return value;
}

// Fills an empty field with a new dict. Making the dict can run the
// collector, and a weak-reference callback can read the same attribute and
// fill the field first: then its dict stays, so nothing it stored is lost.
static int make_lazy_dict(PyObject **field)
{
    PyObject *made = PyDict_New();
    if (made == NULL)
        return -1;
    if (*field == NULL)
        *field = made;
    else
        Py_DECREF(made);
    return 0;
}

#if TAVOLEN_HAS_VECTORCALL
static PyObject *method_object_vectorcall(PyObject *func, PyObject *const *args, size_t nargsf,
                                          PyObject *kwnames);
static PyObject *method_object_vectorcall_through(PyObject *func, PyObject *const *args,
                                                  size_t nargsf, PyObject *kwnames);
#endif

/* ---- publication and construction ---- */

// Whether a found type can be adopted. A class made by Python code can
// match the size by its slots, but its instances are not method records:
// adopting it would let the collector read raw pointers as objects. Such a
// class is always a heap type that can be subclassed; a native module's
// type, static or made by PyType_FromSpec, is not.
static bool is_adoptable(PyTypeObject *found, const TypeMaker *own)
{
    return found->tp_basicsize == own->basicsize &&
           !(PyType_HasFeature(found, Py_TPFLAGS_HEAPTYPE) &&
             PyType_HasFeature(found, Py_TPFLAGS_BASETYPE));
}

// The type the registry holds under the name, checked; NULL with the
// TypeError when it cannot be used.
static PyTypeObject *adopt_found_type(PyObject *found, const TypeMaker *own)
{
    if (!PyType_Check(found)) {
        PyErr_Format(PyExc_TypeError, "Shared native type %.200s is not a type object",
                     own->name);
        Py_DECREF(found);
        return NULL;
    }
    if (!is_adoptable(reinterpret_cast<PyTypeObject *>(found), own)) {
        PyErr_Format(PyExc_TypeError,
                     "Shared native type %.200s has the wrong size, try recompiling", own->name);
        Py_DECREF(found);
        return NULL;
    }
    return reinterpret_cast<PyTypeObject *>(found);
}

PyTypeObject *fetch_shared_type(const TypeMaker *own)
{
    PyTypeObject *result = NULL;
    PyObject *registry = PyImport_AddModule(shared_types_module_name);  // borrowed
    if (registry == NULL)
        return NULL;
    Py_INCREF(registry);

    PyObject *found = PyObject_GetAttrString(registry, own->name);
    if (found != NULL) {
        result = adopt_found_type(found, own);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyTypeObject *made = own->make(own);
        if (made != NULL &&
            PyObject_SetAttrString(registry, own->name, reinterpret_cast<PyObject *>(made)) < 0)
            Py_CLEAR(made);
        result = made;
    }
    Py_DECREF(registry);
    return result;
}

static MethodCallRoute route_for(int ml_flags)
{
    if (is_fastcall_keywords(ml_flags))
        return route_vector_keywords;
    switch (ml_flags & host_call_convention_mask) {
    case METH_VARARGS:
        return route_varargs;
    case METH_VARARGS | METH_KEYWORDS:
        return route_varargs_keywords;
    case METH_NOARGS:
        return route_no_args;
    case METH_O:
        return route_one_arg;
    default:
        return route_unsupported;
    }
}

static int direct_convention_for(MethodCallRoute route, int flags)
{
    if ((flags & NATIVE_CLASS_METHOD) && !(flags & STATIC_METHOD))
        return -1;  // its first argument would become the entry's self
    return route == route_no_args ? METH_NOARGS : route == route_one_arg ? METH_O : -1;
}

PyObject *method_object_new(PyTypeObject *type, PyMethodDef *method_def, int flags,
                            PyObject *qualname, PyObject *closure, PyObject *module,
                            PyObject *globals, PyObject *code)
{
    assert(qualname != NULL && globals != NULL);
    keep_binding_for_flags(type, flags);
    MethodObject *m = PyObject_GC_New(MethodObject, type);
    if (m == NULL)
        return NULL;
    host_hold_instance_type(type);
    m->flags = flags;
    m->route = route_for(method_def->ml_flags);
    m->direct_convention = direct_convention_for(static_cast<MethodCallRoute>(m->route), flags);
    m->method_def = method_def;
    m->weak_list = NULL;
    m->entry_self = reinterpret_cast<PyObject *>(m);
    Py_XINCREF(closure);
    m->closure = closure;
    Py_XINCREF(module);
    m->module = module;
    m->dict = NULL;
    m->name = NULL;
    Py_INCREF(qualname);
    m->qualname = qualname;
    m->doc = NULL;
    Py_INCREF(globals);
    m->globals = globals;
    m->owning_class = NULL;
    Py_XINCREF(code);
    m->code = code;
    m->defaults_count = 0;
    m->defaults = NULL;
    m->defaults_tuple = NULL;
    m->kwdefaults = NULL;
    m->defaults_getter = NULL;
    m->annotations = NULL;
#if TAVOLEN_HAS_VECTORCALL
    bool passes_vector = m->route == route_vector_keywords && !(flags & NATIVE_CLASS_METHOD);
    m->vectorcall = passes_vector ? method_object_vectorcall : method_object_vectorcall_through;
#endif
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject *>(m);
}

/* ---- slots ---- */
// The type is shared by every module that publishes under the same name
// (in the process on Python 2, in the interpreter on Python 3), and the
// first to publish supplies these slots. So they
// serve fields and definitions that this module's own methods never use
// (the defaults block and its getter, doc texts): another module's method
// objects may carry them.

static int method_object_clear(PyObject *op)
{
    MethodObject *m = as_method(op);
#define TAVOLEN_CLEAR_FIELD(field) Py_CLEAR(m->field);
    TAVOLEN_METHOD_OBJECT_OWNED_FIELDS(TAVOLEN_CLEAR_FIELD)
#undef TAVOLEN_CLEAR_FIELD
    if (m->defaults != NULL) {
        // Detach the block first: releasing an entry can run code that
        // reaches this object again.
        PyObject **defaults = m->defaults;
        int count = m->defaults_count;
        m->defaults = NULL;
        for (int i = 0; i < count; i++)
            Py_XDECREF(defaults[i]);
        PyObject_Free(defaults);
    }
    return 0;
}

static void method_object_dealloc(PyObject *op)
{
    MethodObject *m = as_method(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    // Callbacks run here, while every field still holds its value.
    if (m->weak_list != NULL)
        PyObject_ClearWeakRefs(op);
    method_object_clear(op);
    PyObject_GC_Del(op);
    host_release_instance_type(type);
}

// method_def, entry_self (the object itself, no reference) and weak_list
// are not visited: none of them owns a reference. A type made at run time
// is held by each of its instances.
static int method_object_traverse(PyObject *op, visitproc visit, void *arg)
{
    MethodObject *m = as_method(op);
    if (PyType_HasFeature(Py_TYPE(op), Py_TPFLAGS_HEAPTYPE))
        Py_VISIT(Py_TYPE(op));
#define TAVOLEN_VISIT_FIELD(field) Py_VISIT(m->field);
    TAVOLEN_METHOD_OBJECT_OWNED_FIELDS(TAVOLEN_VISIT_FIELD)
#undef TAVOLEN_VISIT_FIELD
    if (m->defaults != NULL) {
        for (int i = 0; i < m->defaults_count; i++)
            Py_VISIT(m->defaults[i]);
    }
    return 0;
}

// Made from the name object itself, so any text a qualified name can hold
// shows, lone surrogates included, as a Python function's repr shows it.
static PyObject *method_object_repr(PyObject *op)
{
    MethodObject *m = as_method(op);
    if (m->qualname == NULL)
        return text_from_format("<function ? at %p>", static_cast<void *>(m));
    return text_function_repr(m->qualname, static_cast<void *>(m));
}

static PyObject *method_object_descr_get(PyObject *func, PyObject *instance, PyObject *owner)
{
    MethodObject *m = as_method(func);
    if (m->flags & STATIC_METHOD) {
        Py_INCREF(func);
        return func;
    }
    if (m->flags & CLASS_METHOD) {
        PyObject *cls = owner != NULL ? owner : reinterpret_cast<PyObject *>(Py_TYPE(instance));
        return host_bind_class_method(func, cls);
    }
    return host_bind_function(func, instance, owner);
}

// The definition stores every entry behind the common pointer type.
static inline FastcallKeywordsFunction as_fastcall_keywords(PyCFunction meth)
{
    return reinterpret_cast<FastcallKeywordsFunction>(reinterpret_cast<void (*)(void)>(meth));
}

static PyObject *call_native_entry(PyObject *func, PyObject *self, PyObject *args,
                                   PyObject *kwargs)
{
    MethodObject *m = as_method(func);
    PyMethodDef *def = m->method_def;
    PyCFunction meth = def->ml_meth;
    if (m->route == route_vector_keywords)
        return host_call_fastcall_keywords(as_fastcall_keywords(meth), self, args, kwargs);
    bool has_keywords = kwargs != NULL && PyDict_Size(kwargs) != 0;
    Py_ssize_t size;
    switch (m->route) {
    case route_varargs:
        if (has_keywords)
            break;
        return meth(self, args);
    case route_varargs_keywords:
        // The definition stores keyword entries behind the common pointer type.
        return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(meth))(
            self, args, kwargs);
    case route_no_args:
        if (has_keywords)
            break;
        size = PyTuple_GET_SIZE(args);
        if (size != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                         def->ml_name, size);
            return NULL;
        }
        return meth(self, NULL);
    case route_one_arg:
        if (has_keywords)
            break;
        size = PyTuple_GET_SIZE(args);
        if (size != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                         def->ml_name, size);
            return NULL;
        }
        return meth(self, PyTuple_GET_ITEM(args, 0));
    default:
        PyErr_SetString(PyExc_SystemError,
                        "Bad call flags in call_native_entry. "
                        "METH_OLDARGS is no longer supported!");
        return NULL;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def->ml_name);
    return NULL;
}

static PyObject *method_object_call(PyObject *func, PyObject *args, PyObject *kwargs)
{
    if (profiling_active() && !profiled_call_started(func))
        return profiled_call(func, args, kwargs, method_object_call);
    MethodObject *m = as_method(func);
    if ((m->flags & NATIVE_CLASS_METHOD) && !(m->flags & STATIC_METHOD)) {
        PyObject *rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
        if (rest == NULL)
            return NULL;
        PyObject *self = PyTuple_GetItem(args, 0);  // IndexError when empty
        if (self == NULL) {
            Py_DECREF(rest);
            return NULL;
        }
        PyObject *result = call_native_entry(func, self, rest, kwargs);
        Py_DECREF(rest);
        return result;
    }
    assert(m->entry_self == func);
    return call_native_entry(func, m->entry_self, args, kwargs);
}

#if TAVOLEN_HAS_VECTORCALL
// The vector call of an entry of the vector convention: the caller's
// arguments as they are.
static PyObject *method_object_vectorcall(PyObject *func, PyObject *const *args, size_t nargsf,
                                          PyObject *kwnames)
{
    MethodObject *m = as_method(func);
    if (profiling_active() && !profiled_call_started(func))
        return profiled_vectorcall(func, args, nargsf, kwnames, method_object_vectorcall);
    return as_fastcall_keywords(m->method_def->ml_meth)(m->entry_self, args,
                                                        PyVectorcall_NARGS(nargsf), kwnames);
}

// Every other method object's vector call goes through its own call.
static PyObject *method_object_vectorcall_through(PyObject *func, PyObject *const *args,
                                                  size_t nargsf, PyObject *kwnames)
{
    return host_vectorcall_through(method_object_call, func, args, nargsf, kwnames);
}
#endif

/* ---- attributes ---- */

static PyObject *method_object_get_doc(PyObject *op, void *)
{
    MethodObject *m = as_method(op);
    if (m->doc == NULL) {
        if (m->method_def->ml_doc == NULL)
            Py_RETURN_NONE;
        m->doc = text_from_string(m->method_def->ml_doc);
        if (m->doc == NULL)
            return NULL;
    }
    Py_INCREF(m->doc);
    return m->doc;
}

// Any object; deleting stores None.
static int method_object_set_doc(PyObject *op, PyObject *value, void *)
{
    store_field(&as_method(op)->doc, value != NULL ? value : Py_None);
    return 0;
}

static PyObject *method_object_get_name(PyObject *op, void *)
{
    MethodObject *m = as_method(op);
    if (m->name == NULL) {
        m->name = text_intern(m->method_def->ml_name);
        if (m->name == NULL)
            return NULL;
    }
    Py_INCREF(m->name);
    return m->name;
}

// The native text type only; deleting is refused.
static int method_object_set_name(PyObject *op, PyObject *value, void *)
{
    if (value == NULL || !is_text(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    store_field(&as_method(op)->name, value);
    return 0;
}

static PyObject *method_object_get_qualname(PyObject *op, void *)
{
    return field_or_none(as_method(op)->qualname);
}

// The native text type only; deleting is refused.
static int method_object_set_qualname(PyObject *op, PyObject *value, void *)
{
    if (value == NULL || !is_text(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    store_field(&as_method(op)->qualname, value);
    return 0;
}

// Reports the closure, not a bound instance; read-only. A Python 3 function
// has no such attribute.
[[maybe_unused]] static PyObject *method_object_get_self(PyObject *op, void *)
{
    return field_or_none(as_method(op)->closure);
}

static PyObject *method_object_get_dict(PyObject *op, void *)
{
    MethodObject *m = as_method(op);
    if (m->dict == NULL && make_lazy_dict(&m->dict) < 0)
        return NULL;
    Py_INCREF(m->dict);
    return m->dict;
}

// Dicts only; deleting is refused.
static int method_object_set_dict(PyObject *op, PyObject *value, void *)
{
    if (value == NULL) {
        raise_function_dict_deleted();
        return -1;
    }
    if (!PyDict_Check(value)) {
        raise_function_dict_not_dict(value);
        return -1;
    }
    store_field(&as_method(op)->dict, value);
    return 0;
}

static PyObject *method_object_get_globals(PyObject *op, void *)
{
    return field_or_none(as_method(op)->globals);
}

// A native method has no cells to show, whatever the closure field holds.
static PyObject *method_object_get_closure(PyObject *, void *)
{
    Py_RETURN_NONE;
}

static PyObject *method_object_get_code(PyObject *op, void *)
{
    return field_or_none(as_method(op)->code);
}

// One call of the getter fills both default fields.
static int fill_defaults(MethodObject *m)
{
    PyObject *pair = m->defaults_getter(reinterpret_cast<PyObject *>(m));
    if (pair == NULL)
        return -1;
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        Py_DECREF(pair);
        PyErr_SetString(PyExc_SystemError, "defaults getter must return a 2-tuple");
        return -1;
    }
    store_field(&m->defaults_tuple, PyTuple_GET_ITEM(pair, 0));
    store_field(&m->kwdefaults, PyTuple_GET_ITEM(pair, 1));
    Py_DECREF(pair);
    return 0;
}

static PyObject *method_object_get_defaults(PyObject *op, void *)
{
    MethodObject *m = as_method(op);
    if (m->defaults_tuple == NULL) {
        if (m->defaults_getter == NULL)
            Py_RETURN_NONE;
        if (fill_defaults(m) < 0)
            return NULL;
    }
    Py_INCREF(m->defaults_tuple);
    return m->defaults_tuple;
}

// None or a tuple; deleting stores None.
static int method_object_set_defaults(PyObject *op, PyObject *value, void *)
{
    if (value == NULL)
        value = Py_None;
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    store_field(&as_method(op)->defaults_tuple, value);
    return 0;
}

static PyObject *method_object_get_kwdefaults(PyObject *op, void *)
{
    MethodObject *m = as_method(op);
    if (m->kwdefaults == NULL) {
        if (m->defaults_getter == NULL)
            Py_RETURN_NONE;
        if (fill_defaults(m) < 0)
            return NULL;
    }
    Py_INCREF(m->kwdefaults);
    return m->kwdefaults;
}

// None or a dict; deleting stores None.
static int method_object_set_kwdefaults(PyObject *op, PyObject *value, void *)
{
    if (value == NULL)
        value = Py_None;
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    store_field(&as_method(op)->kwdefaults, value);
    return 0;
}

static PyObject *method_object_get_annotations(PyObject *op, void *)
{
    MethodObject *m = as_method(op);
    if (m->annotations == NULL && make_lazy_dict(&m->annotations) < 0)
        return NULL;
    Py_INCREF(m->annotations);
    return m->annotations;
}

// A dict; None or deleting empties the field, so the next read makes a new dict.
static int method_object_set_annotations(PyObject *op, PyObject *value, void *)
{
    if (value == Py_None)
        value = NULL;
    if (value != NULL && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    store_field(&as_method(op)->annotations, value);
    return 0;
}

// What pickle looks the object up by, as for a function defined in a class:
// Python 3 finds it by its qualified name; Python 2 by the definition's
// name, so an assigned __name__ does not change it.
static PyObject *method_object_reduce(PyObject *op, PyObject *)
{
    MethodObject *m = as_method(op);
    if (reduce_by_qualified_name)
        return field_or_none(m->qualname);
    return text_from_string(m->method_def->ml_name);
}

// What a Python 3 function says of a write to its read-only attributes.
static int method_object_refuse_write(PyObject *, PyObject *, void *)
{
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

// Where the host's functions refuse read-only writes with their own text,
// so does a method object; otherwise the host's descriptor refuses them.
static constexpr setter readonly_setter =
    host_functions_refuse_readonly_writes ? method_object_refuse_write : nullptr;

/* ---- tables ---- */

static constexpr PyGetSetDef getset_row(const char *name, getter get, setter set)
{
    return PyGetSetDef{const_cast<char *>(name), get, set, nullptr, nullptr};
}

// The func_ spellings and __self__ exist only where Python's own functions
// have them.
static PyGetSetDef method_object_getset[] = {
    TAVOLEN_PY2_ONLY(getset_row("func_doc", method_object_get_doc, method_object_set_doc),)
    getset_row("__doc__", method_object_get_doc, method_object_set_doc),
    TAVOLEN_PY2_ONLY(getset_row("func_name", method_object_get_name, method_object_set_name),)
    getset_row("__name__", method_object_get_name, method_object_set_name),
    getset_row("__qualname__", method_object_get_qualname, method_object_set_qualname),
    TAVOLEN_PY2_ONLY(getset_row("__self__", method_object_get_self, readonly_setter),)
    TAVOLEN_PY2_ONLY(getset_row("func_dict", method_object_get_dict, method_object_set_dict),)
    getset_row("__dict__", method_object_get_dict, method_object_set_dict),
    TAVOLEN_PY2_ONLY(getset_row("func_globals", method_object_get_globals, readonly_setter),)
    getset_row("__globals__", method_object_get_globals, readonly_setter),
    TAVOLEN_PY2_ONLY(getset_row("func_closure", method_object_get_closure, readonly_setter),)
    getset_row("__closure__", method_object_get_closure, readonly_setter),
    TAVOLEN_PY2_ONLY(getset_row("func_code", method_object_get_code, readonly_setter),)
    getset_row("__code__", method_object_get_code, readonly_setter),
    TAVOLEN_PY2_ONLY(getset_row("func_defaults", method_object_get_defaults,
                                method_object_set_defaults),)
    getset_row("__defaults__", method_object_get_defaults, method_object_set_defaults),
    getset_row("__kwdefaults__", method_object_get_kwdefaults, method_object_set_kwdefaults),
    getset_row("__annotations__", method_object_get_annotations, method_object_set_annotations),
    {}  // sentinel
};

static PyMemberDef method_object_members[] = {
    {const_cast<char *>("__module__"), T_OBJECT, offsetof(MethodObject, module),
     PY_WRITE_RESTRICTED, 0},
    {}  // sentinel
};

static PyMethodDef method_object_methods[] = {
    {"__reduce__", method_object_reduce, METH_VARARGS, 0},
    {}  // sentinel
};

#if TAVOLEN_HEAP_TYPES

static PyType_Slot method_object_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(method_object_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(method_object_repr)},
    {Py_tp_call, reinterpret_cast<void *>(method_object_call)},
    {Py_tp_traverse, reinterpret_cast<void *>(method_object_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(method_object_clear)},
    {Py_tp_methods, method_object_methods},
    {Py_tp_members, method_object_members},
    {Py_tp_getset, method_object_getset},
    {Py_tp_descr_get, reinterpret_cast<void *>(method_object_descr_get)},
    {0, NULL}  // sentinel
};

static PyType_Spec method_object_spec = {
    "builtins.native_function_or_method",
    sizeof(MethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | method_object_descriptor_flag,
    method_object_slots,
};

static const HostTypeOffsets method_object_offsets = {
    offsetof(MethodObject, weak_list),
    offsetof(MethodObject, dict),
    method_object_vectorcall_offset,
};

// A type made by PyType_FromSpec keeps its own __module__ under the name of its
// instances' member, and before 3.9 that text is stored last and wins. The
// instances' member must win, as on a static type (the type's own
// __module__ then reads as that member).
static int keep_module_member(PyTypeObject *type)
{
    PyObject *member = PyDescr_NewMember(type, &method_object_members[0]);
    if (member == NULL)
        return -1;
    int status = PyDict_SetItemString(type->tp_dict, "__module__", member);
    Py_DECREF(member);
    PyType_Modified(type);
    return status;
}

static PyTypeObject *make_own_type(const TypeMaker *maker)
{
    PyTypeObject *type = host_type_from_spec(static_cast<PyType_Spec *>(maker->source),
                                             &method_object_offsets, maker->name);
    if (type != NULL && keep_module_member(type) < 0)
        Py_CLEAR(type);
    return type;
}

const TypeMaker method_object_type_maker = {
    "native_function_or_method", sizeof(MethodObject), make_own_type, &method_object_spec};

#else

PyTypeObject method_object_type_record = {
    PyVarObject_HEAD_INIT(&PyType_Type, 0)
    "native_function_or_method",               /* tp_name */
    sizeof(MethodObject),                      /* tp_basicsize */
    0,                                         /* tp_itemsize */
    method_object_dealloc,                     /* tp_dealloc */
    0,                                         /* tp_print */
    0,                                         /* tp_getattr */
    0,                                         /* tp_setattr */
    0,                                         /* tp_compare */
    method_object_repr,                        /* tp_repr */
    0,                                         /* tp_as_number */
    0,                                         /* tp_as_sequence */
    0,                                         /* tp_as_mapping */
    0,                                         /* tp_hash */
    method_object_call,                        /* tp_call */
    0,                                         /* tp_str */
    0,                                         /* tp_getattro */
    0,                                         /* tp_setattro */
    0,                                         /* tp_as_buffer */
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,   /* tp_flags */
    0,                                         /* tp_doc */
    method_object_traverse,                    /* tp_traverse */
    method_object_clear,                       /* tp_clear */
    0,                                         /* tp_richcompare */
    offsetof(MethodObject, weak_list),         /* tp_weaklistoffset */
    0,                                         /* tp_iter */
    0,                                         /* tp_iternext */
    method_object_methods,                     /* tp_methods */
    method_object_members,                     /* tp_members */
    method_object_getset,                      /* tp_getset */
    0,                                         /* tp_base */
    0,                                         /* tp_dict */
    method_object_descr_get,                   /* tp_descr_get */
    0,                                         /* tp_descr_set */
    offsetof(MethodObject, dict),              /* tp_dictoffset */
    0,                                         /* tp_init */
    0,                                         /* tp_alloc */
    0,                                         /* tp_new */
    0,                                         /* tp_free */
    0,                                         /* tp_is_gc */
    0,                                         /* tp_bases */
    0,                                         /* tp_mro */
    0,                                         /* tp_cache */
    0,                                         /* tp_subclasses */
    0,                                         /* tp_weaklist */
    0,                                         /* tp_del */
    0,                                         /* tp_version_tag */
};

// Readied once, by the first module of the process to publish it.
static PyTypeObject *make_own_type(const TypeMaker *maker)
{
    PyTypeObject *type = static_cast<PyTypeObject *>(maker->source);
    if (PyType_Ready(type) < 0)
        return NULL;
    Py_INCREF(type);
    return type;
}

const TypeMaker method_object_type_maker = {
    "native_function_or_method", sizeof(MethodObject), make_own_type,
    &method_object_type_record};

#endif
