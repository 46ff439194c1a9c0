"""The package as a user or a packager gets it: what the installed module needs of the system, the
wheel installed into a bare virtual environment, and the build backend's sdist and wheel builds
(without git, from a read-only tree, two at once)."""

import concurrent.futures
import os
import pathlib
import re
import stat
import subprocess
import sys
import tarfile
import textwrap
import zipfile

import pytest

import tarnwick

ROOT = pathlib.Path(__file__).resolve().parents[3]
BACKEND_DIR = ROOT / "python" / "tarnwick"
sys.path.insert(0, str(BACKEND_DIR))
import tarnwick_build  # noqa: E402

MODULE = pathlib.Path(tarnwick.__file__)
LIBS = MODULE.parent / tarnwick_build.LIBS_DIR
# RE2's shared library, which the wheel carries, needs the C++ runtime of the system.
CXX_RUNTIME = {"libstdc++.so.6", "libgcc_s.so.1"}


def dynamic_section(path):
    return subprocess.run(["readelf", "-dW", str(path)], check=True, capture_output=True, text=True).stdout


def run_backend(source, hook, *args, env=None):
    """Calls a hook of the backend of the source tree `source` in a new process, as a frontend does."""
    code = f"import sys, tarnwick_build; print(tarnwick_build.{hook}(*sys.argv[1:]))"
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], cwd=source, capture_output=True,
                          text=True, env={**os.environ, "PYTHONPATH": str(source / "python" / "tarnwick"),
                                          "PYTHONDONTWRITEBYTECODE": "1", **(env or {})})
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout.strip().splitlines()[-1]


def tracked_files():
    out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
    return sorted(filter(None, out.decode().split("\0")))


def export_tree(exported):
    """A copy of the tracked files without git, as a tree exported from a checkout."""
    for name in tracked_files():
        target = exported / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes((ROOT / name).read_bytes())
        target.chmod((ROOT / name).stat().st_mode)
    return exported


def tree_state(root):
    return sorted((str(p.relative_to(root)), p.stat().st_mtime_ns) for p in root.rglob("*"))


# ---------------------------------------------------------------------------------------------
# The installed module


def test_module_needs_only_the_c_library_and_the_libraries_beside_it():
    section = dynamic_section(MODULE)
    bundled = sorted(p.name for p in LIBS.iterdir())
    assert bundled == ["libisal.so.2", "libre2.so.9"]
    assert set(tarnwick_build.needed_libraries(MODULE)) <= tarnwick_build.SYSTEM_LIBRARIES | set(bundled)
    assert re.search(r"\((RUNPATH|RPATH)\)\s+Library r(un)?path: \[\$ORIGIN/tarnwick\.libs\]", section), section
    for name in bundled:
        assert set(tarnwick_build.needed_libraries(LIBS / name)) <= tarnwick_build.SYSTEM_LIBRARIES | CXX_RUNTIME
    # The loader takes them from beside the module, not from the system.
    ldd = subprocess.run(["ldd", str(MODULE)], check=True, capture_output=True, text=True).stdout
    for name in bundled:
        assert re.search(rf"{re.escape(name)} => {re.escape(str(LIBS))}/+{re.escape(name)} ", ldd), ldd


def test_module_exports_only_its_init_functions():
    out = subprocess.run(["readelf", "--dyn-syms", "-W", str(MODULE)], check=True, capture_output=True,
                         text=True).stdout
    exported = sorted(f[7] for f in map(str.split, out.splitlines())
                      if len(f) >= 8 and f[0].rstrip(":").isdigit() and f[6] != "UND" and f[4] != "LOCAL")
    assert exported == ["PyInit__tarnwick_bridge", "PyInit_tarnwick"]


# ---------------------------------------------------------------------------------------------
# The wheel in a bare virtual environment


