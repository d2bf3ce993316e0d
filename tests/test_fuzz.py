"""Differential fuzzing of the three methods against a plain Python model.

Every case is a random label sequence, a random way for the override to hand
it over and a random call form. The case runs once through tavolen and once
through PlainTavolen, a plain Python class doing the same job (the loop
`d = {}; for i in range(len(seq)): d[seq[i]] = i`, run by the same
interpreter), each on a fresh copy of the case's objects. Both runs must
agree on the result (items in iteration order, with the types of the keys),
on the exception (type and text, and on Python 3 what it is chained to) and
on the traceback lines, and must make the same calls on the sequence and the
labels in the same order.

    python tests/test_fuzz.py                      the fixed-seed cases (CTest)
    python tests/test_fuzz.py --count N [--seed S] N cases from seed S
    python tests/test_fuzz.py --seconds T [--seed S]
                                                   cases until T seconds pass
Case k of a run uses seed S + k; a mismatch prints that seed, and
--seed X --count 1 --verbose replays it alone.
"""
from __future__ import print_function

import argparse
import array
import binascii
import collections
import decimal
import fractions
import functools
import os
import random
import sys
import time
import types
import unittest
import warnings

import tavolen
import native_runtime

from tavolen_test_support import LINES as ENTRY_LINES, POSITION, PY3, TestCase, native_entries

if PY3:
    long = int
    unicode = str
    xrange = range
    make_class = type
else:
    make_class = types.ClassType

# From 3.9 the interpreter hands keywords to the method objects (directly,
# bound or through the class) as names, and refuses a key that is not a
# string before the entry runs; the model raises what the interpreter
# raises there, with no entry.
KEYS_CHECKED_BEFORE_THE_ENTRY = sys.version_info >= (3, 9)

METHODS = ('get_model_index', 'get_model_confidence', 'get_train_classes')

# The fixed lines of the failure points, by method and step of the model.
STEPS = {'bind': 'definition', 'raise': 'call', 'fetch': 'call', 'len': 'size', 'item': 'items'}
LINES = dict((name, dict((step, ENTRY_LINES[name][STEPS[step]]) for step in steps))
             for name, steps in [('get_train_classes', ('bind', 'raise')),
                                 ('get_model_index', ('bind', 'fetch', 'len', 'item')),
                                 ('get_model_confidence', ('bind', 'fetch', 'len', 'item'))])

FIXED_SEED = 20240611
FIXED_COUNT = 4000


class FuzzError(Exception):
    """Raised on purpose by the case's own objects."""


class ClassicError:
    """A classic-class exception: raising one is still allowed in 2.7 (on 3
    it is no exception, and raising it is a TypeError)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Unreliable(object):
    """What a label's __eq__ may return: its truth cannot be told."""

    def __nonzero__(self):
        raise FuzzError('truth of a comparison result')
    __bool__ = __nonzero__


# ---------------------------------------------------------------- the model

MISSING = object()


def _c_text(text, bounded):
    """What a %s (or %.200s) conversion of the bytes prints; on 3 the text
    is shown as given, NUL and all, only cut at 200 characters."""
    if not PY3:
        text = text.split('\0', 1)[0]
    return text[:200] if bounded else text


def _key_text(key):
    if isinstance(key, str):
        return str.__str__(key)
    return unicode.encode(key, sys.getdefaultencoding(), 'replace')


def _count_error(name, given):
    return TypeError('%s() takes exactly 1 positional argument (%d given)' % (name, given))


def _same_name(key):
    """Does a string key spell 'self'? Compares the text, never __eq__."""
    if isinstance(key, str):
        return str.__eq__(str.__str__(key), 'self')
    return unicode.__eq__(u'self', key) is True


def _match_keywords(name, kwargs, given, value):
    for key, item in dict.items(kwargs):
        if isinstance(key, (str, unicode)):
            if _same_name(key):
                if given == 0:
                    value = item
                    continue
                raise TypeError("%s() got multiple values for keyword argument '%s'"
                                % (name, _c_text(_key_text(key), False)))
            raise TypeError("%s() got an unexpected keyword argument '%s'"
                            % (name, _c_text(_key_text(key), True)))
        raise TypeError('%s() keywords must be strings' % name)
    return value


def plain_bind(name, args, kwargs):
    """(self) positionally, or self= alone, checked in the entries' order."""
    given = len(args)
    if not kwargs:
        if given != 1:
            raise _count_error(name, given)
        return args[0]
    if given > 1:
        raise _count_error(name, given)
    keywords = len(kwargs)
    if given == 1:
        value = args[0]
    else:
        try:
            value = dict.get(kwargs, 'self', MISSING)
        except Exception:  # a lookup that fails finds nothing
            value = MISSING
        if value is MISSING:
            raise _count_error(name, 0)
        keywords -= 1
    if keywords > 0:
        value = _match_keywords(name, kwargs, given, value)
    return value


