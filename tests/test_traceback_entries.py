"""Traceback entries of native failures: their lines and function names,
the text a formatted traceback shows, the cline_in_traceback switch, the
modules an entry takes its flag and namespace from, and its code objects and
their cache."""
import ast
import ctypes
import os
import re
import sys
import textwrap
import traceback
import types
import unittest
import warnings

import tavolen
import native_runtime  # made by the import of tavolen
from tavolen_test_support import BUILD_DIR, BUILTINS_NAME, INIT_LINES, LINES, NO_PRELOAD, PY3
from tavolen_test_support import POSITION, PlainConfig, TestCase, assert_refcounts_steady, catch
from tavolen_test_support import catch_call, config, exc_clear, native_entries, plain_subclass
from tavolen_test_support import METHOD_NAMES, run_fresh, split_position
from shared_configs import Colours, Stored

if PY3:
    from io import StringIO
else:
    from StringIO import StringIO

Base = tavolen.tavolen
GTC = 'tavolen.tavolen.get_train_classes'
GMI = 'tavolen.tavolen.get_model_index'
GMC = 'tavolen.tavolen.get_model_confidence'


class Truthless(object):
    def __bool__(self):
        raise RuntimeError('no truth')
    __nonzero__ = __bool__


# Positions name the source file by its block of numbers, then the row of
# the method table for a site shared by the rows, then the line.
SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
SOURCE_BLOCKS = {1: 'module/module_init.cpp', 2: 'module/tavolen_class.cpp'}
METHOD_ROWS = {GTC: 0, GMI: 1, GMC: 2}
FAILURE_SITE = re.compile(r'\b(failure_at|failure_here|row_failure_here|fail_step|fail_row_step)\(')


def failure_site(number, base):
    """The source lines a position points at, from three lines above it to
    the line itself (the condition of a site sits above it), checked against
    the method the entry names when the position carries a row; an
    explanation instead when the position leads nowhere."""
    block, rest = divmod(number, 10000)
    row, line = divmod(rest, 1000)
    if row and base in METHOD_ROWS and row - 1 != METHOD_ROWS[base]:
        return 'row %d for %s' % (row - 1, base)
    if block not in SOURCE_BLOCKS:
        return 'no source block %d' % block
    lines = read_tree_file(SOURCE_BLOCKS[block]).split('\n')
    if not 0 < line <= len(lines):
        return 'no line %d' % line
    return '\n'.join(lines[max(0, line - 4):line])


def innermost_code(func, *args):
    _, tb = catch(func, *args)
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code


def entry_frames(tb):
    """The frames of the module's entries in a traceback, outermost first."""
    frames = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == 'tavolen':
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    return frames


class Unsized(object):
    pass


class UnsizedLabels(Base):
    """Made before any test puts another module in place of tavolen."""

    def get_train_classes(self):
        return Unsized()


class FlagState(object):
    """Sets cline_in_traceback for a block and puts the old state back."""
    absent = object()

    def __init__(self, value):
        self.value = value

    def __enter__(self):
        self.saved = native_runtime.__dict__.get('cline_in_traceback', self.absent)
        if self.value is self.absent:
            native_runtime.__dict__.pop('cline_in_traceback', None)
        else:
            native_runtime.cline_in_traceback = self.value

    def __exit__(self, *exc):
        if self.saved is self.absent:
            native_runtime.__dict__.pop('cline_in_traceback', None)
        else:
            native_runtime.cline_in_traceback = self.saved


