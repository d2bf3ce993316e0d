// Embeds the interpreter and checks tavolen where host applications put it:
// the main interpreter, sub-interpreters before and after one of them ends,
// new initialisations of the process, and a first import of tavolen in a
// sub-interpreter that ends while the others go on. In each: the mappings,
// the failure traceback (format_exc() and PyErr_Print()), what a debugger
// evaluates in an entry's frame, help(), and the same with the positions
// flag on. Right after each import, before a failure is reported there:
// which built-ins the module's namespace names, and help(). In each visit:
// that a report made while the namespace names other built-ins keeps the
// running built-ins' references.
//
// Python 2.7 shares one module among the interpreters of a process (the
// lifetimes at the end of this file). Python 3 makes a module for each
// interpreter: the program runs every kind of interpreter the version has
// (the table `interpreter_kinds`) through several initialisations and also
// checks, per interpreter, results against the same class in plain Python,
// the entries of several failures, its own objects, flag, namespace,
// pickling and a fresh import; across interpreters, that no object is
// shared and that a flag set in one changes no other; memory over many
// interpreters; and (3.12 and later) interpreters with their own GIL
// working in parallel threads.
//
// Every failed check prints one FAIL line; the exit status is 0 only when
// every check passed. The checks are Python snippets that run on 2.7 and 3.x.
#include "host/versions.h"

#include <Python.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#ifndef TAVOLEN_PYTHON_PREFIX
#define TAVOLEN_PYTHON_PREFIX ""
#endif
// Where the tests' Python helpers are.
#ifndef TAVOLEN_TESTS_DIR
#define TAVOLEN_TESTS_DIR "tests"
#endif

static int checks_run = 0;
static int checks_failed = 0;
// Threads with interpreters of their own GIL report at the same time.
static std::mutex report_lock;

#if TAVOLEN_PY3
static const char builtins_name[] = "builtins";
#else
static const char builtins_name[] = "__builtin__";
#endif

// The main interpreter's built-in module in the current lifetime
// (borrowed: the main interpreter ends last).
static PyObject *main_builtins = NULL;

#if TAVOLEN_PY3
#define TAVOLEN_PER_INTERPRETER_MODULE 1
#else
#define TAVOLEN_PER_INTERPRETER_MODULE 0
#endif

/* ---- reporting ---- */