def _note(exc, line, name):
    """Records the traceback entry tavolen would add, outermost first."""
    try:
        entries = exc.__dict__.setdefault('_plain_entries', [])
    except AttributeError:
        return
    entries.insert(0, (line, 'tavolen.tavolen.' + name))


def plain_call(name, args, kwargs):
    """One method of the class, written as plain Python."""
    lines = LINES[name]
    try:
        self = plain_bind(name, args, kwargs)
    except TypeError as exc:
        _note(exc, lines['bind'], name)
        raise
    if name == 'get_train_classes':
        exc = NotImplementedError()
        _note(exc, lines['raise'], name)
        raise exc
    step = 'fetch'
    try:
        train_classes = self.get_train_classes()
        step = 'len'
        n = len(train_classes)
        step = 'item'
        d = {}
        # range on 3, xrange on 2.7 (whose range would build a list first).
        if name == 'get_model_index':
            for i in xrange(n):
                d[train_classes[i]] = i
        else:
            for i in xrange(n):
                d[train_classes[i]] = 0.5
    except:
        _note(sys.exc_info()[1], lines[step], name)
        raise
    return d


class PlainTavolen:
    """The reference class; named like the real one for the host's messages."""

    def get_train_classes(*args, **kwargs):
        return plain_call('get_train_classes', args, kwargs)

    def get_model_index(*args, **kwargs):
        return plain_call('get_model_index', args, kwargs)

    def get_model_confidence(*args, **kwargs):
        return plain_call('get_model_confidence', args, kwargs)


PlainTavolen.__name__ = 'tavolen'

BASES = {'tavolen': tavolen.tavolen, 'plain': PlainTavolen}


def call_method(side, name, args, kwargs, bound_to=None):
    """Calls one method on one side; the keyword dict reaches it unchanged.

    Through an instance, the class's own get_train_classes is meant, not the
    override, so that one goes through the unbound method."""
    if side == 'tavolen':
        if bound_to is not None:
            if name == 'get_train_classes':
                return tavolen.tavolen.get_train_classes(bound_to, *args, **kwargs)
            return getattr(bound_to, name)(*args, **kwargs)
        return tavolen.tavolen.__dict__[name](*args, **kwargs)
    if KEYS_CHECKED_BEFORE_THE_ENTRY and any(not isinstance(key, str) for key in kwargs):
        raise TypeError('keywords must be strings')
    if bound_to is not None:
        args = (bound_to,) + tuple(args)
    return plain_call(name, args, kwargs)


# ---------------------------------------------------------------- case objects

class _Active(object):
    world = None


ACTIVE = _Active()


class Label(object):
    """A label with a value-based hash, so both runs build the same dict."""
    __slots__ = ('value', 'mode', 'world')

    def __init__(self, value, mode, world):
        self.value = value
        self.mode = mode
        self.world = world

    def __repr__(self):
        return '%s(%r, %r)' % (self.__class__.__name__, self.value, self.mode)

    def __hash__(self):
        return _label_hash(self)

    def __eq__(self, other):
        return _label_eq(self, other)

    def __ne__(self, other):
        return not _label_eq(self, other)


class OldLabel:
    """The classic-class twin of Label (instances hash through other slots)."""


for _name in ('__init__', '__repr__', '__hash__', '__eq__', '__ne__'):
    setattr(OldLabel, _name, Label.__dict__[_name])


def _label_hash(label):
    world = label.world
    world.log.append(('hash', label.value, label.mode))
    mode = label.mode
    if mode == 'hash_raises':
        raise FuzzError('no hash for %r' % (label.value,))
    if mode in World.MUTATIONS:
        world.mutate(mode)
    if mode == 'hash_long':
        return long(hash(label.value)) + (1 << 70)
    return hash(label.value)


def _label_eq(label, other):
    world = label.world
    world.log.append(('eq', label.value, label.mode, describe(other, world.pool)))
    mode = label.mode
    if mode == 'eq_raises':
        raise FuzzError('cannot compare %r' % (label.value,))
    if mode == 'eq_true':
        return True
    if mode == 'eq_unreliable':
        return Unreliable()
    if isinstance(other, (Label, OldLabel)):
        return label.value == other.value
    return NotImplemented


class Unhashable(object):
    __hash__ = None

    def __repr__(self):
        return 'Unhashable()'


