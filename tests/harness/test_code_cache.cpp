// The code-object cache behind traceback entries: order, replacement,
// growth, allocation failures, the search, and what add_traceback_entry
// caches.
#include "tests/harness/harness_support.h"

#include <frameobject.h>
#include <string>
#include <vector>

#include "module/module_state.h"

namespace {

const char site_name[] = "site";

PyCodeObject *new_code(const char *name, int line)
{
    // Returns a new reference to a code object without a body, which is enough here: the cache
    // tests look only at its identity and reference count.
    return PyCode_NewEmpty("harness", name, line);
}

std::vector<int> cached_keys(void)
{
    std::vector<int> keys;
    for (int i = 0; i < harness_cache().count; i++)
        keys.push_back(harness_cache().entries[i].key);
    return keys;
}

// The cache hands out a new reference; this checks and drops it.
::testing::AssertionResult finds(int key, const char *name, PyCodeObject *expected)
{
    PyCodeObject *found = code_cache_find(&harness_cache(), key, name);
    // The reference is dropped before the comparison, which needs only the address. The test's own
    // reference in codes keeps the object alive, and an expected NULL means the key must miss.
    Py_XDECREF(found);
    if (found != expected)
        return ::testing::AssertionFailure() << "key " << key << " " << name << " finds " << found
                                             << ", expected " << expected;
    return ::testing::AssertionSuccess();
}

// Shows how often the cache asked for memory while a failing hook was installed. CodeCache::SetUp
// sets it back to zero.
int failed_allocations = 0;

void *failing_malloc(size_t)
{
    ++failed_allocations;
    return NULL;
}

void *failing_realloc(void *, size_t)
{
    // Like a real failed realloc, this leaves the old block alone, so the cache still owns its
    // array and must go on using it.
    ++failed_allocations;
    return NULL;
}

class CodeCache : public CodeCacheTest {
protected:
    // One more than the 64 entries of the first allocation, so a test can force exactly one
    // growth.
    static const int many = 65;
    PyCodeObject *codes[many] = {};

    void SetUp() override
    {
        CodeCacheTest::SetUp();
        failed_allocations = 0;
    }

    void TearDown() override
    {
        // Drops only the test's own references; unused slots are NULL. Cached objects survive
        // until the base TearDown releases the cache's references.
        for (PyCodeObject *code : codes)
            Py_XDECREF(code);
        CodeCacheTest::TearDown();
    }

    // codes[i] made for key keys[i], all under site_name.
    ::testing::AssertionResult make_codes(const int *keys, int n)
    {
        for (int i = 0; i < n; i++) {
            // Each object is stored as soon as it is made, so TearDown releases the earlier ones
            // if a later one fails.
            codes[i] = new_code(site_name, keys[i]);
            if (codes[i] == NULL)
                return ::testing::AssertionFailure() << "cannot make code object " << i;
        }
        return ::testing::AssertionSuccess();
    }

    // Keys 1..n inserted in a scattered order, so most inserts land inside
    // the array rather than at its end.
    ::testing::AssertionResult fill_scattered(int n)
    {
        // The multiplication by 37 visits each key once as long as n is not a multiple of 37, and
        // n may not exceed many. For n = 64 the keys begin 1, 38, 11, 48.
        int keys[many];
        for (int i = 0; i < n; i++)
            keys[i] = (i * 37) % n + 1;
        ::testing::AssertionResult made = make_codes(keys, n);
        if (!made)
            return made;
        for (int i = 0; i < n; i++)
            code_cache_insert(&harness_cache(), keys[i], site_name, codes[i]);
        return ::testing::AssertionSuccess();
    }
};

TEST_F(CodeCache, keys_are_kept_in_ascending_order)
{
    // Each key is smaller than the one before it, so each insert goes to the front and the entries
    // end up in the reverse order of codes.
    const int keys[] = {18, 7, -40};
    ASSERT_TRUE(make_codes(keys, 3));
    // Counts are taken beforehand and compared as differences, so the test does not depend on how
    // many references a new code object starts with.
    Py_ssize_t counts[3];
    for (int i = 0; i < 3; i++)
        counts[i] = Py_REFCNT(codes[i]);

    for (int i = 0; i < 3; i++)
        code_cache_insert(&harness_cache(), keys[i], site_name, codes[i]);

    EXPECT_EQ(cached_keys(), (std::vector<int>{-40, 7, 18}));
    EXPECT_EQ(harness_cache().capacity, 64);
    EXPECT_EQ(harness_cache().entries[0].code_object, codes[2]);
    EXPECT_EQ(harness_cache().entries[1].code_object, codes[1]);
    EXPECT_EQ(harness_cache().entries[2].code_object, codes[0]);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Py_REFCNT(codes[i]), counts[i] + 1) << "the cache owns one reference";
        EXPECT_TRUE(finds(keys[i], site_name, codes[i]));
    }
}

