"""Recursion through the module that has no end.

Whatever depth the recursion starts at, and so whichever step of the module
meets the limit, the outcome is the host's RuntimeError, and afterwards the
thread's recursion depth is what it was: a plain probe reaches as deep as
before, right up to the limit.
"""
import functools
import sys
import unittest

import tavolen
import native_runtime

from tavolen_test_support import headroom, native_entries, probe_recursion

INDEX = tavolen.tavolen.__dict__['get_model_index']
CONFIDENCE = tavolen.tavolen.__dict__['get_model_confidence']

# A low limit keeps the sweep over every starting depth short.
WINDOW = 150


def at_depth(n, func):
    """Calls func n plain frames further down."""
    if n:
        return at_depth(n - 1, func)
    return func()


# The overrides below recurse without end, each along another path.

class ThroughOverride(tavolen.tavolen):
    def get_train_classes(self):
        return self.get_model_index()


class ThroughOverrideConfidence(tavolen.tavolen):
    def get_train_classes(self):
        return self.get_model_confidence()


class Ping(tavolen.tavolen):
    def get_train_classes(self):
        return PONG.get_model_confidence()


class Pong(tavolen.tavolen):
    def get_train_classes(self):
        return PING.get_model_index()


PING, PONG = Ping(), Pong()


class MethodObjectAsOverride(tavolen.tavolen):
    # Binds to the instance, so the module calls itself with no Python
    # frame in between.
    get_train_classes = tavolen.tavolen.__dict__['get_model_index']


def bound_to_itself():
    # An instance attribute: the module calls the bound method with no arguments.
    obj = tavolen.tavolen()
    obj.get_train_classes = obj.get_model_confidence
    return obj


def keyword_partial():
    obj = tavolen.tavolen()
    obj.get_train_classes = functools.partial(INDEX, self=obj)
    return obj


class LengthRecurses(tavolen.tavolen):
    def get_train_classes(self):
        return Recurser(self, 'len')


class ItemRecurses(tavolen.tavolen):
    def get_train_classes(self):
        return Recurser(self, 'item')


class HashRecurses(tavolen.tavolen):
    def get_train_classes(self):
        return [RecursingLabel(self)]


class Recurser(object):
    def __init__(self, model, where):
        self.model = model
        self.where = where

    def __len__(self):
        if self.where == 'len':
            self.model.get_model_index()
        return 1

    def __getitem__(self, i):
        if self.where == 'item':
            self.model.get_model_confidence()
        return i


class RecursingLabel(object):
    def __init__(self, model):
        self.model = model

    def __hash__(self):
        self.model.get_model_confidence()
        return 1


RECURSIONS = {
    'override calls get_model_index': ThroughOverride,
    'override calls get_model_confidence': ThroughOverrideConfidence,
    'two instances call each other': lambda: PING,
    'method object as the override': MethodObjectAsOverride,
    'bound method as instance attribute': bound_to_itself,
    'partial with self=': keyword_partial,
    'through __len__': LengthRecurses,
    'through __getitem__': ItemRecurses,
    'through a label __hash__': HashRecurses,
}


class Finite(tavolen.tavolen):
    """Recurses through the module a given number of times, then returns."""

    def __init__(self, levels):
        self.levels = levels

    def get_train_classes(self):
        if self.levels:
            self.levels -= 1
            self.get_model_index()
        return ['a', 'b']


class RecursionTest(unittest.TestCase):

    def setUp(self):
        self.limit = sys.getrecursionlimit()
        # Leave WINDOW frames of room below the limit, wherever this runs.
        sys.setrecursionlimit(self.limit - headroom() + WINDOW)
        self.room = headroom()

    def tearDown(self):
        sys.setrecursionlimit(self.limit)

    def test_every_starting_depth_gets_the_runtime_error(self):
        for name, make in sorted(RECURSIONS.items()):
            obj = make()
            for depth in range(self.room):
                for call in (obj.get_model_index, obj.get_model_confidence):
                    try:
                        at_depth(depth, call)
                    except RuntimeError as exc:
                        self.assertTrue(str(exc).startswith('maximum recursion depth exceeded'),
                                        '%s at depth %d: %s' % (name, depth, exc))
                    else:
                        self.fail('%s at depth %d returned' % (name, depth))
            # Measured from the same frame depth as in setUp.
            self.assertEqual(headroom(), self.room, '%s changed the recursion depth' % name)
            probe_recursion(self.room)

    def test_recursion_in_the_flag_test_does_not_replace_the_error(self):
        # Reading the flag reports a failure of its own, which reads the flag
        # again, and so on until the limit stops it; the truth test's error
        # is dropped and the base class's error stands.
        train = tavolen.tavolen.__dict__['get_train_classes']

        class Flag(object):
            def __nonzero__(self):
                # One report per level: a method with two would branch.
                train(self)

        previous = getattr(native_runtime, 'cline_in_traceback', False)
        native_runtime.cline_in_traceback = Flag()
        try:
            for depth in range(0, self.room, 7):
                try:
                    at_depth(depth, tavolen.tavolen().get_model_confidence)
                except NotImplementedError:
                    # A truth test that fails counts as off: plain names.
                    self.assertEqual(native_entries(sys.exc_info()[2]),
                                     [(27, 'tavolen.tavolen.get_model_confidence'),
                                      (7, 'tavolen.tavolen.get_train_classes')])
                else:
                    self.fail('returned at depth %d' % depth)
        finally:
            native_runtime.cline_in_traceback = previous
        self.assertEqual(headroom(), self.room)

    def test_finite_recursion_reaches_the_same_depth_every_time(self):
        # The deepest recursion that still returns must not drift with use.
        def deepest():
            levels = 0
            while True:
                try:
                    Finite(levels + 1).get_model_index()
                except RuntimeError:
                    return levels
                levels += 1

        first = deepest()
        self.assertGreater(first, 0)
        for _ in range(3):
            self.assertEqual(deepest(), first)
        self.assertEqual(Finite(first).get_model_index(), {'a': 0, 'b': 1})
        self.assertEqual(headroom(), self.room)


if __name__ == '__main__':
    unittest.main()
