#!/usr/bin/env python3
"""Checks that no source file includes a file of a higher layer.

The engine's folders under tarnwick-core/src are layers, listed here from the bottom up; the Python
module's folders under python/tarnwick/src likewise. Layers joined by "|" stand side by side on one
level. A file may include files of its own folder and of the levels below it, and nothing else of
the project: not a folder beside its own either.
"""
import os
import re
import sys

LAYERS = {
    "tarnwick-core/src": "util error platform store format schema record validation index catalog state log "
                         "query sql db".split(),
    "python/tarnwick/src": "runtime convert handle ops sync|async models dbapi testing module".split(),
}

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def main():
    bad = []
    for tree, order in LAYERS.items():
        rank = {name: i for i, level in enumerate(order) for name in level.split("|")}
        base = os.path.join(ROOT, tree)
        for folder, _, files in os.walk(base):
            for name in files:
                if not name.endswith((".h", ".cc")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, base)
                layer = rel.split(os.sep)[0] if os.sep in rel else rel.rsplit(".", 1)[0]
                if layer not in rank:
                    bad.append(f"{tree}/{rel}: folder is not a known layer")
                    continue
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        target = m.group(1).split("/")[0]
                        if target not in rank or target == layer:
                            continue
                        if rank[target] > rank[layer]:
                            bad.append(f"{tree}/{rel}:{number}: includes {m.group(1)} of a higher layer")
                        elif rank[target] == rank[layer]:
                            bad.append(f"{tree}/{rel}:{number}: includes {m.group(1)} of a layer beside its own")
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