class PoolThing:
    """Hashed by identity: shared by both runs of a case."""


def _seq_len(seq):
    seq.world.log.append(('len',))
    mode = seq.len_mode
    n = len(seq.items)
    if mode == 'true':
        return n
    if mode == 'more':
        return n + 2
    if mode == 'less':
        return max(n - 1, 0)
    if mode == 'raises':
        raise FuzzError('no length')
    if mode == 'negative':
        return -1
    if mode == 'float':
        return float(n)
    if mode == 'long':
        return long(n)
    if mode == 'huge':
        return sys.maxsize
    return 1 << 70  # 'overflow'


def _seq_getitem(seq, i):
    seq.world.log.append(('getitem', describe(i, ())))
    mode = seq.item_mode
    if mode == 'raises_at' and i == seq.stop_at:
        raise FuzzError('item %r' % (i,))
    if mode == 'key_error':
        raise KeyError(i)
    if i >= 64:  # a huge length meets a growing list: stop somewhere
        raise IndexError('read past the labels')
    items = seq.items
    item = items[i]
    # Items that change while they are read.
    if mode == 'drift' and i + 1 < len(items):
        items[i + 1] = items[i]
    elif mode == 'reverse':
        items.reverse()
    elif mode == 'shrink' and items:
        items.pop()
    elif mode == 'grow':
        items.append(item)
    return item


def _seq_del(seq):
    # A failure inside the module while a failing call releases the
    # sequence, before that call has reported its own.
    try:
        call_method(seq.world.side, 'get_train_classes', (seq,), {})
    except NotImplementedError:
        pass


def _seq_init(seq, items, len_mode, item_mode, stop_at, world):
    seq.items = items
    seq.len_mode = len_mode
    seq.item_mode = item_mode
    seq.stop_at = stop_at
    seq.world = world


class Seq(object):
    __init__ = _seq_init
    __len__ = _seq_len
    __getitem__ = _seq_getitem
    __del__ = _seq_del


class OldSeq:
    __init__ = _seq_init
    __len__ = _seq_len
    __getitem__ = _seq_getitem


class GetattrSeq:
    """A classic sequence whose protocol methods come from __getattr__."""

    def __init__(self, items, len_mode, item_mode, stop_at, world):
        self.__dict__['inner'] = OldSeq(items, len_mode, item_mode, stop_at, world)

    def __getattr__(self, name):
        if name in ('__len__', '__getitem__'):
            return getattr(self.__dict__['inner'], name)
        raise AttributeError(name)


class GetitemOnly(object):
    def __getitem__(self, i):
        return i


class LenOnly(object):
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


class ListSub(list):
    pass


class ListSubGetitem(list):
    def __getitem__(self, i):
        ACTIVE.world.log.append(('getitem', describe(i, ())))
        return list.__getitem__(self, i)


class TupleSub(tuple):
    pass


class DictMissing(dict):
    def __missing__(self, key):
        ACTIVE.world.log.append(('missing', describe(key, ())))
        return ('missing', key)


