"""setup.py and pip: build_ext --inplace, pip install --target and --user,
pip uninstall, the source distribution, and the example against an
installed module. Every build happens in a temporary copy of the tree, and
every install goes to a temporary directory, so neither the work tree nor
the real site-packages or user site is touched."""
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from tavolen_test_support import PYTHON

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(REPO, 'examples', 'labels_from_file', 'labels_from_file.py')

# Imports the module the way a user would and prints what it got.
USE_CODE = '''
import tavolen
class Labels(tavolen.tavolen):
    def get_train_classes(self):
        return ['a', 'b', 'a']
print(tavolen.__file__)
print(sorted(Labels().get_model_index().items()))
print(sorted(Labels().get_model_confidence().items()))
'''
USE_OUTPUT = ["[('a', 2), ('b', 1)]", "[('a', 0.5), ('b', 0.5)]"]

# A source the packaging test adds to sources.txt: setup.py must build what
# the list says, not a list of its own.
PROBE_SOURCE = ('module/packaging_probe.cpp',
                'extern "C" __attribute__((visibility("default"))) int '
                'tavolen_packaging_probe(void) { return 1729; }\n')


def read_source_list(path):
    with open(path) as listing:
        return [line.strip() for line in listing
                if line.strip() and not line.startswith('#')]


def cmake_compile_flags():
    """The C++ flags that CMakeLists.txt gives the module."""
    with open(os.path.join(REPO, 'CMakeLists.txt')) as cmake:
        text = cmake.read()
    options = re.search(r'set\(TAVOLEN_COMPILE_OPTIONS ([^)]*)\)', text).group(1).split()
    standard = re.search(r'set\(CMAKE_CXX_STANDARD (\d+)\)', text).group(1)
    visibility = re.search(r'set\(CMAKE_CXX_VISIBILITY_PRESET (\w+)\)', text).group(1)
    return options + ['-std=c++' + standard, '-fvisibility=' + visibility]


def copy_tree(destination):
    """The work tree without build outputs, VCS data or installed files."""
    shutil.copytree(REPO, destination, ignore=shutil.ignore_patterns(
        '.git', 'build', 'build-*', 'dist', '*.egg-info', '*.so', '*.o', '*.py[co]'))
    return destination


# The test run's module path, pip settings and sanitizer preload: what is
# built and installed here is an ordinary, uninstrumented module.
DROPPED_VARIABLES = ('PYTHONPATH', 'PYTHONUSERBASE', 'PYTHONHOME', 'LD_PRELOAD',
                     'ASAN_OPTIONS', 'UBSAN_OPTIONS')


def clean_env(**changes):
    """An environment in which only what the test installs can be found."""
    env = dict((k, v) for k, v in os.environ.items()
               if k not in DROPPED_VARIABLES and not k.startswith('PIP_'))
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK='1',
               PYTHONNOUSERSITE='1')
    env.update(changes)
    return dict((k, v) for k, v in env.items() if v is not None)


def run(args, cwd, env):
    """(status, stdout and stderr together)."""
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out, _ = proc.communicate()
    return proc.returncode, out


PIP_INSTALL = [PYTHON, '-m', 'pip', 'install', '--no-index', '--no-cache-dir']


