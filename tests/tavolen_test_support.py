"""Helpers shared by the Python tests of tavolen, and TestCase, the base of
every test class: each test it runs also gets the leak check."""
import array
import functools
import gc
import os
import re
import subprocess
import sys
import traceback
import types
import unittest

from method_lines import LINES, MODULE_INIT_LINE  # noqa: F401 (the tests import them from here)
from plain_config import PlainConfig

PYTHON = os.environ.get('TAVOLEN_PYTHON', sys.executable)
BUILD_DIR = os.environ.get('TAVOLEN_BUILD_DIR')

# Where the language itself differs (text types, class kinds, binding).
PY3 = sys.version_info[0] >= 3
# The module that holds the built-ins, by its name on this line.
BUILTINS_NAME = 'builtins' if PY3 else '__builtin__'

# The fixed lines of every failure point of the methods' traceback entries:
# argument binding, the abstract raise or the call of get_train_classes, the
# new dict, the length, and the items. The import reports two of them too.
INIT_LINES = {
    'NotImplementedError': LINES['get_train_classes']['call'],
    'range': LINES['get_model_index']['size'],
}
METHOD_NAMES = ('get_train_classes', 'get_model_index', 'get_model_confidence')

# The implementation position that native_runtime.cline_in_traceback adds to
# an entry's function name: " (build\\tavolen:NUMBER)" at its end.
POSITION = re.compile(r' \(build\\tavolen:([1-9][0-9]*)\)$')


def split_position(name):
    """(the name without its position, the position's number as text), or
    (name, None) for a name that carries none."""
    match = POSITION.search(name)
    if match is None:
        return name, None
    return name[:match.start()], match.group(1)


# The code of PlainConfig's methods compiled from its source under the file
# name "tavolen", which names no file: tools find no source for the twin's
# methods, as for the native ones.
_TWIN_CODE = {}


def _twin_code(name):
    if not _TWIN_CODE:
        import inspect
        import plain_config
        namespace = {}
        exec(compile(inspect.getsource(plain_config), 'tavolen', 'exec'), namespace)
        for method in METHOD_NAMES:
            code = namespace['PlainConfig'].__dict__[method].__code__
            if hasattr(code, 'co_qualname'):
                code = code.replace(co_qualname='tavolen.' + method)
            _TWIN_CODE[method] = code
    return _TWIN_CODE[name]


def twin_class(namespace=None):
    """PlainConfig as the statement `class tavolen:` in a module named
    tavolen would make it: no docstring, the module's name and qualified
    names, functions whose globals are `namespace` (a module's dict; by
    default a namespace of its own). What the language decides about the
    native class (its namespace, layout, what tools show) is compared with
    it; its methods run PlainConfig's code."""
    if namespace is None:
        namespace = {'__name__': 'tavolen'}
    body = {'__module__': namespace['__name__']}
    if PY3:
        body['__qualname__'] = 'tavolen'
    for name in METHOD_NAMES:
        function = types.FunctionType(_twin_code(name), namespace, name)
        if PY3:
            function.__qualname__ = 'tavolen.' + name
        body[name] = function
    # A classic class on Python 2, like PlainConfig and the native class.
    return type(PlainConfig)('tavolen', PlainConfig.__bases__, body)


def plain_subclass(get_train_classes):
    """A subclass of PlainConfig with this get_train_classes."""
    return type(PlainConfig)('Plain', (PlainConfig,), {'get_train_classes': get_train_classes})


def _mapped_files():
    """The text of /proc/self/maps: the files this process has mapped, or ''."""
    try:
        with open('/proc/self/maps') as maps:
            return maps.read()
    except (IOError, OSError):
        return ''


def _preload_cannot_interpose():
    """Why a preloaded library cannot stand in for C-API functions here, or
    None. The module's calls bind to the first definition in the process:
    normally libpython's, which a preload comes before; an interpreter with
    libpython linked into its executable (Debian's python3.11d) wins over
    any preload, so tests/support/fake_py_version.cpp and tests/alloc's shim
    see none of the module's calls."""
    mapped = _mapped_files()
    if not mapped or 'libpython' in mapped:
        return None
    return ('%s has libpython linked into its executable: a preloaded library '
            'cannot replace the C-API functions the module calls' % sys.executable)


# The reason for tests that need a preload to replace interpreter functions.
NO_PRELOAD = _preload_cannot_interpose()


def _memory_unmeasured():
    """Why a fresh interpreter cannot measure its memory in use here, or None."""
    if not sys.platform.startswith('linux'):
        return 'reads /proc on Python 2'
    if hasattr(sys, 'getallocatedblocks'):
        return None
    if 'asan' in os.environ.get('LD_PRELOAD', ''):
        return ('resident memory says nothing under the sanitizer runtime, which keeps '
                'freed memory')
    if 'vgpreload' in _mapped_files():
        return 'resident memory says nothing under valgrind, which keeps freed memory'
    return None