class StrKey(str):
    """A keyword name of a byte-string subclass, hashed unlike its text."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        return False


class UniKey(unicode):
    pass


class ReprHolder(object):
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def describe(obj, pool):
    """A form of an object that can be compared across the two runs."""
    if isinstance(obj, (Label, OldLabel)):
        return ('Label' if isinstance(obj, Label) else 'OldLabel', obj.value, obj.mode)
    for k, thing in enumerate(pool):
        if obj is thing:
            return ('pool', k)
    kind = type(obj)
    if kind is tuple:
        return ('tuple',) + tuple(describe(x, pool) for x in obj)
    if kind is frozenset:
        return ('frozenset', tuple(sorted(repr(describe(x, pool)) for x in obj)))
    if kind is float:
        return ('float', repr(obj))
    return (kind.__name__, repr(obj))


# The ways an override hands over the sequence. Those meant for the fast call
# paths must have no free variables, so they reach the world through ACTIVE.

def _override_method(self):
    return ACTIVE.world.sequence()


def _override_defaults(self, extra=None):
    return ACTIVE.world.sequence()


def _override_varargs(*args):
    return ACTIVE.world.sequence()


def _override_needs_arg(self, extra):
    return ACTIVE.world.sequence()


def _override_raises(self):
    ACTIVE.world.raise_chosen()


def _override_generator(self):
    yield ACTIVE.world.sequence()


def _no_args():
    return ACTIVE.world.sequence()


def _no_args_defaults(a=1, b=2):
    return ACTIVE.world.sequence()


def _one_arg(holder):
    return ACTIVE.world.sequence()


def _make_closure():
    active = ACTIVE

    def get_train_classes(self):
        return active.world.sequence()
    return get_train_classes


_override_closure = _make_closure()


class CallableOverride(object):
    def __call__(self):
        return ACTIVE.world.sequence()


def _helper(self):
    return ACTIVE.world.sequence()


class World(object):
    """The objects of one run of a case, made fresh for that run."""

    MUTATIONS = ('shrink', 'grow', 'clear', 'replace', 'rotate')

    def __init__(self, case, side, pool, nans):
        self.case = case
        self.side = side
        self.pool = pool
        # From 3.10 a NaN hashes by identity: the k-th NaN this run makes is
        # the other run's k-th, so both build their dicts the same way.
        self.nans = nans
        self.nans_made = 0
        self.log = []
        self.target = None  # the list that mutating labels change

    def mutate(self, mode):
        target = self.target
        if target is None:
            return
        if mode == 'shrink':
            if target:
                target.pop()
        elif mode == 'grow':
            target.append(Label(len(target), 'plain', self))
        elif mode == 'clear':
            del target[:]
        elif mode == 'replace':
            if target:
                target[0] = Label('r', 'plain', self)
        elif target:
            target.insert(0, target.pop())

    def label(self, desc):
        kind = desc[0]
        if kind in ('label', 'oldlabel'):
            return (Label if kind == 'label' else OldLabel)(desc[1], desc[2], self)
        if kind == 'int':
            return desc[1]
        if kind == 'long':
            return long(desc[1])
        if kind == 'float':
            return float(desc[1])
        if kind == 'bool':
            return bool(desc[1])
        if kind == 'str':
            # A byte string: on 3 the text of the descriptor is encoded.
            return desc[1].encode('latin-1') if PY3 else desc[1]
        if kind == 'unicode':
            return desc[1]
        if kind == 'none':
            return None
        if kind == 'nan':
            if self.nans_made == len(self.nans):
                self.nans.append(float('nan'))
            self.nans_made += 1
            return self.nans[self.nans_made - 1]
        if kind == 'decimal':
            return decimal.Decimal(desc[1])
        if kind == 'fraction':
            return fractions.Fraction(desc[1], 2)
        if kind == 'complex':
            return complex(desc[1], 0)
        if kind == 'tuple':
            return tuple(self.label(d) for d in desc[1])
        if kind == 'frozenset':
            return frozenset(desc[1])
        if kind == 'pool':
            return self.pool[desc[1]]
        if kind == 'list':
            return [desc[1]]
        if kind == 'dict':
            return {}
        if kind == 'set':
            return set()
        if kind == 'bytearray':
            return bytearray(b'x')
        return Unhashable()

    def sequence(self):
        """A new sequence of the case's kind."""
        self.log.append(('sequence',))
        case = self.case
        kind, params = case['seq']
        items = [self.label(d) for d in case['items']]
        text = case['text']
        if kind == 'list':
            self.target = items
            return items
        if kind == 'tuple':
            return tuple(items)
        if kind == 'list_sub':
            seq = ListSub(items)
            self.target = seq
            return seq
        if kind == 'list_sub_getitem':
            seq = ListSubGetitem(items)
            self.target = seq
            return seq
        if kind == 'tuple_sub':
            return TupleSub(items)
        if kind == 'str':
            return text.encode('latin-1')
        if kind == 'unicode':
            return text
        if kind == 'bytearray':
            return bytearray(text.encode('latin-1'))
        if kind == 'array':
            return array.array('i', range(len(items)))
        if kind == 'xrange':
            return xrange(len(items))
        if kind == 'deque':
            return collections.deque(items)
        if kind in ('dict', 'dict_gaps', 'dict_missing'):
            d = DictMissing() if kind == 'dict_missing' else {}
            for i, item in enumerate(items):
                d[i] = item
            if kind != 'dict' and items:
                del d[params % len(items)]
                d[len(items) + 5] = 'extra'
            return d
        if kind == 'set':
            return set(text)
        if kind == 'frozenset':
            return frozenset(text)
        if kind == 'none':
            return None
        if kind == 'int':
            return 5
        if kind == 'generator':
            return (x for x in items)
        if kind == 'getitem_only':
            return GetitemOnly()
        if kind == 'len_only':
            return LenOnly(params)
        len_mode, item_mode, stop_at = params
        cls = {'seq': Seq, 'oldseq': OldSeq, 'getattr_seq': GetattrSeq}[kind]
        self.target = items
        return cls(items, len_mode, item_mode, stop_at, self)

    def raise_chosen(self):
        kind = self.case['exc']
        if kind == 'ValueError':
            raise ValueError('bad labels')
        if kind == 'KeyError':
            raise KeyError('labels')
        if kind == 'StopIteration':
            raise StopIteration
        if kind == 'NotImplementedError':
            raise NotImplementedError('override')
        if kind == 'classic':
            raise ClassicError('classic failure')
        raise FuzzError('override failed')

    def build(self):
        """The receiver and the arguments of the call."""
        case = self.case
        base = BASES[self.side]
        where, override = case['override']
        namespace = {'helper': _helper}
        if where == 'class':
            namespace['get_train_classes'] = {
                'method': _override_method,
                'defaults': _override_defaults,
                'varargs': _override_varargs,
                'needs_arg': _override_needs_arg,
                'raises': _override_raises,
                'generator': _override_generator,
                'closure': _override_closure,
                'classmethod': classmethod(_override_method),
                'staticmethod': staticmethod(_no_args),
                'none': None,
            }[override]
        self_kind = case['self']
        if self_kind == 'model':
            receiver = make_class('Model', (base,), namespace)()
        elif self_kind == 'base':
            receiver = base()
        elif self_kind == 'unrelated':
            receiver = type('Unrelated', (object,), namespace)()
        elif self_kind == 'classic_unrelated':
            receiver = make_class('Unrelated', (), namespace)()
        elif self_kind == 'number':
            receiver = 7
        else:
            receiver = None
        if where == 'instance' and self_kind not in ('number', 'none'):
            receiver.get_train_classes = self.instance_override(override, receiver, base)
        self.receiver = receiver
        form, positional, keywords = case['call']
        args = tuple(receiver if p == 'self' else self.argument(p) for p in positional)
        kwargs = {}
        for key, value in keywords:
            kwargs[self.keyword(key)] = receiver if value == 'self' else value
        return form, args, kwargs

    def instance_override(self, kind, receiver, base):
        text = self.case['text']
        if kind == 'function':
            return _no_args
        if kind == 'function_defaults':
            return _no_args_defaults
        if kind == 'partial':
            return functools.partial(_one_arg, 'x')
        if kind == 'callable':
            return CallableOverride()
        if kind == 'builtin_noargs':
            return text.upper
        if kind == 'builtin_varargs':
            return text.split
        if kind == 'bound':
            return types.MethodType(_one_arg, ReprHolder(text))
        if kind == 'bound_defaults':
            return types.MethodType(_override_defaults, ReprHolder(text))
        if kind == 'bound_builtin':
            # A __repr__ must give the native text type.
            return types.MethodType(repr, ReprHolder(text if PY3 else
                                                     text.encode('ascii', 'replace')))
        if kind == 'unbound':
            return getattr(receiver.__class__, 'helper', _no_args)
        if kind == 'other_model':
            other = make_class('Other', (base,), {'get_train_classes': _override_method})()
            return getattr(other, self.case['other_method'])
        return 42  # 'not_callable'

    def argument(self, desc):
        return {'none': None, 'int': 3, 'text': 'self'}[desc]

    def keyword(self, desc):
        return {
            'self': 'self', 'uself': u'self', 'strkey_self': StrKey('self'),
            'unikey_self': UniKey(u'self'), 'x': 'x', 'ux': u'x', 'latin': u'\xe9t\xe9',
            'nul': 'a\x00b', 'long': 'k' * 250, 'int': 1, 'none': None, 'tuple': (1,),
            'float': 1.5, 'bytes': b'self',
        }[desc]


