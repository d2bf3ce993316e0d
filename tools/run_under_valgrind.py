"""Runs every CTest test of a build tree under valgrind's memcheck.

Each test runs with its own command, environment and working directory as
CTest has them, with valgrind in front; interpreters that a test starts are
followed too (system programs such as compilers are not). Every process
writes its own log; the run fails when any log reports an error or a
definitely lost block.

    python tools/run_under_valgrind.py BUILD_DIR LOG_DIR [-j N] [-R REGEX]
"""
from __future__ import print_function

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

VALGRIND = [
    'valgrind', '--tool=memcheck', '--suppressions=' + os.path.join(HERE, 'python27.supp'),
    '--error-exitcode=99', '--leak-check=full', '--show-leak-kinds=definite',
    '--errors-for-leak-kinds=definite', '--num-callers=30', '--trace-children=yes',
    # Compilers, linkers and the like that packaging tests start are not ours.
    '--trace-children-skip=/usr/*,/bin/*,/sbin/*,*/cmake,*/ctest',
]

ERRORS = re.compile(r'ERROR SUMMARY: (\d+) errors')


def tests_of(build_dir):
    listing = subprocess.check_output(['ctest', '--test-dir', build_dir,
                                       '--show-only=json-v1'])
    for test in json.loads(listing)['tests']:
        properties = dict((p['name'], p['value']) for p in test.get('properties', ()))
        env = dict(os.environ)
        for item in properties.get('ENVIRONMENT', ()):
            key, _, value = item.partition('=')
            env[key] = value
        yield test['name'], test['command'], env, properties.get('WORKING_DIRECTORY')


def log_name(name):
    # tests/run's trees name their tests after the tree: "py2.7/py.test_x".
    return name.replace('/', '_')


def run_one(name, command, env, cwd, log_dir):
    log = os.path.join(log_dir, log_name(name) + '.%p.log')
    started = time.time()
    with open(os.path.join(log_dir, log_name(name) + '.out'), 'w') as out:
        code = subprocess.call(VALGRIND + ['--log-file=' + log] + command, env=env, cwd=cwd,
                               stdout=out, stderr=subprocess.STDOUT)
    return code, time.time() - started


def judge(name, log_dir):
    """(errors, the first lines of each error report) over every process log of a test."""
    errors, excerpt = 0, []
    for path in glob.glob(os.path.join(log_dir, log_name(name) + '.*.log')):
        with open(path) as log:
            text = log.read()
        count = sum(int(n) for n in ERRORS.findall(text))
        errors += count
        if count:
            # Reports are blocks between lines that hold only the pid.
            blocks = re.split(r'(?m)^==\d+== \n', text)
            reports = [b for b in blocks if re.search(r'(?m)^==\d+==    (at|by) 0x', b)]
            excerpt.append(os.path.basename(path) + ':')
            for report in reports[:3]:
                excerpt += report.splitlines()[:4]
    return errors, excerpt


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build_dir')
    parser.add_argument('log_dir')
    parser.add_argument('-j', type=int, default=4)
    parser.add_argument('-R', default='')
    options = parser.parse_args()
    options.log_dir = os.path.abspath(options.log_dir)
    if not os.path.isdir(options.log_dir):
        os.makedirs(options.log_dir)
    for old in glob.glob(os.path.join(options.log_dir, '*')):
        os.remove(old)
    tests = [t for t in tests_of(options.build_dir) if re.search(options.R, t[0])]
    results = {}
    pending = list(tests)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                name, command, env, cwd = pending.pop(0)
            code, seconds = run_one(name, command, env, cwd, options.log_dir)
            errors, module_lines = judge(name, options.log_dir)
            with lock:
                results[name] = (code, seconds, errors, module_lines)
                print('%-32s exit %3d  %6.1f s  %d errors' % (name, code, seconds, errors))
                sys.stdout.flush()

    started = time.time()
    workers = [threading.Thread(target=worker) for _ in range(options.j)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    failed = sorted(n for n, (code, _, errors, _) in results.items() if code or errors)
    print('%d tests under memcheck in %.0f s; logs in %s' % (len(results), time.time() - started,
                                                              options.log_dir))
    for name in failed:
        code, _, errors, module_lines = results[name]
        print('FAILED %s: exit %d, %d memcheck errors (see %s.*)'
              % (name, code, errors, os.path.join(options.log_dir, log_name(name))))
        for line in module_lines:
            print('    ' + line)
    if not failed:
        print('clean: no memcheck error and no definitely lost block in any process')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
