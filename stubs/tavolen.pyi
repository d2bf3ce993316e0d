# Types of the tavolen module as its users see it: a base class whose
# subclasses say which labels a model is trained on.
#
# The two mappings are typed by the labels of the object they are called on:
# for a subclass whose get_train_classes returns list[str] they are
# dict[str, int] and dict[str, float]. This needs no generic base class
# (tavolen.tavolen[str] would fail at run time) and, like the methods
# themselves, accepts any object with a get_train_classes.
from typing import Dict, Hashable, Sequence, TypeVar

from typing_extensions import Protocol

_Label = TypeVar('_Label', bound=Hashable)
_Label_co = TypeVar('_Label_co', bound=Hashable, covariant=True)


class _HasTrainClasses(Protocol[_Label_co]):
    def get_train_classes(self) -> Sequence[_Label_co]: ...


# The module's doctest table (empty: the module has no doctests).
__test__: Dict[str, object]


class tavolen:
    # The base class's own raises NotImplementedError: a subclass returns its
    # labels, any sequence of hashable objects.
    def get_train_classes(self) -> Sequence[Hashable]: ...
    # Each label's position in get_train_classes() (the last one for a label
    # that appears more than once).
    def get_model_index(self: _HasTrainClasses[_Label]) -> Dict[_Label, int]: ...
    # 0.5 for each label.
    def get_model_confidence(self: _HasTrainClasses[_Label]) -> Dict[_Label, float]: ...