class EntryLineAndNameTest(TestCase):
    """The line and the function name of each entry."""

    def test_length_failure_entry(self):
        exc, tb = catch(config(None).get_model_index)
        self.assertIs(type(exc), TypeError)
        self.assertEqual(traceback.extract_tb(tb)[-1][:3],
                         ('tavolen', LINES['get_model_index']['size'], GMI))

    def test_finaliser_failing_inside_the_module_keeps_the_outer_line(self):
        class Finaliser(object):
            def __del__(self):
                try:
                    Base().get_model_confidence()  # fails at lines 7 and 27
                except NotImplementedError:
                    pass

        class Config(Base):
            def get_train_classes(self):
                return [Finaliser(), ['unhashable']]

        exc, tb = catch(Config().get_model_index)
        self.assertIs(type(exc), TypeError)
        self.assertEqual(native_entries(tb), [(LINES['get_model_index']['items'], GMI)])

    # Initialisation reports lines 7 and 18 too: each entry must still
    # name its own function.
    def test_same_line_different_functions_in_one_process(self):
        code, out, err = run_fresh(textwrap.dedent('''
            import %s as builtins_module, sys, traceback
            def entries():
                return [tuple(e[1:3]) for e in traceback.extract_tb(sys.exc_info()[2])
                        if e[0] == 'tavolen']
            seen = []
            for name in ('NotImplementedError', 'range'):
                saved = getattr(builtins_module, name)
                delattr(builtins_module, name)
                try:
                    import tavolen
                except NameError:
                    # Put back first: the traceback module may need it.
                    setattr(builtins_module, name, saved)
                    seen.append(entries())
                setattr(builtins_module, name, saved)
            if sys.version_info[0] < 3:
                sys.exc_clear()
            import tavolen
            try:
                tavolen.tavolen().get_train_classes()
            except NotImplementedError:
                seen.append(entries())
            class C(tavolen.tavolen):
                def get_train_classes(self):
                    return None
            try:
                C().get_model_index()
            except TypeError:
                seen.append(entries())
            print(repr(seen))
        ''' % BUILTINS_NAME))
        self.assertEqual(code, 0, err)
        self.assertEqual(ast.literal_eval(out.strip()), [
            [(INIT_LINES['NotImplementedError'], 'init tavolen')],
            [(INIT_LINES['range'], 'init tavolen')],
            [(LINES['get_train_classes']['call'], GTC)],
            [(LINES['get_model_index']['size'], GMI)],
        ])


# The users' pages that give the entries' lines: the table of every
# failure (a row per method and line) and the examples of both pages.
ERROR_TABLE_ROW = re.compile(r'^\| `(\w+)` \| ([0-9]+) \|', re.M)
DOCUMENTED_ENTRY = re.compile(r'File "tavolen", line ([0-9]+), in tavolen\.tavolen\.(\w+)')


def read_tree_file(*path):
    """The text of a file of the source tree."""
    with open(os.path.join(SOURCE_ROOT, *path)) as tree_file:
        return tree_file.read()


class DocumentedLinesTest(TestCase):
    """What the users' pages say of the lines is what the module reports."""

    def test_the_error_table_has_a_row_for_every_line_of_every_method(self):
        expected = dict((name, set(line for line in LINES[name].values() if line))
                        for name in METHOD_NAMES)
        documented = {}
        for name, line in ERROR_TABLE_ROW.findall(read_tree_file('docs', 'errors.md')):
            documented.setdefault(name, set()).add(int(line))
        self.assertEqual(documented, expected)

    def test_every_documented_entry_names_a_line_of_its_method(self):
        for page in (('docs', 'errors.md'), ('README.md',)):
            entries = DOCUMENTED_ENTRY.findall(read_tree_file(*page))
            self.assertTrue(entries, page)
            for line, name in entries:
                self.assertIn(int(line), LINES[name].values(), (page, name))


