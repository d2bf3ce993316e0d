// What only C callers reach: method objects of the shared type made by
// another module (a defaults block, a documented definition, other calling
// conventions), traceback entries without an implementation position, the
// cache keys next to zero, and the interpreters of one process.
#include "tests/harness/harness_support.h"

#include <frameobject.h>
#include <string>
#include <vector>

#include "host/host.h"
#include "module/module_state.h"

namespace {

/* ---- the defaults block ---- */

// A fresh list per entry: shared constants would hide a count that moved.
struct DefaultsObjects {
    static const int distinct = 3;
    PyObject *entries[distinct];
    PyObject *outsider;  // sits in the slot past the owned ones, not owned
};

bool make_defaults_objects(DefaultsObjects *objects)
{
    *objects = DefaultsObjects();
    for (PyObject *&entry : objects->entries) {
        entry = PyList_New(0);
        if (entry == NULL)
            return false;
    }
    objects->outsider = PyList_New(0);
    return objects->outsider != NULL;
}

void release_defaults_objects(DefaultsObjects *objects)
{
    for (PyObject *entry : objects->entries)
        Py_XDECREF(entry);
    Py_XDECREF(objects->outsider);
    *objects = DefaultsObjects();
}

struct BlockCase {
    const char *label;
    int count;  // owned entries; entry i holds entries[i % distinct]
};

// The last block is too large for the small-object allocator, so it comes
// from the system one: a walk that starts before the block or ends past it
// reads the allocator's header or its guard zone.
const BlockCase block_cases[] = {
    {"one_entry", 1},
    {"three_entries", 3},
    {"system_allocated_block", 128},
};

// Gives `op` the block another module's method object carries: `count`
// owned entries and one slot more holding the outsider, which the object
// must neither release nor report.
::testing::AssertionResult attach_block(PyObject *op, const DefaultsObjects &objects, int count)
{
    PyObject **block =
        static_cast<PyObject **>(PyObject_Malloc((count + 1) * sizeof(PyObject *)));
    if (block == NULL)
        return ::testing::AssertionFailure() << "cannot allocate the block";
    for (int i = 0; i < count; i++) {
        block[i] = objects.entries[i % DefaultsObjects::distinct];
        Py_INCREF(block[i]);
    }
    block[count] = objects.outsider;
    as_method(op)->defaults = block;
    as_method(op)->defaults_count = count;
    return ::testing::AssertionSuccess();
}

int holders_of(int count, int which)
{
    int holders = 0;
    for (int i = 0; i < count; i++)
        holders += i % DefaultsObjects::distinct == which;
    return holders;
}

class DefaultsBlockTest : public MethodObjectTest,
                          public ::testing::WithParamInterface<const BlockCase *> {
protected:
    DefaultsObjects objects = {};

    void SetUp() override
    {
        MethodObjectTest::SetUp();
        ASSERT_TRUE(make_defaults_objects(&objects));
        // A second reference: releasing the outsider by mistake must show
        // as a count, not free it under the test.
        Py_INCREF(objects.outsider);
    }

    void TearDown() override
    {
        Py_XDECREF(objects.outsider);
        release_defaults_objects(&objects);
        MethodObjectTest::TearDown();
    }
};

TEST_P(DefaultsBlockTest, dealloc_releases_every_owned_entry_and_nothing_more)
{
    const BlockCase &c = *GetParam();
    Py_ssize_t before[DefaultsObjects::distinct];
    for (int k = 0; k < DefaultsObjects::distinct; k++)
        before[k] = Py_REFCNT(objects.entries[k]);
    Py_ssize_t outsider_before = Py_REFCNT(objects.outsider);
    PyObject *op = make_method(probe_definition(METH_VARARGS), 0);
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(attach_block(op, objects, c.count));
    EXPECT_EQ(Py_REFCNT(objects.entries[0]), before[0] + holders_of(c.count, 0));

    Py_DECREF(op);

    for (int k = 0; k < DefaultsObjects::distinct; k++)
        EXPECT_EQ(Py_REFCNT(objects.entries[k]), before[k]) << "entry object " << k;
    EXPECT_EQ(Py_REFCNT(objects.outsider), outsider_before)
        << "the slot past the count is not the object's";
}

TEST_P(DefaultsBlockTest, collector_sees_every_owned_entry_once)
{
    const BlockCase &c = *GetParam();
    PyObject *op = make_method(probe_definition(METH_VARARGS), 0);
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(attach_block(op, objects, c.count));
    PyObject *gc = PyImport_ImportModule("gc");
    ASSERT_NE(gc, nullptr);

    PyObject *referents = PyObject_CallMethod(gc, const_cast<char *>("get_referents"),
                                              const_cast<char *>("(O)"), op);

    Py_DECREF(gc);
    ASSERT_NE(referents, nullptr);
    ASSERT_TRUE(PyList_Check(referents));
    int seen[DefaultsObjects::distinct] = {};
    int outsider_seen = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(referents); i++) {
        PyObject *item = PyList_GET_ITEM(referents, i);
        for (int k = 0; k < DefaultsObjects::distinct; k++)
            seen[k] += item == objects.entries[k];
        outsider_seen += item == objects.outsider;
    }
    for (int k = 0; k < DefaultsObjects::distinct; k++)
        EXPECT_EQ(seen[k], holders_of(c.count, k)) << "entry object " << k;
    EXPECT_EQ(outsider_seen, 0) << "the slot past the count is not the object's";
    Py_DECREF(referents);
    Py_DECREF(op);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DefaultsBlockTest, ::testing::ValuesIn(case_pointers(block_cases)),
                         case_label<BlockCase>);

