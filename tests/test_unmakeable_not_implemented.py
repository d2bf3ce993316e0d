"""The base get_train_classes raises NotImplementedError as `raise
NotImplementedError` does. When the name is rebound (before the import, which
looks it up once) to an exception class that cannot be made, the error of
making it is what propagates, as in plain Python, with the method's entry.
Each case runs in a fresh interpreter."""
import ast
import unittest

from tavolen_test_support import BUILTINS_NAME, LINES, run_fresh, TestCase

CASES = [
    # (class body of the rebound NotImplementedError, a subclass of Exception)
    'def __init__(self):\n    raise ValueError("cannot make it")',
    'def __new__(cls):\n    raise KeyError("no instance")',
    'def __init__(self, needed):\n    pass',
]

CODE = '''
import sys, traceback
import %s as builtins
class Unmakeable(Exception):
%s
builtins.NotImplementedError = Unmakeable
import tavolen

class Plain:
    def get_train_classes(self):
        raise NotImplementedError

outcomes = []
for call in (tavolen.tavolen().get_train_classes, Plain().get_train_classes):
    try:
        call()
    except BaseException:
        e, tb = sys.exc_info()[1:]
        entries = [(l, n) for f, l, n, _ in traceback.extract_tb(tb) if f == 'tavolen']
        outcomes.append((type(e).__name__, str(e), entries))
print(repr(outcomes))
'''


class UnmakeableNotImplementedErrorTest(TestCase):

    def test_the_error_of_making_it_propagates_as_in_python(self):
        entry = [(LINES['get_train_classes']['call'], 'tavolen.tavolen.get_train_classes')]
        for body in CASES:
            indented = '\n'.join('    ' + line for line in body.split('\n'))
            code = CODE % (BUILTINS_NAME, indented)
            status, out, err = run_fresh(code)
            self.assertEqual(status, 0, err)
            native, plain = ast.literal_eval(out.strip().splitlines()[-1])
            self.assertEqual(native[:2], plain[:2], body)
            self.assertEqual(native[2], entry, body)
            self.assertEqual(plain[2], [], body)


if __name__ == '__main__':
    unittest.main()
