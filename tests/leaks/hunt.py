"""Reference-leak hunt: runs one test file's tests again and again in this
process and checks that the interpreter's counts settle.

    hunt.py [--warmups N] [--runs N] TEST_FILE

After N warm-up runs (default 3: caches fill, lazy fields are made, the
module's code-object cache reaches its size), each of the measured runs
(default 3) is followed by a collection and a measure of the total
reference count (sys.gettotalrefcount, debug interpreters only) and the
allocated block count (sys.getallocatedblocks). A count leaks when it grows
in every measured run: a leak repeats with every run, while noise (a cache
that fills late, a freelist, an object freed one run later) makes some
delta zero or negative. A leaking file is then hunted test by test, to name
the tests that leak.

Exit status: 0 when every count settles, 1 on a leak or a failed test, 77
when the file is left out (the reason is printed), 2 when this interpreter
has neither count.
"""
import optparse
import os
import sys
import unittest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED = 77
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)
from tavolen_test_support import clear_caches  # noqa: E402

# The hunt repeats whole files itself: the leak check of each test
# (tavolen_test_support.TestCase) would repeat every test again within.
os.environ['TAVOLEN_LEAK_CHECK'] = '0'

# Files whose tests cannot usefully run again in one process, and why.
LEFT_OUT = {
    'test_packaging.py': 'runs pip, setup.py and cmake in other processes only, '
                         'about 25 s a run',
    'test_leak_check.py': 'its fixtures leak on purpose, to show that the leak check of '
                          'each test finds them',
    'test_fuzz.py': 'long: 4000 random cases a run; tools/fuzz is its long form',
    'test_soak.py': 'long, and a leak check of its own over 10^4 calls '
                    '(reference counts, tracked objects, memory)',
}


def counters():
    """(name, function) of the counts this interpreter has."""
    found = []
    if hasattr(sys, 'gettotalrefcount'):
        found.append(('refs', sys.gettotalrefcount))
    if hasattr(sys, 'getallocatedblocks'):
        found.append(('blocks', sys.getallocatedblocks))
    return found


def load(path):
    """The test file as a module under its own name (pickling classes it
    defines looks them up there)."""
    name = os.path.splitext(os.path.basename(path))[0]
    try:
        import importlib.util
    except ImportError:  # Python 2
        import imp
        module = imp.load_source(name, path)
    else:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return module


def test_ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            for test_id in test_ids(test):
                yield test_id
        else:
            yield test.id()


class Failed(Exception):
    pass


def run_once(make_suite):
    result = unittest.TestResult()
    make_suite().run(result)
    problems = result.errors + result.failures + [
        (test, 'unexpected success') for test in result.unexpectedSuccesses]
    if problems:
        raise Failed('\n'.join('%s\n%s' % (test.id(), text) for test, text in problems))


def _zero():
    return 0


def measure(make_suite, warmups, runs):
    """{count name: [delta of each measured run]}."""
    # The warm-up runs are measured too, and their deltas dropped: what the
    # measuring itself keeps (the lists below, the counts it holds) settles
    # with them, so the measured deltas are the runs' own.
    refs = getattr(sys, 'gettotalrefcount', _zero)
    blocks = getattr(sys, 'getallocatedblocks', _zero)
    ref_deltas = [0] * (warmups + runs)
    block_deltas = [0] * (warmups + runs)
    clear_caches()
    ref_before, block_before = refs(), blocks()
    for i in range(warmups + runs):
        run_once(make_suite)
        clear_caches()
        ref_after, block_after = refs(), blocks()
        ref_deltas[i] = ref_after - ref_before
        block_deltas[i] = block_after - block_before
        ref_before, block_before = ref_after, block_after
    deltas = {}
    if refs is not _zero:
        deltas['refs'] = ref_deltas[warmups:]
    if blocks is not _zero:
        deltas['blocks'] = block_deltas[warmups:]
    return deltas


def leaking(deltas):
    """The names of the counts that grew in every measured run."""
    return sorted(name for name, steps in deltas.items()
                  if steps and all(step >= 1 for step in steps))


def describe(deltas):
    return ', '.join('%s %s' % (name, deltas[name]) for name in sorted(deltas))


def hunt_file(path, warmups=3, runs=3, out=sys.stdout):
    """Hunts one file. Returns {test id or None for the whole file: (leaking
    count names, deltas)}; the file's entry is always there, the tests'
    only when the file leaks."""
    module = load(path)
    loader = unittest.TestLoader()

    def whole():
        return loader.loadTestsFromModule(module)
    deltas = measure(whole, warmups, runs)
    found = {None: (leaking(deltas), deltas)}
    out.write('%s: %s%s\n' % (os.path.basename(path), describe(deltas),
                              ' LEAKS' if found[None][0] else ''))
    if found[None][0]:
        for test_id in test_ids(whole()):
            def one(test_id=test_id):
                return loader.loadTestsFromName(test_id[len(module.__name__) + 1:], module)
            deltas = measure(one, warmups, runs)
            found[test_id] = (leaking(deltas), deltas)
            if found[test_id][0]:
                out.write('  %s: %s LEAKS\n' % (test_id, describe(deltas)))
    return found


def main(argv):
    parser = optparse.OptionParser(usage='%prog [--warmups N] [--runs N] TEST_FILE')
    parser.add_option('--warmups', type='int', default=3)
    parser.add_option('--runs', type='int', default=3)
    options, args = parser.parse_args(argv[1:])
    if len(args) != 1:
        parser.error('one test file')
    path = os.path.abspath(args[0])
    reason = LEFT_OUT.get(os.path.basename(path))
    if reason:
        sys.stdout.write('left out of the leak hunt: %s\n' % reason)
        return SKIPPED
    if not counters():
        sys.stdout.write('%s has neither sys.gettotalrefcount nor sys.getallocatedblocks\n'
                         % sys.executable)
        return 2
    try:
        found = hunt_file(path, options.warmups, options.runs)
    except Failed as e:
        sys.stdout.write('a test failed when run again:\n%s\n' % e)
        return 1
    return 1 if found[None][0] else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