/* ---- the doc text of a documented definition ---- */

struct DocCase {
    const char *label;
    const char *doc;
    bool readable;  // false: every read raises UnicodeDecodeError
};

const DocCase doc_cases[] = {
    {"plain", "Records the call and returns a new list.", true},
    {"several_lines", "probe()\n\nRecords the call.\n", true},
#if TAVOLEN_PY3
    // Python 3 decodes the definition's bytes as UTF-8; these are not.
    {"undecodable", "caf\xe9 \xff", false},
#endif
};

class DocTextTest : public MethodObjectTest,
                    public ::testing::WithParamInterface<const DocCase *> {};

PyMethodDef documented_def;

TEST_P(DocTextTest, doc_comes_from_the_definition_and_is_kept)
{
    const DocCase &c = *GetParam();
    documented_def = *probe_definition(METH_NOARGS);
    documented_def.ml_doc = c.doc;
    PyObject *op = make_method(&documented_def, 0);
    ASSERT_NE(op, nullptr);

    if (!c.readable) {
        for (int attempt = 1; attempt <= 2; attempt++) {
            PyObject *doc = PyObject_GetAttrString(op, "__doc__");
            EXPECT_EQ(doc, nullptr) << "attempt " << attempt;
            Py_XDECREF(doc);
            EXPECT_TRUE(take_exception(PyExc_UnicodeDecodeError, NULL)) << "attempt " << attempt;
            EXPECT_EQ(as_method(op)->doc, nullptr) << "a failed read keeps nothing";
        }
        Py_DECREF(op);
        return;
    }
    PyObject *first = PyObject_GetAttrString(op, "__doc__");
    PyObject *second = PyObject_GetAttrString(op, "__doc__");
    ASSERT_NE(first, nullptr) << "the read must give the text, not fail";
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(is_text(first));
    EXPECT_EQ(object_text(first), c.doc);
    EXPECT_EQ(second, first) << "the text is made once and kept";
    EXPECT_EQ(as_method(op)->doc, first);
    Py_DECREF(first);
    Py_DECREF(second);
    EXPECT_EQ(Py_REFCNT(as_method(op)->doc), 1) << "only the object holds its doc text";
    Py_DECREF(op);
}

INSTANTIATE_TEST_SUITE_P(Definitions, DocTextTest, ::testing::ValuesIn(case_pointers(doc_cases)),
                         case_label<DocCase>);

/* ---- keyword calls of other conventions ---- */

struct KeywordCallCase {
    const char *label;
    int flags;
    int ml_flags;
    const char *args_source;  // the positionals; the first is self under the native-class flag
    const char *call_source;  // the same call as Python code writes it
};

