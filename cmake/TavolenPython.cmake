# Picks the one interpreter a build tree is for and describes it to the rest
# of the build.
#
#   -DTAVOLEN_PYTHON=/path/to/python   that interpreter (2.7 or 3.x)
#   (nothing)                          Python 2.7, found as FindPython27.cmake says
#
# Sets, for every directory below:
#   TAVOLEN_PYTHON_EXECUTABLE    the interpreter (also in the cache, for tools)
#   TAVOLEN_PYTHON_VERSION       "2.7", "3.12", ...
#   TAVOLEN_PYTHON_MAJOR         2 or 3
#   TAVOLEN_PYTHON_PREFIX        its sys.prefix (the home of an embedded interpreter)
#   TAVOLEN_PYTHON_INCLUDE_DIRS  its C headers
#   TAVOLEN_PYTHON_PLATLIB       where its site-packages keeps extension modules
#   tavolen::python_module       headers only: an extension leaves the Py* symbols
#                                to the interpreter that loads it
#   tavolen::python_embed        headers and libpython: for programs that embed it
#   tavolen_add_python_module(NAME SOURCES...)
#                                an extension module: NAME.so on 2.7,
#                                NAME.<SOABI>.so on 3.x
# The headers come in as system headers (-isystem): the 2.7 ones use
# `register`, which C++17 warns about and clang refuses.

set(TAVOLEN_PYTHON "" CACHE FILEPATH
    "Interpreter to build for; empty: Python 2.7, found as cmake/FindPython27.cmake says")

# One tree, one interpreter: FindPython caches what it found, so switching in
# place would mix two interpreters' headers and libraries.
if(DEFINED CACHE{_TAVOLEN_PYTHON_REQUESTED}
   AND NOT "${_TAVOLEN_PYTHON_REQUESTED}" STREQUAL "${TAVOLEN_PYTHON}")
  message(FATAL_ERROR "This tree was configured with TAVOLEN_PYTHON=\"${_TAVOLEN_PYTHON_REQUESTED}\"; "
                      "configure a new build directory for \"${TAVOLEN_PYTHON}\".")
endif()
set(_TAVOLEN_PYTHON_REQUESTED "${TAVOLEN_PYTHON}" CACHE INTERNAL "")

# Runs CODE in interpreter PYTHON and stores its output in OUT.
function(_tavolen_python_query python code out)
  execute_process(COMMAND "${python}" -c "${code}"
                  OUTPUT_VARIABLE _value ERROR_VARIABLE _error RESULT_VARIABLE _rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${python} does not run (${_rc}): ${_error}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

if(TAVOLEN_PYTHON)
  # The pyenv shims pick an interpreter from the environment at each run, so
  # a tree configured through one changes interpreter under its own feet.
  get_filename_component(_tavolen_real "${TAVOLEN_PYTHON}" REALPATH)
  if(_tavolen_real MATCHES "/shims/")
    message(FATAL_ERROR "TAVOLEN_PYTHON=${TAVOLEN_PYTHON} is a pyenv shim; pass the "
                        "interpreter itself, e.g. $(pyenv root)/versions/3.12.1/bin/python3")
  endif()
  if(NOT EXISTS "${TAVOLEN_PYTHON}")
    message(FATAL_ERROR "TAVOLEN_PYTHON=${TAVOLEN_PYTHON} does not exist")
  endif()
  _tavolen_python_query("${TAVOLEN_PYTHON}"
                        "import sys; sys.stdout.write('%d.%d' % sys.version_info[:2])"
                        _tavolen_requested_version)
else()
  set(_tavolen_requested_version 2.7)
endif()

if(_tavolen_requested_version VERSION_EQUAL 2.7)
  if(TAVOLEN_PYTHON)
    set(Python2_EXECUTABLE "${TAVOLEN_PYTHON}" CACHE FILEPATH "Python 2.7 interpreter" FORCE)
  endif()
  include(FindPython27)
  set(_tavolen_python Python2)
elseif(_tavolen_requested_version VERSION_GREATER_EQUAL 3.6)
  set(Python3_EXECUTABLE "${TAVOLEN_PYTHON}" CACHE FILEPATH "Python 3 interpreter" FORCE)
  find_package(Python3 ${_tavolen_requested_version} EXACT REQUIRED
               COMPONENTS Interpreter Development)
  set(_tavolen_python Python3)
else()
  message(FATAL_ERROR "${TAVOLEN_PYTHON} is Python ${_tavolen_requested_version}; "
                      "tavolen builds for 2.7 and 3.6 or later")
endif()

set(TAVOLEN_PYTHON_EXECUTABLE "${${_tavolen_python}_EXECUTABLE}" CACHE INTERNAL
    "The interpreter this tree is built for")
set(TAVOLEN_PYTHON_MAJOR "${${_tavolen_python}_VERSION_MAJOR}")
set(TAVOLEN_PYTHON_VERSION "${${_tavolen_python}_VERSION_MAJOR}.${${_tavolen_python}_VERSION_MINOR}")
set(TAVOLEN_PYTHON_INCLUDE_DIRS "${${_tavolen_python}_INCLUDE_DIRS}")
_tavolen_python_query("${TAVOLEN_PYTHON_EXECUTABLE}"
                      "import sys; sys.stdout.write(sys.prefix)" TAVOLEN_PYTHON_PREFIX)
_tavolen_python_query("${TAVOLEN_PYTHON_EXECUTABLE}"
                      "import sys, sysconfig; sys.stdout.write(sysconfig.get_path('platlib'))"
                      _tavolen_platlib)
set(TAVOLEN_PYTHON_PLATLIB "${_tavolen_platlib}" CACHE PATH
    "The interpreter's own site-packages for extension modules")

# Plain interface targets (not aliases of FindPython's imported ones), so
# they are visible from every directory; the include directories still come
# from imported targets and so stay -isystem.
add_library(tavolen_python_module INTERFACE)
target_link_libraries(tavolen_python_module INTERFACE ${_tavolen_python}::Module)
add_library(tavolen::python_module ALIAS tavolen_python_module)
add_library(tavolen_python_embed INTERFACE)
target_link_libraries(tavolen_python_embed INTERFACE ${_tavolen_python}::Python)
add_library(tavolen::python_embed ALIAS tavolen_python_embed)
# Debian's debug headers (/usr/include/python3.11d) are links to the release
# ones, all but pyconfig.h. g++ resolves the links of system headers by
# default, and Python.h's "pyconfig.h" then finds the release one: the code
# would be built without Py_DEBUG, its reference counting invisible to the
# debug interpreter's totals.
foreach(_tavolen_target tavolen_python_module tavolen_python_embed)
  target_compile_options(${_tavolen_target} INTERFACE
                         $<$<CXX_COMPILER_ID:GNU>:-fno-canonical-system-headers>)
endforeach()

function(tavolen_add_python_module name)
  if(TAVOLEN_PYTHON_MAJOR EQUAL 2)
    Python2_add_library(${name} MODULE ${ARGN})
  else()
    Python3_add_library(${name} MODULE WITH_SOABI ${ARGN})
  endif()
  # The headers as the interpreter's own (see above).
  target_link_libraries(${name} PRIVATE tavolen_python_module)
endfunction()

message(STATUS "tavolen builds for Python ${TAVOLEN_PYTHON_VERSION}: ${TAVOLEN_PYTHON_EXECUTABLE}")
