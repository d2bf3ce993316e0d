"""setup.py and pip: build_ext --inplace, pip install --target and --user,
pip uninstall, the source distribution, the example against an installed
module, a wheel with Debian's python3, and `cmake --install` of the build
tree. Every build happens in a temporary copy of the tree, and every install
goes to a temporary directory, so neither the work tree nor the real
site-packages or user site is touched.

InstallRouteTest runs each way of installing (pip, `cmake --install`, an
sdist and a wheel from `python3 -m build`) through the same checks: the
module imports, its stubs and the stub package are there, the metadata is
pyproject.toml's for pip show and importlib.metadata, and pip uninstall
removes every file.

The setuptools cases run where the interpreter has setuptools (2.7 and
3.6-3.11 here); `cmake --install` runs everywhere, and is the way in for
3.12 and later."""
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from tavolen_test_support import BUILD_DIR, PYTHON, TestCase, no_leak_check

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, 'cmake'))
import project_metadata  # noqa: E402

PROJECT = project_metadata.read_project()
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

# pyproject.toml names the build backend, so pip would build in an isolated
# environment that it has to download setuptools into; offline, it uses the
# interpreter's own setuptools.
PIP_INSTALL = [PYTHON, '-m', 'pip', 'install', '--no-index', '--no-cache-dir',
               '--no-build-isolation']

# What a failed import says.
NO_MODULE = ('ImportError: No module named tavolen' if sys.version_info[0] == 2 else
             "ModuleNotFoundError: No module named 'tavolen'")


@no_leak_check('builds, installs and imports the module in other processes only, '
               'tens of seconds a run')