class PositionSwitchTest(TestCase):
    """native_runtime.cline_in_traceback puts implementation positions into the names."""

    def names(self, func, *args):
        _, tb = catch(func, *args)
        return [n for _, n in native_entries(tb)]

    def test_flag_states(self):
        plain = [GMI, GTC]
        for value, on in [(True, True), (1, True), ('yes', True), (False, False),
                          (0, False), ('', False), (None, False), (Truthless(), False)]:
            with FlagState(value):
                names = self.names(Base().get_model_index)
            if on:
                split = [split_position(n) for n in names]
                self.assertEqual([base for base, _ in split], plain, value)
                self.assertNotIn(None, [number for _, number in split], value)
            else:
                self.assertEqual(names, plain, value)

    def test_absent_flag_is_created_false(self):
        with FlagState(FlagState.absent):
            self.assertNotIn('cline_in_traceback', native_runtime.__dict__)
            self.assertEqual(self.names(Base().get_train_classes), [GTC])
            self.assertIs(native_runtime.__dict__['cline_in_traceback'], False)
            del native_runtime.cline_in_traceback
            self.names(Base().get_train_classes)
            self.assertIs(native_runtime.__dict__['cline_in_traceback'], False)

    def test_runtime_module_without_a_dict_of_its_own(self):
        # A module made by __new__ alone has no namespace on some versions:
        # its flag is then read as an attribute (its class's, or none), with
        # no reference kept; where it has one, that namespace decides.
        for class_flag in (True, None):
            code, out, err = run_fresh(textwrap.dedent('''
                import sys, traceback, types
                class Runtime(types.ModuleType):
                    pass
                if %r is not None:
                    Runtime.cline_in_traceback = %r
                runtime = sys.modules['native_runtime'] = Runtime.__new__(Runtime)
                without_dict = runtime.__dict__ is None
                import tavolen
                def name():
                    try:
                        tavolen.tavolen().get_train_classes()
                    except NotImplementedError:
                        return traceback.extract_tb(sys.exc_info()[2])[-1][2]
                name()
                before = sys.getrefcount(True)
                names = set(name() for _ in range(100))
                true_count = sys.getrefcount(True) - before
                print(repr((without_dict, sorted(names), true_count)))
            ''' % (class_flag, class_flag)))
            self.assertEqual(code, 0, err)
            without_dict, names, true_count = ast.literal_eval(out.strip())
            self.assertEqual(len(names), 1, names)
            base, number = split_position(names[0])
            self.assertEqual(number is not None, without_dict and class_flag is True, names)
            self.assertEqual(base, GTC)
            self.assertEqual(true_count, 0)

    def test_truth_test_error_leaves_the_reported_exception_intact(self):
        with FlagState(Truthless()):
            exc, tb = catch(config([['x']]).get_model_index)
        self.assertIs(type(exc), TypeError)
        self.assertEqual(str(exc), "unhashable type: 'list'")
        self.assertEqual(native_entries(tb), [(LINES['get_model_index']['items'], GMI)])

    def test_every_reachable_site_has_its_own_position(self):
        def fail_set():
            return config([set()])   # set is unhashable: the store fails

        class Lying(object):
            def __len__(self):
                return 1

            def __getitem__(self, i):
                raise IndexError(i)

        class NoLabels(Base):
            def get_train_classes(self):
                raise KeyError('labels')

        # Each reachable failure site, and what its source says it is: the
        # position must lead to that site and no other.
        mapping_sites = lambda name: [
            (Base.__dict__[name], (), {}, r'case count_refused:'),
            (Base.__dict__[name], (5,), {}, r'train_classes == NULL && !found'),
            (getattr(NoLabels(), name), (), {}, r'train_classes == NULL\)'),
            (getattr(config(None), name), (), {}, r'n == -1'),
            (getattr(config(Lying()), name), (), {}, r'item == NULL'),
            (getattr(fail_set(), name), (), {}, r'PyDict_SetItem'),
            # A refused keyword fails binding at a point of its own, apart
            # from a wrong count at the same line.
            (Base.__dict__[name], (Base(),), {'colour': 1}, r'case keywords_refused:'),
        ]
        sites = ([(Base.__dict__['get_train_classes'], (), {}, r'case count_refused:'),
                  (Base().get_train_classes, (), {}, r'raise_object'),
                  (Base.__dict__['get_train_classes'], (Base(),), {'colour': 1},
                   r'case keywords_refused:')] +
                 mapping_sites('get_model_index') + mapping_sites('get_model_confidence'))
        seen = {}
        with FlagState(True):
            for func, args, kwargs, marker in sites:
                _, tb = catch_call(func, args, kwargs)
                line, name = native_entries(tb)[-1]
                base, number = split_position(name)
                self.assertIsNotNone(number, name)
                seen.setdefault(number, []).append((base, marker, line, func, args))
        # Initialisation's sites, each in a fresh process with positions on.
        for name, marker in (('range', r'range == NULL'),
                             ('NotImplementedError', r'name_NotImplementedError')):
            code, out, err = run_fresh(textwrap.dedent('''
                import %s as builtins_module, sys, traceback, types
                runtime = sys.modules['native_runtime'] = types.ModuleType('native_runtime')
                runtime.cline_in_traceback = True
                saved = builtins_module.%s
                del builtins_module.%s
                try:
                    import tavolen
                except NameError:
                    builtins_module.%s = saved   # the traceback module may need it
                    print(repr(traceback.extract_tb(sys.exc_info()[2])[-1][1:3]))
            ''' % ((BUILTINS_NAME,) + (name,) * 3)))
            self.assertEqual(code, 0, err)
            line, entry_name = ast.literal_eval(out.strip())
            base, number = split_position(entry_name)
            self.assertIsNotNone(number, entry_name)
            self.assertEqual(base, 'init tavolen')
            seen.setdefault(number, []).append((base, marker, line))
        self.assertEqual(len(seen), len(sites) + 2, seen)
        for number, found in seen.items():
            base, marker = found[0][:2]
            text = failure_site(int(number), base)
            self.assertTrue(FAILURE_SITE.search('\n'.join(text.split('\n')[-2:])),
                            'position %s of %s points at: %s' % (number, base, text))
            self.assertTrue(re.search(marker, text),
                            'position %s of %s leads to another site than %r: %s'
                            % (number, base, marker, text))


