"""Speed and memory benchmark of tavolen against the same class in plain
Python and against the interpreter's own C loops, on Python 2.7 and 3.6 or
later. Run it through bench/run, which builds the release module for the
interpreter first; `bench/run --help` lists the flags.

Timing: all contenders of a case are timed in one process, in interleaved
rounds; the order rotates every round so that no contender always follows
the same neighbour. A round times one batch of calls of each contender. The
best round is reported, with the spread of the rounds around it.

Two builds of the module (--baseline) load side by side in the one process
and run as two contenders of every case, so a change is measured in the
same rounds as the code it replaces.

Memory (--memory): 10^6 calls of each case after a warm-up; the resident
set must not grow by more than 1 MB and the reference counts of every
object the calls touch must come back unchanged.

--summary A.json B.json ... reads the figures of earlier runs (of any
versions) and prints their targets side by side as Markdown.
"""
from __future__ import print_function

import gc
import itertools
import json
import optparse
import os
import platform
import resource
import sys
import time
import traceback

# The module's fixed lines, from the one file that writes them.
TESTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, 'tests')
sys.path.insert(0, TESTS_DIR)
from method_lines import LINES  # noqa: E402 (after its path)

PY3 = sys.version_info[0] >= 3
VERSION = '%d.%d' % sys.version_info[:2]

# timeit's default clock: time.time on Linux under 2.7, perf_counter on 3.x.
CLOCK = time.perf_counter if PY3 else time.time
CLOCK_NAME = 'time.perf_counter' if PY3 else 'time.time'
# The exception of an except clause outlives it on 2.7 until cleared.
exc_clear = getattr(sys, 'exc_clear', lambda: None)
# The interpreter's lazy pairing: zip on 3.x, itertools.izip on 2.7.
lazy_zip = zip if PY3 else itertools.izip
count_range = range if PY3 else xrange  # noqa: F821 (2.7 only)

INDEX, CONFIDENCE = 'get_model_index', 'get_model_confidence'
METHODS = (INDEX, CONFIDENCE)
SHORT = {INDEX: 'index', CONFIDENCE: 'confidence'}

# The modules under test, set by load_modules: tavolen is the build being
# measured, baseline (or None) an earlier build of the same version, floors
# (or None) the C floors built with the benchmark (bench/floors.cpp).
tavolen = None
baseline = None
floors = None

# ---- loading the builds ----


def load_extension(path, name='tavolen'):
    """Loads the extension module file at path as the module `name`.

    Returns (module, names): names are the sys.modules entries its
    initialisation made (tavolen itself, and the process-wide registries a
    build shares with other modules of its kind)."""
    if PY3:
        import importlib.machinery
        import importlib.util
    else:
        import imp
    before = set(sys.modules)
    if PY3:
        loader = importlib.machinery.ExtensionFileLoader(name, path)
        found = importlib.util.spec_from_file_location(name, path, loader=loader)
        module = importlib.util.module_from_spec(found)
        loader.exec_module(module)
    else:
        module = imp.load_dynamic(name, path)
    return module, set(sys.modules) - before


def load_modules(module_path, baseline_path, floors_path):
    """Loads the build under test and, if named, the baseline build.

    The baseline must not find the first build's registries (it would adopt
    the first build's method-object type, and its calls would run the new
    code): they leave sys.modules while it loads, and come back after."""
    global tavolen, baseline, floors
    if floors_path:
        floors = load_extension(os.path.abspath(floors_path), 'tavolen_floors')[0]
    if module_path:
        tavolen, made = load_extension(os.path.abspath(module_path))
    else:
        before = set(sys.modules)
        import tavolen as imported
        tavolen, made = imported, set(sys.modules) - before
    sys.modules['tavolen'] = tavolen
    if baseline_path:
        saved = dict((name, sys.modules.pop(name)) for name in made if name in sys.modules)
        try:
            baseline, made_by_baseline = load_extension(os.path.abspath(baseline_path))
            for name in made_by_baseline:
                sys.modules.pop(name, None)
        except ImportError as e:
            # An earlier commit may not build for this interpreter at all.
            raise SystemExit('the baseline %s does not load on Python %s: %s'
                             % (baseline_path, VERSION, e))
        finally:
            sys.modules.update(saved)
        if os.path.realpath(baseline.__file__) == os.path.realpath(tavolen.__file__):
            raise SystemExit('the baseline is the module under test: %s' % tavolen.__file__)

# ---- the contenders ----

