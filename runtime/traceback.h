// Failure reporting: every native failure adds a genuine traceback entry so
// that Python tracebacks list the failing method like a Python function.
#ifndef TAVOLEN_TRACEBACK_H
#define TAVOLEN_TRACEBACK_H

#include <Python.h>

#include "module/module_state.h"

// Adds one entry to the pending exception's traceback. The function name
// must be static text: the code-object cache keeps pointing at it.
// An implementation line of 0 means the caller gives no position.
void add_traceback_entry(const char *function_name, int implementation_line, int line,
                         const char *file_label);

// The one way a failure point reports: the location travels by value.
static inline void report_failure(const char *function_name, ErrorLocation location)
{
    add_traceback_entry(function_name, location.implementation_line, location.line,
                        location.file_label);
}

// A cached code object is found by its key together with the function name
// it carries, so two sites that share a line never share an entry.
struct CodeObjectCacheEntry {
    PyCodeObject *code_object;
    int key;  // the line, or the negated implementation line
    const char *function_name;
};

struct CodeObjectCache {
    int count;
    int capacity;
    CodeObjectCacheEntry *entries;
};

extern CodeObjectCache code_object_cache;

int code_cache_search(const CodeObjectCacheEntry *entries, int count, int key,
                      const char *function_name);
PyCodeObject *code_cache_find(int key, const char *function_name);
void code_cache_insert(int key, const char *function_name, PyCodeObject *code_object);

PyCodeObject *make_traceback_code(const char *function_name, int implementation_line,
                                  int line, const char *file_label);
int traceback_implementation_line(PyThreadState *tstate, int implementation_line);

#ifdef TAVOLEN_TEST_HOOKS
// Lets the test harness make the cache's allocations fail.
extern void *(*code_cache_malloc_hook)(size_t);
extern void *(*code_cache_realloc_hook)(void *, size_t);
#endif

#endif
