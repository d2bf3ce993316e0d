// Snippet runner, exception checks, recording entries and the method
// fixture shared by the harness's test files.
#include "tests/harness/harness_support.h"

#include <cstring>
#include <frameobject.h>

#include "module/module_state.h"

/* ---- Python snippets and exceptions ---- */

PyObject *new_namespace(void)
{
    // The dict takes its own reference to the borrowed built-ins. If storing them fails, the dict
    // is dropped and the exception stays pending, so the caller gets either a complete namespace
    // or NULL.
    PyObject *ns = PyDict_New();
    if (ns != NULL && PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0)
        Py_CLEAR(ns);
    return ns;
}

std::string object_text(PyObject *obj)
{
    // This runs while failure messages are being built, so a failing str() is cleared rather than
    // passed on. Callers fetch the exception they are describing first, because the clearing here
    // would otherwise wipe it.
    PyObject *text = PyObject_Str(obj);
    if (text == NULL) {
        PyErr_Clear();
        return "<str() failed>";
    }
    // The characters are copied into the std::string before text is released, since they may live
    // inside that object.
    const char *chars = text_chars(text);
    std::string result = chars != NULL ? chars : "<str() not encodable>";
    if (chars == NULL)
        PyErr_Clear();
    Py_DECREF(text);
    return result;
}

// Takes whatever is pending and describes it for a failure message.
static std::string take_error_text(void)
{
    PyObject *type, *value, *traceback;
    // Fetching hands over three references and leaves nothing pending, so a failure message also
    // cleans up for the code that follows.
    PyErr_Fetch(&type, &value, &traceback);
    if (type == NULL)
        return "no exception set";
    // Before normalising, the value may still be a bare message or NULL instead of an instance. A
    // ValueError raised with "x" then reads "ValueError: x".
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = PyExceptionClass_Check(type) ? PyExceptionClass_Name(type) : "?";
    text += ": ";
    text += value != NULL ? object_text(value) : "";
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

::testing::AssertionResult run_python(PyObject *ns, const char *source)
{
    // One dict serves as both globals and locals, so names that the statements assign at top level
    // land in ns, where namespace_item and later snippets find them.
    PyObject *result = PyRun_String(source, Py_file_input, ns, ns);
    if (result == NULL)
        return ::testing::AssertionFailure() << take_error_text() << "\nin:\n" << source;
    Py_DECREF(result);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult python_true(PyObject *ns, const char *expression)
{
    PyObject *result = PyRun_String(expression, Py_eval_input, ns, ns);
    if (result == NULL)
        return ::testing::AssertionFailure() << take_error_text() << " in: " << expression;
    // The answer has three values: 1, 0, and -1 for a truth test that raised. The text is taken
    // only for 0, because with -1 an exception is pending that object_text could clear before
    // take_error_text reads it.
    int truth = PyObject_IsTrue(result);
    std::string shown = truth == 0 ? object_text(result) : "";
    Py_DECREF(result);
    if (truth < 0)
        return ::testing::AssertionFailure() << take_error_text() << " in: " << expression;
    if (truth == 0)
        return ::testing::AssertionFailure() << expression << " is false (" << shown << ")";
    return ::testing::AssertionSuccess();
}

PyObject *namespace_item(PyObject *ns, const char *name)
{
    // The reference belongs to ns, so the result is good only while ns still holds the item.
    return PyDict_GetItemString(ns, name);
}

::testing::AssertionResult take_exception(PyObject *expected_type, const char *expected_message,
                                          std::string *message)
{
    PyObject *type, *value, *traceback;
    // The exception is consumed whatever the verdict, so a mismatch does not also trip the check
    // in PythonTest::TearDown.
    PyErr_Fetch(&type, &value, &traceback);
    if (type == NULL)
        return ::testing::AssertionFailure() << "no exception pending";
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = value != NULL ? object_text(value) : "";
    std::string type_name = PyExceptionClass_Check(type) ? PyExceptionClass_Name(type) : "?";
    // Subclasses match too: a KeyError passes where LookupError is expected. This and the two
    // strings are worked out before the references are dropped, as the type may go away with them.
    bool matches = PyErr_GivenExceptionMatches(type, expected_type) != 0;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // Filled before the verdict, so the caller has the text even when the class is wrong. With no
    // exception pending, the function has already returned and message is untouched.
    if (message != nullptr)
        *message = text;
    if (!matches)
        return ::testing::AssertionFailure()
               << "expected " << PyExceptionClass_Name(expected_type) << ", got " << type_name
               << ": " << text;
    if (expected_message != nullptr && text != expected_message)
        return ::testing::AssertionFailure()
               << type_name << " says \"" << text << "\", expected \"" << expected_message << "\"";
    return ::testing::AssertionSuccess();
}

void PythonTest::SetUp()
{
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which takes
    // the stray exception so that the following test starts without it.
    ASSERT_EQ(PyErr_Occurred(), nullptr) << "an earlier test left an exception pending";
}

void PythonTest::TearDown()
{
    if (PyErr_Occurred() != NULL)
        ADD_FAILURE() << "exception left pending: " << take_error_text();
}

/* ---- reading what the interpreter lines spell differently ---- */

PyObject *attribute(PyObject *obj, const char *name)
{
    PyObject *value = PyObject_GetAttrString(obj, name);
    // take_error_text also clears the error, so callers can carry on after a NULL with nothing
    // pending.
    if (value == NULL)
        ADD_FAILURE() << "cannot read " << name << ": " << take_error_text();
    return value;
}

std::string text_attribute(PyObject *obj, const char *name)
{
    PyObject *value = attribute(obj, name);
    if (value == NULL)
        return "<unreadable>";
    std::string text;
    // The type is checked first because str() would turn nearly any object into text: an integer
    // attribute would pass as its digits and hide the wrong type.
    if (is_text(value)) {
        text = object_text(value);
    } else {
        ADD_FAILURE() << name << " is not text but " << Py_TYPE(value)->tp_name;
        text = "<not text>";
    }
    Py_DECREF(value);
    return text;
}

long integer_attribute(PyObject *obj, const char *name)
{
    PyObject *value = attribute(obj, name);
    if (value == NULL)
        return -1;
    long result = PyLong_AsLong(value);
    Py_DECREF(value);
    // PyLong_AsLong returns -1 both for a real -1 and for a failure; only a pending exception
    // tells them apart.
    if (result == -1 && PyErr_Occurred())
        ADD_FAILURE() << name << " is no integer: " << take_error_text();
    return result;
}

int frame_line(PyObject *frame)
{
#if TAVOLEN_PY3
    return PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame));
#else
    return reinterpret_cast<PyFrameObject *>(frame)->f_lineno;
#endif
}

