"""Calls of the methods written out with positional arguments only, no
keyword dict at all. `f(*args, **{})` hands the entry an empty dict on Python
2, so it never reaches the entry's shortcut for calls without keywords; these
calls do, and the shortcut must bind exactly (self) and refuse the rest with
the same message and traceback entry as any other wrong call."""
import sys
import unittest

import tavolen
from tavolen_test_support import LINES, PlainConfig, config, native_entries, TestCase

Base = tavolen.tavolen
COUNT = '%s() takes exactly 1 positional argument (%d given)'


def raised(call):
    try:
        call()
    except TypeError as e:
        return str(e), native_entries(sys.exc_info()[2])
    raise AssertionError('no TypeError')


class PositionalOnlyCallTest(TestCase):

    def setUp(self):
        self.obj = config(['x', 'y', 'x'])

    def test_wrong_counts(self):
        obj = Base()  # the base's own three methods, none overridden
        for name in ('get_train_classes', 'get_model_index', 'get_model_confidence'):
            method = vars(Base)[name]
            bound = getattr(obj, name)
            entry = [(LINES[name]['definition'], 'tavolen.tavolen.' + name)]
            # (call, positional count the message reports)
            for call, given in [(lambda: method(), 0),
                                (lambda: method(obj, obj), 2),
                                (lambda: method(obj, 1, 2), 3),
                                (lambda: bound(1), 2),
                                (lambda: bound(1, 2), 3)]:
                self.assertEqual(raised(call), (COUNT % (name, given), entry), (name, given))

    def test_one_argument_binds_self(self):
        obj, plain = self.obj, PlainConfig()
        plain.get_train_classes = lambda: ['x', 'y', 'x']
        for name in ('get_model_index', 'get_model_confidence'):
            method = vars(Base)[name]
            expected = getattr(plain, name)()
            for call in (lambda: method(obj), lambda: getattr(obj, name)(),
                         lambda: method.__call__(obj)):
                self.assertEqual(call(), expected, name)


if __name__ == '__main__':
    unittest.main()
