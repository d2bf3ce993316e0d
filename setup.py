"""Builds and installs the tavolen extension with the interpreter that runs it.

    python -m pip install --no-build-isolation .   (also --user, --target DIR)
    python setup.py build_ext --inplace
    python -m build --no-isolation                 (an sdist and a wheel)

This works offline with every interpreter that has setuptools: 2.7, 3.6 to
3.11, and Debian's /usr/bin/python3. pyproject.toml names setuptools as the
build backend, so pip takes the PEP 517 route; --no-build-isolation makes it
use the interpreter's own setuptools instead of downloading one into an
isolated environment. Without the wheel package (every pyenv interpreter
here) setup.py makes the wheel itself (FallbackBdistWheel below).
An interpreter without setuptools (3.12 and 3.13 here) builds and installs
with CMake (see the README).

The metadata lives in pyproject.toml's [project] table; setuptools before 61
does not read it, so it is passed here too, read by cmake/project_metadata.py.
The sources come from sources.txt, the list the CMake build reads too, and
they are compiled with the CMake build's flags.
"""
import base64
import hashlib
import os
import shutil
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))

# distutils resolves sources, include directories and --inplace against the
# working directory; this makes `python path/to/setup.py ...` work from
# anywhere.
os.chdir(HERE)

sys.path.insert(0, os.path.join(HERE, 'cmake'))
import project_metadata  # noqa: E402

PROJECT = project_metadata.read_project(os.path.join(HERE, 'pyproject.toml'))
NAME = str(PROJECT['name'])
VERSION = str(PROJECT['version'])

# The stubs, installed next to the module and as the stub-only package
# tavolen-stubs: mypy reads a .pyi in site-packages only from a package
# directory (a -stubs one, or one with py.typed), and tavolen is one file.
# The CMake install puts the same files in the same places.
STUB_FILES = [('stubs/tavolen.pyi', 'tavolen.pyi'),
              ('stubs/tavolen.pyi', 'tavolen-stubs/__init__.pyi'),
              ('stubs/py.typed', 'tavolen-stubs/py.typed')]

# The flags of CMakeLists.txt: no strict aliasing, because the host's object
# model casts between object records; hidden symbols, so that only the
# module's init function (marked visible in the source) is exported.
CXX_FLAGS = ['-std=c++17', '-Wall', '-Wextra', '-fno-strict-aliasing', '-fvisibility=hidden']

# Flags that distutils takes from the interpreter's C build; meant for C,
# they make g++ warn.
C_ONLY_FLAGS = ('-Wstrict-prototypes',)


def read_sources(path='sources.txt'):
    """The source files of sources.txt, in its order: one per line, lines
    starting with # are comments. Like CMake's reading of the file, blank
    lines are skipped."""
    sources = []
    with open(path) as listing:
        for line in listing:
            line = line.strip()
            if line and not line.startswith('#'):
                sources.append(line)
    if not sources:
        raise SystemExit('%s lists no sources' % path)
    return sources


def find_headers(directories):
    """Every header next to the sources, so that editing one rebuilds."""
    headers = []
    for directory in directories:
        for root, _, files in os.walk(directory):
            headers.extend(os.path.join(root, f) for f in sorted(files) if f.endswith('.h'))
    return sorted(headers)


def python_include_dirs():
    """The interpreter's header directories, as build_ext adds them."""
    paths = sysconfig.get_paths()
    found = []
    for key in ('include', 'platinclude'):
        if paths.get(key) and paths[key] not in found:
            found.append(paths[key])
    return found


class CxxBuildExt(build_ext):
    """build_ext that compiles C++ the way the CMake build does."""

    def build_extensions(self):
        compiler = self.compiler
        if compiler.compiler_type == 'unix':
            compiler.compiler_so = [flag for flag in compiler.compiler_so
                                    if flag not in C_ONLY_FLAGS]
            # The 2.7 headers use `register`, which C++17 warns about (clang
            # refuses it). As system headers they are exempt, as in CMake.
            python_includes = python_include_dirs()
            real = set(os.path.realpath(d) for d in python_includes)
            compiler.include_dirs = [d for d in compiler.include_dirs
                                     if os.path.realpath(d) not in real]
            for include in python_includes:
                compiler.compiler_so += ['-isystem', include]
        build_ext.build_extensions(self)

    # The stubs are no Python modules or package data of a package that
    # setuptools knows (the module is a single extension), so build_ext puts
    # them into the build directory with the module: from there every
    # install, wheel and `install --record` (pip's uninstall list) has them.
    def run(self):
        build_ext.run(self)
        if not self.inplace:
            for source, name in STUB_FILES:
                target = os.path.join(self.build_lib, name)
                self.mkpath(os.path.dirname(target))
                self.copy_file(source, target)

    def get_outputs(self):
        outputs = build_ext.get_outputs(self)
        if not self.inplace:
            outputs += [os.path.join(self.build_lib, name) for _, name in STUB_FILES]
        return outputs

    def get_libraries(self, ext):
        # distutils links a shared interpreter's libpython into the module.
        # Like the CMake build, leave the Py* symbols to the interpreter that
        # loads the module, so it does not drag in a second copy of libpython.
        if sys.platform.startswith('linux'):
            return list(ext.libraries)
        return build_ext.get_libraries(self, ext)