bool take_newest_entry(EntryShown *shown)
{
    PyObject *type, *value, *traceback;
    // The fetched traceback is the head of the chain, which is the entry added last. Fetching also
    // clears the pending exception, so the attribute reads below run without one.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *frame = traceback != NULL ? attribute(traceback, "tb_frame") : NULL;
    PyObject *code = frame != NULL ? attribute(frame, "f_code") : NULL;
    // When the entry cannot be read, shown keeps its old contents, so callers must look at the
    // return value first.
    if (code != NULL) {
        *shown = {type, text_attribute(code, "co_name"),
                  integer_attribute(traceback, "tb_lineno"), frame_line(frame)};
    } else {
        ADD_FAILURE() << "the exception has no traceback entry to read";
    }
    Py_XDECREF(code);
    Py_XDECREF(frame);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // The code object was released above; its pointer is only compared with NULL here.
    return code != NULL;
}

bool is_gc_tracked(PyObject *op)
{
#if TAVOLEN_PY39
    return PyObject_GC_IsTracked(op) != 0;
#else
    return _PyObject_GC_IS_TRACKED(op);
#endif
}

bool is_immortal(PyObject *op)
{
#if TAVOLEN_PY312
    return _Py_IsImmortal(op);
#else
    (void)op;
    return false;
#endif
}

PyObject *weakref_target(PyObject *ref)
{
#if TAVOLEN_PY313
    // 3.13 hands out the referent only as a new reference.
    PyObject *target = NULL;
    // A dead referent is no error: the call returns 0 and sets target to NULL, which the release
    // below accepts.
    if (PyWeakref_GetRef(ref, &target) < 0) {
        ADD_FAILURE() << "not a weak reference: " << take_error_text();
        return NULL;
    }
    Py_XDECREF(target);  // the caller's own references keep it alive
    return target;
#else
    PyObject *target = PyWeakref_GET_OBJECT(ref);
    // The older interface reports a dead referent as None, which is turned into NULL so that both
    // branches answer alike.
    return target != Py_None ? target : NULL;
#endif
}

/* ---- recording native entries ---- */

EntryRecord entry_record = {0, NULL, NULL, NULL, -1, NULL};

void reset_entry_record(void)
{
    // Py_CLEAR empties the field before it drops the reference, so code run by a destructor cannot
    // meet a stale pointer in the record.
    Py_CLEAR(entry_record.self);
    Py_CLEAR(entry_record.arg);
    Py_CLEAR(entry_record.kwargs);
    Py_CLEAR(entry_record.result);
    entry_record.calls = 0;
    entry_record.arg_refcount = -1;
}