# Compiled once per case and module with the case's labels as the global
# LABELS and the module as the global tavolen, so the override returns a
# list made in advance and costs one global read: no closure, no defaults,
# a function of the plainest kind, as a user's is. The plain class is the
# tests' own (tests/plain_config.py), compiled again with each case, so
# that its code, and what the interpreter specialises in it, is the case's.
with open(os.path.join(TESTS_DIR, 'plain_config.py')) as plain_file:
    PLAIN_SOURCE = plain_file.read()

CASE_SOURCE = '''
class TavolenModel(tavolen.tavolen):
    def get_train_classes(self):
        return LABELS

''' + PLAIN_SOURCE + '''

class PlainModel(PlainConfig):
    def get_train_classes(self):
        return LABELS


def labels_function():
    return LABELS


if floors is not None:
    class ExactModel(floors.ExactBase):
        def get_train_classes(self):
            return LABELS

    class SizedModel(floors.SizedBase):
        def get_train_classes(self):
            return LABELS
'''

SEQUENCE_SOURCE = '''
class LabelSequence(object):
    """A sequence of the user's own: only __len__ and __getitem__."""

    def __init__(self, items):
        self._items = items

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        return self._items[i]
'''


def compile_plain(source, filename, namespace):
    # dont_inherit: this file's future import must not reach the code made
    # here, or its functions would carry a flag that user code without
    # future imports does not have, and take other call paths.
    exec(compile(source, filename, 'exec', 0, True), namespace)
    return namespace


LabelSequence = compile_plain(SEQUENCE_SOURCE, '<bench sequence>',
                              {'__name__': 'bench_sequence'})['LabelSequence']


def make_labels(kind, n):
    items = ['class_%d' % i for i in range(n)]
    if kind == 'tuple':
        return tuple(items)
    if kind == 'sequence':
        return LabelSequence(items)
    return items


def case_namespace(module, labels):
    return compile_plain(CASE_SOURCE, '<bench case>',
                         {'LABELS': labels, 'tavolen': module, 'floors': floors,
                          '__name__': 'bench_case'})


def modules_under_test():
    """[(contender name, module)]: the build, then the baseline if any."""
    return [('tavolen', tavolen)] + ([('base', baseline)] if baseline is not None else [])


def own_contender(name, module, style, method, labels):
    ns = case_namespace(module, labels)
    if style == 'attribute':
        obj = module.tavolen()
        obj.get_train_classes = ns['labels_function']
    else:
        obj = ns['TavolenModel']()
    if style == 'keyword':
        return (name, 'method(self=obj)', {'method': module.tavolen.__dict__[method], 'obj': obj})
    return (name, 'obj.%s()' % method, {'obj': obj})


def mapping_contenders(style, method, labels):
    """[(name, statement, names)] for one mapping case.

    style 'subclass': the override in a subclass; 'attribute': a plain
    function stored on a base instance; 'keyword': the method taken from
    the class namespace and called as method(self=obj)."""
    own = [own_contender(name, module, style, method, labels)
           for name, module in modules_under_test()]
    ns = case_namespace(tavolen, labels)
    if style == 'attribute':
        plain = ns['PlainConfig']()
        plain.get_train_classes = ns['labels_function']
    else:
        plain = ns['PlainModel']()
    if style == 'keyword':
        own.append(('python', 'method(self=obj)',
                    {'method': ns['PlainConfig'].__dict__[method], 'obj': plain}))
    else:
        own.append(('python', 'obj.%s()' % method, {'obj': plain}))
    if method == INDEX:
        loops = [('zip_count', 'dict_(zip_(labels, count()))',
                  {'dict_': dict, 'zip_': lazy_zip, 'count': itertools.count,
                   'labels': labels}),
                 ('dict_comp', '{c: i for i, c in enumerate(labels)}', {'labels': labels})]
    else:
        loops = [('fromkeys', 'fromkeys(labels, 0.5)',
                  {'fromkeys': dict.fromkeys, 'labels': labels})]
    return own + loops + c_floor_contenders(style, method, ns)


def c_floor_contenders(style, method, ns):
    """The C floors' classes, called as the class under test is: their
    method descriptors take no self= keyword, so that style has none. The
    floors' base instances have no dict: the instance attribute goes on an
    instance of the subclass, where it wins over the override all the same."""
    if floors is None or style == 'keyword':
        return []
    made = []
    # A sized dict of Python 2 iterates in another order than the loop's.
    sized = [('c_sized', 'SizedModel')] if PY3 else []
    for name, model in [('c_exact', 'ExactModel')] + sized:
        obj = ns[model]()
        if style == 'attribute':
            obj.get_train_classes = ns['labels_function']
        made.append((name, 'obj.%s()' % method, {'obj': obj}))
    return made


