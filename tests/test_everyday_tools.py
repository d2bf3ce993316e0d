"""The standard library's everyday tools on tavolen: help and pydoc, doctest,
pickle and cPickle, copy and inspect. (The formatted tracebacks are in
test_traceback_entries.py.)"""
import copy
import cPickle
import doctest
import inspect
import pickle
import pydoc
import sys
import unittest
from StringIO import StringIO

import tavolen

from tavolen_test_support import run_fresh

METHOD_NAMES = ['get_model_confidence', 'get_model_index', 'get_train_classes']


class Colours(tavolen.tavolen):
    def get_train_classes(self):
        return ['red', 'green', 'blue']


class Stored(tavolen.tavolen):
    """Keeps its labels as instance state, as most real configurations do."""

    def __init__(self, labels):
        self.labels = labels

    def get_train_classes(self):
        return self.labels


def method_object(name):
    return tavolen.tavolen.__dict__[name]


class HelpAndPydocTest(unittest.TestCase):

    def check_lists_class_and_methods(self, text):
        self.assertIn('class tavolen', text)
        methods = text[text.index('Methods defined here'):]
        for name in METHOD_NAMES:
            self.assertIn('%s(...)' % name, methods)

    def test_text_rendering(self):
        self.check_lists_class_and_methods(pydoc.plain(pydoc.render_doc(tavolen)))

    def test_html_rendering(self):
        page = pydoc.html.page(pydoc.describe(tavolen), pydoc.html.document(tavolen))
        self.assertIn('tavolen', page)
        for name in METHOD_NAMES:
            self.assertIn(name, page)

    def test_help_and_pydoc_command(self):
        # Both in a fresh interpreter whose output is a pipe, so pydoc pages
        # plainly, as in a script or a CI log.
        commands = [
            ('help()', 'import tavolen; help(tavolen)'),
            ('pydoc tavolen', "import runpy, sys; sys.argv = ['pydoc', 'tavolen']; "
                              "runpy.run_module('pydoc', run_name='__main__')"),
        ]
        for what, code in commands:
            status, out, err = run_fresh(code)
            self.assertEqual((status, err), (0, ''), what)
            self.assertTrue(out.startswith('Help on module tavolen:'), (what, out[:80]))
            self.check_lists_class_and_methods(pydoc.plain(out))

    def test_help_on_the_class_lists_the_methods(self):
        text = pydoc.plain(pydoc.render_doc(tavolen.tavolen))
        for name in METHOD_NAMES:
            self.assertIn(name + '(...)', text)


class DoctestTest(unittest.TestCase):

    def test_testmod_finds_no_tests(self):
        saved, sys.stdout = sys.stdout, StringIO()
        try:
            result = doctest.testmod(tavolen, verbose=False)
            printed = sys.stdout.getvalue()
        finally:
            sys.stdout = saved
        self.assertEqual((result.failed, result.attempted), (0, 0))
        self.assertEqual(printed, '')

    def test_finder_walks_module_and_class(self):
        found = doctest.DocTestFinder(exclude_empty=False).find(tavolen)
        self.assertEqual(sorted((t.name, len(t.examples)) for t in found),
                         [('tavolen', 0), ('tavolen.tavolen', 0)])


class PickleAndCopyTest(unittest.TestCase):

    def instances(self):
        plain = Colours()
        plain.note = 'an attribute of the instance'
        return [tavolen.tavolen(), plain, Stored(['x', 'y', 'x'])]

    def check_same_configuration(self, original, clone, how):
        self.assertIsNot(clone, original, how)
        self.assertIs(clone.__class__, original.__class__, how)
        self.assertEqual(clone.__dict__, original.__dict__, how)
        if original.__class__ is not tavolen.tavolen:
            self.assertEqual(clone.get_model_index(), original.get_model_index(), how)
            self.assertEqual(clone.get_model_confidence(), original.get_model_confidence(),
                             how)

    def test_instances_round_trip_every_pickler_and_protocol(self):
        for module in (pickle, cPickle):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                for original in self.instances():
                    how = '%s protocol %d, %s' % (module.__name__, protocol,
                                                   original.__class__.__name__)
                    clone = module.loads(module.dumps(original, protocol))
                    self.check_same_configuration(original, clone, how)

    def test_the_class_pickles_by_reference(self):
        for module in (pickle, cPickle):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                self.assertIs(module.loads(module.dumps(tavolen.tavolen, protocol)),
                              tavolen.tavolen)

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


class InspectTest(unittest.TestCase):

    def test_getmembers_of_the_class(self):
        members = dict(inspect.getmembers(tavolen.tavolen))
        self.assertEqual(sorted(members),
                         ['__doc__', '__module__', '__qualname__'] + METHOD_NAMES)
        self.assertEqual((members['__doc__'], members['__module__'], members['__qualname__']),
                         (None, 'tavolen', 'tavolen'))
        for name in METHOD_NAMES:
            self.assertTrue(inspect.ismethod(members[name]), name)
            self.assertIs(members[name].im_func, method_object(name))
            self.assertIsNone(members[name].im_self)

    def test_getmembers_of_an_instance(self):
        obj = Colours()
        methods = dict(inspect.getmembers(obj, inspect.ismethod))
        self.assertEqual(sorted(methods), METHOD_NAMES)
        for name in METHOD_NAMES:
            self.assertIs(methods[name].im_self, obj)
        self.assertIs(methods['get_train_classes'].im_func,
                      Colours.__dict__['get_train_classes'])
        self.assertIs(methods['get_model_index'].im_func, method_object('get_model_index'))

    def test_signature_from_the_code_object(self):
        # getargspec wants a Python function, but the code object is enough.
        for name in METHOD_NAMES:
            self.assertEqual(tuple(inspect.getargs(method_object(name).__code__)),
                             (['self'], None, None))
        self.assertIs(inspect.getmodule(tavolen.tavolen), tavolen)


if __name__ == '__main__':
    unittest.main()
