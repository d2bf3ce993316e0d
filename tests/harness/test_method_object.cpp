// The method object record: construction, the fields it shares with the
// host's native functions, the defaults getter, and its life with the
// cyclic collector and weak references.
#include "tests/harness/harness_support.h"

#include <cstddef>

#include "module/call_paths.h"
#include "module/module_state.h"

namespace {

/* ---- construction and the shared layout ---- */

TEST_F(MethodObjectTest, construction_takes_one_reference_per_given_object)
{
    PyObject *qualname = text_from_string("harness.made");
    PyObject *globals = PyDict_New();
    PyObject *closure = PyList_New(0);
    PyObject *module = text_from_string("harness_module");
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_NewEmpty("harness", "made", 3));
    ASSERT_TRUE(qualname && globals && closure && module && code);
    PyObject *given[] = {qualname, globals, closure, module, code};
    Py_ssize_t before[5];
    for (int i = 0; i < 5; i++)
        before[i] = Py_REFCNT(given[i]);

    PyObject *op = method_object_new(harness_state()->method_object_type, probe_definition(METH_O),
                                     CLASS_METHOD, qualname, closure, module, globals, code);
    ASSERT_NE(op, nullptr);
    MethodObject *m = as_method(op);
    // entry_self points back at the object without owning it.
    EXPECT_EQ(Py_REFCNT(op), 1);
    EXPECT_EQ(m->entry_self, op);
    EXPECT_EQ(m->method_def, probe_definition(METH_O));
    EXPECT_EQ(m->flags, CLASS_METHOD);
    EXPECT_EQ(m->qualname, qualname);
    EXPECT_EQ(m->globals, globals);
    EXPECT_EQ(m->closure, closure);
    EXPECT_EQ(m->module, module);
    EXPECT_EQ(m->code, code);
    EXPECT_TRUE(is_gc_tracked(op));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Py_REFCNT(given[i]), before[i] + 1) << "object " << i;

    Py_DECREF(op);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(Py_REFCNT(given[i]), before[i]) << "dealloc must release object " << i;
        Py_DECREF(given[i]);
    }
}

// The allocator does not clear memory: every field the arguments do not
// fill must start empty, or clearing would release garbage.
TEST_F(MethodObjectTest, fields_without_arguments_start_empty)
{
    PyObject *op = make_method(probe_definition(METH_NOARGS), 0);
    ASSERT_NE(op, nullptr);
    MethodObject *m = as_method(op);
    // Member pointers let one loop check all the plain object fields, and the printed index is the
    // position in this list. qualname and globals are not listed, so this test makes no statement
    // about them.
    PyObject *MethodObject::*const empty_fields[] = {
        &MethodObject::closure,      &MethodObject::module,         &MethodObject::dict,
        &MethodObject::name,         &MethodObject::doc,            &MethodObject::code,
        &MethodObject::owning_class, &MethodObject::defaults_tuple, &MethodObject::kwdefaults,
        &MethodObject::annotations,
    };
    for (size_t i = 0; i < sizeof(empty_fields) / sizeof(empty_fields[0]); i++)
        EXPECT_EQ(m->*empty_fields[i], nullptr) << "field " << i;
    // The defaults block is a raw array with its own count and the getter is a function pointer.
    // Neither fits the PyObject * table above, so they are checked one by one.
    EXPECT_EQ(m->defaults, nullptr);
    EXPECT_EQ(m->defaults_count, 0);
    EXPECT_EQ(m->defaults_getter, nullptr);
    Py_DECREF(op);
}

// Code that knows only the host's native function record must read a
// method object the same way; the direct-call path relies on it.
TEST_F(MethodObjectTest, native_function_view_reads_the_shared_fields)
{
    PyObject *module = text_from_string("harness_module");
    ASSERT_NE(module, nullptr);
    PyObject *op = make_method(probe_definition(METH_NOARGS), 0, NULL, module);
    ASSERT_NE(op, nullptr);
    PyCFunctionObject *view = reinterpret_cast<PyCFunctionObject *>(op);
    EXPECT_EQ(view->m_ml, probe_definition(METH_NOARGS));
    EXPECT_EQ(view->m_self, op);
    EXPECT_EQ(view->m_module, module);
    EXPECT_EQ(view->m_ml->ml_flags, METH_NOARGS);
#if !TAVOLEN_PY311
    // From 3.11 the host's accessor asserts the exact native function type.
    EXPECT_EQ(PyCFunction_GET_FLAGS(op), METH_NOARGS);
#endif
    Py_DECREF(op);
    Py_DECREF(module);
}

