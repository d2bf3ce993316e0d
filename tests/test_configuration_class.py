"""The class tavolen as its users see it: the two mappings, what sequences
they accept, how the methods bind their argument and how they fail."""
import gc
import random
import sys
import unittest

import tavolen
from tavolen_test_support import assert_refcounts_steady, catch, catch_call, config
from tavolen_test_support import ClassicSeq, native_entries

Base = tavolen.tavolen
GTC = 'tavolen.tavolen.get_train_classes'
GMI = 'tavolen.tavolen.get_model_index'
GMC = 'tavolen.tavolen.get_model_confidence'

# Per mapping method: its traceback name and the lines of its failure
# points (binding, lookup/call, dict, length, items).
MAPPINGS = [
    ('get_model_index', GMI, {'bind': 15, 'call': 16, 'len': 18, 'item': 19}),
    ('get_model_confidence', GMC, {'bind': 26, 'call': 27, 'len': 29, 'item': 30}),
]


def config_from(override):
    class Config(Base):
        get_train_classes = override
    return Config()


class Lying(object):
    """Claims three items but has only one."""
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError('only one item')
        return 'only'


class ShrinkingLabel(object):
    """Removes the list's last item when hashed."""
    def __init__(self, owner, name):
        self.owner, self.name = owner, name

    def __hash__(self):
        if self.owner:
            self.owner.pop()
        return hash(self.name)


class GrowingLabel(object):
    def __init__(self, owner, name):
        self.owner, self.name = owner, name

    def __hash__(self):
        self.owner.append('extra')
        return hash(self.name)


class BadHash(object):
    def __hash__(self):
        raise ZeroDivisionError('no hash')


class BadEq(object):
    def __hash__(self):
        return 1

    def __eq__(self, other):
        raise ArithmeticError('no eq')


def raising_override(self):
    raise ValueError('from override')


def two_param_override(self, extra):
    return []


def generator():
    yield 'a'


class MappingResultsTest(unittest.TestCase):

    def test_index_and_confidence_of_a_list(self):
        obj = config(['a', 'b', 'c'])
        self.assertEqual(obj.get_model_index(), {'a': 0, 'b': 1, 'c': 2})
        confidence = obj.get_model_confidence()
        self.assertEqual(confidence, {'a': 0.5, 'b': 0.5, 'c': 0.5})
        values = list(confidence.values())
        self.assertTrue(all(v is values[0] for v in values))
        # The one 0.5 float serves every call.
        self.assertIs(obj.get_model_confidence()['a'], values[0])

    def test_every_call_builds_a_new_dict(self):
        obj = config(['a'])
        for method in (obj.get_model_index, obj.get_model_confidence):
            first, second = method(), method()
            self.assertEqual(first, second)
            self.assertIsNot(first, second)

    def test_accepted_sequences(self):
        cases = [
            ([], {}),
            ((), {}),
            (set(), {}),            # empty: no item is fetched
            ('', {}),
            (['x', 'y', 'x'], {'x': 2, 'y': 1}),
            (('p', 'q'), {'p': 0, 'q': 1}),
            ('abc', {'a': 0, 'b': 1, 'c': 2}),
            (u'ab', {u'a': 0, u'b': 1}),
            ({0: 'a', 1: 'b'}, {'a': 0, 'b': 1}),
            (xrange(3), {0: 0, 1: 1, 2: 2}),
            (ClassicSeq(['m', 'n']), {'m': 0, 'n': 1}),
            (bytearray('hi'), {104: 0, 105: 1}),
        ]
        for labels, expected in cases:
            obj = config(labels)
            self.assertEqual(obj.get_model_index(), expected, repr(labels))
            self.assertEqual(obj.get_model_confidence(),
                             dict.fromkeys(expected, 0.5), repr(labels))

    def test_duplicates_keep_the_first_key_object_and_the_last_position(self):
        # 1, 1.0 and True are one key: the key stays the object stored first.
        obj = config([1, 1.0, True, 'z'])
        result = obj.get_model_index()
        self.assertEqual(result, {1: 2, 'z': 3})
        self.assertIs(type([k for k in result if k != 'z'][0]), int)

    def test_list_growing_while_read_gives_only_its_first_items(self):
        labels = []
        labels.extend([GrowingLabel(labels, 'a'), GrowingLabel(labels, 'b')])
        obj = config(labels)
        result = obj.get_model_index()
        self.assertEqual(sorted(result.values()), [0, 1])
        self.assertEqual(len(labels), 4)

    def test_override_as_instance_attribute(self):
        obj = Base()
        obj.get_train_classes = lambda: ['i', 'j']
        self.assertEqual(obj.get_model_index(), {'i': 0, 'j': 1})
        self.assertEqual(obj.get_model_confidence(), {'i': 0.5, 'j': 0.5})

    def test_override_kinds(self):
        # Every way Python code can supply the override gives the same result.
        def with_defaults(self, labels=('d',)):
            return labels

        class WithStatic(Base):
            get_train_classes = staticmethod(lambda: ['s'])

        class WithClassmethod(Base):
            @classmethod
            def get_train_classes(cls):
                return [cls.__name__]

        class WithBuiltin(Base):
            pass

        builtin_obj = WithBuiltin()
        builtin_obj.get_train_classes = ['b'].__iter__().next  # a native METH_NOARGS

        class Callable(object):
            def __call__(self):
                return ['c']

        callable_obj = Base()
        callable_obj.get_train_classes = Callable()
        cases = [
            (config_from(with_defaults), {'d': 0}),
            (WithStatic(), {'s': 0}),
            (WithClassmethod(), {'WithClassmethod': 0}),
            (builtin_obj, {'b': 0}),
            (callable_obj, {'c': 0}),
        ]
        for obj, expected in cases:
            self.assertEqual(obj.get_model_index(), expected)

    def test_type_of_self_is_not_checked(self):
        class Unrelated(object):
            def get_train_classes(self):
                return ['u']
        for name, _, _ in MAPPINGS:
            method = Base.__dict__[name]
            self.assertEqual(list(method(Unrelated())), ['u'])
            self.assertEqual(list(method(self=Unrelated())), ['u'])


