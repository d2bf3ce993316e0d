"""The class tavolen as its users see it: the class itself, the two
mappings, what sequences they accept, how the methods bind their argument and
how they fail."""
import gc
import random
import sys
import unittest
import weakref

import tavolen
from tavolen_test_support import ClassicSeq, LINES, METHOD_NAMES as NAMES, PY3, PlainConfig
from tavolen_test_support import TestCase, assert_refcounts_steady, catch, catch_call, config
from tavolen_test_support import MEMORY_IN_USE, MEMORY_UNMEASURED, exc_clear, native_entries
from tavolen_test_support import plain_subclass, run_fresh, twin_class

Base = tavolen.tavolen
GTC = 'tavolen.tavolen.get_train_classes'
GMI = 'tavolen.tavolen.get_model_index'
GMC = 'tavolen.tavolen.get_model_confidence'

# Per mapping method: its traceback name and the lines of its failure points.
MAPPINGS = [
    ('get_model_index', GMI, LINES['get_model_index']),
    ('get_model_confidence', GMC, LINES['get_model_confidence']),
]

RANGE = range if PY3 else xrange  # noqa: F821 (xrange is Python 2's)
# From 3.9 the interpreter itself refuses a keyword that is not a str before
# a vector call reaches the callee; a call through __call__ still hands the
# dict over as given.
INTERPRETER_REFUSES_KEYS = sys.version_info >= (3, 9)

# 3.13's class statement records where its source is; a class without
# source has neither.
SOURCE_ONLY_NAMES = ('__firstlineno__', '__static_attributes__')
VALID_VERSION_TAG = 1 << 19


def config_from(override):
    class Config(Base):
        get_train_classes = override
    return Config()


def plain_loop(labels, value=None):
    """The dict a mapping stands for, made by the Python loop itself."""
    d = {}
    for i in range(len(labels)):
        d[labels[i]] = i if value is None else value
    return d


def attempt(action, *args):
    """('ok', None) or (exception type, message)."""
    try:
        action(*args)
    except Exception as e:
        return (type(e), str(e))
    return ('ok', None)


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


def shrinking_list():
    labels = []
    labels.extend([ShrinkingLabel(labels, 'a'), 'b', 'c'])
    return labels


def plain_config(labels):
    return plain_subclass(lambda self: labels)()


def plain_config_from(override):
    return plain_subclass(override)()