struct DirectCallCase {
    const char *label;
    PyObject *(*call)(PyObject *func);
};

// Adapts call_native_direct, which takes a second argument, to the one-argument signature of the
// case table, so both paths run through the same test body.
PyObject *direct_call(PyObject *func)
{
    return call_native_direct(func, NULL);
}

PyObject *call_no_args_of_module(PyObject *func)
{
    return call_no_args(harness_state(), func);
}

const DirectCallCase direct_call_cases[] = {
    {"call_native_direct", direct_call},
    {"call_no_args", call_no_args_of_module},
};

class DirectCallTest : public MethodObjectTest,
                       public ::testing::WithParamInterface<const DirectCallCase *> {};

TEST_P(DirectCallTest, entry_gets_the_object_as_self)
{
    PyObject *op = make_method(probe_definition(METH_NOARGS), 0);
    ASSERT_NE(op, nullptr);
    PyObject *result = GetParam()->call(op);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(entry_record.calls, 1);
    EXPECT_EQ(result, entry_record.result);
    EXPECT_EQ(entry_record.self, op);
    // The host's convention for METH_NOARGS passes NULL as the second parameter, and a direct call
    // has to keep to that.
    EXPECT_EQ(entry_record.arg, nullptr);
    Py_DECREF(result);
    reset_entry_record();
    Py_DECREF(op);
}

INSTANTIATE_TEST_SUITE_P(Paths, DirectCallTest,
                         ::testing::ValuesIn(case_pointers(direct_call_cases)),
                         case_label<DirectCallCase>);

// The shortcut of call_no_args may only be taken where the generic call
// would do the same thing.
struct ShortcutCase {
    const char *label;
    int flags;
    int ml_flags;
};

class ShortcutTest : public MethodObjectTest,
                     public ::testing::WithParamInterface<const ShortcutCase *> {
protected:
    void expect_same_as_generic_call(const ShortcutCase &c)
    {
        PyObject *op = make_method(probe_definition(c.ml_flags), c.flags);
        ASSERT_NE(op, nullptr);

        PyObject *generic = PyObject_Call(op, harness_state()->reporting.empty_tuple, NULL);
        PyObject *generic_error = NULL, *value = NULL, *traceback = NULL;
        PyErr_Fetch(&generic_error, &value, &traceback);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        int generic_calls = entry_record.calls;
        PyObject *generic_self = entry_record.self;
        Py_XINCREF(generic_self);
        reset_entry_record();

        PyObject *direct = call_no_args(harness_state(), op);

        EXPECT_EQ(direct != NULL, generic != NULL);
        EXPECT_EQ(entry_record.calls, generic_calls);
        EXPECT_EQ(entry_record.self, generic_self);
        if (generic_error != NULL) {
            EXPECT_TRUE(take_exception(generic_error, NULL));
        }
        PyErr_Clear();
        Py_XDECREF(generic_error);
        Py_XDECREF(generic_self);
        Py_XDECREF(generic);
        Py_XDECREF(direct);
        reset_entry_record();
        Py_DECREF(op);
    }
};

// The row with METH_NOARGS | METH_VARARGS shows why testing one bit is not enough: with the host's
// values 4 and 1 the flags are 5, where 5 & METH_NOARGS is nonzero although 5 is not METH_NOARGS.
const ShortcutCase agreeing_cases[] = {
    {"plain_noargs", 0, METH_NOARGS},
    {"coexist_noargs", 0, METH_NOARGS | METH_COEXIST},
    {"static_noargs", STATIC_METHOD, METH_NOARGS},
    // A definition's METH_STATIC bit does not change a method object's self.
    {"definition_static_noargs", 0, METH_NOARGS | METH_STATIC},
    {"varargs", 0, METH_VARARGS},
    {"bad_convention", 0, 2},
    // The direct path must look at the whole convention and at the object's
    // own flags, not at the METH_NOARGS bit alone.
    {"bad_convention_with_noargs_bit", 0, METH_NOARGS | METH_VARARGS},
    {"native_class_noargs", NATIVE_CLASS_METHOD, METH_NOARGS},
#if TAVOLEN_PY3
    {"vector_keywords", 0, METH_FASTCALL | METH_KEYWORDS},
    {"native_class_vector", NATIVE_CLASS_METHOD, METH_FASTCALL | METH_KEYWORDS},
#endif
};

