"""The project's metadata, read from pyproject.toml's [project] table.

setup.py passes it to setuptools, which before 61 does not read the table
itself, and the CMake install writes the .dist-info of an installed module
from it, so every route installs the same metadata:

    python project_metadata.py dist-info SITE_PACKAGES FILE...

writes SITE_PACKAGES/tavolen-<version>.dist-info for FILE... (paths below
SITE_PACKAGES, already installed), with a RECORD that pip uninstall reads.

Runs on Python 2.7 and 3.6 and later, so it cannot rely on tomllib (3.11):
it reads the subset of TOML that pyproject.toml uses, strings, arrays of
strings and one-line tables of strings, and refuses anything else.
"""
import base64
import hashlib
import io
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYPROJECT = os.path.join(os.path.dirname(HERE), 'pyproject.toml')

_STRING = r'"((?:[^"\\]|\\.)*)"'


def _unquote(text):
    return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), text)


def _value(text, where):
    text = text.strip()
    match = re.match(_STRING + r'$', text)
    if match:
        return _unquote(match.group(1))
    if text.startswith('[') and text.endswith(']'):
        inner = re.sub(r'#[^"\n]*$', '', text[1:-1], flags=re.M)
        items = re.findall(_STRING + r'\s*(?:,|$)', inner.strip())
        if re.sub(_STRING + r'\s*,?', '', inner).strip():
            raise ValueError('%s: only arrays of strings are read' % where)
        return [_unquote(item) for item in items]
    if text.startswith('{') and text.endswith('}'):
        pairs = re.findall(r'(\w[\w-]*)\s*=\s*' + _STRING, text[1:-1])
        return dict((key, _unquote(value)) for key, value in pairs)
    raise ValueError('%s: %r is not a value this reader knows' % (where, text))


def read_project(path=PYPROJECT):
    """The [project] table as a dict of str, list and dict values."""
    with io.open(path, encoding='utf-8') as f:
        lines = f.read().splitlines()
    project, table, pending = {}, None, None
    for number, line in enumerate(lines, 1):
        where = '%s:%d' % (path, number)
        if pending is not None:
            key, text = pending
            text += '\n' + line
            if line.strip().startswith(']'):
                project[key] = _value(text, where)
                pending = None
            else:
                pending = key, text
            continue
        stripped = line.strip()
        if not stripped or stripped.startswith('#'):
            continue
        header = re.match(r'\[([\w.-]+)\]$', stripped)
        if header:
            table = header.group(1)
            continue
        if table != 'project':
            continue
        match = re.match(r'([\w-]+)\s*=\s*(.*)$', stripped)
        if not match:
            raise ValueError('%s: cannot read %r' % (where, stripped))
        key, text = match.groups()
        if text == '[':
            pending = key, text
        else:
            project[key] = _value(text, where)
    if pending is not None:
        raise ValueError('%s: array %s is not closed' % (path, pending[0]))
    return project


def _readme(project, root):
    with io.open(os.path.join(root, project['readme']), encoding='utf-8') as f:
        return f.read()


def _native(value):
    """Python 2's distutils wants byte strings."""
    if isinstance(value, list):
        return [_native(v) for v in value]
    return value.encode('utf-8') if str is bytes else value


def setup_arguments(project, root):
    """The arguments of setup() that carry the metadata."""
    return dict((key, _native(value)) for key, value in (
        ('name', project['name']), ('version', project['version']),
        ('description', project['description']), ('license', project['license']['text']),
        ('long_description', _readme(project, root)),
        ('long_description_content_type', u'text/markdown'),
        ('python_requires', project['requires-python']),
        ('classifiers', project['classifiers'])))


def metadata_text(project, root):
    """METADATA (core metadata 2.1) with the fields setuptools writes, as
    text."""
    lines = [u'Metadata-Version: 2.1', u'Name: ' + project['name'],
             u'Version: ' + project['version'], u'Summary: ' + project['description'],
             u'License: ' + project['license']['text']]
    lines += [u'Classifier: ' + c for c in project['classifiers']]
    lines += [u'Requires-Python: ' + project['requires-python'],
              u'Description-Content-Type: text/markdown', u'', u'']
    return u'\n'.join(lines) + _readme(project, root)


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=')
    return 'sha256=' + digest.decode('ascii')


def write_dist_info(site, files, installer='cmake'):
    """SITE/<name>-<version>.dist-info for the installed FILES (paths
    relative to SITE); returns its path."""
    project = read_project()
    root = os.path.dirname(PYPROJECT)
    dist_info = '%s-%s.dist-info' % (project['name'], project['version'])
    directory = os.path.join(site, dist_info)
    if not os.path.isdir(directory):
        os.makedirs(directory)
    top_level = sorted(set(re.split(r'[./]', f)[0] for f in files
                           if not f.split('/')[0].endswith('-stubs')))
    contents = {
        'METADATA': metadata_text(project, root),
        'INSTALLER': u'%s\n' % installer,
        'top_level.txt': u''.join(u'%s\n' % name for name in top_level),
        'WHEEL': u'Wheel-Version: 1.0\nGenerator: tavolen cmake install\n'
                 u'Root-Is-Purelib: false\n',
    }
    record = []
    for name in sorted(contents):
        data = contents[name].encode('utf-8')
        with open(os.path.join(directory, name), 'wb') as f:
            f.write(data)
        record.append((dist_info + '/' + name, data))
    for name in files:
        with open(os.path.join(site, name), 'rb') as f:
            record.append((name, f.read()))
    lines = ['%s,%s,%d' % (name, record_hash(data), len(data)) for name, data in record]
    lines.append(dist_info + '/RECORD,,')
    with open(os.path.join(directory, 'RECORD'), 'w') as f:
        f.write('\n'.join(sorted(lines)) + '\n')
    return directory


if __name__ == '__main__':
    if len(sys.argv) < 4 or sys.argv[1] != 'dist-info':
        sys.exit('usage: %s dist-info SITE_PACKAGES FILE...' % sys.argv[0])
    sys.stdout.write('-- Installing: %s\n' % write_dist_info(sys.argv[2], sys.argv[3:]))