class ReplacedModulesTest(TestCase):
    """Failure reports keep to the module's own objects when sys.modules
    names others later (as a test double or a reload of something else
    does): the positions flag is read from the native_runtime module the
    import made, and the entries' frames have the namespace of the tavolen
    module that was imported."""

    def setUp(self):
        self.saved = dict((name, sys.modules[name]) for name in ('tavolen', 'native_runtime'))
        self.flag = native_runtime.__dict__.get('cline_in_traceback', False)

    def tearDown(self):
        sys.modules.update(self.saved)
        native_runtime.cline_in_traceback = self.flag

    def test_flag_and_frame_globals_come_from_the_imported_modules(self):
        for own_flag in (False, True):
            native_runtime.cline_in_traceback = own_flag
            stand_in = types.ModuleType('native_runtime')
            stand_in.cline_in_traceback = not own_flag
            sys.modules['native_runtime'] = stand_in
            sys.modules['tavolen'] = types.ModuleType('tavolen')
            exc, tb = catch(UnsizedLabels().get_model_index)
            found = [(f.f_code.co_name, f.f_globals) for f in entry_frames(tb)]
            del tb
            self.assertEqual(len(found), 1, found)
            name, namespace = found[0]
            self.assertEqual(split_position(name)[1] is not None, own_flag, name)
            self.assertIs(namespace, vars(self.saved['tavolen']))

class CodeObjectCacheTest(TestCase):
    """One code object per failure site and mode, made once and reused."""

    def test_code_object_made_once_per_site(self):
        with FlagState(False):
            first = innermost_code(config(None).get_model_confidence)
            self.assertIs(innermost_code(config(None).get_model_confidence), first)
            self.assertEqual((first.co_name, first.co_firstlineno, first.co_filename),
                             (GMC, LINES['get_model_confidence']['size'], 'tavolen'))

    def test_switching_reuses_each_mode_entries(self):
        func = config(None).get_model_index
        with FlagState(False):
            plain = innermost_code(func)
        with FlagState(True):
            positioned = innermost_code(func)
        with FlagState(False):
            self.assertIs(innermost_code(func), plain)
        with FlagState(True):
            self.assertIs(innermost_code(func), positioned)
        self.assertIsNot(plain, positioned)
        base, number = split_position(positioned.co_name)
        self.assertEqual(base, GMI)
        self.assertIsNotNone(number, positioned.co_name)
        self.assertEqual(positioned.co_firstlineno, LINES['get_model_index']['size'])

    def test_counts_steady_over_repeated_failures(self):
        code = innermost_code(Base().get_model_index)
        obj = config([['x']])
        watched = [code, NotImplementedError, TypeError, obj]

        def action():
            for func in (Base().get_model_index, obj.get_model_confidence):
                try:
                    func()
                except Exception:
                    pass
            exc_clear()
        with FlagState(False):
            assert_refcounts_steady(self, watched, action, rounds=1000)
        with FlagState(True):
            assert_refcounts_steady(self, watched, action, rounds=1000)