TEST_P(ShortcutTest, call_no_args_agrees_with_the_generic_call)
{
    expect_same_as_generic_call(*GetParam());
}

INSTANTIATE_TEST_SUITE_P(Paths, ShortcutTest, ::testing::ValuesIn(case_pointers(agreeing_cases)),
                         case_label<ShortcutCase>);

/* ---- the defaults getter ---- */

int getter_calls = 0;
PyObject *getter_result = NULL;  // what the getters hand out, one new reference per call

// A test must set getter_result before the first read that reaches this getter. Left NULL, it
// would return NULL without an exception set, which breaks the host's calling rules.
PyObject *handing_getter(PyObject *)
{
    ++getter_calls;
    Py_XINCREF(getter_result);
    return getter_result;
}

PyObject *raising_getter(PyObject *)
{
    ++getter_calls;
    PyErr_SetString(PyExc_RuntimeError, "defaults unavailable");
    return NULL;
}

class DefaultsGetterTest : public MethodObjectTest {
protected:
    void SetUp() override
    {
        MethodObjectTest::SetUp();
        getter_calls = 0;
    }
    void TearDown() override
    {
        // Py_CLEAR also resets the pointer to NULL, so the next test starts without a result.
        // FailingGetterTest depends on this, since it takes NULL to mean that no result was made
        // for the case.
        Py_CLEAR(getter_result);
        MethodObjectTest::TearDown();
    }
};

struct FirstReadCase {
    const char *label;
    const char *first;   // attribute read first
    const char *second;  // the other one, which must come from the same call
    // Tells which of the two objects the first read must return; the second read must then return
    // the other one.
    bool first_is_defaults;
};

const FirstReadCase first_read_cases[] = {
    {"defaults_first", "__defaults__", "__kwdefaults__", true},
#if TAVOLEN_PY3
    // Python 3 functions have no func_ spellings.
    {"kwdefaults_first", "__kwdefaults__", "__defaults__", false},
#else
    {"old_name_first", "func_defaults", "__kwdefaults__", true},
    {"kwdefaults_first", "__kwdefaults__", "func_defaults", false},
#endif
};

class FirstReadTest : public DefaultsGetterTest,
                      public ::testing::WithParamInterface<const FirstReadCase *> {};

TEST_P(FirstReadTest, one_getter_call_fills_both_fields)
{
    const FirstReadCase &c = *GetParam();
    // The values differ so that swapped fields show: defaults is (5,) and kwdefaults is {"k": 6}.
    // In the kwdefaults_first case the first read must give the dict and the second the tuple.
    PyObject *defaults = Py_BuildValue("(i)", 5);
    PyObject *kwdefaults = Py_BuildValue("{s:i}", "k", 6);
    ASSERT_TRUE(defaults && kwdefaults);
    getter_result = PyTuple_Pack(2, defaults, kwdefaults);
    ASSERT_NE(getter_result, nullptr);
    PyObject *op = make_method(probe_definition(METH_VARARGS), 0);
    ASSERT_NE(op, nullptr);
    as_method(op)->defaults_getter = handing_getter;

    PyObject *first = PyObject_GetAttrString(op, c.first);
    PyObject *second = PyObject_GetAttrString(op, c.second);
    // The third read repeats the first attribute. It must come from the filled field, so the
    // getter count stays at 1 and the very same object comes back.
    PyObject *again = PyObject_GetAttrString(op, c.first);
    ASSERT_TRUE(first && second && again);

    EXPECT_EQ(getter_calls, 1);
    EXPECT_EQ(first, c.first_is_defaults ? defaults : kwdefaults);
    EXPECT_EQ(second, c.first_is_defaults ? kwdefaults : defaults);
    EXPECT_EQ(again, first);
    EXPECT_EQ(as_method(op)->defaults_tuple, defaults);
    EXPECT_EQ(as_method(op)->kwdefaults, kwdefaults);
    EXPECT_EQ(Py_REFCNT(getter_result), 1) << "the getter's pair must be released";

    Py_DECREF(first);
    Py_DECREF(second);
    Py_DECREF(again);
    Py_DECREF(op);
    // PyTuple_Pack took its own reference to each item, so the pair and this test account for two.
    // A higher count would mean that the method object's field or one of the reads kept a
    // reference.
    EXPECT_EQ(Py_REFCNT(defaults), 2) << "held by the pair and this test";
    Py_DECREF(defaults);
    Py_DECREF(kwdefaults);
}