# ---------------------------------------------------------------- generation

LABEL_VALUES = (0, 1, 2, 'a', 'b')
LABEL_MODES = ('plain',) * 24 + ('hash_raises', 'eq_raises', 'eq_true', 'eq_unreliable',
                                 'hash_long') + World.MUTATIONS
SEQ_KINDS = (('list',) * 6 + ('tuple',) * 3 +
             ('list_sub', 'list_sub_getitem', 'tuple_sub', 'str', 'unicode', 'bytearray',
              'array', 'xrange', 'deque', 'dict', 'dict', 'dict_gaps', 'dict_missing', 'set',
              'frozenset', 'none', 'int', 'generator', 'getitem_only', 'len_only') +
             ('seq',) * 4 + ('oldseq',) * 2 + ('getattr_seq',))
LEN_MODES = ('true',) * 6 + ('more', 'less', 'raises', 'negative', 'float', 'long', 'huge',
                             'overflow')
ITEM_MODES = ('plain',) * 6 + ('raises_at', 'key_error', 'drift', 'reverse', 'shrink', 'grow')
CLASS_OVERRIDES = (('method',) * 8 + ('defaults', 'varargs', 'needs_arg', 'raises', 'generator',
                                      'closure', 'classmethod', 'staticmethod', 'none'))