# The reason for tests that measure memory with MEMORY_IN_USE.
MEMORY_UNMEASURED = _memory_unmeasured()

# memory() for code run by run_fresh: (memory in use, its unit). The
# interpreter's count of allocated blocks where it has one, resident memory
# on Python 2.
MEMORY_IN_USE = '''
def memory():
    if hasattr(sys, 'getallocatedblocks'):
        return sys.getallocatedblocks(), 'blocks'
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096, 'bytes'
'''


def exc_clear():
    """Drops the handled exception of Python 2, whose traceback would keep
    objects alive; Python 3 drops it at the end of the except block."""
    if not PY3:
        sys.exc_clear()


def run_fresh(code, extra_env=None, args=()):
    """Runs `code` in a new interpreter that sees the same module path.

    Returns (returncode, stdout, stderr), the outputs as str."""
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join(p for p in sys.path if p)
    if extra_env:
        env.update(extra_env)
    proc = subprocess.Popen([PYTHON] + list(args) + ['-c', code], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    if PY3:
        # The native text type on both lines, so callers compare with literals.
        out, err = out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')
    return proc.returncode, out, err


def tb_entries(tb):
    """(file, line, function) of every entry of a traceback object."""
    return [(f, l, n) for f, l, n, _ in traceback.extract_tb(tb)]


def native_entries(tb):
    """Only the entries that the module added (file "tavolen")."""
    return [(l, n) for f, l, n in tb_entries(tb) if f == 'tavolen']


def catch_call(func, args, kwargs):
    """Calls func(*args, **kwargs), where kwargs may hold keys a Python
    signature would refuse; returns (exception, traceback)."""
    try:
        func(*args, **kwargs)
    except BaseException:
        _, exc, tb = sys.exc_info()
        return exc, tb
    raise AssertionError('%r did not raise' % (func,))


def catch(func, *args, **kwargs):
    """Calls func and returns (exception, traceback); fails if nothing raised."""
    return catch_call(func, args, kwargs)


def config(labels):
    """An instance of a subclass whose get_train_classes returns `labels`."""
    import tavolen

    class Config(tavolen.tavolen):
        def get_train_classes(self):
            return labels
    return Config()


class ClassicSeq:
    """A sequence with only __len__ and __getitem__ (a classic class on 2.7)."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def probe_recursion(n):
    if n:
        probe_recursion(n - 1)


def headroom():
    """How many more plain Python frames fit below the recursion limit here."""
    lo, hi = 0, sys.getrecursionlimit()
    while lo < hi:
        mid = (lo + hi + 1) // 2
        try:
            probe_recursion(mid)
            lo = mid
        except RuntimeError:
            hi = mid - 1
    return lo


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def assert_refcounts_steady(testcase, objects, action, rounds=200):
    """Runs `action` many times and checks the objects' counts do not move."""
    for _ in range(10):
        action()
    gc.collect()
    before = refcounts(objects)
    for _ in range(rounds):
        action()
    gc.collect()
    after = refcounts(objects)
    testcase.assertEqual(before, after, 'reference counts moved: %r -> %r' % (before, after))


# ---- the leak check ----
# Every test of the suite runs as written; TestCase then runs it again
# (tearDown, cleanups and setUp in between), as greenlet's leak check does
# for its tests, and fails it when a count of the interpreter grows with
# each repetition. A leak repeats with every run, while a cache that fills
# late, a free list or an object freed one run later makes some step zero
# or negative, so a count leaks when it grows in each of LEAK_CHECK_RUNS
# counted runs (CPython's `regrtest -R` rule). The first run and one
# warm-up are not counted. The runs stop at the first counted run in which
# every count has had a step that did not grow: a clean test runs three
# times. More counted runs than regrtest's 3, since there is one warm-up
# only, and some counts of release builds (allocated blocks on 3.8) climb
# for a few runs before they settle.
#
# Counted: the total reference count (debug interpreters), the allocated
# blocks (3.4 and later), the objects the collector tracks, and the
# references to what the module made for the process (its class, method
# objects, code objects, the shared 0.5...), which show a reference taken
# and never given back on any interpreter. TAVOLEN_LEAK_CHECK=0 turns the
# check off (tests/leaks/hunt.py does, since it repeats whole files itself).

LEAK_CHECK_RUNS = 8


def leak_check_on():
    return os.environ.get('TAVOLEN_LEAK_CHECK', '1') != '0'


def no_leak_check(reason):
    """Exempts a test method or a whole test class from the leak check; the
    reason says why it cannot take it."""
    def exempt(target):
        target.leak_check_exemption = reason
        return target
    return exempt


def clear_caches():
    """Empties the interpreter's own caches, which would otherwise grow
    with what a run happened to touch, and collects."""
    import linecache
    re.purge()
    linecache.clearcache()
    try:
        import struct
        struct._clearcache()
    except (ImportError, AttributeError):
        pass
    if hasattr(sys, '_clear_type_cache'):
        sys._clear_type_cache()
    for _ in range(3):
        gc.collect()


# (name, object) of what the module made for the process, once it is imported.
_MODULE_OBJECTS = []


def _module_objects():
    """Finds them on the first call after the import of tavolen; the leak
    check makes that call before a test runs."""
    if not _MODULE_OBJECTS and 'tavolen' in sys.modules:
        module = sys.modules['tavolen']
        cls = module.tavolen

        class One(cls):
            def get_train_classes(self):
                return 'x'
        found = [('tavolen', module), ('the namespace of tavolen', vars(module)),
                 ('tavolen.tavolen', cls),
                 ('the shared 0.5', One().get_model_confidence()['x'])]
        for name in METHOD_NAMES:
            method = cls.__dict__[name]
            found += [(name, method), (name + '.__code__', method.__code__)]
        found += [('their type', type(cls.__dict__['get_model_index']))]
        found += [(name, sys.modules[name]) for name in ('native_runtime', 'native_shared_types')
                  if name in sys.modules]
        _MODULE_OBJECTS[:] = found
    return _MODULE_OBJECTS


def leak_counts():
    """{name: count} of everything the leak check watches, with the caches
    empty and the collector run."""
    clear_caches()
    counts = {}
    if hasattr(sys, 'gettotalrefcount'):
        counts['total references'] = sys.gettotalrefcount()
    if hasattr(sys, 'getallocatedblocks'):
        counts['allocated blocks'] = sys.getallocatedblocks()
    counts['tracked objects'] = len(gc.get_objects())
    for name, obj in _module_objects():
        counts['references to ' + name] = sys.getrefcount(obj)
    return counts


def _note_steps(before, after, steps, run, growing):
    """Records each count's step of this run; from the first counted run on,
    a count that did not grow is marked so in `growing`. Nothing is added
    or removed, since the total count would see it: a mark moves from True
    to False. (A function of its own, so that no local of the comparison
    is alive while the counts are read.)"""
    for name in growing:
        steps[name][run] = after[name] - before[name]
        if run and steps[name][run] <= 0:
            growing[name] = False


def _run_again(test, method):
    test.tearDown()
    # The cleanups run here, and not by doCleanups(), which on some
    # versions records each one in the running outcome.
    while test._cleanups:
        function, args, kwargs = test._cleanups.pop()
        function(*args, **kwargs)
    test.setUp()
    method()


def check_for_leaks(test, method):
    """Runs the test method as written, then again until every count has
    stopped growing, or fails the test when a count grew in each of
    LEAK_CHECK_RUNS counted runs."""
    # setUp again at this depth, too: a test that compares the recursion
    # room with what setUp measured must find its method as deep as setUp.
    _run_again(test, method)
    # What the comparison keeps is made, and its names bound, before the
    # first reading; that reading is made while another one is alive, as
    # every later one is. Run 0 warms up the comparison and is not counted.
    run = after = None
    before = leak_counts()
    # In arrays: storing a step makes no object that the next reading counts.
    steps = dict((name, array.array('l', [0] * (1 + LEAK_CHECK_RUNS))) for name in before)
    growing = dict((name, True) for name in before)
    before = leak_counts()
    for run in range(1 + LEAK_CHECK_RUNS):
        _run_again(test, method)
        after = leak_counts()
        _note_steps(before, after, steps, run, growing)
        if run and not any(growing.values()):
            return
        before = after
    leaking = sorted(name for name in growing if growing[name])
    raise test.failureException(
        'leaks: %s grew in each of %d repeated runs (%s)'
        % (', '.join(leaking), LEAK_CHECK_RUNS,
           '; '.join('%s %r' % (name, list(steps[name][1:])) for name in leaking)))


def _leak_check_wanted(test, method):
    if not leak_check_on():
        return False
    for holder in (method, type(test)):
        if getattr(holder, 'leak_check_exemption', None) or \
                getattr(holder, '__unittest_skip__', False):
            return False
    return True


class TestCase(unittest.TestCase):
    """The base of every test class of the suite: each test also gets the
    leak check (above), unless it or its class is exempt."""

    def __init__(self, methodName='runTest'):
        unittest.TestCase.__init__(self, methodName)
        method = getattr(self, methodName)
        if _leak_check_wanted(self, method):
            # Found before any test can replace sys.modules' entries.
            _module_objects()
            # unittest runs the test method it finds under the test's name:
            # here the checked runs (a partial, which adds no Python frame;
            # an exempt test runs as deep as it would without the check).
            setattr(self, methodName, functools.partial(check_for_leaks, self, method))
