// The code objects of traceback entries and the switch that puts the
// implementation's own positions into their names.
#include "tests/harness/harness_support.h"

#include <frameobject.h>
#include <string>

#include "module/module_state.h"

namespace {

// Checks the names, files and lines of traceback code objects, and when the implementation
// position is put into the name. The table-driven tests here build code objects directly. The
// later ones leave an exception pending, then call traceback_implementation_line or
// add_traceback_entry. They change a flag on the runtime module and the pointer in
// reporting_context, both shared by the whole process, so PositionSwitchTest saves and restores
// them. raise_pending has to run before the checked call and still_pending after it, because
// still_pending takes the exception away.
struct CodeCase {
    const char *label;
    const char *function_name;
    // 0 means no position: the expected name is then the function name alone, with no parentheses.
    int implementation_line;
    int line;
    // Ends up as co_filename only; the file inside the parentheses of the name does not follow it,
    // as the "elsewhere" row shows.
    const char *file_label;
    const char *expected_name;
};

const CodeCase code_cases[] = {
    {"with_position", "tavolen.tavolen.get_model_index", 20123, 18, "tavolen",
     "tavolen.tavolen.get_model_index (build\\tavolen:20123)"},
    {"without_position", "init tavolen", 0, 2, "tavolen", "init tavolen"},
    {"label_is_the_file_name", "site", 7, 99, "elsewhere", "site (build\\tavolen:7)"},
};

class TracebackCodeTest : public PythonTest,
                          public ::testing::WithParamInterface<const CodeCase *> {};

TEST_P(TracebackCodeTest, name_file_and_line)
{
    const CodeCase &c = *GetParam();
    PyCodeObject *code =
        make_traceback_code(&harness_state()->reporting, c.function_name, c.implementation_line, c.line, c.file_label);
    ASSERT_NE(code, nullptr);
    PyObject *code_object = reinterpret_cast<PyObject *>(code);
    EXPECT_EQ(text_attribute(code_object, "co_name"), c.expected_name);
    EXPECT_EQ(text_attribute(code_object, "co_filename"), c.file_label);
    EXPECT_EQ(integer_attribute(code_object, "co_firstlineno"), c.line);
    EXPECT_EQ(integer_attribute(code_object, "co_argcount"), 0);
    // An empty line table maps every position to the first line, the one
    // before the first instruction (where a new frame stands) included.
    // 3.10's empty code has no instruction at all, so no line at offset 0.
#if !TAVOLEN_PY310 || TAVOLEN_PY311
    EXPECT_EQ(PyCode_Addr2Line(code, 0), c.line);
#endif
    EXPECT_EQ(PyCode_Addr2Line(code, -1), c.line);
    Py_DECREF(code);
}

INSTANTIATE_TEST_SUITE_P(Codes, TracebackCodeTest, ::testing::ValuesIn(case_pointers(code_cases)),
                         case_label<CodeCase>);

/* ---- the position switch ---- */

// A pending exception with a traceback of its own, so the tests can see
// that reading the switch hands back exactly what was pending.
struct PendingException {
    // Owned references from raise_pending until still_pending clears them. Holding them keeps the
    // objects alive, so no new object can reuse an address and pass the pointer comparison by
    // accident.
    PyObject *type, *value, *traceback;
};

::testing::AssertionResult raise_pending(PyObject *ns, PendingException *pending)
{
    PyObject *result = PyRun_String("raise RuntimeError('being reported')", Py_file_input, ns, ns);
    if (result != NULL || !PyErr_ExceptionMatches(PyExc_RuntimeError)) {
        Py_XDECREF(result);
        return ::testing::AssertionFailure() << "the snippet did not raise";
    }
    // Fetching hands over one reference to each object and restoring gives one back, so the
    // increments in between pay for the copies kept in pending.
    PyErr_Fetch(&pending->type, &pending->value, &pending->traceback);
    Py_XINCREF(pending->type);
    Py_XINCREF(pending->value);
    Py_XINCREF(pending->traceback);
    PyErr_Restore(pending->type, pending->value, pending->traceback);
    return ::testing::AssertionSuccess();
}

// Takes the pending exception and compares it with what was raised.
::testing::AssertionResult still_pending(PendingException *pending)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Compared by identity, so an equal exception raised anew or a replaced traceback counts as a
    // change. This must come before the references are cleared below.
    bool same = type == pending->type && value == pending->value &&
                traceback == pending->traceback;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    Py_CLEAR(pending->type);
    Py_CLEAR(pending->value);
    Py_CLEAR(pending->traceback);
    if (!same)
        return ::testing::AssertionFailure() << "the pending exception was changed";
    return ::testing::AssertionSuccess();
}

// Keeps the switch of the running process as it was found.
class PositionSwitchTest : public CodeCacheTest {
protected:
    // An owned reference, unlike saved_runtime, which is a plain copy of the pointer and is never
    // released here.
    PyObject *saved_flag = nullptr;  // NULL when absent
    PyObject *saved_runtime = nullptr;

