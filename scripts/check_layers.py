#!/usr/bin/env python3
"""Checks that no source file includes a file of a higher layer, and that the Python module includes
nothing of the engine but the engine's face.

The engine's folders under tarnwick-core/src are layers, listed here from the bottom up; the Python
module's folders under python/tarnwick/src likewise. Layers joined by "|" stand side by side on one
level. A file may include files of its own folder and of the levels below it, and nothing else of
its own tree: not a folder beside its own either.

The module stands on the engine, but only on its face (`FACE`): the headers of the engine a module
file may include, each group with the reason the module needs it. A face header brings the types
of its own declarations with it (the recovery modes an open takes come with db/database.h), so the
module names no header behind them. What else the module needs of the engine becomes part of the
face, or a function of the face that does it for the module. The engine includes nothing of the
module.

`--root DIR` checks the trees below DIR instead of this checkout (the script's own tests run it
over small fixture trees).
"""
import argparse
import os
import re
import sys

ENGINE = "tarnwick-core/src"
MODULE = "python/tarnwick/src"

LAYERS = {
    ENGINE: "util error platform store format schema record validation index catalog state log "
            "query sql db".split(),
    MODULE: "runtime convert handle ops sync|async models dbapi testing module".split(),
}

# The engine's face: reason, then the headers that reason lets the module include.
FACE = [
    ("the database object: opens, reads, writes, transactions, catalog changes, maintenance; "
     "maintenance over the operating system's file system",
     ["db/database.h", "db/file_maintenance.h"]),
    ("the projection of a row onto the fields a query selects (`fields=`)",
     ["db/row_merge.h"]),
    ("the engine's errors, which the module maps onto exceptions in one place",
     ["error/error.h"]),
    ("the schema types the module reads from JSON and model classes, and the catalog's "
     "collections, schema versions and migration verdicts the database object returns; the check "
     "of a model class against a stored schema",
     ["schema/schema.h", "catalog/catalog.h", "catalog/migration.h"]),
    ("the values that cross the face: row values, scalars, stored rows and their field names",
     ["record/row_value.h", "record/scalar.h", "record/stored_row.h", "record/field_names.h"]),
    ("the writer of an insert's record straight from Python objects: the write plan writes the "
     "record, walking the values through a reader of Python objects the module supplies",
     ["catalog/write_plan.h", "record/value_walk.h"]),
    ("queries: the filter, order and request the query builders make, and the row stream SQL "
     "reads; the SQL parser of the DB-API face",
     ["query/filter.h", "query/order.h", "query/planner.h", "query/row_stream.h", "sql/parser.h"]),
    ("leaf helpers of no layer's rules: byte buffers, results dropped on purpose, UTF-8 checks",
     ["util/bytes.h", "util/ignore_result.h", "util/unicode.h"]),
]

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def folder_ranks(tree):
    return {name: i for i, level in enumerate(LAYERS[tree]) for name in level.split("|")}


def check(root):
    """The violations in the trees below `root`, one line each."""
    ranks = {tree: folder_ranks(tree) for tree in LAYERS}
    face = {header for _, headers in FACE for header in headers}
    bad = []
    for tree, rank in ranks.items():
        other = MODULE if tree == ENGINE else ENGINE
        base = os.path.join(root, tree)
        for folder, _, files in sorted(os.walk(base)):
            for name in sorted(files):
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
                        header = m.group(1)
                        target = header.split("/")[0]
                        where = f"{tree}/{rel}:{number}: includes {header}"
                        if target not in rank:
                            if target not in ranks[other]:
                                continue
                            if tree == ENGINE:
                                bad.append(f"{where} of the module")
                            elif header not in face:
                                bad.append(f"{where} of the engine, outside its face")
                            continue
                        if target == layer:
                            continue
                        if rank[target] > rank[layer]:
                            bad.append(f"{where} of a higher layer")
                        elif rank[target] == rank[layer]:
                            bad.append(f"{where} of a layer beside its own")
    return bad


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    checkout = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser.add_argument("--root", default=checkout,
                        help="the folder of tarnwick-core/ and python/ (default: this checkout)")
    args = parser.parse_args(argv)
    bad = check(args.root)
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
