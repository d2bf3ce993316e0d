"""Recursion through the module that has no end.

Whatever depth the recursion starts at, and so whichever step of the module
meets the limit, the outcome is the host's RuntimeError (RecursionError on
Python 3), every level of the module left its entry on the line of the call
that recursed, and afterwards the thread's recursion depth is what it was: a
plain probe reaches as deep as before, right up to the limit.
"""
import ast
import functools
import re
import sys
import unittest

import tavolen
import native_runtime

from tavolen_test_support import PY3, headroom, native_entries, probe_recursion, run_fresh
from tavolen_test_support import PlainConfig, TestCase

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

# The traceback of each recursion below the starting frames, as shape()
# writes it: a level of the module ("T" and its line) and the Python frame
# it called, in turn, to the innermost; the first level is either method.
# A level without its entry, or with two, breaks the pattern.
SHAPES = {
    'override calls get_model_index': r'T(16|27)( get_train_classes T16)*( get_train_classes)?',
    'override calls get_model_confidence':
        r'T(16|27)( get_train_classes T27)*( get_train_classes)?',
    'two instances call each other':
        r'T(16|27)( get_train_classes T27 get_train_classes T16)*'
        r'( get_train_classes T27)?( get_train_classes)?',
    'method object as the override': r'T(16|27)( T16)*',
    'bound method as instance attribute': r'T(16|27)( T27)*',
    'partial with self=': r'T(16|27)( T16)*',
    'through __len__':
        r'T(18|29)( __len__ T18)*( __len__( T16( get_train_classes( __init__)?)?)?)?',
    'through __getitem__':
        r'T(19|30)( __getitem__ T30)*( __getitem__( T27( get_train_classes( __init__)?)?)?)?',
    'through a label __hash__':
        r'T(19|30)( __hash__ T30)*( __hash__( T27( get_train_classes( __init__)?)?)?)?',
}


def shape(tb):
    """The entries below the last at_depth frame: "T<line>" for the module's,
    the function name for Python frames."""
    tokens = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == 'tavolen':
            tokens.append('T%d' % tb.tb_lineno)
        elif code.co_name == 'at_depth':
            del tokens[:]
        else:
            tokens.append(code.co_name)
        tb = tb.tb_next
    return ' '.join(tokens)


def finite(base):
    """A subclass of base that recurses through get_model_index a given
    number of times, then returns."""
    def __init__(self, levels):
        self.levels = levels

    def get_train_classes(self):
        if self.levels:
            self.levels -= 1
            self.get_model_index()
        return ['a', 'b']

    return type(base)('Finite', (base,), {'__init__': __init__,
                                          'get_train_classes': get_train_classes})


Finite = finite(tavolen.tavolen)


def deepest(cls):
    """The most levels of that recursion that still return."""
    levels = 0
    while True:
        try:
            cls(levels + 1).get_model_index()
        except RuntimeError:
            return levels
        levels += 1


def flag_recursion_outcomes():
    """Reading the flag reports a failure of its own, which reads the flag
    again, and so on until the limit stops it; the truth test's error is
    dropped and the base class's error stands. Returns the room left before,
    the room left after and what each starting depth gave."""
    train = tavolen.tavolen.__dict__['get_train_classes']

    class Flag(object):
        def __nonzero__(self):
            # One report per level: a method with two would branch.
            train(self)
        __bool__ = __nonzero__

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit - headroom() + WINDOW)
    room = headroom()
    outcomes = []
    native_runtime.cline_in_traceback = Flag()
    for depth in range(0, room, 7):
        try:
            at_depth(depth, tavolen.tavolen().get_model_confidence)
        except NotImplementedError:
            outcomes.append(native_entries(sys.exc_info()[2]))
        except BaseException:
            outcomes.append(repr(sys.exc_info()[1]))
        else:
            outcomes.append('returned')
    native_runtime.cline_in_traceback = False
    after = headroom()
    sys.setrecursionlimit(limit)
    return room, after, outcomes


# From 3.12 on, only C calls count towards the limit that a recursion
# without Python frames meets, so where it stops does not depend on the
# starting depth: a few depths stand for all there.
WITHOUT_PYTHON_FRAMES = ('method object as the override', 'bound method as instance attribute',
                         'partial with self=')


