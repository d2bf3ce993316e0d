"""Importing tavolen: what the module and the class hold afterwards, and
every way the import can fail. Failures run in a fresh interpreter each."""
import ast
import os
import struct
import sys
import tempfile
import textwrap
import types
import unittest

import tavolen
from tavolen_test_support import BUILD_DIR, BUILTINS_NAME, INIT_LINES, LINES, NO_PRELOAD, PY3
from tavolen_test_support import TestCase, run_fresh, split_position, twin_class

METHOD_NAMES = ['get_model_confidence', 'get_model_index', 'get_train_classes']
RECORD_SIZE = type(tavolen.tavolen.__dict__['get_model_index']).__basicsize__


# The prelude runs first and may define restore(), which runs right after the
# import, before anything is reported: a prelude that breaks the built-ins
# must not break the report. Prints (exception type, message, native
# traceback entries, 'tavolen' in sys.modules).
PROBE_HEAD = 'import sys, traceback\nrestore = None\n'
PROBE_TAIL = textwrap.dedent('''
    try:
        import tavolen
    except BaseException:
        failure = sys.exc_info()[1:]
    else:
        failure = None
    if restore is not None:
        restore()
    if failure is not None:
        e, tb = failure
        entries = [(f[1], f[2]) for f in traceback.extract_tb(tb) if f[0] == 'tavolen']
        print(repr((type(e).__name__, str(e), entries, 'tavolen' in sys.modules)))
    else:
        print(repr(('ok', '', [], 'tavolen' in sys.modules)))
''')


def probe_import(prelude='', extra_env=None, args=()):
    code, out, err = run_fresh(PROBE_HEAD + textwrap.dedent(prelude) + PROBE_TAIL,
                               extra_env, args)
    if code != 0:
        raise AssertionError('interpreter failed (%d): %s' % (code, err))
    return ast.literal_eval(out.strip().splitlines()[-1]), err


