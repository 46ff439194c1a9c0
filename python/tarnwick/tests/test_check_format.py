"""The test run's formatting check: a C++ file that the pinned formatter would change fails it."""

import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "scripts" / "check_format.sh"


def check(tree):
    return subprocess.run([str(SCRIPT), str(tree)], capture_output=True, text=True)


def test_a_file_the_formatter_would_change_fails_the_check_and_is_named(tmp_path):
    shutil.copy(ROOT / ".clang-format", tmp_path / ".clang-format")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "good.h").write_text("#pragma once\n\nint answer();\n")
    (tmp_path / "src" / "bad.cc").write_text("int answer( ) {return 42;}\n")
    done = check(tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["not formatted as .clang-format says: src/bad.cc"]
    (tmp_path / "src" / "bad.cc").write_text("int answer() { return 42; }\n")
    assert check(tmp_path).returncode == 0
