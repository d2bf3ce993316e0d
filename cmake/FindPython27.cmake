# Locates the Python 2.7 interpreter without relying on the pyenv shims on
# PATH, which refuse to run unless PYENV_VERSION is set. Included by
# TavolenPython.cmake when a tree is for 2.7.
#
# Order: -DPython2_EXECUTABLE=..., then the PYTHON2 environment variable,
# then the highest versions/2.7.*/bin/python2.7 under $PYENV_ROOT,
# `pyenv root` or ~/.pyenv.

if(NOT Python2_EXECUTABLE)
  if(DEFINED ENV{PYTHON2} AND NOT "$ENV{PYTHON2}" STREQUAL "")
    set(Python2_EXECUTABLE "$ENV{PYTHON2}" CACHE FILEPATH "Python 2.7 interpreter")
  else()
    set(_tavolen_pyenv_roots)
    if(DEFINED ENV{PYENV_ROOT})
      list(APPEND _tavolen_pyenv_roots "$ENV{PYENV_ROOT}")
    endif()
    find_program(_tavolen_pyenv pyenv)
    if(_tavolen_pyenv)
      execute_process(COMMAND "${_tavolen_pyenv}" root
                      OUTPUT_VARIABLE _tavolen_root OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE _tavolen_rc ERROR_QUIET)
      if(_tavolen_rc EQUAL 0 AND _tavolen_root)
        list(APPEND _tavolen_pyenv_roots "${_tavolen_root}")
      endif()
    endif()
    list(APPEND _tavolen_pyenv_roots "$ENV{HOME}/.pyenv")
    set(_tavolen_candidates)
    foreach(_root IN LISTS _tavolen_pyenv_roots)
      file(GLOB _found "${_root}/versions/2.7.*/bin/python2.7")
      list(APPEND _tavolen_candidates ${_found})
    endforeach()
    if(_tavolen_candidates)
      list(SORT _tavolen_candidates COMPARE NATURAL ORDER DESCENDING)
      list(GET _tavolen_candidates 0 _tavolen_best)
      set(Python2_EXECUTABLE "${_tavolen_best}" CACHE FILEPATH "Python 2.7 interpreter")
    endif()
  endif()
endif()

if(NOT Python2_EXECUTABLE)
  message(FATAL_ERROR "No Python 2.7 interpreter found: pass PYTHON2=/path/to/python2.7, "
                      "-DTAVOLEN_PYTHON=/path/to/python2.7 or -DPython2_EXECUTABLE=/path/to/python2.7")
endif()

find_package(Python2 2.7 EXACT REQUIRED COMPONENTS Interpreter Development)
