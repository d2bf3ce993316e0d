"""A configuration with types: `mypy --strict examples/typed_example.py`
from the top of the tree checks it against the module's stubs (pyproject.toml
points mypy at stubs/; an installed tavolen brings them along).

The mappings take the type of the labels that get_train_classes returns:
here str, so get_model_index() is a Dict[str, int]. Python 3 only."""
from typing import Dict, List

import tavolen


class Colours(tavolen.tavolen):
    def get_train_classes(self) -> List[str]:
        return ['red', 'green', 'blue']


def labels_by_position(index: Dict[str, int]) -> List[str]:
    return sorted(index, key=index.__getitem__)


def main() -> None:
    config = Colours()
    index = config.get_model_index()
    confidence: Dict[str, float] = config.get_model_confidence()
    print(labels_by_position(index))
    print(sorted(confidence.items()))


if __name__ == '__main__':
    main()
