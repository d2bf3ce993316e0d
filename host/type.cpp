// Types made at run time. Python 3 makes the method-object type from a
// PyType_Spec in each interpreter; what a PyType_Spec cannot say on every version (the
// offsets, refusing instantiation) is set here once it is made. The type
// names no module: it is published for every module of its interpreter
// that uses the name, and a module it kept would outlive a failed import.
#include "host/host.h"
#include "host/private_api.h"

#if TAVOLEN_HEAP_TYPES

// A PyType_Spec states offsets by special members only from 3.9 (3.12 for all
// three); set directly, they mean the same on every version. The vector
// call flag goes with its offset, so the type is never seen without it.
static void set_offsets(PyTypeObject *type, const HostTypeOffsets *offsets)
{
    type->tp_weaklistoffset = offsets->weaklist;
    type->tp_dictoffset = offsets->dict;
#if TAVOLEN_HAS_VECTORCALL
    if (offsets->vectorcall != 0) {
        type->tp_vectorcall_offset = offsets->vectorcall;
        type->tp_flags |= host_vectorcall_type_flag;
    }
#endif
}

// Like a static type of the host: Python code can neither make instances
// (from 3.10 the flags say so; before, a type made by PyType_FromSpec inherits
// object's constructor) nor set attributes of the type.
static void close_type(PyTypeObject *type)
{
#if TAVOLEN_PY310
    type->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
#endif
    type->tp_new = NULL;
}

PyTypeObject *host_type_from_spec(PyType_Spec *type_spec, const HostTypeOffsets *offsets,
                                  const char *name)
{
    PyObject *made = PyType_FromSpec(type_spec);
    if (made == NULL)
        return NULL;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(made);
    // The PyType_Spec's name says the module ('builtins', as a static type of a
    // dotless name shows; without one the host warns that the type has no
    // __module__); messages name the type as that static type did.
    type->tp_name = name;
    set_offsets(type, offsets);
    close_type(type);
    PyType_Modified(type);
    return type;
}

#endif

// From 3.8 the allocator takes the instance's reference to a heap type.
void host_hold_instance_type(PyTypeObject *type)
{
#if !TAVOLEN_PY38
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE))
        Py_INCREF(type);
#else
    (void)type;
#endif
}

void host_release_instance_type(PyTypeObject *type)
{
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE))
        Py_DECREF(type);
}