class RecursionTest(TestCase):

    def setUp(self):
        self.limit = sys.getrecursionlimit()
        # Leave WINDOW frames of room below the limit, wherever this runs.
        sys.setrecursionlimit(self.limit - headroom() + WINDOW)
        self.room = headroom()

    def tearDown(self):
        sys.setrecursionlimit(self.limit)

    def test_every_starting_depth_gets_the_runtime_error(self):
        self.assertEqual(sorted(SHAPES), sorted(RECURSIONS))
        for name, make in sorted(RECURSIONS.items()):
            obj = make()
            # Deep enough, the first level already fails fetching the labels.
            pattern = re.compile('(%s|T(16|27)( get_train_classes( __init__)?)?)$'
                                 % SHAPES[name])
            depths = range(self.room)
            if sys.version_info >= (3, 12) and name in WITHOUT_PYTHON_FRAMES:
                depths = [0, self.room // 2, self.room - 1]
            for depth in depths:
                for call in (obj.get_model_index, obj.get_model_confidence):
                    try:
                        at_depth(depth, call)
                    except RuntimeError as exc:
                        where = '%s at depth %d' % (name, depth)
                        self.assertTrue(str(exc).startswith('maximum recursion depth exceeded'),
                                        '%s: %s' % (where, exc))
                        if PY3:
                            self.assertIs(type(exc), RecursionError, where)
                        entries = shape(sys.exc_info()[2])
                        self.assertTrue(pattern.match(entries),
                                        '%s: %s' % (where, entries[:300]))
                    else:
                        self.fail('%s at depth %d returned' % (name, depth))
            # Measured from the same frame depth as in setUp.
            self.assertEqual(headroom(), self.room, '%s changed the recursion depth' % name)
            probe_recursion(self.room)

    def test_recursion_without_python_frames_stays_within_the_limit(self):
        # Each level adds one entry; the recursion limit, not the C stack,
        # must bound how many levels run.
        limit = sys.getrecursionlimit()
        for name in WITHOUT_PYTHON_FRAMES:
            obj = RECURSIONS[name]()
            for call in (obj.get_model_index, obj.get_model_confidence):
                try:
                    call()
                except RuntimeError:
                    levels = len(native_entries(sys.exc_info()[2]))
                    self.assertTrue(0 < levels <= limit,
                                    '%s: %d levels under a limit of %d' % (name, levels, limit))
                else:
                    self.fail('%s returned' % name)

    def test_shape_check_sees_a_missing_entry(self):
        # The patterns must refuse a level that left no entry or two.
        pattern = re.compile(SHAPES['override calls get_model_index'] + '$')
        self.assertTrue(pattern.match('T16 get_train_classes T16 get_train_classes'))
        for broken in ('T16 get_train_classes get_train_classes',
                       'T16 T16 get_train_classes', 'get_train_classes T16',
                       'T16 get_train_classes T27'):
            self.assertFalse(pattern.match(broken), broken)

    def test_recursion_in_the_flag_test_does_not_replace_the_error(self):
        # In a fresh interpreter: going on past the limit can take the
        # interpreter down (3.6 to 3.8 stop with a fatal error).
        status, out, err = run_fresh('import test_recursion\n'
                                     'print(repr(test_recursion.flag_recursion_outcomes()))')
        self.assertEqual(status, 0, err[:800])
        room, after, outcomes = ast.literal_eval(out.strip())
        # A truth test that fails counts as off: plain names.
        self.assertEqual(outcomes, [[(27, 'tavolen.tavolen.get_model_confidence'),
                                     (7, 'tavolen.tavolen.get_train_classes')]]
                         * len(range(0, room, 7)))
        self.assertEqual(after, room)

    def test_finite_recursion_reaches_the_same_depth_every_time(self):
        # The deepest recursion that still returns must not drift with use.
        first = deepest(Finite)
        self.assertGreater(first, 0)
        for _ in range(3):
            self.assertEqual(deepest(Finite), first)
        self.assertEqual(Finite(first).get_model_index(), {'a': 0, 'b': 1})
        self.assertEqual(headroom(), self.room)

    @unittest.skipUnless(sys.version_info >= (3, 8),
                         'before 3.8 the interpreter calls a method object through its generic '
                         'call, which counts a level of its own that the plain class never makes')
    def test_override_recursion_stops_where_the_plain_class_stops(self):
        # Each level guards its call of a Python override, standing for the
        # frame the plain class's own method would take.
        self.assertEqual(deepest(Finite), deepest(finite(PlainConfig)))


if __name__ == '__main__':
    unittest.main()
