"""Failure reports keep to the module's own objects when sys.modules names
others later: the positions flag is read from the native_runtime module the
import made, and the entries' frames have the namespace of the tavolen module
that was imported, whatever modules of those names are put in sys.modules
afterwards (as by a test double or a reload of something else)."""
import sys
import types
import unittest

import tavolen
from tavolen_test_support import catch, TestCase


class Unsized(object):
    pass


class Config(tavolen.tavolen):
    def get_train_classes(self):
        return Unsized()


def entries(tb):
    found = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == 'tavolen':
            found.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_globals))
        tb = tb.tb_next
    return found


class ReplacedModulesTest(TestCase):

    def setUp(self):
        self.saved = dict((name, sys.modules[name]) for name in ('tavolen', 'native_runtime'))
        self.runtime = self.saved['native_runtime']
        self.flag = self.runtime.__dict__.get('cline_in_traceback', False)

    def tearDown(self):
        sys.modules.update(self.saved)
        self.runtime.cline_in_traceback = self.flag

    def test_the_imported_modules_decide(self):
        for own_flag in (False, True):
            self.runtime.cline_in_traceback = own_flag
            stand_in = types.ModuleType('native_runtime')
            stand_in.cline_in_traceback = not own_flag
            sys.modules['native_runtime'] = stand_in
            sys.modules['tavolen'] = types.ModuleType('tavolen')
            exc, tb = catch(Config().get_model_index)
            found = entries(tb)
            del tb
            self.assertEqual(len(found), 1, found)
            name, namespace = found[0]
            self.assertEqual('(build' in name, own_flag, name)
            self.assertIs(namespace, vars(self.saved['tavolen']))


if __name__ == '__main__':
    unittest.main()