class PackagingTestCase(TestCase):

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
        needed = ['setup.py', 'pyproject.toml', 'sources.txt', 'CMakeLists.txt',
                  'cmake/project_metadata.py'] + [source for source, _ in STUB_FILES]
        needed += readme_links() + read_source_list(os.path.join(REPO, 'sources.txt'))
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
        self.run_ok(pip + ['wheel', '--no-index', '--no-deps', '--no-build-isolation',
                           '--wheel-dir', dist, '.'],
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
SYSTEM_BUILD = probe(SYSTEM_PYTHON, 'import build, setuptools, wheel, venv') is not None
SYSTEM_MYPY = probe(SYSTEM_PYTHON, 'import mypy') is not None
HAS_VENV = probe(PYTHON, 'import venv') is not None

# The stub files and where every route installs them (setup.py's STUB_FILES
# and the install rules of CMakeLists.txt).
STUB_FILES = [('stubs/tavolen.pyi', 'tavolen.pyi'),
              ('stubs/tavolen.pyi', 'tavolen-stubs/__init__.pyi'),
              ('stubs/py.typed', 'tavolen-stubs/py.typed')]

# What an environment says about the installed distribution: its version
# (importlib.metadata from 3.8, pkg_resources before), the module's file and
# the site directory it was found in.
METADATA_CODE = r"""
import sys, tavolen
try:
    from importlib.metadata import version
except ImportError:
    import pkg_resources
    def version(name):
        return pkg_resources.get_distribution(name).version
print(version('tavolen'))
print(tavolen.__file__)
"""


def readme_links():
    """The files of the tree that README.md links to."""
    with io.open(os.path.join(REPO, 'README.md'), encoding='utf-8') as f:
        text = f.read()
    return sorted(set(link for link in re.findall(r'\]\(([^)#:]+)\)', text)))


def extension_suffix(python):
    return probe(python, 'import imp; print([s for s, _, t in imp.get_suffixes() '
                         'if t == imp.C_EXTENSION][0])' if language_version(python) == '2.7' else
                 'import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0])')


class InstalledEnvironment(object):
    """A place that pip can install into and uninstall from: a venv that sees
    the interpreter's own pip and setuptools, or on 2.7 (no venv module) a
    user base of its own."""

    def __init__(self, test, python):
        self.python_base = python
        self.prefix = test.path('env')
        if language_version(python) == '2.7':
            self.python = python
            self.env = clean_env(PYTHONUSERBASE=self.prefix, PYTHONNOUSERSITE=None,
                                 HOME=test.path('home'))
            self.pip_args = ['--user']
            code = 'import site; print(site.getusersitepackages())'
        else:
            test.run_ok([python, '-m', 'venv', '--without-pip', '--system-site-packages',
                         self.prefix], test.elsewhere, clean_env())
            self.python = os.path.join(self.prefix, 'bin', 'python')
            self.env = clean_env()
            self.pip_args = []
            code = 'import sysconfig; print(sysconfig.get_path("platlib"))'
        self.site = test.run_ok([self.python, '-c', code], test.elsewhere, self.env).strip()
        self.pip = [self.python, '-m', 'pip']


class InstallRouteTest(PackagingTestCase):
    """Each route installs into an InstalledEnvironment; check_installed
    holds what every route must give."""

    def check_installed(self, where, route):
        suffix = extension_suffix(where.python)
        names = []
        for root, _, files in os.walk(where.site):
            names += [os.path.relpath(os.path.join(root, f), where.site).replace(os.sep, '/')
                      for f in files]
        ours = sorted(n for n in names if n.startswith('tavolen'))
        metadata = [n for n in ours if re.match(r'tavolen-0\.1\.0[-.\w]*\.(dist|egg)-info/', n)]
        self.assertNotEqual(metadata, [], '%s: no metadata in %s' % (route, ours))
        self.assertEqual(sorted(set(ours) - set(metadata)),
                         sorted(['tavolen' + suffix] + [name for _, name in STUB_FILES]),
                         route)
        for source, name in STUB_FILES:
            with open(os.path.join(REPO, source), 'rb') as a:
                with open(os.path.join(where.site, name), 'rb') as b:
                    self.assertEqual(a.read(), b.read(), '%s: %s' % (route, name))

        self.check_use(where.env, where.site, python=where.python)
        out = self.run_ok([where.python, '-c', METADATA_CODE], self.elsewhere,
                          where.env).splitlines()
        self.assertEqual(out[0], PROJECT['version'], route)
        shown = self.run_ok(where.pip + ['show', 'tavolen'], self.elsewhere, where.env)
        fields = dict(line.split(': ', 1) for line in shown.splitlines() if ': ' in line)
        self.assertEqual([fields.get(k) for k in ('Name', 'Version', 'Summary', 'License')],
                         [PROJECT['name'], PROJECT['version'], PROJECT['description'],
                          PROJECT['license']['text']], route)

        self.run_ok(where.pip + ['uninstall', '--yes', 'tavolen'], self.elsewhere, where.env)
        left = []
        for root, dirs, files in os.walk(where.site):
            left += [os.path.relpath(os.path.join(root, f), where.site)
                     for f in dirs + files if f.startswith('tavolen')]
        self.assertEqual(left, [], route)
        status, out = run([where.python, '-c', 'import tavolen'], self.elsewhere, where.env)
        self.assertIn(NO_MODULE.split(':')[0], out, route)

    @unittest.skipUnless(HAS_SETUPTOOLS, NO_SETUPTOOLS)
    def test_pip_install(self):
        tree = copy_tree(self.path('tree'))
        where = InstalledEnvironment(self, PYTHON)
        self.run_ok(where.pip + ['install', '--no-index', '--no-cache-dir',
                                 '--no-build-isolation'] + where.pip_args + ['.'],
                    tree, where.env)
        self.check_installed(where, 'pip install')

    @unittest.skipUnless(BUILD_DIR, 'needs the build tree (TAVOLEN_BUILD_DIR)')
    def test_cmake_install(self):
        where = InstalledEnvironment(self, PYTHON)
        self.run_ok([CMAKE, '--install', os.path.abspath(BUILD_DIR), '--prefix', where.prefix],
                    self.elsewhere, clean_env())
        # The module of this tree, so a sanitizer build keeps its preload.
        where.env.update((k, v) for k, v in os.environ.items()
                         if k in ('LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'))
        self.check_installed(where, 'cmake --install')

    @unittest.skipUnless(SYSTEM_BUILD and language_version(SYSTEM_PYTHON) ==
                         language_version(PYTHON),
                         'only with %s (python3-build, python3-venv) of this language version'
                         % SYSTEM_PYTHON)
    def test_build_sdist_and_wheel(self):
        tree = copy_tree(self.path('tree'))
        dist = self.path('dist')
        self.run_ok([SYSTEM_PYTHON, '-m', 'build', '--no-isolation', '--outdir', dist, '.'],
                    tree, clean_env())
        sdist, = [f for f in os.listdir(dist) if f.endswith('.tar.gz')]
        wheel, = [f for f in os.listdir(dist) if f.endswith('.whl')]
        with tarfile.open(os.path.join(dist, sdist)) as tar:
            members = set(os.path.relpath(m, 'tavolen-0.1.0') for m in tar.getnames())
            tar.extractall(self.path('sdist'))
        needed = ['pyproject.toml', 'LICENSE', 'CHANGELOG.md'] + readme_links() + [
            source for source, _ in STUB_FILES]
        self.assertEqual(sorted(set(needed) - members), [])

        where = InstalledEnvironment(self, SYSTEM_PYTHON)
        self.run_ok(where.pip + ['install', '--no-index', '--no-deps',
                                 os.path.join(dist, wheel)], self.elsewhere, where.env)
        if SYSTEM_MYPY:
            # mypy finds the stubs of the installed module by itself.
            with open(self.path('use.py'), 'w') as f:
                f.write('import tavolen\nreveal_type(tavolen.tavolen().get_model_confidence())\n')
            out = self.run_ok([SYSTEM_PYTHON, '-m', 'mypy', '--no-incremental',
                               '--python-executable', where.python, self.path('use.py')],
                              self.elsewhere, where.env)
            self.assertIn('Revealed type is "builtins.dict[typing.Hashable, builtins.float]"',
                          out)
        self.check_installed(where, 'wheel of python -m build')

        # The sdist builds with CMake too.
        build = self.path('sdist-build')
        self.run_ok([CMAKE, '-S', self.path('sdist', 'tavolen-0.1.0'), '-B', build,
                     '-DTAVOLEN_PYTHON=' + SYSTEM_PYTHON], self.elsewhere, clean_env())
        self.run_ok([CMAKE, '--build', build, '--parallel', '8'], self.elsewhere, clean_env())
        self.assertEqual(sorted(f for f in os.listdir(build) if f.startswith('tavolen')),
                         ['tavolen' + extension_suffix(SYSTEM_PYTHON)])


@unittest.skipUnless(BUILD_DIR, 'needs the build tree (TAVOLEN_BUILD_DIR)')
class CMakeInstallTest(PackagingTestCase):

    def install(self, *args, **env):
        return run([CMAKE, '--install', os.path.abspath(BUILD_DIR)] + list(args),
                   self.elsewhere, clean_env(**env))

    def staged_files(self, stage):
        installed = []
        for root, _, files in os.walk(stage):
            installed += [os.path.relpath(os.path.join(root, f), stage) for f in files]
        return sorted(installed)

    @unittest.skipIf(probe(PYTHON, 'import sysconfig; print(getattr(sysconfig, "get_default_scheme",'
                           ' lambda: "posix_prefix")())') == 'posix_local',
                     "Debian's interpreters keep their own packages outside the prefix's "
                     "layout (/usr/local/lib/.../dist-packages): there the install goes into a venv")
    def test_the_interpreters_own_prefix_gives_its_platlib(self):
        # DESTDIR stages the install under a temporary root; without it the
        # module would land in the interpreter's real site-packages.
        stage = self.path('stage')
        prefix = probe(PYTHON, 'import sys; print(sys.prefix)')
        status, out = self.install('--prefix', prefix, DESTDIR=stage)
        self.assertEqual(status, 0, out)
        platlib = probe(PYTHON, 'import sysconfig; print(sysconfig.get_path("platlib"))')
        site = os.path.join(stage, platlib.lstrip(os.sep))
        module = os.path.join(site, 'tavolen' + extension_suffix(PYTHON))
        self.assertIn(os.path.relpath(module, stage), self.staged_files(stage))
        self.assertEqual(sorted(os.listdir(site)),
                         sorted([os.path.basename(module), 'tavolen.pyi', 'tavolen-stubs',
                                 'tavolen-0.1.0.dist-info']))

        # The module of this tree, so a sanitizer build keeps its preload.
        env = dict((k, v) for k, v in os.environ.items() if k != 'PYTHONPATH')
        env['PYTHONPATH'] = site
        self.check_use(env, site)

    @unittest.skipIf(probe(PYTHON, 'import sys; print(getattr(sys, "base_prefix", sys.prefix)'
                                   ' != sys.prefix)') == 'True',
                     'the interpreter is a venv, which is the default prefix')
    def test_no_prefix_is_refused_and_installs_nothing(self):
        stage = self.path('stage')
        status, out = self.install(DESTDIR=stage)
        self.assertNotEqual(status, 0)
        # CMake wraps the message at its own width, wherever the tree's path ends.
        words = ' '.join(out.split())
        self.assertIn('Say where to install tavolen', words)
        self.assertIn('--prefix VENV', words)
        self.assertEqual(self.staged_files(stage), [])


    @unittest.skipUnless(HAS_VENV, 'needs the venv module')
    def test_a_venv_interpreter_is_the_default_prefix(self):
        where = InstalledEnvironment(self, PYTHON)
        build = self.path('build')
        self.run_ok([CMAKE, '-S', REPO, '-B', build, '-DTAVOLEN_PYTHON=' + where.python],
                    self.elsewhere, clean_env())
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            prefix, = re.findall(r'^CMAKE_INSTALL_PREFIX:PATH=(.*)$', f.read(), re.M)
        self.assertEqual(os.path.realpath(prefix), os.path.realpath(where.prefix))


class MetadataTest(TestCase):

    @unittest.skipUnless(sys.version_info >= (3, 11), 'tomllib is 3.11 and later')
    def test_the_reader_of_setup_py_and_cmake_agrees_with_tomllib(self):
        import tomllib
        with open(os.path.join(REPO, 'pyproject.toml'), 'rb') as f:
            self.assertEqual(PROJECT, tomllib.load(f)['project'])


# pyenv's 3.11 and Debian's python3 are two interpreters of one X.Y, the
# case in which distutils alone would give them one build folder.
TWIN = (language_version(SYSTEM_PYTHON) == language_version(PYTHON) and
        os.path.realpath(SYSTEM_PYTHON) != os.path.realpath(PYTHON) and HAS_SETUPTOOLS and
        probe(SYSTEM_PYTHON, 'import setuptools') is not None)


@unittest.skipUnless(TWIN, 'needs %s with setuptools, of the language version of %s and '
                     'another interpreter' % (SYSTEM_PYTHON, PYTHON))
class BuildFolderTest(PackagingTestCase):

    def test_two_interpreters_of_one_version_build_their_own_objects(self):
        tree = copy_tree(self.path('tree'))
        sources = read_source_list(os.path.join(tree, 'sources.txt'))
        for python in (PYTHON, SYSTEM_PYTHON):
            out = self.run_ok([python, 'setup.py', 'build_ext', '--parallel', '4'], tree,
                              clean_env())
            compiled = [line for line in out.splitlines() if ' -c ' in line]
            self.assertEqual(len(compiled), len(sources), '%s reused objects:\n%s' % (python, out))
        folders = os.listdir(os.path.join(tree, 'build-setup'))
        self.assertEqual(len(folders), 2, folders)


if __name__ == '__main__':
    unittest.main()