FAILURE_STATEMENT = '''try:
    obj.%s()
except NotImplementedError:
    pass'''


def failure_contenders(method):
    """The base class's get_train_classes raises: tavolen's base class
    against the plain-Python base class, each caught at the call."""
    stmt = FAILURE_STATEMENT % method
    own = [(name, stmt, {'obj': module.tavolen()}) for name, module in modules_under_test()]
    ns = case_namespace(tavolen, None)
    return own + [('python', stmt, {'obj': ns['PlainConfig']()})]


def make_runner(stmt, names):
    """run(count): executes stmt count times with every name a fast local,
    in the loop timeit uses."""
    params = sorted(names)
    body = '\n'.join('        ' + line for line in stmt.split('\n'))
    src = ('def run(_it, %s):\n'
           '    for _ in _it:\n'
           '%s\n' % (', '.join(params), body))
    run = compile_plain(src, '<bench loop>', {})['run']
    values = [names[p] for p in params]
    return lambda count: run(itertools.repeat(None, count), *values)


# ---- the cases ----

STYLES = {'list': 'subclass', 'tuple': 'subclass', 'sequence': 'subclass',
          'instance attr': 'attribute', 'self= keyword': 'keyword'}
SEQUENCE_KIND = {'tuple': 'tuple', 'sequence': 'sequence'}


def contenders_for(case, n, method):
    if case == 'failure':
        return failure_contenders(method)
    labels = make_labels(SEQUENCE_KIND.get(case, 'list'), n)
    return mapping_contenders(STYLES[case], method, labels)


def timing_cases(options):
    """[(case, n)] in table order; each runs with both methods."""
    cases = [(kind, n) for kind in ('list', 'tuple') for n in (0, 10, 1000, 100000)]
    cases += [('sequence', n) for n in ((10, 1000, 100000) if options.long else (10, 1000))]
    cases += [(case, n) for case in ('instance attr', 'self= keyword') for n in (0, 1000)]
    cases.append(('failure', 0))
    return cases


# From 3.11 the interpreter calls a Python method without a C frame of its
# own, so an empty plain-Python call is about as cheap as any native one.
CALL_BOUND = 1.0 if sys.version_info >= (3, 11) else 0.5
# Within this of the C floors: the same work done the plainest way in C.
FLOOR_BOUND = 1.05


def targets_for(case, n, method):
    """[(contender, bound)]: tavolen's time over the contender's at most bound.

    n = 0 measures the call overhead, against the C type's call where the
    style has one (the self= keyword has none: the plain class stands in).
    From n = 1000 on the mapping itself counts: against the exact C loop
    always, and on 3.x, where labels of built-in types get a dict sized for
    them, against the sized C loop and the interpreter's own loops. The
    user's sequence runs its own __getitem__ (Python code) once per label
    in every contender, so only the C loop that calls it the same way is a
    target there. The failure path is held to the plain class."""
    floor = floors is not None and case != 'self= keyword'
    if case == 'failure':
        return [('python', 1.0)]
    if n == 0:
        return [('c_exact', FLOOR_BOUND)] if floor else [('python', CALL_BOUND)]
    if n < 1000:
        return []
    targets = [('c_exact', FLOOR_BOUND)] if floor else []
    if case == 'sequence':
        return targets
    if floor and PY3:
        targets.append(('c_sized', FLOOR_BOUND))
    if n == 1000 and method == INDEX:
        targets.append(('python', 0.7))
    if n == 1000 and method == CONFIDENCE and PY3:
        targets.append(('fromkeys', 0.8))
    return targets


# ---- every contender must compute the same thing ----

def failure_entries(obj, method):
    try:
        getattr(obj, method)()
    except NotImplementedError:
        entries = [(e[1], e[2]) for e in traceback.extract_tb(sys.exc_info()[2])
                   if e[0] == 'tavolen']
    else:
        raise SystemExit('tavolen failure path: nothing raised')
    exc_clear()
    return entries


