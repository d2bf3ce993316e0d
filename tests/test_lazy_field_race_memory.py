"""The lazy __annotations__ dict of a method object, when a collector callback
fills the field while the getter is making its own dict (see LazyDictTest in
test_method_attributes.py): the getter's own dict must be released, not left
behind. Repeated many times, a dict left behind each time shows as memory:
the interpreter's count of allocated blocks where it has one, resident
memory on Python 2. Runs in a fresh interpreter, whose collector settings it
changes."""
import os
import sys
import unittest

from tavolen_test_support import run_fresh, TestCase

RACES = 20000

RACE = '''
import gc, sys, weakref, tavolen
m = tavolen.tavolen.__dict__['get_model_index']

class Cycle(object):
    pass

def race():
    seen = []
    def callback(ref):
        seen.append(m.__annotations__)
    m.__annotations__ = None          # empty again: the next read makes a dict
    gc.disable()
    c = Cycle()
    c.me = c
    probe = weakref.ref(c, callback)
    del c
    drain = [{} for _ in range(100)]  # empties the dict free list
    gc.set_threshold(1)
    gc.enable()
    got = m.__annotations__           # the collector may run while it is made
    gc.set_threshold(700)
    return bool(seen) and got is seen[0]

def memory():
    if hasattr(sys, 'getallocatedblocks'):
        return sys.getallocatedblocks(), 'blocks'
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096, 'bytes'

for _ in range(200):
    race()
before, unit = memory()
raced = 0
for _ in range(%d):
    raced += race()
after, _ = memory()
sys.stdout.write('%%d %%d %%s' %% (raced, after - before, unit))
''' % RACES


@unittest.skipUnless(sys.platform.startswith('linux'), 'reads /proc on Python 2')
@unittest.skipIf(not hasattr(sys, 'getallocatedblocks') and 'asan' in os.environ.get('LD_PRELOAD', ''),
                 'resident memory says nothing under the sanitizer runtime, which keeps freed memory')
class LazyFieldRaceMemoryTest(TestCase):

    def test_a_lost_race_leaves_no_dict_behind(self):
        status, out, err = run_fresh(RACE)
        self.assertEqual(status, 0, err)
        raced, growth, unit = out.split()
        raced, growth = int(raced), int(growth)
        # Where the collector runs inside the allocation (not from 3.12, which
        # runs it later), most rounds lose the race; a dict each would be
        # RACES blocks, or several MB.
        if unit == 'blocks':
            self.assertLess(growth, RACES // 20, out)
        else:
            self.assertLess(growth, 2 * 1024 * 1024, out)
        if sys.version_info < (3, 12):
            self.assertGreater(raced, RACES // 2, 'the race did not happen: %s' % out)


if __name__ == '__main__':
    unittest.main()
