"""Eight threads calling the three methods at a check interval of 1 (on
Python 3, the shortest switch interval).

The overrides, sequences and labels let other threads run midway (sleep(0)
gives the interpreter lock away), the calls mix success and failure paths,
and the threads switch cline_in_traceback on and off while they run. Every
result and exception must be the one the same call gives alone; traceback
entries keep their lines and names, and carry the position suffix of their
own failure site or none.
"""
import random
import sys
import threading
import time
import unittest

import tavolen
import native_runtime

from tavolen_test_support import PY3, native_entries, TestCase

THREADS = 8
ROUNDS = 25  # passes over every scenario, per thread

INDEX = tavolen.tavolen.__dict__['get_model_index']
CONFIDENCE = tavolen.tavolen.__dict__['get_model_confidence']
TRAIN = tavolen.tavolen.__dict__['get_train_classes']


def let_others_run():
    time.sleep(0)


class ThreadCaseError(Exception):
    pass


class YieldingLabel(object):
    """Hashing and comparing it lets other threads run."""
    __slots__ = ('value',)

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        let_others_run()
        return hash(self.value)

    def __eq__(self, other):
        let_others_run()
        return isinstance(other, YieldingLabel) and other.value == self.value


class FailingLabel(YieldingLabel):
    __slots__ = ()

    def __hash__(self):
        let_others_run()
        raise ThreadCaseError('no hash for %r' % (self.value,))


class EmptyingLabel(object):
    """Its hash empties the list it sits in, after letting others run."""

    def __init__(self, items):
        self.items = items

    def __hash__(self):
        let_others_run()
        del self.items[:]
        return 7


class YieldingSeq(object):
    def __init__(self, items, extra=0):
        self.items = items
        self.extra = extra

    def __len__(self):
        let_others_run()
        return len(self.items) + self.extra

    def __getitem__(self, i):
        let_others_run()
        return self.items[i]

    def __del__(self):
        # Released on the failure paths between a failure and its report:
        # other threads run, and this one fails elsewhere in the module.
        let_others_run()
        try:
            TRAIN(self)
        except NotImplementedError:
            pass


class SleepyTruth(object):
    """A flag value whose truth test lets other threads run."""

    def __init__(self, value):
        self.value = value

    def __nonzero__(self):
        let_others_run()
        return bool(self.value)
    __bool__ = __nonzero__


# Every override builds its sequence afresh, so that no call sees another's.

class PlainModel(tavolen.tavolen):
    def get_train_classes(self):
        return ['a', 'b', 'c', 'a']


class SleepyModel(tavolen.tavolen):
    def get_train_classes(self):
        let_others_run()
        return [YieldingLabel(v) for v in (3, 1, 2, 1, 0)]


class SleepySeqModel(tavolen.tavolen):
    def get_train_classes(self):
        return YieldingSeq([YieldingLabel(v) for v in 'xyzx'])


class ShortSeqModel(tavolen.tavolen):
    def get_train_classes(self):
        return YieldingSeq(['p', 'q'], extra=1)


class FailingModel(tavolen.tavolen):
    def get_train_classes(self):
        let_others_run()
        raise ThreadCaseError('override failed')


class LabelFailsModel(tavolen.tavolen):
    def get_train_classes(self):
        # The label's frame, not the sequence's, is in the traceback, so the
        # sequence goes while the failure is being handled.
        return YieldingSeq([YieldingLabel(1), FailingLabel(2), 'never'])


class EmptyingModel(tavolen.tavolen):
    def get_train_classes(self):
        items = ['a', None, 'b']
        items[1] = EmptyingLabel(items)
        return items


class NoLengthModel(tavolen.tavolen):
    def get_train_classes(self):
        let_others_run()
        return None


MODELS = {
    'plain': PlainModel, 'sleepy': SleepyModel, 'sleepy_seq': SleepySeqModel,
    'short_seq': ShortSeqModel, 'failing': FailingModel, 'label_fails': LabelFailsModel,
    'emptying': EmptyingModel, 'no_length': NoLengthModel, 'base': tavolen.tavolen,
}

# (model, how it is called)
SCENARIOS = [(model, form) for model in sorted(MODELS) for form in ('index', 'confidence')]
SCENARIOS += [
    ('plain', 'index self='), ('sleepy', 'confidence self='), ('plain', 'extra positional'),
    ('sleepy', 'self twice'), ('plain', 'stray keyword'), ('plain', 'odd keyword'),
    ('sleepy', 'train'), ('base', 'train self='),
]

