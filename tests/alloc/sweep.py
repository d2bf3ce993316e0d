"""Allocation-failure sweep: fails each counted C-API call of tavolen.so once.

Every scenario is a short snippet run in a fresh interpreter with
fail_shim.so preloaded. A first run without failure counts the K calls the
module makes while the snippet has the shim armed; then call N = 1..K (and
K+1, which must not fail anything) is failed, each in a process of its own.
At every point:
  - the process exits normally: no signal, no sanitizer report, no stray
    output on stderr, and the snippet reaches its end;
  - every armed outcome is the scenario's correct one (the same as without
    failure: result, or exception type, message and traceback entries) or a
    MemoryError, and its traceback entries show positions exactly when
    native_runtime.cline_in_traceback is on;
  - the same operation run again with the shim disarmed gives the correct
    outcome (after a failed import: the import is retried and the module
    must work fully);
  - reference counts of the objects involved come back, and the position
    flag keeps its value.
Modes: `once` fails only call N; `persistent` fails N and every counted
call after it, as when memory stays short; `twice` fails N and then, one
run each, every later call M of the error path N starts (of a failed
import: also of its retry), so each error path meets a failure of its own;
`both` is once and persistent, `all` the three.

    python sweep.py --shim build/tavolen_fail_shim.so         # once mode
    python sweep.py --shim ... --scenario 'import*' --mode all
    python sweep.py --shim ... --scenario import --at 10 --verbose
    python sweep.py --shim ... --scenario import --at 15+24   # calls 15 and 24
    python sweep.py --list

The interpreter running this file is the one tested; the module comes from
PYTHONPATH (or --module-dir). An LD_PRELOAD already set (the sanitizer
runtime) stays first, the shim goes after it. Runs under 2.7 and 3.x.
"""
from __future__ import print_function

import fnmatch
import json
import optparse
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from method_lines import LINES, MODULE_INIT_LINE  # noqa: E402 (after its path)

PY3 = sys.version_info[0] >= 3
RESULT_MARK = '@@tavolen-sweep '
SHIM_MARK = 'tavolen-fail-shim: '
# once: call N fails; persistent: N and every later call fail; twice: call N
# and then each later call of the error path it starts (for a failed import,
# of the retried import too) fail, one pair per run.
MODES = {'once': ('once',), 'persistent': ('persistent',), 'twice': ('once', 'twice'),
         'both': ('once', 'persistent'), 'all': ('once', 'persistent', 'twice')}


def to_text(data):
    if isinstance(data, bytes) and PY3:
        return data.decode('utf-8', 'replace')
    return data


# ---- the snippets ----

# Shared by every snippet. Outcomes are kept raw while the shim is armed and
# described only after it is disarmed: describing them can call the module
# (a repr of a method object), and that must neither count nor fail. No
# __future__ import: on 2.7 its flag would reach the snippet's functions and
# keep the module off its direct frame path for plain functions.
PRELUDE = r'''
import ctypes, gc, json, re, sys
PY3 = sys.version_info[0] >= 3
_shim = ctypes.CDLL(None)
_shim.tavolen_fail_shim_counted.restype = ctypes.c_long
_shim.tavolen_fail_shim_fired.restype = ctypes.c_long
_shim.tavolen_fail_shim_failed_function.restype = ctypes.c_char_p
arm = _shim.tavolen_fail_shim_arm
disarm = _shim.tavolen_fail_shim_disarm
_ADDRESS = re.compile(r'0x[0-9a-fA-F]+')


def fresh(text):
    """A string object of its own, so its reference count is ours alone."""
    return ''.join(list(text))


def capture(fn):
    try:
        return ('ok', fn())
    except BaseException:
        return ('exc', sys.exc_info())


# The shim's count where each armed outcome (each step of a stepped one)
# ended: a second failure is tried only inside the outcome of the first.
ends = []


def steps_of(pairs):
    """Runs (expected kind, fn) steps one by one, each caught on its own."""
    def run():
        outcomes = []
        for _, fn in pairs:
            outcomes.append(capture(fn))
            ends.append(_shim.tavolen_fail_shim_counted())
        return outcomes
    return run


def show(value):
    if isinstance(value, dict):
        items = sorted([[repr(k), show(v)] for k, v in value.items()], key=lambda p: p[0])
        return {'dict': items, 'distinct values': len(set(id(v) for v in value.values()))}
    if isinstance(value, (list, tuple)):
        return [show(v) for v in value]
    if value is None or isinstance(value, (bool, int, float)):
        return value
    if isinstance(value, str):
        return _ADDRESS.sub('0x?', value)
    return _ADDRESS.sub('0x?', repr(value))


def _message(exc):
    try:
        return _ADDRESS.sub('0x?', str(exc))
    except Exception:
        return repr(getattr(exc, 'args', ()))


def native_entries(tb):
    entries = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == 'tavolen':
            entries.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return entries


def describe(raw, stepped=False):
    kind, payload = raw
    if kind == 'exc':
        return {'exc': payload[0].__name__, 'message': _message(payload[1]),
                'entries': native_entries(payload[2])}
    if stepped:
        return {'steps': [describe(step) for step in payload]}
    return {'ok': show(payload)}


def kind_of(raw):
    return raw[1][0].__name__ if raw[0] == 'exc' else 'ok'


# The scenario's own verdict on a raw outcome: the correct one, or (unless
# strict, for the run after disarming) a MemoryError; for steps, per step.
def is_value(raw, value, strict):
    if not strict and kind_of(raw) == 'MemoryError':
        return True
    return raw[0] == 'ok' and show(raw[1]) == show(value)


def is_raised(raw, name, text, strict):
    if not strict and kind_of(raw) == 'MemoryError':
        return True
    return raw[0] == 'exc' and raw[1][0].__name__ == name and text in _message(raw[1][1])


def are_steps(raw, pairs, strict):
    if raw[0] != 'ok' or len(raw[1]) != len(pairs):
        return False
    for step, (kind, _) in zip(raw[1], pairs):
        if kind_of(step) != kind and (strict or kind_of(step) != 'MemoryError'):
            return False
    return True


def summarize(expect, stepped, *raws):
    """Own verdicts, kinds and descriptions; in a function, so that no
    loop variable outlives it holding an outcome (2.7 list comprehensions
    leak theirs)."""
    # Through JSON text: the descriptions must hold no reference to what
    # they describe (a label, the shared 0.5), or the counts would move.
    described = json.loads(json.dumps([describe(raw, stepped) for raw in raws]))
    verdicts = [bool(expect(raw, i == len(raws) - 1)) for i, raw in enumerate(raws)]
    return verdicts, [kind_of(raw) for raw in raws], described


def refcounts(objects):
    return dict((name, sys.getrefcount(obj)) for name, obj in objects.items())


def finish(results, checks, before, after, own):
    if hasattr(sys, 'exc_clear'):
        sys.exc_clear()
    failed = _shim.tavolen_fail_shim_failed_function()
    sys.stdout.write(''' + repr(RESULT_MARK) + r''' + json.dumps({
        'results': results, 'checks': checks, 'before': before, 'after': after,
        'own': own, 'counted': _shim.tavolen_fail_shim_counted(),
        'fired': _shim.tavolen_fail_shim_fired(),
        'failed function': failed.decode() if isinstance(failed, bytes) else failed,
    }, sort_keys=True) + '\n')
'''