static void hold(PyObject **slot, PyObject *value)
{
    // The new value is retained and stored before the old one is released. If both are the same
    // object, as when one self is called twice, releasing first could destroy it. NULL is allowed
    // on either side.
    PyObject *old = *slot;
    Py_XINCREF(value);
    *slot = value;
    Py_XDECREF(old);
}

static PyObject *note_call(PyObject *self, PyObject *arg, PyObject *kwargs)
{
    // Read before the record holds the argument, which would add one.
    entry_record.arg_refcount = arg != NULL ? Py_REFCNT(arg) : -1;
    hold(&entry_record.self, self);
    hold(&entry_record.arg, arg);
    hold(&entry_record.kwargs, kwargs);
    entry_record.calls++;
    // A new list per call lets a test recognise by identity that the caller passed on this very
    // result. The record keeps one reference and the caller gets the other; if the list cannot be
    // made, the record holds NULL and the exception stays pending.
    PyObject *result = PyList_New(0);
    hold(&entry_record.result, result);
    return result;
}

PyObject *record_entry(PyObject *self, PyObject *arg)
{
    // Serves entries that take a tuple, a single item or nothing, since each gets just self and
    // one more parameter.
    return note_call(self, arg, NULL);
}

PyObject *record_keyword_entry(PyObject *self, PyObject *args, PyObject *kwargs)
{
    return note_call(self, args, kwargs);
}

#if TAVOLEN_PY3
PyObject *record_vector_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames)
{
    // The first positional's count as the entry got it, before the copies.
    Py_ssize_t first_count = nargs != 0 ? Py_REFCNT(args[0]) : -1;
    PyObject *positional = PyTuple_New(nargs);
    PyObject *keywords = NULL;
    if (positional == NULL)
        return NULL;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        // The arguments are borrowed from the caller, while PyTuple_SET_ITEM takes over a
        // reference, so one has to be added for the tuple.
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(positional, i, args[i]);
    }
    if (kwnames != NULL) {
        keywords = PyDict_New();
        for (Py_ssize_t i = 0; keywords != NULL && i < PyTuple_GET_SIZE(kwnames); i++) {
            // Keyword values follow the positionals in the same array. A call f(1, 2, k=3) arrives
            // with nargs 2, args {1, 2, 3} and kwnames ("k",), and is recorded as (1, 2) and {"k":
            // 3}.
            if (PyDict_SetItem(keywords, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                Py_CLEAR(keywords);
        }
        // Reached both when the dict could not be made and when an item could not be stored; the
        // loop stops as soon as keywords is NULL.
        if (keywords == NULL) {
            Py_DECREF(positional);
            return NULL;
        }
    }
    PyObject *result = note_call(self, positional, keywords);
    // note_call has just stored the count of the tuple built here, which says nothing about the
    // caller, so the first argument's own count replaces it.
    entry_record.arg_refcount = first_count;
    Py_DECREF(positional);
    Py_XDECREF(keywords);
    return result;
}
#endif

const char long_method_name[] =
    "a_method_name_that_runs_on_well_past_the_two_hundred_characters_that_messages_keep_"
    "of_it_so_that_the_cut_shows_in_the_text_of_the_error_and_nothing_of_the_tail_leaks_"
    "into_it_0123456789_0123456789_0123456789_0123456789_0123456789_the_end";
// sizeof counts the terminating zero as well, hence the minus one.
static_assert(sizeof(long_method_name) - 1 > 220, "the name must be longer than the cut");

static void fill_definition(PyMethodDef *def, const char *name, int ml_flags)
{
    def->ml_name = name;
    // The definition keeps keyword and vector entries behind the common
    // pointer type.
    def->ml_meth = record_entry;
    // The low four bits hold METH_VARARGS, METH_KEYWORDS, METH_NOARGS and METH_O. The mask lets
    // modifiers such as METH_CLASS through: 0x13 & 15 is 3 and matches, while METH_FASTCALL |
    // METH_KEYWORDS, 0x82, leaves 2 and does not.
    if ((ml_flags & 15) == (METH_VARARGS | METH_KEYWORDS))
        def->ml_meth = reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)(void)>(record_keyword_entry));
#if TAVOLEN_PY3
    if (is_fastcall_keywords(ml_flags))
        def->ml_meth = reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)(void)>(record_vector_entry));
#endif
    def->ml_flags = ml_flags;
    def->ml_doc = NULL;
}

