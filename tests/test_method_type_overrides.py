"""Overrides of get_train_classes that are bound methods made by hand
(types.MethodType) around callables that are not Python functions. The
mappings unpack such a method and call what it wraps with its object, so each
kind of wrapped callable takes its own call path: native functions of every
calling convention, callable instances, types, the module's own method
objects. Results and errors must be those of the same class in Python."""
import functools
import sys
import types
import unittest

import tavolen
from tavolen_test_support import PlainConfig, headroom, TestCase

LABELS = ['b', 'a', 'c', 'a']


class Called(object):
    """A callable instance: called with the bound object, gives its labels."""

    def __call__(self, holder):
        return list(holder.labels)


class Holder(object):
    def __init__(self, labels):
        self.labels = labels

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, i):
        return self.labels[i]


class Unsized(object):
    pass


# (label, callable, object it is bound to). The callable is called with the
# object as its only argument.
CASES = [
    # One argument (METH_O): the labels' repr, read character by character.
    ('native_one_argument', repr, 'ab'),
    ('bound_native_one_argument', '-'.join, LABELS),
    # Positional arguments and keywords (METH_VARARGS | METH_KEYWORDS).
    ('native_with_keywords', sorted, LABELS),
    # Positional arguments only (METH_VARARGS).
    ('native_positional_only', getattr, LABELS),
    ('bound_native_positional', 'abc'.count, 'b'),
    ('callable_instance', Called(), Holder(LABELS)),
    ('type', list, LABELS),
    ('type_refusing_the_object', int, LABELS),
    ('partial', functools.partial(sorted, reverse=True), LABELS),
    ('native_result_without_length', iter, LABELS),
    ('native_raising', len, Unsized()),
]


def outcome(call):
    """The result as ordered items, or the exception's type and message."""
    try:
        result = call()
    except Exception as e:
        return type(e), str(e)
    return list(result.items())


def install(base, func, bound_to):
    obj = base()
    obj.get_train_classes = types.MethodType(func, bound_to)
    return obj


class MethodTypeOverrideTest(TestCase):

    def test_results_and_errors_are_those_of_python(self):
        for label, func, bound_to in CASES:
            for method in ('get_model_index', 'get_model_confidence'):
                native = outcome(getattr(install(tavolen.tavolen, func, bound_to), method))
                plain = outcome(getattr(install(PlainConfig, func, bound_to), method))
                self.assertEqual(native, plain, '%s.%s' % (label, method))

    def test_the_module_method_bound_by_hand(self):
        # The base's own get_train_classes, bound to an instance: it raises as
        # it does when called through that instance.
        obj = tavolen.tavolen()
        obj.get_train_classes = types.MethodType(vars(tavolen.tavolen)['get_train_classes'],
                                                 tavolen.tavolen())
        for method in (obj.get_model_index, obj.get_model_confidence):
            self.assertEqual(outcome(method), (NotImplementedError, ''))

    def test_calls_keep_the_counts_and_the_headroom(self):
        room = headroom()
        for label, func, bound_to in CASES:
            obj = install(tavolen.tavolen, func, bound_to)
            watched = [obj, func, bound_to, obj.get_train_classes]
            for _ in range(20):
                outcome(obj.get_model_index)
            before = [sys.getrefcount(o) for o in watched]
            for _ in range(200):
                outcome(obj.get_model_index)
                outcome(obj.get_model_confidence)
            self.assertEqual([sys.getrefcount(o) for o in watched], before, label)
            self.assertEqual(headroom(), room, label)


if __name__ == '__main__':
    unittest.main()
