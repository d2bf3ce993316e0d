// Failure points: where a native failure happened, and the one way it is
// reported, as a traceback entry that reads like a Python frame.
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

// The latest failure point's location, until the next one overwrites it.
extern ErrorLocation error_location;

// What reporting needs from the module that uses it. The module fills it at
// initialisation and keeps every object alive for the process; an empty
// field means that step of initialisation has not happened yet.
struct ReportingContext {
    const char *file_label;   // of every failure point
    PyObject *entry_globals;  // globals of the entries' frames
    PyObject *runtime_module; // holds the positions flag
    PyObject *flag_name;      // interned "cline_in_traceback"
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    // The interpreter that filled the fields above. Another interpreter of
    // the process has modules of its own by these names, which its reports
    // use instead (interned names; empty until known).
    PyInterpreterState *home_interpreter;
    PyObject *module_name;
    PyObject *runtime_module_name;
};

extern ReportingContext reporting_context;

// Implementation lines must differ across the whole module, not only within
// one file, so every source file that has failure sites owns a block of
// lines of its own (a `source_block` constant in that file) and ends with a
// static_assert that it fits.
constexpr int implementation_lines_per_source = 10000;

#define TAVOLEN_IMPLEMENTATION_LINE \
    (source_block * implementation_lines_per_source + __LINE__)

// A site shared by the rows of a table stands for one failure point per
// row, so its position carries the row: block, row, then the source line.
// A file with such sites keeps below implementation_lines_per_row lines.
constexpr int implementation_lines_per_row = 1000;

#define TAVOLEN_ROW_IMPLEMENTATION_LINE(row) \
    (TAVOLEN_IMPLEMENTATION_LINE + ((row) + 1) * implementation_lines_per_row)

// Writes the process-wide ErrorLocation and hands back a copy, so that the
// entry finally reported keeps this failure's values even when releasing
// temporaries runs code that fails inside the module and overwrites it.
static inline ErrorLocation record_error_location(int line, int implementation_line)
{
    assert(implementation_line > 0);
    error_location.file_label = reporting_context.file_label;
    error_location.line = line;
    error_location.implementation_line = implementation_line;
    return error_location;
}

// Failure point inside a function that has an `ErrorLocation location;`
// local and an `error:` exit.
#define FAIL_AT(line)                                                           \
    do {                                                                        \
        location = record_error_location((line), TAVOLEN_IMPLEMENTATION_LINE);  \
        goto error;                                                             \
    } while (0)

// The same, at a site shared by the rows of a table.
#define FAIL_AT_ROW(line, row)                                                             \
    do {                                                                                   \
        location = record_error_location((line), TAVOLEN_ROW_IMPLEMENTATION_LINE(row));    \
        goto error;                                                                        \
    } while (0)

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

#endif
