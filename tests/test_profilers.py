"""Profilers and hooks see the methods as they see the plain class's."""
import cProfile
import profile
import pstats
import sys
import threading
import unittest
import weakref

import tavolen

import plain_config
from tavolen_test_support import LINES, PlainConfig, catch, exc_clear, tb_entries, TestCase

METHODS = ('get_train_classes', 'get_model_index', 'get_model_confidence')
CALLS = 7


def subclass(base, labels=('a', 'b')):
    class Config(base):
        def get_train_classes(self):
            return list(labels)
    return Config()


def native():
    return subclass(tavolen.tavolen)


def plain():
    return subclass(PlainConfig)


def run_each_method(obj):
    base = obj.__class__.__bases__[0]
    for _ in range(CALLS):
        obj.get_model_index()
        obj.get_model_confidence()
        try:
            base.__dict__['get_train_classes'](obj)
        except NotImplementedError:
            exc_clear()


def method_rows(stats, method_file):
    """{name: (line, calls, callers' names)} of the methods' rows, and of
    the override (defined here) as 'override'."""
    rows = {}
    for (file, line, name), (_, calls, _, _, callers) in stats.stats.items():
        if file == TEST_FILES[0] and name == 'get_train_classes':
            name = 'override'
        elif file != method_file:
            continue
        rows[name] = (line, calls, sorted(c[2] for c in callers))
    return rows


class ProfilerRowsTest(TestCase):
    """cProfile and profile list each method with its calls, at its
    definition line, and the override as called by it, as for the plain
    class."""

    def rows(self, module, obj, method_file):
        profiler = module.Profile()
        profiler.runcall(run_each_method, obj)
        return method_rows(pstats.Stats(profiler), method_file)

    def test_rows_match_the_plain_class(self):
        for module in (cProfile, profile):
            native_rows = self.rows(module, native(), 'tavolen')
            plain_rows = self.rows(module, plain(), TEST_FILES[1])
            for name in METHODS:
                line, calls, callers = native_rows[name]
                self.assertEqual((module.__name__, name, line, calls, callers),
                                 (module.__name__, name, LINES[name]['definition'], CALLS,
                                  ['run_each_method']))
                self.assertEqual(calls, plain_rows[name][1])
            self.assertEqual(native_rows['override'][1:], plain_rows['override'][1:])
            self.assertEqual(native_rows['override'][1:],
                             (2 * CALLS, ['get_model_confidence', 'get_model_index']))


def source(module):
    return module.__file__[:-1] if module.__file__.endswith('.pyc') else module.__file__


# The files of the frames the recorded events are about: the subclasses
# here, the plain class and the module.
TEST_FILES = (source(sys.modules[__name__]), source(plain_config), 'tavolen')


def record(events, files=TEST_FILES):
    def hook(frame, event, arg):
        code = frame.f_code
        if event in ('call', 'return') and code.co_filename in files and code.co_name in METHODS:
            back = frame.f_back.f_code.co_name if frame.f_back else None
            events.append((event, code.co_name, back, type(arg).__name__))
    return hook


def profiled_events(obj, action=lambda obj: obj.get_model_index()):
    events = []
    sys.setprofile(record(events))
    try:
        result = action(obj)
    finally:
        sys.setprofile(None)
    return result, events


class SetprofileEventsTest(TestCase):
    """A profile hook gets 'call' and 'return' with the method's own frame,
    which is the running frame while it runs: the events match the plain
    class's event for event, the caller of each frame included."""

    def test_events_of_a_call(self):
        native_result, native_events = profiled_events(native())
        plain_result, plain_events = profiled_events(plain())
        self.assertEqual(native_result, plain_result)
        self.assertEqual(native_events, plain_events)
        self.assertEqual(native_events[0], ('call', 'get_model_index', '<lambda>',
                                            'NoneType'))

    def test_recursion_through_the_override(self):
        def nested(base):
            inner = subclass(base)

            class Outer(base):
                def get_train_classes(self):
                    return list(inner.get_model_confidence())
            return Outer()
        native_result, native_events = profiled_events(nested(tavolen.tavolen))
        plain_result, plain_events = profiled_events(nested(PlainConfig))
        self.assertEqual(native_result, plain_result)
        self.assertEqual(native_events, plain_events)
        self.assertEqual(len(native_events), 8)

    def test_frame_while_it_runs(self):
        seen = []

        class Config(tavolen.tavolen):
            def get_train_classes(self):
                caller = sys._getframe(1)
                seen.append((caller.f_code is tavolen.tavolen.__dict__['get_model_index'].__code__,
                             caller.f_lineno, caller.f_globals is vars(tavolen)))
                return []
        profiled_events(Config())
        self.assertEqual(seen, [(True, LINES['get_model_index']['definition'], True)])

    def test_a_hook_during_a_hook_hears_nothing(self):
        events = []
        inner = native()

        def hook(frame, event, arg):
            if event == 'call' and frame.f_code.co_name == 'probe':
                inner.get_model_index()
            events.append((event, frame.f_code.co_name))

        def probe():
            pass
        sys.setprofile(hook)
        probe()
        sys.setprofile(None)
        self.assertNotIn('get_model_index', [name for _, name in events])


