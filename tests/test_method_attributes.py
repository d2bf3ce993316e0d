"""Attributes of the method objects, side by side with a Python function."""
import copy
import gc
import sys
import textwrap
import unittest

import tavolen
from tavolen_test_support import LINES, METHOD_NAMES as NAMES, PY3, TestCase
from tavolen_test_support import assert_refcounts_steady, catch, exc_clear, native_entries
from tavolen_test_support import MEMORY_IN_USE, MEMORY_UNMEASURED, run_fresh, twin_class

Base = tavolen.tavolen
MISSING = object()

# The func_ spellings and __self__ are Python 2's; on Python 3 a function has
# none of them, and assigning one stores it in the function's __dict__.
PY2_ALIASES = ('func_doc', 'func_name', 'func_dict', 'func_globals', 'func_closure',
               'func_code', 'func_defaults')
if PY3:
    # What both kinds of function answer alike, before and after a write.
    COMPARED = ('__doc__', '__name__', '__qualname__', '__dict__', '__defaults__',
                '__kwdefaults__', '__annotations__', '__module__', '__closure__',
                '__self__') + PY2_ALIASES
else:
    COMPARED = ('__doc__', 'func_doc', '__name__', 'func_name', '__dict__', 'func_dict',
                '__defaults__', 'func_defaults', '__module__', '__closure__', 'func_closure')


# A Python function of its own, to change as the method object is changed.
REFERENCE = twin_class().__dict__['get_model_index']


def reference_function():
    return REFERENCE


def reset_reference():
    """The Python function as the method object starts: same names and module."""
    f = reference_function()
    f.__dict__ = {}
    f.__doc__ = f.__defaults__ = None
    f.__name__, f.__module__ = 'get_model_index', 'tavolen'
    if PY3:
        f.__qualname__ = 'tavolen.get_model_index'
        f.__kwdefaults__ = f.__annotations__ = None


def method(name='get_model_index'):
    return Base.__dict__[name]


def attempt(action):
    """('ok', None) or (exception type, message)."""
    try:
        action()
    except Exception as e:
        return (type(e), str(e))
    return ('ok', None)


def attempt_on(f, action):
    """attempt(), with the quoted type name of `f` in a message made neutral:
    the two kinds of function differ only in that."""
    result = attempt(action)
    if result[0] == 'ok':
        return result
    return (result[0], result[1].replace("'%s'" % type(f).__name__, "'<type>'"))


def snapshot(f):
    return [(attr, getattr(f, attr, MISSING)) for attr in COMPARED]


class Doomed(object):
    seen = []


def doomed_subclass(base):
    """A value whose finaliser reads back the attribute it was stored in."""
    class DoomedValue(base):
        def __del__(self):
            Doomed.seen.append(getattr(self.owner, self.attr))
    return DoomedValue


