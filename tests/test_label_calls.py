"""What labels and label sequences see while the maps are built.

Labels of built-in types may go into a dict sized for them at once; any
label or sequence that runs code of its own must see exactly the calls the
plain loop makes: the same hashes, comparisons and item reads, in the same
order, and the same keys kept.
"""
import unittest

import tavolen

from tavolen_test_support import PY3, PlainConfig, TestCase, run_fresh

LOG = []


class Label(object):
    """Logs its hashing and comparing; labels of one group hash alike."""

    def __init__(self, name, group):
        self.name, self.group = name, group

    def __hash__(self):
        LOG.append(('hash', self.name))
        return hash(self.group)

    def __eq__(self, other):
        LOG.append(('eq', self.name, getattr(other, 'name', other)))
        return isinstance(other, Label) and self.group == other.group and self.name[0] == other.name[0]

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return 'Label(%r)' % self.name


class Text(str):
    def __hash__(self):
        LOG.append(('hash', str(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        LOG.append(('eq', str(self), other))
        return str(self) == other

    def __ne__(self, other):
        return not self == other


class Number(int):
    def __hash__(self):
        LOG.append(('hash', int(self)))
        return int.__hash__(self)

    def __eq__(self, other):
        LOG.append(('eq', int(self), other))
        return int(self) == other

    def __ne__(self, other):
        return not self == other


class Reads(object):
    """A sequence of the user's own that logs every length and item read."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        LOG.append(('len',))
        return len(self.items)

    def __getitem__(self, i):
        LOG.append(('getitem', i))
        return self.items[i]


class ReadsList(list):
    def __len__(self):
        LOG.append(('len',))
        return list.__len__(self)

    def __getitem__(self, i):
        LOG.append(('getitem', i))
        return list.__getitem__(self, i)


class ReadsTuple(tuple):
    def __getitem__(self, i):
        LOG.append(('getitem', i))
        return tuple.__getitem__(self, i)


PLAIN_TEXT = ['t%d' % i for i in range(12)]


def labels_cases():
    """(name, make): make() gives fresh labels, so both runs log alike."""
    return [
        ('own labels, one hash', lambda: [Label('a%d' % i, 0) for i in range(10)]),
        ('own labels, hashes in groups',
         lambda: [Label('%s%d' % ('ab'[i % 2], i), i % 3) for i in range(12)]),
        ('one own label after built-in ones',
         lambda: PLAIN_TEXT + [Label('x', hash(PLAIN_TEXT[3]))]),
        ('own label inside a tuple', lambda: [(1, 'a')] * 3 + [(1, Label('y', 0))] + PLAIN_TEXT),
        ('str subclass among equal str', lambda: PLAIN_TEXT + [Text(s) for s in PLAIN_TEXT[:6]]),
        ('int subclass among equal int and float',
         lambda: list(range(8)) + [Number(i) for i in range(8)] + [float(i) for i in range(8)]),
        ('sequence of its own', lambda: Reads(PLAIN_TEXT)),
        ('list subclass with its own item access', lambda: ReadsList(PLAIN_TEXT)),
        ('tuple subclass with its own item access', lambda: ReadsTuple(PLAIN_TEXT)),
    ]


def build(base, method, labels):
    class Model(base):
        def get_train_classes(self):
            return labels

    del LOG[:]
    result = getattr(Model(), method)()
    return result, list(LOG)


def described(result):
    """The pairs in order, each key by identity: which object was kept."""
    return [(id(k), v) for k, v in result.items()]


class LabelCallsTest(TestCase):

    def test_labels_and_sequences_see_the_plain_loops_calls(self):
        for name, make in labels_cases():
            for method in ('get_model_index', 'get_model_confidence'):
                labels = make()
                plain, plain_log = build(PlainConfig, method, labels)
                own, own_log = build(tavolen.tavolen, method, labels)
                where = '%s, %s' % (name, method)
                self.assertEqual(own_log, plain_log, where)
                self.assertEqual(described(own), described(plain), where)
                self.assertTrue(plain_log, '%s: the case logs nothing' % where)

    def test_built_in_labels_keep_order_values_and_first_keys(self):
        # Equal keys of different types and repeats: the first object of
        # each key stays, with the last position, as the plain loop leaves it.
        cases = [
            [1, 'a', 1.0, 'b', 'c', 'd', 'e', 1, (1, 2), (1.0, 2), 2 ** 70, -0.0, 0],
            ['x%d' % (i % 40) for i in range(200)],
            tuple((i, 'k%d' % i, float(i)) for i in range(50)),
            [b'a', b'b', 'a', 'b', 1, 2, 3, 4],
        ]
        for labels in cases:
            for method in ('get_model_index', 'get_model_confidence'):
                plain, _ = build(PlainConfig, method, labels)
                own, _ = build(tavolen.tavolen, method, labels)
                self.assertEqual(described(own), described(plain), (labels, method))
                self.assertEqual([type(k) for k in own], [type(k) for k in plain])
        confidence, _ = build(tavolen.tavolen, 'get_model_confidence', cases[1])
        self.assertEqual(len(set(map(id, confidence.values()))), 1)

    @unittest.skipUnless(PY3, 'bytes and str compare without warning on Python 2')
    def test_bytes_labels_warn_as_often_as_in_plain_python_under_b(self):
        # Under -b, comparing bytes with an equal-hashing str warns: every
        # warning reaches the user's hook, which here also changes the labels.
        script = r'''
import warnings, tavolen
from plain_config import PlainConfig
seen = []
def outcome(base, method):
    labels = [b'a', 'a', b'b', 'b'] + ['p%d' % i for i in range(10)] + [b'c', 'c']
    def hook(message, *args, **kwargs):
        seen.append(str(message))
        if len(labels) > 12:
            labels.pop()
    warnings.showwarning = hook
    class Model(base):
        def get_train_classes(self):
            return labels
    del seen[:]
    try:
        result = sorted(map(repr, getattr(Model(), method)().items()))
    except IndexError:
        result = 'IndexError'
    return result, list(seen)
warnings.simplefilter('always', BytesWarning)
for method in ('get_model_index', 'get_model_confidence'):
    own, plain = outcome(tavolen.tavolen, method), outcome(PlainConfig, method)
    assert own == plain, (method, own, plain)
    assert plain[1], 'no warning'
print('ok')
'''
        status, out, err = run_fresh(script, args=['-b'])
        self.assertEqual((status, out.strip()), (0, 'ok'), err[-2000:])


if __name__ == '__main__':
    unittest.main()
