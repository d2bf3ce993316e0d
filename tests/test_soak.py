"""Reference-count and memory soak. (The life of method objects with the
collector is in test_method_objects.py.)

Every success and failure path of the three methods, every attribute of the
method objects and the traceback reporting run as one round of actions; the
soak repeats rounds and fails when a reference count of an object involved
moves, or resident memory grows by more than 1 MB, after a warm-up. Each
action alone also runs a thousand times with the traceback positions off and
on, so a leak is pinned to its path.

    python tests/test_soak.py                  the short soak (CTest)
    python tests/test_soak.py --calls 1000000  the long soak, with figures
"""
from __future__ import print_function

import argparse
import array
import functools
import gc
import os
import sys
import time
import traceback
import types
import unittest

import tavolen
import native_runtime

from tavolen_test_support import PY3, ClassicSeq, TestCase, exc_clear, headroom, no_leak_check

if PY3:
    long = int
    unicode = str
    xrange = range

SHORT_CALLS = 10 ** 4
# Calls of each action alone, with the flag off and on.
ACTION_CALLS = 1000
RSS_LIMIT = 1 << 20

CLASS = tavolen.tavolen
METHOD_NAMES = ('get_train_classes', 'get_model_index', 'get_model_confidence')
METHODS = [CLASS.__dict__[name] for name in METHOD_NAMES]
INDEX = CLASS.__dict__['get_model_index']
CONFIDENCE = CLASS.__dict__['get_model_confidence']
TRAIN = CLASS.__dict__['get_train_classes']


