// Embeds the interpreter and checks tavolen where host applications put it:
// the main interpreter, legacy sub-interpreters (Py_NewInterpreter) before and
// after one of them ends, a second initialisation of the process, and a
// process whose first import of tavolen happens in a sub-interpreter that
// ends while the others go on. In each: the mappings, the failure traceback
// (format_exc() and PyErr_Print()), what a debugger evaluates in an entry's
// frame, help(), and the same with the positions flag on. Right after each
// import, before a failure is reported there: which built-ins the module's
// namespace names, and help(). In each visit: that a report made while the
// namespace names other built-ins keeps the running built-ins' references.
//
// Every failed check prints one FAIL line; the exit status is 0 only when
// every check passed. The checks are Python snippets that run on 2.7 and 3.x.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef TAVOLEN_PYTHON_PREFIX
#define TAVOLEN_PYTHON_PREFIX ""
#endif

static int checks_run = 0;
static int checks_failed = 0;

#if PY_MAJOR_VERSION >= 3
static const char builtins_name[] = "builtins";
#else
static const char builtins_name[] = "__builtin__";
#endif

// The main interpreter's built-in module in the current lifetime
// (borrowed: the main interpreter ends last).
static PyObject *main_builtins = NULL;

/* ---- reporting ---- */

static PyObject *text_new(const char *text)
{
#if PY_MAJOR_VERSION >= 3
    return PyUnicode_FromString(text);
#else
    return PyString_FromString(text);
#endif
}

static std::string text_of(PyObject *obj)
{
    PyObject *str = PyObject_Str(obj);
    if (str == NULL) {
        PyErr_Clear();
        return "<str() failed>";
    }
#if PY_MAJOR_VERSION >= 3
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(str, &size);
    std::string result = chars != NULL ? std::string(chars, size) : "<not UTF-8>";
    if (chars == NULL)
        PyErr_Clear();
#else
    std::string result(PyString_AS_STRING(str), PyString_GET_SIZE(str));
#endif
    Py_DECREF(str);
    return result;
}

// One line per finding; a detail goes below it, indented.
static void print_line(const char *status, const std::string &where, const std::string &what,
                       const std::string &detail)
{
    std::string shown = detail.size() > 1500 ? detail.substr(0, 1500) + "..." : detail;
    std::printf("%s [%s] %s\n", status, where.c_str(), what.c_str());
    if (!shown.empty()) {
        std::string indented = "      ";
        for (char c : shown) {
            indented += c;
            if (c == '\n')
                indented += "      ";
        }
        std::printf("%s\n", indented.c_str());
    }
    std::fflush(stdout);
}

static void record(const std::string &where, bool ok, const std::string &what,
                   const std::string &detail = "")
{
    checks_run++;
    if (!ok) {
        checks_failed++;
        print_line("FAIL", where, what, detail);
    }
}

// Takes the pending exception and gives its formatted traceback.
static std::string take_exception_text(void)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == NULL)
        return "no exception set";
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text;
    PyObject *module = PyImport_ImportModule("traceback");
    PyObject *format = module != NULL ? PyObject_GetAttrString(module, "format_exception") : NULL;
    PyObject *lines = format != NULL
                          ? PyObject_CallFunctionObjArgs(format, type, value ? value : Py_None,
                                                         traceback ? traceback : Py_None, NULL)
                          : NULL;
    if (lines != NULL) {
        PyObject *empty = text_new("");
        PyObject *join = empty != NULL ? PyObject_GetAttrString(empty, "join") : NULL;
        PyObject *joined = join != NULL ? PyObject_CallFunctionObjArgs(join, lines, NULL) : NULL;
        if (joined != NULL)
            text = text_of(joined);
        Py_XDECREF(joined);
        Py_XDECREF(join);
        Py_XDECREF(empty);
    }
    if (text.empty()) {
        PyErr_Clear();
        text = value != NULL ? text_of(value) : "?";
    }
    Py_XDECREF(lines);
    Py_XDECREF(format);
    Py_XDECREF(module);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

/* ---- the checks, as Python snippets ---- */

