// Shared pieces of the harness: running Python snippets, checking the
// pending exception, and method objects around recording native entries.
#ifndef TAVOLEN_HARNESS_SUPPORT_H
#define TAVOLEN_HARNESS_SUPPORT_H

#include <Python.h>

#include <gtest/gtest.h>
#include <cstddef>
#include <string>
#include <vector>

#include "host/spellings.h"
#include "module/module_state.h"
#include "runtime/method_object.h"
#include "runtime/traceback.h"

/* ---- the imported module ---- */

// The state of the tavolen module that harness_main imported (the
// process's one on Python 2), and its code-object cache.
ModuleState *harness_state(void);
CodeObjectCache &harness_cache(void);

// fetch_shared_type for a module whose own type is the static `record`,
// readied when it is published.
PyTypeObject *fetch_with_record(PyTypeObject *record);

/* ---- Python snippets and exceptions ---- */

// A fresh globals dict with the built-ins, so snippets can import and raise.
PyObject *new_namespace(void);

// Runs statements in `ns`; a failure carries the Python error text.
::testing::AssertionResult run_python(PyObject *ns, const char *source);

// Evaluates one expression in `ns` and tells whether it is true.
::testing::AssertionResult python_true(PyObject *ns, const char *expression);

// Borrowed item of `ns`, NULL when absent.
PyObject *namespace_item(PyObject *ns, const char *name);

// str(obj), or a marker when that fails (the failure is cleared).
std::string object_text(PyObject *obj);

// Takes the pending exception and checks its class and, when
// `expected_message` is given, its text; `message` receives the text.
::testing::AssertionResult take_exception(PyObject *expected_type,
                                          const char *expected_message,
                                          std::string *message = nullptr);

// Every test starts and must end without a pending exception.
class PythonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

/* ---- reading what the interpreter lines spell differently ---- */

// obj.name as a new reference; a failure fails the test and gives NULL.
PyObject *attribute(PyObject *obj, const char *name);

// obj.name as text or as an integer (-1 when it cannot be read). Code
// objects and frames are read this way: their records are opaque or
// unstable from 3.11.
std::string text_attribute(PyObject *obj, const char *name);
long integer_attribute(PyObject *obj, const char *name);

// The line a frame reports. Python 2 shows the frame's own field, which
// the traceback entry copies; Python 3 computes it from the code object.
int frame_line(PyObject *frame);

// What the newest entry of the pending exception's traceback shows. The
// exception is taken and released; `type` stays only for comparing with
// a built-in class. False, with a test failure, when it has no entry.
struct EntryShown {
    PyObject *type;
    std::string name;  // its code object's co_name
    long line;         // the traceback's tb_lineno
    int frame_line;    // the line its frame reports
};
bool take_newest_entry(EntryShown *shown);

bool is_gc_tracked(PyObject *op);

// Whether `op` is immortal (small constants from 3.12, readied static
// types from 3.13): its count never moves, so counting references to it
// shows nothing.
bool is_immortal(PyObject *op);

// The referent of a weak reference, or NULL once it is gone. Borrowed: the
// caller only compares it or reads its count.
PyObject *weakref_target(PyObject *ref);

/* ---- tables of cases ---- */

// Parameterised tests run over pointers into static case tables; each
// case names itself by its label.
template <typename Case, std::size_t N>
std::vector<const Case *> case_pointers(const Case (&cases)[N])
{
    std::vector<const Case *> pointers;
    for (const Case &c : cases)
        pointers.push_back(&c);
    return pointers;
}

template <typename Case>
std::string case_label(const ::testing::TestParamInfo<const Case *> &info)
{
    return info.param->label;
}

/* ---- recording native entries ---- */

// What the last native entry call received. The record holds references
// of its own, so the objects can be inspected after the call returned.
struct EntryRecord {
    int calls;
    PyObject *self;
    PyObject *arg;               // second parameter: tuple, item or NULL; a
                                 // vector entry's positionals as a new tuple
    PyObject *kwargs;            // third parameter of keyword entries; a vector
                                 // entry's keywords as a new dict, NULL for none
    Py_ssize_t arg_refcount;     // arg's count while the entry ran, -1 for NULL
    PyObject *result;            // the new list the entry returned
};

extern EntryRecord entry_record;

void reset_entry_record(void);

PyObject *record_entry(PyObject *self, PyObject *arg);
PyObject *record_keyword_entry(PyObject *self, PyObject *args, PyObject *kwargs);
#if TAVOLEN_PY3
PyObject *record_vector_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames);
#endif

// A static definition named "probe" (or a 250-character name) whose entry
// has the shape that `ml_flags` declares. Each call refills the same record.
PyMethodDef *probe_definition(int ml_flags);
PyMethodDef *long_name_definition(int ml_flags);
extern const char long_method_name[];

// Fixture for tests that make method objects: each one made through
// make_method is watched, and must be gone when the test ends, so a
// reference left behind by the code under test or by the test fails it.
class MethodObjectTest : public PythonTest {
protected:
    static const int max_watched = 16;
    PyObject *watched[max_watched] = {};
    int watched_count = 0;

    PyObject *make_method(PyMethodDef *def, int flags, PyObject *closure = nullptr,
                          PyObject *module = nullptr);
    void TearDown() override;
};

/* ---- the code-object cache ---- */

// Gives each test an empty cache of its own and puts the process's cache
// back afterwards, releasing what the test cached. The allocation hooks
// are reset too, so a test that makes them fail cannot leak that.
class CodeCacheTest : public PythonTest {
protected:
    CodeObjectCache saved_cache = {};
    void SetUp() override;
    void TearDown() override;
};

static inline MethodObject *as_method(PyObject *op)
{
    return reinterpret_cast<MethodObject *>(op);
}

#endif
