"""Fixture of test_hunt.py: counts that move in every run without a leak."""
import unittest

SEESAW = []


class SeesawTest(unittest.TestCase):
    def test_grows_and_shrinks_by_turns(self):
        if SEESAW:
            del SEESAW[:]
        else:
            SEESAW.extend(object() for _ in range(10))