class ClassTest(TestCase):
    """On Python 3 the class is what its Python source would make."""

    def test_construction_as_the_python_class(self):
        twin = twin_class()
        for args, kwargs in [((), {}), ((1,), {}), ((), {'x': 1})]:
            ours = attempt(lambda: Base(*args, **kwargs))
            self.assertEqual(ours, attempt(lambda: twin(*args, **kwargs)), (args, kwargs))
        self.assertIs(Base().__class__, Base)

    @unittest.skipUnless(PY3, 'a classic class on Python 2')
    def test_an_ordinary_class(self):
        twin = twin_class()
        self.assertIs(type(Base), type)
        self.assertEqual(Base.__mro__, (Base, object))
        for attr in ('__name__', '__qualname__', '__module__', '__doc__', '__bases__',
                     '__basicsize__', '__itemsize__', '__dictoffset__', '__weakrefoffset__'):
            self.assertEqual(getattr(Base, attr), getattr(twin, attr), attr)
        # Less the bit that says the attribute cache has seen the type.
        self.assertEqual(Base.__flags__ & ~VALID_VERSION_TAG, twin.__flags__ & ~VALID_VERSION_TAG)
        self.assertEqual((Base.__module__, Base.__qualname__, Base.__doc__),
                         ('tavolen', 'tavolen', None))
        # Everything else is object's, as for the Python class.
        for attr in ('__new__', '__init__', '__repr__', '__eq__', '__hash__', '__reduce_ex__',
                     '__getattribute__', '__setattr__'):
            self.assertIs(getattr(Base, attr), getattr(object, attr), attr)
            self.assertIs(getattr(twin, attr), getattr(object, attr), attr)

    @unittest.skipUnless(PY3, 'the namespace of a classic class on Python 2')
    def test_namespace_as_the_python_class(self):
        twin = twin_class()
        twin_names = [n for n in twin.__dict__ if n not in SOURCE_ONLY_NAMES]
        self.assertEqual(list(Base.__dict__), twin_names)
        self.assertEqual(sorted(dir(Base)),
                         sorted(n for n in dir(twin) if n not in SOURCE_ONLY_NAMES))
        self.assertEqual([n for n in dir(Base) if not n.startswith('_')], sorted(NAMES))
        for name in ('__module__', '__doc__'):
            self.assertEqual(Base.__dict__[name], twin.__dict__[name], name)
        for name in ('__dict__', '__weakref__'):
            self.assertIs(type(Base.__dict__[name]), type(twin.__dict__[name]), name)
            self.assertIs(Base.__dict__[name].__objclass__, Base, name)
        for name in NAMES:
            self.assertEqual(type(Base.__dict__[name]).__name__, 'native_function_or_method')

    @unittest.skipUnless(PY3, 'new-style bases need a new-style class')
    def test_instances_have_the_plain_layout(self):
        twin = twin_class()
        obj = Base()
        obj.note = 1
        self.assertEqual(obj.__dict__, {'note': 1})
        self.assertIs(weakref.ref(obj)(), obj)
        self.assertEqual(sys.getsizeof(obj), sys.getsizeof(twin()))
        builtins = [object, int, float, complex, str, bytes, bytearray, tuple, list, dict,
                    set, frozenset, Exception]

        def labels(self):
            return ['x']
        for builtin in builtins:
            for bases in ((Base, builtin), (builtin, Base)):
                namespace = {'get_train_classes': labels}
                ours = attempt(type, 'Mixed', bases, namespace)
                twin_bases = tuple(twin if b is Base else b for b in bases)
                self.assertEqual(ours, attempt(type, 'Mixed', twin_bases, namespace), bases)
                if ours[0] != 'ok':
                    continue
                mixed = type('Mixed', bases, namespace)()
                self.assertIsInstance(mixed, builtin)
                self.assertEqual(mixed.get_model_index(), {'x': 0}, bases)
                self.assertEqual(mixed.get_model_confidence(), {'x': 0.5}, bases)


class MappingResultsTest(TestCase):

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
            (RANGE(3), {0: 0, 1: 1, 2: 2}),
            (ClassicSeq(['m', 'n']), {'m': 0, 'n': 1}),
            (bytearray(b'hi'), {104: 0, 105: 1}),
            # Items of bytes: ints on Python 3, one-byte strings on 2.
            (b'hi', {104: 0, 105: 1} if PY3 else {'h': 0, 'i': 1}),
        ]
        for labels, expected in cases:
            obj = config(labels)
            index, confidence = obj.get_model_index(), obj.get_model_confidence()
            self.assertEqual(index, expected, repr(labels))
            self.assertEqual(confidence, dict.fromkeys(expected, 0.5), repr(labels))
            # In the order the Python loop leaves, too.
            self.assertEqual(list(index.items()), list(plain_loop(labels).items()),
                             repr(labels))
            self.assertEqual(list(confidence.items()),
                             list(plain_loop(labels, 0.5).items()), repr(labels))

    def test_labels_of_any_kind_in_insertion_order(self):
        labels = ['b', b'b', 2, 'a', 2.0, (1,), None, u'b', 10 ** 30, frozenset()]
        index = config(labels).get_model_index()
        self.assertEqual(list(index.items()), list(plain_loop(labels).items()))
        confidence = config(labels).get_model_confidence()
        self.assertEqual(list(confidence.items()), list(plain_loop(labels, 0.5).items()))
        if PY3:
            # str and bytes are different keys; 2 and 2.0 one, kept as 2; each
            # key where it was first stored, with its last position.
            self.assertEqual(list(index.items()),
                             [('b', 7), (b'b', 1), (2, 4), ('a', 3), ((1,), 5), (None, 6),
                              (10 ** 30, 8), (frozenset(), 9)])
            self.assertIs(type(list(index)[2]), int)
            self.assertEqual(list(confidence), list(index))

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
        # A native method without arguments.
        builtin_obj.get_train_classes = ['b'].copy if PY3 else ['b'].__iter__().next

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