// Helpers every check snippet uses. check() and note() queue findings in
// _results, which the C side prints and empties after each snippet.
static const char prelude[] = R"PY(
import os, re, sys, traceback
_results = []
_positions = False
METHODS = ('get_train_classes', 'get_model_index', 'get_model_confidence')

def check(ok, what, detail=''):
    _results.append(('ok' if ok else 'FAIL', what, str(detail)))

def note(what, detail=''):
    _results.append(('note', what, str(detail)))

def error_text(e):
    return '%s: %s' % (type(e).__name__, e)

class _Capture(object):
    def __init__(self):
        self.parts = []
    def write(self, text):
        self.parts.append(text)
    def flush(self):
        pass

def check_traceback_text(text, what):
    suffix = r' \(build\\tavolen:\d+\)' if _positions else ''
    pattern = (r'^  File "tavolen", line 16, in tavolen\.tavolen\.get_model_index%s\n'
               r'  File "tavolen", line 7, in tavolen\.tavolen\.get_train_classes%s\n'
               r'NotImplementedError\n?\Z' % (suffix, suffix))
    check(re.search(pattern, text, re.M),
          what + ' ends in the entries of get_model_index (16) and get_train_classes (7)'
          + (' with positions' if _positions else ' without positions'), text)

# A subclass of tavolen.tavolen whose get_train_classes() gives labels.
def config_for(labels):
    class Config(tavolen.tavolen):
        def get_train_classes(self):
            return labels
    return Config()

# What a debugger does with a namespace: evaluates in it. The probes: a
# built-in call, a built-in that Python 2 refuses in restricted execution
# (built-ins that are not the interpreter's), and the namespace's module name.
def probe_namespaces(label, namespaces, module_name, unrestricted=True):
    probes = [('len([1])', 1)]
    if unrestricted:
        probes.append(('open(path).close()', None))
    if module_name is not None:
        probes.append(('__name__', module_name))
    for source, expected in probes:
        problems = []
        for namespace in namespaces:
            try:
                value = eval(source, namespace, {'path': os.devnull})
            except Exception as e:
                problems.append(error_text(e))
            else:
                if value != expected:
                    problems.append('gives %r' % (value,))
        check(namespaces and not problems, 'eval(%r) in %s' % (source, label),
              '; '.join(sorted(set(problems))) or 'no namespace')
)PY";

// _refusal: None where the import must work, else the text of the
// ImportError that must refuse it.
static const char import_check[] = R"PY(
try:
    import tavolen
except ImportError as e:
    tavolen = None
    check(_refusal is not None and _refusal in str(e), 'import tavolen', error_text(e))
else:
    check(_refusal is None, 'import tavolen', 'imported where it must be refused')
)PY";

// Right after an import, before any failure is reported here. Python 2
// copies one namespace into every interpreter (a report points it at the
// running interpreter's built-ins): it names the main interpreter's
// built-in module, the only one that outlives every interpreter that can
// see it, and works. Python 3 makes a module in each interpreter, which
// names that interpreter's own. _main_builtins is the main interpreter's
// built-in module, put here from C.
static const char fresh_namespace_check[] = R"PY(
_named = vars(tavolen).get('__builtins__')
_expected = sys.modules[_builtins_name] if sys.version_info[0] >= 3 else _main_builtins
check(_named is _expected,
      "vars(tavolen)['__builtins__'] is the built-in module it must name",
      '%r at %#x; the main one at %#x' % (_named, id(_named), id(_main_builtins)))
del _expected
# Python 2 runs code under another interpreter's built-ins in restricted
# mode: a sub-interpreter's copy is unrestricted once a report has mended it.
_own = _main_builtins is sys.modules[_builtins_name]
probe_namespaces('vars(tavolen) before any failure', [vars(tavolen)], 'tavolen', _own)
if not _own:
    note("vars(tavolen) names another interpreter's built-ins until a failure is reported here")
del _named, _own
)PY";

