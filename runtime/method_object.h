// native_function_or_method: a function object that carries one native
// method definition, binds like a Python function and is inspected like one.
#ifndef TAVOLEN_METHOD_OBJECT_H
#define TAVOLEN_METHOD_OBJECT_H

#include "host/spellings.h"

#include <cstddef>

typedef PyObject *(*DefaultsGetter)(PyObject *func);

// The first three fields after the head mirror PyCFunctionObject (m_ml,
// m_self, m_module), so code that reads a native function by those fields
// reads a method object the same way.
struct MethodObject {
    PyObject_HEAD
    PyMethodDef *method_def;   // static, not owned
    PyObject *entry_self;      // the object itself; no reference held
    PyObject *module;
    PyObject *weak_list;
    PyObject *dict;
    PyObject *name;
    PyObject *qualname;        // never empty before clearing
    PyObject *doc;
    PyObject *globals;         // never empty before clearing
    PyObject *code;
    PyObject *closure;
    PyObject *owning_class;
    PyObject **defaults;       // PyObject_Malloc block; first defaults_count owned
    int defaults_count;
    int flags;
    int route;               // MethodCallRoute, decided when the object is made
    int direct_convention;   // see method_object_direct_convention
    PyObject *defaults_tuple;
    PyObject *kwdefaults;
    DefaultsGetter defaults_getter;
    PyObject *annotations;
#if TAVOLEN_HAS_VECTORCALL
    vectorcallfunc vectorcall;  // the host calls through it without a tuple
#endif
};

// Binding and calling flags.
enum {
    STATIC_METHOD = 1,
    CLASS_METHOD = 2,
    NATIVE_CLASS_METHOD = 4,
};

// How a call reaches the definition's entry: decided once, from the
// definition's flags, when the method object is made.
enum MethodCallRoute {
    route_vector_keywords,   // (self, vector, count, keyword names) as the caller has them
    route_varargs,           // (self, tuple)
    route_varargs_keywords,  // (self, tuple, keyword dict)
    route_no_args,           // (self, NULL)
    route_one_arg,           // (self, the one argument)
    route_unsupported,       // flags that no call supports
};

// The convention a caller may call the entry by directly, in place of the
// object's own call, because that call would make the same one: METH_NOARGS
// or METH_O; -1 for any other, and where the object's call first takes its
// self from the arguments (a native class method).
static inline int method_object_direct_convention(PyObject *op)
{
    return reinterpret_cast<MethodObject *>(op)->direct_convention;
}

// Where the host has vector calls, a method object is called through one
// and is a method descriptor: the host's method calls pass the instance as
// the first argument instead of binding first. That is the same call for
// every method object but those flagged to bind as static or class
// methods; making one of those takes the flag off the type for good.
#if TAVOLEN_HAS_VECTORCALL
constexpr unsigned long method_object_descriptor_flag = Py_TPFLAGS_METHOD_DESCRIPTOR;
constexpr Py_ssize_t method_object_vectorcall_offset = offsetof(MethodObject, vectorcall);

static inline void keep_binding_for_flags(PyTypeObject *type, int flags)
{
    if ((flags & (STATIC_METHOD | CLASS_METHOD)) &&
        PyType_HasFeature(type, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        type->tp_flags &= ~Py_TPFLAGS_METHOD_DESCRIPTOR;
        PyType_Modified(type);
    }
}
#else
constexpr unsigned long method_object_descriptor_flag = 0;
constexpr Py_ssize_t method_object_vectorcall_offset = 0;

static inline void keep_binding_for_flags(PyTypeObject *, int)
{
}
#endif

// How a module makes its own method-object type when the running
// interpreter's registry has none: `make` gives a new reference or NULL.
struct TypeMaker {
    const char *name;  // the type's name, which is also its registry key
    Py_ssize_t basicsize;
    PyTypeObject *(*make)(const TypeMaker *maker);
    void *source;      // what `make` works from
};

// This module's own type: on Python 2 a static record, readied when it is
// the first to publish; on Python 3 a type made (PyType_FromSpec) by the
// first module of each interpreter to publish it, which the modules of that
// interpreter share.
extern const TypeMaker method_object_type_maker;
#if !TAVOLEN_HEAP_TYPES
extern PyTypeObject method_object_type_record;
#endif

// The type to use for the module's method objects (a new reference): the
// one published in the running interpreter's registry, or this module's
// own, made and published there.
PyTypeObject *fetch_shared_type(const TypeMaker *own);

PyObject *method_object_new(PyTypeObject *type, PyMethodDef *method_def, int flags,
                            PyObject *qualname, PyObject *closure, PyObject *module,
                            PyObject *globals, PyObject *code);

// The method definition the object carries.
static inline const PyMethodDef *method_object_definition(PyObject *op)
{
    return reinterpret_cast<MethodObject *>(op)->method_def;
}

// What the method object was made with as its closure (borrowed).
static inline PyObject *method_object_closure(PyObject *op)
{
    return reinterpret_cast<MethodObject *>(op)->closure;
}

#endif
