"""Short form of the allocation-failure sweep (tools/alloc-sweep runs it all).

Every point of every scenario failed once, and the import and two mappings
under lasting failure; a sanitizer build, ($TAVOLEN_ALLOC_SANITIZED), where
each point costs several times as much, runs every point of the import and
of the keyword-message paths, where the faults found so far lived, and an
evenly spread part of the others. The shim comes from $TAVOLEN_FAIL_SHIM,
the module from PYTHONPATH; the build's test environment sets both (and
preloads the sanitizer runtime in a sanitizer build).
"""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_here, os.path.dirname(_here)]
import sweep  # noqa: E402
from tavolen_test_support import NO_PRELOAD  # noqa: E402

SANITIZED = os.environ.get('TAVOLEN_ALLOC_SANITIZED') == '1'

# (test name, scenario globs, mode, stride of the points run)
GROUPS = [
    ('import', ['import', 'import/flag-on', 'import/version-mismatch'], 'once', 1),
    ('import_persistent', ['import'], 'persistent', 3 if SANITIZED else 1),
    ('keyword_messages', ['call/unicode-keyword*', 'call/bad-keyword'], 'once', 1),
    ('mappings', ['index/*', 'confidence/*', 'train/*'], 'once', 16 if SANITIZED else 1),
    ('flag_truth_test', ['*/base/flag-one'], 'once', 1),
    ('mappings_persistent', ['index/list', 'confidence/base/flag-on'], 'persistent',
     12 if SANITIZED else 2),
    ('binding_and_arguments', ['call/*', 'binding'], 'once', 12 if SANITIZED else 1),
    ('attributes_and_repr', ['attribute/*', 'repr'], 'once', 6 if SANITIZED else 1),
]


def sweep_test(globs, mode, stride):
    def test(self):
        argv = ['--mode', mode, '--stride', str(stride), '--quiet']
        if os.environ.get('TAVOLEN_ALLOC_JOBS'):  # CTest's PROCESSORS of the test
            argv += ['--jobs', os.environ['TAVOLEN_ALLOC_JOBS']]
        for pattern in globs:
            argv += ['--scenario', pattern]
        _, options = sweep.parse_options(argv)
        if not options.shim:
            self.fail('TAVOLEN_FAIL_SHIM is not set: run through CTest or tools/alloc-sweep')
        report = sweep.run_sweep(options)
        self.assertTrue(report.points, 'no point ran')
        if not report.ok():
            out = _Text()
            sweep.print_report(report, options, out)
            self.fail('allocation failures mishandled:\n' + out.text)
    return test


class _Text(object):
    def __init__(self):
        self.text = ''

    def write(self, text):
        self.text += text


@unittest.skipIf(NO_PRELOAD, NO_PRELOAD)
class AllocationFailureSweep(unittest.TestCase):
    pass


for _name, _globs, _mode, _stride in GROUPS:
    setattr(AllocationFailureSweep, 'test_' + _name, sweep_test(_globs, _mode, _stride))


# The import when the built-in module lacks a name the module looks up: its
# NameError is made from the name itself, so no failing call on the way (the
# name's characters, say) may leave it without text or crash the process.
MISSING_BUILTIN = sweep.PRELUDE + r'''
import %s as builtins_module
del builtins_module.range
arm()
try:
    import tavolen
except NameError as e:
    outcome = 'NameError: %%s' %% e
except MemoryError:
    outcome = 'MemoryError'
else:
    outcome = 'imported'
disarm()
sys.stdout.write('%%s\n%%d\n' %% (outcome, _shim.tavolen_fail_shim_counted()))
''' % ('builtins' if sys.version_info[0] >= 3 else '__builtin__')


class EachCallFailedTest(unittest.TestCase):
    """A snippet whose last line of output is the count of the module's calls
    it made, run once without failure and then once per call (every
    `stride`-th) with that call failed; every run must exit normally."""

    def baseline_and_points(self, snippet, stride=1):
        shim = os.environ.get('TAVOLEN_FAIL_SHIM')
        if not shim:
            self.fail('TAVOLEN_FAIL_SHIM is not set: run through CTest or tools/alloc-sweep')
        env = sweep.Environment(shim)
        env.locate_module()
        baseline = env.run(snippet)
        self.assertEqual(baseline.status, 0, baseline.stderr)
        lines = baseline.stdout.splitlines()
        count = int(lines[-1])
        self.assertGreater(count, 0)
        points = []
        for at in range(1, count + 1, stride):
            run = env.run(snippet, at=at)
            self.assertEqual(run.status, 0, 'call %d: %s' % (at, run.stderr[-2000:]))
            points.append((at, run))
        return lines[:-1], points


@unittest.skipIf(NO_PRELOAD, NO_PRELOAD)
class MissingBuiltinTest(EachCallFailedTest):

    def test_every_failing_call_gives_the_name_error_or_memory_error(self):
        expected = "NameError: name 'range' is not defined"
        baseline, points = self.baseline_and_points(MISSING_BUILTIN)
        self.assertEqual(baseline, [expected])
        for at, run in points:
            self.assertIn(run.stdout.splitlines()[0], (expected, 'MemoryError'), at)


# An import in a sub-interpreter, its module used there: each run fails one
# counted call inside it. The sub-interpreter's outcome is the full result
# or MemoryError; a second sub-interpreter then imports cleanly, and the
# main interpreter's module, imported before, keeps working.
SUB_INTERPRETER_IMPORT = sweep.PRELUDE + r'''
import os, tempfile, _testcapi
import tavolen
out = tempfile.mktemp()
code = """
try:
    import tavolen
    class Config(tavolen.tavolen):
        def get_train_classes(self):
            return ['a', 'b']
    outcome = repr(sorted(Config().get_model_index().items()))
    try:
        tavolen.tavolen().get_model_confidence()
    except NotImplementedError:
        outcome += ' NotImplementedError'
except MemoryError:
    outcome = 'MemoryError'
with open(%r, 'w') as f:
    f.write(outcome)
""" % out
def sub_interpreter():
    status = _testcapi.run_in_subinterp(code)
    with open(out) as f:
        return '%d %s' % (status, f.read())
arm()
armed = sub_interpreter()
disarm()
counted = _shim.tavolen_fail_shim_counted()
again = sub_interpreter()
os.remove(out)
class Main(tavolen.tavolen):
    def get_train_classes(self):
        return ['m']
sys.stdout.write('%s\n%s\n%r\n%d\n' % (armed, again, Main().get_model_index(), counted))
'''


@unittest.skipIf(NO_PRELOAD, NO_PRELOAD)
@unittest.skipUnless(sys.version_info[0] >= 3, 'Python 2 copies the first namespace into a '
                     'sub-interpreter instead of importing there')
class SubInterpreterImportTest(EachCallFailedTest):

    def test_every_failing_call_of_a_sub_interpreter_import(self):
        full = "0 [('a', 0), ('b', 1)] NotImplementedError"
        expected_tail = [full, "{'m': 0}"]
        # A sanitizer build takes every third point, as for the longer groups.
        baseline, points = self.baseline_and_points(SUB_INTERPRETER_IMPORT,
                                                    3 if SANITIZED else 1)
        self.assertEqual(baseline, [full] + expected_tail)
        for at, run in points:
            self.assertEqual(run.other_stderr, [], at)
            lines = run.stdout.splitlines()
            self.assertIn(lines[0], (full, '0 MemoryError'), at)
            self.assertEqual(lines[1:3], expected_tail, at)


if __name__ == '__main__':
    unittest.main()