def failing(base):
    class Config(base):
        def get_train_classes(self):
            raise ValueError('no labels')
    return Config()


def outcome(obj, call):
    exc, tb = catch(call, obj)
    return type(exc), str(exc), [e for e in tb_entries(tb) if e[2] != 'catch_call']


class FailureUnderHooksTest(TestCase):
    """A failing call gives the same exception and traceback entries with a
    profiler or a tracer installed as without."""

    CALLS = [
        ('override raises', failing, lambda obj: obj.get_model_index()),
        ('abstract method', lambda base: base(), lambda obj: obj.get_model_confidence()),
        ('argument count', lambda base: base(), lambda obj: obj.get_model_index(1)),
    ]

    def under(self, install, remove, obj, call):
        install()
        try:
            return outcome(obj, call)
        finally:
            remove()

    def test_same_exception_and_entries(self):
        events = []
        profiler = cProfile.Profile()
        hooks = [
            ('cProfile', profiler.enable, profiler.disable),
            ('setprofile', lambda: sys.setprofile(record(events)),
             lambda: sys.setprofile(None)),
            ('settrace', lambda: sys.settrace(lambda f, e, a: None), lambda: sys.settrace(None)),
        ]
        for label, make, call in self.CALLS:
            expected = outcome(make(tavolen.tavolen), call)
            for hook, install, remove in hooks:
                self.assertEqual((label, hook, self.under(install, remove,
                                                         make(tavolen.tavolen), call)),
                                 (label, hook, expected))

    def test_return_event_of_a_failure(self):
        _, events = profiled_events(failing(tavolen.tavolen),
                                    lambda obj: catch(obj.get_model_index))
        self.assertEqual(events[-1], ('return', 'get_model_index', 'catch_call', 'NoneType'))


class HookChangesTest(TestCase):
    """A hook that raises, removes itself or installs another during a call:
    the outcome and the events are those of the plain class."""

    def run_with(self, obj, change):
        events, replaced_events = [], []
        override_ran = []
        obj.__class__.get_train_classes = lambda self: override_ran.append(1) or ['x']
        base = record(events)
        replacement = record(replaced_events)

        def hook(frame, event, arg):
            base(frame, event, arg)
            if frame.f_code.co_name == 'get_model_index' and event == change[0]:
                if change[1] == 'raise':
                    raise KeyError('from the hook')
                sys.setprofile(replacement if change[1] == 'replace' else None)
        sys.setprofile(hook)
        try:
            try:
                result = ('result', obj.get_model_index())
            except KeyError:
                result = ('raised', str(sys.exc_info()[1]))
                exc_clear()
        finally:
            sys.setprofile(None)
        return result, len(override_ran), events, replaced_events

    def test_changes(self):
        for change in [('call', 'raise'), ('return', 'raise'), ('call', 'remove'),
                       ('call', 'replace')]:
            native_outcome = self.run_with(native(), change)
            plain_outcome = self.run_with(plain(), change)
            self.assertEqual((change, native_outcome), (change, plain_outcome))
        self.assertEqual(self.run_with(native(), ('call', 'raise'))[:2],
                         (('raised', repr('from the hook')), 0))


class Answer(object):
    """What a monitoring callback returns: a new object each time, which the
    caller must release as the interpreter does. (Watched by weak
    references: a __del__ would be a Python call the tools hear in turn.)"""


