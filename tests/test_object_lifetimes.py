"""References the module keeps on what it makes, and method objects that die
while the collector runs. Each case runs in a fresh interpreter."""
import sys
import unittest

from tavolen_test_support import BUILTINS_NAME, PY3, TestCase, run_fresh

# References that no Python object accounts for: the module's state holds
# one on its namespace, and on Python 2 (one state for the process) one on
# the module; the host's import keeps one more on the module itself. On
# Python 3 the state lives in the module and holds no reference to it.
HIDDEN_REFERENCES = '''
from __future__ import print_function
import gc, sys
def hidden(obj):
    gc.collect()
    return sys.getrefcount(obj) - len(gc.get_referrers(obj)) - calling
calling = 0
control = object()
calling = hidden(control)  # what the call itself holds, on this version
'''

COUNT_REFERENCES = HIDDEN_REFERENCES + '''
import tavolen
mod = sys.modules['tavolen']
print(hidden(mod), hidden(vars(mod)), hidden(mod.tavolen))
'''

FAIL_THEN_RETRY = HIDDEN_REFERENCES + '''
try:
    import __builtin__ as builtins
except ImportError:
    import builtins
saved = builtins.range
del builtins.range
try:
    import tavolen
except NameError:
    pass
builtins.range = saved
assert 'tavolen' not in sys.modules
import tavolen
mod = sys.modules['tavolen']
print(hidden(mod), hidden(vars(mod)), hidden(mod.tavolen))
'''

# A built-in the import only looks up keeps no reference: a stand-in of our
# own (builtins themselves are immortal on newer versions) shows whether the
# import kept one.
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
# that no object accounts for: no leftover argument tuple or namespace copy.
HOLDERS = HIDDEN_REFERENCES + '''
import types
import tavolen

def holders(obj):
    gc.collect()
    return sorted(type(r).__name__ for r in gc.get_referrers(obj)
                  if r is not globals() and not isinstance(r, (types.FrameType, list)))

def namespace_of(method):
    found = [r for r in gc.get_referrers(method) if isinstance(r, dict) and r is not globals()]
    return found[0] if len(found) == 1 else found

cls = tavolen.tavolen
methods = [vars(cls)[name]
           for name in ('get_train_classes', 'get_model_index', 'get_model_confidence')]
namespace = namespace_of(methods[0])
lines = [' '.join(holders(m)) for m in methods] + [' '.join(holders(namespace))]
lines.append(' '.join(str(hidden(o)) for o in methods + [
    namespace, tavolen.__test__, sys.modules['native_shared_types']]))
sys.stdout.write('|'.join(lines))
'''

# Dropping sys.modules' entry and every name must leave the namespace the
# methods use intact: the module keeps its own reference.
NAMESPACE_OUTLIVES_NAMES = '''
from __future__ import print_function
import gc, sys
import tavolen
cls = tavolen.tavolen
namespace = vars(tavolen)
del sys.modules['tavolen'], tavolen
gc.collect()
junk = [dict(a=i) for i in range(10000)]
class C(cls):
    def get_train_classes(self):
        return ['x', 'y']
print(namespace['tavolen'] is cls, namespace['__name__'], sorted(C().get_model_index().items()))
'''

# A weak-reference callback that runs the collector while the method object
# it watches is being destroyed, by a plain release or by the collector
# breaking a cycle through the object's own __dict__.
COLLECT_WHILE_DESTROYED = '''
from __future__ import print_function
import gc, weakref
import tavolen
seen = []
def callback(ref):
    # The dying object is no longer the collector's: nothing to collect.
    seen.append((ref() is None, gc.collect()))
for name, cycle in (('get_model_index', False), ('get_model_confidence', True)):
    method = vars(tavolen.tavolen)[name]
    ref = weakref.ref(method, callback)
    if cycle:
        method.me = method
    gc.collect()
    delattr(tavolen.tavolen, name)
    del method
    gc.collect()
    gc.collect()
    print(name, ref() is None)
print(seen)
'''


# Once the module is dropped and collected (Python 3: its state goes with
# it), what it made is held by nothing else: the shared 0.5, the code
# objects and, before 3.11 where a code object keeps the very tuple it was
# given, the variable names (held by their code object alone).
RELEASED_WITH_THE_MODULE = '''
import gc, sys
import tavolen
class C(tavolen.tavolen):
    def get_train_classes(self):
        return ['a']
half = C().get_model_confidence()['a']
methods = vars(tavolen.tavolen)
codes = [methods[name].__code__
         for name in ('get_train_classes', 'get_model_index', 'get_model_confidence')]
kept = [half] + codes
if sys.version_info < (3, 11):
    kept += [code.co_varnames for code in codes]
del half, C, methods, tavolen, sys.modules['tavolen'], codes
gc.collect()
# Less the list's reference and the call's.
print(' '.join(str(sys.getrefcount(kept[i]) - 2) for i in range(len(kept))))
'''


def output(code):
    """Runs code in a fresh interpreter; its output, once it exits cleanly."""
    status, out, err = run_fresh(code)
    if not isinstance(out, str):
        out, err = out.decode(), err.decode()
    assert status == 0, err
    return out.strip()


class HiddenReferenceTest(TestCase):
    expected = '1 1 0' if PY3 else '2 1 0'

    def test_after_import(self):
        self.assertEqual(output(COUNT_REFERENCES), self.expected)

    def test_after_a_failed_import_and_its_retry(self):
        self.assertEqual(output(FAIL_THEN_RETRY), self.expected)

    def test_namespace_outlives_the_module_names(self):
        self.assertEqual(output(NAMESPACE_OUTLIVES_NAMES), "True tavolen [('x', 0), ('y', 1)]")

    def test_a_built_in_the_import_only_looks_up_keeps_no_reference(self):
        self.assertEqual(output(RANGE_LOOKED_UP_ONLY), '0')

    def test_only_the_class_holds_its_namespace_and_methods(self):
        cls_kind = 'type' if PY3 else 'classobj'
        self.assertEqual(output(HOLDERS).split('|'), ['dict'] * 3 + [cls_kind, '0 0 0 0 0 0'])


    @unittest.skipUnless(PY3, 'Python 2 keeps one state for the process')
    def test_a_dropped_module_releases_what_it_made(self):
        expected = ['0'] * 4
        if sys.version_info < (3, 11):
            expected += ['1'] * 3
        self.assertEqual(output(RELEASED_WITH_THE_MODULE).split(), expected)


class DestroyedUnderCollectorTest(TestCase):

    def test_callback_that_collects_runs_once_per_object(self):
        self.assertEqual(output(COLLECT_WHILE_DESTROYED).split('\n'),
                         ['get_model_index True', 'get_model_confidence True',
                          '[(True, 0), (True, 0)]'])


if __name__ == '__main__':
    unittest.main()
