"""Traceback entries of native failures: their lines and function names,
the cline_in_traceback switch and the cache of their code objects."""
import ast
import re
import sys
import textwrap
import traceback
import unittest

import tavolen
import native_runtime  # made by the import of tavolen
from tavolen_test_support import assert_refcounts_steady, catch, catch_call, config
from tavolen_test_support import native_entries
from tavolen_test_support import run_fresh

Base = tavolen.tavolen
GTC = 'tavolen.tavolen.get_train_classes'
GMI = 'tavolen.tavolen.get_model_index'
GMC = 'tavolen.tavolen.get_model_confidence'
POSITION = re.compile(r'^(.*) \(build\\tavolen:(\d+)\)$')


class Truthless(object):
    def __nonzero__(self):
        raise RuntimeError('no truth')


def innermost_code(func, *args):
    _, tb = catch(func, *args)
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code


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


class EntriesTest(unittest.TestCase):

    def test_length_failure_entry(self):
        exc, tb = catch(config(None).get_model_index)
        self.assertIs(type(exc), TypeError)
        self.assertEqual(traceback.extract_tb(tb)[-1][:3], ('tavolen', 18, GMI))

    def test_printed_traceback_of_the_base_class(self):
        try:
            Base().get_model_index()
        except NotImplementedError:
            text = traceback.format_exc()
        lines = text.splitlines()
        self.assertEqual(lines[-3:], [
            '  File "tavolen", line 16, in tavolen.tavolen.get_model_index',
            '  File "tavolen", line 7, in tavolen.tavolen.get_train_classes',
            'NotImplementedError'])

    def test_code_object_made_once_per_site(self):
        with FlagState(False):
            first = innermost_code(config(None).get_model_confidence)
            self.assertIs(innermost_code(config(None).get_model_confidence), first)
            self.assertEqual((first.co_name, first.co_firstlineno, first.co_filename),
                             (GMC, 29, 'tavolen'))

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
        self.assertEqual(native_entries(tb), [(19, GMI)])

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
            sys.exc_clear()
        with FlagState(False):
            assert_refcounts_steady(self, watched, action)
        with FlagState(True):
            assert_refcounts_steady(self, watched, action)


class PositionSwitchTest(unittest.TestCase):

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
                stripped = [POSITION.match(n).group(1) for n in names]
                self.assertEqual(stripped, plain, value)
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

    def test_truth_test_error_leaves_the_reported_exception_intact(self):
        with FlagState(Truthless()):
            exc, tb = catch(config([['x']]).get_model_index)
        self.assertIs(type(exc), TypeError)
        self.assertEqual(str(exc), "unhashable type: 'list'")
        self.assertEqual(native_entries(tb), [(19, GMI)])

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
        self.assertEqual(POSITION.match(positioned.co_name).group(1), GMI)
        self.assertEqual(positioned.co_firstlineno, 18)

    def test_every_reachable_site_has_its_own_position(self):
        def fail_set():
            return config([set()])   # set is unhashable: the store fails

        class Lying(object):
            def __len__(self):
                return 1

            def __getitem__(self, i):
                raise IndexError(i)

        sites = [
            (Base.__dict__['get_train_classes'], ()),     # binding, line 6
            (Base().get_train_classes, ()),               # the raise, line 7
            (Base.__dict__['get_model_index'], ()),       # 15
            (Base.__dict__['get_model_index'], (5,)),     # 16
            (config(None).get_model_index, ()),           # 18
            (config(Lying()).get_model_index, ()),        # 19, the item
            (fail_set().get_model_index, ()),             # 19, the store
            (Base.__dict__['get_model_confidence'], ()),  # 26
            (Base.__dict__['get_model_confidence'], (5,)),
            (config(None).get_model_confidence, ()),
            (config(Lying()).get_model_confidence, ()),
            (fail_set().get_model_confidence, ()),
        ]
        seen = {}
        with FlagState(True):
            for func, args in sites:
                _, tb = catch_call(func, args, {})
                line, name = native_entries(tb)[-1]
                base, number = POSITION.match(name).groups()
                seen.setdefault(number, set()).add((base, line, func, args))
        # Initialisation's sites, each in a fresh process with positions on.
        for name in ('range', 'NotImplementedError'):
            code, out, err = run_fresh(textwrap.dedent('''
                import __builtin__, imp, sys, traceback
                runtime = sys.modules['native_runtime'] = imp.new_module('native_runtime')
                runtime.cline_in_traceback = True
                del __builtin__.%s
                try:
                    import tavolen
                except NameError:
                    print(repr(traceback.extract_tb(sys.exc_info()[2])[-1][1:3]))
            ''' % name))
            self.assertEqual(code, 0, err)
            line, entry_name = ast.literal_eval(out.strip())
            base, number = POSITION.match(entry_name).groups()
            self.assertEqual(base, 'init tavolen')
            seen.setdefault(number, set()).add((base, line))
        self.assertEqual(len(seen), len(sites) + 2, seen)


class SharedLineTest(unittest.TestCase):
    """Initialisation reports lines 7 and 18 too: each entry must still
    name its own function."""

    def test_same_line_different_functions_in_one_process(self):
        code, out, err = run_fresh(textwrap.dedent('''
            import __builtin__, sys, traceback
            def entries():
                return [tuple(e[1:3]) for e in traceback.extract_tb(sys.exc_info()[2])
                        if e[0] == 'tavolen']
            seen = []
            for name in ('NotImplementedError', 'range'):
                saved = getattr(__builtin__, name)
                delattr(__builtin__, name)
                try:
                    import tavolen
                except NameError:
                    seen.append(entries())
                setattr(__builtin__, name, saved)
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
        '''))
        self.assertEqual(code, 0, err)
        self.assertEqual(ast.literal_eval(out.strip()), [
            [(7, 'init tavolen')],
            [(18, 'init tavolen')],
            [(7, GTC)],
            [(18, GMI)],
        ])


if __name__ == '__main__':
    unittest.main()