// A report whose entry namespace names other built-ins than the running
// interpreter's makes its frame take the running ones (on Python 2): the
// frame must own that reference. Each row points the namespace at other
// built-ins before every call; the running built-ins dict must keep its
// reference count across failing calls as across calls that succeed.
static const char foreign_builtins_check[] = R"PY(
def _builtins_dict_count(foreign, failing, calls=3):
    namespace = vars(tavolen)
    saved = namespace['__builtins__']
    running = vars(sys.modules[_builtins_name])
    clear = getattr(sys, 'exc_clear', lambda: None)  # Python 2 keeps the last one
    config = config_for(['cat'])
    try:
        clear()
        before = sys.getrefcount(running)
        for _ in range(calls):
            namespace['__builtins__'] = foreign
            try:
                (tavolen.tavolen() if failing else config).get_model_index()
            except NotImplementedError:
                pass
        clear()
        return sys.getrefcount(running) - before
    finally:
        namespace['__builtins__'] = saved

_stand_in = type(sys)(_builtins_name)
vars(_stand_in).update(vars(sys.modules[_builtins_name]))
_rows = [('a stand-in built-in module', _stand_in)]
if _main_builtins is not sys.modules[_builtins_name]:
    _rows.append(("the main interpreter's built-in module", _main_builtins))
for _label, _foreign in _rows:
    _builtins_dict_count(_foreign, True, 1)  # caches the entries' code objects
    _failing = _builtins_dict_count(_foreign, True)
    _succeeding = _builtins_dict_count(_foreign, False)
    check(_failing == _succeeding,
          "the running built-ins dict's count across 3 failures with vars(tavolen) naming " + _label,
          'changed by %d, by %d across 3 calls that succeed' % (_failing, _succeeding))
del _rows, _label, _foreign, _stand_in
)PY";

static const char results_check[] = R"PY(
for labels, expected in [(['cat', 'dog', 'bird'], {'cat': 0, 'dog': 1, 'bird': 2}),
                         (('x', 'y', 'x'), {'y': 1, 'x': 2})]:
    config = config_for(labels)
    index = config.get_model_index()
    check(type(index) is dict and index == expected,
          'get_model_index() of %r' % (labels,), repr(index))
    confidence = config.get_model_confidence()
    check(type(confidence) is dict and confidence == dict.fromkeys(expected, 0.5)
          and len(set(map(id, confidence.values()))) == 1,
          'get_model_confidence() of %r: one shared 0.5 per label' % (labels,), repr(confidence))
)PY";

static const char format_exc_check[] = R"PY(
try:
    tavolen.tavolen().get_model_index()
except NotImplementedError:
    check_traceback_text(traceback.format_exc(), 'traceback.format_exc()')
else:
    check(False, 'the base get_model_index() raises NotImplementedError', 'it returned')
)PY";

// PyErr_Print() writes to whatever sys.stderr is; the failing call runs
// from C between these two snippets.
static const char capture_stderr[] = R"PY(
_capture = _Capture()
_saved_stderr = sys.stderr
sys.stderr = _capture
)PY";
static const char failing_call[] = "tavolen.tavolen().get_model_index()\n";
static const char printed_traceback_check[] = R"PY(
sys.stderr = _saved_stderr
# PyErr_Print keeps the exception; drop it with the namespace.
sys.last_type = sys.last_value = sys.last_traceback = None
check_traceback_text(''.join(_capture.parts), 'PyErr_Print() output')
)PY";

// What a debugger does with a traceback entry: evaluates in its frame's
// globals and builtins, and in each namespace a tavolen entry or method
// refers to.
static const char namespaces_check[] = R"PY(
_tb = None
try:
    tavolen.tavolen().get_model_index()
except NotImplementedError:
    _tb = sys.exc_info()[2]
_frames = []
while _tb is not None:
    if _tb.tb_frame.f_code.co_filename == 'tavolen':
        _frames.append(_tb.tb_frame)
    _tb = _tb.tb_next
check(len(_frames) == 2, 'the failure has two tavolen traceback entries', len(_frames))

