"""The size a method object reports: its record and nothing more, as for any
object of a fixed size, so memory tools (sys.getsizeof, tracemalloc-based
reports) count it right."""
import sys
import unittest

import tavolen
from tavolen_test_support import TestCase

NAMES = ('get_train_classes', 'get_model_index', 'get_model_confidence')


class MethodObjectSizeTest(TestCase):

    def test_size_is_the_record_size(self):
        for name in NAMES:
            method = vars(tavolen.tavolen)[name]
            record = type(method).__basicsize__
            self.assertEqual(method.__sizeof__(), record, name)
            # getsizeof adds only the collector's header, the same for every
            # tracked object of this interpreter.
            header = sys.getsizeof([]) - [].__sizeof__()
            self.assertEqual(sys.getsizeof(method), record + header, name)


if __name__ == '__main__':
    unittest.main()