INSTANTIATE_TEST_SUITE_P(Getter, FirstReadTest,
                         ::testing::ValuesIn(case_pointers(first_read_cases)),
                         case_label<FirstReadCase>);

struct FailingGetterCase {
    const char *label;
    DefaultsGetter getter;
    const char *result_source;  // evaluated into what handing_getter hands out
    // Holds the address of the host's exception variable, which is read only when the test runs,
    // not when the table is initialized.
    PyObject **exception;
    const char *attribute;
};

// The two handed-out results fail for different reasons: "((),)" is a tuple but has one item,
// while "[(), {}]" has two fitting items but is a list. Both the type and the length have to be
// checked before anything is stored.
const FailingGetterCase failing_getter_cases[] = {
    {"raises_on_defaults", raising_getter, NULL, &PyExc_RuntimeError, "__defaults__"},
    {"raises_on_kwdefaults", raising_getter, NULL, &PyExc_RuntimeError, "__kwdefaults__"},
    {"one_item_tuple", handing_getter, "((),)", &PyExc_SystemError, "__defaults__"},
    {"list_of_two", handing_getter, "[(), {}]", &PyExc_SystemError, "__kwdefaults__"},
};

class FailingGetterTest : public DefaultsGetterTest,
                          public ::testing::WithParamInterface<const FailingGetterCase *> {};

TEST_P(FailingGetterTest, read_fails_and_leaves_both_fields_empty)
{
    const FailingGetterCase &c = *GetParam();
    if (c.result_source != NULL) {
        PyObject *ns = new_namespace();
        ASSERT_NE(ns, nullptr);
        getter_result = PyRun_String(c.result_source, Py_eval_input, ns, ns);
        Py_DECREF(ns);
        ASSERT_NE(getter_result, nullptr);
    }
    PyObject *op = make_method(probe_definition(METH_VARARGS), 0);
    ASSERT_NE(op, nullptr);
    as_method(op)->defaults_getter = c.getter;

    // The second attempt shows that a failure is not remembered as a finished fill: the getter
    // count must be 1 after the first read and 2 after the second.
    for (int attempt = 1; attempt <= 2; attempt++) {
        EXPECT_EQ(PyObject_GetAttrString(op, c.attribute), nullptr);
        EXPECT_TRUE(take_exception(*c.exception, NULL));
        EXPECT_EQ(as_method(op)->defaults_tuple, nullptr);
        EXPECT_EQ(as_method(op)->kwdefaults, nullptr);
        // Nothing was filled, so the next read asks the getter again.
        EXPECT_EQ(getter_calls, attempt);
    }
    if (getter_result != NULL) {
        EXPECT_EQ(Py_REFCNT(getter_result), 1) << "a refused result must be released";
    }
    Py_DECREF(op);
}

INSTANTIATE_TEST_SUITE_P(Getter, FailingGetterTest,
                         ::testing::ValuesIn(case_pointers(failing_getter_cases)),
                         case_label<FailingGetterCase>);

/* ---- the cyclic collector and weak references ---- */

// A dict subclass: it fits every field, dict-typed ones included, and
// unlike a plain dict it takes weak references, so a container the
// collector failed to free shows.
const char container_class[] =
    "class Container(dict):\n"
    "    pass\n";

// A null field does not name a member; it selects the branch of the test that builds a defaults
// block by hand.
struct CycleCase {
    const char *label;
    PyObject *MethodObject::*field;
};

const CycleCase cycle_cases[] = {
    {"closure", &MethodObject::closure},
    {"module", &MethodObject::module},
    {"dict", &MethodObject::dict},
    {"name", &MethodObject::name},
    {"qualname", &MethodObject::qualname},
    {"doc", &MethodObject::doc},
    {"globals", &MethodObject::globals},
    {"code", &MethodObject::code},
    {"owning_class", &MethodObject::owning_class},
    {"defaults_tuple", &MethodObject::defaults_tuple},
    {"kwdefaults", &MethodObject::kwdefaults},
    {"annotations", &MethodObject::annotations},
    {"defaults_block", NULL},  // the second of two entries of the defaults block
};

