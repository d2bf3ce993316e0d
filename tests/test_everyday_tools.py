"""The standard library's everyday tools on tavolen: help and pydoc, doctest,
pickle (and cPickle on 2.7), copy and inspect. (The formatted tracebacks are
in test_traceback_entries.py.)

On Python 3 the class must look to these tools as the same class written in
Python does: the support module's twin_class, in a module of the same name
briefly put in its place in sys.modules so the tools treat it as the real one.
"""
import contextlib
import copy
import doctest
import inspect
import pickle
import pydoc
import sys
import types
import unittest

import tavolen

from tavolen_test_support import PY3, TestCase, run_fresh, twin_class
from shared_configs import Colours, Stored

if PY3:
    import builtins
    from io import StringIO
    # The C pickler and the pure-Python one each walk the objects their own way.
    PICKLERS = [('pickle', pickle.dumps, pickle.loads),
                ('pure pickle', pickle._dumps, pickle._loads)]
else:
    import __builtin__ as builtins
    import cPickle
    from StringIO import StringIO
    PICKLERS = [('pickle', pickle.dumps, pickle.loads),
                ('cPickle', cPickle.dumps, cPickle.loads)]

METHOD_NAMES = ['get_model_confidence', 'get_model_index', 'get_train_classes']
# What the compiler adds to a class statement's namespace (3.13).
COMPILER_NAMES = set(['__firstlineno__', '__static_attributes__'])

@contextlib.contextmanager
def twin_installed():
    """The module as Python source would give it, with the namespace entries
    the real module has, standing in for it while the block runs."""
    twin = types.ModuleType('tavolen')
    twin.__dict__.update(__file__=tavolen.__file__, __builtins__=builtins, __test__={})
    twin.tavolen = twin_class(twin.__dict__)
    saved = sys.modules['tavolen']
    sys.modules['tavolen'] = twin
    try:
        yield twin
    finally:
        sys.modules['tavolen'] = saved


class LabelList(tavolen.tavolen, list):
    """Its own labels: a built-in type as the second base."""

    def get_train_classes(self):
        return self


def method_object(name):
    return tavolen.tavolen.__dict__[name]


def plain_doc(obj):
    return pydoc.plain(pydoc.render_doc(obj))


class WithoutPicklingCache(TestCase):
    """Once an instance has pickled (PickleAndCopyTest, or an earlier run of
    this file in the same process), copyreg keeps __slotnames__ on the
    class; the twin, made afresh, has none."""

    def setUp(self):
        if '__slotnames__' in vars(tavolen.tavolen):
            del tavolen.tavolen.__slotnames__


class HelpAndPydocTest(WithoutPicklingCache):

    def check_lists_class_and_methods(self, text):
        self.assertIn('class tavolen', text)
        methods = text[text.index('Methods defined here'):]
        for name in METHOD_NAMES:
            self.assertIn('%s(%s)' % (name, 'self' if PY3 else '...'), methods)

    def test_text_rendering(self):
        self.check_lists_class_and_methods(plain_doc(tavolen))

    def test_html_rendering(self):
        page = pydoc.html.page(pydoc.describe(tavolen), pydoc.html.document(tavolen))
        self.assertIn('tavolen', page)
        for name in METHOD_NAMES:
            self.assertIn(name, page)
            if PY3:
                self.assertIn('<strong>%s</strong></a>(self)' % name, page)

    @unittest.skipUnless(PY3, 'the class is a classic class on 2.7')
    def test_renderings_equal_those_of_the_python_class(self):
        def pages(module):
            return [plain_doc(module), plain_doc(module.tavolen),
                    pydoc.html.page(pydoc.describe(module), pydoc.html.document(module)),
                    pydoc.html.document(module.tavolen)]
        native = pages(tavolen)
        with twin_installed() as twin:
            plain = pages(twin)
        for kind, got, expected in zip(['text', 'class text', 'html', 'class html'],
                                       native, plain):
            self.assertEqual(got.splitlines(), expected.splitlines(), kind)

    @unittest.skipUnless(PY3, 'method objects have no signature on 2.7')
    def test_help_on_a_method(self):
        # Only the kind of object in the heading differs from a function's.
        cases = [
            (method_object('get_model_index'), 'native_function_or_method in module tavolen',
             'get_model_index(self)'),
            (Colours().get_model_index, 'method get_model_index in module tavolen',
             'get_model_index() method of shared_configs.Colours instance'),
        ]
        for obj, heading, body in cases:
            lines = plain_doc(obj).strip().splitlines()
            self.assertEqual(lines, ['Python Library Documentation: ' + heading, '', body])

    def test_help_and_pydoc_command(self):
        # Both in a fresh interpreter whose output is a pipe, so pydoc pages
        # plainly, as in a script or a CI log.
        commands = [
            ('help()', 'import tavolen; help(tavolen)'),
            ('pydoc tavolen', "import runpy, sys; sys.argv = ['pydoc', 'tavolen']; "
                              "runpy.run_module('pydoc', run_name='__main__')"),
            ('help() on a method', 'import tavolen; help(tavolen.tavolen.get_model_index)'),
        ]
        for what, code in commands:
            status, out, err = run_fresh(code)
            self.assertEqual((status, err), (0, ''), what)
            if what.endswith('method'):
                self.assertIn('get_model_index(%s)' % ('self' if PY3 else '...'), out)
                continue
            self.assertTrue(out.startswith('Help on module tavolen:'), (what, out[:80]))
            self.check_lists_class_and_methods(pydoc.plain(out))

    def test_help_on_the_class_lists_the_methods(self):
        text = plain_doc(tavolen.tavolen)
        for name in METHOD_NAMES:
            self.assertIn('%s(%s)' % (name, 'self' if PY3 else '...'), text)