# A method scenario: SETUP defines `op` (what is called) and `expect`, a
# function of a raw outcome saying whether it is the correct one; it may add
# objects to `involved`. The subclass and its labels come from the label kind.
METHOD_TEMPLATE = r'''
import tavolen
runtime = sys.modules['native_runtime']
%(flag)s
labels = %(labels)s
class Config(tavolen.tavolen):
%(provider)s
obj = Config()
raw_methods = dict((n, tavolen.tavolen.__dict__[n]) for n in
                   ('get_train_classes', 'get_model_index', 'get_model_confidence'))
involved = {'labels': labels, 'obj': obj, 'Config': Config, 'tavolen': tavolen.tavolen,
            'NotImplementedError': NotImplementedError}
for _n, _m in raw_methods.items():
    involved[_n] = _m
if isinstance(labels, (list, tuple)):
    for _i, _label in enumerate(labels):
        involved['label %%d' %% _i] = _label
stepped = False
%(setup)s
gc.collect()
before = refcounts(involved)
flag_before = bool(getattr(runtime, 'cline_in_traceback', False))
arm()
r1 = capture(op)
ends.append(_shim.tavolen_fail_shim_counted())
r2 = capture(op)
ends.append(_shim.tavolen_fail_shim_counted())
disarm()
_armed_ends = list(ends)
r3 = capture(op)
own, own_kinds, results = summarize(expect, stepped, r1, r2, r3)
extra = {}
if r3[0] == 'ok' and isinstance(r3[1], dict):
    for _v in r3[1].values():
        if isinstance(_v, float):
            extra['shared result value'] = _v
        break
del r1, r2, r3
gc.collect()
after = refcounts(involved)
after.update(('after: ' + k, sys.getrefcount(v)) for k, v in extra.items())
del extra
finish(results, {'flag': bool(getattr(runtime, 'cline_in_traceback', False)),
                 'flag before': flag_before, 'own kinds': own_kinds, 'ends': _armed_ends},
       before, after, own)
'''

# The import scenario: the first import runs armed; then it is tried once
# more (still armed: in persistent mode it keeps failing); the shim is
# disarmed and the module must import and work fully.
IMPORT_TEMPLATE = r'''
%(flag)s
%(setup)s
builtins_module = __import__('builtins' if PY3 else '__builtin__')


def load():
    import tavolen
    return tavolen


def functional(mod):
    class Config(mod.tavolen):
        def get_train_classes(self):
            return ['l0', 'l1']
    base = mod.tavolen()
    m = mod.tavolen.__dict__['get_model_index']
    outcome = capture(base.get_model_index)
    return {
        'names': sorted(n for n in dir(mod) if n != '__file__'),
        'index': show(Config().get_model_index()),
        'confidence': show(Config().get_model_confidence()),
        'base': describe(outcome),
        'repr': repr(m).replace('%%x' %% id(m), 'ADDR'),
        'runtime module': 'native_runtime' in sys.modules,
    }


# The import itself takes references (the module keeps what it made), so
# only the counts at the end are compared, with those of the run without
# failure.
involved = {'after: builtins': builtins_module,
            'after: NotImplementedError': NotImplementedError, 'after: range': range}
arm()
r1 = capture(load)
ends.append(_shim.tavolen_fail_shim_counted())
left_behind = r1[0] == 'exc' and 'tavolen' in sys.modules
r2 = capture(load)
ends.append(_shim.tavolen_fail_shim_counted())
disarm()
r3 = capture(lambda: functional(load()))
def expect(raw, strict):
    if not strict:
        return raw[0] == 'ok' or kind_of(raw) == 'MemoryError'
    return (raw[0] == 'ok' and raw[1]['index']['dict'] == [["'l0'", 0], ["'l1'", 1]]
            and raw[1]['base'].get('exc') == 'NotImplementedError')
own, own_kinds, results = summarize(expect, False, r1, r2, r3)
init_lines = [[entry for entry in r.get('entries', []) if entry[0].startswith('init tavolen')]
              for r in results[:2]]
results[:2] = [r.get('exc', 'imported') for r in results[:2]]
del r1, r2, r3
gc.collect()
after = refcounts(involved)
# (A half-made module left behind has no class: the check above reports it.)
_cls = getattr(sys.modules.get('tavolen'), 'tavolen', None)
if _cls is not None:
    after['after: method type'] = sys.getrefcount(type(_cls.__dict__['get_model_index']))
if 'native_runtime' in sys.modules:
    after['after: native_runtime'] = sys.getrefcount(sys.modules['native_runtime'])
del _cls
finish(results, {'left in sys.modules after a failed import': left_behind,
                 'own kinds': own_kinds, 'ends': ends, 'init entries': init_lines},
       {}, after, own)
'''

FLAG_SETUP = {
    'unset': '',
    'off': 'runtime.cline_in_traceback = False',
    'on': 'runtime.cline_in_traceback = True',
    'one': 'runtime.cline_in_traceback = 1',  # neither True nor False: a truth test
}
# Before the import the runtime module does not exist yet; the module
# adopts one that is there.
IMPORT_FLAG_SETUP = {
    'unset': '',
    'on': ('import types\n'
           "sys.modules['native_runtime'] = types.ModuleType('native_runtime')\n"
           "sys.modules['native_runtime'].cline_in_traceback = True"),
}

LABEL_KINDS = {
    'list': "[fresh('l0'), fresh('l1'), fresh('l2')]",
    'tuple': "(fresh('l0'), fresh('l1'), fresh('l2'))",
    # Enough built-in labels for a dict sized for them.
    'sized-list': "[fresh('l%d' % _n) for _n in range(8)]",
    'list-subclass': "type('Labels', (list,), {})([fresh('l0'), fresh('l1'), fresh('l2')])",
    'custom': ("type('Seq', (object,), {\n"
               "    'items': [fresh('l0'), fresh('l1'), fresh('l2')],\n"
               "    '__len__': lambda self: 3,\n"
               "    '__getitem__': lambda self, i: self.items[i]})()"),
    # A mapping read as a sequence: no item slot, general subscription.
    'dict': "dict(enumerate([fresh('l0'), fresh('l1'), fresh('l2')]))",
    'no-length': "type('NoLength', (object,), {})()",
    'unhashable': '[[1], [2]]',
}

PROVIDERS = {
    'method': '    def get_train_classes(self):\n        return labels',
    # Not a plain one-argument function: the call takes the generic path.
    'method-default': '    def get_train_classes(self, extra=None):\n        return labels',
    'class-callable': ("    get_train_classes = type('Provider', (object,), {\n"
                       "        '__call__': lambda self: labels})()"),
    'instance-lambda': '    pass',
    'instance-builtin': '    pass',
}
PROVIDER_SETUP = {
    'instance-lambda': 'obj.get_train_classes = lambda: labels',
    'instance-builtin': "obj.get_train_classes = fresh('abc').upper",
}


def expect_mapping(method, values):
    """`expect` for a mapping result: labels in order, index or the shared 0.5."""
    value = 'i' if method == 'get_model_index' else '0.5'
    return ('_keys = %s\n'
            "_correct = dict((k, %s) for i, k in enumerate(_keys))\n"
            "expect = lambda raw, strict: is_value(raw, _correct, strict)\n" % (values, value))


def expect_raises(exc, py2_text, py3_text=None):
    """`expect` for an exception whose message contains the text."""
    text = py2_text if py3_text is None else (py3_text if PY3 else py2_text)
    return 'expect = lambda raw, strict: is_raised(raw, %r, %r, strict)' % (exc, text)


def expect_steps():
    return ("stepped = True\n"
            "op = steps_of(steps)\n"
            "expect = lambda raw, strict: are_steps(raw, steps, strict)\n")


