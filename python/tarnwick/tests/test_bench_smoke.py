"""The comparison benchmarks against sqlite3 still run: their smoke size, in a subprocess, must end
cleanly (both engines answering alike) and print a row for every workload."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[3] / "bench"
WORKLOADS = ["bulk insert", "durable commits", "get by pk", "asyncio get by pk", "indexed equality", "indexed range, limit 10",
             "filtered full scan", "ordered, limit 10", "range ordered by age, limit 10",
             "range ordered by age desc, limit 10", "reopen"]
# The asyncio commit row needs aiosqlite beside the engine; without it the script says it left the row out.
if importlib.util.find_spec("aiosqlite") is not None:
    WORKLOADS.append("asyncio durable inserts, gathered")
DBAPI_WORKLOADS = ["ORDER BY, fetchall", "ORDER BY, fetchmany(1000)", "ORDER BY, first page", "scan, fetchmany(1000)"]


# The column of the time ratio, counted after the workload's name.
@pytest.mark.parametrize("script, workloads, ratio_column",
                         [("vs_sqlite.py", WORKLOADS, -1), ("dbapi_vs_sqlite.py", DBAPI_WORKLOADS, 2)])
def test_the_sqlite_comparison_runs_at_its_smoke_size_and_reports_every_workload(script, workloads, ratio_column):
    done = subprocess.run([sys.executable, str(BENCH / script), "--quick"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for workload in workloads:
        row = [line for line in lines if line.startswith(workload + " ")]
        assert len(row) == 1, done.stdout
        assert float(row[0][len(workload):].split()[ratio_column]) > 0


def test_the_threaded_commit_comparison_runs_at_its_smoke_size_and_reports_every_engine():
    done = subprocess.run([sys.executable, str(BENCH / "threads.py"), "--quick"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    for engine in ("tarnwick", "sqlite3", "os calls"):
        row = [line for line in done.stdout.splitlines() if line.startswith(f"{engine:<10}")]
        assert len(row) == 1, done.stdout
        assert float(row[0].split()[-1]) > 0


def test_the_insert_scaling_comparison_runs_at_its_smoke_size_and_reports_every_engine():
    done = subprocess.run([sys.executable, str(BENCH / "insert_scale.py"), "--quick"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    for engine in ("tarnwick", "sqlite3"):
        row = [line for line in done.stdout.splitlines() if line.startswith(f"{engine:<10}")]
        assert len(row) == 1, done.stdout
        assert float(row[0].split()[-1]) > 0


def test_the_model_reading_comparison_runs_at_its_smoke_size_and_reports_every_way():
    done = subprocess.run([sys.executable, str(BENCH / "models_read.py"), "--quick"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    for way in ("pydantic model_validate", "tarnwick ModelCollection.all", "sqlite3 + model_validate",
                "python dataclass loop", "tarnwick dataclass all"):
        row = [line for line in done.stdout.splitlines() if line.startswith(f"{way:<32}")]
        assert len(row) == 1, done.stdout
        assert float(row[0].split()[-1]) > 0


def test_the_registration_comparison_runs_at_its_smoke_size_and_reports_every_engine():
    done = subprocess.run([sys.executable, str(BENCH / "registrations.py"), "--quick"], capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    for engine in ("tarnwick", "sqlite3"):
        row = [line for line in done.stdout.splitlines() if line.startswith(f"{engine:<10} ")]
        assert len(row) == 1, done.stdout
        assert float(row[0].split()[-1]) > 0


def test_the_event_loop_stall_measurement_runs_at_its_smoke_size_and_reports_every_workload():
    done = subprocess.run([sys.executable, str(BENCH / "async_stalls.py"), "--quick"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for workload in ("get call during checkpoint", "50 readers, no long job", "50 readers during checkpoint",
                     "50 readers during compaction"):
        row = [line for line in done.stdout.splitlines() if line.startswith(f"{workload:<34} ")]
        assert len(row) == 1, done.stdout
        assert float(row[0][34:].split()[0]) >= 0


def test_the_maintenance_reads_comparison_runs_at_its_smoke_size_and_reports_every_workload():
    done = subprocess.run([sys.executable, str(BENCH / "maintenance_reads.py"), "--quick"], capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    for workload in ("tarnwick checkpoint, thread", "tarnwick export_snapshot, thread", "tarnwick compact_to, thread",
                     "tarnwick compact, thread", "tarnwick rebuild_indexes, thread", "tarnwick checkpoint, asyncio",
                     "sqlite3 wal_checkpoint, thread"):
        row = [line for line in done.stdout.splitlines() if line.startswith(f"{workload:<34} ")]
        assert len(row) == 1, done.stdout
        assert float(row[0].split()[-1]) > 0