class DoctestTest(TestCase):

    def run_testmod(self):
        saved, sys.stdout = sys.stdout, StringIO()
        try:
            result = doctest.testmod(tavolen, verbose=False)
            printed = sys.stdout.getvalue()
        finally:
            sys.stdout = saved
        return result, printed

    def test_testmod_finds_no_tests(self):
        result, printed = self.run_testmod()
        self.assertEqual((result.failed, result.attempted), (0, 0))
        self.assertEqual(printed, '')

    def found(self, module):
        tests = doctest.DocTestFinder(exclude_empty=False).find(module)
        return sorted((t.name, len(t.examples)) for t in tests)

    def test_finder_walks_module_and_class(self):
        if not PY3:
            self.assertEqual(self.found(tavolen), [('tavolen', 0), ('tavolen.tavolen', 0)])
            return
        # On 3 the methods are routines of the module, as functions are.
        self.assertEqual(self.found(tavolen),
                         [('tavolen', 0), ('tavolen.tavolen', 0),
                          ('tavolen.tavolen.get_model_confidence', 0),
                          ('tavolen.tavolen.get_model_index', 0),
                          ('tavolen.tavolen.get_train_classes', 0)])
        native = self.found(tavolen)
        with twin_installed() as twin:
            self.assertEqual(native, self.found(twin))

    @unittest.skipUnless(PY3, 'the finder skips method objects on 2.7')
    def test_examples_in_a_method_doc_run(self):
        method = method_object('get_model_confidence')
        method.__doc__ = '>>> 2 + 2\n4\n>>> 1 / 0\n0\n'
        try:
            result, printed = self.run_testmod()
        finally:
            del method.__doc__
        self.assertEqual((result.failed, result.attempted), (1, 2))
        self.assertIn('tavolen.tavolen.get_model_confidence', printed)
        self.assertIn('ZeroDivisionError', printed)


class PickleAndCopyTest(TestCase):

    def instances(self):
        plain = Colours()
        plain.note = 'an attribute of the instance'
        result = [tavolen.tavolen(), plain, Stored(['x', 'y', 'x'])]
        if PY3:
            result.append(LabelList(['u', 'v', 'u']))
        return result

    def check_same_configuration(self, original, clone, how):
        self.assertIsNot(clone, original, how)
        self.assertIs(clone.__class__, original.__class__, how)
        self.assertEqual(getattr(clone, '__dict__', None), getattr(original, '__dict__', None),
                         how)
        if isinstance(original, list):
            self.assertEqual(list(clone), list(original), how)
        if original.__class__ is not tavolen.tavolen:
            self.assertEqual(clone.get_model_index(), original.get_model_index(), how)
            self.assertEqual(list(clone.get_model_index().items()),
                             list(original.get_model_index().items()), how)
            self.assertEqual(clone.get_model_confidence(), original.get_model_confidence(),
                             how)

    def test_instances_round_trip_every_pickler_and_protocol(self):
        for pickler, dumps, loads in PICKLERS:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                for original in self.instances():
                    how = '%s protocol %d, %s' % (pickler, protocol,
                                                   original.__class__.__name__)
                    clone = loads(dumps(original, protocol))
                    self.check_same_configuration(original, clone, how)

    def test_the_class_pickles_by_reference(self):
        for _, dumps, loads in PICKLERS:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                self.assertIs(loads(dumps(tavolen.tavolen, protocol)), tavolen.tavolen)

    @unittest.skipUnless(PY3, 'neither functions nor bound methods pickle on 2.7')
    def test_method_objects_and_bound_methods_pickle(self):
        for pickler, dumps, loads in PICKLERS:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                how = '%s protocol %d' % (pickler, protocol)
                for name in METHOD_NAMES:
                    self.assertIs(loads(dumps(method_object(name), protocol)),
                                  method_object(name), how)
                original = Stored(['b', 'a'])
                bound = loads(dumps(original.get_model_index, protocol))
                self.assertIsInstance(bound, types.MethodType, how)
                self.assertIs(bound.__func__, method_object('get_model_index'), how)
                self.assertIsNot(bound.__self__, original, how)
                self.assertEqual(bound(), {'b': 0, 'a': 1}, how)

    def test_copy_and_deepcopy(self):
        for original in self.instances():
            for copier in (copy.copy, copy.deepcopy):
                clone = copier(original)
                self.check_same_configuration(original, clone, copier.__name__)
        labels = ['a', 'b']
        original = Stored(labels)
        self.assertIs(copy.copy(original).labels, labels)
        self.assertIsNot(copy.deepcopy(original).labels, labels)

    def test_method_objects_copy_as_themselves(self):
        # As Python functions do: copying a class must not duplicate them.
        for name in METHOD_NAMES:
            for copier in (copy.copy, copy.deepcopy):
                self.assertIs(copier(method_object(name)), method_object(name))