class Scenario(object):
    def __init__(self, name, template, fields, flags, fake_version=None):
        self.name = name
        self.template = template
        self.fields = fields
        self.flags = flags
        # Runs with tests/support/fake_py_version.cpp preloaded after the shim,
        # the module then seeing this interpreter version.
        self.fake_version = fake_version

    def snippet(self, flag):
        fields = dict(self.fields)
        table = IMPORT_FLAG_SETUP if self.template is IMPORT_TEMPLATE else FLAG_SETUP
        fields['flag'] = table[flag]
        return PRELUDE + self.template % fields


def method_scenario(name, call, expect, labels='list', provider='method', setup='',
                    flags=('unset', 'off', 'on')):
    body = [PROVIDER_SETUP.get(provider, ''), setup, 'op = lambda: ' + call, expect]
    return Scenario(name, METHOD_TEMPLATE,
                    {'labels': LABEL_KINDS[labels], 'provider': PROVIDERS[provider],
                     'setup': '\n'.join(line for line in body if line)}, flags)


def steps_scenario(name, steps):
    return Scenario(name, METHOD_TEMPLATE,
                    {'labels': LABEL_KINDS['list'], 'provider': PROVIDERS['method'],
                     'setup': steps + '\n' + expect_steps()}, ('unset',))


LABEL_VALUES = "['l0', 'l1', 'l2']"
SIZED_LABEL_VALUES = "['l%d' % _n for _n in range(8)]"
COUNT = 'get_model_index() takes exactly 1 positional argument (%d given)'

ATTRIBUTE_STEPS = {
    '__name__': r'''
m = raw_methods['get_model_index']
steps = [('ok', lambda: m.__name__),
         ('ok', lambda: setattr(m, '__name__', fresh('renamed'))),
         ('ok', lambda: m.__name__),
         ('ok', lambda: obj.get_model_index()),
         ('TypeError', lambda: setattr(m, '__name__', 5)),
         ('TypeError', lambda: delattr(m, '__name__')),
         ('ok', lambda: setattr(m, '__name__', 'get_model_index'))]
if not PY3:
    steps += [('ok', lambda: m.func_name), ('TypeError', lambda: setattr(m, 'func_name', None))]
''',
    '__qualname__': r'''
m = raw_methods['get_model_confidence']
steps = [('ok', lambda: m.__qualname__),
         ('ok', lambda: setattr(m, '__qualname__', fresh('Q.other'))),
         ('ok', lambda: repr(m).replace('%x' % id(m), 'ADDR')),
         ('TypeError', lambda: setattr(m, '__qualname__', 5)),
         ('TypeError', lambda: delattr(m, '__qualname__')),
         ('ok', lambda: setattr(m, '__qualname__', 'tavolen.get_model_confidence'))]
''',
    '__dict__': r'''
m = raw_methods['get_train_classes']
steps = [('ok', lambda: m.__dict__),
         ('ok', lambda: setattr(m, 'extra', fresh('value'))),
         ('ok', lambda: m.extra),
         ('ok', lambda: setattr(m, '__dict__', {'other': 1})),
         ('AttributeError', lambda: m.extra),
         ('TypeError', lambda: setattr(m, '__dict__', 5)),
         ('TypeError', lambda: delattr(m, '__dict__')),
         ('ok', lambda: setattr(m, '__dict__', {}))]
if not PY3:
    steps += [('ok', lambda: m.func_dict)]
''',
    '__doc__': r'''
m = raw_methods['get_model_index']
steps = [('ok', lambda: m.__doc__),
         ('ok', lambda: setattr(m, '__doc__', fresh('text'))),
         ('ok', lambda: m.__doc__),
         ('ok', lambda: delattr(m, '__doc__')),
         ('ok', lambda: m.__doc__)]
''',
    '__annotations__': r'''
m = raw_methods['get_model_index']
steps = [('ok', lambda: m.__annotations__),
         ('ok', lambda: setattr(m, '__annotations__', {'return': 1})),
         ('ok', lambda: m.__annotations__),
         ('ok', lambda: setattr(m, '__annotations__', None)),
         ('ok', lambda: m.__annotations__),
         ('TypeError', lambda: setattr(m, '__annotations__', 5)),
         ('ok', lambda: delattr(m, '__annotations__')),
         ('ok', lambda: m.__annotations__)]
''',
    'defaults': r'''
m = raw_methods['get_model_index']
steps = [('ok', lambda: m.__defaults__),
         ('ok', lambda: setattr(m, '__defaults__', (1,))),
         ('ok', lambda: m.__defaults__),
         ('TypeError', lambda: setattr(m, '__defaults__', 5)),
         ('ok', lambda: delattr(m, '__defaults__')),
         ('ok', lambda: m.__kwdefaults__),
         ('ok', lambda: setattr(m, '__kwdefaults__', {'a': 1})),
         ('TypeError', lambda: setattr(m, '__kwdefaults__', 5)),
         ('ok', lambda: delattr(m, '__kwdefaults__')),
         ('ok', lambda: m.__kwdefaults__)]
''',
    'read-only': r'''
m = raw_methods['get_model_index']
steps = [('ok', lambda: m.__globals__ is tavolen.__dict__),
         ('ok', lambda: m.__closure__),
         # Python 3 functions have no __self__.
         ('AttributeError' if PY3 else 'ok', lambda: m.__self__),
         ('ok', lambda: m.__module__),
         ('ok', lambda: (m.__code__.co_name, m.__code__.co_varnames, m.__code__.co_filename,
                         m.__code__.co_firstlineno)),
         ('ok', lambda: m.__reduce__()),
         ('AttributeError', lambda: setattr(m, '__globals__', {}))]
''',
}

BINDING_STEPS = r'''
m = raw_methods['get_model_index']
def bound(b):
    return (type(b).__name__, getattr(b, '__self__', None) is obj,
            getattr(b, '__func__', None) is m, getattr(b, 'im_class', None) is Config)
steps = [('ok', lambda: bound(Config.get_model_index)),
         ('ok', lambda: bound(obj.get_model_index)),
         ('ok', lambda: bound(m.__get__(obj, Config))),
         ('ok', lambda: bound(m.__get__(None, Config))),
         ('ok', lambda: bound(m.__get__(obj))),
         ('ok', lambda: Config.get_model_index(obj)),
         ('ok', lambda: obj.get_model_index()),
         ('ok', lambda: m.__get__(obj, Config)()),
         ('ok', lambda: tavolen.tavolen.get_model_confidence(obj)),
         ('ok', lambda: getattr(obj, 'get_train_classes')())]
if not PY3:
    steps += [('TypeError', lambda: Config.get_model_index())]
'''

REPR_STEPS = r'''
m = raw_methods['get_model_index']
steps = [('ok', lambda: repr(m).replace('%x' % id(m), 'ADDR')),
         ('ok', lambda: repr(raw_methods['get_train_classes'])),
         ('ok', lambda: repr(obj.get_model_index)),
         ('ok', lambda: repr(Config.get_model_confidence)),
         ('ok', lambda: str(m))]
'''


