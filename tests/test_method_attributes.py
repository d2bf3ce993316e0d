"""Attributes of the method objects, side by side with a Python function."""
import gc
import sys
import textwrap
import unittest

import tavolen
from tavolen_test_support import assert_refcounts_steady, catch, run_fresh

Base = tavolen.tavolen
NAMES = ('get_train_classes', 'get_model_index', 'get_model_confidence')


class Reference:
    def get_model_index(self):
        pass


def reference_function():
    return Reference.__dict__['get_model_index']


def reset_reference():
    f = reference_function()
    f.__dict__ = {}
    f.__doc__ = f.__defaults__ = None
    f.__name__, f.__module__ = 'get_model_index', __name__


def method(name='get_model_index'):
    return Base.__dict__[name]


def attempt(action):
    """('ok', None) or (exception type, message)."""
    try:
        action()
    except Exception as e:
        return (type(e), str(e))
    return ('ok', None)


class Doomed(object):
    seen = []


def doomed_subclass(base):
    """A value whose finaliser reads back the attribute it was stored in."""
    class DoomedValue(base):
        def __del__(self):
            Doomed.seen.append(getattr(self.owner, self.attr))
    return DoomedValue


class AttributeTestCase(unittest.TestCase):
    """Puts every method object's attributes back after each test."""

    def setUp(self):
        self.saved = dict((n, (m.__name__, m.__qualname__, m.__module__))
                          for n, m in Base.__dict__.items() if n in NAMES)

    def tearDown(self):
        for name, (plain, qualname, module) in self.saved.items():
            m = method(name)
            m.__name__, m.__qualname__, m.__module__ = plain, qualname, module
            m.__doc__ = m.__defaults__ = m.__kwdefaults__ = m.__annotations__ = None
            m.__dict__ = {}


class SideBySideTest(AttributeTestCase):
    """For every attribute both kinds of function have."""

    class Str(str):
        pass

    class Dict(dict):
        pass

    class Tuple(tuple):
        pass

    # attribute, values to assign (accepted or refused alike by both)
    SHARED = [
        ('__doc__', ['text', u'uni', 5, None]),
        ('func_doc', ['text', None]),
        ('__name__', ['renamed', Str('sub'), u'uni', 5, None]),
        ('func_name', ['renamed', u'uni']),
        ('__dict__', [{'k': 1}, Dict(), [], None]),
        ('func_dict', [{}, ()]),
        ('__defaults__', [(1,), Tuple(), None, [1], {}]),
        ('func_defaults', [(), [1]]),
        ('__module__', ['elsewhere', 5, None]),
    ]

    def test_same_reads_after_the_same_assignments(self):
        for attr, values in self.SHARED:
            for value in values:
                ours, theirs = method(), reference_function()
                results = [attempt(lambda: setattr(f, attr, value)) for f in (ours, theirs)]
                self.assertEqual(results[0], results[1], (attr, value))
                self.assertEqual(getattr(ours, attr), getattr(theirs, attr), (attr, value))
                self.tearDown()
                reset_reference()

    def test_same_deletions(self):
        for attr in ('__doc__', '__name__', '__dict__', '__defaults__', '__module__'):
            ours, theirs = method(), reference_function()
            results = [attempt(lambda: delattr(f, attr)) for f in (ours, theirs)]
            self.assertEqual(results[0], results[1], attr)
            self.assertEqual(getattr(ours, attr) is None, getattr(theirs, attr) is None, attr)
            self.tearDown()
            reset_reference()

    def test_read_only_rows_differ_from_python_functions(self):
        # Read-only rows are refused by the host's attribute machinery with
        # AttributeError; a Python function says TypeError for some of them
        # and lets __code__ be assigned.
        for attr in ('__globals__', 'func_globals', '__closure__', 'func_closure',
                     '__code__', 'func_code', '__self__'):
            for action in (lambda: setattr(method(), attr, None),
                           lambda: delattr(method(), attr)):
                exc_type, message = attempt(action)
                self.assertIs(exc_type, AttributeError, attr)
                self.assertIn("'%s'" % attr, message)


