"""Helpers shared by the Python tests of tavolen."""
import gc
import os
import subprocess
import sys
import traceback

from plain_config import PlainConfig  # noqa: F401 (the tests import it from here)

PYTHON = os.environ.get('TAVOLEN_PYTHON', sys.executable)
BUILD_DIR = os.environ.get('TAVOLEN_BUILD_DIR')

# Where the language itself differs (text types, class kinds, binding).
PY3 = sys.version_info[0] >= 3
# The module that holds the built-ins, by its name on this line.
BUILTINS_NAME = 'builtins' if PY3 else '__builtin__'

# The fixed lines of every failure point of the methods' traceback entries:
# argument binding, the abstract raise or the call of get_train_classes, the
# new dict, the length, and the items. The import reports two of them too.
LINES = {
    'get_train_classes': {'definition': 6, 'call': 7},
    'get_model_index': {'definition': 15, 'call': 16, 'dict': 17, 'size': 18, 'items': 19},
    'get_model_confidence': {'definition': 26, 'call': 27, 'dict': 28, 'size': 29,
                             'items': 30},
}
INIT_LINES = {
    'NotImplementedError': LINES['get_train_classes']['call'],
    'range': LINES['get_model_index']['size'],
}


def _preload_cannot_interpose():
    """Why a preloaded library cannot stand in for C-API functions here, or
    None. The module's calls bind to the first definition in the process:
    normally libpython's, which a preload comes before; an interpreter with
    libpython linked into its executable (Debian's python3.11d) wins over
    any preload, so tests/support/fake_py_version.cpp and tests/alloc's shim
    see none of the module's calls."""
    try:
        with open('/proc/self/maps') as maps:
            mapped = maps.read()
    except (IOError, OSError):
        return None
    if 'libpython' in mapped:
        return None
    return ('%s has libpython linked into its executable: a preloaded library '
            'cannot replace the C-API functions the module calls' % sys.executable)


# The reason for tests that need a preload to replace interpreter functions.
NO_PRELOAD = _preload_cannot_interpose()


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
