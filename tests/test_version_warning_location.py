"""Where the version warning of the import points. It is raised from the
module's initialisation at stack level 1, like any warning a native module
raises there: on Python 2 it names the frame running the import statement,
on Python 3 the innermost frame of the import system (the one that called
the initialisation), never a frame further out. Warning filters and tools
that match on the location rely on it."""
import os
import tempfile
import unittest

from tavolen_test_support import BUILD_DIR, NO_PRELOAD, PY3, run_fresh, TestCase

# Imports inside a function called from another line, so a warning one
# level too far out would name line 8 instead of line 4.
IMPORT_IN_A_FUNCTION = '''import sys, warnings

def load():
    import tavolen

with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    load()
found = [(w.filename, w.lineno) for w in seen if issubclass(w.category, RuntimeWarning)]
expected = [(__file__, 4)]
if sys.version_info[0] >= 3:
    import dis
    import importlib._bootstrap as bootstrap
    caller = bootstrap._call_with_frames_removed
    line = max(l for _, l in dis.findlinestarts(caller.__code__) if l)
    # Older versions name a frozen frame by the name its module had when
    # the warning was raised: the name the import system registers it under.
    expected = [[(caller.__code__.co_filename, line)], [('_frozen_importlib', line)]]
    expected = next((e for e in expected if e == found), expected[0])
sys.stdout.write(repr((found, expected)))
'''


@unittest.skipUnless(BUILD_DIR, 'needs the build tree')
@unittest.skipIf(NO_PRELOAD, NO_PRELOAD)
class VersionWarningLocationTest(TestCase):

    def test_the_warning_names_the_frame_that_imports(self):
        lib = os.path.join(BUILD_DIR, 'libfake_py_version.so')
        env = {'LD_PRELOAD': ':'.join(p for p in (os.environ.get('LD_PRELOAD'), lib) if p),
               'TAVOLEN_FAKE_VERSION': '2.7.18' if PY3 else '3.1.0'}
        directory = tempfile.mkdtemp()
        script = os.path.join(directory, 'importer.py')
        try:
            with open(script, 'w') as f:
                f.write(IMPORT_IN_A_FUNCTION)
            # -S: site's sysconfig cannot parse every fake version text.
            status, out, err = run_fresh(
                'exec(compile(open(%r).read(), %r, "exec"), {"__file__": %r, "__name__": '
                '"__main__"})' % (script, script, script), env, ['-S'])
        finally:
            os.unlink(script)
            os.rmdir(directory)
        self.assertEqual(status, 0, err)
        found, expected = eval(out)
        self.assertEqual(len(found), 1, out)
        self.assertEqual(found, expected)


if __name__ == '__main__':
    unittest.main()
