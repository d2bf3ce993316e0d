// Binding a method object: the static and class-method flag bits, None as
// no instance, and calls through classic and new-style classes.
#include "tests/harness/harness_support.h"

namespace {

// Classes with metaclasses of their own, so the class slot of a method bound
// to a class can be told apart from plain `type`. The binding tests pass an
// instance of Other with Owner as owner, so a slot that took the wrong one
// of the two shows. The metaclasses are called directly, since Python 2
// and 3 spell them differently in a class statement; Classic is a classic
// class on Python 2 only.
const char class_prelude[] =
    "class Meta(type):\n"
    "    pass\n"
    "Owner = Meta('Owner', (object,), {})\n"
    "class OtherMeta(type):\n"
    "    pass\n"
    "Other = OtherMeta('Other', (object,), {})\n"
    "class Classic:\n"
    "    pass\n"
    "owner_instance = Owner()\n"
    "other_instance = Other()\n";

enum InstanceKind { an_instance, none_instance, no_instance };
enum OwnerKind { the_owner, no_owner };

enum Binding {
    returns_itself,
    bound_to_instance,      // im_self the instance, im_class the owner
    unbound_of_owner,       // im_self NULL, im_class the owner
    bound_to_owner,         // im_self the owner, im_class the owner's metaclass
    bound_to_instance_type  // im_self type(instance), im_class that type's metaclass
};

struct BindCase {
    const char *label;
    int flags;
    InstanceKind instance;
    OwnerKind owner;
    Binding binding;
};

const BindCase bind_cases[] = {
    {"static_with_instance", STATIC_METHOD, an_instance, the_owner, returns_itself},
    {"static_through_class", STATIC_METHOD, no_instance, the_owner, returns_itself},
    {"static_without_owner", STATIC_METHOD, an_instance, no_owner, returns_itself},
    // The static bit is tested first.
    {"static_and_class", STATIC_METHOD | CLASS_METHOD, an_instance, the_owner, returns_itself},
    {"static_and_class_no_owner", STATIC_METHOD | CLASS_METHOD, an_instance, no_owner,
     returns_itself},
    {"static_and_native", STATIC_METHOD | NATIVE_CLASS_METHOD, an_instance, the_owner,
     returns_itself},
    {"class_with_owner", CLASS_METHOD, an_instance, the_owner, bound_to_owner},
    {"class_through_class", CLASS_METHOD, no_instance, the_owner, bound_to_owner},
    {"class_without_owner", CLASS_METHOD, an_instance, no_owner, bound_to_instance_type},
    {"class_and_native", CLASS_METHOD | NATIVE_CLASS_METHOD, an_instance, no_owner,
     bound_to_instance_type},
    {"plain_with_instance", 0, an_instance, the_owner, bound_to_instance},
    {"plain_none_is_no_instance", 0, none_instance, the_owner, unbound_of_owner},
    {"plain_through_class", 0, no_instance, the_owner, unbound_of_owner},
    {"native_binds_plainly", NATIVE_CLASS_METHOD, an_instance, the_owner, bound_to_instance},
};

class BindTest : public MethodObjectTest, public ::testing::WithParamInterface<const BindCase *> {
};

TEST_P(BindTest, descriptor_get_follows_the_flag_bits)
{
    const BindCase &c = *GetParam();
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    ASSERT_TRUE(run_python(ns, class_prelude));
    PyObject *owner_class = namespace_item(ns, "Owner");
    PyObject *instance_object = namespace_item(ns, "other_instance");
    PyObject *method = make_method(probe_definition(METH_VARARGS), c.flags);
    ASSERT_NE(method, nullptr);
    Py_ssize_t method_count = Py_REFCNT(method);

    PyObject *instance = c.instance == an_instance   ? instance_object
                         : c.instance == none_instance ? Py_None
                                                       : NULL;
    PyObject *owner = c.owner == the_owner ? owner_class : NULL;
    PyObject *bound = Py_TYPE(method)->tp_descr_get(method, instance, owner);
    ASSERT_NE(bound, nullptr) << object_text(PyErr_Occurred());

    Binding binding = c.binding;
#if TAVOLEN_PY3
    // Python 3 has no unbound methods: through the class a function is itself.
    if (binding == unbound_of_owner)
        binding = returns_itself;
#endif
    if (binding == returns_itself) {
        EXPECT_EQ(bound, method);
        EXPECT_EQ(Py_REFCNT(method), method_count + 1) << "returned with a new reference";
    } else {
        ASSERT_TRUE(PyMethod_Check(bound));
        EXPECT_EQ(PyMethod_GET_FUNCTION(bound), method);
        PyObject *expected_self = NULL, *expected_class = NULL;
        switch (binding) {
        case bound_to_instance:
            expected_self = instance_object;
            expected_class = owner_class;
            break;
        case unbound_of_owner:
            expected_class = owner_class;
            break;
        case bound_to_owner:
            expected_self = owner_class;
            expected_class = namespace_item(ns, "Meta");
            break;
        case bound_to_instance_type:
            expected_self = namespace_item(ns, "Other");
            expected_class = namespace_item(ns, "OtherMeta");
            break;
        default:
            break;
        }
        EXPECT_EQ(PyMethod_GET_SELF(bound), expected_self);
#if TAVOLEN_PY3
        (void)expected_class;  // Python 3 methods carry no class
#else
        EXPECT_EQ(PyMethod_GET_CLASS(bound), expected_class);
#endif
    }
    Py_DECREF(bound);
    EXPECT_EQ(Py_REFCNT(method), method_count);
    Py_DECREF(method);
    Py_DECREF(ns);
}

INSTANTIATE_TEST_SUITE_P(Flags, BindTest, ::testing::ValuesIn(case_pointers(bind_cases)),
                         case_label<BindCase>);

// Reading the method through a real class and calling it: the snippet sets
// `result`, `expected_args` and, when the entry's self is not the method
// object itself, `expected_self`.
struct ClassCallCase {
    const char *label;
    int flags;
    const char *snippet;
};

const ClassCallCase class_call_cases[] = {
    {"classic_instance", 0,
     "inst = Classic()\n"
     "result = inst.probe(1, 2)\n"
     "expected_args = (inst, 1, 2)\n"},
    {"classic_unbound", 0,
     "inst = Classic()\n"
     "result = Classic.probe(inst, 3)\n"
     "expected_args = (inst, 3)\n"},
    {"new_style_instance", 0,
     "result = owner_instance.probe(4)\n"
     "expected_args = (owner_instance, 4)\n"},
    {"classic_static", STATIC_METHOD,
     "result = Classic().probe(5)\n"
     "expected_args = (5,)\n"},
    {"classic_class_method", CLASS_METHOD,
     "result = Classic().probe(6)\n"
     "expected_args = (Classic, 6)\n"},
    {"metaclass_class_method", CLASS_METHOD,
     "result = owner_instance.probe(7)\n"
     "expected_args = (Owner, 7)\n"},
    // Read first, then called: Python 3 compiles the calls above into a
    // method call that may skip binding; this one always binds.
    {"static_read_then_called", STATIC_METHOD,
     "bound = Classic().probe\n"
     "result = bound(5)\n"
     "expected_args = (5,)\n"},
    {"class_method_read_then_called", CLASS_METHOD,
     "bound = owner_instance.probe\n"
     "result = bound(7)\n"
     "expected_args = (Owner, 7)\n"},
    {"classic_native_class", NATIVE_CLASS_METHOD,
     "inst = Classic()\n"
     "result = inst.probe(8, 9)\n"
     "expected_self = inst\n"
     "expected_args = (8, 9)\n"},
};

class ClassCallTest : public MethodObjectTest,
                      public ::testing::WithParamInterface<const ClassCallCase *> {};

TEST_P(ClassCallTest, bound_call_reaches_the_entry)
{
    const ClassCallCase &c = *GetParam();
    PyObject *ns = new_namespace();
    ASSERT_NE(ns, nullptr);
    PyObject *method = make_method(probe_definition(METH_VARARGS), c.flags);
    ASSERT_NE(method, nullptr);
    ASSERT_EQ(PyDict_SetItemString(ns, "probe", method), 0);
    ASSERT_TRUE(run_python(ns, class_prelude));
    ASSERT_TRUE(run_python(ns, "Owner.probe = probe\nClassic.probe = probe\n"));

    ASSERT_TRUE(run_python(ns, c.snippet));

    EXPECT_EQ(entry_record.calls, 1);
    EXPECT_EQ(namespace_item(ns, "result"), entry_record.result);
    PyObject *expected_self = namespace_item(ns, "expected_self");
    EXPECT_EQ(entry_record.self, expected_self != NULL ? expected_self : method);
    ASSERT_NE(entry_record.arg, nullptr);
    EXPECT_EQ(PyObject_RichCompareBool(entry_record.arg, namespace_item(ns, "expected_args"),
                                       Py_EQ),
              1)
        << object_text(entry_record.arg);
    reset_entry_record();
    Py_DECREF(method);
    Py_DECREF(ns);
}

INSTANTIATE_TEST_SUITE_P(Classes, ClassCallTest,
                         ::testing::ValuesIn(case_pointers(class_call_cases)),
                         case_label<ClassCallCase>);

}  // namespace
