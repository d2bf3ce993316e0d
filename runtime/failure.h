// Failure points: where a native failure happened, and how it is reported,
// as a traceback entry that reads like a Python frame.
#ifndef TAVOLEN_RUNTIME_FAILURE_H
#define TAVOLEN_RUNTIME_FAILURE_H

#include "host/spellings.h"

// Where a failure happened: the fixed line reported to Python and the
// implementation's own source position, used when positions are switched on.
struct ErrorLocation {
    const char *file_label;
    int line;
    int implementation_line;
};

// A cached code object is found by its key together with the function name
// it carries, so two sites that share a line never share an entry.
struct CodeObjectCacheEntry {
    PyCodeObject *code_object;
    int key;  // the line, or the negated implementation line
    const char *function_name;
    PyObject *frame;  // owned or NULL: the last frame made for the code, to serve again
};

// Where a site's entry was last found, by a hash of its key: a repeated
// failure finds its entry without a search. A hint is only ever checked
// against the entry it names, so an insert that moves entries needs no
// update here.
constexpr int code_cache_hint_count = 16;

struct CodeObjectCache {
    int count;
    int capacity;
    CodeObjectCacheEntry *entries;
    int hints[code_cache_hint_count];  // position + 1 of the entry; 0: none
};

// What reporting works from: part of the state of the module that reports,
// which fills and owns every object here. An empty field means that step of
// initialisation has not happened yet.
struct ReportingState {
    PyObject *entry_globals;   // globals of the entries' frames: the module namespace
    PyObject *runtime_module;  // holds the positions flag
    PyObject *flag_name;       // interned "cline_in_traceback"
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    // The interpreter that initialised the module. Where one initialisation
    // serves every interpreter of the process (Python 2), another one has
    // modules of its own by these names, which its reports use instead.
    PyInterpreterState *home_interpreter;
    PyObject *module_name;          // interned
    PyObject *runtime_module_name;  // interned
    CodeObjectCache code_cache;
};

// The one file label of every failure point.
extern const char failure_file_label[];

// Implementation lines must differ across the whole module, not only within
// one file, so every source file that has failure sites owns a block of
// lines of its own (its number given at each site) and ends with a
// static_assert that it fits.
constexpr int implementation_lines_per_source = 10000;

constexpr int implementation_line(int source_block, int source_line)
{
    return source_block * implementation_lines_per_source + source_line;
}

// A site shared by the rows of a table stands for one failure point per
// row, so its position carries the row: block, row, then the source line.
// A file with such sites keeps below implementation_lines_per_row lines.
constexpr int implementation_lines_per_row = 1000;

constexpr int row_implementation_line(int source_block, int row, int source_line)
{
    return implementation_line(source_block, source_line) +
           (row + 1) * implementation_lines_per_row;
}

// A failure site's location. The site computes it where the failure
// happened and then jumps or returns in plain sight; a site that releases
// temporaries afterwards keeps it until then, since releasing can run code
// that fails and reports in turn, so what the site reports cannot change.
static inline ErrorLocation failure_at(int line, int implementation_line)
{
    assert(implementation_line > 0);
    return ErrorLocation{failure_file_label, line, implementation_line};
}

// Adds one entry to the pending exception's traceback. The function name
// must be static text: the code-object cache keeps pointing at it.
// An implementation line of 0 means the caller gives no position.
void add_traceback_entry(ReportingState *reporting, const char *function_name,
                         int implementation_line, int line, const char *file_label);

static inline void report_failure(ReportingState *reporting, const char *function_name,
                                  ErrorLocation location)
{
    add_traceback_entry(reporting, function_name, location.implementation_line, location.line,
                        location.file_label);
}

// Releases every object the reporting state holds, and the cache's block.
void reporting_state_clear(ReportingState *reporting);
int reporting_state_traverse(ReportingState *reporting, visitproc visit, void *arg);

#endif
