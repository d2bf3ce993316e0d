"""Configurations that several test files use, at module level so that
pickle, copy and pydoc find them by name. Kept out of the support module,
which some files import before tavolen can be."""
import tavolen


class Colours(tavolen.tavolen):
    def get_train_classes(self):
        return ['red', 'green', 'blue']


class Stored(tavolen.tavolen):
    """Keeps its labels as instance state, as most real configurations do."""

    def __init__(self, labels):
        self.labels = labels

    def get_train_classes(self):
        return self.labels
