"""How the method objects bind and are called, how they pickle and copy, and
their life with the collector and weak references."""
import copy
import pickle
import sys
import textwrap
import types
import unittest
import weakref

import tavolen
from tavolen_test_support import LINES, METHOD_NAMES as NAMES, PY3, PlainConfig, TestCase
from tavolen_test_support import catch, native_entries, run_fresh

Base = tavolen.tavolen


class Config(Base):
    def get_train_classes(self):
        return ['a', 'b']


# Config in plain Python: PlainConfig's functions show what Python 3
# functions do.
class PlainLabelled(PlainConfig):
    def get_train_classes(self):
        return ['a', 'b']


def attempt(action, *args):
    try:
        return ('ok', action(*args))
    except Exception as e:
        return (type(e), str(e))


def binding_kind(result, function, instance):
    """What a __get__ gave: the function itself, or a bound method of it."""
    if result is function:
        return 'the function'
    if type(result) is types.MethodType and result.__func__ is function:
        return ('bound', result.__self__ is instance)
    return ('other', type(result))


class BindingTest(TestCase):

    def test_read_through_an_instance_gives_a_bound_method(self):
        obj = Config()
        for name in NAMES[1:]:
            bound = getattr(obj, name)
            self.assertIs(type(bound), types.MethodType)
            if PY3:
                self.assertIs(bound.__self__, obj)
                self.assertIs(bound.__func__, Base.__dict__[name])
            else:
                self.assertIs(bound.im_self, obj)
                self.assertIs(bound.im_class, Config)
                self.assertIs(bound.im_func, Base.__dict__[name])
            self.assertEqual(bound, getattr(obj, name))
            self.assertEqual(hash(bound), hash(getattr(obj, name)))
            self.assertNotEqual(bound, getattr(Config(), name))

    def test_read_through_the_class_gives_an_unbound_method(self):
        if PY3:
            # No unbound methods: the object itself, from the class and a subclass.
            for name in NAMES:
                self.assertIs(getattr(Base, name), Base.__dict__[name])
                self.assertIs(getattr(Config, name), Base.__dict__[name]
                              if name != 'get_train_classes' else Config.__dict__[name])
        else:
            for name in NAMES:
                unbound = getattr(Base, name)
                self.assertIsNone(unbound.im_self)
                self.assertIs(unbound.im_class, Base)
                # The host checks the instance of an unbound call.
                self.assertRaises(TypeError, unbound, 5)
        self.assertEqual(Base.get_model_index(Config()), {'a': 0, 'b': 1})

    @unittest.skipUnless(PY3, 'Python 2 checks the instance of an unbound call')
    def test_any_instance_through_the_class(self):
        # As for a Python 3 function, the class does not check `self`: the
        # method itself fails, with its own entry.
        for name in NAMES[1:]:
            exc, tb = catch(getattr(Base, name), 5)
            twin_exc, _ = catch(getattr(PlainConfig, name), 5)
            self.assertEqual((type(exc), str(exc)), (type(twin_exc), str(twin_exc)), name)
            self.assertEqual(native_entries(tb), [(LINES[name]['call'],
                                                   'tavolen.tavolen.' + name)])

    def test_binding_slot_with_none_gives_an_unbound_method(self):
        method = Base.__dict__['get_model_index']
        for instance in (None,):
            unbound = method.__get__(instance, Config)
            if PY3:
                self.assertIs(unbound, method)
            else:
                self.assertIsNone(unbound.im_self)
                self.assertIs(unbound.im_class, Config)
        bound = method.__get__(Config(), Config)
        self.assertEqual(bound(), {'a': 0, 'b': 1})

    @unittest.skipUnless(PY3, 'unbound methods on Python 2')
    def test_get_forms_as_a_python_function(self):
        method = Base.__dict__['get_model_index']
        function = PlainConfig.__dict__['get_model_index']
        obj = Config()
        forms = [(None, Config), (obj,), (obj, None), (obj, Config), (obj, int), (None,),
                 (None, None), (5, int), (), (obj, Config, 1)]
        for args in forms:
            ours, theirs = attempt(method.__get__, *args), attempt(function.__get__, *args)
            if ours[0] == 'ok' and theirs[0] == 'ok':
                ours = binding_kind(ours[1], method, args[0])
                theirs = binding_kind(theirs[1], function, args[0])
            self.assertEqual(ours, theirs, args)

    def test_direct_call_takes_the_instance_from_the_arguments(self):
        method = Base.__dict__['get_model_confidence']
        self.assertEqual(method(Config()), {'a': 0.5, 'b': 0.5})
        self.assertEqual(method(self=Config()), {'a': 0.5, 'b': 0.5})

    def test_no_construction_from_python(self):
        method_type = type(Base.__dict__['get_model_index'])
        self.assertEqual(method_type.__name__, 'native_function_or_method')
        self.assertRaises(TypeError, method_type)
        # Not a base for other classes either.
        self.assertRaises(TypeError, type, 'Sub', (method_type,), {})

    def test_identity_hash_and_comparison(self):
        a = Base.__dict__['get_model_index']
        b = Base.__dict__['get_model_confidence']
        self.assertEqual(hash(a), hash(Base.__dict__['get_model_index']))
        self.assertNotEqual(a, b)
        self.assertEqual({a: 1}[Base.__dict__['get_model_index']], 1)