// Where the host has vector calls, each of these packs the caller's
// keywords into a dict of its own for the entry.
const KeywordCallCase keyword_call_cases[] = {
    {"keywords_entry", 0, METH_VARARGS | METH_KEYWORDS, "(first,)",
     "method(first, key=value, more=other)"},
    {"keywords_entry_no_positional", 0, METH_VARARGS | METH_KEYWORDS, "()",
     "method(key=value, more=other)"},
    {"native_class_keywords", NATIVE_CLASS_METHOD, METH_VARARGS | METH_KEYWORDS,
     "(first, second)", "method(first, second, key=value, more=other)"},
#if TAVOLEN_PY3
    {"native_class_vector", NATIVE_CLASS_METHOD, METH_FASTCALL | METH_KEYWORDS,
     "(first, second)", "method(first, second, key=value, more=other)"},
#endif
};

enum KeywordRoute { by_generic_call, by_python_code };
const KeywordRoute keyword_routes[] = {by_generic_call, by_python_code};

class KeywordCallTest : public MethodObjectTest,
                        public ::testing::WithParamInterface<const KeywordCallCase *> {};

TEST_P(KeywordCallTest, keyword_values_come_back_after_the_call)
{
    const KeywordCallCase &c = *GetParam();
    PyObject *op = make_method(probe_definition(c.ml_flags), c.flags);
    ASSERT_NE(op, nullptr);
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    ASSERT_EQ(PyDict_SetItemString(ns, "method", op), 0);
    ASSERT_TRUE(run_python(ns,
                           "first, second = [], []\n"
                           "value, other = [], []\n"));
    PyObject *value = namespace_item(ns, "value");
    PyObject *other = namespace_item(ns, "other");
    PyObject *first = namespace_item(ns, "first");
    std::string statement = std::string("result = ") + c.call_source + "\n";
    for (KeywordRoute route : keyword_routes) {
        SCOPED_TRACE(route == by_generic_call ? "through the generic call" : "from Python code");
        Py_ssize_t value_count = Py_REFCNT(value);
        Py_ssize_t other_count = Py_REFCNT(other);
        Py_ssize_t first_count = Py_REFCNT(first);

        if (route == by_python_code) {
            ASSERT_TRUE(run_python(ns, statement.c_str()));
            ASSERT_EQ(PyDict_DelItemString(ns, "result"), 0);
        } else {
            PyObject *args = PyRun_String(c.args_source, Py_eval_input, ns, ns);
            PyObject *kwargs =
                PyRun_String("{'key': value, 'more': other}", Py_eval_input, ns, ns);
            ASSERT_TRUE(args && kwargs);
            PyObject *result = PyObject_Call(op, args, kwargs);
            EXPECT_NE(result, nullptr);
            Py_XDECREF(result);
            Py_DECREF(args);
            Py_DECREF(kwargs);
        }

        ASSERT_EQ(entry_record.calls, 1);
        ASSERT_NE(entry_record.kwargs, nullptr);
        EXPECT_EQ(PyDict_GetItemString(entry_record.kwargs, "key"), value);
        EXPECT_EQ(PyDict_GetItemString(entry_record.kwargs, "more"), other);
        EXPECT_EQ(entry_record.self, c.flags & NATIVE_CLASS_METHOD ? first : op);
        reset_entry_record();
        EXPECT_EQ(Py_REFCNT(value), value_count) << "keyword value";
        EXPECT_EQ(Py_REFCNT(other), other_count) << "second keyword value";
        EXPECT_EQ(Py_REFCNT(first), first_count) << "first positional";
    }
    Py_DECREF(ns);
    Py_DECREF(op);
}

INSTANTIATE_TEST_SUITE_P(Conventions, KeywordCallTest,
                         ::testing::ValuesIn(case_pointers(keyword_call_cases)),
                         case_label<KeywordCallCase>);

/* ---- traceback entries ---- */

// Keeps the position switch of the running process as it was found.
class EntrySwitchTest : public CodeCacheTest {
protected:
    PyObject *runtime = nullptr;
    PyObject *flag_name = nullptr;
    PyObject *saved_flag = nullptr;  // NULL when absent

    void SetUp() override
    {
        CodeCacheTest::SetUp();
        runtime = harness_state()->reporting.runtime_module;
        flag_name = harness_state()->reporting.flag_name;
        ASSERT_TRUE(runtime != NULL && flag_name != NULL);
        saved_flag = PyObject_GetAttr(runtime, flag_name);
        if (saved_flag == NULL)
            PyErr_Clear();
    }