probe_namespaces('vars(tavolen)', [vars(tavolen)], 'tavolen')
# The class and its methods are shared by every interpreter of the process;
# their __globals__ is the namespace of the interpreter that initialised the
# module, usable there.
_home = all(tavolen.tavolen.__dict__[name].__globals__ is vars(tavolen) for name in METHODS)
if _home:
    probe_namespaces('the methods\' __globals__',
                     [tavolen.tavolen.__dict__[name].__globals__ for name in METHODS], 'tavolen')
probe_namespaces('the entry frames\' f_globals', [f.f_globals for f in _frames], 'tavolen')
probe_namespaces('the entry frames\' f_builtins',
                 [{'__builtins__': f.f_builtins} for f in _frames], None)
del _frames, _tb
)PY";

// help() swallows an AttributeError from its module page and shows a
// one-line page instead; docmodule() itself tells what it tripped on.
static const char help_check[] = R"PY(
import pydoc
text = pydoc.plain(pydoc.render_doc(tavolen))
at = text.find('class tavolen')
why = ''
if at < 0:
    try:
        pydoc.TextDoc().docmodule(tavolen)
    except Exception as e:
        why = '; pydoc.TextDoc().docmodule(tavolen) raises ' + error_text(e)
check(at >= 0, 'help(tavolen) shows class tavolen', text[:400] + why)
missing = [name for name in METHODS
           if at < 0 or not re.search(r'^ *\|  %s\(' % name, text[at:], re.M)]
check(not missing, 'help(tavolen) shows the methods', 'missing: %s' % ', '.join(missing))
)PY";

// The positions flag lives in native_runtime; the method type is published
// in native_shared_types.
static const char companion_check[] = R"PY(
try:
    import native_runtime
except ImportError as e:
    native_runtime = None
    check(False, 'import native_runtime (the positions flag)', error_text(e))
# The type is published once per process, in the interpreter that
# initialised the module.
if all(tavolen.tavolen.__dict__[name].__globals__ is vars(tavolen) for name in METHODS):
    try:
        import native_shared_types
    except ImportError as e:
        check(False, 'import native_shared_types', error_text(e))
    else:
        check(getattr(native_shared_types, 'native_function_or_method', None)
              is type(tavolen.tavolen.__dict__['get_model_index']),
              'native_shared_types.native_function_or_method is the methods\' type')
)PY";

static const char positions_on[] = "native_runtime.cline_in_traceback = True\n_positions = True\n";
static const char positions_off[] = "native_runtime.cline_in_traceback = False\n_positions = False\n";

// Interpreters made from Python (3.8 and later): one of the default config
// (isolated from 3.12 on) may refuse a single-phase module, but only with
// ImportError; a legacy one must import it. Never a crash either way.
#if PY_VERSION_HEX >= 0x03080000
static const char python_made_interpreters_check[] = R"PY(
_interp_module = None
for _name in ('_interpreters', '_xxsubinterpreters'):
    try:
        _interp_module = __import__(_name)
        break
    except ImportError:
        pass

def run_in_new_interpreter(create, may_refuse):
    script = '\n'.join([
        'import sys',
        'sys.path[:] = %r' % (sys.path,),
        'import tavolen',
        'class Animals(tavolen.tavolen):',
        '    def get_train_classes(self):',
        '        return ["cat", "dog"]',
        'assert Animals().get_model_index() == {"cat": 0, "dog": 1}',
        'try:',
        '    tavolen.tavolen().get_model_index()',
        'except NotImplementedError:',
        '    pass',
        'else:',
        '    raise AssertionError("the base get_model_index() returned")',
    ])
    interp = create()
    try:
        try:
            failure = _interp_module.run_string(interp, script)
        except Exception as e:  # RunFailedError, up to 3.12
            failure = error_text(e)
        else:  # 3.13 gives a snapshot of the exception instead
            failure = failure and failure.formatted
    finally:
        _interp_module.destroy(interp)
    if failure and may_refuse and re.search(r'\bImportError\b', failure):
        note('the interpreter refused the import', failure)
        failure = None
    return failure

if _interp_module is None:
    note('no _interpreters or _xxsubinterpreters here: interpreters made from Python not checked')
