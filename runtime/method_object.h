// native_function_or_method: a function object that carries one native
// method definition, binds like a Python function and is inspected like one.
#ifndef TAVOLEN_METHOD_OBJECT_H
#define TAVOLEN_METHOD_OBJECT_H

#include "host/spellings.h"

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

// Where the host has vector calls, a method object is called through one
// and is a method descriptor: the host's method calls pass the instance as
// the first argument instead of binding first. That is the same call for
// every method object but those flagged to bind as static or class
// methods; making one of those takes the flag off the type for good.
#if TAVOLEN_HAS_VECTORCALL
#define SET_VECTORCALL(m, function) ((m)->vectorcall = (function))
#define TYPE_VECTORCALL_OFFSET(record) offsetof(record, vectorcall)
#define TYPE_FLAGS_METHOD (TAVOLEN_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR)
static inline void keep_binding_for_flags(PyTypeObject *type, int flags)
{
    if ((flags & (STATIC_METHOD | CLASS_METHOD)) &&
        PyType_HasFeature(type, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        type->tp_flags &= ~Py_TPFLAGS_METHOD_DESCRIPTOR;
        PyType_Modified(type);
    }
}
#else
#define SET_VECTORCALL(m, function) ((void)0)
#define TYPE_VECTORCALL_OFFSET(record) 0
#define TYPE_FLAGS_METHOD 0
static inline void keep_binding_for_flags(PyTypeObject *, int)
{
}
#endif


// This module's own type record; it is used only when no other module of
// the process has published one under the same name first.
extern PyTypeObject method_object_type_record;

PyTypeObject *fetch_shared_type(PyTypeObject *type);

PyObject *method_object_new(PyTypeObject *type, PyMethodDef *method_def, int flags,
                            PyObject *qualname, PyObject *closure, PyObject *module,
                            PyObject *globals, PyObject *code);

#endif