// Static storage keeps the definitions valid after the functions below return. A second
// probe_definition call returns the same address, so it also changes what the first caller sees;
// the long name has a record of its own.
static PyMethodDef probe_def;
static PyMethodDef long_name_def;

PyMethodDef *probe_definition(int ml_flags)
{
    fill_definition(&probe_def, "probe", ml_flags);
    return &probe_def;
}

PyMethodDef *long_name_definition(int ml_flags)
{
    fill_definition(&long_name_def, long_method_name, ml_flags);
    return &long_name_def;
}

PyObject *MethodObjectTest::make_method(PyMethodDef *def, int flags, PyObject *closure,
                                        PyObject *module)
{
    // Checked before anything is created, so there is nothing to release when the table is full.
    if (watched_count == max_watched) {
        ADD_FAILURE() << "too many method objects in one test";
        return NULL;
    }
    PyObject *qualname = text_from_string("harness.probe");
    PyObject *globals = PyDict_New();
    PyObject *method = NULL;
    if (qualname != NULL && globals != NULL)
        method = method_object_new(harness_state()->method_object_type, def, flags, qualname,
                                   closure, module, globals, NULL);
    // These are this function's own references, dropped whether or not the method object was made.
    Py_XDECREF(qualname);
    Py_XDECREF(globals);
    if (method == NULL) {
        ADD_FAILURE() << "method_object_new failed";
        PyErr_Clear();
        return NULL;
    }
    // A weak reference does not add to the count, so watching a method neither keeps it alive nor
    // disturbs tests that count references.
    PyObject *ref = PyWeakref_NewRef(method, NULL);
    if (ref == NULL) {
        ADD_FAILURE() << "method objects must take weak references";
        PyErr_Clear();
        return method;
    }
    watched[watched_count++] = ref;
    return method;
}

void MethodObjectTest::TearDown()
{
    // The record may hold a method object, or arguments that lead to one, so it is emptied before
    // the check for survivors.
    reset_entry_record();
    // Snippets put method objects into classes, which live in cycles.
    PyGC_Collect();
    for (int i = 0; i < watched_count; i++) {
        PyObject *target = weakref_target(watched[i]);
        if (target != NULL)
            ADD_FAILURE() << "method object " << i << " is still alive with "
                          << Py_REFCNT(target) << " references";
        Py_DECREF(watched[i]);
    }
    watched_count = 0;
    PythonTest::TearDown();
}

/* ---- the imported module ---- */

ModuleState *harness_state(void)
{
    // Both lookups return borrowed references; sys.modules keeps the module alive, so nothing is
    // released here.
    PyObject *module = PyDict_GetItemString(PyImport_GetModuleDict(), "tavolen");
    return state_of_module(module);
}

CodeObjectCache &harness_cache(void)
{
    return harness_state()->reporting.code_cache;
}

static PyTypeObject *ready_record(const TypeMaker *maker)
{
    PyTypeObject *record = static_cast<PyTypeObject *>(maker->source);
    // Readying a type that is already ready does nothing and succeeds, so the same record can be
    // passed again.
    if (PyType_Ready(record) < 0)
        return NULL;
    // The record is static and not made here, so a reference is added to give the caller one of
    // its own.
    Py_INCREF(record);
    return record;
}

PyTypeObject *fetch_with_record(PyTypeObject *record)
{
    // The maker carries the record through its source field to ready_record. It lives on this
    // stack frame, so it is valid only during the call.
    TypeMaker maker = {record->tp_name, record->tp_basicsize, ready_record, record};
    return fetch_shared_type(&maker);
}

/* ---- the code-object cache ---- */

void CodeCacheTest::SetUp()
{
    PythonTest::SetUp();
    // Only the pointer and the counts are copied; the process's entries stay where they are with
    // their references. A fatal failure in PythonTest::SetUp returns from that function alone, so
    // the swap still happens and TearDown has a cache to restore.
    saved_cache = harness_cache();
    harness_cache() = CodeObjectCache{};
}

void CodeCacheTest::TearDown()
{
    code_cache_malloc_hook = PyMem_Malloc;
    code_cache_realloc_hook = PyMem_Realloc;
    // Each live entry owns its code object and possibly a frame. Slots from count onwards are not
    // looked at, as they may hold anything.
    for (int i = 0; i < harness_cache().count; i++) {
        Py_DECREF(harness_cache().entries[i].code_object);
        Py_XDECREF(harness_cache().entries[i].frame);
    }
    // Must come before the saved cache returns, or the process's array would be freed instead. A
    // test that cached nothing passes NULL, which PyMem_Free accepts.
    PyMem_Free(harness_cache().entries);
    harness_cache() = saved_cache;
    PythonTest::TearDown();
}