def test_wheel_installs_and_imports_in_a_bare_venv(tmp_path):
    # The build tree the test environment's module came from, so that nothing is compiled again.
    wheel = tmp_path / run_backend(ROOT, "build_wheel", tmp_path,
                                   env={"TARNWICK_BUILD_DIR": os.environ.get("TARNWICK_BUILD_DIR", "build/python")})
    with zipfile.ZipFile(wheel) as whl:
        names = whl.namelist()
        metadata = whl.read("tarnwick-{0}.dist-info/METADATA".format(tarnwick.__version__)).decode()
    assert {"tarnwick.abi3.so", "tarnwick.libs/libre2.so.9", "tarnwick.libs/libisal.so.2"} <= set(names)
    with zipfile.ZipFile(wheel) as whl:
        modes = {info.filename: (info.external_attr >> 16) & 0o777 for info in whl.infolist()}
    shared_objects = {"tarnwick.abi3.so", "tarnwick.libs/libre2.so.9", "tarnwick.libs/libisal.so.2"}
    assert any(name.endswith(".copyright") for name in modes), modes
    assert all(mode == (0o755 if name in shared_objects else 0o644) for name, mode in modes.items()), modes
    assert "Requires-Python: >=3.11" in metadata and "Classifier: Programming Language :: Python :: 3.11" in metadata
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    subprocess.run([sys.executable, "-m", "pip", "--python", str(venv / "bin" / "python"), "install", "--no-index",
                    "--no-deps", "--disable-pip-version-check", "-q", str(wheel)], check=True)
    script = textwrap.dedent("""
        import json, sys, tarnwick
        assert tarnwick.__file__.startswith(sys.prefix), tarnwick.__file__
        db = tarnwick.Database.open(sys.argv[1])
        db.register_collection("people", json.dumps([{"path": ["id"], "type": "int64"},
                                                     {"path": ["name"], "type": "string",
                                                      "constraints": [{"regex": "^[A-Z]"}]}]), "id")
        db.insert("people", {"id": 1, "name": "Ada"})
        try:
            db.insert("people", {"id": 2, "name": "ada"})
        except tarnwick.TarnwickValidationError:
            pass
        else:
            raise AssertionError("the regex constraint let a bad value in")
        print(tarnwick.__version__, db.get("people", 1))
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    done = subprocess.run([str(venv / "bin" / "python"), "-I", "-c", script, str(tmp_path / "people.tarnwick")],
                          cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"{tarnwick.__version__} {{'id': 1, 'name': 'Ada'}}"


# ---------------------------------------------------------------------------------------------
# The build backend


@pytest.fixture(scope="module")
def sdist_tree(tmp_path_factory):
    """The sdist of a copy of the tree without git (with a build folder and caches lying about),
    unpacked and made read-only."""
    base = tmp_path_factory.mktemp("sdist")
    exported = export_tree(base / "exported")
    for leftover in ("build/python/CMakeCache.txt", "python/tarnwick/__pycache__/x.pyc", ".venv/pyvenv.cfg"):
        (exported / leftover).parent.mkdir(parents=True, exist_ok=True)
        (exported / leftover).write_text("")
    sdist = base / run_backend(exported, "build_sdist", base)
    with tarfile.open(sdist) as tar:
        members = sorted(tar.getnames())
        tar.extractall(base / "unpacked", filter="tar")
    prefix = sdist.name.removesuffix(".tar.gz")
    tree = base / "unpacked" / prefix
    for path in [tree, *tree.rglob("*")]:
        path.chmod(path.stat().st_mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))
    yield prefix, members, tree
    for path in [tree, *tree.rglob("*")]:
        path.chmod(path.stat().st_mode | stat.S_IWUSR)


def test_sdist_without_git_holds_the_tracked_files(sdist_tree):
    prefix, members, _ = sdist_tree
    assert members == sorted([f"{prefix}/PKG-INFO", *(f"{prefix}/{name}" for name in tracked_files())])


def test_sdist_is_the_same_bytes_from_any_checkout_with_source_date_epoch(tmp_path):
    # Two checkouts of one tree that differ in what a checkout leaves: file times, a text file with
    # an execute bit picked up on the way; SOURCE_DATE_EPOCH makes them one sdist.
    epoch = 1_700_000_000
    trees = [export_tree(tmp_path / f"tree{i}") for i in range(2)]
    readme = trees[1] / "README.md"
    os.utime(readme, (epoch + 5000, epoch + 5000))
    readme.chmod(0o775)
    os.utime(trees[1] / "pyproject.toml", (epoch - 100, epoch - 100))
    sdists = []
    for i, tree in enumerate(trees):
        out = tmp_path / f"out{i}"
        out.mkdir()
        sdists.append(out / run_backend(tree, "build_sdist", out, env={"SOURCE_DATE_EPOCH": str(epoch)}))
    assert sdists[0].read_bytes() == sdists[1].read_bytes()
    with tarfile.open(sdists[1]) as tar:
        members = tar.getmembers()
    scripts = {name for name in tracked_files() if (ROOT / name).read_bytes()[:2] == b"#!"
               and os.access(ROOT / name, os.X_OK)}
    assert scripts  # the tree's scripts stay runnable from an unpacked sdist
    for m in members:
        name = m.name.split("/", 1)[1]
        assert (m.uid, m.gid, m.uname, m.gname) == (0, 0, "root", "root"), m.name
        assert m.mtime == epoch, m.name
        assert m.mode == (0o755 if name in scripts else 0o644), (m.name, oct(m.mode))


def fake_cmake(tmp_path):
    """A cmake that configures for real but, instead of compiling, puts the installed module where
    the build would, and notes the build folder: the backend's own steps run as they are."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    real = subprocess.run(["sh", "-c", "command -v cmake"], check=True, capture_output=True, text=True).stdout.strip()
    (bin_dir / "cmake").write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import os, shutil, sys, time
        args = sys.argv[1:]
        if "--build" not in args:
            os.execv({real!r}, [{real!r}, *args])
        build = args[args.index("--build") + 1]
        with open({str(tmp_path / "builds.log")!r}, "a") as log:
            log.write(build + "\\n")
        time.sleep(1)
        module = os.path.join(build, "python", "tarnwick", "tarnwick.abi3.so")
        os.makedirs(os.path.dirname(module), exist_ok=True)
        shutil.copy({str(MODULE)!r}, module)
    """))
    (bin_dir / "cmake").chmod(0o755)
    return {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "TMPDIR": str(tmp_path)}


def test_two_wheel_builds_at_once_from_a_read_only_tree(sdist_tree, tmp_path):
    _, _, tree = sdist_tree
    before = tree_state(tree)
    env = {k: v for k, v in fake_cmake(tmp_path).items()}
    env["TARNWICK_BUILD_DIR"] = ""
    outs = [tmp_path / f"out{i}" for i in range(2)]
    for out in outs:
        out.mkdir()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        wheels = list(pool.map(lambda out: out / run_backend(tree, "build_wheel", out, env=env), outs))
    builds = (tmp_path / "builds.log").read_text().split()
    assert len(set(builds)) == 2
    for build in builds:
        assert pathlib.Path(build).parent == tmp_path and not pathlib.Path(build).exists()
    assert tree_state(tree) == before
    listings = []
    for wheel in wheels:
        with zipfile.ZipFile(wheel) as whl:
            listings.append(sorted(whl.namelist()))
            assert whl.read("tarnwick.abi3.so") == MODULE.read_bytes()
    assert listings[0] == listings[1] and "tarnwick.libs/libre2.so.9" in listings[0]


@pytest.mark.parametrize("path, wanted", [
    (None, []),                # the cmake on PATH is recent enough
    ("", ["cmake>=3.25"]),     # no cmake: the frontend installs it
])
def test_backend_asks_for_cmake_when_there_is_none(path, wanted):
    env = {} if path is None else {"PATH": path}
    assert run_backend(ROOT, "get_requires_for_build_wheel", env=env) == repr(wanted)
