"""The leak check that every test gets from the support module's TestCase:
it fails a test whose repetitions leave something behind each time (a
reference, a tracked object, a reference to one of the module's objects),
passes one whose counts settle, and runs once what it must not repeat. Also
that every test class of the suite takes it, and that no test file imports
another (shared code lives in the support module)."""
import ast
import ctypes
import glob
import os
import sys
import unittest

import tavolen
from tavolen_test_support import LEAK_CHECK_RUNS, TestCase, config, no_leak_check

HERE = os.path.dirname(os.path.abspath(__file__))
KEPT = object()
KEPT_OBJECTS = []
CACHE = {}
SEESAW = []


class Kept(object):
    pass


def keep_a_reference(obj):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))


def seesaw():
    if SEESAW:
        del SEESAW[:]
    else:
        SEESAW.extend(Kept() for _ in range(10))


def fails():
    raise AssertionError('the fixture fails')


# (what the fixture's test does, its body, the counts the check must name
# or the number of runs it passes after). A leak must be named on every
# interpreter. A clean test runs three times: as written, the warm-up and one
# counted run; one whose counts move takes a run more.
FIXTURES = [
    ('keeps a reference to a method object',
     lambda: keep_a_reference(vars(tavolen.tavolen)['get_model_index']),
     ['references to get_model_index']),
    ('keeps a reference to the shared 0.5',
     lambda: keep_a_reference(config('x').get_model_confidence()['x']),
     ['references to the shared 0.5']),
    ('keeps a new object', lambda: KEPT_OBJECTS.append(Kept()), ['tracked objects']),
    ('fills a cache once', lambda: CACHE.setdefault('labels', [str(i) for i in range(50)]),
     3),
    ('grows and shrinks by turns', seesaw, 4),
    ('calls the module', lambda: config(['a', 'b', 'a']).get_model_index(), 3),
]


def fixture_class(body, exempt=False):
    """A TestCase of the support module whose one test runs `body`, and the
    list [setUp calls, test runs, tearDown calls] it fills (whole numbers
    only: a count kept as a growing list would itself look like a leak)."""
    calls = [0, 0, 0]

    class Fixture(TestCase):
        def setUp(self):
            calls[0] += 1

        def test_body(self):
            calls[1] += 1
            body()

        def tearDown(self):
            calls[2] += 1

        if exempt:
            test_body = no_leak_check('a fixture that must run once')(test_body)
    return Fixture, calls


def run_fixture(body, exempt=False, check='1'):
    """(problems as [(kind, text)], [setUp calls, runs, tearDown calls])."""
    fixture, calls = fixture_class(body, exempt)
    saved = os.environ.get('TAVOLEN_LEAK_CHECK')
    os.environ['TAVOLEN_LEAK_CHECK'] = check
    try:
        result = unittest.TestResult()
        fixture('test_body').run(result)
    finally:
        if saved is None:
            del os.environ['TAVOLEN_LEAK_CHECK']
        else:
            os.environ['TAVOLEN_LEAK_CHECK'] = saved
    problems = [('failure', text) for _, text in result.failures] + \
        [('error', text) for _, text in result.errors]
    return problems, calls


def named_counts(text):
    """The counts a leak report names."""
    line = [l for l in text.splitlines() if 'leaks: ' in l][0]
    names = line.split('leaks: ', 1)[1].split(' grew in each of ')[0]
    return names.split(', ')


@no_leak_check('its fixtures leak on purpose, and it repeats each of them itself')
class LeakCheckTest(TestCase):

    def test_leaks_are_named_and_clean_tests_pass(self):
        # One run, the warm-up and then up to LEAK_CHECK_RUNS counted runs,
        # each after tearDown and setUp, the first after setUp again.
        leaking_runs = 2 + LEAK_CHECK_RUNS
        for what, body, expected in FIXTURES:
            problems, calls = run_fixture(body)
            if not isinstance(expected, list):
                self.assertEqual(problems, [], what)
                self.assertEqual(calls, [expected + 1, expected, expected + 1], what)
                continue
            self.assertEqual([kind for kind, _ in problems], ['failure'], (what, problems))
            found = named_counts(problems[0][1])
            for name in expected:
                self.assertIn(name, found, (what, problems[0][1]))
            self.assertIn('grew in each of %d repeated runs' % LEAK_CHECK_RUNS,
                          problems[0][1])
            self.assertEqual(calls, [leaking_runs + 1, leaking_runs, leaking_runs + 1], what)

    @unittest.skipUnless(hasattr(sys, 'gettotalrefcount'), 'needs a debug interpreter')
    def test_any_reference_kept_is_found_where_all_are_counted(self):
        # A reference to an object of the test's own, which only the total
        # count of a debug interpreter shows.
        problems, _ = run_fixture(lambda: keep_a_reference(KEPT))
        self.assertEqual(len(problems), 1, problems)
        self.assertEqual(named_counts(problems[0][1]), ['total references'])
        self.assertIn('total references %r' % ([1] * LEAK_CHECK_RUNS), problems[0][1])

    def test_a_failing_test_fails_once_with_its_own_error(self):
        problems, calls = run_fixture(fails)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn('AssertionError: the fixture fails', problems[0][1])
        self.assertNotIn('leaks: ', problems[0][1])
        self.assertEqual(calls, [2, 1, 2])

    def test_exempt_tests_and_a_check_turned_off_run_once(self):
        leak = lambda: keep_a_reference(vars(tavolen.tavolen)['get_model_index'])
        for exempt, check in ((True, '1'), (False, '0')):
            problems, calls = run_fixture(leak, exempt, check)
            self.assertEqual(problems, [], (exempt, check))
            self.assertEqual(calls, [1, 1, 1], (exempt, check))

    def test_skipped_tests_do_not_run(self):
        fixture, calls = fixture_class(fails)
        fixture = unittest.skip('skipped fixture')(fixture)
        result = unittest.TestResult()
        fixture('test_body').run(result)
        self.assertEqual((len(result.skipped), result.failures, calls), (1, [], [0, 0, 0]))


def suite_files():
    return sorted(glob.glob(os.path.join(HERE, 'test_*.py')))


def parsed(path):
    with open(path) as f:
        return ast.parse(f.read(), path)


class SuiteStructureTest(TestCase):

    def test_every_test_class_takes_the_leak_check(self):
        # A class on unittest.TestCase itself would run each test once, unchecked.
        direct = []
        for path in suite_files():
            for node in ast.walk(parsed(path)):
                if isinstance(node, ast.ClassDef):
                    for base in node.bases:
                        if isinstance(base, ast.Attribute) and base.attr == 'TestCase':
                            direct.append((os.path.basename(path), node.name))
        self.assertEqual(direct, [])

    def test_no_test_file_imports_another(self):
        imports = []
        for path in suite_files():
            for node in ast.walk(parsed(path)):
                if isinstance(node, ast.Import):
                    names = [alias.name for alias in node.names]
                elif isinstance(node, ast.ImportFrom):
                    names = [node.module or '']
                else:
                    continue
                imports += [(os.path.basename(path), name) for name in names
                            if name.startswith('test_')]
        self.assertEqual(imports, [])


if __name__ == '__main__':
    unittest.main()
