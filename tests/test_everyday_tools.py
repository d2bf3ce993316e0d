"""The standard library's everyday tools on tavolen: help and pydoc, doctest,
pickle and cPickle, copy, inspect, and the formatted traceback of every
failure the module reports."""
import copy
import cPickle
import doctest
import inspect
import os
import pickle
import pydoc
import re
import sys
import traceback
import unittest
from StringIO import StringIO

import tavolen

from tavolen_test_support import BUILD_DIR, run_fresh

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


class Raises(tavolen.tavolen):
    def get_train_classes(self):
        raise ValueError('no labels today')


class NeedsArgument(tavolen.tavolen):
    def get_train_classes(self, source):
        return [source]


class ShortSequence(object):
    """Claims two items but has only one."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i > 0:
            raise IndexError('only one label')
        return 'first'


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


# Traceback parsing: one "File" line per entry, optionally followed by its
# source line, then the exception.
ENTRY_LINE = re.compile(r'^  File "(?P<file>[^"]+)", line (?P<line>[1-9][0-9]*), '
                        r'in (?P<name>\S.*)$')
POSITION_SUFFIX = re.compile(r' \(build\\tavolen:[1-9][0-9]*\)$')


def parse_traceback(testcase, text):
    """(entries, exception lines) of a formatted traceback; each entry is
    (file, line, function name, source line or None)."""
    testcase.assertTrue(text.endswith('\n'), text)
    lines = text.splitlines()
    testcase.assertEqual(lines[0], 'Traceback (most recent call last):', text)
    entries, i = [], 1
    while i < len(lines) and lines[i].startswith('  File '):
        match = ENTRY_LINE.match(lines[i])
        testcase.assertTrue(match, 'malformed entry %r in\n%s' % (lines[i], text))
        source = None
        if i + 1 < len(lines) and lines[i + 1].startswith('    '):
            source = lines[i + 1].strip()
            i += 1
        entries.append((match.group('file'), int(match.group('line')), match.group('name'),
                        source))
        i += 1
    testcase.assertTrue(lines[i:], 'no exception line in\n%s' % text)
    return entries, lines[i:]


def module_part(testcase, entries, positions):
    """The entries from the module's first one on, as (line, name) for the
    module's and the name alone for Python frames; checks that the module's
    carry no source line and, when positions are on, the suffix."""
    files = [e[0] for e in entries]
    testcase.assertIn('tavolen', files)
    part = []
    for file_name, line, name, source in entries[files.index('tavolen'):]:
        if file_name != 'tavolen':
            part.append(name)
            continue
        testcase.assertIsNone(source, 'the module has no source to show: %r' % source)
        if positions:
            testcase.assertTrue(POSITION_SUFFIX.search(name), name)
            name = POSITION_SUFFIX.sub('', name)
        else:
            testcase.assertIsNone(POSITION_SUFFIX.search(name), name)
        part.append((line, name))
    return part


TRAIN_CLASSES = 'tavolen.tavolen.get_train_classes'


def through(obj, *args, **kwargs):
    return lambda name: lambda: getattr(obj, name)(*args, **kwargs)


def direct(args, kwargs=None):
    """The method object called with no bound instance; kwargs may hold keys
    that no Python call syntax can pass."""
    return lambda name: lambda: method_object(name)(*args, **(kwargs or {}))


# Failures of get_model_index (definition line 15) and get_model_confidence
# (26): (what, call maker, line after the definition line, exception,
# own message or None for the host's, what follows the module's entry).
MAPPING_FAILURES = [
    ('extra positional argument', through(Colours(), 1), 0, TypeError,
     '%s() takes exactly 1 positional argument (2 given)', []),
    ('no argument at all', direct(()), 0, TypeError,
     '%s() takes exactly 1 positional argument (0 given)', []),
    ('unknown keyword', direct((Colours(),), {'colour': 1}), 0, TypeError,
     "%s() got an unexpected keyword argument 'colour'", []),
    ('self twice', direct((Colours(),), {'self': Colours()}), 0, TypeError,
     "%s() got multiple values for keyword argument 'self'", []),
    ('keyword that is not a string', direct((Colours(),), {1: 2}), 0, TypeError,
     '%s() keywords must be strings', []),
    ('self without get_train_classes', direct((42,)), 1, AttributeError, None, []),
    ('base class', through(tavolen.tavolen()), 1, NotImplementedError, None,
     [(7, TRAIN_CLASSES)]),
    ('override raises', through(Raises()), 1, ValueError, None, ['get_train_classes']),
    ('override needs an argument', through(NeedsArgument()), 1, TypeError, None, []),
    ('no length', through(Stored(None)), 3, TypeError, None, []),
    ('generator', through(Stored(label for label in 'ab')), 3, TypeError, None, []),
    ('set', through(Stored(set('ab'))), 4, TypeError, None, []),
    ('dict without key 0', through(Stored({5: 'a'})), 4, KeyError, None, []),
    ('sequence shorter than its length', through(Stored(ShortSequence())), 4, IndexError,
     None, ['__getitem__']),
    ('unhashable label', through(Stored([['a']])), 4, TypeError, None, []),
]

# get_train_classes: (what, call, line, exception, own message or None).
TRAIN_CLASSES_FAILURES = [
    ('the abstract method', lambda: tavolen.tavolen().get_train_classes(), 7,
     NotImplementedError, None),
    ('extra positional argument', lambda: tavolen.tavolen().get_train_classes(1), 6,
     TypeError, 'get_train_classes() takes exactly 1 positional argument (2 given)'),
    ('unknown keyword', lambda: method_object('get_train_classes')(1, x=2), 6, TypeError,
     "get_train_classes() got an unexpected keyword argument 'x'"),
]


def all_failures():
    """(what, call, exception, own message, expected module part) of every
    failure reachable from Python code."""
    for what, call, line, exception, message in TRAIN_CLASSES_FAILURES:
        yield ('get_train_classes: ' + what, call, exception, message,
               [(line, TRAIN_CLASSES)])
    for name, definition_line in (('get_model_index', 15), ('get_model_confidence', 26)):
        for what, maker, offset, exception, message, rest in MAPPING_FAILURES:
            yield ('%s: %s' % (name, what), maker(name), exception,
                   message and message % name,
                   [(definition_line + offset, 'tavolen.tavolen.' + name)] + rest)


class FormattedTracebackTest(unittest.TestCase):

    def setUp(self):
        import native_runtime
        self.runtime = native_runtime
        self.saved_flag = native_runtime.__dict__.get('cline_in_traceback', self)

    def tearDown(self):
        if self.saved_flag is self:
            self.runtime.__dict__.pop('cline_in_traceback', None)
        else:
            self.runtime.cline_in_traceback = self.saved_flag

    def check_every_failure(self, positions):
        self.runtime.cline_in_traceback = positions
        for what, call, exception, message, expected in all_failures():
            try:
                call()
            except exception:
                exc_type, exc_value = sys.exc_info()[:2]
                text = traceback.format_exc()
                printed = StringIO()
                traceback.print_exc(file=printed)
            else:
                self.fail('%s: nothing raised' % what)
            self.assertEqual(printed.getvalue(), text, what)
            entries, exception_lines = parse_traceback(self, text)
            self.assertEqual(module_part(self, entries, positions), expected, what)
            self.assertEqual(exception_lines,
                             ''.join(traceback.format_exception_only(exc_type, exc_value))
                             .splitlines(), what)
            self.assertTrue(exception_lines[-1].startswith(exception.__name__), what)
            if message is not None:
                self.assertEqual(exception_lines[-1], '%s: %s' % (exception.__name__, message),
                                 what)

    def test_every_failure_with_plain_names(self):
        self.check_every_failure(False)

    def test_every_failure_with_implementation_positions(self):
        self.check_every_failure(True)

    def test_uncaught_failure_printed_by_the_interpreter(self):
        # The interpreter's own printer is C code apart from the traceback module.
        for positions in (False, True):
            status, out, err = run_fresh(
                'import tavolen, native_runtime  # tavolen makes native_runtime\n'
                'native_runtime.cline_in_traceback = %r\n'
                'tavolen.tavolen().get_model_confidence()\n' % positions)
            self.assertEqual((status, out), (1, ''))
            entries, exception_lines = parse_traceback(self, err)
            self.assertEqual(module_part(self, entries, positions),
                             [(27, 'tavolen.tavolen.get_model_confidence'),
                              (7, TRAIN_CLASSES)])
            self.assertEqual(exception_lines, ['NotImplementedError'])

    def import_failure(self, prelude, extra_env=None, args=()):
        code = prelude + (
            '\nimport sys, traceback\n'
            'try:\n'
            '    import tavolen\n'
            'except Exception:\n'
            '    sys.stdout.write(traceback.format_exc())\n'
            'else:\n'
            '    sys.stdout.write("imported")\n')
        status, out, err = run_fresh(code, extra_env, args)
        self.assertEqual((status, err), (0, ''))
        return parse_traceback(self, out)

    def test_failed_import(self):
        # A built-in that initialisation looks up is missing.
        for builtin, line in (('NotImplementedError', 7), ('range', 18)):
            entries, exception_lines = self.import_failure(
                'import __builtin__; del __builtin__.%s' % builtin)
            self.assertEqual(module_part(self, entries, False), [(line, 'init tavolen')])
            self.assertEqual(exception_lines,
                             ["NameError: name '%s' is not defined" % builtin])

    @unittest.skipUnless(BUILD_DIR, 'needs the build tree (TAVOLEN_BUILD_DIR)')
    def test_version_warning_turned_into_an_error(self):
        # The check runs before the module exists, so no entry of its own.
        # After any preload already in force: a sanitizer runtime must come first.
        preload = ':'.join(p for p in (os.environ.get('LD_PRELOAD'),
                                       os.path.join(BUILD_DIR, 'libfake_py_version.so')) if p)
        entries, exception_lines = self.import_failure(
            '', {'LD_PRELOAD': preload, 'TAVOLEN_FAKE_VERSION': '2.6.9'}, ['-W', 'error'])
        self.assertNotIn('tavolen', [e[0] for e in entries])
        self.assertEqual(exception_lines,
                         ["RuntimeWarning: compiletime version 2.7 of module 'tavolen' "
                          "does not match runtime version 2.6"])


if __name__ == '__main__':
    unittest.main()