else:
    _rows = [('%s.create()' % _interp_module.__name__, _interp_module.create, True)]
    if _interp_module.__name__ == '_interpreters':
        _rows.append(("_interpreters.create('legacy')",
                      lambda: _interp_module.create('legacy'), False))
    elif sys.version_info >= (3, 9):
        _rows.append(('_xxsubinterpreters.create(isolated=False)',
                      lambda: _interp_module.create(isolated=False), False))
    for _label, _create, _may_refuse in _rows:
        _failure = run_in_new_interpreter(_create, _may_refuse)
        check(not _failure, 'import tavolen and use it in an interpreter of ' + _label, _failure)
)PY";
#endif

/* ---- running snippets ---- */

// Runs a snippet in ns and prints what it found; false when it raised.
static bool run_snippet(PyObject *ns, const std::string &where, const char *group,
                        const char *source)
{
    PyObject *result = PyRun_String(source, Py_file_input, ns, ns);
    bool completed = result != NULL;
    if (result == NULL)
        record(where, false, std::string(group) + ": the check raised", take_exception_text());
    Py_XDECREF(result);

    PyObject *results = PyDict_GetItemString(ns, "_results");  // borrowed
    if (results == NULL || !PyList_Check(results)) {
        record(where, false, std::string(group) + ": the check namespace lost _results");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); i++) {
        PyObject *item = PyList_GET_ITEM(results, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
            record(where, false, std::string(group) + ": malformed finding", text_of(item));
            continue;
        }
        std::string status = text_of(PyTuple_GET_ITEM(item, 0));
        std::string what = std::string(group) + ": " + text_of(PyTuple_GET_ITEM(item, 1));
        std::string detail = text_of(PyTuple_GET_ITEM(item, 2));
        if (status == "note")
            print_line("note", where, what, detail);
        else
            record(where, status == "ok", what, detail);
    }
    PyList_SetSlice(results, 0, PyList_GET_SIZE(results), NULL);
    return completed;
}

static bool namespace_has_object(PyObject *ns, const char *name)
{
    PyObject *value = PyDict_GetItemString(ns, name);  // borrowed
    return value != NULL && value != Py_None;
}

// The failure as PyErr_Print() shows it, into a captured sys.stderr.
static void check_printed_traceback(PyObject *ns, const std::string &where)
{
    if (!run_snippet(ns, where, "PyErr_Print", capture_stderr))
        return;
    PyObject *result = PyRun_String(failing_call, Py_file_input, ns, ns);
    if (result != NULL) {
        Py_DECREF(result);
        record(where, false, "PyErr_Print: the base get_model_index() raises", "it returned");
    } else {
        PyErr_Print();
    }
    run_snippet(ns, where, "PyErr_Print", printed_traceback_check);
}

/* ---- interpreters ---- */

struct Interpreter {
    const char *name;
    PyThreadState *tstate;
    PyObject *ns;  // the checks' namespace, made in this interpreter
};

// Every interpreter of every lifetime imports the module: Python 2 copies
// the first namespace, Python 3 makes a module of each interpreter.
static const char *expected_refusal(const Interpreter &, const std::string &)
{
    return NULL;
}

static void switch_to(const Interpreter &in)
{
    PyThreadState_Swap(in.tstate);
}

// The checks' namespace, with the prelude run; NULL when that failed.
static PyObject *new_check_namespace(const std::string &where)
{
    PyObject *ns = PyDict_New();
    PyObject *name = text_new("embed_checks");
    PyObject *builtins = text_new(builtins_name);
    if (ns == NULL || name == NULL || builtins == NULL || main_builtins == NULL ||
        PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(ns, "__name__", name) < 0 ||
        PyDict_SetItemString(ns, "_builtins_name", builtins) < 0 ||
        PyDict_SetItemString(ns, "_main_builtins", main_builtins) < 0) {
        record(where, false, "making the check namespace",
               main_builtins == NULL ? "no main built-in module" : take_exception_text());
        Py_XDECREF(builtins);
        Py_XDECREF(name);
        Py_XDECREF(ns);
        return NULL;
    }
    Py_DECREF(builtins);
    Py_DECREF(name);
    PyObject *result = PyRun_String(prelude, Py_file_input, ns, ns);
    if (result == NULL) {
        record(where, false, "the check helpers", take_exception_text());
        Py_DECREF(ns);
        return NULL;
    }
    Py_DECREF(result);
    return ns;
}

