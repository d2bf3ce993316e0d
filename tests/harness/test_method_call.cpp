// Calling a method object: dispatch on the definition's calling convention,
// the argument errors, and the native-class flag that takes self from the
// first positional argument.
#include "tests/harness/harness_support.h"

#include <string>

namespace {

// The first two kinds stay apart because a call can carry a NULL keyword argument or a real but
// empty dict, and the call slot must hand on whichever it got. one_keyword is a dict with the
// single name "key" and a fresh list as its value.
enum KeywordKind { no_keywords, empty_keywords, one_keyword };

// What a call hands the entry, or how it is refused.
enum Received {
    gets_tuple,             // entry(self, args), args unchanged
    gets_tuple_and_kwargs,  // entry(self, args, kwargs), both unchanged
    // The entry's argument must be NULL itself, not an empty tuple.
    gets_null,              // entry(self, NULL)
    gets_item,              // entry(self, args[0]), borrowed
    gets_vector,            // entry(self, items, count, keyword names)
    // The entry is not called, and the TypeError text is compared in full.
    refused_type_error,
    // The entry is not called, and only the exception's type is compared.
    refused_system_error,
};

// The positional tuple and keyword dict of one call, with the reference
// counts of everything in them, so a reference kept by the call shows.
struct CallInputs {
    // make_call_inputs does not check its count against this bound, so a table row with more than
    // 4 positionals needs a larger value here. The largest count in the tables below is 3.
    static const int max_items = 4;
    PyObject *args;
    PyObject *kwargs;
    // Borrowed: the tuple in args owns the only reference made here, so these pointers are good
    // only until release_call_inputs drops the tuple. Slots from `positional` on stay NULL.
    PyObject *items[max_items];
    Py_ssize_t item_counts[max_items];
    Py_ssize_t args_count;
    // Stays 0 when no dict was made; expect_inputs_released then skips it.
    Py_ssize_t kwargs_count;
    int positional;
};

// Clears the struct before filling it, so after a false return the members not reached are still
// NULL and release_call_inputs can drop the partial set.
bool make_call_inputs(CallInputs *in, int positional, KeywordKind keywords)
{
    *in = CallInputs();
    in->positional = positional;
    in->args = PyTuple_New(positional);
    if (in->args == NULL)
        return false;
    // Fresh lists: shared constants would hide a count that moved.
    for (int i = 0; i < positional; i++) {
        PyObject *item = PyList_New(0);
        if (item == NULL)
            return false;
        in->items[i] = item;
        // The tuple takes over the reference from PyList_New, so the item must not be released
        // separately; its count stays 1.
        PyTuple_SET_ITEM(in->args, i, item);
    }
    if (keywords != no_keywords) {
        in->kwargs = PyDict_New();
        if (in->kwargs == NULL)
            return false;
        if (keywords == one_keyword) {
            PyObject *value = PyList_New(0);
            // The dict adds a reference of its own, so the local one has to go on both paths: here
            // on failure, where value may also be NULL, and below on success.
            if (value == NULL || PyDict_SetItemString(in->kwargs, "key", value) < 0) {
                Py_XDECREF(value);
                return false;
            }
            Py_DECREF(value);
        }
        in->kwargs_count = Py_REFCNT(in->kwargs);
    }
    // The baselines are read only once the containers are complete. Taken earlier, they would miss
    // references added while building and the later comparison would blame the call for them.
    for (int i = 0; i < positional; i++)
        in->item_counts[i] = Py_REFCNT(in->items[i]);
    in->args_count = Py_REFCNT(in->args);
    return true;
}

// After the entry record let go, the inputs must be back where they were.
void expect_inputs_released(const CallInputs *in)
{
    EXPECT_EQ(Py_REFCNT(in->args), in->args_count) << "positional tuple";
    // Py_REFCNT reads through its pointer, so a call without a keyword dict has to be left out.
    if (in->kwargs != NULL) {
        EXPECT_EQ(Py_REFCNT(in->kwargs), in->kwargs_count) << "keyword dict";
    }
    for (int i = 0; i < in->positional; i++) {
        EXPECT_EQ(Py_REFCNT(in->items[i]), in->item_counts[i]) << "positional item " << i;
    }
}

// Items are not released one by one, since the tuple owns them. The XDECREFs accept a half-built
// set, and clearing the struct makes a second release do nothing.
void release_call_inputs(CallInputs *in)
{
    Py_XDECREF(in->args);
    Py_XDECREF(in->kwargs);
    *in = CallInputs();
}

// The end of one call case: the result and the entry's record released,
// the inputs back where they were, then released too.
void finish_call_case(PyObject *result, CallInputs *in)
{
    Py_XDECREF(result);
    reset_entry_record();
    expect_inputs_released(in);
    release_call_inputs(in);
}

/* ---- the two ways a call reaches the object ---- */

// The host's generic call, and the type's call slot it ends in. Where the
// host has vector calls (from 3.8), the generic call hands the object a vector,
// which it packs into a new tuple (and a new dict, none for no keywords)
// for the entries of the tuple conventions.
enum Route { generic_call, call_slot };
// Both tests run every table row over both routes, with new inputs for each, so a row has to hold
// for either way in.
const Route routes[] = {generic_call, call_slot};

const char *route_name(Route route)
{
    return route == generic_call ? "through the generic call" : "through the call slot";
}

// Returns what the call returns: a new reference, or NULL with an exception set. Either way args
// and kwargs stay the caller's.
PyObject *call_by(Route route, PyObject *method, PyObject *args, PyObject *kwargs)
{
    // Reading tp_call straight from the type bypasses the host's choice of a vector call, so the
    // slot is handed this very tuple and dict.
    if (route == call_slot)
        return Py_TYPE(method)->tp_call(method, args, kwargs);
    return PyObject_Call(method, args, kwargs);
}

// Tells the tests whether to compare containers by identity or by content. It covers only the
// packing done on the way in; for an entry of the vector convention the tests add their own
// condition, because such an entry gets no tuple by either route.
bool packs_arguments(Route route)
{
    return TAVOLEN_HAS_VECTORCALL && route == generic_call;
}

// The positionals an entry got: the given tuple itself, or, where they
// were packed anew, a tuple of the very same items.
::testing::AssertionResult same_positional(PyObject *received, PyObject *given, bool packed)
{
    if (!packed) {
        if (received == given)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the entry got another tuple than the call";
    }
    // The type test has to come before the size macros, which read the object as a tuple without
    // checking it. Two empty tuples pass here and skip the loop.
    if (received == NULL || !PyTuple_Check(received) ||
        PyTuple_GET_SIZE(received) != PyTuple_GET_SIZE(given))
        return ::testing::AssertionFailure()
               << "the entry got " << (received != NULL ? object_text(received) : "NULL");
    // Items are compared by pointer, not with ==: they are all empty lists and so equal to one
    // another, and a swapped or copied item would go unnoticed.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(given); i++) {
        if (PyTuple_GET_ITEM(received, i) != PyTuple_GET_ITEM(given, i))
            return ::testing::AssertionFailure() << "positional " << i << " is another object";
    }
    return ::testing::AssertionSuccess();
}