    void TearDown() override
    {
        if (saved_flag != NULL) {
            EXPECT_EQ(PyObject_SetAttr(runtime, flag_name, saved_flag), 0);
            Py_CLEAR(saved_flag);
        } else if (PyObject_DelAttr(runtime, flag_name) < 0) {
            PyErr_Clear();
        }
        CodeCacheTest::TearDown();
    }
};

// A switch that counts how often its truth is asked and says "on".
const char counting_switch[] =
    "class CountingSwitch(object):\n"
    "    asked = 0\n"
    "    def __bool__(self):\n"
    "        CountingSwitch.asked += 1\n"
    "        return True\n"
    "    __nonzero__ = __bool__\n"
    "switch = CountingSwitch()\n";

struct EntryCase {
    const char *label;
    int implementation_line;
    int line;
    int asked;         // times the switch is read
    const char *name;  // what the entry's code object is named
    int key;           // the entry's cache key
};

const EntryCase entry_cases[] = {
    // No implementation position to show: the switch is not even read.
    {"without_position", 0, 17, 0, "harness.site", 17},
    {"position_one", 1, 17, 1, "harness.site (build\\tavolen:1)", -1},
};

class EntryTest : public EntrySwitchTest,
                  public ::testing::WithParamInterface<const EntryCase *> {};

TEST_P(EntryTest, switch_is_read_only_for_a_position)
{
    const EntryCase &c = *GetParam();
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    ASSERT_TRUE(run_python(ns, counting_switch));
    ASSERT_EQ(PyObject_SetAttr(runtime, flag_name, namespace_item(ns, "switch")), 0);
    PyErr_SetString(PyExc_ValueError, "reported");

    add_traceback_entry(&harness_state()->reporting, "harness.site", c.implementation_line, c.line, failure_file_label);

    EntryShown shown;
    EXPECT_TRUE(take_newest_entry(&shown));
    EXPECT_EQ(shown.type, PyExc_ValueError);
    EXPECT_EQ(shown.name, c.name);
    EXPECT_EQ(shown.line, c.line);
    std::string asked = "CountingSwitch.asked == " + std::to_string(c.asked);
    EXPECT_TRUE(python_true(ns, asked.c_str()));
    EXPECT_EQ(harness_cache().count, 1);
    if (harness_cache().count == 1) {
        EXPECT_EQ(harness_cache().entries[0].key, c.key);
    }
    Py_DECREF(ns);
}

INSTANTIATE_TEST_SUITE_P(Positions, EntryTest, ::testing::ValuesIn(case_pointers(entry_cases)),
                         case_label<EntryCase>);

// An entry without a position must not create an absent switch either.
TEST_F(EntrySwitchTest, entry_without_position_leaves_an_absent_switch_absent)
{
    if (PyObject_DelAttr(runtime, flag_name) < 0)
        PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "reported");

    add_traceback_entry(&harness_state()->reporting, "harness.site", 0, 5, failure_file_label);

    EXPECT_TRUE(take_exception(PyExc_ValueError, "reported"));
    PyObject *created = PyObject_GetAttr(runtime, flag_name);
    EXPECT_EQ(created, nullptr) << "the switch was read";
    Py_XDECREF(created);
    PyErr_Clear();
}

// The keys next to 0, which is the one key never cached.
struct NearZeroCase {
    const char *label;
    int key;
};

const NearZeroCase near_zero_cases[] = {
    {"implementation_line_one", -1},
    {"line_one", 1},
};

class NearZeroKeyTest : public CodeCacheTest,
                        public ::testing::WithParamInterface<const NearZeroCase *> {};

TEST_P(NearZeroKeyTest, cached_code_object_is_found_again)
{
    const NearZeroCase &c = *GetParam();
    PyCodeObject *code = PyCode_NewEmpty("harness", "site", 1);
    ASSERT_NE(code, nullptr);

    code_cache_insert(&harness_cache(), c.key, "site", code);
    PyCodeObject *found = code_cache_find(&harness_cache(), c.key, "site");
    PyCodeObject *other_name = code_cache_find(&harness_cache(), c.key, "other");

    EXPECT_EQ(found, code);
    EXPECT_EQ(other_name, nullptr);
    Py_XDECREF(found);
    Py_DECREF(code);
}