class InspectTest(WithoutPicklingCache):

    def test_getmembers_of_the_class(self):
        members = dict(inspect.getmembers(tavolen.tavolen))
        if PY3:
            with twin_installed() as twin:
                expected = set(dict(inspect.getmembers(twin.tavolen))) - COMPILER_NAMES
            self.assertEqual(sorted(members), sorted(expected))
        else:
            self.assertEqual(sorted(members),
                             ['__doc__', '__module__', '__qualname__'] + METHOD_NAMES)
        self.assertEqual((members['__doc__'], members['__module__']), (None, 'tavolen'))
        if not PY3:
            self.assertEqual(members['__qualname__'], 'tavolen')
        for name in METHOD_NAMES:
            if PY3:
                # Through the class, the object itself, as a function would be.
                self.assertIs(members[name], method_object(name))
                self.assertTrue(inspect.isroutine(members[name]), name)
                self.assertFalse(inspect.ismethod(members[name]), name)
            else:
                self.assertTrue(inspect.ismethod(members[name]), name)
                self.assertIs(members[name].im_func, method_object(name))
                self.assertIsNone(members[name].im_self)

    def test_getmembers_of_an_instance(self):
        obj = Colours()
        methods = dict(inspect.getmembers(obj, inspect.ismethod))
        self.assertEqual(sorted(methods), METHOD_NAMES)
        func, owner = ('__func__', '__self__') if PY3 else ('im_func', 'im_self')
        for name in METHOD_NAMES:
            self.assertIs(getattr(methods[name], owner), obj)
            self.assertTrue(inspect.isroutine(methods[name]), name)
        self.assertIs(getattr(methods['get_train_classes'], func),
                      Colours.__dict__['get_train_classes'])
        self.assertIs(getattr(methods['get_model_index'], func),
                      method_object('get_model_index'))

    def test_signature_from_the_code_object(self):
        # getargspec wants a Python function, but the code object is enough.
        for name in METHOD_NAMES:
            self.assertEqual(tuple(inspect.getargs(method_object(name).__code__)),
                             (['self'], None, None))
        self.assertIs(inspect.getmodule(tavolen.tavolen), tavolen)

    @unittest.skipUnless(PY3, 'inspect.signature is new in 3')
    def test_signature(self):
        obj = Colours()
        for name in METHOD_NAMES:
            method = method_object(name)
            self.assertEqual(str(inspect.signature(method)), '(self)', name)
            self.assertEqual(str(inspect.signature(getattr(tavolen.tavolen, name))), '(self)')
            self.assertEqual(str(inspect.signature(getattr(tavolen.tavolen(), name))), '()')
            arguments = inspect.getfullargspec(method)
            self.assertEqual((arguments.args, arguments.varargs, arguments.varkw,
                              arguments.defaults, arguments.kwonlyargs,
                              arguments.kwonlydefaults, arguments.annotations),
                             (['self'], None, None, None, [], None, {}), name)
            self.assertIs(inspect.getmodule(method), tavolen)
            self.assertIsNone(inspect.getdoc(method))
        self.assertEqual(str(inspect.signature(obj.get_model_confidence)), '()')
        self.assertEqual(str(inspect.signature(Colours.get_model_confidence)), '(self)')


if __name__ == '__main__':
    unittest.main()