// The keywords likewise: the given dict (or NULL) itself, or a dict of the
// very same items, and none for an empty one.
::testing::AssertionResult same_keywords(PyObject *received, PyObject *given, bool packed)
{
    // Plain identity covers NULL too: no keywords must arrive as NULL, and an empty dict as that
    // same empty dict.
    if (!packed) {
        if (received == given)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the entry got other keywords than the call";
    }
    // Packing turns both "no dict" and "empty dict" into no keywords at all, so the entry must see
    // NULL in either case.
    if (given == NULL || PyDict_Size(given) == 0) {
        if (received == NULL)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no keywords given, got " << object_text(received);
    }
    // With equal sizes, looking up each given key is enough: if all of them are found, there is no
    // room for an extra key on the received side.
    if (received == NULL || !PyDict_Check(received) || PyDict_Size(received) != PyDict_Size(given))
        return ::testing::AssertionFailure()
               << "the entry got " << (received != NULL ? object_text(received) : "NULL");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(given, &pos, &key, &value)) {
        // PyDict_GetItem gives a borrowed reference, or NULL for a missing key. NULL never equals
        // value, so a lost keyword fails here just as a replaced value does.
        if (PyDict_GetItem(received, key) != value)
            return ::testing::AssertionFailure() << "keyword " << object_text(key) << " differs";
    }
    return ::testing::AssertionSuccess();
}