def build_scenarios():
    s = []
    s.append(Scenario('import', IMPORT_TEMPLATE, {'setup': ''}, ('unset', 'on')))
    # The version check warns (here into the void) before anything is made.
    s.append(Scenario('import/version-mismatch', IMPORT_TEMPLATE,
                      {'setup': "import warnings\nwarnings.simplefilter('ignore')"},
                      ('unset',), fake_version='3.9.1 (fake)' if not PY3 else '2.7.18 (fake)'))
    for method in ('get_model_index', 'get_model_confidence'):
        short = method.split('_')[-1]
        for kind in ('list', 'tuple', 'list-subclass', 'custom', 'dict'):
            s.append(method_scenario('%s/%s' % (short, kind), 'obj.%s()' % method,
                                     expect_mapping(method, LABEL_VALUES), labels=kind))
        s.append(method_scenario('%s/sized-list' % short, 'obj.%s()' % method,
                                 expect_mapping(method, SIZED_LABEL_VALUES),
                                 labels='sized-list'))
        s.append(method_scenario('%s/no-length' % short, 'obj.%s()' % method,
                                 expect_raises('TypeError', 'has no len()'),
                                 labels='no-length'))
        s.append(method_scenario('%s/unhashable' % short, 'obj.%s()' % method,
                                 expect_raises('TypeError', 'unhashable'),
                                 labels='unhashable'))
        s.append(method_scenario('%s/base' % short, 'tavolen.tavolen().%s()' % method,
                                 expect_raises('NotImplementedError', ''),
                                 flags=('unset', 'off', 'on', 'one')))
    for provider in ('method-default', 'class-callable', 'instance-lambda'):
        s.append(method_scenario('index/provider-' + provider, 'obj.get_model_index()',
                                 expect_mapping('get_model_index', LABEL_VALUES),
                                 provider=provider))
    s.append(method_scenario('index/provider-instance-builtin', 'obj.get_model_index()',
                             expect_mapping('get_model_index', "['A', 'B', 'C']"),
                             provider='instance-builtin'))
    s.append(method_scenario('train/base', 'tavolen.tavolen().get_train_classes()',
                             expect_raises('NotImplementedError', '')))
    # Argument binding, shared by the three methods; through the bound
    # method, the class and the raw method object.
    s.append(method_scenario('call/self-keyword',
                             "raw_methods['get_model_index'](self=obj)",
                             expect_mapping('get_model_index', LABEL_VALUES)))
    s.append(method_scenario('call/bad-keyword', 'obj.get_model_index(x=1)',
                             expect_raises('TypeError', "unexpected keyword argument 'x'")))
    s.append(method_scenario('call/keyword-twice', 'obj.get_model_index(self=obj)',
                             expect_raises('TypeError', "multiple values for keyword argument 'self'")))
    s.append(method_scenario('call/too-many', 'obj.get_model_index(1)',
                             expect_raises('TypeError', '(2 given)')))
    s.append(method_scenario('call/none', "raw_methods['get_model_index']()",
                             expect_raises('TypeError', '(0 given)')))
    s.append(method_scenario('call/train-bad-keyword', 'tavolen.tavolen().get_train_classes(y=2)',
                             expect_raises('TypeError', "unexpected keyword argument 'y'")))
    # Keywords of the other text type: unicode on 2 (encoded for the message).
    unicode_key = "(u'x' if not PY3 else 'x')"
    s.append(method_scenario('call/unicode-keyword', 'obj.get_model_index(**keywords)',
                             expect_raises('TypeError', "unexpected keyword argument 'x'"),
                             setup='keywords = {%s: 1}' % unicode_key))
    s.append(method_scenario('call/unicode-keyword-latin', 'obj.get_model_index(**keywords)',
                             expect_raises('TypeError', "argument 'caf?'", u"argument 'caf\xe9'"),
                             setup="keywords = {u'caf\\xe9' if not PY3 else 'caf\\xe9': 1}"))
    s.append(method_scenario('call/unicode-keyword-twice', 'obj.get_model_index(**keywords)',
                             expect_raises('TypeError', "multiple values for keyword argument 'self'"),
                             setup="keywords = {u'self' if not PY3 else 'self': obj}"))
    for name in sorted(ATTRIBUTE_STEPS):
        s.append(steps_scenario('attribute/' + name.strip('_'), ATTRIBUTE_STEPS[name]))
    s.append(steps_scenario('binding', BINDING_STEPS))
    s.append(steps_scenario('repr', REPR_STEPS))
    variants = []
    for scenario in s:
        for flag in scenario.flags:
            variants.append(Variant(scenario, flag))
    return variants


class Variant(object):
    """One scenario with one setting of the position flag."""

    def __init__(self, scenario, flag):
        self.scenario = scenario
        self.flag = flag
        self.name = scenario.name if flag == 'unset' else '%s/flag-%s' % (scenario.name, flag)

    def snippet(self):
        return self.scenario.snippet(self.flag)

    @property
    def is_import(self):
        return self.scenario.template is IMPORT_TEMPLATE


# ---- running ----

class Environment(object):
    """How every snippet runs: the interpreter, the preloads, the module."""

    def __init__(self, shim, module_dir=None, timeout=120, fake_version_lib=None):
        self.python = sys.executable
        self.fake_version_lib = fake_version_lib and os.path.abspath(fake_version_lib)
        self.shim = os.path.abspath(shim)
        self.timeout = timeout
        env = dict(os.environ)
        if module_dir:
            paths = [os.path.abspath(module_dir)] + [p for p in env.get('PYTHONPATH', '').split(os.pathsep) if p]
            env['PYTHONPATH'] = os.pathsep.join(paths)
        preload = [p for p in env.get('LD_PRELOAD', '').replace(':', ' ').split() if p]
        # The sanitizer runtime (if any) must come first, then the shim. Joined
        # by colons: valgrind, following a child, drops what follows a blank.
        env['LD_PRELOAD'] = ':'.join(preload + [self.shim])
        env['PYTHONHASHSEED'] = '0'
        env.setdefault('ASAN_OPTIONS', 'detect_leaks=0:exitcode=86')
        env['TAVOLEN_FAIL_REPORT'] = '1'
        env['TAVOLEN_FAIL_ARMED'] = '0'
        for name in ('TAVOLEN_FAIL_AT', 'TAVOLEN_FAIL_ONCE', 'TAVOLEN_FAIL_MODULE'):
            env.pop(name, None)
        self.env = env
        self.module_file = None

    def command(self, code, at=0, mode='once', fake_version=None):
        """(argv, environment) of one snippet run."""
        env = dict(self.env)
        if fake_version:
            env['LD_PRELOAD'] += ':' + self.fake_version_lib
            env['TAVOLEN_FAKE_VERSION'] = fake_version
        env['TAVOLEN_FAIL_AT'] = ','.join(str(n) for n in at) if isinstance(at, tuple) else str(at)
        env['TAVOLEN_FAIL_ONCE'] = '1' if mode == 'once' else '0'
        return [self.python, '-c', code], env

    def run(self, code, at=0, mode='once'):
        return run_all([self.command(code, at, mode)], 1, self.timeout)[0]

    def locate_module(self):
        """The module file as this interpreter imports it, with the shim in."""
        run = self.run('import tavolen, sys; sys.stdout.write(tavolen.__file__)')
        if run.status != 0:
            raise SetupError('the module does not import with the shim preloaded:\n' +
                             run.stderr)
        self.module_file = os.path.abspath(run.stdout.strip())
        self.env['TAVOLEN_FAIL_MODULE'] = os.path.basename(self.module_file)
        return run


class SetupError(Exception):
    pass


class Run(object):
    def __init__(self, status, stdout, stderr, timed_out):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.timed_out = timed_out
        self.result = None
        for line in stdout.splitlines():
            if line.startswith(RESULT_MARK):
                self.result = json.loads(line[len(RESULT_MARK):])
        self.failing_call = None
        self.later_failures = []  # other call sites failing after it (persistent, twice)
        self.shim_lines = []
        self.other_stderr = []
        for line in stderr.splitlines():
            if line.startswith(SHIM_MARK):
                self.shim_lines.append(line[len(SHIM_MARK):])
                if line.startswith(SHIM_MARK + 'failing call'):
                    if self.failing_call is None:
                        self.failing_call = line[len(SHIM_MARK):]
                    else:
                        self.later_failures.append(line[len(SHIM_MARK):])
            elif line.strip():
                self.other_stderr.append(line)

    def shim_field(self, label):
        for line in self.shim_lines:
            if line.startswith(label + ' ') or line == label:
                return line[len(label):].strip()
        return None

    def table(self):
        text = self.shim_field('table') or ''
        return dict(item.split('=', 1) for item in text.split(',') if '=' in item)