def check_results(case, method, contenders):
    if case == 'failure':
        want = [(LINES[method]['call'], 'tavolen.tavolen.' + method),
                (LINES['get_train_classes']['call'], 'tavolen.tavolen.get_train_classes')]
        for name, _, names in contenders:
            if name in ('tavolen', 'base'):
                entries = failure_entries(names['obj'], method)
                if entries != want:
                    raise SystemExit('%s failure path: traceback entries %r' % (name, entries))
        return
    results = [(name, eval(stmt, dict(names))) for name, stmt, names in contenders]
    first_name, first = results[0]
    for name, result in results[1:]:
        # Same pairs in the same order: the dicts were built the same way.
        if list(result.items()) != list(first.items()):
            raise SystemExit('%s %s: %s and %s differ' % (case, method, first_name, name))
    if method == CONFIDENCE and len(set(map(id, first.values()))) > 1:
        raise SystemExit('%s: the confidence values are not one shared object' % case)


# ---- timing ----

# Best-round and per-round ratios further apart than this mark a target
# line: the machine was too busy during that row for either to be trusted.
UNSTEADY = 0.05

def calibrate(run, batch_seconds):
    """Calls per batch, so that one batch takes about batch_seconds."""
    count = 1
    while True:
        start = CLOCK()
        run(count)
        elapsed = CLOCK() - start
        if elapsed >= batch_seconds / 4.0 or count >= 10 ** 8:
            break
        count *= 10 if elapsed < batch_seconds / 100.0 else 2
    return max(1, int(count * batch_seconds / max(elapsed, 1e-9)))


# A best round counts as the contender's floor once another round comes
# within this of it; until every contender's is, more rounds run.
CONFIRM = 0.03
MORE_ROUNDS = 5


def confirmed(times):
    if len(times) < 2:
        return False
    first, second = sorted(times)[:2]
    return second <= first * (1 + CONFIRM)


def time_contenders(contenders, repeats, batch_seconds, max_rounds):
    """Interleaved rounds: at least repeats, then MORE_ROUNDS at a time
    until every contender's best round is confirmed, at most max_rounds.
    On a busy machine a contender can miss every quiet moment of the first
    rounds; the later ones give it more chances, as a longer timeit run
    would."""
    runners = [(name, make_runner(stmt, names)) for name, stmt, names in contenders]
    counts = dict((name, calibrate(run, batch_seconds)) for name, run in runners)
    samples = dict((name, []) for name, _ in runners)
    gc_was_enabled = gc.isenabled()
    round_no = 0
    target = repeats
    while True:
        while round_no < target:
            shift = round_no % len(runners)
            for name, run in runners[shift:] + runners[:shift]:
                count = counts[name]
                gc.collect()
                gc.disable()  # as timeit does: no collection inside a batch
                start = CLOCK()
                run(count)
                elapsed = CLOCK() - start
                if gc_was_enabled:
                    gc.enable()
                samples[name].append(elapsed / count)
            round_no += 1
        if target >= max_rounds or all(confirmed(s) for s in samples.values()):
            break
        target = min(max_rounds, target + MORE_ROUNDS)
    exc_clear()
    return counts, samples


def warm_up(seconds):
    """Spins until the CPU has left its idle clock."""
    end = CLOCK() + seconds
    while CLOCK() < end:
        sum(count_range(10000))


def format_time(seconds):
    ns = seconds * 1e9
    if ns < 10000:
        return '%.0f ns' % ns
    if ns < 10000000:
        return '%.1f us' % (ns / 1e3)
    return '%.2f ms' % (ns / 1e6)


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except (IOError, OSError):
        return None


def machine_info():
    cpu = 'unknown'
    for line in (read_file('/proc/cpuinfo') or '').splitlines():
        if line.startswith('model name'):
            cpu = line.split(':', 1)[1].strip()
            break
    try:
        cpus = os.sysconf('SC_NPROCESSORS_ONLN')
    except (ValueError, OSError):
        cpus = None
    load = (read_file('/proc/loadavg') or '?').split()[0]
    # The CPUs this process may run on, as taskset left them.
    allowed = None
    for line in (read_file('/proc/self/status') or '').splitlines():
        if line.startswith('Cpus_allowed_list:'):
            allowed = line.split(':', 1)[1].strip()
    return {'nproc': cpus, 'cpu': cpu, 'python': sys.version.split()[0],
            'python_executable': sys.executable, 'version': VERSION,
            'platform': platform.platform(), 'module': tavolen.__file__,
            'baseline': baseline.__file__ if baseline is not None else None,
            'loadavg_1min': load, 'cpus_allowed': allowed,
            'hash_seed': os.environ.get('PYTHONHASHSEED')}


