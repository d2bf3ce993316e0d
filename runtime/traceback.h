// The pieces behind add_traceback_entry: the code-object cache, the code
// objects of entries and the positions flag. Only the test harness calls
// them directly.
#ifndef TAVOLEN_RUNTIME_TRACEBACK_H
#define TAVOLEN_RUNTIME_TRACEBACK_H

#include "runtime/failure.h"

int code_cache_search(const CodeObjectCacheEntry *entries, int count, int key,
                      const char *function_name);
PyCodeObject *code_cache_find(CodeObjectCache *cache, int key, const char *function_name);
void code_cache_insert(CodeObjectCache *cache, int key, const char *function_name,
                       PyCodeObject *code_object);

PyCodeObject *make_traceback_code(ReportingState *reporting, const char *function_name,
                                  int implementation_line, int line, const char *file_label);
int traceback_implementation_line(ReportingState *reporting, int implementation_line);

#ifdef TAVOLEN_TEST_HOOKS
// Lets the test harness make the cache's allocations fail.
extern void *(*code_cache_malloc_hook)(size_t);
extern void *(*code_cache_realloc_hook)(void *, size_t);
#endif

#endif
