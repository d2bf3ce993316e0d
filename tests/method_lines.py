"""The fixed lines the module reports, read from module/method_lines.h, the
one place they are written. Free of other imports but os and re, so that
every interpreter of the embedding test can import it."""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, 'module',
                      'method_lines.h')
FIELDS = ('definition', 'call', 'dict', 'size', 'items')


def _read():
    with open(HEADER) as f:
        text = f.read()
    methods = {}
    for name, values in re.findall(r'constexpr MethodLines (\w+)_lines = \{([0-9, ]+)\};', text):
        methods[name] = dict(zip(FIELDS, (int(v) for v in values.split(','))))
    init = int(re.search(r'constexpr int module_init_line = ([0-9]+);', text).group(1))
    return methods, init


# {'get_model_index': {'definition': 15, 'call': 16, ...}, ...}; the line of
# initialisation's own steps.
LINES, MODULE_INIT_LINE = _read()
