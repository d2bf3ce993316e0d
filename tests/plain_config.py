"""The class tavolen written in plain Python: the reference the tests compare
the module with, on every version. Its own file, free of other imports, so
that every test and every interpreter of the embedding test imports the one
same class."""


class PlainConfig:
    """The same job written in Python, the reference for every result."""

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
