// fetch_shared_type: adopting a type another module published first,
// refusing what cannot be adopted, and publishing our own.
#include "tests/harness/harness_support.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "module/module_state.h"

namespace {

const char registry_name[] = "native_shared_types";
const char type_name[] = "native_function_or_method";

// A type record as a second module would bring it: static, unreadied,
// with the method record's size unless told otherwise.
void init_type_record(PyTypeObject *record, const char *name, Py_ssize_t size)
{
    *record = PyTypeObject();
    PyObject *head = reinterpret_cast<PyObject *>(record);
#if TAVOLEN_PY39
    Py_SET_REFCNT(head, 1);
    Py_SET_TYPE(head, &PyType_Type);
#else
    Py_REFCNT(head) = 1;
    Py_TYPE(head) = &PyType_Type;
#endif
    record->tp_name = name;
    record->tp_basicsize = size;
    record->tp_flags = Py_TPFLAGS_DEFAULT;
}

bool is_readied(const PyTypeObject *record)
{
    return (record->tp_flags & Py_TPFLAGS_READY) != 0 || record->tp_dict != NULL;
}

// Every test may replace the registry in sys.modules; the one published by
// the import goes back afterwards, so later tests and imports still find it.
class SharedTypeTest : public PythonTest {
protected:
    PyObject *saved_registry = nullptr;

    void SetUp() override
    {
        PythonTest::SetUp();
        saved_registry = PyDict_GetItemString(PyImport_GetModuleDict(), registry_name);
        Py_XINCREF(saved_registry);
    }

    void TearDown() override
    {
        PyObject *modules = PyImport_GetModuleDict();
        if (saved_registry != NULL) {
            EXPECT_EQ(PyDict_SetItemString(modules, registry_name, saved_registry), 0);
            Py_CLEAR(saved_registry);
        } else if (PyDict_GetItemString(modules, registry_name) != NULL) {
            EXPECT_EQ(PyDict_DelItemString(modules, registry_name), 0);
        }
        PythonTest::TearDown();
    }

    // A fresh registry module holding `found` under `name` (nothing when NULL).
    ::testing::AssertionResult install_registry(const char *name, PyObject *found)
    {
        PyObject *registry = PyModule_New(registry_name);
        if (registry == NULL ||
            (found != NULL && PyObject_SetAttrString(registry, name, found) < 0) ||
            PyDict_SetItemString(PyImport_GetModuleDict(), registry_name, registry) < 0) {
            Py_XDECREF(registry);
            PyErr_Clear();
            return ::testing::AssertionFailure() << "cannot install the registry";
        }
        Py_DECREF(registry);
        return ::testing::AssertionSuccess();
    }
};

/* ---- what is refused ---- */

// Two hundred 'n's and then more: messages keep only the first 200.
const char long_type_name[] =
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";

struct RefusedCase {
    const char *label;
    const char *name;
    const char *found_source;  // expression for what the registry holds
    const char *message_part;  // part of the TypeError text, NULL for any
};

const RefusedCase refused_cases[] = {
    {"integer", type_name, "5", "not a type"},
    {"instance", type_name, "Slotted()", "not a type"},
    {"other_size_static", type_name, "int", "size"},
    {"other_size_heap", type_name, "type('Small', (object,), {})", "size"},
    // Same size, but instances of a Python class are not method records:
    // adopting it would let the collector read raw pointers as objects.
    {"same_size_heap", type_name, "Slotted", NULL},
    {"long_name_not_a_type", long_type_name, "5", "not a type"},
};

// As many slots after the object head as a method record has fields
// (slot_count, set by the test): exactly its size.
const char slotted_class[] =
    "class Slotted(object):\n"
    "    __slots__ = tuple('s%d' % i for i in range(slot_count))\n";

const Py_ssize_t method_record_slots =
    (sizeof(MethodObject) - sizeof(PyObject)) / sizeof(PyObject *);
static_assert(sizeof(PyObject) + method_record_slots * sizeof(PyObject *) ==
                  sizeof(MethodObject),
              "the method record is a whole number of pointer slots");

class RefusedTest : public SharedTypeTest,
                    public ::testing::WithParamInterface<const RefusedCase *> {};

TEST_P(RefusedTest, type_error_and_nothing_readied)
{
    const RefusedCase &c = *GetParam();
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    PyObject *slot_count = integer_from_ssize(method_record_slots);
    ASSERT_NE(slot_count, nullptr);
    ASSERT_EQ(PyDict_SetItemString(ns, "slot_count", slot_count), 0);
    Py_DECREF(slot_count);
    ASSERT_TRUE(run_python(ns, slotted_class));
    ASSERT_EQ(reinterpret_cast<PyTypeObject *>(namespace_item(ns, "Slotted"))->tp_basicsize,
              static_cast<Py_ssize_t>(sizeof(MethodObject)));
    PyObject *found = PyRun_String(c.found_source, Py_eval_input, ns, ns);
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(install_registry(c.name, found));
    Py_ssize_t found_count = Py_REFCNT(found);
    static PyTypeObject own;
    init_type_record(&own, c.name, sizeof(MethodObject));

    PyTypeObject *result = fetch_with_record(&own);

    EXPECT_EQ(result, nullptr);
    std::string message;
    EXPECT_TRUE(take_exception(PyExc_TypeError, NULL, &message));
    std::string shown_name(c.name, std::min<size_t>(200, std::strlen(c.name)));
    EXPECT_NE(message.find(shown_name), std::string::npos) << message;
    EXPECT_EQ(message.find(shown_name + "n"), std::string::npos) << "name not cut at 200";
    if (c.message_part != NULL) {
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }
    EXPECT_EQ(Py_REFCNT(found), found_count) << "the found object must be released";
    EXPECT_FALSE(is_readied(&own));
    Py_DECREF(found);
    Py_DECREF(ns);
}

INSTANTIATE_TEST_SUITE_P(Registry, RefusedTest, ::testing::ValuesIn(case_pointers(refused_cases)),
                         case_label<RefusedCase>);

/* ---- adopting and publishing ---- */

// The second module's case: the registry already holds the running type.
TEST_F(SharedTypeTest, static_type_of_the_same_size_is_adopted)
{
    PyTypeObject *published = harness_state()->method_object_type;
    ASSERT_NE(published, nullptr);
    ASSERT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), registry_name), saved_registry);
    ASSERT_NE(saved_registry, nullptr);
    Py_ssize_t count = Py_REFCNT(published);
    static PyTypeObject own;
    init_type_record(&own, type_name, sizeof(MethodObject));

    PyTypeObject *result = fetch_with_record(&own);

    EXPECT_EQ(result, published);
    if (!is_immortal(reinterpret_cast<PyObject *>(published))) {
        EXPECT_EQ(Py_REFCNT(published), count + 1) << "returned with a new reference";
    }
    EXPECT_FALSE(is_readied(&own)) << "an adopted type leaves ours aside";
    Py_XDECREF(result);
}

