"""Include graphs of C and C++ sources, shared by the include checks of the tests.

quoted_includes(path) lists the #include "..." names of one file; cycles(edges) finds
the groups of nodes that reach each other in a graph given as {node: set of nodes};
run_check is the command line of a check over one folder.
"""
import re
import sys

INCLUDE_LINE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def quoted_includes(path):
    with open(path) as f:
        return INCLUDE_LINE.findall(f.read())


def cycles(edges):
    """The groups of more than one node that reach each other (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def strong(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                strong(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            strong(v)
    return groups


def run_check(argv, doc, check, holds):
    """check(FOLDER) lists the faults: each printed, exit 1; none: `holds` printed, exit 0."""
    if len(argv) != 2:
        print(doc.strip().splitlines()[0], file=sys.stderr)
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(holds)
    return 0