def crash_text(run):
    if run.timed_out:
        return 'hung: killed after the time limit'
    lines = run.stderr.splitlines()
    for n, line in enumerate(lines):
        if 'ERROR: AddressSanitizer' in line or 'runtime error:' in line or \
                'ERROR: LeakSanitizer' in line or 'Fatal Python error' in line:
            text = re.sub(r'^==\d+==', '', line.strip())
            text = re.sub(r' \(pc 0x.*', '', text)
            frames = [re.sub(r'^#\d+ 0x[0-9a-f]+ in ', '', l.strip()) for l in lines[n + 1:]
                      if re.match(r'\s+#\d+ ', l) and 'fail_shim' not in l][:3]
            if frames:
                text += ' in ' + ' < '.join(re.sub(r'\S*/', '', f) for f in frames)
            return 'sanitizer/interpreter report: ' + text
    if run.status is not None and run.status < 0:
        number = -run.status
        names = dict((getattr(signal, n), n) for n in dir(signal)
                     if n.startswith('SIG') and not n.startswith('SIG_'))
        return 'killed by signal %d (%s)' % (number, names.get(number, '?'))
    if run.status == 86:
        return 'sanitizer abort (exit status 86)'
    return None


# ---- checking one point ----

def entry_names(result):
    entries = result.get('entries', [])
    for step in result.get('steps', []):
        entries = entries + step.get('entries', [])
    return [name for name, _ in entries]


def entry_positions_ok(result, flag_on, may_drop):
    """With the flag on every native entry shows its position; off, none does.
    A flag whose truth test fails counts as off, for the report it was read for."""
    for name in entry_names(result):
        shown = POSITION.search(name) is not None
        if shown != flag_on and not (may_drop and not shown):
            return False
    return True


POSITION = re.compile(r' \(build\\tavolen:\d+\)')


def without_positions(value):
    if isinstance(value, dict):
        return dict((k, without_positions(v)) for k, v in value.items())
    if isinstance(value, list):
        return [without_positions(v) for v in value]
    if isinstance(value, str) or (not PY3 and isinstance(value, unicode)):  # noqa: F821
        return POSITION.sub('', value)
    return value


def compare_outcome(label, got, want, flag_on, import_first, may_drop=False):
    """Faults of one armed outcome against the outcome without failure."""
    if import_first:
        if got != want and got != 'MemoryError':
            return ['%s: import gave %s, expected %s or MemoryError' % (label, got, want)]
        return []
    faults = []
    if flag_on is not None and not entry_positions_ok(got, flag_on, may_drop):
        faults.append('%s: traceback entries %s do not match the flag (%s)' %
                      (label, short(got.get('entries')), 'on' if flag_on else 'off'))
    if may_drop:
        got, want = without_positions(got), without_positions(want)
    if 'steps' in got and 'steps' in want and len(got['steps']) == len(want['steps']):
        for i, (g, w) in enumerate(zip(got['steps'], want['steps'])):
            if g != w and g.get('exc') != 'MemoryError':
                faults.append('%s, step %d, neither as without failure nor MemoryError: %s' %
                              (label, i, difference(g, w)))
        return faults
    if got != want and got.get('exc') != 'MemoryError':
        faults.append('%s, neither as without failure nor MemoryError: %s' %
                      (label, difference(got, want)))
    return faults


def short(value, limit=200):
    text = json.dumps(value, sort_keys=True)
    return text if len(text) <= limit else text[:limit] + '...'


def difference(got, want, path=''):
    """Where two descriptions first differ, briefly."""
    if not path and isinstance(got, dict) and isinstance(want, dict) and \
            ('exc' in got) != ('exc' in want):
        return '%s instead of %s' % (outcome_text(got), outcome_text(want))
    if isinstance(got, dict) and isinstance(want, dict):
        for key in sorted(set(got) | set(want)):
            if got.get(key) != want.get(key):
                return difference(got.get(key), want.get(key), '%s.%s' % (path, key))
    if isinstance(got, list) and isinstance(want, list) and len(got) == len(want):
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                return difference(g, w, '%s[%d]' % (path, i))
    return '%s %s instead of %s' % (path.lstrip('.') + ':' if path else '', short(got),
                                      short(want))


def outcome_text(described):
    if 'exc' in described:
        return 'raised %s(%s)' % (described['exc'], short(described['message'], 120))
    return 'returned %s' % short(described.get('ok', described.get('steps')), 120)


TRAIN, INDEX, CONFIDENCE = (LINES[name] for name in
                             ('get_train_classes', 'get_model_index', 'get_model_confidence'))
# The lines a failed import reports: the steps' own (the built-ins 7 and
# 18, the methods' definition lines 6, 15 and 26), every other step 2.
INIT = MODULE_INIT_LINE
DEFINITIONS = [TRAIN['definition'], INDEX['definition'], CONFIDENCE['definition']]
INIT_LINES = tuple(sorted([INIT, TRAIN['call'], INDEX['size']] + DEFINITIONS))


def init_entry_faults(entries, outcomes, flag_on):
    """A failed import reports at most one 'init tavolen' entry (none before
    the module's namespace exists, or when making the entry fails too), at a
    step's line, with its position when the flag is on before the import."""
    faults = []
    for label, found, outcome in zip(('first import', 'second import'), entries, outcomes):
        if outcome == 'imported' or not found:
            continue
        if len(found) > 1:
            faults.append('%s: %d init entries instead of one: %s' % (label, len(found), found))
            continue
        name, line = found[0]
        if line not in INIT_LINES:
            faults.append('%s: the init entry is at line %d, no step\'s line' % (label, line))
        # Unset, the flag cannot be read before the names exist: positions on.
        if flag_on and POSITION.search(name) is None:
            faults.append('%s: the init entry %r has no position with the flag on' %
                          (label, name))
    return faults


# Failing each call of the import in turn walks the steps in their order, so
# the lines reported, call by call, follow them: line 2 up to the code objects
# (how many calls that takes differs between versions), then per method its
# variable names and code object (6, 15, 26), the class namespace and its two
# entries, per method its method object and storing it, and the class, its
# storing and the __test__ dict with its storing. Calls before the module's
# namespace exists report no entry and are left out.
INIT_LINE_TAIL = ([line for line in DEFINITIONS for _ in (0, 1)] + [INIT] * 3 +
                  [line for line in DEFINITIONS for _ in (0, 1)] + [INIT] * 5)


def init_line_order_problem(lines):
    shown = [line for line in lines if line is not None]
    head, tail = shown[:-len(INIT_LINE_TAIL)], shown[-len(INIT_LINE_TAIL):]
    if tail == INIT_LINE_TAIL and head and set(head) == set([INIT]):
        return None
    return ('the lines that failing each call of the import reports, in call order, are %s; '
            'expected line 2 up to the code objects, then %s' % (shown, INIT_LINE_TAIL))


# A mapping that cannot make its dict reports the method's dict line.
DICT_LINES = {'index': ('tavolen.tavolen.get_model_index', INDEX['dict']),
              'confidence': ('tavolen.tavolen.get_model_confidence', CONFIDENCE['dict'])}


def dict_line_faults(variant, result):
    if result.get('failed function') != 'PyDict_New' or result['fired'] != 1:
        return []
    expected = DICT_LINES.get(variant.name.split('/')[0])
    faults = []
    for label, outcome in zip(('first call', 'second call'), result['results'][:2]):
        if expected is None or outcome.get('exc') != 'MemoryError':
            continue
        innermost = outcome['entries'][-1] if outcome.get('entries') else None
        if innermost is None or POSITION.sub('', innermost[0]) != expected[0] or \
                innermost[1] != expected[1]:
            faults.append('%s: a failure to make the dict reports %s, not %s at line %d'
                          % (label, innermost, expected[0], expected[1]))
    return faults