// A type made in the test and readied here stands for another module's.
TEST_F(SharedTypeTest, other_static_type_of_the_same_size_is_adopted)
{
    static PyTypeObject foreign;
    if (!is_readied(&foreign)) {
        init_type_record(&foreign, type_name, sizeof(MethodObject));
        ASSERT_EQ(PyType_Ready(&foreign), 0);
    }
    ASSERT_TRUE(install_registry(type_name, reinterpret_cast<PyObject *>(&foreign)));
    static PyTypeObject own;
    init_type_record(&own, type_name, sizeof(MethodObject));

    PyTypeObject *result = fetch_with_record(&own);

    EXPECT_EQ(result, &foreign);
    EXPECT_FALSE(is_readied(&own));
    Py_XDECREF(result);
}

enum RegistryState { registry_absent, registry_without_type };

struct PublishCase {
    const char *label;
    RegistryState state;
    PyTypeObject *record;  // static: once published it is never freed
};

// What a readied record of this shape holds on itself, measured on one
// that nothing else refers to.
Py_ssize_t readied_self_references(void)
{
    static PyTypeObject control;
    if (!is_readied(&control)) {
        init_type_record(&control, "harness_control_type", sizeof(MethodObject));
        if (PyType_Ready(&control) < 0)
            return -1;
    }
    return Py_REFCNT(&control);
}

PyTypeObject published_into_new_registry;
PyTypeObject published_into_empty_registry;

const PublishCase publish_cases[] = {
    {"registry_absent", registry_absent, &published_into_new_registry},
    {"registry_without_type", registry_without_type, &published_into_empty_registry},
};

class PublishTest : public SharedTypeTest,
                    public ::testing::WithParamInterface<const PublishCase *> {};

TEST_P(PublishTest, own_type_is_readied_and_published)
{
    const PublishCase &c = *GetParam();
    PyObject *modules = PyImport_GetModuleDict();
    if (c.state == registry_absent) {
        ASSERT_EQ(PyDict_DelItemString(modules, registry_name), 0);
    } else {
        ASSERT_TRUE(install_registry(type_name, NULL));
    }
    // A readied record is in use by the host and must not be reset.
    if (!is_readied(c.record))
        init_type_record(c.record, type_name, sizeof(MethodObject));
    PyObject *record = reinterpret_cast<PyObject *>(c.record);
    Py_ssize_t self_references = readied_self_references();
    ASSERT_GT(self_references, 0);

    PyTypeObject *result = fetch_with_record(c.record);

    ASSERT_EQ(result, c.record);
    EXPECT_TRUE(is_readied(c.record));
    if (!is_immortal(record)) {
        EXPECT_EQ(Py_REFCNT(record), self_references + 2) << "one for the registry, one returned";
    }
    PyObject *registry = PyDict_GetItemString(modules, registry_name);
    ASSERT_NE(registry, nullptr) << "the registry module must be created";
    EXPECT_TRUE(PyModule_Check(registry));
    PyObject *held = PyObject_GetAttrString(registry, type_name);
    EXPECT_EQ(held, record);
    Py_XDECREF(held);
    Py_DECREF(result);
}

INSTANTIATE_TEST_SUITE_P(Registry, PublishTest, ::testing::ValuesIn(case_pointers(publish_cases)),
                         case_label<PublishCase>);

// Only a missing attribute means "nobody published yet"; any other lookup
// failure must reach the importer instead of being papered over.
TEST_F(SharedTypeTest, other_lookup_error_stays_pending)
{
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    // A module subclass: the host replaces anything else in sys.modules
    // with a fresh module before the lookup.
    ASSERT_TRUE(run_python(ns,
                           "import sys, types\n"
                           "class FailingRegistry(types.ModuleType):\n"
                           "    def __getattr__(self, name):\n"
                           "        raise KeyError(name)\n"
                           "registry = FailingRegistry('native_shared_types')\n"
                           "sys.modules['native_shared_types'] = registry\n"));
    static PyTypeObject own;
    init_type_record(&own, type_name, sizeof(MethodObject));

    PyTypeObject *result = fetch_with_record(&own);

    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(take_exception(PyExc_KeyError, NULL));
    EXPECT_FALSE(is_readied(&own));
    EXPECT_TRUE(python_true(ns, "sys.modules['native_shared_types'] is registry"));
    EXPECT_TRUE(python_true(ns, "'native_function_or_method' not in registry.__dict__"));
    Py_DECREF(ns);
}

}  // namespace