class MappingFailuresTest(TestCase):

    def check_failure(self, obj, exc_type, point, message=None, plain=None):
        for name, tb_name, lines in MAPPINGS:
            exc, tb = catch(getattr(obj, name))
            self.assertIs(type(exc), exc_type, '%s: %r' % (name, exc))
            if message is not None:
                self.assertEqual(str(exc), message)
            self.assertEqual(native_entries(tb)[-1:], [(lines[point], tb_name)])
            if plain is not None:
                # Word for word what the Python class raises.
                plain_exc, _ = catch(getattr(plain, name))
                self.assertEqual((type(exc), str(exc)), (type(plain_exc), str(plain_exc)),
                                 name)

    def test_failure_points(self):
        # (override, or what makes the labels; exception, point, own message)
        cases = [
            (raising_override, None, ValueError, 'call', 'from override'),
            (two_param_override, None, TypeError, 'call', None),
            (None, lambda: None, TypeError, 'size', None),
            (None, generator, TypeError, 'size', None),
            (None, lambda: 5, TypeError, 'size', None),
            (None, lambda: set(['a']), TypeError, 'items', None),
            (None, lambda: {5: 'a'}, KeyError, 'items', None),
            (None, Lying, IndexError, 'items', 'only one item'),
            (None, lambda: [['list']], TypeError, 'items', "unhashable type: 'list'"),
            (None, lambda: [BadHash()], ZeroDivisionError, 'items', 'no hash'),
            (None, lambda: [BadEq(), BadEq()], ArithmeticError, 'items', 'no eq'),
        ]
        for override, make, exc_type, point, message in cases:
            if override is not None:
                obj, plain = config_from(override), plain_config_from(override)
            else:
                obj, plain = config(make()), plain_config(make())
            self.check_failure(obj, exc_type, point, message, plain)
        # The shrinking list is read through subscription once past its end.
        obj = config(shrinking_list())
        exc, tb = catch(obj.get_model_index)
        self.assertIs(type(exc), IndexError)
        self.assertEqual(native_entries(tb), [(LINES['get_model_index']['items'], GMI)])
        plain_exc, _ = catch(plain_config(shrinking_list()).get_model_index)
        self.assertEqual(str(exc), str(plain_exc))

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
            self.assertEqual(native_entries(tb),
                             [(lines['call'], tb_name), (LINES['get_train_classes']['call'], GTC)])
        exc, tb = catch(Base().get_train_classes)
        self.assertIs(type(exc), NotImplementedError)
        self.assertEqual(native_entries(tb), [(LINES['get_train_classes']['call'], GTC)])


def reference_function(self):
    """A Python function of the same parameter, to compare the interpreter's
    own refusals with."""