    void SetUp() override
    {
        CodeCacheTest::SetUp();
        saved_runtime = harness_state()->reporting.runtime_module;
        ASSERT_NE(saved_runtime, nullptr);
        saved_flag = PyObject_GetAttr(saved_runtime, harness_state()->reporting.flag_name);
        if (saved_flag == NULL)
            PyErr_Clear();
    }

    void TearDown() override
    {
        harness_state()->reporting.runtime_module = saved_runtime;
        if (saved_flag != NULL) {
            PyObject_SetAttr(saved_runtime, harness_state()->reporting.flag_name, saved_flag);
            Py_CLEAR(saved_flag);
        } else if (PyObject_DelAttr(saved_runtime, harness_state()->reporting.flag_name) < 0) {
            PyErr_Clear();
        }
        CodeCacheTest::TearDown();
    }
};

struct SwitchCase {
    const char *label;
    const char *value_source;  // expression for the flag, NULL to delete it
    bool positions_on;
};

// The flag is judged by its truth value, not by being True: 1 and 'on' switch positions on. A
// value whose truth test raises counts as off, and its ValueError must not replace the pending
// RuntimeError.
const SwitchCase switch_cases[] = {
    {"absent", NULL, false},
    {"false", "False", false},
    {"true", "True", true},
    {"one", "1", true},
    {"zero", "0", false},
    {"text", "'on'", true},
    {"empty_text", "''", false},
    {"raising_truth", "Raising()", false},
};

class SwitchTest : public PositionSwitchTest,
                   public ::testing::WithParamInterface<const SwitchCase *> {};

TEST_P(SwitchTest, flag_decides_and_the_pending_exception_survives)
{
    const SwitchCase &c = *GetParam();
    PyObject *runtime = harness_state()->reporting.runtime_module;
    PyObject *name = harness_state()->reporting.flag_name;
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    ASSERT_TRUE(run_python(ns,
                           "class Raising(object):\n"
                           "    def __bool__(self):\n"
                           "        raise ValueError('no truth')\n"
                           "    __nonzero__ = __bool__\n"));
    if (c.value_source != NULL) {
        PyObject *value = PyRun_String(c.value_source, Py_eval_input, ns, ns);
        ASSERT_NE(value, nullptr);
        ASSERT_EQ(PyObject_SetAttr(runtime, name, value), 0);
        Py_DECREF(value);
    } else if (PyObject_DelAttr(runtime, name) < 0) {
        PyErr_Clear();
    }
    PendingException pending;
    ASSERT_TRUE(raise_pending(ns, &pending));

    int result = traceback_implementation_line(&harness_state()->reporting, 31337);

    EXPECT_TRUE(still_pending(&pending));
    EXPECT_EQ(result, c.positions_on ? 31337 : 0);
    if (c.value_source == NULL) {
        // An absent flag is created switched off.
        PyObject *created = PyObject_GetAttr(runtime, name);
        EXPECT_EQ(created, Py_False);
        Py_XDECREF(created);
        PyErr_Clear();
    }
    Py_DECREF(ns);
}

INSTANTIATE_TEST_SUITE_P(Flag, SwitchTest, ::testing::ValuesIn(case_pointers(switch_cases)),
                         case_label<SwitchCase>);

// Before the runtime module exists there is no switch to read: positions
// count as on, and nothing may be touched.
TEST_F(PositionSwitchTest, without_runtime_module_positions_are_on)
{
    ASSERT_EQ(PyObject_SetAttr(harness_state()->reporting.runtime_module, harness_state()->reporting.flag_name,
                               Py_False),
              0);
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    PendingException pending;
    ASSERT_TRUE(raise_pending(ns, &pending));
    harness_state()->reporting.runtime_module = NULL;

    EXPECT_EQ(traceback_implementation_line(&harness_state()->reporting, 10042), 10042);
    EXPECT_TRUE(still_pending(&pending));
    Py_DECREF(ns);
}

TEST_F(PositionSwitchTest, without_runtime_module_entries_carry_the_position)
{
    harness_state()->reporting.runtime_module = NULL;
    PyErr_SetString(PyExc_ImportError, "init failed");

    add_traceback_entry(&harness_state()->reporting, "init tavolen", 10042, 2, failure_file_label);

    EntryShown shown;
    ASSERT_TRUE(take_newest_entry(&shown));
    EXPECT_EQ(shown.type, PyExc_ImportError);
    EXPECT_EQ(shown.name, "init tavolen (build\\tavolen:10042)");
    EXPECT_EQ(shown.line, 2);
    EXPECT_EQ(shown.frame_line, 2) << "the frame shows the line, never the key";
    ASSERT_EQ(harness_cache().count, 1);
    EXPECT_EQ(harness_cache().entries[0].key, -10042);
}

}  // namespace