class SizeTest(TestCase):
    """The size a method object reports: its record and nothing more, as for
    any object of a fixed size, so memory tools (sys.getsizeof,
    tracemalloc-based reports) count it right."""

    def test_size_is_the_record_size(self):
        for name in NAMES:
            method = Base.__dict__[name]
            record = type(method).__basicsize__
            self.assertEqual(method.__sizeof__(), record, name)
            # getsizeof adds only the collector's header, the same for every
            # tracked object of this interpreter.
            header = sys.getsizeof([]) - [].__sizeof__()
            self.assertEqual(sys.getsizeof(method), record + header, name)

class PickleAndCopyTest(TestCase):
    """Pickling and copying go by reference, as for the Python class's functions."""

    def outcome(self, obj, protocol):
        try:
            return ('ok', pickle.loads(pickle.dumps(obj, protocol)))
        except Exception as e:
            return ('raised', type(e))

    def test_method_objects_pickle_by_reference(self):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            for name in NAMES:
                ours = self.outcome(Base.__dict__[name], protocol)
                theirs = self.outcome(PlainConfig.__dict__[name], protocol)
                # Python 2 pickles neither kind; Python 3 both, as themselves.
                self.assertEqual(ours[0], theirs[0], (protocol, name, ours, theirs))
                self.assertEqual(ours[0], 'ok' if PY3 else 'raised')
                if PY3:
                    self.assertIs(ours[1], Base.__dict__[name])
                    self.assertIs(theirs[1], PlainConfig.__dict__[name])
                else:
                    self.assertIs(ours[1], theirs[1])

    def test_bound_methods_pickle_as_the_python_ones(self):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            ours = self.outcome(Config().get_model_index, protocol)
            theirs = self.outcome(PlainLabelled().get_model_index, protocol)
            self.assertEqual(ours[0], theirs[0], protocol)
            if ours[0] == 'ok':
                self.assertIs(ours[1].__func__, Base.__dict__['get_model_index'])
                self.assertIs(type(ours[1].__self__), Config)
                self.assertEqual(ours[1](), {'a': 0, 'b': 1})

    @unittest.skipUnless(PY3, 'Python 2 pickles neither')
    def test_renamed_qualname_no_longer_finds_the_object(self):
        # Looked up by the qualified name, as a Python 3 function is.
        method = Base.__dict__['get_model_index']
        function = PlainConfig.__dict__['get_model_index']
        saved = method.__qualname__, function.__qualname__
        try:
            method.__qualname__ = function.__qualname__ = 'Nowhere.get_model_index'
            for obj in (method, function):
                self.assertEqual(self.outcome(obj, 2), ('raised', pickle.PicklingError))
        finally:
            method.__qualname__, function.__qualname__ = saved
        self.assertEqual(self.outcome(method, 2)[0], 'ok')

    def test_subclass_instances_round_trip_every_protocol(self):
        obj = Config()
        obj.note = ['state']
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            clone = pickle.loads(pickle.dumps(obj, protocol))
            self.assertIsNot(clone, obj)
            self.assertIs(clone.__class__, Config)
            self.assertEqual(clone.__dict__, {'note': ['state']})
            self.assertEqual(clone.get_model_index(), {'a': 0, 'b': 1}, protocol)

    def test_copies_are_the_object_itself(self):
        for name in NAMES:
            for copier in (copy.copy, copy.deepcopy):
                self.assertIs(copier(Base.__dict__[name]), Base.__dict__[name])
                self.assertIs(copier(PlainConfig.__dict__[name]), PlainConfig.__dict__[name])
        # Also inside a copied container.
        copied = copy.deepcopy({'m': Base.__dict__['get_model_index']})
        self.assertIs(copied['m'], Base.__dict__['get_model_index'])


