"""How the method objects bind and are called, and their life with the
collector and weak references."""
import textwrap
import types
import unittest
import weakref

import tavolen
from tavolen_test_support import run_fresh

Base = tavolen.tavolen
NAMES = ('get_train_classes', 'get_model_index', 'get_model_confidence')


class Config(Base):
    def get_train_classes(self):
        return ['a', 'b']


class BindingTest(unittest.TestCase):

    def test_read_through_an_instance_gives_a_bound_method(self):
        obj = Config()
        for name in NAMES[1:]:
            bound = getattr(obj, name)
            self.assertIs(type(bound), types.MethodType)
            self.assertIs(bound.im_self, obj)
            self.assertIs(bound.im_class, Config)
            self.assertIs(bound.im_func, Base.__dict__[name])

    def test_read_through_the_class_gives_an_unbound_method(self):
        for name in NAMES:
            unbound = getattr(Base, name)
            self.assertIsNone(unbound.im_self)
            self.assertIs(unbound.im_class, Base)
            # The host checks the instance of an unbound call.
            self.assertRaises(TypeError, unbound, 5)
        self.assertEqual(Base.get_model_index(Config()), {'a': 0, 'b': 1})

    def test_binding_slot_with_none_gives_an_unbound_method(self):
        method = Base.__dict__['get_model_index']
        for instance in (None,):
            unbound = method.__get__(instance, Config)
            self.assertIsNone(unbound.im_self)
            self.assertIs(unbound.im_class, Config)
        bound = method.__get__(Config(), Config)
        self.assertEqual(bound(), {'a': 0, 'b': 1})

    def test_direct_call_takes_the_instance_from_the_arguments(self):
        method = Base.__dict__['get_model_confidence']
        self.assertEqual(method(Config()), {'a': 0.5, 'b': 0.5})
        self.assertEqual(method(self=Config()), {'a': 0.5, 'b': 0.5})

    def test_no_construction_from_python(self):
        method_type = type(Base.__dict__['get_model_index'])
        self.assertRaises(TypeError, method_type)
        # Not a base for other classes either.
        self.assertRaises(TypeError, type, 'Sub', (method_type,), {})

    def test_identity_hash_and_comparison(self):
        a = Base.__dict__['get_model_index']
        b = Base.__dict__['get_model_confidence']
        self.assertEqual(hash(a), hash(Base.__dict__['get_model_index']))
        self.assertNotEqual(a, b)
        self.assertEqual({a: 1}[Base.__dict__['get_model_index']], 1)


# A method object dies only with its class entry, so each of these runs in
# an interpreter of its own.
LIFETIME_PRELUDE = textwrap.dedent('''
    import array, gc, sys, weakref
    import tavolen
    gc.disable()

    def take(name):
        m = tavolen.tavolen.__dict__[name]
        delattr(tavolen.tavolen, name)
        return m
''')


class LifecycleTest(unittest.TestCase):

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
        ]
        for start in range(0, len(makers), 3):
            group = makers[start:start + 3]
            body = ['seen = []']
            for (field, statement), name in zip(group, ('get_train_classes', 'get_model_index',
                                                        'get_model_confidence')):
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
            body.append('print " ".join(seen)')
            out = self.run_script('\n'.join(body))
            self.assertEqual(out.split(), [field for field, _ in group])

    def test_weakref_callbacks_find_the_fields_set(self):
        # The arrays are not tracked by the collector, so a weak reference to
        # one stays alive exactly as long as the dying method object's
        # field keeps it.
        out = self.run_script('''
            report = []
            def fields_of(m):
                values = dict((f, array.array('b')) for f in
                              ('dict', 'annotations', 'module', 'doc', 'defaults'))
                m.__dict__['x'] = values['dict']
                m.__annotations__['x'] = values['annotations']
                m.__module__ = values['module']
                m.__doc__ = values['doc']
                m.__defaults__ = (values['defaults'],)
                return dict((f, weakref.ref(v)) for f, v in values.items())

            def callback_for(how, refs):
                def callback(dead):
                    alive = sorted(f for f, r in refs.items() if r() is not None)
                    report.append('%s:%s' % (how, ','.join(alive)))
                return callback

            # Dropped by its last reference.
            m = take('get_model_index')
            refs = fields_of(m)
            probe = weakref.ref(m, callback_for('dealloc', refs))
            del m
            # Freed by the collector, through a cycle.
            m = take('get_model_confidence')
            refs2 = fields_of(m)
            m.__dict__['me'] = m
            probe2 = weakref.ref(m, callback_for('collect', refs2))
            del m
            gc.collect()
            after = [sorted(f for f, r in rs.items() if r() is not None) for rs in (refs, refs2)]
            print ' '.join(report), after
        ''')
        fields = 'annotations,defaults,dict,doc,module'
        self.assertEqual(out.strip(), 'dealloc:%s collect:%s [[], []]' % (fields, fields))


if __name__ == '__main__':
    unittest.main()
