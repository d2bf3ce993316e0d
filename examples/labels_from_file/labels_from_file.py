"""A tavolen configuration whose training classes are read from a file.

    python2.7 examples/labels_from_file/labels_from_file.py [LABELS_FILE]

LABELS_FILE defaults to labels.txt next to this script. The script needs
tavolen importable: installed (pip install .), or built in place
(python2.7 setup.py build_ext --inplace), or from the CMake build tree
(PYTHONPATH=build).
"""
from __future__ import print_function

import os
import sys

import tavolen

HERE = os.path.dirname(os.path.abspath(__file__))


def read_labels(path):
    """One label per line, in file order; blank lines and # comments skipped."""
    labels = []
    with open(path) as lines:
        for line in lines:
            label = line.strip()
            if label and not label.startswith('#'):
                labels.append(label)
    return labels


class LabelsFromFile(tavolen.tavolen):
    """Reads its labels once; the base class derives both mappings from
    whatever get_train_classes returns."""

    def __init__(self, path):
        self.path = path
        self.labels = read_labels(path)

    def get_train_classes(self):
        return self.labels


def main(argv):
    path = argv[1] if len(argv) > 1 else os.path.join(HERE, 'labels.txt')
    config = LabelsFromFile(path)
    index = config.get_model_index()              # {label: position}
    confidence = config.get_model_confidence()    # {label: 0.5}
    print('%d labels read from %s' % (len(config.labels), os.path.basename(path)))
    if len(index) < len(config.labels):
        print('a label listed more than once keeps its last position')
    print('position  confidence  label')
    # A dict has no order of its own: sort by position to show the outputs.
    for label, position in sorted(index.items(), key=lambda item: item[1]):
        print('%8d  %10.2f  %s' % (position, confidence[label], label))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