class NamespaceTest(TestCase):

    def test_module_namespace(self):
        ns = tavolen.__dict__
        if PY3:
            self.assertEqual(sorted(ns), ['__builtins__', '__doc__', '__file__', '__loader__',
                                          '__name__', '__package__', '__spec__', '__test__',
                                          'tavolen'])
            self.assertIs(ns['__builtins__'], sys.modules['builtins'])
            self.assertIsNone(ns['__doc__'])
            self.assertEqual((ns['__spec__'].name, ns['__spec__'].origin),
                             ('tavolen', ns['__file__']))
        else:
            self.assertEqual(sorted(ns), ['__builtins__', '__doc__', '__file__', '__name__',
                                          '__package__', '__test__', 'tavolen'])
            self.assertIs(ns['__builtins__'], sys.modules['__builtin__'])
        self.assertEqual(ns['__test__'], {})
        cls = ns['tavolen']
        self.assertIs(type(cls), type if PY3 else types.ClassType)
        self.assertEqual(cls.__name__, 'tavolen')
        self.assertEqual(cls.__bases__, (object,) if PY3 else ())
        self.assertIsNone(cls.__doc__)
        if PY3:
            self.assertEqual((cls.__module__, cls.__qualname__), ('tavolen', 'tavolen'))
            self.assertEqual(cls.__mro__, (cls, object))

    def test_class_namespace(self):
        ns = tavolen.tavolen.__dict__
        if PY3:
            # As a class statement leaves it: __qualname__ lives on the type,
            # __dict__ and __weakref__ are the instances' descriptors.
            self.assertEqual(sorted(ns), sorted(twin_class().__dict__))
            self.assertEqual(sorted(ns), ['__dict__', '__doc__', '__module__', '__weakref__',
                                          'get_model_confidence', 'get_model_index',
                                          'get_train_classes'])
            self.assertEqual([name for name in sorted(ns) if not name.startswith('_')],
                             METHOD_NAMES)
            self.assertEqual(ns['__module__'], 'tavolen')
            self.assertIsNone(ns['__doc__'])
        else:
            self.assertEqual(sorted(ns), ['__doc__', '__module__', '__qualname__',
                                          'get_model_confidence', 'get_model_index',
                                          'get_train_classes'])
            self.assertEqual(ns['__module__'], 'tavolen')
            self.assertIs(ns['__module__'], ns['__qualname__'])
        for name in METHOD_NAMES:
            self.assertEqual(type(ns[name]).__name__, 'native_function_or_method')

    @unittest.skipUnless(PY3, 'a classic class on 2.7')
    def test_instances_have_the_plain_object_layout(self):
        cls, twin = tavolen.tavolen, twin_class()

        def layout(c):
            # Without Py_TPFLAGS_VALID_VERSION_TAG: the state of the
            # interpreter's attribute cache, which comes and goes.
            return (c.__basicsize__, c.__itemsize__, c.__dictoffset__, c.__weakrefoffset__,
                    c.__flags__ & ~(1 << 19))
        self.assertEqual(layout(cls), layout(twin))
        # So a built-in type can be a second base, as beside a Python class.
        for base in (int, float, str, bytes, tuple, list, dict, set, Exception):
            combined = type('Combined', (cls, base),
                            {'get_train_classes': lambda self: ['b', 'a']})
            type('Combined', (twin, base), {})
            obj = combined()
            self.assertIsInstance(obj, base)
            obj.note = 'instance attribute'
            self.assertEqual(obj.get_model_index(), {'b': 0, 'a': 1}, base)
            self.assertEqual(obj.note, 'instance attribute')

    def test_code_objects(self):
        ns = tavolen.tavolen.__dict__
        four = ('self', 'train_classes', 'd', 'i')
        table = [
            ('get_train_classes', ('self',), 6),
            ('get_model_index', four, 15),
            ('get_model_confidence', four, 26),
        ]
        for name, varnames, first_line in table:
            code = ns[name].__code__
            if PY3:
                twin = twin_class().__dict__['get_train_classes'].__code__
                # What the interpreter makes of a requested stack size of 0.
                empty_stack = twin.replace(co_stacksize=0).co_stacksize \
                    if hasattr(twin, 'replace') else 0
                self.assertEqual(
                    (code.co_name, code.co_varnames, code.co_argcount, code.co_nlocals,
                     code.co_stacksize, code.co_flags, code.co_firstlineno, code.co_filename,
                     code.co_code, code.co_consts, code.co_names, code.co_freevars,
                     code.co_cellvars, code.co_kwonlyargcount),
                    (name, varnames, 1, len(varnames), empty_stack, twin.co_flags, first_line,
                     'tavolen', b'', (), (), (), (), 0), name)
                if sys.version_info < (3, 10):
                    self.assertEqual(code.co_lnotab, b'')
                if sys.version_info >= (3, 8):
                    self.assertEqual(code.co_posonlyargcount, 0)
                if sys.version_info >= (3, 11):
                    self.assertEqual(code.co_qualname, 'tavolen.' + name)
            else:
                self.assertEqual(
                    (code.co_name, code.co_varnames, code.co_argcount, code.co_nlocals,
                     code.co_stacksize, code.co_flags, code.co_firstlineno, code.co_filename,
                     code.co_code, code.co_lnotab, code.co_consts, code.co_names,
                     code.co_freevars, code.co_cellvars),
                    (name, varnames, 1, len(varnames), 0, 3, first_line, 'tavolen', '', '',
                     (), (), (), ()))
        index_names = ns['get_model_index'].__code__.co_varnames
        confidence_names = ns['get_model_confidence'].__code__.co_varnames
        self.assertIsNot(index_names, confidence_names)

    def test_method_objects_know_their_module(self):
        for name in METHOD_NAMES:
            method = tavolen.tavolen.__dict__[name]
            self.assertEqual(method.__module__, 'tavolen')
            self.assertIs(method.__globals__, tavolen.__dict__)

    def test_shared_modules_exist(self):
        self.assertIn('native_runtime', sys.modules)
        registry = sys.modules['native_shared_types']
        method = tavolen.tavolen.__dict__['get_model_index']
        self.assertIs(registry.native_function_or_method, type(method))

    @unittest.skipUnless(PY3, 'the import system of Python 3')
    def test_found_and_loaded_by_the_import_system(self):
        import importlib
        import importlib.machinery
        import importlib.util
        found = importlib.util.find_spec('tavolen')
        self.assertEqual(found.origin, tavolen.__file__)
        self.assertIsInstance(found.loader, importlib.machinery.ExtensionFileLoader)
        self.assertIsInstance(tavolen.__loader__, importlib.machinery.ExtensionFileLoader)
        self.assertTrue(tavolen.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)))
        self.assertIs(importlib.import_module('tavolen'), tavolen)