# The calls that test the flag's truth: failing one turns positions off.
TRUTH_TESTS = ('PyObject_Not', 'PyObject_IsTrue')


def check_point(variant, run, baseline, at, mode):
    """Returns the list of what went wrong at one point (empty: all good)."""
    crashed = crash_text(run)
    if crashed:
        return [crashed]
    result = run.result
    if result is None:
        tail = (run.other_stderr or ['(nothing)'])[-3:]
        return ['snippet did not finish (exit status %s): %s' % (run.status, ' | '.join(tail))]
    faults = []
    if run.status != 0:
        faults.append('exit status %s' % run.status)
    if run.other_stderr:
        faults.append('unexpected stderr: ' + ' | '.join(run.other_stderr[-3:]))
    want = baseline.result
    flag_on = None if variant.is_import else (variant.flag in ('on', 'one'))
    # Any failed call of the run may be the truth test, the second one as well.
    failed_calls = [line for line in [run.failing_call] + run.later_failures if line]
    truth_test_failed = (result.get('failed function') in TRUTH_TESTS or
                         any(failed_function(line) in TRUTH_TESTS for line in failed_calls))
    kinds = result['checks']['own kinds']
    for i, label in ((0, 'first call'), (1, 'second call')):
        if variant.is_import:
            label = ('first import', 'second import')[i]
        faults += compare_outcome(label, result['results'][i], want['results'][i], flag_on,
                                  variant.is_import, truth_test_failed)
        if not result['own'][i]:
            faults.append('%s: neither the scenario\'s correct outcome nor MemoryError (%s)'
                          % (label, kinds[i]))
    if not variant.is_import:
        faults += dict_line_faults(variant, result)
    rerun = 'import after disarming' if variant.is_import else 'rerun without failure'
    if result['results'][2] != want['results'][2]:
        faults.append('%s, not as without failure: %s' %
                      (rerun, difference(result['results'][2], want['results'][2])))
    elif not result['own'][2]:
        faults.append('%s: not the scenario\'s correct outcome' % rerun)
    for name in sorted(set(result['before']) | set(result['after'])):
        if name in result['before'] and result['before'].get(name) != result['after'].get(name):
            faults.append('reference count of %s: %s before, %s after' %
                          (name, result['before'].get(name), result['after'].get(name)))
        elif result['after'].get(name) != want['after'].get(name):
            faults.append('reference count of %s at the end: %s, without failure %s' %
                          (name, result['after'].get(name), want['after'].get(name)))
    checks = result['checks']
    if variant.is_import:
        if checks['left in sys.modules after a failed import']:
            faults.append('the half-made module stays in sys.modules after the failed import')
        faults += init_entry_faults(checks['init entries'], result['results'][:2],
                                    variant.flag == 'on')
    else:
        if checks['flag'] != checks['flag before']:
            faults.append('native_runtime.cline_in_traceback changed from %s to %s' %
                          (checks['flag before'], checks['flag']))
    first = at[0] if isinstance(at, tuple) else at
    if mode in ('once', 'twice') and first <= baseline.result['counted'] and result['fired'] < 1:
        faults.append('point not reached: the shim failed no call (the count of calls '
                      'differs from the run without failure)')
    if first > baseline.result['counted'] and result['fired'] != 0:
        faults.append('a call past the last counted one failed')
    return faults


def check_baseline(variant, run):
    crashed = crash_text(run)
    if crashed:
        return [crashed]
    if run.result is None:
        return ['snippet did not finish (exit status %s): %s' %
                (run.status, ' | '.join(run.other_stderr[-3:]))]
    faults = []
    if run.status != 0 or run.other_stderr:
        faults.append('exit status %s, stderr %s' % (run.status, run.other_stderr[-3:]))
    result = run.result
    for i, ok in enumerate(result['own']):
        if not ok:
            faults.append('outcome %d is not the scenario\'s correct one: %s' %
                          (i + 1, short(result['results'][i])))
    for name, count in sorted(result['before'].items()):
        if result['after'].get(name) != count:
            faults.append('reference count of %s: %s before, %s after' %
                          (name, count, result['after'].get(name)))
    if 'module never seen' in (run.shim_field('total') or ''):
        faults.append('the shim never saw the module: TAVOLEN_FAIL_MODULE does not match')
    return faults