class MappingFailuresTest(unittest.TestCase):

    def check_failure(self, obj, exc_type, point, message=None):
        for name, tb_name, lines in MAPPINGS:
            exc, tb = catch(getattr(obj, name))
            self.assertIs(type(exc), exc_type, '%s: %r' % (name, exc))
            if message is not None:
                self.assertEqual(str(exc), message)
            self.assertEqual(native_entries(tb)[-1:], [(lines[point], tb_name)])

    def test_failure_points(self):
        unhashable = [['list']]
        shrinking = []
        shrinking.extend([ShrinkingLabel(shrinking, 'a'), 'b', 'c'])
        cases = [
            (config_from(raising_override), ValueError, 'call', 'from override'),
            (config_from(two_param_override), TypeError, 'call', None),
            (config(None), TypeError, 'len', None),
            (config(generator()), TypeError, 'len', None),
            (config(5), TypeError, 'len', None),
            (config(set(['a'])), TypeError, 'item', None),
            (config({5: 'a'}), KeyError, 'item', None),
            (config(Lying()), IndexError, 'item', 'only one item'),
            (config(unhashable), TypeError, 'item', "unhashable type: 'list'"),
            (config([BadHash()]), ZeroDivisionError, 'item', 'no hash'),
            (config([BadEq(), BadEq()]), ArithmeticError, 'item', 'no eq'),
        ]
        for obj, exc_type, point, message in cases:
            self.check_failure(obj, exc_type, point, message)
        # The shrinking list is read through subscription once past its end.
        obj = config(shrinking)
        exc, tb = catch(obj.get_model_index)
        self.assertIs(type(exc), IndexError)
        self.assertEqual(native_entries(tb), [(19, GMI)])

    def test_self_without_the_attribute(self):
        for name, tb_name, lines in MAPPINGS:
            exc, tb = catch(Base.__dict__[name], 5)
            self.assertIs(type(exc), AttributeError)
            self.assertEqual(str(exc), "'int' object has no attribute 'get_train_classes'")
            self.assertEqual(native_entries(tb), [(lines['call'], tb_name)])

    def test_length_errors_match_plain_python(self):
        for labels in (None, 5, generator()):
            try:
                len(labels)
            except TypeError as e:
                expected = str(e)
            exc, _ = catch(config(labels).get_model_index)
            self.assertEqual(str(exc), expected)

    def test_no_partial_dict_escapes(self):
        # A failure releases the dict built so far and everything in it.
        class Tracked(object):
            alive = 0

            def __init__(self):
                Tracked.alive += 1

            def __del__(self):
                Tracked.alive -= 1

        labels = [Tracked(), Tracked(), ['unhashable']]
        obj = config(labels)
        for name, _, _ in MAPPINGS:
            catch(getattr(obj, name))
        gc.collect()
        del labels[:]
        obj = None
        gc.collect()
        self.assertEqual(Tracked.alive, 0)

    def test_base_class_raises_not_implemented(self):
        for name, tb_name, lines in MAPPINGS:
            exc, tb = catch(getattr(Base(), name))
            self.assertIs(type(exc), NotImplementedError)
            self.assertEqual(exc.args, ())
            self.assertEqual(str(exc), '')
            self.assertEqual(native_entries(tb), [(lines['call'], tb_name), (7, GTC)])
        exc, tb = catch(Base().get_train_classes)
        self.assertIs(type(exc), NotImplementedError)
        self.assertEqual(native_entries(tb), [(7, GTC)])