# Uses a module as a user would after an import, a re-import and a reload.
WORKS = textwrap.dedent('''
    def works(module):
        class C(module.tavolen):
            def get_train_classes(self):
                return ['x', 'y', 'x']
        try:
            module.tavolen().get_model_index()
        except NotImplementedError:
            entries = [(f[1], f[2]) for f in traceback.extract_tb(sys.exc_info()[2])
                       if f[0] == 'tavolen']
        return (C().get_model_index(), C().get_model_confidence(), entries)
''')


class FreshImportTest(TestCase):

    def test_plain_import_succeeds_quietly(self):
        flags = [['-W', 'always'], ['-W', 'error']]
        if PY3:
            flags += [['-X', 'dev', '-W', 'error'], ['-bb', '-W', 'error']]
        for args in flags:
            result, err = probe_import(args=args)
            self.assertEqual(result, ('ok', '', [], True), args)
            self.assertNotIn('Warning', err, args)

    def test_import_again_and_reload(self):
        code, out, err = run_fresh('import sys, traceback\n' + WORKS + textwrap.dedent('''
            try:
                from importlib import reload
            except ImportError:
                pass  # a built-in on 2.7
            import tavolen as first
            del sys.modules['tavolen']
            import tavolen as second
            third = reload(second)
            print(repr([works(m) for m in (first, second, third)] +
                       [sys.modules['tavolen'] is third]))
        '''))
        self.assertEqual(code, 0, err)
        once = ({'x': 2, 'y': 1}, {'x': 0.5, 'y': 0.5},
                [(16, 'tavolen.tavolen.get_model_index'),
                 (7, 'tavolen.tavolen.get_train_classes')])
        self.assertEqual(ast.literal_eval(out.strip()), [once, once, once, True])

    def test_existing_native_runtime_is_kept(self):
        result, _ = probe_import('''
            import types
            runtime = types.ModuleType('native_runtime')
            runtime.mine = 1
            sys.modules['native_runtime'] = runtime
            import tavolen
            same = sys.modules['native_runtime'] is runtime
            assert same and runtime.mine == 1, 'native_runtime replaced'
            assert not hasattr(runtime, 'cline_in_traceback')
        ''')
        self.assertEqual(result[0], 'ok')

    def test_missing_builtins_fail_the_import(self):
        for name, line in sorted(INIT_LINES.items()):
            result, _ = probe_import(textwrap.dedent('''
                import %s as b
                saved = b.%s
                del b.%s
                def restore():
                    b.%s = saved
            ''') % (BUILTINS_NAME, name, name, name))
            self.assertEqual(result, ('NameError', "name '%s' is not defined" % name,
                                      [(line, 'init tavolen')], False))

    def test_unusable_shared_type_fails_the_import(self):
        registry = ('import types\n'
                    'sys.modules["native_shared_types"] = m = types.ModuleType("r")\n')
        slots = ', '.join("'s%d'" % i for i in
                          range((RECORD_SIZE - object.__basicsize__) // struct.calcsize('P')))
        cases = [
            ('m.native_function_or_method = 42', 'is not a type object'),
            ('m.native_function_or_method = int', 'has the wrong size'),
            # A class made in Python with the record's size is still refused.
            ('class Same(object): __slots__ = (%s)\n'
             'assert Same.__basicsize__ == %d, Same.__basicsize__\n'
             'm.native_function_or_method = Same' % (slots, RECORD_SIZE), 'has the wrong size'),
        ]
        for setup, text in cases:
            result, _ = probe_import(registry + setup + '\n')
            self.assertEqual(result[0], 'TypeError', setup)
            self.assertIn('native_function_or_method', result[1])
            self.assertIn(text, result[1])
            self.assertEqual(result[2:], ([], False))

    def test_hostile_registry(self):
        # A registry that fails to look up or to publish fails the import
        # with its own error and leaves nothing behind; once it behaves, the
        # import in the same interpreter works. One that is not a module is
        # replaced by one, as the interpreter does for any module it adds.
        hostile = textwrap.dedent('''
            import types
            class Registry(types.ModuleType):
                %s
            sys.modules['native_shared_types'] = Registry('native_shared_types')
            def restore():
                retried = 'tavolen' not in sys.modules
                if retried:
                    del sys.modules['native_shared_types']
                    import tavolen
                tavolen = sys.modules['tavolen']
                registry = sys.modules['native_shared_types']
                method = tavolen.tavolen.__dict__['get_model_index']
                assert registry.native_function_or_method is type(method)
                class C(tavolen.tavolen):
                    def get_train_classes(self):
                        return 'ab'
                assert C().get_model_index() == {'a': 0, 'b': 1}
                if retried:
                    del sys.modules['tavolen']  # the report is of the first try
        ''')
        lookup_fails = ('def __getattribute__(self, name):\n'
                        '        if name == "native_function_or_method":\n'
                        '            raise ZeroDivisionError("lookup refused")\n'
                        '        return types.ModuleType.__getattribute__(self, name)')
        publish_fails = ('def __setattr__(self, name, value):\n'
                         '        raise ZeroDivisionError("publishing refused")')
        absent = ('def __getattr__(self, name):\n'
                  '        raise type("Absent", (AttributeError,), {})(name)')
        replaced = textwrap.dedent('''
            sys.modules['native_shared_types'] = %s
            def restore():
                registry = sys.modules['native_shared_types']
                method = sys.modules['tavolen'].tavolen.__dict__['get_model_index']
                assert registry.native_function_or_method is type(method), registry
        ''')
        cases = [
            (hostile % lookup_fails, ('ZeroDivisionError', 'lookup refused', [], False)),
            (hostile % publish_fails, ('ZeroDivisionError', 'publishing refused', [], False)),
            (hostile % absent, ('ok', '', [], True)),
            (replaced % 'None', ('ok', '', [], True)),
            (replaced % '42', ('ok', '', [], True)),
        ]
        for prelude, expected in cases:
            result, _ = probe_import(prelude)
            self.assertEqual(result, expected, prelude)

    def test_second_copy_reuses_the_registered_type(self):
        # Another copy of the library (another file, so the loader runs its
        # initialisation again) finds the type the first one registered.
        code, out, err = run_fresh('import sys, traceback\n' + WORKS + textwrap.dedent('''
            import os, shutil, tempfile
            import tavolen as first
            import native_runtime
            folder = tempfile.mkdtemp()
            try:
                path = os.path.join(folder, os.path.basename(first.__file__))
                shutil.copy(first.__file__, path)
                del sys.modules['tavolen']
                if sys.version_info[0] >= 3:
                    import importlib.util
                    found = importlib.util.spec_from_file_location('tavolen', path)
                    second = importlib.util.module_from_spec(found)
                    found.loader.exec_module(second)
                else:
                    import imp
                    second = imp.load_dynamic('tavolen', path)
            finally:
                shutil.rmtree(folder)
            one = first.tavolen.__dict__['get_model_index']
            two = second.tavolen.__dict__['get_model_index']
            registry = sys.modules['native_shared_types']
            native_runtime.cline_in_traceback = True
            positioned = works(second)[2]
            native_runtime.cline_in_traceback = False
            print(repr([second is not first, second.tavolen is not first.tavolen,
                        type(two) is type(one), registry.native_function_or_method is type(one),
                        two.__globals__ is second.__dict__, one.__globals__ is first.__dict__,
                        works(first), works(second), [name for _, name in positioned]]))
        '''))
        self.assertEqual(code, 0, err)
        once = ({'x': 2, 'y': 1}, {'x': 0.5, 'y': 0.5},
                [(16, 'tavolen.tavolen.get_model_index'),
                 (7, 'tavolen.tavolen.get_train_classes')])
        outcome = ast.literal_eval(out.strip())
        # The second copy's entries carry positions too.
        positioned = [split_position(name)[1] is not None for name in outcome.pop()]
        self.assertEqual(outcome + [positioned], [True] * 6 + [once, once, [True, True]])

    def test_retry_after_a_failed_import(self):
        # The second try succeeds and holds no more references than one
        # clean import: nothing of the failed try is kept.
        measure = textwrap.dedent('''
            import %(builtins)s as b, sys
            try:
                intern = sys.intern
            except AttributeError:
                pass  # a built-in on 2.7
            watched = [intern('self'), intern('tavolen'), b, NotImplementedError, range]
            if sys.version_info[0] >= 3:
                # The import system's per-name module locks hold the name
                # for as long as the collector leaves them: not ours to count.
                del watched[1]
            before = [sys.getrefcount(o) for o in watched]
            %(prelude)s
            import tavolen
            class C(tavolen.tavolen):
                def get_train_classes(self):
                    return ['x', 'y']
            assert C().get_model_index() == {'x': 0, 'y': 1}
            del C
            # The failed import's traceback can sit in a cycle with the
            # import machinery's frames until the collector runs.
            import gc
            gc.collect()
            print(repr([sys.getrefcount(o) - n for o, n in zip(watched, before)]))
        ''')
        fail_first = textwrap.dedent('''
            saved = b.%s
            del b.%s
            try:
                import tavolen
            except NameError:
                if sys.version_info[0] < 3:
                    sys.exc_clear()  # its traceback holds the failed namespace
            else:
                raise AssertionError('import did not fail')
            assert 'tavolen' not in sys.modules
            b.%s = saved
            del saved
        ''')
        for name in ('range', 'NotImplementedError'):
            results = []
            for prelude in ('pass', fail_first % (name, name, name)):
                code, out, err = run_fresh(measure % {
                    'builtins': BUILTINS_NAME,
                    'prelude': prelude})
                self.assertEqual(code, 0, err)
                results.append(ast.literal_eval(out.strip()))
            self.assertEqual(results[0], results[1], name)


# The name is rebound before the import, which looks it up once. Prints, of
# the module's get_train_classes and then of PlainConfig's, what the call
# raises: (type name, text, the module's traceback entries).
REBOUND_RAISE = textwrap.dedent('''
    import sys, traceback
    import %(builtins)s as builtins
    %(rebind)s
    import tavolen
    from plain_config import PlainConfig

    outcomes = []
    for call in (tavolen.tavolen().get_train_classes, PlainConfig().get_train_classes):
        try:
            call()
        except BaseException:
            e, tb = sys.exc_info()[1:]
            entries = [(l, n) for f, l, n, _ in traceback.extract_tb(tb) if f == 'tavolen']
            outcomes.append((type(e).__name__, str(e), entries))
    print(repr(outcomes))
''')


class ReboundNotImplementedErrorTest(TestCase):
    """The base get_train_classes raises NotImplementedError as `raise
    NotImplementedError` does, whatever the name is rebound to."""

    def raised(self, rebind):
        """(native outcome, plain outcome) with `rebind` run before the import."""
        status, out, err = run_fresh(REBOUND_RAISE % {'builtins': BUILTINS_NAME,
                                                      'rebind': rebind})
        self.assertEqual(status, 0, err)
        return ast.literal_eval(out.strip().splitlines()[-1])

    def test_rebound_to_other_classes_and_values(self):
        if PY3:
            self.check_rebound_like_plain_python()
            return
        cases = [
            ('ValueError', 'ValueError', ''),
            ('str', 'TypeError',
             'exceptions must be old-style classes or derived from BaseException, not type'),
            ('5', 'TypeError', 'raise: exception class must be a subclass of BaseException'),
            ('type("Old", (), {})', 'TypeError',
             'exceptions must be old-style classes or derived from BaseException, not type'),
        ]
        for value, exc_name, message in cases:
            native, _ = self.raised('builtins.NotImplementedError = %s' % value)
            self.assertEqual(native[:2], (exc_name, message), value)

    def check_rebound_like_plain_python(self):
        # `raise NotImplementedError` in a Python 3 method, with the name
        # rebound the same way, raises what the module must raise.
        differences = []
        for value in ('ValueError', 'str', '5', 'type("Old", (), {})', 'ValueError("given")',
                      'KeyboardInterrupt'):
            native, plain = self.raised('builtins.NotImplementedError = %s' % value)
            if native[:2] != plain[:2]:
                differences.append((value, native[:2], plain[:2]))
        self.assertEqual(differences, [])

    def test_a_class_that_cannot_be_made_propagates_the_error_of_making_it(self):
        # As in plain Python, with the method's entry.
        entry = [(LINES['get_train_classes']['call'], 'tavolen.tavolen.get_train_classes')]
        for body in UNMAKEABLE:
            native, plain = self.raised(exception_class(body))
            self.assertEqual(native[:2], plain[:2], body)
            self.assertEqual(native[2], entry, body)
            self.assertEqual(plain[2], [], body)

    def test_a_new_that_gives_another_exception_raises_as_in_python(self):
        # Python raises with the class it was given and that instance as the
        # value, which makes the exception again from the class with the
        # instance as its argument: a __new__ that takes it gives the other
        # instance once more, one that refuses it fails with a TypeError.
        for body in GIVES_ANOTHER:
            native, plain = self.raised(exception_class(body))
            self.assertEqual(native[:2], plain[:2], body)


def exception_class(body):
    """Rebinds the name to a subclass of Exception with this class body."""
    indented = '\n'.join('    ' + line for line in body.split('\n'))
    return 'class Rebound(Exception):\n%s\nbuiltins.NotImplementedError = Rebound' % indented


# Class bodies of a rebound NotImplementedError that cannot be made.
UNMAKEABLE = [
    'def __init__(self):\n    raise ValueError("cannot make it")',
    'def __new__(cls):\n    raise KeyError("no instance")',
    'def __init__(self, needed):\n    pass',
]

# Class bodies whose __new__ gives an instance of another exception class.
GIVES_ANOTHER = [
    'def __new__(cls, *args):\n    return ValueError("another one")',
    'def __new__(cls):\n    return ValueError("another one")',
]


# Where the version warning points: raised from the module's initialisation
# at stack level 1, like any warning a native module raises there, it names
# the frame running the import statement on Python 2 and the innermost frame
# of the import system (the one that called the initialisation) on Python 3,
# never a frame further out. The import runs inside a function called from
# another line, so a warning one level too far out would name line 8
# instead of line 4.
IMPORT_IN_A_FUNCTION = '''import sys, warnings

def load():
    import tavolen

with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    load()
found = [(w.filename, w.lineno) for w in seen if issubclass(w.category, RuntimeWarning)]
expected = [(__file__, 4)]
if sys.version_info[0] >= 3:
    import dis
    import importlib._bootstrap as bootstrap
    caller = bootstrap._call_with_frames_removed
    line = max(l for _, l in dis.findlinestarts(caller.__code__) if l)
    # Older versions name a frozen frame by the name its module had when
    # the warning was raised: the name the import system registers it under.
    expected = [[(caller.__code__.co_filename, line)], [('_frozen_importlib', line)]]
    expected = next((e for e in expected if e == found), expected[0])
sys.stdout.write(repr((found, expected)))
'''


@unittest.skipUnless(BUILD_DIR, 'needs the build tree')
@unittest.skipIf(NO_PRELOAD, NO_PRELOAD)
class VersionCheckTest(TestCase):

    MESSAGE = "compiletime version %s of module 'tavolen' does not match runtime version %s"

    def preload(self, version):
        lib = os.path.join(BUILD_DIR, 'libfake_py_version.so')
        preload = ':'.join(p for p in (os.environ.get('LD_PRELOAD'), lib) if p)
        return {'LD_PRELOAD': preload, 'TAVOLEN_FAKE_VERSION': version}

    def version_cases(self):
        """The cases (version text, the version the warning names or None)
        and the version the module was built for."""
        if not PY3:
            return [
                ('2.7.18 (fake)', None),
                ('2.7', None),
                ('2x7 anything', None),        # only the first and third characters count
                ('3.7.1 (fake)', '3.7'),
                ('2.6.9 (fake)', '2.6'),
                ('2', '2'),
            ], '2.7'
        # Major and minor number decide, whatever their width.
        major, minor = sys.version_info[:2]
        own = '%d.%d' % (major, minor)
        cases = [
            (own + '.99 (fake)', None),
            (own, None),
            ('%d.%d.0' % (major, minor + 1), '%d.%d' % (major, minor + 1)),
            ('%d.%d.1' % (major, minor - 1), '%d.%d' % (major, minor - 1)),
            ('4.%d.0' % minor, '4.%d' % minor),
            ('2.7.18', '2.7'),
        ]
        if minor >= 10:
            # Its own text cut after three characters.
            cases.append((own[:3], own[:3]))
        return cases, own

    def test_version_texts(self):
        cases, compiletime = self.version_cases()
        wrong = []
        for version, shown in cases:
            # -S: site's sysconfig cannot parse every fake version text
            result, err = probe_import(extra_env=self.preload(version),
                                       args=['-S', '-W', 'always'])
            self.assertEqual(result[0], 'ok', version)
            warned = [line for line in err.splitlines() if 'RuntimeWarning' in line]
            expected = [] if shown is None else \
                ['RuntimeWarning: ' + self.MESSAGE % (compiletime, shown)]
            if [line[line.index('RuntimeWarning'):] for line in warned] != expected:
                wrong.append((version, warned, expected))
        self.assertEqual(wrong, [])

    def test_warning_as_error_fails_the_import(self):
        compiletime = '%d.%d' % sys.version_info[:2]
        runtime = '2.7' if PY3 else '3.1'
        result, _ = probe_import(extra_env=self.preload('2.7.18' if PY3 else '3.1.0'),
                                 args=['-S', '-W', 'error::RuntimeWarning'])
        self.assertEqual(result, ('RuntimeWarning', self.MESSAGE % (compiletime, runtime),
                                  [], False))

    def test_the_warning_names_the_frame_that_imports(self):
        # Warning filters and tools that match on the location rely on it.
        directory = tempfile.mkdtemp()
        script = os.path.join(directory, 'importer.py')
        try:
            with open(script, 'w') as f:
                f.write(IMPORT_IN_A_FUNCTION)
            # -S: site's sysconfig cannot parse every fake version text.
            status, out, err = run_fresh(
                'exec(compile(open(%r).read(), %r, "exec"), {"__file__": %r, "__name__": '
                '"__main__"})' % (script, script, script),
                self.preload('2.7.18' if PY3 else '3.1.0'), ['-S'])
        finally:
            os.unlink(script)
            os.rmdir(directory)
        self.assertEqual(status, 0, err)
        found, expected = eval(out)
        self.assertEqual(len(found), 1, out)
        self.assertEqual(found, expected)


if __name__ == '__main__':
    unittest.main()
