"""Every kind of override of get_train_classes, each reached through its own
call path (also bound methods made by hand around callables that are not
Python functions): results, errors, reference counts and recursion headroom
must be those of the same class written in Python."""
import functools
import gc
import sys
import types
import unittest

import tavolen
from tavolen_test_support import ClassicSeq, PlainConfig, TestCase, headroom

PY3 = sys.version_info[0] >= 3
LABELS = ['b', 'a', 'c', 'a']


class Shown(object):
    def __repr__(self):
        return 'shown'


class Labels(object):
    def __call__(self):
        return list(LABELS)


def closure_over(labels):
    def get_train_classes():
        return labels
    return get_train_classes


def with_defaults(a='x', b='y'):
    return [a, b, a]


def generator():
    yield 'a'


# (label, how to install on an instance of `base`). Each installs on the
# instance or defines a subclass, so each reaches a different call path.
def on_instance(value):
    def install(base):
        obj = base()
        obj.get_train_classes = value
        return obj
    return install


def in_subclass(**namespace):
    def install(base):
        return type(base)('Sub', (base,), dict(namespace))()
    return install


RECURSING = []


def recurse_through_global():
    return RECURSING[-1].get_model_index()


def recursing(kind):
    """An override that calls back into the mapping method of its instance."""
    def install(base):
        if kind == 'method':
            obj = in_subclass(get_train_classes=lambda self: self.get_model_index())(base)
        else:
            obj = base()
            again = lambda: obj.get_model_index()
            obj.get_train_classes = {'global': recurse_through_global, 'closure': again,
                                     'partial': functools.partial(again)}[kind]
        RECURSING[:] = [obj]  # the latest only: a run of the tests keeps nothing
        return obj
    return install


CASES = [
    ('function_on_instance', on_instance(lambda: list(LABELS))),
    ('function_with_defaults', on_instance(with_defaults)),
    ('function_with_varargs', on_instance(lambda *args: list(args) + LABELS)),
    ('closure_on_instance', on_instance(closure_over(LABELS))),
    ('wrong_arity_on_instance', on_instance(lambda labels: labels)),
    ('generator_on_instance', on_instance(generator)),
    ('builtin_noargs_bound', on_instance('bca'.upper)),
    ('builtin_varargs_bound', on_instance('b a c'.split)),
    ('builtin_noargs_unbound', on_instance(sys.getrecursionlimit)),
    ('type_on_instance', on_instance(list)),
    ('callable_instance', on_instance(Labels())),
    ('builtin_o_bound_method', on_instance(types.MethodType(repr, Shown()))),
    ('method_without_self', in_subclass(get_train_classes=lambda: LABELS)),
    ('method_with_defaults', in_subclass(get_train_classes=lambda self, extra=LABELS: extra)),
    ('method_wanting_more', in_subclass(get_train_classes=lambda self, more: more)),
    ('staticmethod', in_subclass(get_train_classes=staticmethod(lambda: LABELS))),
    ('classmethod', in_subclass(get_train_classes=classmethod(lambda cls: [cls.__name__]))),
    ('plain_method', in_subclass(get_train_classes=lambda self: LABELS)),
    ('base_method_on_instance', None),  # filled below: the module's own method object
]


def base_method_on_instance(base):
    obj = base()
    obj.get_train_classes = vars(tavolen.tavolen)['get_train_classes']
    return obj


CASES[-1] = ('base_method_on_instance', base_method_on_instance)

if not PY3:
    # A classic-class instance whose get_train_classes is an unbound method.
    CASES.append(('unbound_method_on_instance',
                  lambda base: _with(base(), tavolen.tavolen.get_train_classes)))


# Cases whose message names the class, which differs between the two.
TYPE_ONLY = set(['unbound_method_on_instance'])


def _with(obj, value):
    obj.get_train_classes = value
    return obj


def outcome(call):
    """The result as ordered items, or the exception's type and message."""
    try:
        result = call()
    except Exception as e:
        return type(e), str(e)
    return list(result.items())