TEST_F(CodeCache, same_key_replaces_its_code_object)
{
    // The fourth code object shares key 7 with the second and is held back until the other three
    // are cached.
    const int keys[] = {18, 7, -40, 7};
    ASSERT_TRUE(make_codes(keys, 4));
    for (int i = 0; i < 3; i++)
        code_cache_insert(&harness_cache(), keys[i], site_name, codes[i]);
    // This count already includes the cache's reference, so losing the place must lower it by one.
    // codes[3] is not cached yet and must gain one.
    Py_ssize_t old_count = Py_REFCNT(codes[1]);
    Py_ssize_t new_count = Py_REFCNT(codes[3]);

    code_cache_insert(&harness_cache(), 7, site_name, codes[3]);

    EXPECT_EQ(harness_cache().count, 3);
    EXPECT_EQ(cached_keys(), (std::vector<int>{-40, 7, 18}));
    EXPECT_EQ(Py_REFCNT(codes[1]), old_count - 1);
    EXPECT_EQ(Py_REFCNT(codes[3]), new_count + 1);
    EXPECT_TRUE(finds(7, site_name, codes[3]));
}

TEST_F(CodeCache, sixty_fifth_key_grows_the_array)
{
    ASSERT_TRUE(fill_scattered(64));
    EXPECT_EQ(harness_cache().count, 64);
    EXPECT_EQ(harness_cache().capacity, 64);
    codes[64] = new_code(site_name, -5);
    ASSERT_NE(codes[64], nullptr);

    // At the front, so every entry has to move into the grown array.
    code_cache_insert(&harness_cache(), -5, site_name, codes[64]);

    EXPECT_EQ(harness_cache().count, 65);
    EXPECT_EQ(harness_cache().capacity, 128);
    // Repeats the formula of fill_scattered, so codes[i] is looked up under the key it was
    // inserted with.
    for (int i = 0; i < 64; i++)
        EXPECT_TRUE(finds((i * 37) % 64 + 1, site_name, codes[i]));
    EXPECT_TRUE(finds(-5, site_name, codes[64]));
    std::vector<int> keys = cached_keys();
    // Strictly ascending keys rule out a duplicate as well as a wrong order after the move.
    for (size_t i = 1; i < keys.size(); i++)
        EXPECT_LT(keys[i - 1], keys[i]) << "at " << i;
}

TEST_F(CodeCache, failed_first_allocation_caches_nothing)
{
    const int keys[] = {12};
    ASSERT_TRUE(make_codes(keys, 1));
    Py_ssize_t count = Py_REFCNT(codes[0]);
    // Installed after the code object exists, so that only the cache's own allocation fails.
    code_cache_malloc_hook = failing_malloc;

    code_cache_insert(&harness_cache(), 12, site_name, codes[0]);

    EXPECT_EQ(failed_allocations, 1);
    EXPECT_EQ(harness_cache().entries, nullptr);
    EXPECT_EQ(harness_cache().count, 0);
    EXPECT_EQ(harness_cache().capacity, 0);
    // An insert that stored nothing must not keep a reference either, or the code object would
    // leak.
    EXPECT_EQ(Py_REFCNT(codes[0]), count);
    EXPECT_TRUE(finds(12, site_name, NULL));

    // The next insert tries again.
    code_cache_malloc_hook = PyMem_Malloc;
    code_cache_insert(&harness_cache(), 12, site_name, codes[0]);
    EXPECT_EQ(harness_cache().count, 1);
    EXPECT_EQ(harness_cache().capacity, 64);
    EXPECT_TRUE(finds(12, site_name, codes[0]));
}

