"""The stubs against the module: mypy's stubtest compares stubs/tavolen.pyi
with a module built for Debian's python3 (the interpreter mypy runs on), and
mypy --strict checks the typed example and code that misuses the types.

Runs in the trees of a Python 3 when /usr/bin/python3 has mypy
(python3-mypy); the module for it is built here with CMake from this tree's
sources, since the tree's own module is for another interpreter."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tavolen_test_support import PY3, PYTHON, TestCase, no_leak_check

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(REPO, 'examples', 'typed_example.py')
SYSTEM_PYTHON = '/usr/bin/python3'
CMAKE = os.environ.get('TAVOLEN_CMAKE', 'cmake')


def run(args, cwd=None, **env):
    """(status, stdout and stderr together); the environment without the
    test run's module path and sanitizer preload."""
    environ = dict((k, v) for k, v in os.environ.items()
                   if k not in ('PYTHONPATH', 'LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS',
                                'MYPYPATH'))
    environ.update(env)
    proc = subprocess.Popen(args, cwd=cwd, env=environ, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out, _ = proc.communicate()
    return proc.returncode, out.decode('utf-8', 'replace')


def has_mypy():
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    return run([SYSTEM_PYTHON, '-c', 'import mypy.stubtest'])[0] == 0


def is_checking_tree():
    """The checks build and test a module for Debian's python3, whatever
    this tree's interpreter is, so one tree of a run is enough: the normal
    tree of the same Python line (the sanitizer and debug trees add nothing)."""
    if not os.path.exists(SYSTEM_PYTHON) or os.environ.get('LD_PRELOAD'):
        return False
    if hasattr(sys, 'gettotalrefcount'):
        return False
    status, out = run([SYSTEM_PYTHON, '-c', 'import sys; print("%d.%d" % sys.version_info[:2])'])
    return status == 0 and out.strip() == '%d.%d' % sys.version_info[:2]


# Code that uses the stubs, and the error mypy --strict must give (None: no
# error). A label type that leaked to Any, or a method that lost its
# signature, makes one of these pass silently.
HEADER = '''from typing import Dict, List
import tavolen

class Words(tavolen.tavolen):
    def get_train_classes(self) -> List[str]:
        return ['a', 'b']
'''
CASES = [
    ('labels_typed', 'reveal_type(Words().get_model_confidence())\n',
     'Revealed type is "builtins.dict[builtins.str, builtins.float]"'),
    ('wrong_key_type', 'index: Dict[int, int] = Words().get_model_index()\n',
     'Incompatible types in assignment'),
    ('extra_argument', 'Words().get_model_index(1)\n', 'Too many arguments'),
    ('unhashable_labels', 'class Lists(tavolen.tavolen):\n'
                          '    def get_train_classes(self) -> List[List[str]]:\n'
                          '        return [[]]\n',
     'incompatible with return type "Sequence[Hashable]" in supertype "tavolen"'),
    ('base_class_labels', 'reveal_type(tavolen.tavolen().get_model_index())\n',
     'Revealed type is "builtins.dict[typing.Hashable, builtins.int]"'),
]


@unittest.skipUnless(PY3, 'the stubs are checked by mypy, which runs on Python 3')
@unittest.skipUnless(is_checking_tree(), 'checked once per run, in the normal tree of the '
                     'Python line of %s' % SYSTEM_PYTHON)
@unittest.skipUnless(has_mypy(), 'needs mypy for %s (apt-get install python3-mypy)'
                     % SYSTEM_PYTHON)
@no_leak_check('runs stubtest and mypy in other processes only, seconds each')
class StubsTest(TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='tavolen-typing-')
        cls.build = os.path.join(cls.tmp, 'build')
        for args in ([CMAKE, '-S', REPO, '-B', cls.build, '-DTAVOLEN_PYTHON=' + SYSTEM_PYTHON,
                      '-DTAVOLEN_BUILD_TESTS=OFF', '-DTAVOLEN_SANITIZE=OFF'],
                     [CMAKE, '--build', cls.build, '--parallel', '8']):
            status, out = run(args)
            if status != 0:
                shutil.rmtree(cls.tmp, True)
                raise AssertionError('%s failed:\n%s' % (' '.join(args), out))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def mypy(self, *args):
        return run([SYSTEM_PYTHON, '-m', 'mypy', '--cache-dir',
                    os.path.join(self.tmp, 'cache')] + list(args), cwd=REPO)

    def test_stubtest_against_the_module(self):
        # No allowlist: the method objects look like functions to inspect,
        # so stubtest compares their signatures with the stubs' as they are.
        status, out = run([SYSTEM_PYTHON, '-m', 'mypy.stubtest', 'tavolen'],
                          cwd=self.tmp, PYTHONPATH=self.build,
                          MYPYPATH=os.path.join(REPO, 'stubs'))
        self.assertEqual(status, 0, out)

    def test_strict_example_and_misuses(self):
        # From the top of the tree, so pyproject.toml's mypy_path finds the
        # stubs, as it does for a developer.
        status, out = self.mypy('--strict', EXAMPLE)
        self.assertEqual(status, 0, out)
        self.assertIn('Success', out)

        files = []
        for name, code, _ in CASES:
            path = os.path.join(self.tmp, 'case_%s.py' % name)
            with open(path, 'w') as f:
                f.write(HEADER + code)
            files.append(path)
        status, out = self.mypy('--strict', '--no-error-summary', *files)
        for (name, _, expected), path in zip(CASES, files):
            lines = [line for line in out.splitlines() if line.startswith(path + ':')]
            self.assertTrue(any(expected in line for line in lines),
                            '%s: expected %r in\n%s' % (name, expected, '\n'.join(lines)))



@unittest.skipUnless(PY3, 'the typed example is Python 3 code')
class TypedExampleTest(TestCase):

    def test_example_runs(self):
        status, out = run([PYTHON, EXAMPLE], PYTHONPATH=os.environ.get('PYTHONPATH', ''),
                          LD_PRELOAD=os.environ.get('LD_PRELOAD', ''),
                          ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', ''))
        self.assertEqual(status, 0, out)
        self.assertEqual(out.splitlines(), ["['red', 'green', 'blue']",
                                            "[('blue', 0.5), ('green', 0.5), ('red', 0.5)]"])


if __name__ == '__main__':
    unittest.main()
