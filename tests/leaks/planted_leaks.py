"""Fixture of test_hunt.py: two tests with planted leaks and one whose
growth stops after the first run. Not a test file of the suite (no test_
prefix); planted_noise.py holds noise that is not a leak."""
import ctypes
import unittest

KEPT = object()
CACHE = {}


class RefLeakTest(unittest.TestCase):
    def test_one_reference_a_run(self):
        # A reference taken and never given back: the count grows, no block.
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(KEPT))


class BlockLeakTest(unittest.TestCase):
    def test_one_block_a_run(self):
        # Memory from the interpreter's allocator, never freed: no reference.
        malloc = ctypes.pythonapi.PyMem_Malloc
        malloc.restype = ctypes.c_void_p
        malloc.argtypes = [ctypes.c_size_t]
        self.assertTrue(malloc(24))


class SteadyTest(unittest.TestCase):
    def test_cache_filled_once(self):
        # Grows in the first run only, as the module's own caches do.
        CACHE.setdefault('labels', [str(i) for i in range(50)])