/* ---- dispatch on the calling convention ---- */

struct DispatchCase {
    const char *label;
    // The definition's METH_ bits, not the flag bits of the method object, which are 0 throughout
    // this table.
    int ml_flags;
    int positional;
    KeywordKind keywords;
    Received received;
    // The full text is the name followed by this, such as "probe() takes no arguments (2 given)".
    // NULL in rows that expect no TypeError, where it is not read.
    const char *message_tail;  // TypeError text after the method name
    // Takes the definition with the overlong name and expects the message to cut that name at 200
    // characters.
    bool long_name;
};

const char no_keywords_tail[] = "() takes no keyword arguments";

// The rows fix the order of the checks: an unknown convention is refused before keywords are
// looked at (convention_2_keyword is a SystemError), and keywords before the count. An empty dict
// counts as no keywords. Of the 16 values of the low four bits only 1, 3, 4 and 8 are accepted.
// METH_FASTCALL | METH_KEYWORDS has the low bits of convention_2, yet is accepted on Python 3, so
// there the fastcall bit counts as well.
const DispatchCase dispatch_cases[] = {
    {"varargs_none", METH_VARARGS, 0, no_keywords, gets_tuple, NULL, false},
    {"varargs_two", METH_VARARGS, 2, no_keywords, gets_tuple, NULL, false},
    {"varargs_empty_kwargs", METH_VARARGS, 2, empty_keywords, gets_tuple, NULL, false},
    {"varargs_keyword", METH_VARARGS, 1, one_keyword, refused_type_error, no_keywords_tail,
     false},
    {"keywords_without_dict", METH_VARARGS | METH_KEYWORDS, 2, no_keywords,
     gets_tuple_and_kwargs, NULL, false},
    {"keywords_empty_dict", METH_VARARGS | METH_KEYWORDS, 0, empty_keywords,
     gets_tuple_and_kwargs, NULL, false},
    {"keywords_one", METH_VARARGS | METH_KEYWORDS, 1, one_keyword, gets_tuple_and_kwargs, NULL,
     false},
    {"noargs_none", METH_NOARGS, 0, no_keywords, gets_null, NULL, false},
    {"noargs_empty_kwargs", METH_NOARGS, 0, empty_keywords, gets_null, NULL, false},
    {"noargs_two", METH_NOARGS, 2, no_keywords, refused_type_error,
     "() takes no arguments (2 given)", false},
    {"noargs_keyword", METH_NOARGS, 0, one_keyword, refused_type_error, no_keywords_tail, false},
    // The keyword test comes first, whatever the count.
    {"noargs_keyword_and_one", METH_NOARGS, 1, one_keyword, refused_type_error,
     no_keywords_tail, false},
    {"o_one", METH_O, 1, no_keywords, gets_item, NULL, false},
    {"o_one_empty_kwargs", METH_O, 1, empty_keywords, gets_item, NULL, false},
    {"o_none", METH_O, 0, no_keywords, refused_type_error,
     "() takes exactly one argument (0 given)", false},
    {"o_two", METH_O, 2, no_keywords, refused_type_error,
     "() takes exactly one argument (2 given)", false},
    {"o_two_and_keyword", METH_O, 2, one_keyword, refused_type_error, no_keywords_tail, false},
    {"o_one_and_keyword", METH_O, 1, one_keyword, refused_type_error, no_keywords_tail, false},
    // Only the low four bits choose the convention.
    {"coexist_o", METH_O | METH_COEXIST, 1, no_keywords, gets_item, NULL, false},
    {"static_bit_noargs", METH_NOARGS | METH_STATIC, 1, no_keywords, refused_type_error,
     "() takes no arguments (1 given)", false},
    {"class_bit_keywords", METH_VARARGS | METH_KEYWORDS | METH_CLASS, 1, one_keyword,
     gets_tuple_and_kwargs, NULL, false},
    {"high_bit_varargs", METH_VARARGS | 0x100, 1, no_keywords, gets_tuple, NULL, false},
    {"coexist_varargs_keyword", METH_VARARGS | METH_COEXIST, 0, one_keyword, refused_type_error,
     no_keywords_tail, false},
    // Every other convention is refused without calling the entry.
    {"convention_0", 0, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_2", 2, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_5", 5, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_6", 6, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_7", 7, 0, no_keywords, refused_system_error, NULL, false},
    {"convention_9", 9, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_10", 10, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_11", 11, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_12", 12, 0, no_keywords, refused_system_error, NULL, false},
    {"convention_13", 13, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_14", 14, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_15", 15, 1, no_keywords, refused_system_error, NULL, false},
    {"convention_0_with_coexist", METH_COEXIST, 1, no_keywords, refused_system_error, NULL,
     false},
    {"convention_2_keyword", 2, 1, one_keyword, refused_system_error, NULL, false},
    {"convention_5_keyword", 5, 0, one_keyword, refused_system_error, NULL, false},
    // Messages keep 200 characters of a longer name.
    {"long_name_keyword", METH_VARARGS, 0, one_keyword, refused_type_error, no_keywords_tail,
     true},
    {"long_name_noargs", METH_NOARGS, 3, no_keywords, refused_type_error,
     "() takes no arguments (3 given)", true},
    {"long_name_o", METH_O, 0, no_keywords, refused_type_error,
     "() takes exactly one argument (0 given)", true},
#if TAVOLEN_PY3
    // The vector convention of the class's own entries on Python 3.
    {"vector_none", METH_FASTCALL | METH_KEYWORDS, 0, no_keywords, gets_vector, NULL, false},
    {"vector_two", METH_FASTCALL | METH_KEYWORDS, 2, no_keywords, gets_vector, NULL, false},
    {"vector_empty_kwargs", METH_FASTCALL | METH_KEYWORDS, 1, empty_keywords, gets_vector, NULL,
     false},
    {"vector_keyword", METH_FASTCALL | METH_KEYWORDS, 2, one_keyword, gets_vector, NULL, false},
    {"vector_coexist", METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, 1, one_keyword,
     gets_vector, NULL, false},
    // The vector convention without keywords is not one this type takes.
    {"vector_without_keywords", METH_FASTCALL, 1, no_keywords, refused_system_error, NULL,
     false},
#endif
};

class DispatchTest : public MethodObjectTest,
                     public ::testing::WithParamInterface<const DispatchCase *> {};

TEST_P(DispatchTest, entry_receives_what_the_convention_declares)
{
    const DispatchCase &c = *GetParam();
    PyMethodDef *def = c.long_name ? long_name_definition(c.ml_flags)
                                   : probe_definition(c.ml_flags);
    PyObject *method = make_method(def, 0);
    ASSERT_NE(method, nullptr);
    for (Route route : routes) {
        SCOPED_TRACE(route_name(route));
        CallInputs in;
        ASSERT_TRUE(make_call_inputs(&in, c.positional, c.keywords));
        bool packed = packs_arguments(route) || c.received == gets_vector;

        PyObject *result = call_by(route, method, in.args, in.kwargs);

        if (c.received == refused_type_error || c.received == refused_system_error) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(entry_record.calls, 0);
            if (c.received == refused_system_error) {
                EXPECT_TRUE(take_exception(PyExc_SystemError, NULL));
            } else {
                std::string name = c.long_name ? std::string(long_method_name, 200) : "probe";
                EXPECT_TRUE(take_exception(PyExc_TypeError, (name + c.message_tail).c_str()));
            }
        } else {
            EXPECT_EQ(entry_record.calls, 1);
            EXPECT_EQ(result, entry_record.result) << "the entry's result comes back unchanged";
            EXPECT_EQ(entry_record.self, method) << "a direct call hands the object itself";
            switch (c.received) {
            case gets_tuple:
                EXPECT_TRUE(same_positional(entry_record.arg, in.args, packed));
                break;
            case gets_tuple_and_kwargs:
                EXPECT_TRUE(same_positional(entry_record.arg, in.args, packed));
                EXPECT_TRUE(same_keywords(entry_record.kwargs, in.kwargs, packed))
                    << "keywords as received, NULL included";
                break;
            case gets_null:
                EXPECT_EQ(entry_record.arg, nullptr);
                break;
            case gets_item:
                EXPECT_EQ(entry_record.arg, in.items[0]);
                // A packed tuple holds the one reference more.
                EXPECT_EQ(entry_record.arg_refcount, in.item_counts[0] + (packed ? 1 : 0))
                    << "the item is lent, not referenced";
                break;
            case gets_vector:
                EXPECT_TRUE(same_positional(entry_record.arg, in.args, true));
                EXPECT_TRUE(same_keywords(entry_record.kwargs, in.kwargs, true));
                // Without keywords the vector is the tuple's own items; with
                // them the host may copy the vector, by version.
                if (c.positional != 0 && c.keywords != one_keyword) {
                    EXPECT_EQ(entry_record.arg_refcount, in.item_counts[0])
                        << "the items are lent, not referenced";
                }
                break;
            default:
                break;
            }
        }
        finish_call_case(result, &in);
    }
    Py_DECREF(method);
}

