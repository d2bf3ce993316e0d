"""Speed and memory benchmark of tavolen against the same class in plain
Python and against the interpreter's own C loops. Run it through bench/run,
which builds the release module first; `bench/run --help` lists the flags.

Timing: all contenders of a case are timed in one process, in interleaved
rounds; the order rotates every round so that no contender always follows
the same neighbour. A round times one batch of calls of each contender. The
best round is reported, with the spread of the rounds around it.

Memory (--memory): 10^6 calls of each case after a warm-up; the resident
set must not grow by more than 1 MB and the reference counts of every
object the calls touch must come back unchanged.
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

import tavolen

CLOCK = time.time  # timeit's clock on Linux under 2.7

INDEX, CONFIDENCE = 'get_model_index', 'get_model_confidence'
METHODS = (INDEX, CONFIDENCE)
SHORT = {INDEX: 'index', CONFIDENCE: 'confidence'}

# ---- the contenders ----

# Compiled once per case with the case's labels as the global LABELS, so the
# override returns a list made in advance and costs one global read: no
# closure, no defaults, a function of the plainest kind, as a user's is.
CASE_SOURCE = '''
import tavolen


class TavolenModel(tavolen.tavolen):
    def get_train_classes(self):
        return LABELS


class PlainBase:
    """The same class written in Python, the way a user would write it."""

    def get_train_classes(self):
        raise NotImplementedError

    def get_model_index(self):
        train_classes = self.get_train_classes()
        d = {}
        for i in range(len(train_classes)):
            d[train_classes[i]] = i
        return d

    def get_model_confidence(self):
        train_classes = self.get_train_classes()
        d = {}
        for i in range(len(train_classes)):
            d[train_classes[i]] = 0.5
        return d


class PlainModel(PlainBase):
    def get_train_classes(self):
        return LABELS


def labels_function():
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


def mapping_contenders(style, method, labels):
    """[(name, statement, names)] for one mapping case.

    style 'subclass': the override in a subclass; 'attribute': a plain
    function stored on a base instance; 'keyword': the method taken from
    the class namespace and called as method(self=obj)."""
    ns = compile_plain(CASE_SOURCE, '<bench case>',
                       {'LABELS': labels, '__name__': 'bench_case'})
    if style == 'attribute':
        tav, plain = tavolen.tavolen(), ns['PlainBase']()
        tav.get_train_classes = ns['labels_function']
        plain.get_train_classes = ns['labels_function']
    else:
        tav, plain = ns['TavolenModel'](), ns['PlainModel']()
    if style == 'keyword':
        own = [('tavolen', 'method(self=obj)',
                {'method': tavolen.tavolen.__dict__[method], 'obj': tav}),
               ('python', 'method(self=obj)',
                {'method': ns['PlainBase'].__dict__[method], 'obj': plain})]
    else:
        own = [('tavolen', 'obj.%s()' % method, {'obj': tav}),
               ('python', 'obj.%s()' % method, {'obj': plain})]
    if method == INDEX:
        floors = [('izip_count', 'dict_(izip(labels, count()))',
                   {'dict_': dict, 'izip': itertools.izip, 'count': itertools.count,
                    'labels': labels}),
                  ('dict_comp', '{c: i for i, c in enumerate(labels)}', {'labels': labels})]
    else:
        floors = [('fromkeys', 'fromkeys(labels, 0.5)',
                   {'fromkeys': dict.fromkeys, 'labels': labels})]
    return own + floors


FAILURE_STATEMENT = '''try:
    obj.%s()
except NotImplementedError:
    pass'''


def failure_contenders(method):
    """The base class's get_train_classes raises: tavolen's base class
    against the plain-Python base class, each caught at the call."""
    ns = compile_plain(CASE_SOURCE, '<bench case>',
                       {'LABELS': None, '__name__': 'bench_case'})
    stmt = FAILURE_STATEMENT % method
    return [('tavolen', stmt, {'obj': tavolen.tavolen()}),
            ('python', stmt, {'obj': ns['PlainBase']()})]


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


def targets_for(case, n, method):
    """[(contender, bound)]: tavolen's time over the contender's at most bound.

    n = 0 measures the call overhead. From n = 1000 on the mapping itself
    counts, except for the user's sequence, whose own __getitem__ (Python
    code, called once per label by every contender) is most of the time;
    its ratios are shown without a target."""
    if case == 'failure':
        return [('python', 1.0)]
    if n == 0:
        return [('python', 0.5)]
    if n >= 1000 and case != 'sequence':
        if method == INDEX:
            return [('izip_count', 0.85), ('python', 0.45)]
        return [('fromkeys', 1.0), ('python', 0.45)]
    return []


# ---- every contender must compute the same thing ----

def check_results(case, method, contenders):
    if case == 'failure':
        obj = contenders[0][2]['obj']
        try:
            getattr(obj, method)()
        except NotImplementedError:
            entries = [(e[1], e[2]) for e in traceback.extract_tb(sys.exc_info()[2])
                       if e[0] == 'tavolen']
        else:
            raise SystemExit('tavolen failure path: nothing raised')
        want = [(16 if method == INDEX else 27, 'tavolen.tavolen.' + method),
                (7, 'tavolen.tavolen.get_train_classes')]
        if entries != want:
            raise SystemExit('tavolen failure path: traceback entries %r' % (entries,))
        sys.exc_clear()
        return
    results = [(name, eval(stmt, dict(names))) for name, stmt, names in contenders]
    first_name, first = results[0]
    for name, result in results[1:]:
        # Same pairs in the same order: the dicts were built the same way.
        if result.items() != first.items():
            raise SystemExit('%s %s: %s and %s differ' % (case, method, first_name, name))
    if method == CONFIDENCE and len(set(map(id, first.values()))) > 1:
        raise SystemExit('%s: the confidence values are not one shared object' % case)


# ---- timing ----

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


def time_contenders(contenders, repeats, batch_seconds):
    runners = [(name, make_runner(stmt, names)) for name, stmt, names in contenders]
    counts = dict((name, calibrate(run, batch_seconds)) for name, run in runners)
    samples = dict((name, []) for name, _ in runners)
    gc_was_enabled = gc.isenabled()
    for round_no in range(repeats):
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
    sys.exc_clear()
    return counts, samples


def warm_up(seconds):
    """Spins until the CPU has left its idle clock."""
    end = CLOCK() + seconds
    while CLOCK() < end:
        sum(xrange(10000))


def format_time(seconds):
    ns = seconds * 1e9
    if ns < 10000:
        return '%.0f ns' % ns
    if ns < 10000000:
        return '%.1f us' % (ns / 1e3)
    return '%.2f ms' % (ns / 1e6)


def machine_info():
    cpu = 'unknown'
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    cpu = line.split(':', 1)[1].strip()
                    break
    except IOError:
        pass
    try:
        cpus = os.sysconf('SC_NPROCESSORS_ONLN')
    except (ValueError, OSError):
        cpus = None
    try:
        load = open('/proc/loadavg').read().split()[0]
    except IOError:
        load = None
    return {'nproc': cpus, 'cpu': cpu, 'python': sys.version.split()[0],
            'platform': platform.platform(), 'module': tavolen.__file__, 'loadavg_1min': load}


COLUMNS = (('python', 'python', 't/py'), ('izip_count', 'izip/cnt', 't/izc'),
           ('dict_comp', 'dict cmp', 't/dc'), ('fromkeys', 'fromkeys', 't/fk'))


def measure_row(case, n, method, options):
    contenders = contenders_for(case, n, method)
    check_results(case, method, contenders)
    counts, samples = time_contenders(contenders, options.repeats, options.batch)
    best = dict((name, min(s)) for name, s in samples.items())
    median = dict((name, sorted(s)[len(s) // 2]) for name, s in samples.items())
    ratios = dict((name, best['tavolen'] / best[name]) for name in best if name != 'tavolen')
    # Ratio within each round, where the two ran next to each other.
    paired = dict((name, sorted(t / o for t, o in zip(samples['tavolen'], samples[name]))
                   [options.repeats // 2]) for name in ratios)
    checks = [{'against': against, 'bound': bound, 'ratio': ratios[against],
               'met': ratios[against] <= bound}
              for against, bound in targets_for(case, n, method)]
    return {'case': case, 'n': n, 'method': method, 'best': best, 'median': median,
            'worst': dict((name, max(s)) for name, s in samples.items()),
            'spread_median': dict((name, median[name] / best[name] - 1) for name in best),
            'spread_worst': dict((name, max(s) / min(s) - 1) for name, s in samples.items()),
            'ratios': ratios, 'paired_ratio_median': paired, 'samples': samples,
            'calls_per_batch': counts, 'targets': checks}


def format_row(row):
    marks = dict((c['against'], '' if c['met'] else '!') for c in row['targets'])
    cells = []
    for name, _, _ in COLUMNS:
        if name in row['best']:
            cells.append('%9s %5.2f%-1s' % (format_time(row['best'][name]), row['ratios'][name],
                                            marks.get(name, '')))
        else:
            cells.append('%9s %6s' % ('-', ''))
    spread = '%.0f%%/%.0f%%' % (100 * max(row['spread_median'].values()),
                                100 * max(row['spread_worst'].values()))
    return '%-13s %6d %-10s %9s %s %9s' % (row['case'], row['n'], SHORT[row['method']],
                                          format_time(row['best']['tavolen']), ' '.join(cells),
                                          spread)


def run_timing(options):
    info = machine_info()
    print('tavolen benchmark on %s (%s CPUs), Python %s, load %s'
          % (info['cpu'], info['nproc'], info['python'], info['loadavg_1min']))
    print('module: %s' % info['module'])
    print('per call, best of %d interleaved rounds of ~%.0f ms batches per contender; '
          'gc off inside a batch' % (options.repeats, options.batch * 1e3))
    warm_up(0.5)
    started = CLOCK()
    _, loop = time_contenders([('tavolen', 'pass', {})], options.repeats, options.batch)
    header = '%-13s %6s %-10s %9s %s %9s' % (
        'case', 'n', 'method', 'tavolen',
        ' '.join('%9s %6s' % (title, ratio) for _, title, ratio in COLUMNS), 'spread')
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
          'contenders.')
    print('Every time includes the empty timing loop, %s per call.'
          % format_time(min(loop['tavolen'])))
    print()
    print('Targets: tavolen best / contender best; in brackets the median of the ratios '
          'within each round.')
    missed = 0
    for row in rows:
        for c in row['targets']:
            missed += not c['met']
            print('  %-13s n=%-6d %-10s vs %-10s %.2f (%.2f) <= %.2f  %s'
                  % (row['case'], row['n'], SHORT[row['method']], c['against'], c['ratio'],
                     row['paired_ratio_median'][c['against']], c['bound'],
                     'met' if c['met'] else 'MISSED'))
    total = sum(len(r['targets']) for r in rows)
    print('%d of %d targets met; the timing took %.0f s.' % (total - missed, total, elapsed))
    report = {'machine': info, 'repeats': options.repeats, 'batch_seconds': options.batch,
              'long': bool(options.long), 'loop_overhead_seconds': min(loop['tavolen']),
              'timer': 'time.time', 'unit': 'seconds per call', 'rows': rows,
              'started': time.strftime('%Y-%m-%dT%H:%M:%S', time.localtime(started)),
              'elapsed_seconds': elapsed}
    if options.json:
        with open(options.json, 'w') as f:
            json.dump(report, f, indent=1, sort_keys=True)
        print('figures written to %s' % options.json)
    if options.compare:
        compare(options.compare, rows)
    return 1 if missed and options.check else 0


def compare(path, rows):
    with open(path) as f:
        old = json.load(f)
    old_rows = dict(((r['case'], r['n'], r['method']), r) for r in old['rows'])
    print()
    print('Against %s (%s): tavolen new/old time; ratios old -> new' % (path, old['started']))
    for row in rows:
        prev = old_rows.get((row['case'], row['n'], row['method']))
        if prev is None:
            continue
        ratios = ', '.join('t/%s %.2f -> %.2f' % (name, prev['ratios'][name], row['ratios'][name])
                           for name, _, _ in COLUMNS
                           if name in row['ratios'] and name in prev['ratios'])
        print('  %-13s n=%-6d %-10s %5.2fx  %s'
              % (row['case'], row['n'], SHORT[row['method']],
                 row['best']['tavolen'] / prev['best']['tavolen'], ratios))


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
    sys.exc_clear()
    gc.collect()
    refs_before = [sys.getrefcount(v) for v in watched]
    rss_before = resident_bytes()
    run(calls)
    sys.exc_clear()
    gc.collect()
    rss_after = resident_bytes()
    refs_after = [sys.getrefcount(v) for v in watched]
    growth = rss_after - rss_before
    ok = growth <= RSS_LIMIT and refs_before == refs_after
    print('  %-13s n=%-6d %-10s %8d calls  RSS %6.1f -> %6.1f MB  growth %+7.0f kB  '
          'refs %-7s %5.1f s  %s'
          % (case, n, SHORT[method], calls, rss_before / 1048576.0, rss_after / 1048576.0,
             growth / 1024.0, 'same' if refs_before == refs_after else 'CHANGED',
             CLOCK() - started, 'ok' if ok else 'FAILED'))
    sys.stdout.flush()
    return ok


def run_memory(options):
    print('tavolen memory check: resident set (/proc/self/statm) before and after the calls,')
    print('after a warm-up of a tenth as many; fails on growth above 1 MB or on any change')
    print('of the reference counts of the objects the calls touch.')
    results = [check_memory(case, n, method, options)
               for case, n in memory_cases(options) for method in METHODS]
    failed = results.count(False)
    print('%d of %d cases within bounds' % (len(results) - failed, len(results)))
    return 1 if failed else 0


def main():
    parser = optparse.OptionParser(usage='bench/run [options]')
    parser.add_option('--long', action='store_true',
                      help='41 rounds of ~100 ms batches and the sequence case at n = 100000; '
                           'with --memory also 10^6 calls of the n = 1000 cases')
    parser.add_option('--memory', action='store_true',
                      help='check resident memory and reference counts instead of timing')
    parser.add_option('--repeats', type='int', help='rounds per contender (default 15)')
    parser.add_option('--batch', type='float', help='seconds per batch (default 0.03)')
    parser.add_option('--json', metavar='PATH', help='write the figures as JSON to PATH')
    parser.add_option('--compare', metavar='PATH',
                      help='compare with the JSON figures of an earlier run')
    parser.add_option('--check', action='store_true',
                      help='exit with status 1 when a target is missed')
    options, args = parser.parse_args()
    if args:
        parser.error('unexpected arguments: %s' % ' '.join(args))
    if options.repeats is None:
        options.repeats = 41 if options.long else 15
    if options.batch is None:
        options.batch = 0.1 if options.long else 0.03
    if options.repeats < 1 or options.batch <= 0:
        parser.error('--repeats and --batch must be positive')
    if options.memory:
        return run_memory(options)
    return run_timing(options)


if __name__ == '__main__':
    sys.exit(main())
