"""The code objects behind the module's traceback entries. Each must be the
empty code object the interpreter itself makes for a file, a name and a line
(PyCode_NewEmpty): no arguments, no locals, no flags, nothing to run, so
tools that read an entry's frame (debuggers, inspect, traceback) treat it as
an ordinary frame with nothing in it."""
import ctypes
import sys
import unittest
import warnings

import tavolen
from tavolen_test_support import PY3, catch, config, TestCase

_new_empty = ctypes.pythonapi.PyCode_NewEmpty
_new_empty.restype = ctypes.py_object
_new_empty.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]


def empty_code(filename, name, line):
    return _new_empty(filename.encode('utf-8'), name.encode('utf-8'), line)


def fields(code):
    """Every data field of a code object (the methods left out)."""
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')  # co_lnotab is deprecated on newer versions
        return dict((n, getattr(code, n)) for n in dir(code)
                    if n.startswith('co_') and not callable(getattr(code, n)))


def entry_codes(tb):
    codes = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == 'tavolen':
            codes.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    return codes


class Unsized(object):
    pass


class EntryCodeObjectTest(TestCase):

    def test_each_entry_code_is_the_empty_code_of_its_site(self):
        runtime = sys.modules['native_runtime']
        saved = dict(runtime.__dict__)
        failing = [
            tavolen.tavolen().get_model_index,                       # raise, then the call
            config(Unsized()).get_model_confidence,                  # the length
            lambda: vars(tavolen.tavolen)['get_model_index'](),      # the binding
        ]
        try:
            for positions in (False, True):
                runtime.cline_in_traceback = positions
                for call in failing:
                    exc, tb = catch(call)
                    codes = entry_codes(tb)
                    del tb
                    self.assertTrue(codes, exc)
                    for code in codes:
                        expected = empty_code('tavolen', code.co_name, code.co_firstlineno)
                        self.assertEqual(fields(code), fields(expected), code.co_name)
                        if PY3:
                            continue  # made from characters: holds texts of its own
                        # Python 2's keeps the very texts the module made: by it alone.
                        self.assertEqual(
                            [sys.getrefcount(code.co_filename), sys.getrefcount(code.co_name)],
                            [sys.getrefcount(expected.co_filename),
                             sys.getrefcount(expected.co_name)], code.co_name)
        finally:
            runtime.__dict__.clear()
            runtime.__dict__.update(saved)

if __name__ == '__main__':
    unittest.main()
