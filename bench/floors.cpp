// The floors the benchmark sets tavolen against: the same work written the
// plainest way in C. Two base classes with ordinary method descriptors call
// the override the standard way and build the dict with the exact loop
// (ExactBase) or into a dict sized for its items (SizedBase). Built with the
// benchmark only, never shipped.
#include <Python.h>

#include "host/versions.h"

#if TAVOLEN_PY3
#define TAVOLEN_FLOOR_INTEGER PyLong_FromSsize_t
#define TAVOLEN_FLOOR_INTERN PyUnicode_InternFromString
#define TAVOLEN_FLOOR_TEXT_EXACT PyUnicode_CheckExact
#else
#define TAVOLEN_FLOOR_INTEGER PyInt_FromSsize_t
#define TAVOLEN_FLOOR_INTERN PyString_InternFromString
#define TAVOLEN_FLOOR_TEXT_EXACT PyString_CheckExact
#endif

static PyObject *name_get_train_classes;
static PyObject *float_half;

// self.get_train_classes(), as an extension calls a method of its own.
static PyObject *train_classes_of(PyObject *self)
{
#if TAVOLEN_PY39
    return PyObject_CallMethodNoArgs(self, name_get_train_classes);
#else
    return PyObject_CallMethodObjArgs(self, name_get_train_classes, NULL);
#endif
}

static PyObject *item_at(PyObject *labels, Py_ssize_t i)
{
    if (PyList_CheckExact(labels) || PyTuple_CheckExact(labels)) {
        PyObject *item = PySequence_Fast_GET_ITEM(labels, i);
        Py_INCREF(item);
        return item;
    }
    return PySequence_GetItem(labels, i);
}

static int fill(PyObject *d, PyObject *labels, Py_ssize_t n, bool index)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *value = index ? TAVOLEN_FLOOR_INTEGER(i) : (Py_INCREF(float_half), float_half);
        PyObject *item = value != NULL ? item_at(labels, i) : NULL;
        int status = item != NULL ? PyDict_SetItem(d, item, value) : -1;
        Py_XDECREF(item);
        Py_XDECREF(value);
        if (status < 0)
            return -1;
    }
    return 0;
}

// Whether every label of an exact list or tuple hashes and compares
// without running code: the first pass a sized build needs.
static bool sizeable(PyObject *labels)
{
    if (!PyList_CheckExact(labels) && !PyTuple_CheckExact(labels))
        return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(labels); i++) {
        PyObject *item = PySequence_Fast_GET_ITEM(labels, i);
        PyTypeObject *tp = Py_TYPE(item);
        if (!TAVOLEN_FLOOR_TEXT_EXACT(item) && tp != &PyLong_Type && tp != &PyFloat_Type)
            return false;
    }
    return true;
}

static PyObject *mapping(PyObject *self, bool index, bool sized)
{
    PyObject *labels = train_classes_of(self), *d = NULL;
    if (labels == NULL)
        return NULL;
    Py_ssize_t n = PyObject_Size(labels);
    if (n >= 0)
        d = sized && sizeable(labels) ? _PyDict_NewPresized(n) : PyDict_New();
    if (d != NULL && fill(d, labels, n, index) < 0)
        Py_CLEAR(d);
    Py_DECREF(labels);
    return d;
}

static PyObject *exact_index(PyObject *self, PyObject *)
{
    return mapping(self, true, false);
}

static PyObject *exact_confidence(PyObject *self, PyObject *)
{
    return mapping(self, false, false);
}

static PyObject *sized_index(PyObject *self, PyObject *)
{
    return mapping(self, true, true);
}

static PyObject *sized_confidence(PyObject *self, PyObject *)
{
    return mapping(self, false, true);
}

static PyMethodDef exact_methods[] = {
    {"get_model_index", exact_index, METH_NOARGS, NULL},
    {"get_model_confidence", exact_confidence, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyMethodDef sized_methods[] = {
    {"get_model_index", sized_index, METH_NOARGS, NULL},
    {"get_model_confidence", sized_confidence, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

// The rest of each record is filled by ready(), before PyType_Ready.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject exact_base = {PyVarObject_HEAD_INIT(NULL, 0) "tavolen_floors.ExactBase"};
static PyTypeObject sized_base = {PyVarObject_HEAD_INIT(NULL, 0) "tavolen_floors.SizedBase"};

static int ready(PyObject *module, PyTypeObject *type, PyMethodDef *methods, const char *name)
{
    type->tp_basicsize = sizeof(PyObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type->tp_methods = methods;
    // object.__new__, inherited: instances of subclasses start as a user's do
    // (from 3.11 with their attribute values inline).
    type->tp_new = PyBaseObject_Type.tp_new;
    if (PyType_Ready(type) < 0)
        return -1;
    Py_INCREF(type);
    return PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(type));
}

static int fill_module(PyObject *module)
{
    name_get_train_classes = TAVOLEN_FLOOR_INTERN("get_train_classes");
    float_half = PyFloat_FromDouble(0.5);
    if (name_get_train_classes == NULL || float_half == NULL)
        return -1;
    if (ready(module, &exact_base, exact_methods, "ExactBase") < 0 ||
        ready(module, &sized_base, sized_methods, "SizedBase") < 0)
        return -1;
    return 0;
}

#if TAVOLEN_PY3
static PyModuleDef floors_module = {PyModuleDef_HEAD_INIT, "tavolen_floors", NULL, -1, NULL,
                                    NULL, NULL, NULL, NULL};

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_tavolen_floors(void)
{
    PyObject *module = PyModule_Create(&floors_module);
    if (module != NULL && fill_module(module) < 0)
        Py_CLEAR(module);
    return module;
}
#else
PyMODINIT_FUNC __attribute__((visibility("default"))) inittavolen_floors(void)
{
    PyObject *module = Py_InitModule("tavolen_floors", NULL);
    if (module != NULL)
        fill_module(module);
}
#endif