static PyObject *text_new(const char *text)
{
#if TAVOLEN_PY3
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
#if TAVOLEN_PY3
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
    std::lock_guard<std::mutex> hold(report_lock);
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
    {
        std::lock_guard<std::mutex> hold(report_lock);
        checks_run++;
        if (!ok)
            checks_failed++;
    }
    if (!ok)
        print_line("FAIL", where, what, detail);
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
if _tests_dir not in sys.path:
    sys.path.insert(0, _tests_dir)
from method_lines import LINES
INDEX_LINES, CONFIDENCE_LINES, TRAIN_LINES = (
    LINES[name] for name in ('get_model_index', 'get_model_confidence', 'get_train_classes'))
_results = []
_positions = False
METHODS = ('get_train_classes', 'get_model_index', 'get_model_confidence')
PER_INTERPRETER = sys.version_info[0] >= 3  # a module of each interpreter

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
    pattern = (r'^  File "tavolen", line %d, in tavolen\.tavolen\.get_model_index%s\n'
               r'  File "tavolen", line %d, in tavolen\.tavolen\.get_train_classes%s\n'
               r'NotImplementedError\n?\Z'
               % (INDEX_LINES['call'], suffix, TRAIN_LINES['call'], suffix))
    check(re.search(pattern, text, re.M),
          what + ' ends in the entries of get_model_index and get_train_classes'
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

// Right after an import, before any failure is reported here (on 2.7 a
// report points the namespace at the running interpreter's built-ins): the
// namespace names _namespace_builtins, put here from C, and works. On 2.7
// that is the main interpreter's built-in module, the only one that
// outlives every interpreter that can see the shared namespace; on 3.x the
// importing interpreter's own, as nothing of a module may belong to another.
static const char fresh_namespace_check[] = R"PY(
_named = vars(tavolen).get('__builtins__')
check(_named is _namespace_builtins,
      "vars(tavolen)['__builtins__'] is " + _namespace_builtins_label,
      '%r at %#x; the expected one at %#x' % (_named, id(_named), id(_namespace_builtins)))
# Python 2 runs code under another interpreter's built-ins in restricted
# mode: a sub-interpreter's copy is unrestricted once a report has mended it.
_own = _namespace_builtins is sys.modules[_builtins_name]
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
if _namespace_builtins is not sys.modules[_builtins_name]:
    _rows.append(("the main interpreter's built-in module", _namespace_builtins))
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
# On 2.7 the class and its methods are shared by every interpreter of the
# process; their __globals__ is the namespace of the interpreter that
# initialised the module, usable there. On 3.x it is this interpreter's.
_home = all(tavolen.tavolen.__dict__[name].__globals__ is vars(tavolen) for name in METHODS)
if PER_INTERPRETER:
    check(_home, "the methods' __globals__ is vars(tavolen) of this interpreter",
          [id(tavolen.tavolen.__dict__[name].__globals__) for name in METHODS] + [id(vars(tavolen))])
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
# On 2.7 the type is published once per process, in the interpreter that
# initialised the module; on 3.x in every interpreter, its own type.
if PER_INTERPRETER or all(tavolen.tavolen.__dict__[name].__globals__ is vars(tavolen)
                          for name in METHODS):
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

// Interpreters made from Python (3.8 and later), of the default config
// (isolated from 3.12 on) and legacy ones: each must import the module.
#if TAVOLEN_PY38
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
    _rows = [('%s.create()' % _interp_module.__name__, _interp_module.create, False)]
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

#if TAVOLEN_PER_INTERPRETER_MODULE
/* ---- checks of a module of each interpreter (3.x) ---- */

// The reference for results and exceptions: the tests' class in plain
// Python (tests/plain_config.py), imported by this interpreter.
static const char plain_class[] = R"PY(
import sys
if _tests_dir not in sys.path:
    sys.path.insert(0, _tests_dir)
from plain_config import PlainConfig

def plain_for(labels):
    class Config(PlainConfig):
        def get_train_classes(self):
            return labels
    return Config()

# What a call gives, comparable across the two classes: the items with their
# types in order, or the exception's type and text.
def outcome(call):
    try:
        d = call()
    except Exception as e:
        return ('raises', type(e), str(e))
    return ('gives', type(d), [(type(k), k, type(v), v) for k, v in d.items()])

LABEL_ROWS = [['cat', 'dog', 'bird'], ('x', 'y', 'x'), 'abca', range(4), [1, 1.0, True], [],
              bytearray(b'ab'), None, set('ab'), {5: 'a'}, [['a']], iter('ab')]
)PY";

static const char plain_results_check[] = R"PY(
for _labels in LABEL_ROWS:
    for _method in ('get_model_index', 'get_model_confidence'):
        _native = outcome(getattr(config_for(_labels), _method))
        _plain = outcome(getattr(plain_for(_labels), _method))
        check(_native == _plain, '%s() of %r as in plain Python' % (_method, _labels),
              '%r, plain Python: %r' % (_native, _plain))
)PY";

// Failures at several lines: the exception is plain Python's, and the
// module's entries (line, name) are the same in traceback.format_exc() and
// in traceback.print_exc()'s text, with positions exactly when the flag is on.
static const char failure_entries_check[] = R"PY(
import io
_ENTRY = re.compile(r'^  File "tavolen", line (\d+), in (\S+)( \(build\\tavolen:\d+\))?$', re.M)

def _entries(text):
    found = [(int(line), name, bool(position)) for line, name, position in _ENTRY.findall(text)]
    return [(line, name) for line, name, _ in found], set(p for _, _, p in found)

