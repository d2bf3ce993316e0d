"""What the import leaves holding references once it is done: a built-in it
only checks for keeps no reference, the objects that hold the class
namespace and the method objects are the class and that namespace alone (no
leftover argument tuple or namespace copy), and nothing holds a reference
that no object accounts for on what the import made. Each case runs in a fresh
interpreter, since the import runs once per process."""
import unittest

from tavolen_test_support import BUILTINS_NAME, run_fresh, TestCase

# range is only looked up: a stand-in of our own (builtins themselves are
# immortal on newer versions) shows whether the import kept a reference.
RANGE_LOOKED_UP_ONLY = '''
import sys
import %s as builtins
class Stand_in(object):
    pass
builtins.range = stand_in = Stand_in()
before = sys.getrefcount(stand_in)
import tavolen
sys.stdout.write('%%d' %% (sys.getrefcount(stand_in) - before))
''' % BUILTINS_NAME

# The kinds of the objects that refer to each method object and to the
# namespace holding them, leaving out this code's own frames and globals;
# then the references to them, and to the other objects the import makes,
# that no object accounts for.
HOLDERS = '''
import gc, sys, types
import tavolen

def holders(obj):
    gc.collect()
    return sorted(type(r).__name__ for r in gc.get_referrers(obj)
                  if r is not globals() and not isinstance(r, (types.FrameType, list)))

def hidden(obj):
    gc.collect()
    return sys.getrefcount(obj) - len(gc.get_referrers(obj)) - calling

def namespace_of(method):
    found = [r for r in gc.get_referrers(method) if isinstance(r, dict) and r is not globals()]
    return found[0] if len(found) == 1 else found

calling = 0
calling = hidden(object())  # what the call itself holds, on this version
cls = tavolen.tavolen
methods = [vars(cls)[name]
           for name in ('get_train_classes', 'get_model_index', 'get_model_confidence')]
namespace = namespace_of(methods[0])
lines = [' '.join(holders(m)) for m in methods] + [' '.join(holders(namespace))]
lines.append(' '.join(str(hidden(o)) for o in methods + [
    namespace, tavolen.__test__, sys.modules['native_shared_types']]))
sys.stdout.write('|'.join(lines))
'''


class ImportLeftoversTest(TestCase):

    def run_case(self, code):
        status, out, err = run_fresh(code)
        self.assertEqual(status, 0, err)
        return out

    def test_range_is_checked_not_kept(self):
        self.assertEqual(self.run_case(RANGE_LOOKED_UP_ONLY), '0')

    def test_only_the_class_holds_its_namespace_and_methods(self):
        cls_kind = 'type' if BUILTINS_NAME == 'builtins' else 'classobj'
        self.assertEqual(self.run_case(HOLDERS).split('|'),
                         ['dict'] * 3 + [cls_kind, '0 0 0 0 0 0'])


if __name__ == '__main__':
    unittest.main()