class ArgumentBindingTest(unittest.TestCase):
    """Both call forms, and every wrong one, for all three methods."""

    METHODS = [
        ('get_train_classes', GTC, 6),
        ('get_model_index', GMI, 15),
        ('get_model_confidence', GMC, 26),
    ]

    def setUp(self):
        self.obj = config(['a'])

    def cases(self, obj):
        count = '%s() takes exactly 1 positional argument (%d given)'
        twice = "%s() got multiple values for keyword argument 'self'"
        unexpected = "%s() got an unexpected keyword argument '%s'"
        not_strings = '%s() keywords must be strings'
        return [
            # (args, kwargs, message template and its extra values)
            ((), {}, (count, 0)),
            ((obj, 1), {}, (count, 2)),
            ((obj, 1), {'x': 1}, (count, 2)),           # count before any keyword
            ((obj, 1), {'self': obj}, (count, 2)),
            ((), {'x': 1}, (count, 0)),
            ((), {1: obj}, (count, 0)),
            ((obj,), {'self': obj}, (twice,)),
            ((obj,), {u'self': obj}, (twice,)),
            ((obj,), {'x': 1}, (unexpected, 'x')),
            ((), {'self': obj, 'x': 1}, (unexpected, 'x')),
            ((obj,), {u'x': 1}, (unexpected, 'x')),
            ((obj,), {u'\xe9t\xe9': 1}, (unexpected, '?t?')),
            ((obj,), {1: 2}, (not_strings,)),
            ((), {'self': obj, 2: 1}, (not_strings,)),
        ]

    def test_wrong_calls_of_the_method_objects(self):
        for name, tb_name, line in self.METHODS:
            method = Base.__dict__[name]
            for args, kwargs, expected in self.cases(self.obj):
                exc, tb = catch_call(method, args, kwargs)
                template = expected[0]
                message = template % ((name,) + expected[1:])
                self.assertIs(type(exc), TypeError, (name, args, kwargs, exc))
                self.assertEqual(str(exc), message, (name, args, kwargs))
                self.assertEqual(native_entries(tb), [(line, tb_name)])

    def test_wrong_calls_through_an_instance(self):
        obj = Base()
        for name, tb_name, line in self.METHODS:
            bound = getattr(obj, name)
            for args, kwargs, message in [
                    ((1,), {}, '%s() takes exactly 1 positional argument (2 given)'),
                    ((1,), {'k': 1}, '%s() takes exactly 1 positional argument (2 given)'),
                    ((), {'self': 1}, "%s() got multiple values for keyword argument 'self'"),
                    ((), {'k': 1}, "%s() got an unexpected keyword argument 'k'")]:
                exc, tb = catch(bound, *args, **kwargs)
                self.assertEqual(str(exc), message % name)
                self.assertEqual(native_entries(tb), [(line, tb_name)])

    def test_accepted_call_forms(self):
        class StrKey(str):
            pass
        obj = self.obj
        for name, _, _ in self.METHODS[1:]:
            method = Base.__dict__[name]
            expected = getattr(obj, name)()
            for args, kwargs in [((obj,), {}), ((obj,), {}), ((), {'self': obj}),
                                 ((), {u'self': obj}), ((), {StrKey('self'): obj})]:
                self.assertEqual(method(*args, **kwargs), expected)
            self.assertEqual(getattr(obj, name)(**{}), expected)
        # get_train_classes binds the same way and then raises.
        for args, kwargs in [((obj,), {}), ((), {'self': obj}), ((obj,), {})]:
            exc, tb = catch_call(Base.__dict__['get_train_classes'], args, kwargs)
            self.assertIs(type(exc), NotImplementedError)
            self.assertEqual(native_entries(tb), [(7, GTC)])


