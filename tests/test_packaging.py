"""setup.py and pip: build_ext --inplace, pip install --target and --user,
pip uninstall, the source distribution, the example against an installed
module, a wheel with Debian's python3, and `cmake --install` of the build
tree. Every build happens in a temporary copy of the tree, and every install
goes to a temporary directory, so neither the work tree nor the real
site-packages or user site is touched.

The setuptools cases run where the interpreter has setuptools (2.7 and
3.6-3.11 here); `cmake --install` runs everywhere, and is the way in for
3.12 and later."""
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from tavolen_test_support import BUILD_DIR, PYTHON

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
    """(status, stdout and stderr together, as text)."""
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out, _ = proc.communicate()
    if not isinstance(out, str):
        out = out.decode('utf-8', 'replace')
    return proc.returncode, out


def probe(python, code):
    """What `python -c code` prints, or None when it fails or is missing."""
    if not os.path.exists(python):
        return None
    status, out = run([python, '-c', code], None, clean_env())
    return out.strip() if status == 0 else None


def language_version(python):
    return probe(python, 'import sys; print("%d.%d" % sys.version_info[:2])')


HAS_SETUPTOOLS = probe(PYTHON, 'import setuptools') is not None
NO_SETUPTOOLS = '%s has no setuptools: it installs with cmake --install' % PYTHON

# A pip from 23.1 on builds a wheel in an isolated environment that it must
# download setuptools and wheel into, unless the interpreter has the wheel
# package. Offline, such a pip uses the interpreter's own setuptools, and
# setup.py makes the wheel itself.
_PIP_FLAGS = probe(PYTHON, 'import pip, sys\n'
                           'try:\n    import wheel\nexcept ImportError:\n    wheel = None\n'
                           'version = tuple(int(p) for p in pip.__version__.split(".")[:2])\n'
                           'print("--no-build-isolation" if wheel is None and version >= (23, 1)'
                           ' else "")')
PIP_INSTALL = [PYTHON, '-m', 'pip', 'install', '--no-index', '--no-cache-dir'] + (
    _PIP_FLAGS or '').split()

# What a failed import says.
NO_MODULE = ('ImportError: No module named tavolen' if sys.version_info[0] == 2 else
             "ModuleNotFoundError: No module named 'tavolen'")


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

    def check_use(self, env, expected_dir, python=PYTHON):
        """A fresh interpreter, started elsewhere, imports the module from
        expected_dir and gets the right mappings."""
        out = self.run_ok([python, '-c', USE_CODE], self.elsewhere, env).splitlines()
        self.assertEqual(os.path.dirname(os.path.realpath(out[0])),
                         os.path.realpath(expected_dir))
        self.assertEqual(out[1:], USE_OUTPUT)


@unittest.skipUnless(HAS_SETUPTOOLS, NO_SETUPTOOLS)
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


@unittest.skipUnless(HAS_SETUPTOOLS, NO_SETUPTOOLS)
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
        # An interpreter its distribution manages (Debian's, PEP 668) refuses
        # --user installs unless told; this user site is a temporary one.
        env = clean_env(HOME=home, PYTHONUSERBASE=self.path('userbase'),
                        PYTHONNOUSERSITE=None, PIP_BREAK_SYSTEM_PACKAGES='1')
        user_site = self.run_ok([PYTHON, '-c', 'import site; '
                                 'print(site.getusersitepackages())'],
                                self.elsewhere, env).strip()
        self.assertTrue(user_site.startswith(self.tmp), user_site)

        self.run_ok(PIP_INSTALL + ['--user', '.'], tree, env)
        self.check_use(env, user_site)

        self.run_ok([PYTHON, '-m', 'pip', 'uninstall', '--yes', 'tavolen'], self.elsewhere, env)
        # Newer pips remove the user site too once it is empty.
        left = os.listdir(user_site) if os.path.isdir(user_site) else []
        self.assertEqual([f for f in left if f.startswith('tavolen')], [])
        status, out = run([PYTHON, '-c', 'import tavolen'], self.elsewhere, env)
        self.assertNotEqual(status, 0)
        self.assertIn(NO_MODULE, out)


