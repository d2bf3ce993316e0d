"""Calls with keywords keep the reference counts of what they pass: the key,
the value and the instance, whichever way the call reaches the method (a
direct call, __call__ with its keyword dict, a bound method) and whether it
binds or is refused. A key made at run time is not interned, so a count
left on it by the call shows."""
import sys
import unittest

import tavolen
from tavolen_test_support import config, exc_clear, TestCase

ROUNDS = 200


def fresh(text):
    return ''.join(list(text))  # equal to the literal, but an object of its own


class KeywordCallCountTest(TestCase):

    def test_keyword_calls_keep_counts(self):
        obj = config(['k', 'l'])
        for name in ('get_train_classes', 'get_model_index', 'get_model_confidence'):
            method = vars(tavolen.tavolen)[name]
            self_key, other_key, value = fresh('self'), fresh('colour'), fresh('blue')
            # (label, call) with the objects it passes
            calls = [
                ('direct self=', lambda: method(**{self_key: obj})),
                ('__call__ self=', lambda: method.__call__(**{self_key: obj})),
                ('direct extra', lambda: method(obj, **{other_key: value})),
                ('__call__ extra', lambda: method.__call__(obj, **{other_key: value})),
                ('__call__ twice', lambda: method.__call__(obj, **{self_key: obj})),
                ('bound extra', lambda: getattr(obj, name)(**{other_key: value})),
            ]
            for label, call in calls:
                watched = [self_key, other_key, value, obj, method]
                for _ in range(5):
                    self.outcome(call)
                before = [sys.getrefcount(o) for o in watched]
                for _ in range(ROUNDS):
                    self.outcome(call)
                self.assertEqual([sys.getrefcount(o) for o in watched], before,
                                 '%s %s' % (name, label))

    def outcome(self, call):
        try:
            call()
        except (TypeError, NotImplementedError):
            exc_clear()


if __name__ == '__main__':
    unittest.main()