INSTANTIATE_TEST_SUITE_P(Keys, NearZeroKeyTest, ::testing::ValuesIn(case_pointers(near_zero_cases)),
                         case_label<NearZeroCase>);

// Making an entry's code object keeps nothing else alive: on Python 3 the
// code is made from characters, so texts left behind would be reachable by
// nothing, and only the allocator's count of live blocks shows them.
struct MadeCodeCase {
    const char *label;
    int implementation_line;
};

const MadeCodeCase made_code_cases[] = {
    {"plain_name", 0},
    {"name_with_position", 4242},
};

class MadeCodeTest : public PythonTest,
                     public ::testing::WithParamInterface<const MadeCodeCase *> {};

TEST_P(MadeCodeTest, making_and_dropping_entry_code_keeps_nothing)
{
    const MadeCodeCase &c = *GetParam();
    const char *function_name = "harness.leak_probe";
#if TAVOLEN_PY3
    PyObject *getallocatedblocks = PySys_GetObject("getallocatedblocks");  // borrowed
    ASSERT_NE(getallocatedblocks, nullptr);
    const int rounds = 200;
    Py_ssize_t grown = 0;
    // The first pass warms the host's caches (interned names and the like).
    for (int pass = 0; pass < 2; pass++) {
        PyObject *before = PyObject_CallObject(getallocatedblocks, NULL);
        ASSERT_NE(before, nullptr);
        Py_ssize_t start = PyLong_AsSsize_t(before);
        Py_DECREF(before);
        for (int i = 0; i < rounds; i++) {
            PyCodeObject *code = make_traceback_code(&harness_state()->reporting, function_name, c.implementation_line, 9,
                                                     failure_file_label);
            ASSERT_NE(code, nullptr);
            Py_DECREF(code);
        }
        PyObject *after = PyObject_CallObject(getallocatedblocks, NULL);
        ASSERT_NE(after, nullptr);
        grown = PyLong_AsSsize_t(after) - start;
        Py_DECREF(after);
    }
    // Leaving either text behind would be one block per code object.
    EXPECT_LT(grown, rounds) << "live blocks grew by " << grown << " over " << rounds
                             << " code objects";
#else
    // Python 2's code object holds the two texts themselves, and nothing
    // else may.
    PyCodeObject *code =
        make_traceback_code(&harness_state()->reporting, function_name, c.implementation_line, 9, failure_file_label);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(Py_REFCNT(code->co_name), 1);
    EXPECT_EQ(Py_REFCNT(code->co_filename), 1);
    Py_DECREF(code);
#endif
}

INSTANTIATE_TEST_SUITE_P(Codes, MadeCodeTest, ::testing::ValuesIn(case_pointers(made_code_cases)),
                         case_label<MadeCodeCase>);

/* ---- the interpreters of one process ---- */

// Seen from a second interpreter, the main one is still the first of the
// process; Python 2 takes the built-ins of the copied namespace from it.
TEST_F(PythonTest, second_interpreter_finds_the_main_one)
{
    PyThreadState *main_state = PyThreadState_Get();
    PyInterpreterState *main_interpreter = host_current_interpreter();
    PyObject *main_builtins = PyImport_AddModule(host_builtins_module_name);  // borrowed
    ASSERT_NE(main_builtins, nullptr);
    PyThreadState *second = Py_NewInterpreter();
    ASSERT_NE(second, nullptr);

    PyInterpreterState *seen_main = host_main_interpreter();
    PyInterpreterState *seen_current = host_current_interpreter();
    PyObject *builtins = host_builtin_module();  // borrowed
    PyObject *own_builtins = PyImport_AddModule(host_builtins_module_name);
    bool pending = PyErr_Occurred() != NULL;
    PyErr_Clear();

    Py_EndInterpreter(second);
    PyThreadState_Swap(main_state);
    EXPECT_FALSE(pending);
    EXPECT_EQ(seen_main, main_interpreter);
    EXPECT_NE(seen_current, main_interpreter);
    ASSERT_NE(own_builtins, main_builtins) << "each interpreter has its own built-ins";
#if TAVOLEN_PY3
    EXPECT_EQ(builtins, own_builtins);
#else
    EXPECT_EQ(builtins, main_builtins);
#endif
    EXPECT_EQ(host_main_interpreter(), main_interpreter);
}

}  // namespace