class ArgumentBindingTest(TestCase):
    """Both call forms, and every wrong one, for all three methods."""

    METHODS = [(name, 'tavolen.tavolen.' + name, LINES[name]['definition']) for name in NAMES]

    def setUp(self):
        self.obj = config(['a'])

    def cases(self, obj):
        count = '%s() takes exactly 1 positional argument (%d given)'
        twice = "%s() got multiple values for keyword argument 'self'"
        unexpected = "%s() got an unexpected keyword argument '%s'"
        not_strings = '%s() keywords must be strings'
        cases = [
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
            # Python 3 shows a keyword as given; Python 2 in its default encoding.
            ((obj,), {u'\xe9t\xe9': 1}, (unexpected, u'\xe9t\xe9' if PY3 else '?t?')),
            # Cut at 200 characters.
            ((obj,), {'k' * 300: 1}, (unexpected, 'k' * 200)),
            ((obj,), {u'\xe9' * 300: 1}, (unexpected, u'\xe9' * 200 if PY3 else '?' * 200)),
            ((obj,), {1: 2}, (not_strings,)),
            ((), {'self': obj, 2: 1}, (not_strings,)),
        ]
        if PY3:
            # bytes is no keyword on Python 3, not even b'self'.
            cases += [((obj,), {b'self': obj}, (not_strings,)),
                      ((), {b'self': obj}, (count, 0))]
        return cases

    def test_wrong_calls_of_the_method_objects(self):
        for name, tb_name, line in self.METHODS:
            method = Base.__dict__[name]
            for args, kwargs, expected in self.cases(self.obj):
                template = expected[0]
                message = template % ((name,) + expected[1:])
                str_keys = all(isinstance(k, str) for k in kwargs)
                # Straight, and through __call__, which takes the dict as given.
                for how, call in (('direct', method), ('__call__', method.__call__)):
                    what = (name, how, args, kwargs)
                    exc, tb = catch_call(call, args, kwargs)
                    self.assertIs(type(exc), TypeError, (what, exc))
                    if how == 'direct' and INTERPRETER_REFUSES_KEYS and not str_keys:
                        # Refused before the entry, as for any Python function.
                        python_exc, _ = catch_call(reference_function, args, kwargs)
                        self.assertEqual(str(exc), str(python_exc), what)
                        self.assertEqual(str(exc), 'keywords must be strings', what)
                        self.assertEqual(native_entries(tb), [], what)
                        continue
                    self.assertEqual(str(exc), message, what)
                    self.assertEqual(native_entries(tb), [(line, tb_name)], what)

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

    def test_written_out_positional_calls_refuse_wrong_counts(self):
        # With no keyword dict at all: `f(*args, **{})` hands the entry an
        # empty dict on Python 2, so it never reaches the entry's shortcut
        # for calls without keywords; these calls do, and the shortcut must
        # refuse them with the message and entry of any other wrong call.
        count = '%s() takes exactly 1 positional argument (%d given)'
        obj = Base()  # the base's own three methods, none overridden
        for name in NAMES:
            method = vars(Base)[name]
            bound = getattr(obj, name)
            entry = [(LINES[name]['definition'], 'tavolen.tavolen.' + name)]
            # (call, positional count the message reports)
            for call, given in [(lambda: method(), 0),
                                (lambda: method(obj, obj), 2),
                                (lambda: method(obj, 1, 2), 3),
                                (lambda: bound(1), 2),
                                (lambda: bound(1, 2), 3)]:
                exc, tb = catch(call)
                self.assertIs(type(exc), TypeError, (name, given, exc))
                self.assertEqual((str(exc), native_entries(tb)), (count % (name, given), entry),
                                 (name, given))

    def test_written_out_call_with_one_argument_binds_self(self):
        # The same shortcut binds exactly (self).
        obj, plain = config(['x', 'y', 'x']), PlainConfig()
        plain.get_train_classes = lambda: ['x', 'y', 'x']
        for name in ('get_model_index', 'get_model_confidence'):
            method = vars(Base)[name]
            expected = getattr(plain, name)()
            for call in (lambda: method(obj), lambda: getattr(obj, name)(),
                         lambda: method.__call__(obj)):
                self.assertEqual(call(), expected, name)

    def test_keyword_calls_keep_the_counts_of_what_they_pass(self):
        # The key, the value and the instance, whichever way the call reaches
        # the method (a direct call, __call__ with its keyword dict, a bound
        # method) and whether it binds or is refused. A key made at run time
        # is not interned, so a count left on it by the call shows.
        def fresh(text):
            return ''.join(list(text))  # equal to the literal, but an object of its own

        def outcome(call):
            try:
                call()
            except (TypeError, NotImplementedError):
                exc_clear()

        obj = config(['k', 'l'])
        for name in NAMES:
            method = vars(Base)[name]
            self_key, other_key, value = fresh('self'), fresh('colour'), fresh('blue')
            # (label, call) with the objects it passes
            calls = [
                ('direct self=', lambda: method(**{self_key: obj})),
                ('__call__ self=', lambda: method.__call__(**{self_key: obj})),
                ('direct extra', lambda: method(obj, **{other_key: value})),
                ('__call__ extra', lambda: method.__call__(obj, **{other_key: value})),
                ('__call__ twice', lambda: method.__call__(obj, **{self_key: obj})),
                ('bound extra', lambda: getattr(obj, name)(**{other_key: value})),
            ]
            for label, call in calls:
                watched = [self_key, other_key, value, obj, method]
                for _ in range(5):
                    outcome(call)
                before = [sys.getrefcount(o) for o in watched]
                for _ in range(200):
                    outcome(call)
                self.assertEqual([sys.getrefcount(o) for o in watched], before,
                                 '%s %s' % (name, label))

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
                self.assertEqual(method.__call__(*args, **kwargs), expected)
            self.assertEqual(getattr(obj, name)(**{}), expected)
        # get_train_classes binds the same way and then raises.
        for args, kwargs in [((obj,), {}), ((), {'self': obj}), ((obj,), {})]:
            exc, tb = catch_call(Base.__dict__['get_train_classes'], args, kwargs)
            self.assertIs(type(exc), NotImplementedError)
            self.assertEqual(native_entries(tb), [(LINES['get_train_classes']['call'], GTC)])