class PlainConfig:
    """The same job written in Python, the reference for every result."""

    def get_train_classes(self):
        raise NotImplementedError

    def get_model_index(self):
        train_classes = self.get_train_classes()
        d = {}
        for i in range(len(train_classes)):
            d[train_classes[i]] = i
        return d

    def get_model_confidence(self):
        train_classes = self.get_train_classes()
        d = {}
        for i in range(len(train_classes)):
            d[train_classes[i]] = 0.5
        return d


def outcome(func):
    try:
        result = func()
    except Exception as e:
        return ('raised', type(e))
    return ('result', [(type(k), k, v) for k, v in result.items()])


class DifferentialTest(unittest.TestCase):

    POOL = [0, 1, 2, 1.0, True, False, 0.0, 'a', 'b', u'a', u'\xe9', (1, 2), (1, 2.0),
            None, 10 ** 20, -1, 'longer label', frozenset([1]), [1], {}]

    def random_sequences(self, rng, count):
        for _ in range(count):
            labels = [rng.choice(self.POOL) for _ in range(rng.randint(0, 12))]
            kind = rng.randint(0, 5)
            if kind == 0:
                yield labels
            elif kind == 1:
                yield tuple(labels)
            elif kind == 2:
                yield ''.join(rng.choice('abcabc\x00') for _ in labels)
            elif kind == 3:
                yield dict(enumerate(labels))
            elif kind == 4:
                yield ClassicSeq(labels)
            else:
                yield dict((i + rng.randint(0, 1), v) for i, v in enumerate(labels))

    def test_same_results_as_plain_python(self):
        rng = random.Random(1234)
        for labels in self.random_sequences(rng, 800):
            native = config(labels)

            class Plain(PlainConfig):
                def get_train_classes(self):
                    return labels
            plain = Plain()
            for name in ('get_model_index', 'get_model_confidence'):
                self.assertEqual(outcome(getattr(native, name)),
                                 outcome(getattr(plain, name)), (name, labels))


class MappingReferenceCountTest(unittest.TestCase):

    def test_success_and_failure_paths_keep_counts(self):
        labels = ['r1', 'r2', ('r', 3), 'r1']
        obj = config(labels)
        empty = config([])
        failing = [config(None), config([['x']]), config({7: 'a'}), config(Lying()),
                   config_from(raising_override), Base()]
        half = obj.get_model_confidence()['r1']
        method = Base.__dict__['get_model_index']
        watched = labels + [labels, obj, half, method] + failing

        def action():
            obj.get_model_index()
            obj.get_model_confidence()
            empty.get_model_index()
            method(self=obj)
            for bad in failing:
                for name in ('get_model_index', 'get_model_confidence'):
                    try:
                        getattr(bad, name)()
                    except Exception:
                        pass
            for args, kwargs in [((), {}), ((obj, 1), {}), ((obj,), {'self': obj}),
                                 ((obj,), {'x': 1}), ((obj,), {1: 1})]:
                try:
                    method(*args, **kwargs)
                except TypeError:
                    pass
            sys.exc_clear()

        assert_refcounts_steady(self, watched, action)


if __name__ == '__main__':
    unittest.main()
