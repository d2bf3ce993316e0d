"""Importing tavolen: what the module and the class hold afterwards, and
every way the import can fail. Failures run in a fresh interpreter each."""
import ast
import os
import sys
import textwrap
import types
import unittest

import tavolen
from tavolen_test_support import BUILD_DIR, run_fresh

# Prints (exception type, message, native traceback entries, 'tavolen' in sys.modules).
IMPORT_PROBE = textwrap.dedent('''
    import sys, traceback
    try:
        import tavolen
    except BaseException as e:
        entries = [(l, n) for f, l, n, _ in traceback.extract_tb(sys.exc_info()[2])
                   if f == 'tavolen']
        print(repr((type(e).__name__, str(e), entries, 'tavolen' in sys.modules)))
    else:
        print(repr(('ok', '', [], 'tavolen' in sys.modules)))
''')


def probe_import(prelude='', extra_env=None, args=()):
    code, out, err = run_fresh(textwrap.dedent(prelude) + IMPORT_PROBE, extra_env, args)
    if code != 0:
        raise AssertionError('interpreter failed (%d): %s' % (code, err))
    return ast.literal_eval(out.strip().splitlines()[-1]), err


class NamespaceTest(unittest.TestCase):

    def test_module_namespace(self):
        ns = tavolen.__dict__
        self.assertEqual(sorted(ns), ['__builtins__', '__doc__', '__file__', '__name__',
                                      '__package__', '__test__', 'tavolen'])
        self.assertIs(ns['__builtins__'], sys.modules['__builtin__'])
        self.assertEqual(ns['__test__'], {})
        cls = ns['tavolen']
        self.assertIs(type(cls), types.ClassType)
        self.assertEqual(cls.__name__, 'tavolen')
        self.assertEqual(cls.__bases__, ())
        self.assertIsNone(cls.__doc__)

    def test_class_namespace(self):
        ns = tavolen.tavolen.__dict__
        self.assertEqual(sorted(ns), ['__doc__', '__module__', '__qualname__',
                                      'get_model_confidence', 'get_model_index',
                                      'get_train_classes'])
        self.assertEqual(ns['__module__'], 'tavolen')
        self.assertIs(ns['__module__'], ns['__qualname__'])
        for name in ('get_train_classes', 'get_model_index', 'get_model_confidence'):
            self.assertEqual(type(ns[name]).__name__, 'native_function_or_method')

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
        for name in ('get_train_classes', 'get_model_index', 'get_model_confidence'):
            method = tavolen.tavolen.__dict__[name]
            self.assertEqual(method.__module__, 'tavolen')
            self.assertIs(method.__globals__, tavolen.__dict__)

    def test_shared_modules_exist(self):
        self.assertIn('native_runtime', sys.modules)
        registry = sys.modules['native_shared_types']
        method = tavolen.tavolen.__dict__['get_model_index']
        self.assertIs(registry.native_function_or_method, type(method))