_new_empty = ctypes.pythonapi.PyCode_NewEmpty
_new_empty.restype = ctypes.py_object
_new_empty.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]


def empty_code(filename, name, line):
    return _new_empty(filename.encode('utf-8'), name.encode('utf-8'), line)


def code_fields(code):
    """Every data field of a code object (the methods left out)."""
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')  # co_lnotab is deprecated on newer versions
        return dict((n, getattr(code, n)) for n in dir(code)
                    if n.startswith('co_') and not callable(getattr(code, n)))


class EntryCodeObjectTest(TestCase):
    """Each entry's code object is the empty code object the interpreter
    itself makes for a file, a name and a line (PyCode_NewEmpty): no
    arguments, no locals, no flags, nothing to run, so tools that read an
    entry's frame (debuggers, inspect, traceback) treat it as an ordinary
    frame with nothing in it."""

    def test_each_entry_code_is_the_empty_code_of_its_site(self):
        saved = dict(native_runtime.__dict__)
        failing = [
            tavolen.tavolen().get_model_index,                       # raise, then the call
            config(Unsized()).get_model_confidence,                  # the length
            lambda: vars(tavolen.tavolen)['get_model_index'](),      # the binding
        ]
        try:
            for positions in (False, True):
                native_runtime.cline_in_traceback = positions
                for call in failing:
                    exc, tb = catch(call)
                    codes = [f.f_code for f in entry_frames(tb)]
                    del tb
                    self.assertTrue(codes, exc)
                    for code in codes:
                        expected = empty_code('tavolen', code.co_name, code.co_firstlineno)
                        self.assertEqual(code_fields(code), code_fields(expected),
                                         code.co_name)
                        if PY3:
                            continue  # made from characters: holds texts of its own
                        # Python 2's keeps the very texts the module made: by it alone.
                        self.assertEqual(
                            [sys.getrefcount(code.co_filename), sys.getrefcount(code.co_name)],
                            [sys.getrefcount(expected.co_filename),
                             sys.getrefcount(expected.co_name)], code.co_name)
        finally:
            native_runtime.__dict__.clear()
            native_runtime.__dict__.update(saved)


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


# Traceback parsing: one "File" line per entry, optionally followed by its
# source line (and, from 3.11, that line's column markers), then the
# exception.
ENTRY_LINE = re.compile(r'^  File "(?P<file>[^"]+)", line (?P<line>[1-9][0-9]*), '
                        r'in (?P<name>\S.*)$')
CHAIN_SEPARATORS = ('\nDuring handling of the above exception, another exception occurred:\n\n',
                    '\nThe above exception was the direct cause of the following exception:\n\n')


def parse_traceback(testcase, text):
    """(entries, exception lines) of a formatted traceback; each entry is
    (file, line, function name, the indented lines below it)."""
    testcase.assertTrue(text.endswith('\n'), text)
    lines = text.splitlines()
    testcase.assertEqual(lines[0], 'Traceback (most recent call last):', text)
    entries, i = [], 1
    while i < len(lines) and lines[i].startswith('  File '):
        match = ENTRY_LINE.match(lines[i])
        testcase.assertTrue(match, 'malformed entry %r in\n%s' % (lines[i], text))
        below = []
        while i + 1 < len(lines) and lines[i + 1].startswith('    '):
            below.append(lines[i + 1].strip())
            i += 1
        entries.append((match.group('file'), int(match.group('line')), match.group('name'),
                        below))
        i += 1
    testcase.assertTrue(lines[i:], 'no exception line in\n%s' % text)
    return entries, lines[i:]


def module_part(testcase, entries, positions):
    """The entries from the module's first one on, as (line, name) for the
    module's and the name alone for Python frames; checks that the module's
    carry no source line nor column markers and, when positions are on, the
    suffix."""
    files = [e[0] for e in entries]
    testcase.assertIn('tavolen', files)
    part = []
    for file_name, line, name, below in entries[files.index('tavolen'):]:
        if file_name != 'tavolen':
            part.append(name)
            continue
        testcase.assertEqual(below, [], 'the module has no source to show: %r' % below)
        if positions:
            testcase.assertTrue(POSITION.search(name), name)
            name = POSITION.sub('', name)
        else:
            testcase.assertIsNone(POSITION.search(name), name)
        part.append((line, name))
    return part