// The parameters are pointers into the table, which has static storage and so outlives the tests.
INSTANTIATE_TEST_SUITE_P(Conventions, DispatchTest,
                         ::testing::ValuesIn(case_pointers(dispatch_cases)),
                         case_label<DispatchCase>);

/* ---- the native-class flag ---- */

enum NativeOutcome {
    first_is_self_rest_tuple,  // entry(args[0], args[1:])
    first_is_self_item,        // entry(args[0], args[1]) under METH_O
    first_is_self_null,        // entry(args[0], NULL) under METH_NOARGS
    object_is_self,            // entry(object, args): the plain call
    // There is no positional to take self from, so the call fails before the entry runs.
    index_error,
};

struct NativeClassCase {
    const char *label;
    // The method object's own flags, a separate set from ml_flags: STATIC_METHOD here changes the
    // call, while METH_STATIC in the table above does not.
    int flags;
    int ml_flags;
    // Counts self too: with 3, the entry gets one object as self and two as arguments.
    int positional;
    KeywordKind keywords;
    NativeOutcome outcome;
};

// The convention's count check applies to what is left after self: noargs_after_self passes one
// positional to an entry that takes none, and o_takes_second passes two to an entry that takes
// one. With the static bit nothing is taken off, so the single positional of all_bits_plain is the
// argument itself.
const NativeClassCase native_class_cases[] = {
    {"three_positional", NATIVE_CLASS_METHOD, METH_VARARGS, 3, no_keywords,
     first_is_self_rest_tuple},
    {"only_self", NATIVE_CLASS_METHOD, METH_VARARGS, 1, no_keywords, first_is_self_rest_tuple},
    {"keywords_pass_through", NATIVE_CLASS_METHOD, METH_VARARGS | METH_KEYWORDS, 2, one_keyword,
     first_is_self_rest_tuple},
    {"o_takes_second", NATIVE_CLASS_METHOD, METH_O, 2, no_keywords, first_is_self_item},
    {"noargs_after_self", NATIVE_CLASS_METHOD, METH_NOARGS, 1, no_keywords, first_is_self_null},
    {"with_class_bit", NATIVE_CLASS_METHOD | CLASS_METHOD, METH_VARARGS, 2, no_keywords,
     first_is_self_rest_tuple},
    {"no_positional", NATIVE_CLASS_METHOD, METH_VARARGS, 0, no_keywords, index_error},
    {"no_positional_keywords", NATIVE_CLASS_METHOD, METH_VARARGS | METH_KEYWORDS, 0,
     one_keyword, index_error},
    // The static bit turns the native-class call back into the plain one.
    {"static_bit_plain", NATIVE_CLASS_METHOD | STATIC_METHOD, METH_VARARGS, 2, no_keywords,
     object_is_self},
    {"static_bit_plain_empty", NATIVE_CLASS_METHOD | STATIC_METHOD, METH_VARARGS, 0,
     no_keywords, object_is_self},
    {"all_bits_plain", NATIVE_CLASS_METHOD | STATIC_METHOD | CLASS_METHOD, METH_O, 1,
     no_keywords, object_is_self},
#if TAVOLEN_PY3
    {"vector_after_self", NATIVE_CLASS_METHOD, METH_FASTCALL | METH_KEYWORDS, 3, one_keyword,
     first_is_self_rest_tuple},
    {"vector_only_self", NATIVE_CLASS_METHOD, METH_FASTCALL | METH_KEYWORDS, 1, no_keywords,
     first_is_self_rest_tuple},
    {"vector_no_positional", NATIVE_CLASS_METHOD, METH_FASTCALL | METH_KEYWORDS, 0, one_keyword,
     index_error},
    {"vector_static_bit_plain", NATIVE_CLASS_METHOD | STATIC_METHOD,
     METH_FASTCALL | METH_KEYWORDS, 2, one_keyword, object_is_self},
#endif
};