// Runs every check in one interpreter; the first visit imports tavolen there.
static void visit(Interpreter &in, const std::string &lifetime, const char *moment)
{
    switch_to(in);
    std::string where = lifetime + " | " + in.name + " | " + moment;
    int run_before = checks_run, failed_before = checks_failed;
    bool imported = false;
    if (in.ns == NULL) {
        in.ns = new_check_namespace(where);
        if (in.ns != NULL) {
            const char *refusal = expected_refusal(in, lifetime);
            PyObject *text = refusal != NULL ? text_new(refusal) : Py_None;
            if (refusal == NULL)
                Py_INCREF(text);
            if (text == NULL || PyDict_SetItemString(in.ns, "_refusal", text) < 0)
                record(where, false, "setting the expected refusal", take_exception_text());
            Py_XDECREF(text);
            run_snippet(in.ns, where, "import", import_check);
            imported = namespace_has_object(in.ns, "tavolen");
        }
    }
    if (in.ns == NULL || !namespace_has_object(in.ns, "tavolen")) {
        print_line("note", where, "no tavolen module here: the other checks did not run", "");
        return;
    }
    // Before anything here reports a failure, which mends the namespace.
    if (imported) {
        run_snippet(in.ns, where, "fresh namespace", fresh_namespace_check);
        run_snippet(in.ns, where, "fresh namespace: help", help_check);
        check_printed_traceback(in.ns, where + " | first failure");
    }
    run_snippet(in.ns, where, "results", results_check);
    run_snippet(in.ns, where, "failure", format_exc_check);
    check_printed_traceback(in.ns, where);
    run_snippet(in.ns, where, "entry frames", namespaces_check);
    run_snippet(in.ns, where, "foreign built-ins", foreign_builtins_check);
    run_snippet(in.ns, where, "help", help_check);
    run_snippet(in.ns, where, "companion modules", companion_check);
    if (namespace_has_object(in.ns, "native_runtime")) {
        std::string flagged = where + " | positions on";
        if (run_snippet(in.ns, flagged, "positions flag", positions_on)) {
            run_snippet(in.ns, flagged, "failure", format_exc_check);
            check_printed_traceback(in.ns, flagged);
            run_snippet(in.ns, flagged, "help", help_check);
        }
        run_snippet(in.ns, flagged, "positions flag", positions_off);
    } else {
        print_line("note", where, "no native_runtime here: the checks with positions did not run",
                   "");
    }
    std::printf("%s [%s] %d checks, %d failed\n",
                checks_failed == failed_before ? "ok  " : "FAIL", where.c_str(),
                checks_run - run_before, checks_failed - failed_before);
    std::fflush(stdout);
}

static bool start_sub_interpreter(Interpreter &in, const Interpreter &from,
                                  const std::string &lifetime)
{
    switch_to(from);
    in.tstate = Py_NewInterpreter();
    in.ns = NULL;
    record(lifetime, in.tstate != NULL, std::string("Py_NewInterpreter() for ") + in.name);
    if (in.tstate == NULL)
        switch_to(from);
    return in.tstate != NULL;
}

static void end_sub_interpreter(Interpreter &in)
{
    switch_to(in);
    Py_CLEAR(in.ns);
    Py_EndInterpreter(in.tstate);
    in.tstate = NULL;
}

static Interpreter initialize(void)
{
    Py_Initialize();
    main_builtins = PyImport_AddModule(builtins_name);
    if (main_builtins == NULL)
        record("initialisation", false, "the main interpreter's built-in module",
               take_exception_text());
    Interpreter main_interpreter = {"main interpreter", PyThreadState_Get(), NULL};
    return main_interpreter;
}