def resident_bytes():
    with open('/proc/self/statm') as statm:
        return int(statm.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')


def memory_is_measurable():
    """Under AddressSanitizer or valgrind freed memory is held back on purpose."""
    with open('/proc/self/maps') as maps:
        text = maps.read()
    return 'libasan' not in text and 'vgpreload' not in text


def frame_depth():
    depth, frame = 0, sys._getframe(1)
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth


_headroom_by_depth = {}


def fails(exc_type, func, *args, **kwargs):
    try:
        func(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError('%r did not raise %s' % (func, exc_type.__name__))


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class SoakError(Exception):
    pass


class Label(object):
    """A label with hooks of its own, used as it is by every round."""

    def __init__(self, value, hash_fails=False, eq_fails=False):
        self.value = value
        self.hash_fails = hash_fails
        self.eq_fails = eq_fails

    def __hash__(self):
        if self.hash_fails:
            raise SoakError('hash')
        return hash(self.value)

    def __eq__(self, other):
        if self.eq_fails:
            raise SoakError('eq')
        return isinstance(other, Label) and other.value == self.value


class Shrinker(object):
    """Its hash empties the list being read."""

    def __init__(self):
        self.target = None

    def __hash__(self):
        del self.target[:]
        return 1


class Seq(object):
    def __init__(self, items, extra=0):
        self.items = items
        self.extra = extra

    def __len__(self):
        return len(self.items) + self.extra

    def __getitem__(self, i):
        return self.items[i]


class RaisingTruth(object):
    def __nonzero__(self):
        raise SoakError('truth')
    __bool__ = __nonzero__


class Fixture(object):
    """Every object the rounds use; made once, so their counts can be watched."""

    def __init__(self):
        self.labels = ['a', 'b', 'c', 'a']
        self.custom = [Label(1), Label(2), Label(1)]
        self.mixed = [1, 1.0, True, long(1), u'a', 'a']
        # Equal on 2.7, two labels on 3.
        self.byte_and_text = [b'a', u'a', b'a']
        self.unicode_text = u'ab\xe9'
        self.tuple = ('x', ('y', 1), None)
        self.seq = Seq(self.custom)
        self.old_seq = ClassicSeq(self.labels)
        self.short_seq = Seq(self.labels, extra=2)
        self.gap_dict = {0: 'a', 2: 'b'}
        self.as_dict = {0: 'a', 1: 'b'}
        self.unhashable = [['a']]
        self.hash_fails = [Label(1, hash_fails=True)]
        # The stored key's __eq__ is the one asked.
        self.eq_fails = [Label(1, eq_fails=True), Label(1)]
        self.shrinker = Shrinker()
        self.set = set('ab')
        self.empty_set = set()
        self.text = 'a b c'
        self.flag_values = [True, False, 1, '', 'on', RaisingTruth()]
        self.new_name = type('Name', (str,), {})('renamed')
        self.new_qualname = 'Other.qualname'
        self.doc = ['a doc object']
        self.new_dict = {'k': 'v'}
        self.defaults = (1, 'two')
        self.kwdefaults = {'k': 1}
        self.annotations = {'return': 'x'}
        self.module_value = ['module']
        self.attribute_value = ['attribute']
        self.originals = {}
        for m in METHODS:
            # Read once: these fill the lazily made fields for good.
            self.originals[m] = (m.__name__, m.__qualname__, m.__dict__, m.__module__)

        fx = self

        class Model(CLASS):
            source = None

            def get_train_classes(self):
                return self.source

        class ArityModel(CLASS):
            def get_train_classes(self, extra):
                return fx.labels

        class RaisingModel(CLASS):
            def get_train_classes(self):
                raise SoakError('override')

        class DefaultsModel(CLASS):
            def get_train_classes(self, extra=None):
                return fx.labels

        class ShrinkModel(CLASS):
            def get_train_classes(self):
                items = ['a', fx.shrinker, 'b', 'c']
                fx.shrinker.target = items
                return items

        class RecursiveModel(CLASS):
            def get_train_classes(self):
                return self.get_model_index()

        class NotCallableModel(CLASS):
            get_train_classes = None

        self.classes = [Model, ArityModel, RaisingModel, DefaultsModel, ShrinkModel,
                        RecursiveModel, NotCallableModel]
        self.models = {}
        for name in ('labels', 'custom', 'mixed', 'byte_and_text', 'unicode_text', 'tuple',
                     'seq', 'old_seq', 'short_seq', 'gap_dict', 'as_dict', 'unhashable',
                     'hash_fails', 'eq_fails', 'set', 'empty_set', 'text'):
            model = Model()
            model.source = getattr(self, name)
            self.models[name] = model
        self.none_model = Model()
        self.arity = ArityModel()
        self.raising = RaisingModel()
        self.defaults_model = DefaultsModel()
        self.shrink = ShrinkModel()
        self.recursive = RecursiveModel()
        self.not_callable = NotCallableModel()
        self.base = CLASS()

        def no_args():
            return fx.labels

        def no_args_defaults(a=1):
            return fx.tuple

        def one_arg(x):
            return fx.labels

        self.functions = [no_args, no_args_defaults, one_arg]
        self.attribute_models = []
        for override in (no_args, no_args_defaults, functools.partial(one_arg, 1),
                         self.text.split, self.unicode_text.upper,
                         types.MethodType(repr, self.seq)):
            model = CLASS()
            model.get_train_classes = override
            self.attribute_models.append(model)
        self.half = self.models['labels'].get_model_confidence()['a']

    def tracked(self):
        """The objects whose reference counts must not move."""
        objects = [None, True, False, CLASS, tavolen, tavolen.__dict__, native_runtime,
                   NotImplementedError, TypeError, AttributeError, IndexError, KeyError,
                   RuntimeError, SoakError, self.half, 'self', 'get_train_classes']
        # Positions are small shared ints: a lost release shows on them.
        objects += list(range(-1, 20))
        objects += METHODS
        objects += [m.__code__ for m in METHODS]
        for m in METHODS:
            objects += list(self.originals[m])
        for value in vars(self).values():
            if isinstance(value, (list, dict)) and value is not self.originals:
                objects.append(value)
                objects += list(value.values() if isinstance(value, dict) else value)
            else:
                objects.append(value)
        objects += self.labels + self.custom + self.mixed + self.classes
        return objects


def success_actions(fx):
    labels_index = {'a': 3, 'b': 1, 'c': 2}
    m = fx.models
    actions = []

    def index_of(name, expected_len):
        def action():
            check(len(m[name].get_model_index()) == expected_len, name)
        action.__name__ = 'index of ' + name
        return action

    def confidence_of(name, expected_len):
        def action():
            d = m[name].get_model_confidence()
            check(len(d) == expected_len and all(v is fx.half for v in d.values()), name)
        action.__name__ = 'confidence of ' + name
        return action

    for name, size in (('labels', 3), ('custom', 2), ('mixed', 2),
                       ('byte_and_text', 2 if PY3 else 1), ('unicode_text', 3),
                       ('tuple', 3), ('seq', 2), ('old_seq', 3), ('as_dict', 2),
                       ('empty_set', 0), ('text', 4)):
        actions.append(index_of(name, size))
        actions.append(confidence_of(name, size))

    model = m['labels']
    actions += [
        lambda: check(model.get_model_index() == labels_index, 'positions'),
        lambda: check(INDEX(model) == labels_index, 'direct'),
        lambda: check(INDEX(self=model) == labels_index, 'self='),
        lambda: check(INDEX(**{u'self': model}) == labels_index, "u'self'"),
        lambda: check(INDEX(model, **{}) == labels_index, 'empty keywords'),
        lambda: check(CONFIDENCE(self=model)['b'] is fx.half, 'confidence self='),
        lambda: check(fx.defaults_model.get_model_index() == labels_index, 'defaults'),
    ]
    for other in fx.attribute_models:
        actions.append(lambda other=other: check(len(other.get_model_confidence()) > 0, ''))
        actions.append(lambda other=other: check(len(other.get_model_index()) > 0, ''))
    return actions


def failure_actions(fx):
    m = fx.models
    model = m['labels']
    actions = []
    for method in ('get_model_index', 'get_model_confidence'):
        for name, exc in (('short_seq', IndexError), ('gap_dict', KeyError),
                          ('unhashable', TypeError), ('hash_fails', SoakError),
                          ('eq_fails', SoakError), ('set', TypeError)):
            actions.append(lambda f=getattr(m[name], method), exc=exc: fails(exc, f))
        for obj, exc in ((fx.none_model, TypeError), (fx.arity, TypeError),
                         (fx.raising, SoakError), (fx.base, NotImplementedError),
                         (fx.not_callable, TypeError), (fx.shrink, IndexError)):
            actions.append(lambda f=getattr(obj, method), exc=exc: fails(exc, f))
    for method in METHODS:
        actions += [
            lambda f=method: fails(TypeError, f),
            lambda f=method: fails(TypeError, f, model, model),
            lambda f=method: fails(TypeError, f, model, self=model),
            lambda f=method: fails(TypeError, f, self=model, x=1),
            lambda f=method: fails(TypeError, f, model, **{u'\xe9t\xe9': 1}),
            # Python functions refuse such keywords, so the call is spelled here.
            lambda f=method: fails(TypeError, lambda: f(model, **{1: 2})),
            lambda f=method: fails(TypeError, lambda: f(**{1: 2})),
            # The base get_train_classes never reads self.
            lambda f=method: fails(NotImplementedError if f is TRAIN else AttributeError, f, 7),
        ]
    actions += [
        lambda: fails(NotImplementedError, TRAIN, model),
        lambda: fails(NotImplementedError, TRAIN, self=model),
        lambda: fails(TypeError, model.get_model_index, 1),
    ]

    def recursion():
        # A lowered limit makes the recursion error cheap to reach.
        limit = sys.getrecursionlimit()
        depth = frame_depth()
        if depth not in _headroom_by_depth:
            _headroom_by_depth[depth] = headroom()
        sys.setrecursionlimit(limit - _headroom_by_depth[depth] + 12)
        try:
            fails(RuntimeError, fx.recursive.get_model_index)
        finally:
            sys.setrecursionlimit(limit)
    actions.append(recursion)
    return actions


def traceback_actions(fx):
    actions = []
    base = fx.base

    def with_flag(value):
        def action():
            native_runtime.cline_in_traceback = value
            try:
                fails(NotImplementedError, base.get_model_confidence)
            finally:
                native_runtime.cline_in_traceback = False
        return action

    for value in fx.flag_values:
        actions.append(with_flag(value))

    def flag_deleted():
        del native_runtime.cline_in_traceback
        fails(NotImplementedError, base.get_model_index)
        check(native_runtime.cline_in_traceback is False, 'the flag was not made again')

    def extracted():
        native_runtime.cline_in_traceback = True
        try:
            base.get_model_index()
        except NotImplementedError:
            entries = traceback.extract_tb(sys.exc_info()[2])
            check(entries[-1][0] == 'tavolen', 'no native entry')
        finally:
            native_runtime.cline_in_traceback = False
    actions += [flag_deleted, extracted]
    return actions


def attribute_actions(fx):
    actions = []
    if PY3:
        # No func_* spellings; __self__ is an ordinary attribute, as on a function.
        read_only = ('__globals__', '__code__', '__closure__')
    else:
        read_only = ('__globals__', 'func_globals', '__code__', 'func_code', '__closure__',
                     '__self__')
    for m in METHODS:
        name, qualname, mdict, module = fx.originals[m]

        def names(m=m, name=name, qualname=qualname):
            check(m.__name__ is name, '__name__')
            if not PY3:
                check(m.func_name is name, 'func_name')
            m.__name__ = fx.new_name
            check(m.__name__ is fx.new_name, '__name__ assigned')
            fails(TypeError, setattr, m, '__name__', b'name' if PY3 else u'name')
            fails(TypeError, delattr, m, '__name__')
            m.__name__ = name
            check(m.__qualname__ is qualname, '__qualname__')
            m.__qualname__ = fx.new_qualname
            check('Other.qualname' in repr(m), 'repr')
            fails(TypeError, setattr, m, '__qualname__', 5)
            fails(TypeError, delattr, m, '__qualname__')
            m.__qualname__ = qualname

        def doc(m=m):
            m.__doc__ = fx.doc
            check((m.__doc__ if PY3 else m.func_doc) is fx.doc, '__doc__')
            del m.__doc__
            check(m.__doc__ is None, '__doc__ deleted')

        def dicts(m=m, mdict=mdict):
            check(m.__dict__ is mdict, '__dict__')
            m.extra = fx.attribute_value
            check(mdict['extra'] is fx.attribute_value, 'attribute')
            del m.extra
            m.__dict__ = fx.new_dict
            check((m.__dict__ if PY3 else m.func_dict) is fx.new_dict, '__dict__ assigned')
            fails(TypeError, delattr, m, '__dict__')
            fails(TypeError, setattr, m, '__dict__', [])
            m.__dict__ = mdict
            if PY3:
                m.__self__ = fx.attribute_value
                check(mdict['__self__'] is fx.attribute_value, '__self__ in __dict__')
                del m.__self__
                fails(AttributeError, getattr, m, '__self__')

        def defaults(m=m):
            m.__defaults__ = fx.defaults
            check((m.__defaults__ if PY3 else m.func_defaults) is fx.defaults, '__defaults__')
            fails(TypeError, setattr, m, '__defaults__', [1])
            del m.__defaults__
            m.__kwdefaults__ = fx.kwdefaults
            check(m.__kwdefaults__ is fx.kwdefaults, '__kwdefaults__')
            fails(TypeError, setattr, m, '__kwdefaults__', ())
            del m.__kwdefaults__
            check(m.__defaults__ is None and m.__kwdefaults__ is None, 'defaults deleted')

        def annotations(m=m):
            first = m.__annotations__
            check(m.__annotations__ is first, '__annotations__')
            m.__annotations__ = fx.annotations
            check(m.__annotations__ is fx.annotations, '__annotations__ assigned')
            fails(TypeError, setattr, m, '__annotations__', [])
            m.__annotations__ = None
            del m.__annotations__
            check(m.__annotations__ == {}, '__annotations__ emptied')

        def modules(m=m, module=module):
            check(m.__module__ is module, '__module__')
            m.__module__ = fx.module_value
            del m.__module__
            check(m.__module__ is None, '__module__ deleted')
            m.__module__ = module

        def others(m=m, name=name, qualname=qualname):
            check(repr(m).startswith('<function tavolen.'), 'repr')
            # Pickled by reference: by the qualified name on 3.
            reduced = qualname if PY3 else name
            check(m.__reduce__() == reduced and m.__reduce__(1, 2) == reduced, '__reduce__')
            for attr in read_only:
                getattr(m, attr)
                fails((AttributeError, TypeError), setattr, m, attr, None)

        actions += [names, doc, dicts, defaults, annotations, modules, others]
    return actions


def all_actions(fx):
    return success_actions(fx) + failure_actions(fx) + traceback_actions(fx) + \
        attribute_actions(fx)


def counts_of(objects):
    # The interpreter's attribute cache holds references to the names it
    # met last (on 3, until another name takes the slot): emptied, it
    # holds none on either side of a run.
    sys._clear_type_cache()
    # Kept as machine words: a list of int objects would itself hold
    # references to the small ints being counted.
    return array.array('l', (sys.getrefcount(o) for o in objects))


def settle_counting(objects):
    """Runs the counting code until the interpreter is done adapting it:
    3.11 specialises a code object after some runs and holds a reference to
    None from then on, which would show between two counts."""
    for _ in range(20):
        counts_of(objects)


def moved_counts(objects, before, after):
    return [(type(o).__name__, repr(o)[:60], b, a)
            for o, b, a in zip(objects, before, after) if b != a]


def run_rounds(actions, rounds):
    # Its own frame: loop variables left behind would hold small ints.
    for _ in xrange(rounds):
        for action in actions:
            action()


def soak(calls, fx=None, actions=None, warm_rounds=20):
    """Runs rounds of actions until `calls` actions ran after the warm-up.

    Returns the figures of the run."""
    fx = fx or Fixture()
    actions = actions or all_actions(fx)
    objects = fx.tracked()
    run_rounds(actions, warm_rounds)
    settle_counting(objects)
    exc_clear()
    gc.collect()
    rounds = max(1, calls // len(actions))
    before = counts_of(objects)
    tracked_before = len(gc.get_objects())
    rss_before = resident_bytes()
    started = time.time()
    run_rounds(actions, rounds)
    seconds = time.time() - started
    exc_clear()
    gc.collect()
    rss_after = resident_bytes()
    # Before the counts: the array that holds them is tracked from 3.12 on.
    tracked_after = len(gc.get_objects())
    after = counts_of(objects)
    return {
        'calls': rounds * len(actions),
        'actions': len(actions),
        'seconds': seconds,
        'rss_before': rss_before,
        'rss_after': rss_after,
        'moved': moved_counts(objects, before, after),
        # Kept containers, frames, tracebacks and exceptions show here.
        'new_tracked': tracked_after - tracked_before,
    }


@no_leak_check('it is a leak check itself, over 10^4 calls (counts, tracked objects, '
               'memory); and its recursion action sets a limit just above the depth it '
               'runs at, which the deeper frames of repeated runs pass on 3.6')
class SoakTest(TestCase):

    def test_short_soak_keeps_counts_and_memory(self):
        figures = soak(SHORT_CALLS)
        self.assertGreaterEqual(figures['calls'], SHORT_CALLS - figures['actions'])
        self.assertEqual(figures['moved'], [])
        self.assertLessEqual(figures['new_tracked'], 0)
        if memory_is_measurable():
            self.assertLessEqual(figures['rss_after'] - figures['rss_before'], RSS_LIMIT)

    def test_each_action_keeps_counts(self):
        # Names the path that leaks when the whole soak fails, with the
        # positions off and on (the flag's own actions set it themselves).
        fx = Fixture()
        objects = fx.tracked()
        actions = all_actions(fx)
        # The interpreter settles its own caches of the actions' code first.
        for action in actions:
            run_rounds([action], ACTION_CALLS)
        settle_counting(objects)
        leaks = []
        try:
            for flag in (False, True):
                native_runtime.cline_in_traceback = flag
                for action in actions:
                    run_rounds([action], 5)
                    exc_clear()
                    gc.collect()
                    before = counts_of(objects)
                    run_rounds([action], ACTION_CALLS)
                    exc_clear()
                    gc.collect()
                    after = counts_of(objects)
                    moved = moved_counts(objects, before, after)
                    if moved:
                        leaks.append((action.__name__, flag, moved))
        finally:
            native_runtime.cline_in_traceback = False
        self.assertEqual(leaks, [])

    def test_a_leak_is_seen(self):
        # The detector must fail on a path that keeps what it touches.
        fx = Fixture()
        kept = []
        figures = soak(200, fx, [lambda: kept.append(fx.labels)], warm_rounds=1)
        self.assertTrue(figures['moved'])
        figures = soak(200, fx, [lambda: kept.append([])], warm_rounds=1)
        self.assertGreaterEqual(figures['new_tracked'], 200)


def main(argv):
    parser = argparse.ArgumentParser(description='Reference and memory soak of tavolen.')
    parser.add_argument('--calls', type=int, default=10 ** 6)
    options = parser.parse_args(argv)
    figures = soak(options.calls)
    growth = figures['rss_after'] - figures['rss_before']
    print('Python %s' % sys.version.split()[0])
    print('%d calls (%d actions a round) in %.1f s' % (figures['calls'], figures['actions'],
                                                       figures['seconds']))
    print('resident memory after warm-up %.1f MB, at the end %.1f MB, growth %d kB' % (
        figures['rss_before'] / 1048576.0, figures['rss_after'] / 1048576.0, growth // 1024))
    ok = True
    if figures['moved']:
        ok = False
        print('reference counts moved:')
        for line in figures['moved']:
            print('  %s %s: %d -> %d' % line)
    else:
        print('reference counts: steady')
    print('objects tracked by the collector: %+d' % figures['new_tracked'])
    if figures['new_tracked'] > 0:
        ok = False
    if not memory_is_measurable():
        print('memory growth not judged (sanitizer or valgrind holds freed memory back)')
    elif growth > RSS_LIMIT:
        ok = False
        print('memory grew by more than 1 MB')
    return 0 if ok else 1


if __name__ == '__main__':
    if any(arg.split('=')[0] == '--calls' for arg in sys.argv[1:]):
        sys.exit(main(sys.argv[1:]))
    unittest.main()
