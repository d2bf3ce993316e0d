"""The frames of the module's traceback entries.

From 3.11 the frame of an entry whose traceback is gone may serve the next
entry of the same site. A frame that anything still holds, that someone
traced, or whose locals someone asked for, must never be reused: it keeps
showing the failure it was made for.
"""
import sys
import unittest

import tavolen

from tavolen_test_support import LINES, TestCase, exc_clear

REUSES = sys.version_info >= (3, 11)


def entry_frames():
    """The frames of the two entries of a failure of the base class, the
    get_model_index entry first."""
    try:
        tavolen.tavolen().get_model_index()
    except NotImplementedError:
        tb = sys.exc_info()[2]
    frames = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == 'tavolen':
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    exc_clear()
    return frames


def tracer(*args):
    return tracer


# What a user or a debugger can do to a frame that it then lets go of.
TOUCHES = {
    'traced': lambda f: setattr(f, 'f_trace', tracer),
    'line events off': lambda f: setattr(f, 'f_trace_lines', False),
    'opcode events on': lambda f: setattr(f, 'f_trace_opcodes', True),
    'locals asked for': lambda f: f.f_locals,
}


class EntryFrameTest(TestCase):

    def test_a_frame_nothing_holds_serves_again(self):
        # Shows the tests below are not empty: untouched frames do get reused.
        entry_frames()
        first = [id(f) for f in entry_frames()]
        again = [id(f) for f in entry_frames()]
        if REUSES:
            self.assertEqual(again, first)
        else:
            self.assertEqual(len(again), 2)

    def test_a_kept_frame_is_never_reused(self):
        kept = entry_frames()
        names = [f.f_code.co_name for f in kept]
        lines = [f.f_lineno for f in kept]
        for _ in range(3):
            newer = entry_frames()
            self.assertEqual(len(newer), 2)
            for old, new in zip(kept, newer):
                self.assertIsNot(old, new)
        self.assertEqual([f.f_code.co_name for f in kept], names)
        self.assertEqual([f.f_lineno for f in kept], lines)
        self.assertEqual(names, ['tavolen.tavolen.get_model_index',
                                 'tavolen.tavolen.get_train_classes'])

    def test_a_touched_frame_is_never_reused(self):
        for name, touch in sorted(TOUCHES.items()):
            frames = entry_frames()
            if name.endswith('events on') or name.endswith('events off'):
                if not hasattr(frames[0], 'f_trace_lines'):
                    continue  # Python 3.7 added the per-frame event switches
            touched = frames[0]
            touch(touched)
            touched_id, other_id = id(touched), id(frames[1])
            del frames, touched
            newer = entry_frames()
            self.assertNotEqual(id(newer[0]), touched_id, name)
            if REUSES:
                self.assertEqual(id(newer[1]), other_id, name)
            self.assertIsNone(newer[0].f_trace, name)
            self.assertEqual(newer[0].f_code.co_name, 'tavolen.tavolen.get_model_index')

    def test_a_reused_frame_reads_as_a_new_one(self):
        for _ in range(3):
            frames = entry_frames()
            self.assertEqual([f.f_lineno for f in frames],
                             [LINES['get_model_index']['call'], LINES['get_train_classes']['call']])
            self.assertIs(frames[0].f_globals, vars(tavolen))
            self.assertEqual([f.f_code.co_name for f in frames],
                             ['tavolen.tavolen.get_model_index',
                              'tavolen.tavolen.get_train_classes'])


if __name__ == '__main__':
    unittest.main()
