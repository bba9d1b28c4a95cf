#!/usr/bin/env python3
"""The token library's include check: check_includes.py LIBRARY_DIR

The library is one folder of modules (a source and its header, named by the module's
prefix) under LIBRARY_DIR/src, with its public header under LIBRARY_DIR/include. Its
includes run one way, from the entry point down to the shared records and utilities:
reads every #include "..." that names a header of the library and fails (exit 1, one
line per circle) when modules include each other, directly or through others.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from include_graph import cycles, quoted_includes, run_check  # noqa: E402


def library_files(library_dir):
    files = []
    for folder in ('src', 'include'):
        for top, _, names in os.walk(os.path.join(library_dir, folder)):
            files += [os.path.join(top, n) for n in sorted(names) if n.endswith(('.cpp', '.h'))]
    return sorted(files)


def module_of(path):
    return os.path.splitext(os.path.basename(path))[0]


def check(library_dir):
    files = library_files(library_dir)
    if not files:
        return ['no sources under %s/src' % library_dir]
    headers = {os.path.basename(p) for p in files if p.endswith('.h')}
    edges = {}
    for path in files:
        for inc in quoted_includes(path):
            if os.path.basename(inc) not in headers:
                continue  # a header of a dependency
            a, b = module_of(path), module_of(inc)
            if a != b:
                edges.setdefault(a, set()).add(b)
    return ['modules include each other: %s' % ', '.join(group) for group in cycles(edges)]


if __name__ == '__main__':
    sys.exit(run_check(sys.argv, __doc__, check,
                       'includes run one way: no module includes another that includes it back'))