class AttributeTestCase(TestCase):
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
    if PY3:
        SHARED = [
            ('__doc__', ['text', u'uni', b'bytes', 5, None]),
            ('__name__', ['renamed', Str('sub'), u'uni', b'bytes', 5, None]),
            ('__qualname__', ['Other.name', Str('sub'), b'bytes', 5, None]),
            ('__dict__', [{'k': 1}, Dict(), [], None]),
            ('__defaults__', [(1,), Tuple(), None, [1], {}]),
            ('__kwdefaults__', [{'k': 1}, Dict(), None, (), []]),
            ('__annotations__', [{'return': 1}, Dict(), None, (), []]),
            ('__module__', ['elsewhere', 5, None]),
            ('__globals__', [{}, None]),
            ('__closure__', [(), None]),
            ('__self__', [5, None]),
            ('func_name', ['renamed']),
            ('func_doc', ['text']),
            ('func_dict', [{'k': 1}]),
            ('func_globals', [{}]),
            ('func_code', [None]),
            ('func_defaults', [(1,)]),
        ]
        DELETED = ('__doc__', '__name__', '__qualname__', '__dict__', '__defaults__',
                   '__kwdefaults__', '__annotations__', '__module__', '__globals__',
                   '__closure__', '__self__', 'func_name')
    else:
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
        DELETED = ('__doc__', '__name__', '__dict__', '__defaults__', '__module__')

    def setUp(self):
        AttributeTestCase.setUp(self)
        reset_reference()

    def test_same_reads_to_begin_with(self):
        self.assertEqual(snapshot(method()), snapshot(reference_function()))

    def test_same_reads_after_the_same_assignments(self):
        for attr, values in self.SHARED:
            for value in values:
                ours, theirs = method(), reference_function()
                # Each gets a value of its own: a shared dict would hide a difference.
                results = [attempt_on(f, lambda: setattr(f, attr, copy.copy(value)))
                           for f in (ours, theirs)]
                self.assertEqual(results[0], results[1], (attr, value))
                if attr != '__globals__':   # each has its own module's
                    self.assertEqual(getattr(ours, attr, MISSING),
                                     getattr(theirs, attr, MISSING), (attr, value))
                self.assertEqual(snapshot(ours), snapshot(theirs), (attr, value))
                self.tearDown()
                reset_reference()

    def test_same_deletions(self):
        for attr in self.DELETED:
            ours, theirs = method(), reference_function()
            results = [attempt_on(f, lambda: delattr(f, attr)) for f in (ours, theirs)]
            self.assertEqual(results[0], results[1], attr)
            self.assertEqual(getattr(ours, attr, None) is None,
                             getattr(theirs, attr, None) is None, attr)
            self.assertEqual(snapshot(ours), snapshot(theirs), attr)
            self.tearDown()
            reset_reference()

    def test_read_only_rows_differ_from_python_functions(self):
        if PY3:
            # __globals__ and __closure__ answer as a Python 3 function does;
            # __code__ too, though a function would take a new code object.
            for attr in ('__globals__', '__closure__', '__code__'):
                before = getattr(method(), attr)
                for action in (lambda: setattr(method(), attr, None),
                               lambda: setattr(method(), attr, before),
                               lambda: delattr(method(), attr)):
                    self.assertEqual(attempt(action), (AttributeError, 'readonly attribute'),
                                     attr)
                self.assertIs(getattr(method(), attr), before, attr)
            f = reference_function()
            self.assertEqual(attempt(lambda: setattr(f, '__code__', f.__code__)), ('ok', None))
            return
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
            self.assertEqual(m.__name__, name)
            self.assertEqual(m.__qualname__, 'tavolen.' + name)
            if PY3:
                for alias in PY2_ALIASES + ('__self__',):
                    self.assertFalse(hasattr(m, alias), alias)
                self.assertEqual(m.__annotations__, {})
                self.assertEqual(m.__dict__, {})
            else:
                self.assertIsNone(m.func_doc)
                self.assertEqual(m.func_name, name)
                # __self__ reports the closure, which a native method does not have.
                self.assertIsNone(m.__self__)
                self.assertIsNone(m.func_closure)
                self.assertIs(m.func_globals, tavolen.__dict__)
                self.assertIs(m.func_code, m.__code__)
                self.assertIsNone(m.func_defaults)
            self.assertIsNone(m.__closure__)
            self.assertIs(m.__globals__, tavolen.__dict__)
            self.assertEqual(m.__code__.co_name, name)
            self.assertIsNone(m.__defaults__)
            self.assertIsNone(m.__kwdefaults__)
            self.assertEqual(m.__module__, 'tavolen')

    @unittest.skipUnless(PY3, 'fields of Python 3 code objects')
    def test_code_fields_of_a_one_parameter_def(self):
        twin = twin_class()
        fields = ['co_argcount', 'co_kwonlyargcount']
        if sys.version_info >= (3, 8):
            fields.append('co_posonlyargcount')
        if sys.version_info >= (3, 11):
            fields.append('co_qualname')
        for name in NAMES:
            ours, theirs = method(name).__code__, twin.__dict__[name].__code__
            self.assertEqual([(f, getattr(ours, f)) for f in fields],
                             [(f, getattr(theirs, f)) for f in fields], name)
            self.assertEqual(ours.co_varnames[:1], ('self',))
            if sys.version_info >= (3, 11):
                self.assertEqual(ours.co_qualname, 'tavolen.' + name)

    def test_lazily_made_values_are_cached(self):
        m = method()
        for attr in ('__name__', '__dict__', '__annotations__'):
            self.assertIs(getattr(m, attr), getattr(m, attr), attr)
        if not PY3:
            self.assertIs(m.func_dict, m.__dict__)
            self.assertIs(m.func_name, m.__name__)
        self.assertEqual(m.__annotations__, {})


