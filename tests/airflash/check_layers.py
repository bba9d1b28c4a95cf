#!/usr/bin/env python3
"""The service's layer check: check_layers.py SERVICE_DIR

Reads the layers and the layers each may link from the airflash_layer(NAME DEPS...)
lines of SERVICE_DIR/CMakeLists.txt, and every #include "..." of the sources in the
layer folders. Fails (exit 1, one line per fault) when
  - the layers' links form a cycle,
  - a file includes a header of a layer that its own layer does not link, directly
    or through the layers below (an include that points up or sideways),
  - a header name stands in two folders (includes name headers without a folder),
  - files include each other in a cycle that spans more than one folder.
The files in SERVICE_DIR itself are the main loop on top: they may include any layer.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from include_graph import cycles, quoted_includes, run_check  # noqa: E402

LAYER_LINE = re.compile(r'^\s*airflash_layer\(\s*(\w+)([^)]*)\)', re.M)
TOP = '.'


def read_layers(service_dir):
    with open(os.path.join(service_dir, 'CMakeLists.txt')) as f:
        text = f.read()
    links = {}
    for name, rest in LAYER_LINE.findall(text):
        links[name] = [d[len('airflash_'):] for d in rest.split() if d.startswith('airflash_')]
    return links


def reachable(links, name):
    seen = set()
    todo = [name]
    while todo:
        for dep in links.get(todo.pop(), []):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def source_files(service_dir, links):
    """(layer, path) of every source and header of the service."""
    files = []
    for layer in [TOP] + sorted(links):
        folder = os.path.join(service_dir, layer)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if name.endswith(('.cpp', '.h')):
                files.append((layer, os.path.join(folder, name)))
    return files


def module_of(path):
    return os.path.splitext(path)[0]


def check(service_dir):
    links = read_layers(service_dir)
    faults = []
    if not links:
        return ['no airflash_layer(...) lines in %s/CMakeLists.txt' % service_dir]
    for group in cycles({layer: set(deps) for layer, deps in links.items()}):
        faults.append('layers link in a cycle: %s' % ', '.join(group))

    files = source_files(service_dir, links)
    owner = {}
    for layer, path in files:
        name = os.path.basename(path)
        if name.endswith('.h'):
            if name in owner:
                faults.append('%s stands in %s and %s' % (name, owner[name][0], layer))
            owner[name] = (layer, path)

    below = {layer: reachable(links, layer) | {layer} for layer in links}
    edges = {}
    for layer, path in files:
        for inc in quoted_includes(path):
            target = owner.get(os.path.basename(inc))
            if target is None:
                continue  # not a header of the service
            target_layer, target_path = target
            rel = os.path.relpath(path, service_dir)
            if layer != TOP and target_layer not in below[layer]:
                faults.append('%s includes %s of %s/, which %s/ does not link' %
                              (rel, inc, target_layer, layer))
            a, b = module_of(path), module_of(target_path)
            if a != b:
                edges.setdefault(a, set()).add(b)

    layer_of = {module_of(path): layer for layer, path in files}
    for group in cycles(edges):
        folders = sorted({layer_of[m] for m in group})
        if len(folders) > 1:
            faults.append('files include each other across folders %s: %s' %
                          (', '.join(folders),
                           ', '.join(os.path.relpath(m, service_dir) for m in group)))
    return faults


if __name__ == '__main__':
    sys.exit(run_check(sys.argv, __doc__, check,
                       'layers hold: every include points to the same or a lower layer'))