TEST_F(CodeCache, failed_growth_leaves_the_cache_as_it_was)
{
    ASSERT_TRUE(fill_scattered(64));
    // A plain copy of the pointer and the counts, used only for comparison; it owns nothing and
    // must not be released.
    CodeObjectCache before = harness_cache();
    std::vector<int> keys_before = cached_keys();
    codes[64] = new_code(site_name, 30);
    ASSERT_NE(codes[64], nullptr);
    Py_ssize_t count = Py_REFCNT(codes[64]);
    code_cache_realloc_hook = failing_realloc;

    // A key in the middle: a half-done insert would have moved entries.
    code_cache_insert(&harness_cache(), -30, site_name, codes[64]);

    EXPECT_EQ(failed_allocations, 1);
    // The same address shows that the old array is still in use after the failed realloc.
    EXPECT_EQ(harness_cache().entries, before.entries);
    EXPECT_EQ(harness_cache().count, 64);
    EXPECT_EQ(harness_cache().capacity, 64);
    EXPECT_EQ(cached_keys(), keys_before);
    EXPECT_EQ(Py_REFCNT(codes[64]), count);
    EXPECT_TRUE(finds(-30, site_name, NULL));

    // With the real allocator back, the same insert goes through, which shows that the failure
    // left nothing behind that blocks later growth.
    code_cache_realloc_hook = PyMem_Realloc;
    code_cache_insert(&harness_cache(), -30, site_name, codes[64]);
    EXPECT_EQ(harness_cache().capacity, 128);
    EXPECT_TRUE(finds(-30, site_name, codes[64]));
}

TEST_F(CodeCache, key_zero_is_never_cached)
{
    const int keys[] = {0, 5};
    ASSERT_TRUE(make_codes(keys, 2));
    Py_ssize_t count = Py_REFCNT(codes[0]);
    code_cache_malloc_hook = failing_malloc;  // counts attempts

    code_cache_insert(&harness_cache(), 0, site_name, codes[0]);
    EXPECT_EQ(failed_allocations, 0) << "key 0 must not even allocate";
    EXPECT_EQ(harness_cache().entries, nullptr);
    // The lookup must miss as well, here with no array at all and below with one that has a live
    // entry.
    EXPECT_TRUE(finds(0, site_name, NULL));

    code_cache_malloc_hook = PyMem_Malloc;
    code_cache_insert(&harness_cache(), 5, site_name, codes[1]);
    // By now the array exists and has free slots, so key 0 must be turned away for its value and
    // not for lack of room.
    code_cache_insert(&harness_cache(), 0, site_name, codes[0]);
    EXPECT_EQ(cached_keys(), (std::vector<int>{5}));
    EXPECT_EQ(Py_REFCNT(codes[0]), count);
    EXPECT_TRUE(finds(0, site_name, NULL));
}

// Two sites sharing a line must never show each other's function name.
// Slots past the live entries hold whatever the allocator left there: a
// block that comes filled with a decoy entry for key 40 shows a search or an
// insert that looks one slot too far.
PyCodeObject *decoy_code = NULL;

void *decoy_filled_malloc(size_t size)
{
    CodeObjectCacheEntry *block = static_cast<CodeObjectCacheEntry *>(PyMem_Malloc(size));
    if (block != NULL) {
        // Fills as many entries as the requested size holds. The decoys take no references, so
        // decoy_code must outlive the test body, and its count must not move.
        for (size_t i = 0; i < size / sizeof(CodeObjectCacheEntry); i++)
            block[i] = CodeObjectCacheEntry{decoy_code, 40, site_name, NULL};
    }
    return block;
}

TEST_F(CodeCache, slots_past_the_entries_are_never_read)
{
    const int keys[] = {10, 40, 99};
    ASSERT_TRUE(make_codes(keys, 3));
    decoy_code = codes[2];
    Py_ssize_t decoy_count = Py_REFCNT(decoy_code);
    code_cache_malloc_hook = decoy_filled_malloc;

    code_cache_insert(&harness_cache(), 10, site_name, codes[0]);
    // With only key 10 cached, the search position for key 40 is 1, which equals the count. Slot 1
    // holds a decoy with that very key and name, so only a bounds check keeps it from matching.
    EXPECT_TRUE(finds(40, site_name, NULL)) << "the slot past the last entry was matched";
    // The insert position is 1 again. Taking the decoy for an entry to replace would release
    // decoy_code and leave the count at 1; the right result is a second entry.
    code_cache_insert(&harness_cache(), 40, site_name, codes[1]);

    EXPECT_EQ(cached_keys(), (std::vector<int>{10, 40}));
    EXPECT_TRUE(finds(40, site_name, codes[1]));
    EXPECT_EQ(Py_REFCNT(decoy_code), decoy_count) << "the decoy was released as an entry";
    code_cache_malloc_hook = PyMem_Malloc;
    decoy_code = NULL;
}