_FAILURES = [
    ('tavolen.tavolen().get_model_index()', lambda: PlainConfig().get_model_index(),
     [(INDEX_LINES['call'], 'tavolen.tavolen.get_model_index'),
      (TRAIN_LINES['call'], 'tavolen.tavolen.get_train_classes')]),
    ('config_for(None).get_model_confidence()', lambda: plain_for(None).get_model_confidence(),
     [(CONFIDENCE_LINES['size'], 'tavolen.tavolen.get_model_confidence')]),
    ('config_for({5: "a"}).get_model_index()', lambda: plain_for({5: 'a'}).get_model_index(),
     [(INDEX_LINES['items'], 'tavolen.tavolen.get_model_index')]),
    ('tavolen.tavolen.__dict__["get_model_confidence"](42)', None,
     [(CONFIDENCE_LINES['call'], 'tavolen.tavolen.get_model_confidence')]),
]
for _source, _plain_call, _expected in _FAILURES:
    try:
        eval(_source)
    except Exception as e:
        _raised = (type(e), str(e))
        _formatted = traceback.format_exc()
        _stream = io.StringIO()
        traceback.print_exc(file=_stream)
        _printed = _stream.getvalue()
    else:
        check(False, _source + ' raises', 'it returned')
        continue
    if _plain_call is not None:
        _plain = outcome(_plain_call)
        check(_plain[0] == 'raises' and _raised == _plain[1:],
              _source + ' raises what plain Python raises', '%r, plain Python: %r' % (_raised, _plain))
    for _label, _text in (('traceback.format_exc()', _formatted), ('traceback.print_exc()', _printed)):
        _found, _marks = _entries(_text)
        check(_found == _expected and _marks == set([_positions]),
              '%s of %s: entries %r %s positions' % (_label, _source, _expected,
                                                      'with' if _positions else 'without'), _text)
del _source, _plain_call, _expected, _raised, _formatted, _stream, _printed
)PY";

// Pickling a subclass instance needs the class by its module and name.
static const char pickle_check[] = R"PY(
import pickle
if 'embed_pickle_home' not in sys.modules:
    _pickle_home = type(sys)('embed_pickle_home')
    exec('import tavolen\n'
         'class Pickled(tavolen.tavolen):\n'
         '    def __init__(self, labels):\n'
         '        self.labels = labels\n'
         '    def get_train_classes(self):\n'
         '        return self.labels\n', vars(_pickle_home))
    sys.modules['embed_pickle_home'] = _pickle_home
_Pickled = sys.modules['embed_pickle_home'].Pickled
for _protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    try:
        _copy = pickle.loads(pickle.dumps(_Pickled(['p', 'q']), _protocol))
        _got = (type(_copy) is _Pickled, _copy.get_model_index(), _copy.get_model_confidence())
    except Exception as e:
        _got = error_text(e)
    check(_got == (True, {'p': 0, 'q': 1}, {'p': 0.5, 'q': 0.5}),
          'a subclass instance round-trips through pickle protocol %d' % _protocol, _got)
)PY";

// This interpreter's objects, by id, for the C side to compare across live
// interpreters (so no id can have been reused). native_runtime too: the
// flag is read from this interpreter's.
static const char identity_snapshot[] = R"PY(
import native_runtime, native_shared_types
_ids = {'the module tavolen': id(tavolen), 'vars(tavolen)': id(vars(tavolen)),
        'the class tavolen.tavolen': id(tavolen.tavolen),
        'type(method)': id(type(tavolen.tavolen.__dict__['get_model_index'])),
        'native_shared_types.native_function_or_method':
            id(getattr(native_shared_types, 'native_function_or_method', None)),
        'native_runtime': id(native_runtime)}
for _name in METHODS:
    _ids['the method ' + _name] = id(tavolen.tavolen.__dict__[_name])
)PY";

// A new import after the module is dropped from sys.modules makes a new
// module and class; what was made from the old one keeps working, also
// once nothing but a subclass and an instance refer to it.
static const char reimport_check[] = R"PY(
import gc
class _OldSubclass(tavolen.tavolen):
    def get_train_classes(self):
        return ['old', 'labels']
_old_instance = _OldSubclass()
_old_base = tavolen.tavolen
_old_id = id(tavolen)
del sys.modules['tavolen']
try:
    import tavolen
except ImportError as e:
    check(False, 'import tavolen after del sys.modules["tavolen"]', error_text(e))
else:
    check(id(tavolen) != _old_id and sys.modules['tavolen'] is tavolen,
          'import tavolen after del sys.modules["tavolen"] gives a new module')
    check(tavolen.tavolen is not _old_base, 'the new module has a new class')
    check(all(tavolen.tavolen.__dict__[name].__globals__ is vars(tavolen) for name in METHODS),
          "the new methods' __globals__ is the new module's namespace")
    check(all(_old_base.__dict__[name].__globals__ is not vars(tavolen) for name in METHODS),
          "the old methods' __globals__ stays the old module's namespace")
    del _old_base
    gc.collect()
    _got = outcome(_old_instance.get_model_index), outcome(_old_instance.get_model_confidence)
    check(_got == (outcome(plain_for(['old', 'labels']).get_model_index),
                   outcome(plain_for(['old', 'labels']).get_model_confidence)),
          'a subclass of the old class keeps working once the old module is gone', _got)
    try:
        _OldSubclass.__bases__[0]().get_model_index()
    except NotImplementedError:
        check_traceback_text(traceback.format_exc(), "the old class's failure: traceback.format_exc()")
    else:
        check(False, "the old class's get_model_index() raises NotImplementedError", 'it returned')
    del _old_instance, _OldSubclass
    gc.collect()
)PY";

