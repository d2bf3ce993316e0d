"""How the method objects bind and are called, and their life with the
collector and weak references."""
import types
import unittest
import weakref

import tavolen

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


class LifecycleTest(unittest.TestCase):

    def test_weak_references(self):
        method = Base.__dict__['get_model_index']
        ref = weakref.ref(method)
        self.assertIs(ref(), method)
        proxy = weakref.proxy(method)
        self.assertEqual(proxy(Config()), {'a': 0, 'b': 1})


if __name__ == '__main__':
    unittest.main()