class ReadTest(AttributeTestCase):

    def test_plain_reads(self):
        for name in NAMES:
            m = method(name)
            self.assertIsNone(m.__doc__)
            self.assertIsNone(m.func_doc)
            self.assertEqual(m.__name__, name)
            self.assertEqual(m.func_name, name)
            self.assertEqual(m.__qualname__, 'tavolen.' + name)
            # __self__ reports the closure, which a native method does not have.
            self.assertIsNone(m.__self__)
            self.assertIsNone(m.__closure__)
            self.assertIsNone(m.func_closure)
            self.assertIs(m.__globals__, tavolen.__dict__)
            self.assertIs(m.func_globals, tavolen.__dict__)
            self.assertEqual(m.__code__.co_name, name)
            self.assertIs(m.func_code, m.__code__)
            self.assertIsNone(m.__defaults__)
            self.assertIsNone(m.func_defaults)
            self.assertIsNone(m.__kwdefaults__)
            self.assertEqual(m.__module__, 'tavolen')

    def test_lazily_made_values_are_cached(self):
        m = method()
        for attr in ('__name__', '__dict__', '__annotations__'):
            self.assertIs(getattr(m, attr), getattr(m, attr), attr)
        self.assertIs(m.func_dict, m.__dict__)
        self.assertIs(m.func_name, m.__name__)
        self.assertEqual(m.__annotations__, {})


class WriteTest(AttributeTestCase):

    def test_refused_values_leave_the_field(self):
        m = method()
        cases = [
            ('__name__', u'uni', '__name__ must be set to a string object'),
            ('__name__', None, '__name__ must be set to a string object'),
            ('__qualname__', 5, '__qualname__ must be set to a string object'),
            ('__qualname__', u'uni', '__qualname__ must be set to a string object'),
            ('__dict__', [], "setting function's dictionary to a non-dict"),
            ('__defaults__', [1], '__defaults__ must be set to a tuple object'),
            ('__kwdefaults__', (), '__kwdefaults__ must be set to a dict object'),
            ('__kwdefaults__', [], '__kwdefaults__ must be set to a dict object'),
            ('__annotations__', [], '__annotations__ must be set to a dict object'),
            ('__annotations__', (), '__annotations__ must be set to a dict object'),
        ]
        for attr, value, message in cases:
            before = getattr(m, attr)
            self.assertEqual(attempt(lambda: setattr(m, attr, value)), (TypeError, message))
            self.assertIs(getattr(m, attr), before, attr)
        for attr, message in [('__name__', '__name__ must be set to a string object'),
                              ('__qualname__', '__qualname__ must be set to a string object'),
                              ('__dict__', "function's dictionary may not be deleted")]:
            self.assertEqual(attempt(lambda: delattr(m, attr)), (TypeError, message))

    def test_doc(self):
        m = method()
        m.__doc__ = 'documented'
        self.assertEqual((m.__doc__, m.func_doc), ('documented', 'documented'))
        del m.func_doc
        self.assertEqual((m.__doc__, m.func_doc), (None, None))

    def test_assigned_name_does_not_change_the_definition_name(self):
        class Name(str):
            pass
        m = method()
        m.__name__ = Name('renamed')
        self.assertEqual(m.__name__, 'renamed')
        self.assertEqual(m.__reduce__(), 'get_model_index')
        exc, _ = catch(m)
        self.assertEqual(str(exc), 'get_model_index() takes exactly 1 positional argument '
                                   '(0 given)')

    def test_qualname_shows_in_the_text_form(self):
        m = method()
        m.__qualname__ = 'Other.name'
        self.assertEqual(repr(m), '<function Other.name at %s>' % hex(id(m)))
        self.assertEqual(str(m), repr(m))

    def test_dict_and_attributes(self):
        m = method()
        m.custom = 42
        self.assertEqual(m.__dict__, {'custom': 42})
        replacement = {'other': 1}
        m.__dict__ = replacement
        self.assertIs(m.__dict__, replacement)
        self.assertEqual(m.other, 1)
        self.assertFalse(hasattr(m, 'custom'))

    def test_defaults(self):
        m = method()
        m.__defaults__ = (1,)
        self.assertEqual((m.__defaults__, m.func_defaults), ((1,), (1,)))
        del m.__defaults__
        self.assertIsNone(m.__defaults__)
        m.__kwdefaults__ = {}
        self.assertEqual(m.__kwdefaults__, {})
        m.__kwdefaults__ = None
        self.assertIsNone(m.__kwdefaults__)
        del m.__kwdefaults__
        self.assertIsNone(m.__kwdefaults__)

    def test_annotations_renewed_after_none(self):
        m = method()
        first = m.__annotations__
        first['x'] = 1
        m.__annotations__ = None
        second = m.__annotations__
        self.assertEqual(second, {})
        self.assertIsNot(second, first)
        del m.__annotations__
        self.assertIsNot(m.__annotations__, second)
        given = {'y': 2}
        m.__annotations__ = given
        self.assertIs(m.__annotations__, given)

    def test_module_member(self):
        m = method()
        marker = object()
        m.__module__ = marker
        self.assertIs(m.__module__, marker)
        del m.__module__
        self.assertIsNone(m.__module__)

    def test_finaliser_of_the_old_value_sees_the_new_one(self):
        m = method()
        cases = [
            ('__doc__', object, 'new doc'),
            ('__name__', str, 'new_name'),
            ('__qualname__', str, 'New.qualname'),
            ('__dict__', dict, {'fresh': 1}),
            ('__defaults__', tuple, (9,)),
            ('__kwdefaults__', dict, {'k': 9}),
            ('__annotations__', dict, {'a': 9}),
            ('__module__', object, 'new_module'),
        ]
        for attr, base, new in cases:
            old = doomed_subclass(base)('old') if base is str else doomed_subclass(base)()
            old.owner, old.attr = m, attr
            setattr(m, attr, old)
            del old
            del Doomed.seen[:]
            setattr(m, attr, new)
            self.assertEqual(Doomed.seen, [new], attr)


