"""Long label sequences read by general subscription (mappings used as
sequences, which have no item slot: d[i] for each position) keep memory
steady. Each read makes the integer position; positions past the small-int
cache are new objects, so one left behind per read shows as memory: the
interpreter's count of allocated blocks where it has one, resident memory
on Python 2. The same for a call that fails far into a list, after making its
position. Runs in a fresh interpreter."""
import os
import sys
import unittest

from tavolen_test_support import run_fresh, TestCase

CALLS = 100
LENGTH = 3000
FAILING_CALLS = 20000

CODE = '''
import collections, sys
import tavolen

class DictSub(dict):
    pass

def labels(kind):
    items = [(i, 'label%%d' %% (i %% 7)) for i in range(%d)]
    return {'dict': dict, 'dict_subclass': DictSub,
            'ordered_dict': collections.OrderedDict}[kind](items)

def memory():
    if hasattr(sys, 'getallocatedblocks'):
        return sys.getallocatedblocks(), 'blocks'
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096, 'bytes'

out = []
for kind in ('dict', 'dict_subclass', 'ordered_dict'):
    seq = labels(kind)
    class Config(tavolen.tavolen):
        def get_train_classes(self):
            return seq
    obj = Config()
    expected = dict((v, k) for k, v in sorted(seq.items()))
    for _ in range(5):
        assert obj.get_model_index() == expected, kind
        obj.get_model_confidence()
    before, unit = memory()
    for _ in range(%d):
        obj.get_model_index()
        obj.get_model_confidence()
    after, _ = memory()
    out.append('%%s %%d %%s %%d' %% (kind, after - before, unit, 2 * %d * len(seq)))

# A label that cannot be hashed far into a list: each call fails there,
# after making the position it reports.
failing = ['x%%d' %% i for i in range(300)] + [[]]
class Failing(tavolen.tavolen):
    def get_train_classes(self):
        return failing
obj = Failing()
def fail_once():
    try:
        obj.get_model_index()
    except TypeError:
        pass
for _ in range(5):
    fail_once()
before, unit = memory()
for _ in range(%d):
    fail_once()
after, _ = memory()
out.append('failing_late %%d %%s %%d' %% (after - before, unit, %d))
sys.stdout.write('|'.join(out))
''' % (LENGTH, CALLS, CALLS, FAILING_CALLS, FAILING_CALLS)


@unittest.skipUnless(sys.platform.startswith('linux'), 'reads /proc on Python 2')
@unittest.skipIf(not hasattr(sys, 'getallocatedblocks') and 'asan' in os.environ.get('LD_PRELOAD', ''),
                 'resident memory says nothing under the sanitizer runtime, which keeps freed memory')
class LongSequenceMemoryTest(TestCase):

    def test_reads_and_late_failures_leave_nothing(self):
        status, out, err = run_fresh(CODE)
        self.assertEqual(status, 0, err)
        # One position left behind per read would be one block each where
        # blocks are counted; resident memory (Python 2) only shows the
        # millions of the long mappings.
        for line in out.split('|'):
            kind, growth, unit, reads = line.split()
            limit = int(reads) // 10 if unit == 'blocks' else 2 * 1024 * 1024
            self.assertLess(int(growth), limit, line)


if __name__ == '__main__':
    unittest.main()
