"""Builds and installs the tavolen extension with the Python 2.7 tool chain.

    python2.7 -m pip install .            (also --user, or --target DIR)
    python2.7 setup.py build_ext --inplace

The sources come from sources.txt, the list the CMake build reads too, and
they are compiled with the CMake build's flags. There is deliberately no
pyproject.toml: with one, pip 19 isolates the build and tries to download
setuptools, and bdist_wheel is unavailable without the wheel package.
"""
import os
import sys
from distutils import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))

# distutils resolves sources, include directories and --inplace against the
# working directory; this makes `python2.7 path/to/setup.py ...` work from
# anywhere.
os.chdir(HERE)

# The flags of CMakeLists.txt: no strict aliasing, because the host's object
# model casts between object records; hidden symbols, so that only
# inittavolen (marked visible in the source) is exported.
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


def find_headers(directories=('module', 'runtime')):
    """Every header next to the sources, so that editing one rebuilds."""
    headers = []
    for directory in directories:
        for root, _, files in os.walk(directory):
            headers.extend(os.path.join(root, f) for f in sorted(files) if f.endswith('.h'))
    return sorted(headers)


def read_text(path):
    if not os.path.exists(path):
        return ''
    with open(path) as f:
        return f.read()


class CxxBuildExt(build_ext):
    """build_ext that compiles C++ the way the CMake build does."""

    def build_extensions(self):
        compiler = self.compiler
        if compiler.compiler_type == 'unix':
            compiler.compiler_so = [flag for flag in compiler.compiler_so
                                    if flag not in C_ONLY_FLAGS]
            # The 2.7 headers use `register`, which C++17 warns about (clang
            # refuses it). As system headers they are exempt, as in CMake.
            python_includes = []
            for include in (sysconfig.get_python_inc(),
                            sysconfig.get_python_inc(plat_specific=1)):
                if include not in python_includes:
                    python_includes.append(include)
            compiler.include_dirs = [d for d in compiler.include_dirs
                                     if d not in python_includes]
            for include in python_includes:
                compiler.compiler_so += ['-isystem', include]
        build_ext.build_extensions(self)

    def get_libraries(self, ext):
        # distutils links a shared interpreter's libpython into the module.
        # Like the CMake build, leave the Py* symbols to the interpreter that
        # loads the module, so it does not drag in a second copy of libpython.
        if sys.platform.startswith('linux'):
            return list(ext.libraries)
        return build_ext.get_libraries(self, ext)


tavolen_extension = Extension(
    'tavolen',
    sources=read_sources(),
    depends=['sources.txt'] + find_headers(),
    include_dirs=['.'],
    extra_compile_args=CXX_FLAGS,
    language='c++',
)

setup(
    name='tavolen',
    version='0.1.0',
    description='Base class of a classification-model configuration, '
                'as a native Python 2.7 module',
    long_description=read_text('README.md'),
    long_description_content_type='text/markdown',
    ext_modules=[tavolen_extension],
    cmdclass={'build_ext': CxxBuildExt},
    # build/ belongs to CMake; distutils keeps its objects apart.
    options={'build': {'build_base': 'build-setup'}},
    python_requires='>=2.7, <3',
    zip_safe=False,
    classifiers=[
        'Programming Language :: C++',
        'Programming Language :: Python :: 2 :: Only',
        'Programming Language :: Python :: 2.7',
    ],
)