def monitored_events(action, tools):
    """(result of action(), [(tool, event, code name, offset, the event's
    argument, 'method' or 'override')] of the methods' and the override's
    code, how many of the callbacks' answers are still alive) with a
    callback of each tool for PY_START, PY_RETURN and PY_UNWIND."""
    monitoring = sys.monitoring
    names = {}
    for name in ('PY_START', 'PY_RETURN', 'PY_UNWIND'):
        names[getattr(monitoring.events, name)] = name
    heard, answers = [], []

    def callback(tool, event):
        def hear(code, offset, *arg):
            if code.co_filename in TEST_FILES and code.co_name in METHODS:
                kind = 'override' if code.co_filename == TEST_FILES[0] else 'method'
                heard.append((tool, names[event], code.co_name, offset, arg, kind))
            answer = Answer()
            answers.append(weakref.ref(answer))
            return answer
        return hear
    for tool in tools:
        monitoring.use_tool_id(tool, 'tavolen test')
        for event in names:
            monitoring.register_callback(tool, event, callback(tool, event))
        monitoring.set_events(tool, sum(names))
    try:
        result = action()
    finally:
        for tool in tools:
            monitoring.set_events(tool, 0)
            for event in names:
                monitoring.register_callback(tool, event, None)
            monitoring.free_tool_id(tool)
    alive = len([answer for answer in answers if answer() is not None])
    return result, heard, (len(answers), alive)


def without_offsets(events):
    return [(tool, event, name, tuple(type(a).__name__ for a in arg), kind)
            for tool, event, name, _, arg, kind in events]


@unittest.skipUnless(hasattr(sys, 'monitoring'), 'sys.monitoring comes with 3.12')
class MonitoringToolsTest(TestCase):
    """Every sys.monitoring tool gets PY_START, PY_RETURN and PY_UNWIND of
    each method as of the plain class's, the highest tool first, with the
    result or the exception; the methods' code has one offset, 0."""

    TOOLS = (0, 5)  # the lowest and the highest id a tool may take

    def setUp(self):
        super(MonitoringToolsTest, self).setUp()
        taken = [tool for tool in self.TOOLS if sys.monitoring.get_tool(tool) is not None]
        if taken:
            self.skipTest('tool ids %s are taken (a debugger or coverage runs)' % taken)

    def each_method(self, obj):
        results = [obj.get_model_index(), obj.get_model_confidence()]
        exc, _ = catch(obj.__class__.__bases__[0].__dict__['get_train_classes'], obj)
        return results + [exc]

    def test_events_match_the_plain_class(self):
        native_results, native_events, answers = monitored_events(
            lambda: self.each_method(native()), self.TOOLS)
        plain_results, plain_events, _ = monitored_events(
            lambda: self.each_method(plain()), self.TOOLS)
        self.assertEqual(native_results[:2], plain_results[:2])
        self.assertEqual(without_offsets(native_events), without_offsets(plain_events))
        # Each map: its start, the override's start and return, its return;
        # the base get_train_classes: its start and its unwind. For each tool.
        self.assertEqual(len(native_events), 2 * 10)
        heard = dict(((tool, event, name), (offset, arg))
                     for tool, event, name, offset, arg, kind in native_events
                     if kind == 'method')
        index, confidence, exc = native_results
        for tool in self.TOOLS:
            self.assertIs(heard[tool, 'PY_RETURN', 'get_model_index'][1][0], index)
            self.assertIs(heard[tool, 'PY_RETURN', 'get_model_confidence'][1][0], confidence)
            self.assertIs(heard[tool, 'PY_UNWIND', 'get_train_classes'][1][0], exc)
        self.assertEqual(set(offset for offset, _ in heard.values()), set([0]))
        given, alive = answers
        self.assertGreaterEqual(given, len(native_events))
        self.assertEqual(alive, 0)

    def test_highest_tool_first(self):
        _, events, _ = monitored_events(lambda: native().get_model_index(), self.TOOLS)
        starts = [tool for tool, event, name, _, _, _ in events
                  if (event, name) == ('PY_START', 'get_model_index')]
        self.assertEqual(starts, [5, 0])


class ThreadsTest(TestCase):
    """The hook is per thread: each thread's hook hears only its calls."""

    def test_each_thread_its_own_hook(self):
        heard = {}
        obj = native()

        def work(name, profiled):
            events = []
            if profiled:
                sys.setprofile(record(events))
            for _ in range(50):
                obj.get_model_index()
            sys.setprofile(None)
            heard[name] = len([e for e in events if e[:2] == ('call', 'get_model_index')])
        threads = [threading.Thread(target=work, args=(i, i % 2 == 0)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(heard, {0: 50, 1: 0, 2: 50, 3: 0, 4: 50, 5: 0})


if __name__ == '__main__':
    unittest.main()