TRAIN_CLASSES = 'tavolen.tavolen.get_train_classes'
# From 3.9 the interpreter refuses a keyword that is not a str before a
# vector call reaches the callee; __call__ hands the dict over as given.
INTERPRETER_REFUSES_KEYS = sys.version_info >= (3, 9)


def through(obj, *args, **kwargs):
    return lambda name: lambda: getattr(obj, name)(*args, **kwargs)


def direct(args, kwargs=None):
    """The method object called with no bound instance; kwargs may hold keys
    that no Python call syntax can pass."""
    return lambda name: lambda: method_object(name)(*args, **(kwargs or {}))


def direct_call_slot(args, kwargs):
    """The same through the method object's __call__."""
    return lambda name: lambda: method_object(name).__call__(*args, **kwargs)


# Failures of get_model_index and get_model_confidence: (what, call maker,
# failure point, exception, own message or None for the host's, what follows
# the module's entry).
MAPPING_FAILURES = [
    ('extra positional argument', through(Colours(), 1), 'definition', TypeError,
     '%s() takes exactly 1 positional argument (2 given)', []),
    ('no argument at all', direct(()), 'definition', TypeError,
     '%s() takes exactly 1 positional argument (0 given)', []),
    ('unknown keyword', direct((Colours(),), {'colour': 1}), 'definition', TypeError,
     "%s() got an unexpected keyword argument 'colour'", []),
    ('self twice', direct((Colours(),), {'self': Colours()}), 'definition', TypeError,
     "%s() got multiple values for keyword argument 'self'", []),
    ('keyword that is not a string, through __call__',
     direct_call_slot((Colours(),), {1: 2}), 'definition', TypeError,
     '%s() keywords must be strings', []),
    ('self without get_train_classes', direct((42,)), 'call', AttributeError, None, []),
    ('base class', through(tavolen.tavolen()), 'call', NotImplementedError, None,
     [(LINES['get_train_classes']['call'], TRAIN_CLASSES)]),
    ('override raises', through(Raises()), 'call', ValueError, None, ['get_train_classes']),
    ('override needs an argument', through(NeedsArgument()), 'call', TypeError, None, []),
    ('no length', through(Stored(None)), 'size', TypeError, None, []),
    ('generator', through(Stored(label for label in 'ab')), 'size', TypeError, None, []),
    ('set', through(Stored(set('ab'))), 'items', TypeError, None, []),
    ('dict without key 0', through(Stored({5: 'a'})), 'items', KeyError, None, []),
    ('sequence shorter than its length', through(Stored(ShortSequence())), 'items',
     IndexError, None, ['__getitem__']),
    ('unhashable label', through(Stored([['a']])), 'items', TypeError, None, []),
]
if not INTERPRETER_REFUSES_KEYS:
    MAPPING_FAILURES.append(
        ('keyword that is not a string', direct((Colours(),), {1: 2}), 'definition',
         TypeError, '%s() keywords must be strings', []))

# get_train_classes: (what, call, failure point, exception, own message or None).
TRAIN_CLASSES_FAILURES = [
    ('the abstract method', lambda: tavolen.tavolen().get_train_classes(), 'call',
     NotImplementedError, None),
    ('extra positional argument', lambda: tavolen.tavolen().get_train_classes(1),
     'definition', TypeError,
     'get_train_classes() takes exactly 1 positional argument (2 given)'),
    ('unknown keyword', lambda: method_object('get_train_classes')(1, x=2), 'definition',
     TypeError, "get_train_classes() got an unexpected keyword argument 'x'"),
]


def all_failures():
    """(what, call, exception, own message, expected module part) of every
    failure reachable from Python code."""
    for what, call, point, exception, message in TRAIN_CLASSES_FAILURES:
        yield ('get_train_classes: ' + what, call, exception, message,
               [(LINES['get_train_classes'][point], TRAIN_CLASSES)])
    for name in ('get_model_index', 'get_model_confidence'):
        for what, maker, point, exception, message, rest in MAPPING_FAILURES:
            yield ('%s: %s' % (name, what), maker(name), exception,
                   message and message % name,
                   [(LINES[name][point], 'tavolen.tavolen.' + name)] + rest)