INSTANCE_OVERRIDES = ('function', 'function', 'function_defaults', 'partial', 'callable',
                      'builtin_noargs', 'builtin_varargs', 'bound', 'bound_defaults',
                      'bound_builtin', 'unbound', 'other_model', 'not_callable')
SELF_KINDS = ('model',) * 10 + ('base', 'unrelated', 'classic_unrelated', 'number')
GOOD_KEYS = ('self', 'uself', 'strkey_self', 'unikey_self')
STRAY_KEYS = ('x', 'ux', 'latin', 'nul', 'long')
# A byte string is no keyword name on 3 (on 2.7 it is the str of 'self').
ODD_KEYS = ('int', 'none', 'tuple', 'float') + (('bytes',) if PY3 else ())
POOL_SIZE = 3


def _label_desc(rng, depth=0):
    r = rng.random()
    if r < 0.30:
        return ('label', rng.choice(LABEL_VALUES), rng.choice(LABEL_MODES))
    if r < 0.36:
        return ('oldlabel', rng.choice(LABEL_VALUES), rng.choice(LABEL_MODES))
    if r < 0.46:
        return ('int', rng.randint(0, 3))
    if r < 0.50:
        return ('long', rng.randint(0, 2))
    if r < 0.55:
        return ('float', rng.randint(0, 2))
    if r < 0.59:
        return ('bool', rng.randint(0, 1))
    if r < 0.67:
        return ('str', rng.choice(('a', 'b', 'c', '\xe9')))
    if r < 0.72:
        return ('unicode', rng.choice((u'a', u'b', u'\xe9', u'\u20ac')))
    if r < 0.74:
        return ('none',)
    if r < 0.75:
        return ('nan',)
    if r < 0.77:
        return ('decimal', rng.randint(0, 2))
    if r < 0.78:
        return ('fraction', rng.choice((0, 2, 4)))
    if r < 0.79:
        return ('complex', rng.randint(0, 2))
    if r < 0.82 and depth == 0:
        return ('tuple', [_label_desc(rng, 1) for _ in range(rng.randint(0, 2))])
    if r < 0.83:
        return ('frozenset', tuple(rng.sample(range(3), rng.randint(0, 2))))
    if r < 0.89:
        return ('pool', rng.randrange(POOL_SIZE))
    if r < 0.97:
        return ('int', rng.randint(0, 2))
    return (rng.choice(('list', 'dict', 'set', 'bytearray', 'unhashable')), 0)


def _seq_desc(rng, n):
    kind = rng.choice(SEQ_KINDS)
    if kind in ('dict_gaps', 'dict_missing'):
        return kind, rng.randrange(8)
    if kind == 'len_only':
        return kind, rng.choice((0, 0, 2))
    if kind in ('seq', 'oldseq', 'getattr_seq'):
        return kind, (rng.choice(LEN_MODES), rng.choice(ITEM_MODES), rng.randrange(max(n, 1)))
    return kind, None


def _call_desc(rng, self_kind):
    bound = self_kind in ('model', 'base') and rng.random() < 0.6
    r = rng.random()
    positional = [] if bound else ['self']
    keywords = []
    if r < 0.7:
        pass  # the ordinary call
    elif r < 0.78 and not bound:
        positional = []
        keywords.append((rng.choice(GOOD_KEYS), 'self'))
    elif r < 0.84:
        positional.append(rng.choice(('none', 'int', 'self', 'text')))
    else:
        if not bound and rng.random() < 0.5:
            positional = []
        for _ in range(rng.randint(1, 3)):
            pool = rng.choice((GOOD_KEYS, STRAY_KEYS, ODD_KEYS))
            keywords.append((rng.choice(pool), rng.choice(('self', 0))))
    return ('bound' if bound else 'direct', positional, keywords)


def make_case(seed):
    rng = random.Random(seed)
    n = rng.choice((0, 1, 2, 3, 3, 4, 5, 6, 8))
    case = {
        'method': rng.choice(METHODS[:2] * 5 + METHODS[2:]),
        'items': [_label_desc(rng) for _ in range(n)],
        'text': u''.join(rng.choice(u'ab a\xe9') for _ in range(rng.randint(0, 6))),
        'exc': rng.choice(('ValueError', 'KeyError', 'StopIteration', 'NotImplementedError',
                           'classic', 'FuzzError')),
        'other_method': rng.choice(METHODS[:2]),
        'flag': rng.random() < 0.3,
        'unicode_warnings': rng.choice(('ignore', 'error')),
    }
    case['seq'] = _seq_desc(rng, n)
    if rng.random() < 0.7:
        case['override'] = ('class', rng.choice(CLASS_OVERRIDES))
    elif rng.random() < 0.9:
        case['override'] = ('instance', rng.choice(INSTANCE_OVERRIDES))
    else:
        case['override'] = ('none', None)
    case['self'] = rng.choice(SELF_KINDS)
    case['call'] = _call_desc(rng, case['self'])
    return case