@unittest.skipUnless(HAS_SETUPTOOLS, NO_SETUPTOOLS)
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
        source_dirs = set(os.path.dirname(f) for f in read_source_list(
            os.path.join(REPO, 'sources.txt')))
        for directory in sorted(source_dirs | set(['module', 'runtime'])):
            needed += [os.path.join(directory, f)
                       for f in os.listdir(os.path.join(REPO, directory)) if f.endswith('.h')]
        self.assertEqual(sorted(set(needed) - members), [])

        target = self.path('target')
        self.run_ok(PIP_INSTALL + ['--target', target, archive], self.elsewhere, clean_env())
        self.check_use(clean_env(PYTHONPATH=target), target)


# Debian's python3 has pip, setuptools and the wheel package. Its wheel is
# built only in the trees of the same language version.
SYSTEM_PYTHON = '/usr/bin/python3'
SYSTEM_WHEEL = (language_version(SYSTEM_PYTHON) == language_version(PYTHON) and
                probe(SYSTEM_PYTHON, 'import setuptools, wheel') is not None)


@unittest.skipUnless(SYSTEM_WHEEL, 'only with %s of this language version and its wheel '
                     'package' % SYSTEM_PYTHON)
class SystemWheelTest(PackagingTestCase):

    def test_pip_wheel_installs_and_works(self):
        tree = copy_tree(self.path('tree'))
        dist = self.path('dist')
        pip = [SYSTEM_PYTHON, '-m', 'pip']
        self.run_ok(pip + ['wheel', '--no-index', '--no-deps', '--wheel-dir', dist, '.'],
                    tree, clean_env())
        wheel, = os.listdir(dist)
        tag = probe(SYSTEM_PYTHON, 'import sys; print("cp%d%d" % sys.version_info[:2])')
        self.assertTrue(re.match(r'tavolen-0\.1\.0-%s-%s[a-z]*-linux_\w+\.whl$' % (tag, tag),
                                 wheel), wheel)

        target = self.path('target')
        self.run_ok(pip + ['install', '--no-index', '--target', target,
                           os.path.join(dist, wheel)], self.elsewhere, clean_env())
        self.check_use(clean_env(PYTHONPATH=target), target, python=SYSTEM_PYTHON)


CMAKE = os.environ.get('TAVOLEN_CMAKE', 'cmake')


@unittest.skipUnless(BUILD_DIR, 'needs the build tree (TAVOLEN_BUILD_DIR)')
class CMakeInstallTest(PackagingTestCase):

    def test_install_puts_the_module_in_the_interpreters_platlib(self):
        # DESTDIR stages the install under a temporary root; without it the
        # module would land in the interpreter's real site-packages.
        stage = self.path('stage')
        self.run_ok([CMAKE, '--install', os.path.abspath(BUILD_DIR)], self.elsewhere,
                    clean_env(DESTDIR=stage))
        platlib = probe(PYTHON, 'import sysconfig; print(sysconfig.get_path("platlib"))')
        suffix = probe(PYTHON, 'import imp; print([s for s, _, t in imp.get_suffixes() '
                               'if t == imp.C_EXTENSION][0])' if sys.version_info[0] == 2 else
                       'import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0])')
        installed = []
        for root, _, files in os.walk(stage):
            installed += [os.path.relpath(os.path.join(root, f), stage) for f in files]
        self.assertEqual(installed, [os.path.join(platlib, 'tavolen' + suffix).lstrip(os.sep)])

        # The module of this tree, so a sanitizer build keeps its preload.
        site = os.path.join(stage, platlib.lstrip(os.sep))
        env = dict((k, v) for k, v in os.environ.items() if k != 'PYTHONPATH')
        env['PYTHONPATH'] = site
        self.check_use(env, site)


if __name__ == '__main__':
    unittest.main()