class Symbolizer(object):
    """module+0xOFFSET to function and source line, with addr2line."""

    def __init__(self, module_file):
        self.module_file = module_file
        self.cache = {}

    def where(self, failing_call):
        if not failing_call:
            return None
        match = re.search(r'module\+0x([0-9a-f]+)', failing_call)
        if match is None:
            return 'tail call from the module' if 'tail call' in failing_call else None
        offset = int(match.group(1), 16) - 1  # inside the call instruction
        if offset not in self.cache:
            self.cache[offset] = self._lookup(offset)
        return self.cache[offset]

    def _lookup(self, offset):
        try:
            proc = subprocess.Popen(['addr2line', '-f', '-C', '-i', '-e', self.module_file,
                                     '0x%x' % offset], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            out, _ = proc.communicate()
        except OSError:
            return 'module+0x%x' % offset
        lines = [l for l in to_text(out).splitlines() if l.strip()]
        frames = []
        for i in range(0, len(lines) - 1, 2):
            frames.append('%s (%s)' % (lines[i], os.path.basename(lines[i + 1])))
        return ' in '.join(frames) if frames else 'module+0x%x' % offset


def failed_function(line):
    match = re.match(r'failing call \d+: (\S+)', line or '')
    return match.group(1) if match else '?'


# ---- the import list ----

def imported_functions(module_file):
    """Functions (not data) the module takes from the interpreter."""
    try:
        out = subprocess.Popen(['nm', '-D', '--undefined-only', module_file],
                               stdout=subprocess.PIPE).communicate()[0]
    except OSError:
        raise SetupError('nm (binutils) is needed to read the module\'s import list')
    names = set()
    for line in to_text(out).splitlines():
        parts = line.split()
        if parts and re.match(r'^_?_?Py', parts[-1]):
            names.add(parts[-1].split('@')[0])
    defined = {}
    for library in interpreter_libraries():
        out = subprocess.Popen(['nm', '-D', '--defined-only', library],
                               stdout=subprocess.PIPE).communicate()[0]
        for line in to_text(out).splitlines():
            parts = line.split()
            if len(parts) >= 3:
                defined[parts[2].split('@')[0]] = parts[1]
    return sorted(n for n in names if defined.get(n, 'T') in ('T', 't', 'W', 'i'))


def interpreter_libraries():
    """The shared libpython of this interpreter, or the executable itself."""
    import sysconfig
    found = []
    libdir = sysconfig.get_config_var('LIBDIR') or ''
    name = sysconfig.get_config_var('INSTSONAME') or sysconfig.get_config_var('LDLIBRARY') or ''
    path = os.path.join(libdir, name)
    if name.endswith('.so') or '.so.' in name:
        if os.path.exists(path):
            found.append(path)
    return found or [os.path.realpath(sys.executable)]


# ---- the sweep ----

class Fault(object):
    def __init__(self, variant, mode, at, function, where, problems, command, later=()):
        self.later = list(later)
        self.second = False
        self.variant = variant
        self.mode = mode
        self.at = at
        self.function = function
        self.where = where
        self.problems = problems
        self.command = command

    def text(self):
        head = '%s [%s] call %s' % (self.variant, self.mode, point_text(self.at))
        if self.at:
            head += ': %s fails' % self.function
            if self.where:
                head += ', called from ' + self.where
        return head + '\n    ' + '\n    '.join(self.problems)


class Report(object):
    def __init__(self):
        self.faults = []
        self.errors = []
        self.points = {}  # (variant, mode) -> (K, points run)
        self.functions_failed = set()
        self.functions_counted = set()
        self.imports = []
        self.table = {}
        self.skipped = []

    def ok(self):
        return not self.faults and not self.errors

    def summary_lines(self):
        lines = []
        total = 0
        for (name, mode), (count, run) in sorted(self.points.items()):
            if count is None:
                lines.append('  %-44s %-10s %4d pairs run' % (name, mode, run))
            else:
                lines.append('  %-44s %-10s %4d calls, %4d points run' % (name, mode, count, run))
            total += run
        lines.append('%d scenario runs, %d points run, %d faults at %d points, %d errors' %
                     (len(self.points), total, sum(len(f.problems) for f in self.faults),
                      len(self.faults), len(self.errors)))
        return lines


def point_text(at):
    return '+'.join(str(n) for n in at) if isinstance(at, tuple) else str(at)


def reproducer(options, variant, mode, at):
    parts = [sys.executable, os.path.abspath(__file__), '--shim', options.shim,
             '--scenario', "'%s'" % variant.name, '--at', point_text(at), '--verbose']
    if mode == 'persistent':
        parts += ['--mode', mode]
    if options.module_dir:
        parts += ['--module-dir', options.module_dir]
    if variant.scenario.fake_version and options.fake_version_lib:
        parts += ['--fake-version-lib', options.fake_version_lib]
    env = []
    for name in ('PYTHONPATH', 'LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'):
        value = os.environ.get(name)
        if value:
            env.append("%s='%s'" % (name, value))
    return ' '.join(env + parts)


def select_points(count, options):
    if options.at:
        # "15+22": one point that fails call 15 and call 22
        return [tuple(int(n) for n in point.split('+')) for point in options.at.split(',')]
    points = list(range(1, count + 2))  # K+1: past the last counted call
    if options.stride > 1:
        points = [n for n in points if (n - 1) % options.stride == options.offset % options.stride]
        if count + 1 not in points:
            points.append(count + 1)
    return points


def second_failures(task, run):
    """(variant, 'twice', (N, M), baseline) for a single failure N that
    started an error path, and each later call M of it."""
    variant, mode, at, baseline = task
    if isinstance(at, tuple) or run.result is None or not run.result['fired'] or \
            crash_text(run):
        return []
    ends = run.result['checks']['ends']
    within = [end for end in ends if at <= end]
    if not within:
        return []
    last = ends[-1] if variant.is_import else within[0]
    return [(variant, 'twice', (at, second), baseline) for second in range(at + 1, last + 1)]


def run_all(commands, jobs, timeout, on_done=None):
    """Runs the (argv, environment) commands, `jobs` at a time; their Runs in
    order, or each handed to on_done(index, run) as it ends (and not kept).
    One thread only, output through files: the sweep itself may run with a
    sanitizer runtime preloaded, and forking a threaded process can leave the
    child stuck on a lock another thread held."""
    import tempfile
    import time
    results = [None] * len(commands)
    waiting = list(range(len(commands)))
    waiting.reverse()
    running = []  # (index, process, stdout file, stderr file, start)
    while waiting or running:
        while waiting and len(running) < max(1, jobs):
            i = waiting.pop()
            argv, env = commands[i]
            out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
            # (2.7 closes descriptors one by one up to the limit: slow where it is high.)
            proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, close_fds=PY3)
            running.append((i, proc, out, err, time.time()))
        still = []
        for item in running:
            i, proc, out, err, start = item
            timed_out = False
            if proc.poll() is None:
                if time.time() - start < timeout:
                    still.append(item)
                    continue
                proc.kill()
                proc.wait()
                timed_out = True
            out.seek(0)
            err.seek(0)
            run = Run(proc.returncode, to_text(out.read()), to_text(err.read()), timed_out)
            if on_done is None:
                results[i] = run
            else:
                on_done(i, run)
            out.close()
            err.close()
        if len(still) == len(running) and running:
            time.sleep(0.001)
        running = still
    return results


def run_sweep(options, out=sys.stdout):
    report = Report()
    env = Environment(options.shim, options.module_dir, options.timeout,
                      options.fake_version_lib)
    probe = env.locate_module()
    report.table = probe.table()
    if not report.table:
        raise SetupError('the shim printed no table: is %s the shim?' % options.shim)
    report.imports = imported_functions(env.module_file)
    missing = [n for n in report.imports if n not in report.table]
    if missing:
        report.errors.append('the shim has no row for %s, which the module imports: add one '
                             'to tests/alloc/fail_shim.cpp' % ', '.join(missing))
    symbolizer = Symbolizer(env.module_file)
    variants = [v for v in build_scenarios()
                if not options.scenario or any(fnmatch.fnmatchcase(v.name, p)
                                                for p in options.scenario)]
    if not env.fake_version_lib:
        skipped = [v.name for v in variants if v.scenario.fake_version]
        if skipped:
            report.skipped.append('%s: no --fake-version-lib' % ', '.join(skipped))
        variants = [v for v in variants if not v.scenario.fake_version]
    if not variants:
        raise SetupError('no scenario matches %s' % options.scenario)
    modes = MODES[options.mode]

    baselines = zip(variants, run_all([env.command(v.snippet(), fake_version=v.scenario.fake_version)
                                       for v in variants],
                                      options.jobs, options.timeout))
    tasks = []
    for variant, run in baselines:
        problems = check_baseline(variant, run)
        if problems:
            report.faults.append(Fault(variant.name, 'no failure', 0, None, None, problems,
                                       reproducer(options, variant, 'once', 0)))
            continue
        count = run.result['counted']
        report.functions_counted.update(
            item.split('=')[0]
            for item in (run.shim_field('counted-by-function') or '').split(',') if item)
        for mode in modes:
            if mode == 'twice':
                continue  # from the results of the single failures, below
            points = select_points(count, options)
            report.points[(variant.name, mode)] = (count, len(points))
            for at in points:
                tasks.append((variant, mode, at, run))

    def evaluate(task, run):
        variant, mode, at, baseline = task
        if variant.is_import and mode == 'once' and run.result is not None:
            found = run.result['checks']['init entries'][0]
            init_lines.setdefault(variant.name, {})[at] = found[0][1] if found else None
        for line in [run.failing_call] + run.later_failures:
            if failed_function(line) != '?':
                report.functions_failed.add(failed_function(line))
        problems = check_point(variant, run, baseline, at, mode)
        if mode == 'once':
            single[(variant.name, at)] = set(normalized(p) for p in problems)
        elif mode == 'twice' and problems and \
                normalized(primary(problems)) in single.get((variant.name, at[0]), ()):
            problems = []  # the first failure alone shows it: reported there
        if options.verbose:
            print('---- %s [%s] call %s: %s\n%s%s' % (variant.name, mode, point_text(at),
                                                     run.failing_call or 'nothing failed',
                                                     run.stdout, run.stderr), file=out)
        if problems:
            lines = [run.failing_call] + run.later_failures
            if mode == 'twice' and len(lines) > 1:
                # The first failure alone was a point of its own: this one is about
                # the second, on the error path the first started.
                lines = lines[1:] + lines[:1]
            later = ['%s at %s' % (failed_function(line), symbolizer.where(line))
                     for line in lines[1:]]
            fault = Fault(variant.name, mode, at, failed_function(lines[0]),
                          symbolizer.where(lines[0]), problems,
                          reproducer(options, variant, mode, at), later)
            fault.second = mode == 'twice' and len(lines) > 1
            report.faults.append(fault)
        if 'twice' in modes and mode == 'once':
            pairs.extend(second_failures(task, run))

    pairs = []
    single = {}  # (variant, N) -> the problems of failing N alone
    init_lines = {}  # import variant -> {N: the line failing N alone reports}
    run_all([env.command(t[0].snippet(), at=t[2], mode=t[1],
                         fake_version=t[0].scenario.fake_version) for t in tasks],
            options.jobs, options.timeout, lambda i, run: evaluate(tasks[i], run))
    if 'twice' in modes:
        for variant in variants:
            if (variant.name, 'once') in report.points:
                report.points[(variant.name, 'twice')] = (
                    None, sum(1 for t in pairs if t[0] is variant))
        run_all([env.command(t[0].snippet(), at=t[2], mode='once',
                             fake_version=t[0].scenario.fake_version) for t in pairs],
                options.jobs, options.timeout, lambda i, run: evaluate(pairs[i], run))
    if options.stride == 1 and not options.at:
        for name, lines in sorted(init_lines.items()):
            problem = init_line_order_problem([lines[n] for n in sorted(lines)])
            if problem:
                report.errors.append('%s: %s' % (name, problem))
    # Points end in any order; report them in the order of the table.
    order = dict((v.name, i) for i, v in enumerate(variants))
    mode_order = {'no failure': 0, 'once': 1, 'persistent': 2, 'twice': 3}
    report.faults.sort(key=lambda f: (order.get(f.variant, -1), mode_order[f.mode],
                                      f.at if isinstance(f.at, tuple) else (f.at,)))
    return report