class NativeClassTest : public MethodObjectTest,
                        public ::testing::WithParamInterface<const NativeClassCase *> {};

TEST_P(NativeClassTest, self_comes_from_the_first_positional)
{
    const NativeClassCase &c = *GetParam();
    PyObject *method = make_method(probe_definition(c.ml_flags), c.flags);
    ASSERT_NE(method, nullptr);
    bool vector_entry = is_fastcall_keywords(c.ml_flags);
    for (Route route : routes) {
        SCOPED_TRACE(route_name(route));
        CallInputs in;
        ASSERT_TRUE(make_call_inputs(&in, c.positional, c.keywords));
        bool packed = packs_arguments(route) || vector_entry;

        PyObject *result = call_by(route, method, in.args, in.kwargs);

        if (c.outcome == index_error) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(entry_record.calls, 0);
            EXPECT_TRUE(take_exception(PyExc_IndexError, NULL));
        } else {
            EXPECT_EQ(entry_record.calls, 1);
            EXPECT_EQ(result, entry_record.result);
            PyObject *expected_self = c.outcome == object_is_self ? method : in.items[0];
            EXPECT_EQ(entry_record.self, expected_self);
            switch (c.outcome) {
            case first_is_self_rest_tuple: {
                PyObject *rest = entry_record.arg;
                ASSERT_TRUE(rest != NULL && PyTuple_Check(rest));
                ASSERT_EQ(PyTuple_GET_SIZE(rest), c.positional - 1);
                for (int i = 1; i < c.positional; i++) {
                    EXPECT_EQ(PyTuple_GET_ITEM(rest, i - 1), in.items[i]) << "item " << i;
                }
                if (c.positional > 1) {
                    EXPECT_EQ(Py_REFCNT(rest), 1) << "the call must release its slice";
                }
                if (c.ml_flags & METH_KEYWORDS) {
                    EXPECT_TRUE(same_keywords(entry_record.kwargs, in.kwargs, packed));
                }
                break;
            }
            case first_is_self_item:
                EXPECT_EQ(entry_record.arg, in.items[1]);
                break;
            case first_is_self_null:
                EXPECT_EQ(entry_record.arg, nullptr);
                break;
            case object_is_self:
                if (c.ml_flags == METH_O) {
                    EXPECT_EQ(entry_record.arg, in.items[0]);
                } else {
                    EXPECT_TRUE(same_positional(entry_record.arg, in.args, packed))
                        << "the plain call passes args unchanged";
                }
                if (c.ml_flags & METH_KEYWORDS) {
                    EXPECT_TRUE(same_keywords(entry_record.kwargs, in.kwargs, packed));
                }
                break;
            default:
                break;
            }
        }
        finish_call_case(result, &in);
    }
    Py_DECREF(method);
}

INSTANTIATE_TEST_SUITE_P(Flags, NativeClassTest,
                         ::testing::ValuesIn(case_pointers(native_class_cases)),
                         case_label<NativeClassCase>);

}  // namespace