ZIP_TITLE = 'zip/cnt' if PY3 else 'izip/cnt'
COLUMNS = (('base', 'base', 't/base'), ('python', 'python', 't/py'),
           ('c_exact', 'C exact', 't/ce'), ('c_sized', 'C sized', 't/cs'),
           ('zip_count', ZIP_TITLE, 't/zc'), ('dict_comp', 'dict cmp', 't/dc'),
           ('fromkeys', 'fromkeys', 't/fk'))


def measure_row(case, n, method, options):
    contenders = contenders_for(case, n, method)
    check_results(case, method, contenders)
    counts, samples = time_contenders(contenders, options.repeats, options.batch,
                                      options.max_rounds)
    rounds = len(samples['tavolen'])
    best = dict((name, min(s)) for name, s in samples.items())
    median = dict((name, sorted(s)[len(s) // 2]) for name, s in samples.items())
    ratios = dict((name, best['tavolen'] / best[name]) for name in best if name != 'tavolen')
    # Ratio within each round, where the two ran next to each other.
    paired = dict((name, sorted(t / o for t, o in zip(samples['tavolen'], samples[name]))
                   [rounds // 2]) for name in ratios)
    checks = [{'against': against, 'bound': bound, 'ratio': ratios[against],
               'met': ratios[against] <= bound}
              for against, bound in targets_for(case, n, method)]
    return {'case': case, 'n': n, 'method': method, 'best': best, 'median': median,
            'worst': dict((name, max(s)) for name, s in samples.items()),
            'spread_median': dict((name, median[name] / best[name] - 1) for name in best),
            'spread_worst': dict((name, max(s) / min(s) - 1) for name, s in samples.items()),
            'ratios': ratios, 'paired_ratio_median': paired, 'samples': samples,
            'calls_per_batch': counts, 'rounds': rounds, 'targets': checks}


def table_columns():
    return [c for c in COLUMNS if c[0] != 'base' or baseline is not None]


def format_row(row):
    marks = dict((c['against'], '' if c['met'] else '!') for c in row['targets'])
    cells = []
    for name, _, _ in table_columns():
        if name in row['best']:
            cells.append('%9s %5.2f%-1s' % (format_time(row['best'][name]), row['ratios'][name],
                                            marks.get(name, '')))
        else:
            cells.append('%9s %6s' % ('-', ''))
    spread = '%.0f%%/%.0f%%' % (100 * max(row['spread_median'].values()),
                                100 * max(row['spread_worst'].values()))
    return '%-13s %6d %-10s %9s %s %9s %6d' % (row['case'], row['n'], SHORT[row['method']],
                                              format_time(row['best']['tavolen']),
                                              ' '.join(cells), spread, row['rounds'])


def run_timing(options):
    # Read first: the file to compare with may be the one this run writes.
    old = None
    if options.compare:
        with open(options.compare) as f:
            old = json.load(f)
    info = machine_info()
    print('tavolen benchmark, Python %s on %s (%s CPUs, this process on CPU %s), load %s'
          % (info['python'], info['cpu'], info['nproc'], info['cpus_allowed'],
             info['loadavg_1min']))
    print('module: %s' % info['module'])
    if baseline is not None:
        print('baseline (base): %s' % info['baseline'])
    print('per call, best of %d to %d interleaved rounds of ~%.0f ms batches per contender '
          '(more rounds until each best is met again within %.0f%%); gc off inside a batch; '
          'clock %s' % (options.repeats, options.max_rounds, options.batch * 1e3, 100 * CONFIRM,
                        CLOCK_NAME))
    wall_started = time.time()
    warm_up(0.5)
    started = CLOCK()
    _, loop = time_contenders([('tavolen', 'pass', {})], options.repeats, options.batch,
                              options.repeats)
    header = '%-13s %6s %-10s %9s %s %9s %6s' % (
        'case', 'n', 'method', 'tavolen',
        ' '.join('%9s %6s' % (title, ratio) for _, title, ratio in table_columns()), 'spread',
        'rounds')
    print()
    print(header)
    print('-' * len(header))
    rows = []
    for case, n in timing_cases(options):
        for method in METHODS:
            row = measure_row(case, n, method, options)
            rows.append(row)
            print(format_row(row))
            sys.stdout.flush()
    elapsed = CLOCK() - started
    print()
    print('t/x: tavolen\'s best time over x\'s best time; "!" marks a missed target.')
    print('spread: median/worst round over the best round, the largest among the row\'s '
          'contenders; rounds: how many ran.')
    print('Every time includes the empty timing loop, %s per call.'
          % format_time(min(loop['tavolen'])))
    print()
    print('Targets on Python %s: tavolen best / contender best; in brackets the median of the '
          'ratios within each round; "unsteady" where the two differ by more than %.2f.'
          % (VERSION, UNSTEADY))
    missed = 0
    for row in rows:
        for c in row['targets']:
            missed += not c['met']
            paired = row['paired_ratio_median'][c['against']]
            print('  %-13s n=%-6d %-10s vs %-9s %.2f (%.2f) <= %.2f  %s%s'
                  % (row['case'], row['n'], SHORT[row['method']], c['against'], c['ratio'],
                     paired, c['bound'], 'met' if c['met'] else 'MISSED',
                     '  unsteady' if abs(paired - c['ratio']) > UNSTEADY else ''))
    total = sum(len(r['targets']) for r in rows)
    print('Python %s: %d of %d targets met; the timing took %.0f s.'
          % (VERSION, total - missed, total, elapsed))
    report = {'machine': info, 'repeats': options.repeats, 'max_rounds': options.max_rounds,
              'batch_seconds': options.batch,
              'long': bool(options.long), 'loop_overhead_seconds': min(loop['tavolen']),
              'timer': CLOCK_NAME, 'unit': 'seconds per call', 'rows': rows,
              'started': time.strftime('%Y-%m-%dT%H:%M:%S', time.localtime(wall_started)),
              'elapsed_seconds': elapsed}
    if options.json:
        with open(options.json, 'w') as f:
            json.dump(report, f, indent=1, sort_keys=True)
        print('figures written to %s' % options.json)
    if baseline is not None:
        compare_with_baseline(rows)
    if old is not None:
        compare(options.compare, old, rows)
    return 1 if missed and options.check else 0


def geometric_mean(values):
    values = list(values)
    product = 1.0
    for v in values:
        product *= v
    return product ** (1.0 / len(values)) if values else float('nan')


def compare_with_baseline(rows):
    print()
    print('Against the baseline, in the same rounds: tavolen best / base best, in brackets the '
          'median of the ratios within each round (below 1: faster now)')
    for row in rows:
        print('  %-13s n=%-6d %-10s %5.2fx (%.2f)'
              % (row['case'], row['n'], SHORT[row['method']], row['ratios']['base'],
                 row['paired_ratio_median']['base']))
    print('  geometric mean of the rows: %.3fx (%.3f)'
          % (geometric_mean(r['ratios']['base'] for r in rows),
             geometric_mean(r['paired_ratio_median']['base'] for r in rows)))


# Figures from before the benchmark ran on Python 3 call zip/count izip_count.
OLD_NAMES = {'izip_count': 'zip_count'}


def renamed(d):
    return dict((OLD_NAMES.get(k, k), v) for k, v in d.items())


def compare(path, old, rows):
    old_rows = dict(((r['case'], r['n'], r['method']), r) for r in old['rows'])
    old_version = old.get('machine', {}).get('python', '?')
    print()
    print('Against %s (Python %s, %s): tavolen new/old time; ratios old -> new'
          % (path, old_version, old['started']))
    if old_version.split('.')[:2] != VERSION.split('.'):
        print('  (another Python version: the figures are not comparable)')
    for row in rows:
        prev = old_rows.get((row['case'], row['n'], row['method']))
        if prev is None:
            continue
        prev_ratios = renamed(prev['ratios'])
        ratios = ', '.join('t/%s %.2f -> %.2f' % (name, prev_ratios[name], row['ratios'][name])
                           for name, _, _ in COLUMNS
                           if name != 'base' and name in row['ratios'] and name in prev_ratios)
        print('  %-13s n=%-6d %-10s %5.2fx  %s'
              % (row['case'], row['n'], SHORT[row['method']],
                 row['best']['tavolen'] / prev['best']['tavolen'], ratios))


# ---- the figures of several versions side by side ----

def target_key(row, target):
    return (row['case'], row['n'], row['method'], OLD_NAMES.get(target['against'],
                                                                target['against']))


def summary(paths):
    """Markdown: one line per target, one column per run (version)."""
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append(json.load(f))
    runs.sort(key=lambda r: [int(p) for p in r['machine']['python'].split('.')[:2]])
    keys, bounds, cells = [], {}, []
    for run in runs:
        found = {}
        for row in run['rows']:
            for t in row['targets']:
                key = target_key(row, t)
                if key not in bounds:
                    keys.append(key)
                    bounds[key] = set()
                bounds[key].add(t['bound'])
                paired = row['paired_ratio_median'][t['against']]
                found[key] = dict(t, unsteady=abs(paired - t['ratio']) > UNSTEADY)
        cells.append(found)
    print('| target | %s |' % ' | '.join(r['machine']['python'] for r in runs))
    print('|---|%s' % ('---:|' * len(runs)))
    for key in keys:
        case, n, method, against = key
        bound = '/'.join('%.2f' % b for b in sorted(bounds[key]))
        line = ['%s n=%d %s / %s <= %s' % (case, n, SHORT[method], against, bound)]
        for found in cells:
            t = found.get(key)
            line.append('-' if t is None else
                        '%.2f%s%s' % (t['ratio'], '' if t['met'] else ' **missed**',
                                      ' ~' if t['unsteady'] else ''))
        print('| %s |' % ' | '.join(line))
    print()
    met = ['%s: %d/%d' % (run['machine']['python'],
                          sum(t['met'] for t in found.values()), len(found))
           for run, found in zip(runs, cells)]
    print('Targets met: %s. "~": best-round and per-round ratios more than %.2f apart (a busy '
          'machine during that row).' % (', '.join(met), UNSTEADY))
    return 0


# ---- memory ----

PAGE = resource.getpagesize()
RSS_LIMIT = 1 << 20


def resident_bytes():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * PAGE


def memory_cases(options):
    cases = [(kind, n) for kind in ('list', 'tuple', 'sequence') for n in (0, 10, 1000, 100000)
             if not (kind == 'sequence' and n == 100000 and not options.long)]
    cases += [(case, n) for case in ('instance attr', 'self= keyword') for n in (0, 10)]
    cases.append(('failure', 0))
    return cases


def memory_calls(n, options):
    """10^6 calls wherever a call is cheap. The large cases would take
    hours at 10^6 calls; they run 10^8 labels' worth of calls instead (a
    leak per call or per label shows within that), and --long runs the
    n = 1000 cases at the full 10^6 calls as well."""
    if n <= 10 or (options.long and n <= 1000):
        return 10 ** 6
    return max(100, 10 ** 8 // n)


def check_memory(case, n, method, options):
    labels = make_labels(SEQUENCE_KIND.get(case, 'list'), n) if case != 'failure' else None
    if case == 'failure':
        contenders = failure_contenders(method)
    else:
        contenders = mapping_contenders(STYLES[case], method, labels)
    name, stmt, names = contenders[0]
    assert name == 'tavolen'
    run = make_runner(stmt, names)
    calls = memory_calls(n, options)
    # A leaked or over-released reference shows as an exact change of the
    # count of an object that every call touches.
    watched = list(names.values()) + [type(v) for v in names.values()]
    if labels is not None:
        watched.append(labels)
        if n:
            watched += [labels[0], labels[n - 1]]
    started = CLOCK()
    run(max(1, calls // 10))
    exc_clear()
    gc.collect()
    refs_before = [sys.getrefcount(v) for v in watched]

    def window():
        before = resident_bytes()
        run(calls)
        exc_clear()
        gc.collect()
        return before, resident_bytes()

    rss_before, rss_after = window()
    # The allocator can keep a few MB more after the first large calls (its
    # high-water mark, set by what ran before); a leak grows again in a
    # second window of as many calls, that does not.
    windows = 1
    if rss_after - rss_before > RSS_LIMIT:
        rss_before, rss_after = window()
        windows = 2
    refs_after = [sys.getrefcount(v) for v in watched]
    growth = rss_after - rss_before
    ok = growth <= RSS_LIMIT and refs_before == refs_after
    print('  %-13s n=%-6d %-10s %8d calls%s  RSS %6.1f -> %6.1f MB  growth %+7.0f kB  '
          'refs %-7s %5.1f s  %s'
          % (case, n, SHORT[method], calls, ' x2' if windows == 2 else '   ',
             rss_before / 1048576.0, rss_after / 1048576.0, growth / 1024.0,
             'same' if refs_before == refs_after else 'CHANGED', CLOCK() - started,
             'ok' if ok else 'FAILED'))
    sys.stdout.flush()
    return ok


def run_memory(options):
    print('tavolen memory check on Python %s (%s): resident set (/proc/self/statm) before and '
          'after the calls,' % (sys.version.split()[0], tavolen.__file__))
    print('after a warm-up of a tenth as many; fails on growth above 1 MB (in a second window')
    print('of as many calls, "x2", where the first grew) or on any change of the reference')
    print('counts of the objects the calls touch.')
    results = [check_memory(case, n, method, options)
               for case, n in memory_cases(options) for method in METHODS]
    failed = results.count(False)
    print('Python %s: %d of %d cases within bounds' % (VERSION, len(results) - failed,
                                                       len(results)))
    return 1 if failed else 0


# ---- one contender alone, for a profiler ----

def run_loop(options, args):
    """Runs one contender of one row for --seconds, for a profiler to
    sample: args are CONTENDER CASE N METHOD (case as in the table, e.g.
    list or "self= keyword"; method index or confidence)."""
    try:
        who, case, n, method = args
        n = int(n)
    except ValueError:
        raise SystemExit('--loop takes CONTENDER CASE N METHOD, e.g. tavolen list 1000 index')
    method = dict((v, k) for k, v in SHORT.items()).get(method, method)
    if case not in STYLES and case != 'failure':
        raise SystemExit('--loop: no case %r (cases: %s)'
                         % (case, ', '.join(sorted(STYLES) + ['failure'])))
    if method not in METHODS:
        raise SystemExit('--loop: no method %r (methods: index, confidence)' % method)
    contenders = contenders_for(case, n, method)
    check_results(case, method, contenders)
    found = [c for c in contenders if c[0] == who]
    if not found:
        raise SystemExit('--loop: no contender %r in that row (contenders: %s)'
                         % (who, ', '.join(c[0] for c in contenders)))
    _, stmt, names = found[0]
    run = make_runner(stmt, names)
    count = calibrate(run, options.batch)
    calls = 0
    started = CLOCK()
    end = started + options.seconds
    while CLOCK() < end:
        run(count)
        calls += count
    elapsed = CLOCK() - started
    print('LOOP %s %s n=%d %s: %s per call, %d calls in %.1f s'
          % (who, case, n, SHORT[method], format_time(elapsed / calls), calls, elapsed))
    return 0


def main():
    parser = optparse.OptionParser(usage='bench/run [options]')
    parser.add_option('--long', action='store_true',
                      help='41 rounds of ~100 ms batches and the sequence case at n = 100000; '
                           'with --memory also 10^6 calls of the n = 1000 cases')
    parser.add_option('--memory', action='store_true',
                      help='check resident memory and reference counts instead of timing')
    parser.add_option('--repeats', type='int',
                      help='rounds per contender at least (default 15, 41 with --long)')
    parser.add_option('--max-rounds', type='int',
                      help='rounds per contender at most, while a best round is not met again '
                           '(default 3 x --repeats)')
    parser.add_option('--batch', type='float', help='seconds per batch (default 0.03)')
    parser.add_option('--json', metavar='PATH', help='write the figures as JSON to PATH')
    parser.add_option('--compare', metavar='PATH',
                      help='compare with the JSON figures of an earlier run')
    parser.add_option('--module', metavar='PATH',
                      help='the tavolen build to measure (default: import tavolen)')
    parser.add_option('--baseline', metavar='PATH',
                      help='another build of the module for the same interpreter, timed in '
                           'the same rounds as the contender "base"')
    parser.add_option('--floors', metavar='PATH',
                      help='the C floors module built with the benchmark (tavolen_floors)')
    parser.add_option('--check', action='store_true',
                      help='exit with status 1 when a target is missed')
    parser.add_option('--summary', action='store_true',
                      help='print the targets of the JSON files named as arguments side by '
                           'side, as Markdown')
    parser.add_option('--loop', action='store_true',
                      help='run one contender alone for --seconds, for a profiler: '
                           'arguments CONTENDER CASE N METHOD')
    parser.add_option('--seconds', type='float', default=3.0,
                      help='how long --loop runs (default 3)')
    options, args = parser.parse_args()
    if options.summary:
        if not args:
            parser.error('--summary needs JSON files')
        return summary(args)
    if args and not options.loop:
        parser.error('unexpected arguments: %s' % ' '.join(args))
    if options.repeats is None:
        options.repeats = 41 if options.long else 15
    if options.batch is None:
        options.batch = 0.1 if options.long else 0.03
    if options.repeats < 1 or options.batch <= 0:
        parser.error('--repeats and --batch must be positive')
    if options.max_rounds is None:
        options.max_rounds = 3 * options.repeats
    options.max_rounds = max(options.max_rounds, options.repeats)
    load_modules(options.module, options.baseline, options.floors)
    if options.loop:
        return run_loop(options, args)
    if options.memory:
        return run_memory(options)
    return run_timing(options)


if __name__ == '__main__':
    sys.exit(main())