class ReduceAndTextTest(AttributeTestCase):

    def test_reduce(self):
        for name in NAMES:
            m = method(name)
            self.assertEqual(m.__reduce__(), name)
            self.assertEqual(m.__reduce__(1, 2), name)
            exc_type, message = attempt(lambda: m.__reduce__(protocol=2))
            self.assertIs(exc_type, TypeError)
            self.assertEqual(message, '__reduce__() takes no keyword arguments')

    def test_text_forms(self):
        texts = set()
        for name in NAMES:
            m = method(name)
            self.assertEqual(repr(m), '<function tavolen.%s at %s>' % (name, hex(id(m))))
            texts.add(repr(m))
        self.assertEqual(len(texts), 3)
        m = method()
        m.__qualname__ = 'q' * 300
        self.assertEqual(repr(m), '<function %s at %s>' % ('q' * 300, hex(id(m))))


class LazyDictTest(unittest.TestCase):

    def test_collector_running_while_the_dict_is_made(self):
        # Making the dict can run the collector, whose weak-reference callback
        # reads the same attribute first: its dict must be the one kept.
        for attr in ('__dict__', '__annotations__'):
            code, out, err = run_fresh(textwrap.dedent('''
                import gc, sys, weakref, tavolen
                m = tavolen.tavolen.__dict__['get_model_index']
                seen = []
                def callback(ref):
                    d = getattr(m, %r)
                    d['from_callback'] = 1
                    seen.append(d)
                class Cycle(object):
                    pass
                gc.disable()
                c = Cycle()
                c.me = c
                probe = weakref.ref(c, callback)
                del c
                drain = [{} for _ in range(100)]   # empties the dict free list
                gc.set_threshold(1)
                gc.enable()
                got = getattr(m, %r)
                gc.set_threshold(700)
                assert seen, 'the collector did not run'
                print(repr((got is seen[0], got.get('from_callback'),
                            sys.getrefcount(seen[0]) - 4)))  # seen, m, got, argument
            ''' % (attr, attr)))
            self.assertEqual(code, 0, err)
            self.assertEqual(out.strip(), '(True, 1, 0)', (attr, out))


class AttributeReferenceCountTest(AttributeTestCase):

    def test_reads_and_writes_keep_counts(self):
        m = method()
        values = ['doc text', 'a_name', (1, 2), {'k': 1}, {'a': 1}, 'mod']
        watched = [m, tavolen.__dict__, m.__code__] + values

        def action():
            for attr in ('__doc__', 'func_doc', '__name__', '__qualname__', '__self__',
                         '__dict__', '__globals__', '__closure__', '__code__',
                         '__defaults__', '__kwdefaults__', '__annotations__', '__module__'):
                getattr(m, attr)
            m.__doc__ = values[0]
            m.__name__ = values[1]
            m.__defaults__ = values[2]
            m.__kwdefaults__ = values[3]
            m.__annotations__ = values[4]
            m.__module__ = values[5]
            for attr in ('__doc__', '__defaults__', '__kwdefaults__', '__annotations__',
                         '__module__'):
                delattr(m, attr)
            for bad in [('__name__', 5), ('__dict__', []), ('__defaults__', [])]:
                try:
                    setattr(m, *bad)
                except TypeError:
                    pass
            repr(m)
            m.__reduce__()
            sys.exc_clear()

        assert_refcounts_steady(self, watched, action)
        gc.collect()


if __name__ == '__main__':
    unittest.main()