class FreshImportTest(unittest.TestCase):

    def test_plain_import_succeeds_quietly(self):
        result, err = probe_import(args=['-W', 'always'])
        self.assertEqual(result, ('ok', '', [], True))
        self.assertNotIn('Warning', err)

    def test_existing_native_runtime_is_kept(self):
        result, _ = probe_import('''
            import imp, sys
            runtime = imp.new_module('native_runtime')
            runtime.mine = 1
            sys.modules['native_runtime'] = runtime
            import tavolen
            same = sys.modules['native_runtime'] is runtime
            assert same and runtime.mine == 1, 'native_runtime replaced'
            assert not hasattr(runtime, 'cline_in_traceback')
        ''')
        self.assertEqual(result[0], 'ok')

    def test_missing_builtins_fail_the_import(self):
        for name, line in [('range', 18), ('NotImplementedError', 7)]:
            result, _ = probe_import('import __builtin__\ndel __builtin__.%s\n' % name)
            self.assertEqual(result, ('NameError', "name '%s' is not defined" % name,
                                      [(line, 'init tavolen')], False))

    def test_unusable_shared_type_fails_the_import(self):
        registry = 'import imp, sys\nsys.modules["native_shared_types"] = m = imp.new_module("r")\n'
        slots = ', '.join("'s%d'" % i for i in range(18))
        cases = [
            ('m.native_function_or_method = 42', 'is not a type object'),
            ('m.native_function_or_method = int', 'has the wrong size'),
            # A class made in Python with the record's size is still refused.
            ('class Same(object): __slots__ = (%s)\n'
             'm.native_function_or_method = Same' % slots, 'has the wrong size'),
        ]
        for setup, text in cases:
            result, _ = probe_import(registry + setup + '\n')
            self.assertEqual(result[0], 'TypeError', setup)
            self.assertIn('native_function_or_method', result[1])
            self.assertIn(text, result[1])
            self.assertEqual(result[2:], ([], False))

    def test_retry_after_a_failed_import(self):
        # The second try succeeds and holds no more references than one
        # clean import: nothing of the failed try is kept.
        measure = textwrap.dedent('''
            import __builtin__, sys
            watched = [intern('self'), intern('tavolen'), __builtin__, NotImplementedError]
            before = [sys.getrefcount(o) for o in watched]
            %s
            import tavolen
            class C(tavolen.tavolen):
                def get_train_classes(self):
                    return ['x', 'y']
            assert C().get_model_index() == {'x': 0, 'y': 1}
            del C
            print(repr([sys.getrefcount(o) - b for o, b in zip(watched, before)]))
        ''')
        fail_first = textwrap.dedent('''
            saved = __builtin__.range
            del __builtin__.range
            try:
                import tavolen
            except NameError:
                sys.exc_clear()  # its traceback holds the failed namespace
            else:
                raise AssertionError('import did not fail')
            __builtin__.range = saved
            del saved
        ''')
        results = []
        for prelude in ('pass', fail_first):
            code, out, err = run_fresh(measure % prelude)
            self.assertEqual(code, 0, err)
            results.append(ast.literal_eval(out.strip()))
        self.assertEqual(results[0], results[1])

    def test_rebound_not_implemented_error(self):
        # The built-in is looked up once, at import.
        cases = [
            ('ValueError', 'ValueError', ''),
            ('str', 'TypeError',
             'exceptions must be old-style classes or derived from BaseException, not type'),
            ('5', 'TypeError', 'raise: exception class must be a subclass of BaseException'),
            ('type("Old", (), {})', 'TypeError',
             'exceptions must be old-style classes or derived from BaseException, not type'),
        ]
        for value, exc_name, message in cases:
            code, out, err = run_fresh(textwrap.dedent('''
                import __builtin__
                __builtin__.NotImplementedError = %s
                import tavolen
                try:
                    tavolen.tavolen().get_train_classes()
                except Exception as e:
                    print(repr((type(e).__name__, str(e))))
            ''' % value))
            self.assertEqual(code, 0, err)
            self.assertEqual(ast.literal_eval(out.strip()), (exc_name, message), value)


@unittest.skipUnless(BUILD_DIR, 'needs the build tree')
class VersionCheckTest(unittest.TestCase):

    def preload(self, version):
        lib = os.path.join(BUILD_DIR, 'libfake_py_version.so')
        preload = ':'.join(p for p in (os.environ.get('LD_PRELOAD'), lib) if p)
        return {'LD_PRELOAD': preload, 'TAVOLEN_FAKE_VERSION': version}

    def test_version_texts(self):
        message = ("compiletime version 2.7 of module 'tavolen' does not match "
                   "runtime version %s")
        cases = [
            ('2.7.18 (fake)', None),
            ('2.7', None),
            ('2x7 anything', None),        # only the first and third characters count
            ('3.7.1 (fake)', '3.7'),
            ('2.6.9 (fake)', '2.6'),
            ('2', '2'),
        ]
        for version, shown in cases:
            # -S: site's sysconfig cannot parse every fake version text
            result, err = probe_import(extra_env=self.preload(version),
                                       args=['-S', '-W', 'always'])
            self.assertEqual(result[0], 'ok', version)
            if shown is None:
                self.assertNotIn('RuntimeWarning', err, version)
            else:
                self.assertIn('RuntimeWarning: ' + message % shown, err)

    def test_warning_as_error_fails_the_import(self):
        result, _ = probe_import(extra_env=self.preload('3.1.0'),
                                 args=['-S', '-W', 'error::RuntimeWarning'])
        self.assertEqual(result, ('RuntimeWarning',
                                  "compiletime version 2.7 of module 'tavolen' does not "
                                  "match runtime version 3.1", [], False))


if __name__ == '__main__':
    unittest.main()