static void finalize(Interpreter &main_interpreter)
{
    switch_to(main_interpreter);
    Py_CLEAR(main_interpreter.ns);
    main_builtins = NULL;
    Py_Finalize();
}

/* ---- the process ---- */

// The main interpreter imports first; two sub-interpreters follow, the
// first of them ends while the second and the main one go on.
static void lifetime_main_imports_first(void)
{
    const std::string lifetime = "lifetime 1";
    Interpreter main_interpreter = initialize();
    visit(main_interpreter, lifetime, "first import");
    Interpreter sub1 = {"sub-interpreter 1", NULL, NULL};
    Interpreter sub2 = {"sub-interpreter 2", NULL, NULL};
    bool have_sub1 = start_sub_interpreter(sub1, main_interpreter, lifetime);
    if (have_sub1)
        visit(sub1, lifetime, "first import");
    bool have_sub2 = start_sub_interpreter(sub2, main_interpreter, lifetime);
    if (have_sub2)
        visit(sub2, lifetime, "first import");
    if (have_sub1)
        end_sub_interpreter(sub1);
    if (have_sub2)
        visit(sub2, lifetime, "after sub-interpreter 1 ended");
    visit(main_interpreter, lifetime, "after sub-interpreter 1 ended");
    if (have_sub2)
        end_sub_interpreter(sub2);
    visit(main_interpreter, lifetime, "after both sub-interpreters ended");
    finalize(main_interpreter);
}

// After Py_Finalize() the import initialises the module anew.
static void lifetime_initialized_again(void)
{
    const std::string lifetime = "lifetime 2";
    Interpreter main_interpreter = initialize();
    visit(main_interpreter, lifetime, "import after Py_Finalize()");
#if PY_VERSION_HEX >= 0x03080000
    // Only after the main interpreter has loaded the module: on 3.12.1 a
    // single-phase module whose first load in the process is refused by an
    // isolated interpreter crashes the interpreter at its next load.
    if (main_interpreter.ns != NULL && namespace_has_object(main_interpreter.ns, "tavolen"))
        run_snippet(main_interpreter.ns, lifetime + " | main interpreter",
                    "interpreters made from Python", python_made_interpreters_check);
    else
        print_line("note", lifetime, "interpreters made from Python: not checked without tavolen",
                   "");
#else
    print_line("note", lifetime, "interpreters made from Python: none before 3.8", "");
#endif
    finalize(main_interpreter);
}

// A sub-interpreter is the first to import, and ends while another
// sub-interpreter and the main one (importing only after that) go on.
static void lifetime_sub_interpreter_imports_first(void)
{
    const std::string lifetime = "lifetime 3";
    Interpreter main_interpreter = initialize();
    Interpreter first = {"sub-interpreter A", NULL, NULL};
    Interpreter second = {"sub-interpreter B", NULL, NULL};
    if (start_sub_interpreter(first, main_interpreter, lifetime)) {
        visit(first, lifetime, "first import of the process");
        bool have_second = start_sub_interpreter(second, main_interpreter, lifetime);
        if (have_second)
            visit(second, lifetime, "import while A runs");
        end_sub_interpreter(first);
        visit(main_interpreter, lifetime, "first import here, after A ended");
        if (have_second) {
            visit(second, lifetime, "after A ended");
            end_sub_interpreter(second);
        }
        visit(main_interpreter, lifetime, "after both sub-interpreters ended");
    }
    finalize(main_interpreter);
}

int main(void)
{
    // The interpreter this program was built against, unless the
    // environment names another home.
    const char *home = std::getenv("PYTHONHOME");
    if ((home == NULL || home[0] == '\0') && TAVOLEN_PYTHON_PREFIX[0] != '\0')
        setenv("PYTHONHOME", TAVOLEN_PYTHON_PREFIX, 1);

    lifetime_main_imports_first();
    lifetime_initialized_again();
    lifetime_sub_interpreter_imports_first();

    std::printf("%d checks, %d failed\n", checks_run, checks_failed);
    return checks_failed == 0 && checks_run > 0 ? 0 : 1;
}