def wheel_tag():
    """python-abi-platform of a wheel for this interpreter, e.g.
    cp311-cp311-linux_x86_64."""
    python = 'cp%d%d' % sys.version_info[:2]
    abi = python + getattr(sys, 'abiflags', '')
    platform = sysconfig.get_platform().replace('-', '_').replace('.', '_')
    return '%s-%s-%s' % (python, abi, platform)


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=')
    return 'sha256=' + digest.decode('ascii')


class FallbackBdistWheel(Command):
    """A minimal bdist_wheel for interpreters without the wheel package, so
    that `pip install --no-build-isolation .` works offline with a pip that
    insists on building a wheel (23.1 and later). The wheel holds the built
    module and its .dist-info (METADATA, WHEEL, RECORD); setuptools' own
    dist_info command calls egg2dist for the metadata."""

    description = 'build a wheel of the extension (without the wheel package)'
    user_options = [('dist-dir=', 'd', 'directory for the .whl file')]

    def initialize_options(self):
        self.dist_dir = None

    def finalize_options(self):
        if self.dist_dir is None:
            self.dist_dir = 'dist'

    def egg2dist(self, egg_info_dir, dist_info_dir):
        if os.path.isdir(dist_info_dir):
            shutil.rmtree(dist_info_dir)
        os.makedirs(dist_info_dir)
        shutil.copyfile(os.path.join(egg_info_dir, 'PKG-INFO'),
                        os.path.join(dist_info_dir, 'METADATA'))
        top_level = os.path.join(egg_info_dir, 'top_level.txt')
        if os.path.exists(top_level):
            shutil.copyfile(top_level, os.path.join(dist_info_dir, 'top_level.txt'))

    def run(self):
        self.run_command('build_ext')
        build_lib = self.get_finalized_command('build_ext').build_lib
        self.run_command('egg_info')
        egg_info_dir = self.get_finalized_command('egg_info').egg_info

        tag = wheel_tag()
        dist_info = '%s-%s.dist-info' % (NAME, VERSION)
        staging = tempfile.mkdtemp(prefix='tavolen-wheel-')
        try:
            self.egg2dist(egg_info_dir, os.path.join(staging, dist_info))
            with open(os.path.join(staging, dist_info, 'WHEEL'), 'w') as f:
                f.write('Wheel-Version: 1.0\nGenerator: tavolen setup.py\n'
                        'Root-Is-Purelib: false\nTag: %s\n' % tag)
            files = []
            for base in (build_lib, staging):
                for root, _, names in os.walk(base):
                    for name in sorted(names):
                        path = os.path.join(root, name)
                        files.append((path, os.path.relpath(path, base).replace(os.sep, '/')))
            if not os.path.isdir(self.dist_dir):
                os.makedirs(self.dist_dir)
            archive = os.path.join(self.dist_dir, '%s-%s-%s.whl' % (NAME, VERSION, tag))
            record = []
            with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as whl:
                for path, arcname in files:
                    with open(path, 'rb') as f:
                        data = f.read()
                    whl.writestr(arcname, data)
                    record.append('%s,%s,%d' % (arcname, record_hash(data), len(data)))
                record.append('%s/RECORD,,' % dist_info)
                whl.writestr('%s/RECORD' % dist_info, '\n'.join(record) + '\n')
            self.announce('wrote %s' % archive, level=2)
        finally:
            shutil.rmtree(staging, True)


def build_base():
    """build-setup/py3.11-<hash>: one build folder per interpreter. pip
    builds in the tree, and distutils names its folders by platform and
    X.Y only, so two interpreters of one X.Y (pyenv's 3.11 and Debian's)
    would take each other's objects as up to date."""
    key = '\0'.join([os.path.realpath(sys.executable), sys.prefix, sys.version])
    digest = hashlib.sha1(key.encode('utf-8')).hexdigest()[:10]
    return os.path.join('build-setup', 'py%d.%d-%s' % (sys.version_info[:2] + (digest,)))


def have_wheel_package():
    try:
        import wheel  # noqa: F401
    except ImportError:
        return False
    return True


SOURCES = read_sources()
commands = {'build_ext': CxxBuildExt}
if not have_wheel_package():
    commands['bdist_wheel'] = FallbackBdistWheel

tavolen_extension = Extension(
    NAME,
    sources=SOURCES,
    depends=['sources.txt'] + find_headers(sorted(set(os.path.dirname(s) for s in SOURCES))),
    include_dirs=['.'],
    extra_compile_args=CXX_FLAGS,
    language='c++',
)

setup(
    ext_modules=[tavolen_extension],
    # No Python packages: without this, setuptools 61 and later look for
    # them and find module/, host/, ... in the tree.
    packages=[],
    py_modules=[],
    cmdclass=commands,
    # build/ belongs to CMake; distutils keeps its objects apart.
    options={'build': {'build_base': build_base()}},
    zip_safe=False,
    **project_metadata.setup_arguments(PROJECT, HERE)
)