class WriteTest(AttributeTestCase):

    if PY3:
        REFUSED = [
            ('__name__', b'bytes', '__name__ must be set to a string object'),
            ('__name__', None, '__name__ must be set to a string object'),
            ('__qualname__', 5, '__qualname__ must be set to a string object'),
            ('__qualname__', b'bytes', '__qualname__ must be set to a string object'),
            ('__dict__', [], "__dict__ must be set to a dictionary, not a 'list'"),
            ('__dict__', None, "__dict__ must be set to a dictionary, not a 'NoneType'"),
        ]
        REFUSED_DELETIONS = [
            ('__name__', '__name__ must be set to a string object'),
            ('__qualname__', '__qualname__ must be set to a string object'),
            ('__dict__', 'cannot delete __dict__'),
        ]
        DOC_NAMES = ('__doc__',)
        DEFAULTS_NAMES = ('__defaults__',)
    else:
        REFUSED = [
            ('__name__', u'uni', '__name__ must be set to a string object'),
            ('__name__', None, '__name__ must be set to a string object'),
            ('__qualname__', 5, '__qualname__ must be set to a string object'),
            ('__qualname__', u'uni', '__qualname__ must be set to a string object'),
            ('__dict__', [], "setting function's dictionary to a non-dict"),
        ]
        REFUSED_DELETIONS = [
            ('__name__', '__name__ must be set to a string object'),
            ('__qualname__', '__qualname__ must be set to a string object'),
            ('__dict__', "function's dictionary may not be deleted"),
        ]
        DOC_NAMES = ('__doc__', 'func_doc')
        DEFAULTS_NAMES = ('__defaults__', 'func_defaults')
    REFUSED = REFUSED + [
        ('__defaults__', [1], '__defaults__ must be set to a tuple object'),
        ('__kwdefaults__', (), '__kwdefaults__ must be set to a dict object'),
        ('__kwdefaults__', [], '__kwdefaults__ must be set to a dict object'),
        ('__annotations__', [], '__annotations__ must be set to a dict object'),
        ('__annotations__', (), '__annotations__ must be set to a dict object'),
    ]

    def test_refused_values_leave_the_field(self):
        m = method()
        for attr, value, message in self.REFUSED:
            before = getattr(m, attr)
            self.assertEqual(attempt(lambda: setattr(m, attr, value)), (TypeError, message))
            self.assertIs(getattr(m, attr), before, attr)
        for attr, message in self.REFUSED_DELETIONS:
            before = getattr(m, attr)
            self.assertEqual(attempt(lambda: delattr(m, attr)), (TypeError, message))
            self.assertIs(getattr(m, attr), before, attr)

    def test_doc(self):
        m = method()
        m.__doc__ = 'documented'
        self.assertEqual([getattr(m, a) for a in self.DOC_NAMES],
                         ['documented'] * len(self.DOC_NAMES))
        delattr(m, self.DOC_NAMES[-1])
        self.assertEqual([getattr(m, a) for a in self.DOC_NAMES], [None] * len(self.DOC_NAMES))

    def test_assigned_names_do_not_change_the_definition_name(self):
        class Name(str):
            pass
        m = method()
        m.__name__ = Name('renamed')
        self.assertEqual(m.__name__, 'renamed')
        # Python 3 pickles by the qualified name, Python 2 by the definition's.
        self.assertEqual(m.__reduce__(), 'tavolen.get_model_index' if PY3 else 'get_model_index')
        m.__qualname__ = 'Other.qualname'
        exc, tb = catch(m)
        self.assertEqual(str(exc), 'get_model_index() takes exactly 1 positional argument '
                                   '(0 given)')
        self.assertEqual(native_entries(tb), [(LINES['get_model_index']['definition'],
                                                'tavolen.tavolen.get_model_index')])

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

    @unittest.skipUnless(PY3, 'Python 2 has these rows')
    def test_python2_names_are_plain_attributes(self):
        m = method()
        m.__self__ = 5
        m.func_name = 'other'
        self.assertEqual(m.__dict__, {'__self__': 5, 'func_name': 'other'})
        self.assertEqual(m.__name__, 'get_model_index')
        del m.__self__
        self.assertEqual(m.__dict__, {'func_name': 'other'})

    def test_defaults(self):
        m = method()
        m.__defaults__ = (1,)
        self.assertEqual([getattr(m, a) for a in self.DEFAULTS_NAMES],
                         [(1,)] * len(self.DEFAULTS_NAMES))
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
        # The interpreter's text for a method that takes no keywords; from
        # 3.11 it names the method's type.
        refusal = '__reduce__() takes no keyword arguments'
        if sys.version_info >= (3, 11):
            refusal = 'native_function_or_method.' + refusal
        for name in NAMES:
            m = method(name)
            expected = 'tavolen.' + name if PY3 else name
            self.assertEqual(m.__reduce__(), expected)
            self.assertEqual(m.__reduce__(1, 2), expected)
            exc_type, message = attempt(lambda: m.__reduce__(protocol=2))
            self.assertIs(exc_type, TypeError)
            self.assertEqual(message, refusal)

    @unittest.skipUnless(PY3, 'Python 2 reduces to the definition name')
    def test_reduce_follows_the_qualified_name(self):
        m = method()
        m.__qualname__ = 'Elsewhere.name'
        self.assertEqual(m.__reduce__(), 'Elsewhere.name')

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

    @unittest.skipUnless(PY3, 'Python 2 names are byte strings')
    def test_text_forms_of_any_qualified_name(self):
        # A Python function shows its qualified name whole, whatever it holds:
        # a lone surrogate has no UTF-8 form, and a NUL ends no text.
        def reference():
            pass
        m = method()
        for qualname in ('\udc80', 'a\udcffb', 'x\x00y', 'caf\xe9.\u20ac'):
            m.__qualname__ = reference.__qualname__ = qualname
            self.assertEqual(repr(m).replace(hex(id(m)), 'ADDR'),
                             repr(reference).replace(hex(id(reference)), 'ADDR'), ascii(qualname))