class CycleTest : public MethodObjectTest,
                  public ::testing::WithParamInterface<const CycleCase *> {};

TEST_P(CycleTest, collector_breaks_a_cycle_through_the_field)
{
    const CycleCase &c = *GetParam();
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    ASSERT_TRUE(run_python(ns, container_class));
    PyObject *container = PyObject_CallObject(namespace_item(ns, "Container"), NULL);
    Py_DECREF(ns);  // the class stays alive through the container
    ASSERT_NE(container, nullptr);
    PyObject *op = make_method(probe_definition(METH_VARARGS), 0);
    ASSERT_NE(op, nullptr);
    MethodObject *m = as_method(op);
    // This is the first half of the cycle: the dict takes its own reference to the method object.
    // Storing the container in a field of that object closes it.
    ASSERT_EQ(PyDict_SetItemString(container, "method", op), 0);
    // The field takes over this test's reference to the container.
    if (c.field != NULL) {
        // The old value is released only after the field holds the new one, so the field never
        // points at a released object. It may be NULL, hence Py_XDECREF.
        PyObject *old = m->*c.field;
        m->*c.field = container;
        Py_XDECREF(old);
    } else {
        m->defaults = static_cast<PyObject **>(PyObject_Malloc(2 * sizeof(PyObject *)));
        ASSERT_NE(m->defaults, nullptr);
        // The block owns a reference to each entry, so None needs one too. With the container in
        // the second slot, a traversal that stops after the first entry would miss it.
        Py_INCREF(Py_None);
        m->defaults[0] = Py_None;
        m->defaults[1] = container;
        m->defaults_count = 2;
    }
    PyObject *method_ref = PyWeakref_NewRef(op, NULL);
    PyObject *container_ref = PyWeakref_NewRef(container, NULL);
    ASSERT_TRUE(method_ref && container_ref);
    // From here on only the cycle holds the two objects: the dict entry owns the method object and
    // the field owns the container. The weak references add nothing to either count.
    Py_DECREF(op);
    ASSERT_NE(weakref_target(method_ref), nullptr) << "the cycle keeps it alive";

    // The collector subtracts the references it can see from each count. If the type's traversal
    // visits the field, the container goes from 1 to 0 and the pair is garbage. If the field is
    // skipped, the container stays at 1, looks held from outside, and keeps the method object
    // alive with it.
    PyGC_Collect();

    EXPECT_EQ(weakref_target(method_ref), nullptr);
    EXPECT_EQ(weakref_target(container_ref), nullptr);
    Py_DECREF(method_ref);
    Py_DECREF(container_ref);
}

INSTANTIATE_TEST_SUITE_P(Fields, CycleTest, ::testing::ValuesIn(case_pointers(cycle_cases)),
                         case_label<CycleCase>);

// The callbacks must find the object's fields still holding their values:
// the closure dies only after the method object's callback ran.
TEST_F(MethodObjectTest, weakref_callbacks_run_before_fields_are_released)
{
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    ASSERT_TRUE(run_python(ns,
                           "import weakref\n"
                           "class Holder(object):\n"
                           "    pass\n"
                           "order = []\n"
                           "closure = Holder()\n"));
    PyObject *op = make_method(probe_definition(METH_VARARGS), 0, namespace_item(ns, "closure"));
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(PyDict_SetItemString(ns, "method", op), 0);
    // Leaves the namespace as the only owner, so the del statement in the script below is what
    // deallocates the method object.
    Py_DECREF(op);

    // After "del closure" the holder survives through the method object's closure field. "del
    // method" then drops the last reference to the method object: its callback appends 'method',
    // and releasing the field afterwards kills the holder, which appends 'closure'. Releasing
    // fields first would reverse the list. Both weak references stay in the namespace because a
    // callback runs only while its reference object is alive.
    ASSERT_TRUE(run_python(ns,
                           "closure_ref = weakref.ref(closure, lambda r: order.append('closure'))\n"
                           "method_ref = weakref.ref(method, lambda r: order.append('method'))\n"
                           "del closure\n"
                           "del method\n"));

    EXPECT_TRUE(python_true(ns, "order == ['method', 'closure']"));
    EXPECT_TRUE(python_true(ns, "method_ref() is None and closure_ref() is None"));
    Py_DECREF(ns);
}

}  // namespace