class PackagingTestCase(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='tavolen-packaging-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # A directory of its own, so no import can come from the cwd.
        self.elsewhere = os.path.join(self.tmp, 'elsewhere')
        os.mkdir(self.elsewhere)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def run_ok(self, args, cwd, env):
        status, out = run(args, cwd, env)
        self.assertEqual(status, 0, '%s failed:\n%s' % (' '.join(args), out))
        return out

    def check_use(self, env, expected_dir):
        """A fresh interpreter, started elsewhere, imports the module from
        expected_dir and gets the right mappings."""
        out = self.run_ok([PYTHON, '-c', USE_CODE], self.elsewhere, env).splitlines()
        self.assertEqual(os.path.dirname(os.path.realpath(out[0])),
                         os.path.realpath(expected_dir))
        self.assertEqual(out[1:], USE_OUTPUT)


class BuildExtTest(PackagingTestCase):

    def test_inplace_build_of_the_listed_sources_without_warnings(self):
        tree = copy_tree(self.path('tree'))
        name, text = PROBE_SOURCE
        with open(os.path.join(tree, name), 'w') as probe:
            probe.write(text)
        with open(os.path.join(tree, 'sources.txt'), 'a') as listing:
            listing.write('\n# added by the packaging test\n\n%s\n' % name)
        sources = read_source_list(os.path.join(tree, 'sources.txt'))
        self.assertIn(name, sources)

        out = self.run_ok([PYTHON, 'setup.py', 'build_ext', '--inplace'], tree,
                          clean_env())
        self.assertEqual([line for line in out.splitlines() if re.search('(?i)warning', line)],
                         [])

        compile_lines = [line.split() for line in out.splitlines() if ' -c ' in line]
        compiled = [tokens[tokens.index('-c') + 1] for tokens in compile_lines]
        self.assertEqual(sorted(compiled), sorted(sources))
        for tokens in compile_lines:
            for flag in cmake_compile_flags():
                self.assertIn(flag, tokens)
            self.assertNotIn('-Wstrict-prototypes', tokens)

        self.check_use(clean_env(PYTHONPATH=tree), tree)
        out = self.run_ok([PYTHON, '-c', 'import ctypes, tavolen; '
                           'print(ctypes.CDLL(tavolen.__file__).tavolen_packaging_probe())'],
                          self.elsewhere, clean_env(PYTHONPATH=tree))
        self.assertEqual(out.strip(), '1729')


class PipTest(PackagingTestCase):

    def test_install_target_then_use_and_run_the_example(self):
        tree = copy_tree(self.path('tree'))
        target = self.path('target')
        self.run_ok(PIP_INSTALL + ['--target', target, '.'], tree, clean_env())
        env = clean_env(PYTHONPATH=target)
        self.check_use(env, target)

        # The example with a labels file of the user's own.
        labels = self.path('labels.txt')
        with open(labels, 'w') as f:
            f.write('# colours\n\nred\ngreen\n  red  \nblue\n')
        out = self.run_ok([PYTHON, EXAMPLE, labels], self.elsewhere, env).splitlines()
        rows = [line.split() for line in out[out.index('position  confidence  label') + 1:]]
        self.assertEqual(rows, [['1', '0.50', 'green'], ['2', '0.50', 'red'],
                                ['3', '0.50', 'blue']])
        self.assertEqual(out[0], '4 labels read from labels.txt')

    def test_user_install_then_uninstall(self):
        tree = copy_tree(self.path('tree'))
        home = self.path('home')
        os.mkdir(home)
        env = clean_env(HOME=home, PYTHONUSERBASE=self.path('userbase'),
                        PYTHONNOUSERSITE=None)
        user_site = self.run_ok([PYTHON, '-c', 'import site; '
                                 'print(site.getusersitepackages())'],
                                self.elsewhere, env).strip()
        self.assertTrue(user_site.startswith(self.tmp), user_site)

        self.run_ok(PIP_INSTALL + ['--user', '.'], tree, env)
        self.check_use(env, user_site)

        self.run_ok([PYTHON, '-m', 'pip', 'uninstall', '--yes', 'tavolen'], self.elsewhere, env)
        self.assertEqual([f for f in os.listdir(user_site) if f.startswith('tavolen')], [])
        status, out = run([PYTHON, '-c', 'import tavolen'], self.elsewhere, env)
        self.assertNotEqual(status, 0)
        self.assertIn('ImportError: No module named tavolen', out)


class SourceDistributionTest(PackagingTestCase):

    def test_sdist_carries_everything_and_installs(self):
        tree = copy_tree(self.path('tree'))
        dist = self.path('dist')
        self.run_ok([PYTHON, 'setup.py', 'sdist', '--formats=gztar', '--dist-dir', dist],
                    tree, clean_env())
        archive, = [os.path.join(dist, f) for f in os.listdir(dist)]
        with tarfile.open(archive) as tar:
            top = os.path.basename(archive)[:-len('.tar.gz')]
            members = set(os.path.relpath(m, top) for m in tar.getnames())
        needed = ['setup.py', 'sources.txt', 'CMakeLists.txt'] + read_source_list(
            os.path.join(REPO, 'sources.txt'))
        for directory in ('module', 'runtime'):
            needed += [os.path.join(directory, f)
                       for f in os.listdir(os.path.join(REPO, directory)) if f.endswith('.h')]
        self.assertEqual(sorted(set(needed) - members), [])

        target = self.path('target')
        self.run_ok(PIP_INSTALL + ['--target', target, archive], self.elsewhere, clean_env())
        self.check_use(clean_env(PYTHONPATH=target), target)


if __name__ == '__main__':
    unittest.main()