// One create/import/use/destroy cycle's work in a new interpreter.
static const char cycle_work[] = R"PY(
import tavolen
_index = config_for(['a', 'b']).get_model_index()
try:
    tavolen.tavolen().get_model_confidence()
except NotImplementedError:
    _failed = len(traceback.format_exc()) > 0
else:
    _failed = False
check(_index == {'a': 0, 'b': 1} and _failed, 'a cycle: a mapping and a failure', _index)
)PY";

// The same cycle without the module: what the interpreter itself costs.
// The failure comes from code of the same file name as the module's
// entries, so formatting it makes the interpreter look for the same source
// file (3.8 keeps about 15 KiB of each such search in every interpreter).
static const char cycle_work_without_module[] = R"PY(
_index = plain_for(['a', 'b']).get_model_index()
_plain = {}
exec(compile('def fail():\n    raise NotImplementedError\n', 'tavolen', 'exec'), _plain)
try:
    _plain['fail']()
except NotImplementedError:
    _failed = len(traceback.format_exc()) > 0
check(_index == {'a': 0, 'b': 1}, 'a cycle without tavolen', _index)
)PY";

// A thread's work in its own interpreter, while the other threads run
// theirs: mappings and failures, many times; thread 0 has the flag on.
static const char thread_work[] = R"PY(
import tavolen, native_runtime
_positions = _thread_index == 0
native_runtime.cline_in_traceback = _positions
_wrong = []
for _round in range(_rounds):
    _labels = ['t%d' % _thread_index, _round, 'x', _round]
    for _method in ('get_model_index', 'get_model_confidence'):
        _native = outcome(getattr(config_for(_labels), _method))
        if _native != outcome(getattr(plain_for(_labels), _method)):
            _wrong.append((_round, _method, _native))
    try:
        tavolen.tavolen().get_model_index()
    except NotImplementedError:
        _text = traceback.format_exc()
        _suffix = r' \(build\\tavolen:\d+\)' if _positions else ''
        if not re.search(r'^  File "tavolen", line %d, in tavolen\.tavolen\.get_model_index%s\n'
                         r'  File "tavolen", line %d, in tavolen\.tavolen\.get_train_classes%s\n'
                         r'NotImplementedError\n?\Z'
                         % (INDEX_LINES['call'], _suffix, TRAIN_LINES['call'], _suffix),
                         _text, re.M):
            _wrong.append((_round, 'failure', _text))
    else:
        _wrong.append((_round, 'failure', 'it returned'))
check(not _wrong, '%d rounds of both mappings and a failure %s positions, as in plain Python'
      % (_rounds, 'with' if _positions else 'without'), _wrong[:3])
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
    std::string name;
    PyThreadState *tstate;
    PyObject *ns;  // the checks' namespace, made in this interpreter
};

// Every interpreter imports the module: 2.7 copies its one module into each,
// 3.x makes one for each. (The ImportError path stays for a module that
// must refuse somewhere.)
static const char *expected_refusal(const Interpreter &, const std::string &)
{
    return NULL;
}

/* ---- kinds of sub-interpreter ---- */

struct InterpreterKind {
    const char *name;
    // The new interpreter's thread state, made current; NULL with *why set.
    PyThreadState *(*create)(std::string *why);
    // Whether its objects come from the main interpreter's allocator, whose
    // count of blocks in use then tells what the interpreter left behind.
    bool main_allocator;
};

static PyThreadState *new_legacy_interpreter(std::string *why)
{
    PyThreadState *tstate = Py_NewInterpreter();
    if (tstate == NULL)
        *why = "it gave NULL";
    return tstate;
}

#if TAVOLEN_PY312
// check_multi_interp_extensions makes the import refuse a module that does
// not declare it can live in several interpreters; an own GIL needs an own
// object allocator.
static PyThreadState *new_configured_interpreter(int gil, std::string *why)
{
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = gil == PyInterpreterConfig_OWN_GIL ? 0 : 1;
    config.allow_threads = 1;
    config.check_multi_interp_extensions = 1;
    config.gil = gil;
    PyThreadState *tstate = NULL;
    PyStatus status = Py_NewInterpreterFromConfig(&tstate, &config);
    if (PyStatus_Exception(status)) {
        *why = std::string(status.func ? status.func : "?") + ": " +
               (status.err_msg ? status.err_msg : "?");
        return NULL;
    }
    return tstate;
}