# The problem a point is grouped by: the gravest it shows.
SEVERITY = ('killed by', 'sanitizer', 'hung', 'snippet did not finish', 'exit status',
            'the half-made module', 'point not reached', 'a call past', 'first', 'second',
            'rerun', 'import after', 'reference count', 'native_runtime', 'traceback entries',
            'unexpected stderr')


def primary(problems):
    def rank(problem):
        for i, prefix in enumerate(SEVERITY):
            if problem.startswith(prefix):
                return i
        return len(SEVERITY)
    return sorted(problems, key=rank)[0]


def normalized(problem):
    problem = re.sub(r'^(first|second) (call|import)', r'an armed \2', problem)
    problem = re.sub(r'"[^"]*"', '"..."', problem)
    problem = re.sub(r'\[\[.*\]\]', '[...]', problem)
    problem = re.sub(r'0x[0-9a-fA-F]+', '0x?', problem)
    return re.sub(r'\d+', 'N', problem)


def grouped(faults):
    """Points of one cause together (the same gravest problem, numbers
    aside), in order of first appearance."""
    groups = []
    index = {}
    for fault in faults:
        key = normalized(primary(fault.problems))
        if key not in index:
            index[key] = len(groups)
            groups.append((key, []))
        groups[index[key]][1].append(fault)
    return groups


def print_report(report, options, out=sys.stdout):
    if not options.quiet:
        for line in report.summary_lines():
            print(line, file=out)
    never = sorted(n for n in report.imports
                   if report.table.get(n) in ('raises', 'quiet') and n not in report.functions_failed)
    if never and not options.at:
        print('imported functions that no point failed: %s' % ', '.join(never), file=out)
    for skipped in report.skipped:
        print('skipped ' + skipped, file=out)
    for error in report.errors:
        print('ERROR: ' + error, file=out)
    groups = grouped(report.faults)
    for number, (key, group) in enumerate(groups, 1):
        first = group[0]
        print('FAULT %d of %d: %s' % (number, len(groups), primary(first.problems)), file=out)
        sites = []
        for fault in group:
            site = '%s%s fails%s' % (', after an earlier failure, ' if fault.second else ' ',
                                     fault.function,
                                     ', called from ' + fault.where if fault.where else '') \
                if fault.at else ' running without any failure'
            if site not in sites:
                sites.append(site)
        for site in sites[:12]:
            print('  when' + site, file=out)
        if len(sites) > 12:
            print('  ... and at %d other call sites' % (len(sites) - 12), file=out)
        others, seen = [], set([key])
        for fault in group:
            for problem in fault.problems:
                if normalized(problem) not in seen:
                    seen.add(normalized(problem))
                    others.append(problem)
        for problem in others[:6]:
            print('  with: ' + problem, file=out)
        later = []
        for fault in group:
            for site in fault.later:
                if site not in later:
                    later.append(site)
        if later:
            print('  failing after it in the same run: ' + '; '.join(later[:8]) +
                  (' ...' if len(later) > 8 else ''), file=out)
        points = ['%s#%s%s' % (f.variant, point_text(f.at), '' if f.mode == 'once' else '/' + f.mode)
                  for f in group]
        print('  %d point%s: %s' % (len(points), '' if len(points) == 1 else 's',
                                    ', '.join(points[:30]) + (' ...' if len(points) > 30 else '')),
              file=out)
        print('  reproduce: ' + first.command, file=out)
    if options.verbose:
        for fault in report.faults:
            print('FAULT ' + fault.text(), file=out)


def parse_options(argv):
    parser = optparse.OptionParser(usage=__doc__.split('\n\n')[0])
    parser.add_option('--shim', default=os.environ.get('TAVOLEN_FAIL_SHIM'),
                      help='the shim library (default: $TAVOLEN_FAIL_SHIM)')
    parser.add_option('--module-dir', help='directory of tavolen.so, put first on PYTHONPATH')
    parser.add_option('--fake-version-lib', default=os.environ.get('TAVOLEN_FAKE_VERSION_LIB'),
                      help='the fake_py_version library of the build, for the version '
                           'scenario (default: $TAVOLEN_FAKE_VERSION_LIB)')
    parser.add_option('--scenario', action='append', default=[],
                      help='glob of scenario names (repeatable)')
    parser.add_option('--mode', default='once', choices=sorted(MODES),
                      help='once, persistent, twice (once and the pairs), both (once '
                           'and persistent) or all')
    parser.add_option('--at', help='only these points (comma-separated)')
    parser.add_option('--stride', type='int', default=1, help='every Nth point only')
    parser.add_option('--offset', type='int', default=0, help='first point of the stride')
    parser.add_option('--jobs', type='int', default=cpu_count())
    parser.add_option('--timeout', type='int', default=120, help='seconds per process')
    parser.add_option('--list', action='store_true', help='list the scenarios')
    parser.add_option('--print-snippet', metavar='NAME', help='print one scenario\'s code')
    parser.add_option('--verbose', action='store_true', help='show every point\'s output')
    parser.add_option('--quiet', action='store_true', help='faults only')
    options, args = parser.parse_args(argv)
    if args:
        parser.error('unexpected arguments: %s' % args)
    return parser, options


def cpu_count():
    try:
        import multiprocessing
        return multiprocessing.cpu_count()
    except (ImportError, NotImplementedError):
        return 2


def main(argv):
    parser, options = parse_options(argv)
    if options.list:
        for variant in build_scenarios():
            print(variant.name)
        return 0
    if options.print_snippet:
        for variant in build_scenarios():
            if variant.name == options.print_snippet:
                print(variant.snippet())
                return 0
        parser.error('no scenario %s' % options.print_snippet)
    if not options.shim:
        parser.error('--shim (or TAVOLEN_FAIL_SHIM) is required')
    try:
        report = run_sweep(options)
    except SetupError as error:
        print('ERROR: %s' % error)
        return 2
    print_report(report, options)
    return 0 if report.ok() else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