class FormattedTracebackTest(TestCase):
    """The text of the traceback of every failure, as the traceback module
    and the interpreter print it."""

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
                             [(LINES['get_model_confidence']['call'],
                               'tavolen.tavolen.get_model_confidence'),
                              (LINES['get_train_classes']['call'], TRAIN_CLASSES)])
            self.assertEqual(exception_lines, ['NotImplementedError'])

    def import_failure(self, prelude, extra_env=None, args=(), restore=''):
        # The traceback module first: importing it can need what the prelude removes.
        code = 'import sys, traceback\n' + prelude + (
            '\n'
            'try:\n'
            '    import tavolen\n'
            'except Exception:\n'
            '    %s\n'
            '    sys.stdout.write(traceback.format_exc())\n'
            'else:\n'
            '    sys.stdout.write("imported")\n' % (restore or 'pass'))
        status, out, err = run_fresh(code, extra_env, args)
        self.assertEqual((status, err), (0, ''))
        return parse_traceback(self, out)

    def test_failed_import(self):
        # A built-in that initialisation looks up is missing.
        for builtin, line in sorted(INIT_LINES.items()):
            entries, exception_lines = self.import_failure(
                'import %s as builtins_module; saved = builtins_module.%s; '
                'del builtins_module.%s' % (BUILTINS_NAME, builtin, builtin),
                # The traceback module may need it.
                restore='builtins_module.%s = saved' % builtin)
            self.assertEqual(module_part(self, entries, False), [(line, 'init tavolen')])
            self.assertEqual(exception_lines,
                             ["NameError: name '%s' is not defined" % builtin])

    @unittest.skipUnless(BUILD_DIR, 'needs the build tree (TAVOLEN_BUILD_DIR)')
    @unittest.skipIf(NO_PRELOAD, NO_PRELOAD)
    def test_version_warning_turned_into_an_error(self):
        # The check runs before the module exists, so no entry of its own.
        # After any preload already in force: a sanitizer runtime must come first.
        preload = ':'.join(p for p in (os.environ.get('LD_PRELOAD'),
                                       os.path.join(BUILD_DIR, 'libfake_py_version.so')) if p)
        entries, exception_lines = self.import_failure(
            '', {'LD_PRELOAD': preload, 'TAVOLEN_FAKE_VERSION': '2.6.9'}, ['-W', 'error'])
        self.assertNotIn('tavolen', [e[0] for e in entries])
        self.assertEqual(exception_lines,
                         ["RuntimeWarning: compiletime version %d.%d of module 'tavolen' "
                          "does not match runtime version 2.6" % sys.version_info[:2]])

    def test_printed_traceback_of_the_base_class(self):
        try:
            Base().get_model_index()
        except NotImplementedError:
            text = traceback.format_exc()
        lines = text.splitlines()
        self.assertEqual(lines[-3:], [
            '  File "tavolen", line %d, in tavolen.tavolen.get_model_index'
            % LINES['get_model_index']['call'],
            '  File "tavolen", line %d, in tavolen.tavolen.get_train_classes'
            % LINES['get_train_classes']['call'],
            'NotImplementedError'])


# raise ... from ..., spelled so that Python 2 can compile the file.
def raised_from(exc, cause):
    exc.__cause__ = cause          # also sets __suppress_context__
    exc.__suppress_context__ = True
    return exc


class ChainedFrom(Base):
    def get_train_classes(self):
        raise raised_from(ValueError('override'), KeyError('cause'))


class RaisedWhileHandling(Base):
    def get_train_classes(self):
        try:
            raise KeyError('inner')
        except KeyError:
            raise ValueError('override')


class NoLength(Base):
    def get_train_classes(self):
        return None


class Unhashable(Base):
    def get_train_classes(self):
        return [['label']]


class ContextSuppressed(Base):
    def get_train_classes(self):
        try:
            raise KeyError('inner')
        except KeyError:
            raise raised_from(ValueError('override'), None)


