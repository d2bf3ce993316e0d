"""Checks that a warning fails the build of every target of a tree.

    check_werror.py BUILD_DIR PLANTED_SOURCE TARGET...

For each target it takes the compile command of one of its sources from
BUILD_DIR/compile_commands.json (so the flags are the target's own: build
type, options, definitions, includes), compiles PLANTED_SOURCE with it
instead, and requires that

  - the file as it stands compiles (the replayed command works at all),
  - an unused variable planted in it fails with [-Werror=unused-variable],
  - where the command optimises, a maybe-uninitialised read fails with
    [-Werror=maybe-uninitialized] (g++ sees it only when optimising).

A target missing from the database fails the check too.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

OPTIMISING = re.compile(r'^-O([1-9s]|fast)$')


def target_of(entry):
    """The target whose object the entry builds, from CMakeFiles/<target>.dir/."""
    match = re.search(r'CMakeFiles/([^/]+)\.dir/', entry.get('output') or entry['command'])
    return match.group(1) if match else None


def replay(entry, source, obj, defines):
    """(status, output) of the entry's command on `source` instead."""
    args = shlex.split(entry['command'])
    replaced = []
    skip = False
    for i, arg in enumerate(args):
        if skip:
            skip = False
            continue
        if arg == '-o':
            replaced += ['-o', obj]
            skip = True
        elif arg == '-c':
            replaced += ['-c', source]
            skip = True
        else:
            replaced.append(arg)
    if source not in replaced or obj not in replaced:
        return 1, 'cannot find -o and -c in: %s' % entry['command']
    # The definitions go after the compiler itself, before anything else.
    replaced[1:1] = ['-D' + d for d in defines]
    proc = subprocess.Popen(replaced, cwd=entry['directory'],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out, _ = proc.communicate()
    if not isinstance(out, str):  # Python 3; Python 2 keeps the bytes
        out = out.decode('utf-8', 'replace')
    return proc.returncode, out


def check(entry, source, scratch):
    """The problems found with one target's command."""
    obj = os.path.join(scratch, 'planted.o')
    problems = []
    status, out = replay(entry, source, obj, [])
    if status != 0:
        return ['the planted file does not compile as it stands:\n' + out]
    cases = [('TAVOLEN_PLANT_UNUSED_VARIABLE', '[-Werror=unused-variable]')]
    if any(OPTIMISING.match(a) for a in shlex.split(entry['command'])):
        cases.append(('TAVOLEN_PLANT_MAYBE_UNINITIALIZED', '[-Werror=maybe-uninitialized]'))
    for define, diagnostic in cases:
        status, out = replay(entry, source, obj, [define])
        if status == 0 or diagnostic not in out:
            problems.append('%s: expected a failure with %s, got status %d:\n%s'
                            % (define, diagnostic, status, out))
    return problems


def main(argv):
    build_dir, source, targets = argv[1], os.path.abspath(argv[2]), argv[3:]
    with open(os.path.join(build_dir, 'compile_commands.json')) as f:
        database = json.load(f)
    first = {}
    for entry in database:
        first.setdefault(target_of(entry), entry)
    scratch = tempfile.mkdtemp(prefix='tavolen-werror-')
    failed = False
    try:
        for target in targets:
            entry = first.get(target)
            if entry is None:
                problems = ['no compile command in compile_commands.json']
            else:
                problems = check(entry, source, scratch)
            failed = failed or bool(problems)
            sys.stdout.write('%s: %s\n' % (target, 'warnings fail the build' if not problems
                                            else 'FAILED\n  ' + '\n  '.join(problems)))
    finally:
        shutil.rmtree(scratch, True)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
