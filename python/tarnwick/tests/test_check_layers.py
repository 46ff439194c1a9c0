"""The include check of the source trees (scripts/check_layers.py), run as the test run runs it:
over this checkout, and over small fixture trees that break one rule each, the engine's face among
them."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "scripts" / "check_layers.py"
ENGINE = "tarnwick-core/src"
MODULE = "python/tarnwick/src"

# A small tree in which every file keeps the rules: engine layers that include downwards, module
# layers that include downwards and the engine's face only.
SOUND = {
    f"{ENGINE}/util/bytes.h": "#pragma once\n",
    f"{ENGINE}/log/open.h": '#include "util/bytes.h"\n',
    f"{ENGINE}/db/database.h": '#include "log/open.h"\n#include <vector>\n',
    f"{ENGINE}/db/database.cc": '#include "db/database.h"\n',
    f"{MODULE}/handle/handle.h": '#include "db/database.h"\n#include "util/bytes.h"\n',
    f"{MODULE}/ops/query.cc": '#include "handle/handle.h"\n#include "ops/query.h"\n',
    f"{MODULE}/module.cc": '#include "module.h"\n#include "ops/query.h"\n',
}


def check(tmp_path, files):
    for rel, text in {**SOUND, **files}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(tmp_path)],
                          capture_output=True, text=True)
    return done.returncode, done.stderr.splitlines()


def test_this_checkout_keeps_every_rule():
    done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")


def test_a_tree_that_keeps_every_rule_passes(tmp_path):
    assert check(tmp_path, {}) == (0, [])


# One broken rule a case: the file added to the sound tree, its text, and the one line the check
# prints for it after the file's name.
BROKEN = {
    "module-reaches-behind-the-face": (
        f"{MODULE}/ops/maintenance.cc", '#include "ops/query.h"\n\n#include "log/open.h"\n',
        ":3: includes log/open.h of the engine, outside its face"),
    "module-reaches-the-platform": (
        f"{MODULE}/handle/files.cc", '#include "platform/file_swap.h"\n',
        ":1: includes platform/file_swap.h of the engine, outside its face"),
    "engine-includes-upwards": (
        f"{ENGINE}/log/replay.cc", '#include "log/open.h"\n#include "db/database.h"\n',
        ":2: includes db/database.h of a higher layer"),
    "module-includes-upwards": (
        f"{MODULE}/handle/state.cc", '#include "ops/query.h"\n',
        ":1: includes ops/query.h of a higher layer"),
    "module-includes-beside": (
        f"{MODULE}/sync/database.cc", '#include "async/runtime.h"\n',
        ":1: includes async/runtime.h of a layer beside its own"),
    "engine-includes-the-module": (
        f"{ENGINE}/db/read.cc", '#include "handle/handle.h"\n',
        ":1: includes handle/handle.h of the module"),
    "unknown-folder": (
        f"{ENGINE}/cache/pages.h", "#pragma once\n",
        ": folder is not a known layer"),
}


@pytest.mark.parametrize("rel, text, wanted", list(BROKEN.values()), ids=list(BROKEN))
def test_a_broken_rule_fails_the_check_and_names_the_line(tmp_path, rel, text, wanted):
    assert check(tmp_path, {rel: text}) == (1, [rel + wanted])