# ---------------------------------------------------------------- running

def run_side(side, case, pool, nans, call=call_method):
    """One run; returns a comparable outcome."""
    world = World(case, side, pool, nans)
    ACTIVE.world = world
    form, args, kwargs = world.build()
    bound_to = world.receiver if form == 'bound' else None
    had_flag = getattr(native_runtime, 'cline_in_traceback', False)
    if side == 'tavolen':
        native_runtime.cline_in_traceback = case['flag']
    # An ignored warning is remembered per module and line, and would keep a
    # later 'error' filter from firing: both runs start with no memory.
    globals().pop('__warningregistry__', None)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter(case['unicode_warnings'], UnicodeWarning)
            try:
                result = call(side, case['method'], args, kwargs, bound_to)
            except:
                exc_type, exc, tb = sys.exc_info()
                if side == 'tavolen':
                    entries = native_entries(tb)
                else:
                    entries = list(getattr(exc, '_plain_entries', ()))
                del tb
                outcome = ('raise', exc_type, str(exc), entries) + chaining(exc)
            else:
                outcome = ('return', type(result),
                           [(describe(k, pool), describe(v, pool)) for k, v in result.items()],
                           len(set(id(v) for v in result.values())) <= 1)
    finally:
        native_runtime.cline_in_traceback = had_flag
        ACTIVE.world = None
    return outcome, world.log


def chaining(exc):
    """What an exception is chained to: the module must leave that alone."""
    if not PY3:
        return ()
    return ((describe_exception(exc.__context__), describe_exception(exc.__cause__),
             exc.__suppress_context__),)


def describe_exception(exc):
    return None if exc is None else (type(exc).__name__, str(exc))


def compare(case, native, plain):
    """The differences between the two runs, as text lines."""
    (got, got_log), (want, want_log) = native, plain
    problems = []
    if got[0] == 'raise' and want[0] == 'raise':
        entries = got[3]
        stripped = [(line, POSITION.sub('', name)) for line, name in entries]
        marked = [POSITION.search(name) is not None for _, name in entries]
        if got[1] is not want[1] or got[2] != want[2]:
            problems.append('exception %s(%r), expected %s(%r)'
                            % (got[1].__name__, got[2], want[1].__name__, want[2]))
        if stripped != want[3]:
            problems.append('traceback entries %r, expected %r' % (stripped, want[3]))
        if got[4:] != want[4:]:
            problems.append('chained to %r, expected %r' % (got[4:], want[4:]))
        if any(m != case['flag'] for m in marked):
            problems.append('position suffixes %r with the flag %r' % (marked, case['flag']))
    elif got != want:
        problems.append('outcome %r, expected %r' % (got, want))
    if got[0] == 'return' and case['method'] == 'get_model_confidence' and not got[3]:
        problems.append('the confidence values are not one shared object')
    if got_log != want_log:
        problems.append('calls on the case objects %r, expected %r' % (got_log, want_log))
    return problems


def run_case(seed, call=call_method):
    case = make_case(seed)
    pool = [object(), PoolThing(), object()]
    nans = []
    native = run_side('tavolen', case, pool, nans, call)
    plain = run_side('plain', case, pool, nans, call)
    return case, native, plain, compare(case, native, plain)


def run_many(first_seed, count=None, seconds=None, call=call_method, report=None):
    """Runs cases first_seed, first_seed + 1, ...; returns (cases run, mismatches, stats)."""
    mismatches = []
    stats = collections.Counter()
    deadline = None if seconds is None else time.time() + seconds
    k = 0
    while (count is None or k < count) and (deadline is None or time.time() < deadline):
        seed = first_seed + k
        case, native, plain, problems = run_case(seed, call)
        outcome = plain[0]
        stats[outcome[0]] += 1
        if outcome[0] == 'raise' and outcome[3]:
            stats[outcome[3][-1]] += 1
        if problems:
            mismatches.append((seed, case, problems))
            if report is not None:
                report(seed, case, problems)
        k += 1
    return k, mismatches, stats


# ---------------------------------------------------------------- tests

