"""`raise NotImplementedError` where the rebound name's __new__ gives an
instance of another exception class. Python then raises with the class it was
given and that instance as the value, which makes the exception again from
the class with the instance as its argument: a __new__ that takes it gives the
other instance once more, one that refuses it fails with a TypeError, which is
what propagates. The base get_train_classes must do the same (see
test_unmakeable_not_implemented for classes that cannot be made at all)."""
import ast
import unittest

from tavolen_test_support import BUILTINS_NAME, run_fresh, TestCase
from test_unmakeable_not_implemented import CODE

BODIES = [
    'def __new__(cls, *args):\n    return ValueError("another one")',
    'def __new__(cls):\n    return ValueError("another one")',
]


class RaiseGivesAnotherExceptionTest(TestCase):

    def test_as_in_python(self):
        for body in BODIES:
            indented = '\n'.join('    ' + line for line in body.split('\n'))
            status, out, err = run_fresh(CODE % (BUILTINS_NAME, indented))
            self.assertEqual(status, 0, err)
            native, plain = ast.literal_eval(out.strip().splitlines()[-1])
            self.assertEqual(native[:2], plain[:2], body)


if __name__ == '__main__':
    unittest.main()