# For run_fresh: read_while_collecting(read, callback) calls read() when
# making a dict runs the collector (the dict free list emptied, the
# threshold at 1), which frees a cycle and so calls `callback` as a
# weak-reference callback first. The collector settings it changes are
# those of a fresh interpreter.
COLLECTING_READ = '''
import gc, sys, weakref, tavolen
m = tavolen.tavolen.__dict__['get_model_index']

class Cycle(object):
    pass

def read_while_collecting(read, callback):
    gc.disable()
    c = Cycle()
    c.me = c
    probe = weakref.ref(c, callback)
    del c
    drain = [{} for _ in range(100)]  # empties the dict free list
    gc.set_threshold(1)
    gc.enable()
    got = read()
    gc.set_threshold(700)
    return got
'''

# That race for the lazy __annotations__, lost again and again: a dict that
# the getter made and did not release would show as memory.
LOST_RACES = 20000
LOST_RACE = COLLECTING_READ + MEMORY_IN_USE + '''
def race():
    seen = []
    def callback(ref):
        seen.append(m.__annotations__)
    m.__annotations__ = None          # empty again: the next read makes a dict
    got = read_while_collecting(lambda: m.__annotations__, callback)
    return bool(seen) and got is seen[0]

for _ in range(200):
    race()
before, unit = memory()
raced = 0
for _ in range(%d):
    raced += race()
after, _ = memory()
sys.stdout.write('%%d %%d %%s' %% (raced, after - before, unit))
''' % LOST_RACES


class LazyDictTest(TestCase):

    def test_collector_running_while_the_dict_is_made(self):
        # Making the dict can run the collector, whose weak-reference callback
        # reads the same attribute first: its dict must be the one kept.
        for attr in ('__dict__', '__annotations__'):
            code, out, err = run_fresh(COLLECTING_READ + textwrap.dedent('''
                seen = []
                def callback(ref):
                    d = getattr(m, %r)
                    d['from_callback'] = 1
                    seen.append(d)
                got = read_while_collecting(lambda: getattr(m, %r), callback)
                assert seen, 'the collector did not run'
                print(repr((got is seen[0], got.get('from_callback'),
                            sys.getrefcount(seen[0]) - 4)))  # seen, m, got, argument
            ''' % (attr, attr)))
            self.assertEqual(code, 0, err)
            self.assertEqual(out.strip(), '(True, 1, 0)', (attr, out))

    @unittest.skipIf(MEMORY_UNMEASURED, MEMORY_UNMEASURED)
    def test_a_lost_race_leaves_no_dict_behind(self):
        # The lazy __annotations__ dict, when a collector callback fills the
        # field while the getter is making its own dict: the getter's own
        # dict must be released.
        status, out, err = run_fresh(LOST_RACE)
        self.assertEqual(status, 0, err)
        raced, growth, unit = out.split()
        raced, growth = int(raced), int(growth)
        # Where the collector runs inside the allocation (not from 3.12, which
        # runs it later), most rounds lose the race; a dict each would be
        # LOST_RACES blocks, or several MB.
        if unit == 'blocks':
            self.assertLess(growth, LOST_RACES // 20, out)
        else:
            self.assertLess(growth, 2 * 1024 * 1024, out)
        if sys.version_info < (3, 12):
            self.assertGreater(raced, LOST_RACES // 2, 'the race did not happen: %s' % out)


class AttributeReferenceCountTest(AttributeTestCase):

    def test_reads_and_writes_keep_counts(self):
        m = method()
        values = ['doc text', 'a_name', (1, 2), {'k': 1}, {'a': 1}, 'mod']
        watched = [m, tavolen.__dict__, m.__code__] + values
        reads = ('__doc__', '__name__', '__qualname__', '__dict__', '__globals__',
                 '__closure__', '__code__', '__defaults__', '__kwdefaults__',
                 '__annotations__', '__module__')
        if not PY3:
            reads += ('func_doc', '__self__')

        def action():
            for attr in reads:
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
            for bad in [('__name__', 5), ('__dict__', []), ('__defaults__', []),
                        ('__qualname__', b'b' if PY3 else 5)]:
                try:
                    setattr(m, *bad)
                except TypeError:
                    pass
            for attr in ('__code__', '__globals__'):
                try:
                    setattr(m, attr, None)
                except AttributeError:
                    pass
            repr(m)
            m.__reduce__()
            exc_clear()

        assert_refcounts_steady(self, watched, action, rounds=1000)
        gc.collect()


if __name__ == '__main__':
    unittest.main()