class FixedSeedTest(TestCase):
    """The CI share of the fuzzer: a fixed run of a few thousand cases."""

    @classmethod
    def setUpClass(cls):
        cls.count, cls.mismatches, cls.stats = run_many(FIXED_SEED, count=FIXED_COUNT)

    def test_no_mismatch(self):
        lines = []
        for seed, case, problems in self.mismatches[:5]:
            lines.append('case seed %d (%r):\n  %s' % (seed, case, '\n  '.join(problems)))
        self.assertEqual(self.mismatches, [], '%d of %d cases differ; first ones:\n%s'
                         % (len(self.mismatches), self.count, '\n'.join(lines)))

    def test_cases_reach_every_failure_point_and_success(self):
        # A generator that never reaches a step would leave it untested.
        self.assertGreater(self.stats['return'], self.count // 10)
        for name, lines in LINES.items():
            for step, line in lines.items():
                key = (line, 'tavolen.tavolen.' + name)
                self.assertGreater(self.stats[key], 0, 'no case failed at %r' % (key,))


class ComparisonTest(TestCase):
    """The comparison itself must see each kind of fault it is there to find."""

    CASE = {'method': 'get_model_index', 'flag': False}
    ITEMS = [(('int', '1'), ('int', '0')), (('str', "'a'"), ('int', '1'))]
    GOOD = (('return', dict, ITEMS, False), [('sequence',)])

    def test_each_planted_difference_is_reported(self):
        raised = ('raise', TypeError, 'x() takes', [(15, 'tavolen.tavolen.get_model_index')])
        faults = [
            ('order', (('return', dict, self.ITEMS[::-1], False), [('sequence',)]), self.GOOD),
            ('key type', (('return', dict, [(('float', '1.0'), ('int', '0'))] + self.ITEMS[1:],
                           False), [('sequence',)]), self.GOOD),
            ('calls', (self.GOOD[0], [('sequence',), ('len',)]), self.GOOD),
            ('message', ((raised[:2] + ('y() takes',) + raised[3:]), []), (raised, [])),
            ('entries', ((raised[:3] + ([(16, 'tavolen.tavolen.get_model_index')],)), []),
                         (raised, [])),
            ('suffix', ((raised[:3] + ([(15, 'tavolen.tavolen.get_model_index'
                                              ' (build\\tavolen:20120)')],)), []), (raised, [])),
            ('context', ((raised + ((('KeyError', "'x'"), None, False),)), []),
                         (raised + ((None, None, False),), [])),
        ]
        self.assertEqual(compare(self.CASE, self.GOOD, self.GOOD), [])
        self.assertEqual(compare(self.CASE, (raised, []), (raised, [])), [])
        for name, native, plain in faults:
            self.assertNotEqual(compare(self.CASE, native, plain), [], name)


# ---------------------------------------------------------------- command line

def main(argv):
    parser = argparse.ArgumentParser(description='Differential fuzzing of tavolen.')
    parser.add_argument('--seconds', type=float, help='run cases for this long')
    parser.add_argument('--count', type=int, help='run this many cases')
    parser.add_argument('--seed', type=int, help='seed of the first case (default: random)')
    parser.add_argument('--verbose', action='store_true', help='print each mismatching case')
    options = parser.parse_args(argv)
    if options.seconds is None and options.count is None:
        options.count = FIXED_COUNT
    seed = options.seed
    if seed is None:
        seed = int(binascii.hexlify(os.urandom(4)), 16)
    print('Python %s, first case seed %d' % (sys.version.split()[0], seed))
    # What makes tools/fuzz replay a case with this interpreter.
    if os.environ.get('TAVOLEN_BUILD_DIR'):
        tool_target = '--build-dir %s ' % os.environ['TAVOLEN_BUILD_DIR']
    elif PY3:
        tool_target = '--python %s ' % sys.executable
    else:
        tool_target = ''

    sys.stdout.flush()

    def report(case_seed, case, problems):
        print('MISMATCH case seed %d (replay: tools/fuzz %s--seed %d --count 1 --verbose)' % (
            case_seed, tool_target, case_seed))
        if options.verbose:
            print('  case: %r' % (case,))
            for problem in problems:
                print('  ' + problem)
        sys.stdout.flush()

    started = time.time()
    count, mismatches, stats = run_many(seed, options.count, options.seconds, report=report)
    elapsed = time.time() - started
    print('%d cases in %.1f s: %d returned, %d raised, %d mismatches' % (
        count, elapsed, stats['return'], stats['raise'], len(mismatches)))
    return 1 if mismatches else 0


if __name__ == '__main__':
    if any(arg.split('=')[0] in ('--seconds', '--count', '--seed', '--verbose')
           for arg in sys.argv[1:]):
        sys.exit(main(sys.argv[1:]))
    unittest.main()