# A method object dies only with its class entry, so each of these runs in
# an interpreter of its own.
LIFETIME_PRELUDE = textwrap.dedent('''
    import array, gc, sys, weakref
    import tavolen
    gc.disable()

    class Text(str):
        pass

    def take(name):
        m = tavolen.tavolen.__dict__[name]
        delattr(tavolen.tavolen, name)
        return m
''')


class LifecycleTest(TestCase):

    def test_weak_references(self):
        method = Base.__dict__['get_model_index']
        ref = weakref.ref(method)
        self.assertIs(ref(), method)
        proxy = weakref.proxy(method)
        self.assertEqual(proxy(Config()), {'a': 0, 'b': 1})

    def run_script(self, body):
        code, out, err = run_fresh(LIFETIME_PRELUDE + textwrap.dedent(body))
        self.assertEqual(code, 0, err)
        return out

    def test_cycles_through_fields_are_collected(self):
        # Each field closes a cycle back to its method object; three methods
        # per interpreter.
        makers = [
            ('__dict__', 'm.__dict__["me"] = holder'),
            ('attribute', 'm.me = holder'),
            ('__annotations__', 'm.__annotations__["return"] = holder'),
            ('__module__', 'm.__module__ = holder'),
            ('__doc__', 'm.__doc__ = holder'),
            ('__defaults__', 'm.__defaults__ = (holder,)'),
            ('__kwdefaults__', 'm.__kwdefaults__ = {"k": holder}'),
            ('__name__', 'm.__name__ = Text("n"); m.__name__.holder = holder'),
            ('__qualname__', 'm.__qualname__ = Text("q"); m.__qualname__.holder = holder'),
        ]
        for start in range(0, len(makers), 3):
            group = makers[start:start + 3]
            body = ['seen = []']
            for (field, statement), name in zip(group, NAMES):
                body += [
                    'm = take(%r)' % name,
                    'holder = [m]',
                    statement,
                    'probe = weakref.ref(m)',
                    'del m, holder',
                    'assert probe() is not None, "%s: freed without the collector"' % field,
                    'gc.collect()',
                    'assert probe() is None, "%s: the cycle was not collected"' % field,
                    'assert gc.garbage == [], "%s: uncollectable"' % field,
                    'seen.append(%r)' % field,
                ]
            body.append('print(" ".join(seen))')
            out = self.run_script('\n'.join(body))
            self.assertEqual(out.split(), [field for field, _ in group])

    def test_weakref_callbacks_find_the_fields_set(self):
        # The arrays are not tracked by the collector, so a weak reference to
        # one stays alive exactly as long as the dying method object's
        # field keeps it. On Python 3 two Python functions go through the
        # same steps.
        out = self.run_script('''
            def fields_of(m):
                values = dict((f, array.array('b')) for f in
                              ('dict', 'annotations', 'module', 'doc', 'defaults'))
                m.__dict__['x'] = values['dict']
                m.__annotations__['x'] = values['annotations']
                m.__module__ = values['module']
                m.__doc__ = values['doc']
                m.__defaults__ = (values['defaults'],)
                return dict((f, weakref.ref(v)) for f, v in values.items())

            def callback_for(report, how, refs):
                def callback(dead):
                    alive = sorted(f for f, r in refs.items() if r() is not None)
                    report.append('%s:%s' % (how, ','.join(alive)))
                return callback

            def run(first, second):
                report = []
                # Dropped by its last reference.
                m = first()
                refs = fields_of(m)
                probe = weakref.ref(m, callback_for(report, 'dealloc', refs))
                del m
                # Freed by the collector, through a cycle.
                m = second()
                refs2 = fields_of(m)
                m.__dict__['me'] = m
                probe2 = weakref.ref(m, callback_for(report, 'collect', refs2))
                del m
                gc.collect()
                after = [sorted(f for f, r in rs.items() if r() is not None)
                         for rs in (refs, refs2)]
                print(' '.join(report) + ' ' + repr(after))

            run(lambda: take('get_model_index'), lambda: take('get_model_confidence'))
            if sys.version_info[0] >= 3:
                def make_function():
                    def function():
                        pass
                    return function
                run(make_function, make_function)
        ''')
        fields = 'annotations,defaults,dict,doc,module'
        lines = out.strip().splitlines()
        if PY3:
            # What a collected object's callback still finds depends on the
            # interpreter (nothing from 3.10): the same as for a function.
            self.assertEqual(len(lines), 2, out)
            self.assertEqual(lines[0], lines[1])
            self.assertTrue(lines[0].startswith('dealloc:%s collect:' % fields), out)
            self.assertTrue(lines[0].endswith(' [[], []]'), out)
        else:
            self.assertEqual(lines, ['dealloc:%s collect:%s [[], []]' % (fields, fields)])


if __name__ == '__main__':
    unittest.main()
