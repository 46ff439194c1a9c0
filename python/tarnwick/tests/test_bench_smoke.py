"""The comparison benchmark against sqlite3 still runs: its smoke size, in a subprocess, must end
cleanly (both engines answering alike) and print a row for every workload."""

import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parents[3] / "bench" / "vs_sqlite.py"
WORKLOADS = ["bulk insert", "durable commits", "get by pk", "asyncio get by pk", "indexed equality", "indexed range, limit 10",
             "filtered full scan", "ordered, limit 10", "reopen"]


def test_the_sqlite_comparison_runs_at_its_smoke_size_and_reports_every_workload():
    done = subprocess.run([sys.executable, str(SCRIPT), "--quick"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for workload in WORKLOADS:
        row = [line for line in lines if line.startswith(workload + " ")]
        assert len(row) == 1, done.stdout
        assert float(row[0].split()[-1]) > 0