TEST_F(CodeCache, same_key_with_other_names_are_distinct)
{
    PyCodeObject *alpha = new_code("alpha", 9);
    PyCodeObject *beta = new_code("beta", 9);
    ASSERT_TRUE(alpha && beta);
    // Handing both objects to codes leaves their release to TearDown, even if a later check fails.
    codes[0] = alpha;
    codes[1] = beta;

    // Inserted against name order, so alpha has to be placed before an entry that is already
    // there.
    code_cache_insert(&harness_cache(), 9, "beta", beta);
    code_cache_insert(&harness_cache(), 9, "alpha", alpha);

    EXPECT_EQ(harness_cache().count, 2);
    EXPECT_TRUE(finds(9, "alpha", alpha));
    EXPECT_TRUE(finds(9, "beta", beta));
    // This name sorts after both entries, so the search ends at the count and the lookup has to
    // report a miss.
    EXPECT_TRUE(finds(9, "gamma", NULL));
    // Names are compared by text, not only by address.
    char copy[] = "alpha";
    EXPECT_TRUE(finds(9, copy, alpha));
}

/* ---- the search ---- */

struct SearchEntries {
    // Wrapping the array in a struct allows entries_of to return it by value. Twelve slots match
    // the largest array that the bisection test builds.
    CodeObjectCacheEntry entries[12];
};

SearchEntries entries_of(const int *keys, const char *const *names, int n)
{
    // Zeroed first, so code_object and frame stay NULL. The search tests fill in just the key and
    // the name, and no references are involved.
    SearchEntries made = {};
    for (int i = 0; i < n; i++) {
        made.entries[i].key = keys[i];
        made.entries[i].function_name = names != NULL ? names[i] : site_name;
    }
    return made;
}

// Against a linear scan: the first position whose entry is not below the
// key, for every array of up to 12 entries and every key around them.
TEST(CodeCacheSearch, bisection_agrees_with_a_linear_scan)
{
    for (int n = 1; n <= 12; n++) {
        int keys[12];
        // Steps of three leave two absent keys between neighbours, so hits and gaps are both
        // probed. The full array runs from -10 to 23.
        for (int i = 0; i < n; i++)
            keys[i] = 3 * i - 10;  // spans negative and positive keys
        SearchEntries made = entries_of(keys, NULL, n);
        for (int key = keys[0] - 2; key <= keys[n - 1] + 2; key++) {
            // For keys -10, -7, -4 and key -8 the scan passes only -10 and expects 1. A key above
            // the last one expects n, the position for appending.
            int expected = 0;
            while (expected < n && keys[expected] < key)
                expected++;
            EXPECT_EQ(code_cache_search(made.entries, n, key, site_name), expected)
                << "n " << n << ", key " << key;
        }
    }
}

TEST(CodeCacheSearch, names_order_entries_of_one_key)
{
    const int keys[] = {4, 4, 4, 8};
    const char *const names[] = {"b", "d", "f", "a"};
    SearchEntries made = entries_of(keys, names, 4);
    const struct {
        int key;
        const char *name;
        int position;
    } probes[] = {
        {4, "a", 0}, {4, "b", 0}, {4, "c", 1}, {4, "d", 1},
        {4, "e", 2}, {4, "f", 2}, {4, "g", 3}, {8, "a", 3},
        {8, "b", 4}, {3, "z", 0}, {5, "a", 3},
    };
    for (const auto &p : probes)
        EXPECT_EQ(code_cache_search(made.entries, 4, p.key, p.name), p.position)
            << p.key << " " << p.name;
}

// A key above the last one is answered from the last entry alone: the
// rest of this array is out of order and would mislead a bisection.
TEST(CodeCacheSearch, key_above_the_last_costs_one_comparison)
{
    const int keys[] = {100, 50, 10};
    SearchEntries made = entries_of(keys, NULL, 3);
    // The last key is 10, so 20 belongs at position 3. A bisection would meet 50 and then 100,
    // both above 20, and answer 0.
    EXPECT_EQ(code_cache_search(made.entries, 3, 20, site_name), 3);
}

/* ---- what add_traceback_entry makes and caches ---- */

struct Report {
    const char *function_name;
    int line;
};

struct ReportCase {
    const char *label;
    // Unused places are zeroed and not read, since the test loops stop at report_count.
    Report reports[3];
    int report_count;
    int cached;               // cache entries afterwards
    // Compared only when a case has at least two reports, so its value does not matter for
    // line_zero.
    bool first_two_share_code;
};