def twin_of(cls):
    """The plain-Python class with cls's override (or the abstract one)."""
    return PlainConfig if cls is Base else plain_subclass(cls.__dict__['get_train_classes'])


def chain(exc, depth=3):
    """What Python 3 records of how an exception came about."""
    if exc is None or depth == 0:
        return None
    return (type(exc), str(exc), chain(exc.__cause__, depth - 1),
            chain(exc.__context__, depth - 1), exc.__suppress_context__)


@unittest.skipUnless(PY3, 'exception chaining is Python 3')
class ChainingTest(TestCase):
    """Adding the entry leaves __cause__ and __context__ as Python set them."""

    def raise_while_handling(self, call):
        outer = LookupError('outer')
        try:
            raise outer
        except LookupError:
            exc, tb = catch(call)
        return outer, exc, tb

    def test_chain_as_with_the_python_mappings(self):
        cases = [
            (ChainedFrom, 'call'),
            (RaisedWhileHandling, 'call'),
            (ContextSuppressed, 'call'),
            (Base, 'call'),
            (NoLength, 'size'),
            (Unhashable, 'items'),
        ]
        for cls, point in cases:
            ours, tb = catch(cls().get_model_index)
            theirs, _ = catch(twin_of(cls)().get_model_index)
            self.assertEqual(chain(ours), chain(theirs), cls)
            self.assertEqual(native_entries(tb)[0], (LINES['get_model_index'][point], GMI))
            # The same again while another exception is handled.
            outer, ours, tb = self.raise_while_handling(cls().get_model_index)
            _, theirs, _ = self.raise_while_handling(twin_of(cls)().get_model_index)
            self.assertEqual(chain(ours), chain(theirs), cls)
            self.assertEqual(native_entries(tb)[0], (LINES['get_model_index'][point], GMI))
        # A failure of the binding itself, while another is handled.
        outer, exc, tb = self.raise_while_handling(
            lambda: method_object('get_model_index')(1, 2))
        self.assertIs(exc.__context__, outer)
        self.assertIsNone(exc.__cause__)
        self.assertFalse(exc.__suppress_context__)
        self.assertEqual(native_entries(tb),
                         [(LINES['get_model_index']['definition'], GMI)])
        # The abstract method's own raise, as `raise NotImplementedError` would.
        outer, exc, tb = self.raise_while_handling(Base().get_train_classes)
        self.assertIs(type(exc), NotImplementedError)
        self.assertIs(exc.__context__, outer)
        self.assertIsNone(exc.__cause__)
        self.assertEqual(native_entries(tb), [(LINES['get_train_classes']['call'], GTC)])

    def test_chained_tracebacks_show_the_entries(self):
        for cls, separator in ((ChainedFrom, CHAIN_SEPARATORS[1]),
                               (RaisedWhileHandling, CHAIN_SEPARATORS[0])):
            try:
                cls().get_model_index()
            except ValueError:
                text = traceback.format_exc()
            parts = text.split(separator)
            self.assertEqual(len(parts), 2, text)
            entries, exception_lines = parse_traceback(self, parts[1])
            self.assertEqual(module_part(self, entries, False),
                             [(LINES['get_model_index']['call'], GMI), 'get_train_classes'])
            self.assertEqual(exception_lines, ['ValueError: override'])
        # Raised while the interpreter's printer has a handled exception too.
        status, out, err = run_fresh(
            'import tavolen\n'
            'try:\n'
            '    raise KeyError("outer")\n'
            'except KeyError:\n'
            '    tavolen.tavolen().get_model_index()\n')
        self.assertEqual((status, out), (1, ''))
        parts = err.split(CHAIN_SEPARATORS[0])
        self.assertEqual(len(parts), 2, err)
        self.assertEqual(parse_traceback(self, parts[0])[1], ["KeyError: 'outer'"])
        entries, exception_lines = parse_traceback(self, parts[1])
        self.assertEqual(module_part(self, entries, False),
                         [(LINES['get_model_index']['call'], GMI),
                          (LINES['get_train_classes']['call'], TRAIN_CLASSES)])
        self.assertEqual(exception_lines, ['NotImplementedError'])


if __name__ == '__main__':
    unittest.main()
