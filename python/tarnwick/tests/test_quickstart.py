"""The README's first command ends in examples/quickstart.py: it must run as written."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]


def test_the_quickstart_runs_and_finds_its_rows_after_the_reopen():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], capture_output=True, text=True,
                          timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "IndexRangeLookup index=\"by_age\"" in out
    assert "{'address': {'city': 'London'}, 'name': 'Alan'}" in out
    assert "refused: unique_index_violation" in out
    assert "after reopening: ['people'] row 3 = {" in out