static PyThreadState *new_shared_gil_interpreter(std::string *why)
{
    return new_configured_interpreter(PyInterpreterConfig_SHARED_GIL, why);
}

static PyThreadState *new_own_gil_interpreter(std::string *why)
{
    return new_configured_interpreter(PyInterpreterConfig_OWN_GIL, why);
}
#endif

static const InterpreterKind interpreter_kinds[] = {
    {"Py_NewInterpreter()", new_legacy_interpreter, true},
#if TAVOLEN_PY312
    {"Py_NewInterpreterFromConfig() shared GIL", new_shared_gil_interpreter, true},
    {"Py_NewInterpreterFromConfig() own GIL", new_own_gil_interpreter, false},
#endif
};

static void switch_to(const Interpreter &in)
{
    PyThreadState_Swap(in.tstate);
}

// The checks' namespace, with the prelude run; NULL when that failed.
static PyObject *new_check_namespace(const std::string &where)
{
    // The built-ins a fresh tavolen namespace names: 2.7 shares the main
    // interpreter's; on 3.x each interpreter's own (borrowed from its
    // sys.modules), never an object of another interpreter.
#if TAVOLEN_PER_INTERPRETER_MODULE
    PyObject *namespace_builtins = PyImport_AddModule(builtins_name);
    const char *builtins_label = "this interpreter's built-in module";
#else
    PyObject *namespace_builtins = main_builtins;
    const char *builtins_label = "the main interpreter's built-in module";
#endif
    PyObject *ns = PyDict_New();
    PyObject *name = text_new("embed_checks");
    PyObject *builtins = text_new(builtins_name);
    PyObject *label = text_new(builtins_label);
    PyObject *tests_dir = text_new(TAVOLEN_TESTS_DIR);
    if (ns == NULL || name == NULL || builtins == NULL || label == NULL || tests_dir == NULL ||
        namespace_builtins == NULL ||
        PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(ns, "__name__", name) < 0 ||
        PyDict_SetItemString(ns, "_builtins_name", builtins) < 0 ||
        PyDict_SetItemString(ns, "_namespace_builtins", namespace_builtins) < 0 ||
        PyDict_SetItemString(ns, "_namespace_builtins_label", label) < 0 ||
        PyDict_SetItemString(ns, "_tests_dir", tests_dir) < 0) {
        record(where, false, "making the check namespace",
               namespace_builtins == NULL ? "no built-in module" : take_exception_text());
        Py_XDECREF(tests_dir);
        Py_XDECREF(label);
        Py_XDECREF(builtins);
        Py_XDECREF(name);
        Py_XDECREF(ns);
        return NULL;
    }
    Py_DECREF(tests_dir);
    Py_DECREF(label);
    Py_DECREF(builtins);
    Py_DECREF(name);
    static const char *const helpers[] = {
        prelude,
#if TAVOLEN_PER_INTERPRETER_MODULE
        plain_class,
#endif
    };
    for (const char *source : helpers) {
        PyObject *result = PyRun_String(source, Py_file_input, ns, ns);
        if (result == NULL) {
            record(where, false, "the check helpers", take_exception_text());
            Py_DECREF(ns);
            return NULL;
        }
        Py_DECREF(result);
    }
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
#if TAVOLEN_PER_INTERPRETER_MODULE
    run_snippet(in.ns, where, "plain Python", plain_results_check);
    run_snippet(in.ns, where, "failure entries", failure_entries_check);
    run_snippet(in.ns, where, "pickle", pickle_check);
#endif
    if (namespace_has_object(in.ns, "native_runtime")) {
        std::string flagged = where + " | positions on";
        if (run_snippet(in.ns, flagged, "positions flag", positions_on)) {
            run_snippet(in.ns, flagged, "failure", format_exc_check);
            check_printed_traceback(in.ns, flagged);
            run_snippet(in.ns, flagged, "help", help_check);
#if TAVOLEN_PER_INTERPRETER_MODULE
            run_snippet(in.ns, flagged, "failure entries", failure_entries_check);
#endif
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
                                  const std::string &lifetime,
                                  const InterpreterKind &kind = interpreter_kinds[0])
{
    switch_to(from);
    std::string why;
    in.tstate = kind.create(&why);
    in.ns = NULL;
    record(lifetime, in.tstate != NULL, std::string(kind.name) + " for " + in.name, why);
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

#if !TAVOLEN_PER_INTERPRETER_MODULE
// Python 2.7: one module shared by the interpreters of each lifetime.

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
#if TAVOLEN_PY38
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

#else  // TAVOLEN_PER_INTERPRETER_MODULE
// Python 3: a module of each interpreter.

// Compares the ids each live interpreter gives for its own objects: with all
// of them alive, no id can have been reused, so an id seen twice is one
// object seen from two interpreters.
static void check_distinct_objects(const std::vector<Interpreter *> &live,
                                   const std::string &where)
{
    // object name -> id -> interpreters that have it
    std::map<std::string, std::map<unsigned long long, std::vector<std::string>>> seen;
    for (Interpreter *in : live) {
        switch_to(*in);
        if (!run_snippet(in->ns, where + " | " + in->name, "objects", identity_snapshot))
            continue;
        PyObject *ids = PyDict_GetItemString(in->ns, "_ids");  // borrowed
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (ids != NULL && PyDict_Check(ids) && PyDict_Next(ids, &pos, &key, &value))
            seen[text_of(key)][PyLong_AsUnsignedLongLong(value)].push_back(in->name);
    }
    for (const auto &object : seen) {
        std::string shared;
        for (const auto &id : object.second) {
            if (id.second.size() < 2)
                continue;
            shared += "one object in:";
            for (const std::string &name : id.second)
                shared += " [" + name + "]";
            shared += "\n";
        }
        record(where, shared.empty() && object.second.size() == live.size(),
               object.first + " is an object of its own in each of the " +
                   std::to_string(live.size()) + " live interpreters",
               shared.empty() ? "seen in " + std::to_string(object.second.size()) : shared);
    }
}

// The flag is read from the running interpreter's native_runtime: set in
// one, it shows positions there and nowhere else.
static void check_flag_isolation(const std::vector<Interpreter *> &live,
                                 const std::string &lifetime)
{
    for (Interpreter *setter : live) {
        std::string where = lifetime + " | flag on in " + setter->name;
        switch_to(*setter);
        if (!run_snippet(setter->ns, where, "positions flag", positions_on))
            continue;
        for (Interpreter *in : live) {
            switch_to(*in);
            std::string here = where + " | " + in->name;
            run_snippet(in->ns, here, "failure", format_exc_check);
            check_printed_traceback(in->ns, here);
        }
        switch_to(*setter);
        run_snippet(setter->ns, where, "positions flag", positions_off);
    }
}

// Drops the module from sys.modules and imports it again, then runs the
// everyday checks on the new one.
static void check_reimport(Interpreter &in, const std::string &lifetime)
{
    switch_to(in);
    std::string where = lifetime + " | " + in.name + " | import after del sys.modules";
    run_snippet(in.ns, where, "fresh import", reimport_check);
    run_snippet(in.ns, where, "results", results_check);
    run_snippet(in.ns, where, "failure", format_exc_check);
    run_snippet(in.ns, where, "help", help_check);
    run_snippet(in.ns, where, "companion modules", companion_check);
}

/* ---- memory over many interpreters ---- */

// The blocks in use in the main interpreter's object allocator (the running
// one), or -1 when it cannot tell (a debug build without pymalloc, say).
static long allocated_blocks(void)
{
    PyObject *function = PySys_GetObject("getallocatedblocks");  // borrowed
    PyObject *count = function != NULL ? PyObject_CallObject(function, NULL) : NULL;
    if (count == NULL) {
        PyErr_Clear();
        return -1;
    }
    long blocks = PyLong_AsLong(count);
    Py_DECREF(count);
    return blocks > 0 ? blocks : -1;
}

// One create/run/destroy cycle of an interpreter of `kind` that runs
// `work`; gives the growth of the main allocator's blocks across it.
static long cycle_growth(Interpreter &main_interpreter, const InterpreterKind &kind,
                         const char *work, const std::string &where)
{
    long before = allocated_blocks();
    Interpreter in = {where, NULL, NULL};
    if (!start_sub_interpreter(in, main_interpreter, where, kind))
        return LONG_MIN;
    in.ns = new_check_namespace(where);
    if (in.ns != NULL)
        run_snippet(in.ns, where, "cycle", work);
    end_sub_interpreter(in);
    switch_to(main_interpreter);
    PyGC_Collect();
    return allocated_blocks() - before;
}

// 50 cycles with tavolen, each after one without it, of each kind whose
// objects come from the main allocator. Resident memory cannot tell a loss
// from how the C heap happens to be cut (3.8 and 3.11 move by hundreds of
// KiB either way with nothing lost, valgrind says), but the allocator's
// count of blocks in use can: the first 10 cycles fill caches and free
// lists, and over the next 40 the growth with tavolen less the growth of
// the cycles without it, interleaved with them, stays within a few dozen
// blocks. A module lost in every cycle (an extra reference to it, planted)
// keeps about 50 blocks a cycle, 1,900 over the 40: 400 catches that. Interpreters with an
// allocator of their own, and what leaks outside the allocator, are
// LeakSanitizer's to find (the -asan trees of 3.12 and later).
static void check_memory_flat(Interpreter &main_interpreter, const std::string &lifetime)
{
    const int cycles = 50, settled = 10;
    const long allowed_blocks = 400;
    if (allocated_blocks() < 0) {
        print_line("note", lifetime + " | memory",
                   "blocks in use not measured: this interpreter does not count them", "");
        return;
    }
    for (const InterpreterKind &kind : interpreter_kinds) {
        std::string where = lifetime + " | memory | " + kind.name;
        if (!kind.main_allocator) {
            print_line("note", where, "not measured: its objects have an allocator of their own",
                       "");
            continue;
        }
        long with_module = 0, without = 0;
        bool measured = true;
        for (int cycle = 0; cycle < cycles && measured; cycle++) {
            std::string number = " | cycle " + std::to_string(cycle + 1);
            long plain = cycle_growth(main_interpreter, kind, cycle_work_without_module,
                                      where + number + " without tavolen");
            long grown = cycle_growth(main_interpreter, kind, cycle_work, where + number);
            measured = plain != LONG_MIN && grown != LONG_MIN;
            if (cycle >= settled) {
                without += plain;
                with_module += grown;
            }
        }
        std::string detail = "grew by " + std::to_string(with_module) + " blocks over cycles " +
                             std::to_string(settled + 1) + "-" + std::to_string(cycles) +
                             " with tavolen, by " + std::to_string(without) + " without";
        record(where, measured && with_module - without <= allowed_blocks,
               "the allocator's blocks in use over " + std::to_string(cycles) +
                   " create/import/use/destroy cycles grow by at most " +
                   std::to_string(allowed_blocks) + " more than without tavolen",
               detail);
        print_line("note", where, "blocks in use " + detail, "");
    }
}

/* ---- interpreters with their own GIL in parallel threads ---- */

#if TAVOLEN_PY312
// Holds every thread until all have their interpreter, so the imports and
// the work run at the same time.
class StartLine {
  public:
    explicit StartLine(int count) : remaining_(count) {}
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (--remaining_ == 0)
            all_here_.notify_all();
        else
            all_here_.wait(hold, [this] { return remaining_ == 0; });
    }

  private:
    std::mutex lock_;
    std::condition_variable all_here_;
    int remaining_;
};

static void own_gil_thread(int index, int rounds, StartLine *start, const std::string &lifetime)
{
    std::string where = lifetime + " | thread " + std::to_string(index);
    std::string why;
    // No thread state here yet: the new interpreter's is made current.
    PyThreadState *tstate = new_own_gil_interpreter(&why);
    record(where, tstate != NULL, "an interpreter with its own GIL made on this thread", why);
    if (tstate == NULL) {
        start->arrive_and_wait();
        return;
    }
    PyObject *ns = new_check_namespace(where);
    PyObject *number = PyLong_FromLong(index), *count = PyLong_FromLong(rounds);
    bool ready = ns != NULL && number != NULL && count != NULL &&
                 PyDict_SetItemString(ns, "_thread_index", number) == 0 &&
                 PyDict_SetItemString(ns, "_rounds", count) == 0;
    if (!ready && ns != NULL)
        record(where, false, "the thread's check namespace", take_exception_text());
    Py_XDECREF(number);
    Py_XDECREF(count);
    start->arrive_and_wait();
    if (ready)
        run_snippet(ns, where, "parallel", thread_work);
    Py_XDECREF(ns);
    Py_EndInterpreter(tstate);
}

static void check_parallel_interpreters(Interpreter &main_interpreter, const std::string &lifetime)
{
    const int threads = 4, rounds = 300;
    switch_to(main_interpreter);
    PyThreadState *saved = PyEval_SaveThread();  // the main GIL is not needed meanwhile
    StartLine start(threads);
    std::vector<std::thread> running;
    for (int index = 0; index < threads; index++)
        running.emplace_back(own_gil_thread, index, rounds, &start, lifetime);
    for (std::thread &thread : running)
        thread.join();
    PyEval_RestoreThread(saved);
}
#endif

// One lifetime of the process: the main interpreter and one sub-interpreter
// of each kind (two of the first, so 3.6-3.11 have two live
// sub-interpreters too), checked, compared, ended one by one. With
// subs_first the sub-interpreters import first and the first of them ends
// before the main interpreter imports.
static void lifetime_of_every_kind(int number, bool subs_first, bool long_checks)
{
    const std::string lifetime = "lifetime " + std::to_string(number);
    Interpreter main_interpreter = initialize();
    std::vector<const InterpreterKind *> kinds;
    for (const InterpreterKind &kind : interpreter_kinds)
        kinds.push_back(&kind);
    kinds.push_back(&interpreter_kinds[0]);
    std::vector<Interpreter> subs;
    for (size_t i = 0; i < kinds.size(); i++)
        subs.push_back({std::string(kinds[i]->name) + " #" + std::to_string(i + 1), NULL, NULL});

    if (!subs_first)
        visit(main_interpreter, lifetime, "first import");
    std::vector<Interpreter *> live;
    for (size_t i = 0; i < subs.size(); i++) {
        if (start_sub_interpreter(subs[i], main_interpreter, lifetime, *kinds[i])) {
            visit(subs[i], lifetime, "first import");
            live.push_back(&subs[i]);
        }
    }
    std::string first_ended = live.empty() ? "" : live.front()->name;
    if (subs_first && !live.empty()) {
        end_sub_interpreter(*live.front());
        live.erase(live.begin());
        visit(main_interpreter, lifetime, ("first import, after " + first_ended + " ended").c_str());
    }
    live.push_back(&main_interpreter);
    check_distinct_objects(live, lifetime + " | all live");
    check_flag_isolation(live, lifetime);
    if (!subs_first && live.size() > 1) {
        end_sub_interpreter(*live.front());
        live.erase(live.begin());
    }
    for (Interpreter *in : live)
        visit(*in, lifetime, ("after " + first_ended + " ended").c_str());
    for (Interpreter *in : live)
        check_reimport(*in, lifetime);
    check_distinct_objects(live, lifetime + " | after the new imports");
    for (Interpreter &sub : subs)
        if (sub.tstate != NULL)
            end_sub_interpreter(sub);
    visit(main_interpreter, lifetime, "after every sub-interpreter ended");

    if (long_checks) {
#if TAVOLEN_PY38
        run_snippet(main_interpreter.ns, lifetime + " | main interpreter",
                    "interpreters made from Python", python_made_interpreters_check);
#endif
        check_memory_flat(main_interpreter, lifetime);
#if TAVOLEN_PY312
        check_parallel_interpreters(main_interpreter, lifetime);
#endif
    }
    finalize(main_interpreter);
}
#endif  // TAVOLEN_PER_INTERPRETER_MODULE

int main(void)
{
    // The interpreter this program was built against, unless the
    // environment names another home.
    const char *home = std::getenv("PYTHONHOME");
    if ((home == NULL || home[0] == '\0') && TAVOLEN_PYTHON_PREFIX[0] != '\0')
        setenv("PYTHONHOME", TAVOLEN_PYTHON_PREFIX, 1);

#if TAVOLEN_PER_INTERPRETER_MODULE
    // Three initialisations: the main interpreter imports first, then the
    // sub-interpreters do, then the first order again with the long checks.
    lifetime_of_every_kind(1, false, false);
    lifetime_of_every_kind(2, true, false);
    lifetime_of_every_kind(3, false, true);
#else
    lifetime_main_imports_first();
    lifetime_initialized_again();
    lifetime_sub_interpreter_imports_first();
#endif

    std::printf("%d checks, %d failed\n", checks_run, checks_failed);
    return checks_failed == 0 && checks_run > 0 ? 0 : 1;
}