class OverrideCallTest(TestCase):

    def test_results_and_errors_are_those_of_python(self):
        for label, install in CASES:
            for method in ('get_model_index', 'get_model_confidence'):
                native = outcome(getattr(install(tavolen.tavolen), method))
                plain = outcome(getattr(install(PlainConfig), method))
                if label in TYPE_ONLY:
                    native, plain = native[0], plain[0]
                self.assertEqual(native, plain, '%s.%s' % (label, method))

    def test_each_path_holds_no_reference(self):
        for label, install in CASES:
            obj = install(tavolen.tavolen)
            # The instance, the class, and the override wherever it lives.
            watched = [o for o in (obj, type(obj), obj.__dict__.get('get_train_classes'),
                                   vars(type(obj)).get('get_train_classes')) if o is not None]
            for _ in range(20):
                outcome(obj.get_model_index)
            gc.collect()
            before = [sys.getrefcount(o) for o in watched]
            for _ in range(300):
                outcome(obj.get_model_index)
                outcome(obj.get_model_confidence)
            gc.collect()
            after = [sys.getrefcount(o) for o in watched]
            self.assertEqual(before, after, label)

    def test_calls_leave_the_recursion_headroom_as_it_was(self):
        room = headroom()
        for label, install in CASES:
            obj = install(tavolen.tavolen)
            for _ in range(500):
                outcome(obj.get_model_index)
            self.assertEqual(headroom(), room, label)


# Overrides that are bound methods made by hand (types.MethodType) around
# callables that are not Python functions. The mappings unpack such a method
# and call what it wraps with its object, so each kind of wrapped callable
# takes its own call path: native functions of every calling convention,
# callable instances, types, the module's own method objects.

class Called(object):
    """A callable instance: called with the bound object, gives its labels."""

    def __call__(self, holder):
        return list(holder.items)


class Unsized(object):
    pass


# (label, callable, object it is bound to). The callable is called with the
# object as its only argument.
METHOD_TYPE_CASES = [
    # One argument (METH_O): the labels' repr, read character by character.
    ('native_one_argument', repr, 'ab'),
    ('bound_native_one_argument', '-'.join, LABELS),
    # Positional arguments and keywords (METH_VARARGS | METH_KEYWORDS).
    ('native_with_keywords', sorted, LABELS),
    # Positional arguments only (METH_VARARGS).
    ('native_positional_only', getattr, LABELS),
    ('bound_native_positional', 'abc'.count, 'b'),
    ('callable_instance', Called(), ClassicSeq(LABELS)),
    ('type', list, LABELS),
    ('type_refusing_the_object', int, LABELS),
    ('partial', functools.partial(sorted, reverse=True), LABELS),
    ('native_result_without_length', iter, LABELS),
    ('native_raising', len, Unsized()),
]


def bound_by_hand(base, func, bound_to):
    obj = base()
    obj.get_train_classes = types.MethodType(func, bound_to)
    return obj


class MethodTypeOverrideTest(TestCase):

    def test_results_and_errors_are_those_of_python(self):
        for label, func, bound_to in METHOD_TYPE_CASES:
            for method in ('get_model_index', 'get_model_confidence'):
                native = outcome(getattr(bound_by_hand(tavolen.tavolen, func, bound_to), method))
                plain = outcome(getattr(bound_by_hand(PlainConfig, func, bound_to), method))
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
        for label, func, bound_to in METHOD_TYPE_CASES:
            obj = bound_by_hand(tavolen.tavolen, func, bound_to)
            watched = [obj, func, bound_to, obj.get_train_classes]
            for _ in range(20):
                outcome(obj.get_model_index)
            before = [sys.getrefcount(o) for o in watched]
            for _ in range(200):
                outcome(obj.get_model_index)
                outcome(obj.get_model_confidence)
            self.assertEqual([sys.getrefcount(o) for o in watched], before, label)
            self.assertEqual(headroom(), room, label)

class RunawayRecursionTest(TestCase):

    def test_ends_in_the_recursion_error_and_restores_headroom(self):
        room = headroom()
        error = RecursionError if PY3 else RuntimeError
        for kind in ('global', 'closure', 'partial', 'method'):
            obj = recursing(kind)(tavolen.tavolen)
            try:
                obj.get_model_index()
            except error as e:
                self.assertIn('maximum recursion depth exceeded', str(e), kind)
                tb = sys.exc_info()[2]
            else:
                self.fail('%s: no recursion error' % kind)
            entries = [(f, l, n) for f, l, n, _ in __import__('traceback').extract_tb(tb)
                       if f == 'tavolen']
            self.assertTrue(len(entries) > 10, kind)
            self.assertEqual(set(entries),
                             set([('tavolen', 16, 'tavolen.tavolen.get_model_index')]), kind)
            del tb
            self.assertEqual(headroom(), room, kind)


if __name__ == '__main__':
    unittest.main()