const ReportCase report_cases[] = {
    {"line_zero", {{"zero_site", 0}}, 1, 0, false},
    {"line_zero_twice", {{"zero_site", 0}, {"zero_site", 0}}, 2, 0, false},
    {"same_site_twice",
     {{"tavolen.tavolen.get_model_index", 18}, {"tavolen.tavolen.get_model_index", 18}},
     2, 1, true},
    {"two_names_one_line", {{"first", 42}, {"second", 42}}, 2, 2, false},
    {"two_lines", {{"site", 7}, {"site", 8}, {"site", 7}}, 3, 2, false},
};

class ReportTest : public CodeCacheTest,
                   public ::testing::WithParamInterface<const ReportCase *> {};

TEST_P(ReportTest, entries_carry_their_own_name_and_line)
{
    const ReportCase &c = *GetParam();
    // The reports extend the traceback of a pending exception, so one is set up first.
    PyErr_SetString(PyExc_ValueError, "reported");

    for (int i = 0; i < c.report_count; i++)
        add_traceback_entry(&harness_state()->reporting, c.reports[i].function_name, 0, c.reports[i].line,
                            failure_file_label);

    PyObject *after_type, *after_value, *after_traceback;
    // Taken without normalising, so the test sees the exception as reporting left it. This also
    // clears it for the attribute reads below and for the check in TearDown.
    PyErr_Fetch(&after_type, &after_value, &after_traceback);
    EXPECT_EQ(after_type, PyExc_ValueError) << "reporting must not change the exception";
    ASSERT_NE(after_value, nullptr);
    // Python 3.12 keeps the exception normalised: the value is then the
    // instance, whose text is the message.
    EXPECT_EQ(object_text(after_value), "reported");
    // The newest entry comes first in the chain.
    std::vector<PyTracebackObject *> chain;
    for (PyObject *tb = after_traceback; tb != NULL;
         tb = reinterpret_cast<PyObject *>(reinterpret_cast<PyTracebackObject *>(tb)->tb_next))
        chain.insert(chain.begin(), reinterpret_cast<PyTracebackObject *>(tb));
    ASSERT_EQ(static_cast<int>(chain.size()), c.report_count);
    std::vector<PyObject *> chain_codes;
    for (int i = 0; i < c.report_count; i++) {
        PyObject *tb = reinterpret_cast<PyObject *>(chain[i]);
        PyObject *frame = reinterpret_cast<PyObject *>(chain[i]->tb_frame);
        PyObject *code = attribute(frame, "f_code");
        PyObject *globals = attribute(frame, "f_globals");
        ASSERT_TRUE(code && globals);
        // The reference from attribute is kept past this round, because the identity of the first
        // two code objects is compared after the loop.
        chain_codes.push_back(code);
        EXPECT_EQ(text_attribute(code, "co_name"), c.reports[i].function_name) << i;
        EXPECT_EQ(text_attribute(code, "co_filename"), failure_file_label) << i;
        // The code object starts at the reported line, and the traceback entry shows that same
        // line, so both must agree with the report.
        EXPECT_EQ(integer_attribute(code, "co_firstlineno"), c.reports[i].line) << i;
        EXPECT_EQ(integer_attribute(tb, "tb_lineno"), c.reports[i].line) << i;
        // Compared by identity: the frame must use the module's own globals dict and not an equal
        // copy.
        EXPECT_EQ(globals, harness_state()->reporting.entry_globals) << i;
        Py_DECREF(globals);
    }
    if (c.report_count >= 2) {
        EXPECT_EQ(chain_codes[0] == chain_codes[1], c.first_two_share_code);
    }
    for (PyObject *code : chain_codes)
        Py_DECREF(code);
    // The fixture began with an empty cache, so the count comes from these reports alone.
    EXPECT_EQ(harness_cache().count, c.cached);
    if (c.cached == 0) {
        // A count of zero could also follow from an allocation that was left unused; the NULL
        // pointer shows that none was made.
        EXPECT_EQ(harness_cache().entries, nullptr);
    }
    Py_XDECREF(after_type);
    Py_XDECREF(after_value);
    Py_XDECREF(after_traceback);
}

// The label becomes part of the test's name, so each must be unique and use only letters, digits
// and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Reports, ReportTest, ::testing::ValuesIn(case_pointers(report_cases)),
                         case_label<ReportCase>);

}  // namespace