CALL_FORMS = {
    'index': lambda obj: obj.get_model_index(),
    'confidence': lambda obj: obj.get_model_confidence(),
    'index self=': lambda obj: INDEX(self=obj),
    'confidence self=': lambda obj: CONFIDENCE(**{u'self': obj}),
    'extra positional': lambda obj: obj.get_model_confidence(obj),
    'self twice': lambda obj: INDEX(obj, self=obj),
    'stray keyword': lambda obj: CONFIDENCE(self=obj, labels=1),
    'odd keyword': lambda obj: INDEX(obj, **{3: 4}),
    'train': lambda obj: TRAIN(obj),
    'train self=': lambda obj: TRAIN(self=obj),
}

FLAG_VALUES = [True, False, 1, 0, 'on', '', SleepyTruth(True), SleepyTruth(False)]


def describe(obj):
    if isinstance(obj, YieldingLabel):
        return ('label', obj.value)
    return (type(obj).__name__, obj)


def outcome(call, obj):
    """What a call gives, in a form that can be compared across threads."""
    try:
        result = call(obj)
    except Exception:
        exc_type, exc, tb = sys.exc_info()
        entries = tuple(native_entries(tb))
        del tb
        # Another thread's exception must never become this one's context.
        chained = (type(exc.__context__), type(exc.__cause__)) if PY3 else ()
        return ('raise', exc_type, (str(exc),) + chained, entries)
    return ('return', tuple((describe(k), v, id(v)) for k, v in result.items()))


def same_outcome(got, plain, positioned):
    """Equal to the lone call's outcome, entries with or without positions."""
    if got[0] != plain[0]:
        return False
    if got[0] == 'return':
        # Positions are small shared ints and the confidence is one float,
        # so even the value objects must be the same.
        return got == plain
    if got[:3] != plain[:3] or len(got[3]) != len(plain[3]):
        return False
    return all(entry in pair for entry, pair in zip(got[3], zip(plain[3], positioned[3])))


def switch_often():
    """Makes threads change as often as the interpreter can; returns what
    puts the setting back."""
    if PY3:
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        return lambda: sys.setswitchinterval(interval)
    interval = sys.getcheckinterval()
    sys.setcheckinterval(1)
    return lambda: sys.setcheckinterval(interval)


def set_flag(value):
    native_runtime.cline_in_traceback = value


def delete_flag():
    try:
        del native_runtime.cline_in_traceback
    except AttributeError:
        pass


class ThreadsTest(TestCase):

    def setUp(self):
        self.flag = getattr(native_runtime, 'cline_in_traceback', False)

    def tearDown(self):
        set_flag(self.flag)

    def expected_outcomes(self):
        """Each scenario alone, with positions off and on."""
        expected = {}
        for model, form in SCENARIOS:
            call = CALL_FORMS[form]
            set_flag(False)
            plain = outcome(call, MODELS[model]())
            set_flag(True)
            positioned = outcome(call, MODELS[model]())
            set_flag(False)
            expected[model, form] = (plain, positioned)
        return expected

    def test_concurrent_calls_give_what_lone_calls_give(self):
        expected = self.expected_outcomes()
        # The lone outcomes cover both paths, or the comparison proves little.
        kinds = set(plain[0] for plain, _ in expected.values())
        self.assertEqual(kinds, set(['return', 'raise']))
        shared = dict((name, cls()) for name, cls in MODELS.items())
        mismatches = []
        calls = [0] * THREADS
        start = threading.Event()

        def worker(index):
            rng = random.Random(index)
            own = dict((name, cls()) for name, cls in MODELS.items())
            start.wait()
            try:
                for _ in range(ROUNDS):
                    order = list(SCENARIOS)
                    rng.shuffle(order)
                    for model, form in order:
                        obj = (shared if rng.random() < 0.5 else own)[model]
                        got = outcome(CALL_FORMS[form], obj)
                        plain, positioned = expected[model, form]
                        if not same_outcome(got, plain, positioned):
                            mismatches.append((model, form, got, plain))
                        calls[index] += 1
                        r = rng.random()
                        if r < 0.08:
                            set_flag(rng.choice(FLAG_VALUES))
                        elif r < 0.09:
                            delete_flag()
            except BaseException:
                mismatches.append(('worker %d' % index, sys.exc_info()[:2]))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
        restore = switch_often()
        try:
            for thread in threads:
                thread.start()
            start.set()
            for thread in threads:
                thread.join(300)
        finally:
            restore()
        self.assertFalse([t for t in threads if t.is_alive()], 'threads still running')
        self.assertEqual(mismatches[:5], [])
        self.assertEqual(calls, [ROUNDS * len(SCENARIOS)] * THREADS)

        # Nothing the threads did is left behind for a lone call.
        set_flag(False)
        self.assertEqual(self.expected_outcomes(), expected)


if __name__ == '__main__':
    unittest.main()
