// The fixed lines the module reports, the one place they are written: the
// tests, the allocation sweep, the benchmark and the embedding test read
// them from this file (tests/method_lines.py), so keep each on its line as
// `constexpr <type> <name> = <value>;`.
#ifndef TAVOLEN_MODULE_METHOD_LINES_H
#define TAVOLEN_MODULE_METHOD_LINES_H

// The lines of one method, from its definition through its body.
struct MethodLines {
    int definition;  // argument binding
    int call;        // get_train_classes: the raise; the maps: getting the labels
    int dict = 0;    // making the dict (0: the method makes none)
    int size = 0;    // taking the length
    int items = 0;   // reading and storing each item
};

constexpr MethodLines get_train_classes_lines = {6, 7};  // no dict, size or items
constexpr MethodLines get_model_index_lines = {15, 16, 17, 18, 19};
constexpr MethodLines get_model_confidence_lines = {26, 27, 28, 29, 30};

// The line of initialisation's own steps.
constexpr int module_init_line = 2;

#endif
