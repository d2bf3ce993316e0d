"""The leak hunt finds the leaks planted in planted_leaks.py, names the
tests that leak and the counts that grow, and lets the noise pass."""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hunt  # noqa: E402

if sys.version_info[0] >= 3:
    from io import StringIO
else:
    from StringIO import StringIO


@unittest.skipUnless(hasattr(sys, 'gettotalrefcount'), 'needs a debug interpreter')
class PlantedLeakTest(unittest.TestCase):

    def test_planted_leaks_are_found_and_named(self):
        out = StringIO()
        found = hunt.hunt_file(os.path.join(HERE, 'planted_leaks.py'), out=out)
        verdicts = dict((test_id, kinds) for test_id, (kinds, _) in found.items())
        self.assertEqual(verdicts, {
            None: ['blocks', 'refs'],
            'planted_leaks.RefLeakTest.test_one_reference_a_run': ['refs'],
            'planted_leaks.BlockLeakTest.test_one_block_a_run': ['blocks'],
            'planted_leaks.SteadyTest.test_cache_filled_once': [],
        }, out.getvalue())
        _, deltas = found['planted_leaks.RefLeakTest.test_one_reference_a_run']
        self.assertEqual(deltas['refs'], [1, 1, 1])
        self.assertIn('RefLeakTest.test_one_reference_a_run: blocks [0, 0, 0], '
                      'refs [1, 1, 1] LEAKS', out.getvalue())

    def test_noise_is_no_leak(self):
        out = StringIO()
        found = hunt.hunt_file(os.path.join(HERE, 'planted_noise.py'), out=out)
        kinds, deltas = found[None]
        self.assertEqual(kinds, [], out.getvalue())
        # It did move: the verdict comes from the rule, not from flat counts.
        self.assertTrue(all(deltas['blocks']) and all(deltas['refs']), deltas)

    def test_leaking_needs_growth_in_every_measured_run(self):
        cases = [
            ({'refs': [1, 1, 1]}, ['refs']),
            ({'refs': [3, 0, 2]}, []),
            ({'refs': [5, -5, 5], 'blocks': [2, 1, 4]}, ['blocks']),
            ({'refs': [-1, -1, -1]}, []),
            ({'refs': []}, []),
        ]
        for deltas, expected in cases:
            self.assertEqual(hunt.leaking(deltas), expected, deltas)


if __name__ == '__main__':
    unittest.main()
