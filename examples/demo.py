"""A configuration with three labels, its two mappings, and what the base
class says when get_train_classes was not overridden."""
import traceback

import tavolen


class Animals(tavolen.tavolen):
    def get_train_classes(self):
        return ['cat', 'dog', 'bird']


config = Animals()
print('get_model_index:      %r' % (config.get_model_index(),))
print('get_model_confidence: %r' % (config.get_model_confidence(),))

print('\nThe base class on its own:')
try:
    tavolen.tavolen().get_model_index()
except NotImplementedError:
    traceback.print_exc()