def outcome(func):
    try:
        result = func()
    except Exception as e:
        return ('raised', type(e), str(e))
    return ('result', [(type(k), k, v) for k, v in result.items()])


class DifferentialTest(TestCase):

    POOL = [0, 1, 2, 1.0, True, False, 0.0, 'a', 'b', u'a', u'\xe9', (1, 2), (1, 2.0),
            None, 10 ** 20, -1, 'longer label', frozenset([1]), [1], {}]
    if PY3:
        # Keys of their own on Python 3 only (on 2 they are the str ones).
        POOL += [b'a', b'\xe9', bytearray(b'a')]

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
            plain = plain_config(labels)
            for name in ('get_model_index', 'get_model_confidence'):
                self.assertEqual(outcome(getattr(native, name)),
                                 outcome(getattr(plain, name)), (name, labels))


class MappingReferenceCountTest(TestCase):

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
            for call in (method, method.__call__):
                for args, kwargs in [((), {}), ((obj, 1), {}), ((obj,), {'self': obj}),
                                     ((obj,), {'x': 1}), ((obj,), {1: 1})]:
                    try:
                        call(*args, **kwargs)
                    except TypeError:
                        pass
            exc_clear()

        assert_refcounts_steady(self, watched, action, rounds=1000)


# Long label sequences read by general subscription (mappings used as
# sequences, which have no item slot: d[i] for each position), and a call
# that fails far into a list after making its position, each many times in
# a fresh interpreter. Positions past the small-int cache are new objects,
# so one left behind per read shows as memory.
LONG_LENGTH = 3000
LONG_CALLS = 100
LATE_FAILURES = 20000
LONG_SEQUENCES = '''
import collections, sys
import tavolen
''' + MEMORY_IN_USE + '''
class DictSub(dict):
    pass

def labels(kind):
    items = [(i, 'label%%d' %% (i %% 7)) for i in range(%d)]
    return {'dict': dict, 'dict_subclass': DictSub,
            'ordered_dict': collections.OrderedDict}[kind](items)

out = []
for kind in ('dict', 'dict_subclass', 'ordered_dict'):
    seq = labels(kind)
    class Config(tavolen.tavolen):
        def get_train_classes(self):
            return seq
    obj = Config()
    expected = dict((v, k) for k, v in sorted(seq.items()))
    for _ in range(5):
        assert obj.get_model_index() == expected, kind
        obj.get_model_confidence()
    before, unit = memory()
    for _ in range(%d):
        obj.get_model_index()
        obj.get_model_confidence()
    after, _ = memory()
    out.append('%%s %%d %%s %%d' %% (kind, after - before, unit, 2 * %d * len(seq)))

# A label that cannot be hashed far into a list: each call fails there,
# after making the position it reports.
failing = ['x%%d' %% i for i in range(300)] + [[]]
class Failing(tavolen.tavolen):
    def get_train_classes(self):
        return failing
obj = Failing()
def fail_once():
    try:
        obj.get_model_index()
    except TypeError:
        pass
for _ in range(5):
    fail_once()
before, unit = memory()
for _ in range(%d):
    fail_once()
after, _ = memory()
out.append('failing_late %%d %%s %%d' %% (after - before, unit, %d))
sys.stdout.write('|'.join(out))
''' % (LONG_LENGTH, LONG_CALLS, LONG_CALLS, LATE_FAILURES, LATE_FAILURES)


class MappingMemoryTest(TestCase):

    @unittest.skipIf(MEMORY_UNMEASURED, MEMORY_UNMEASURED)
    def test_long_sequences_and_late_failures_keep_memory_steady(self):
        status, out, err = run_fresh(LONG_SEQUENCES)
        self.assertEqual(status, 0, err)
        # One position left behind per read would be one block each where
        # blocks are counted; resident memory (Python 2) only shows the
        # millions of the long mappings.
        for line in out.split('|'):
            kind, growth, unit, reads = line.split()
            limit = int(reads) // 10 if unit == 'blocks' else 2 * 1024 * 1024
            self.assertLess(int(growth), limit, line)


if __name__ == '__main__':
    unittest.main()
