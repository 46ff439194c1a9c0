"""Build backend of the tarnwick package (PEP 517), standard library only.

``pip install .`` or ``pip wheel .`` calls it to build the extension module with CMake (a release
build) and to pack ``tarnwick.abi3.so`` into a wheel tagged for the stable ABI of CPython 3.11 and
later. The module links fmt and the C++ runtime in; the shared libraries it needs beyond the C
library (RE2 and ISA-L, of which Debian ships no archive a shared object can take in) go into the
wheel as ``tarnwick.libs/``, found through the module's ``$ORIGIN`` run path. RE2's library needs
the system's C++ runtime (libstdc++ 11 or later), as every C++ program does.

Needed on the build machine: CMake 3.25 or later (from ``cmake`` on PATH, else the ``cmake``
package the backend asks for), a C++23 compiler and the packages scripts/setup.sh installs.

Each build configures and builds in a temporary folder of its own, so that builds at once do not
collide and a read-only source tree builds. A developer keeps a build tree between runs (only what
changed is compiled again) by naming it: the config setting ``build-dir`` (``pip install -C
build-dir=build/python .``) or the environment variable ``TARNWICK_BUILD_DIR``; a relative path is
taken from the source tree.

``python tarnwick_build.py install-testing-module DIR`` builds the test-only module
``_tarnwick_testing`` in the build tree ``TARNWICK_BUILD_DIR`` names and copies it into DIR (the
test environment's site-packages); it is never part of the wheel.
"""

import base64
import contextlib
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODULE_FILE = "tarnwick.abi3.so"
TESTING_MODULE_FILE = "_tarnwick_testing.abi3.so"
LIBS_DIR = "tarnwick.libs"
CMAKE_MINIMUM = (3, 25)
# What the wheel's module may need from the system: the C library's own parts and the loader.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                    "ld-linux-x86-64.so.2"}
# Never in an sdist: what builds, tests and editors leave in a tree without git.
SDIST_SKIPPED = {".git", "build", "dist", ".venv", "__pycache__", ".pytest_cache"}


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _dist_info_name():
    p = _project()
    return f"{p['name']}-{p['version']}.dist-info"


def _wheel_tag():
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp311-abi3-{platform}"


def _metadata():
    p = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {p['name']}",
        f"Version: {p['version']}",
        f"Summary: {p['description']}",
        f"Requires-Python: {p['requires-python']}",
    ]
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    return "\n".join(lines) + "\n"


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: tarnwick_build\nRoot-Is-Purelib: false\nTag: {_wheel_tag()}\n"


def _cmake_found():
    """Whether the cmake on PATH is recent enough to build the project."""
    try:
        out = subprocess.run(["cmake", "--version"], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return False
    found = re.search(r"(\d+)\.(\d+)", out)
    return bool(found) and tuple(map(int, found.groups())) >= CMAKE_MINIMUM


def _named_build_dir(config_settings):
    named = (config_settings or {}).get("build-dir") or os.environ.get("TARNWICK_BUILD_DIR")
    return ROOT / named if named else None


@contextlib.contextmanager
def _build_dir(config_settings):
    """The named build tree, kept; else a temporary one, removed afterwards."""
    named = _named_build_dir(config_settings)
    if named:
        yield named
        return
    with tempfile.TemporaryDirectory(prefix="tarnwick-build-") as temporary:
        yield Path(temporary)


def _build_module(build_dir, target="tarnwick_python", module_file=MODULE_FILE):
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(build_dir),
        "-DCMAKE_BUILD_TYPE=Release", "-DTARNWICK_PYTHON=ON", "-DTARNWICK_TESTS=OFF", "-DTARNWICK_BENCH=OFF",
        "-DTARNWICK_SELF_CONTAINED=ON", f"-DPython3_EXECUTABLE={sys.executable}",
    ]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", target, "-j", jobs], check=True,
                   stdout=sys.stderr)
    return build_dir / "python" / "tarnwick" / module_file


def needed_libraries(shared_object):
    """The NEEDED entries of a shared object's dynamic section, in order."""
    out = subprocess.run(["readelf", "-dW", str(shared_object)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def _bundled_libraries(module):
    """The libraries the module needs beyond the system's: (soname, resolved path) pairs."""
    out = subprocess.run(["ldd", str(module)], check=True, capture_output=True, text=True).stdout
    resolved = {}
    for line in out.splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        if arrow:
            resolved[name] = rest.split(" (")[0].strip()
    found = []
    for name in needed_libraries(module):
        if name in SYSTEM_LIBRARIES:
            continue
        if not resolved.get(name, "").startswith("/"):
            raise RuntimeError(f"the module needs {name}, which is not found")
        found.append((name, Path(resolved[name]).resolve()))
    return found


def _library_copyright(path):
    """The copyright file of the Debian package that holds a library, or None."""
    try:
        owner = subprocess.run(["dpkg-query", "-S", str(path)], check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    package = owner.stdout.split(":")[0]
    copyright_file = Path("/usr/share/doc") / package / "copyright"
    return copyright_file.read_bytes() if copyright_file.is_file() else None


def install_testing_module(directory):
    build_dir = _named_build_dir(None)
    if build_dir is None:
        sys.exit("install-testing-module: set TARNWICK_BUILD_DIR to the build tree of the installed module")
    built = _build_module(build_dir, "tarnwick_python_testing", TESTING_MODULE_FILE)
    shutil.copy2(built, Path(directory) / TESTING_MODULE_FILE)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return [] if _cmake_found() else [f"cmake>={CMAKE_MINIMUM[0]}.{CMAKE_MINIMUM[1]}"]


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = Path(metadata_directory) / _dist_info_name()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata())
    (dist_info / "WHEEL").write_text(_wheel_file())
    return dist_info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    dist_info = _dist_info_name()
    with _build_dir(config_settings) as build_dir:
        module = _build_module(build_dir)
        files = [(MODULE_FILE, module.read_bytes())]
        for name, path in _bundled_libraries(module):
            files.append((f"{LIBS_DIR}/{name}", path.read_bytes()))
            notice = _library_copyright(path)
            if notice is not None:
                files.append((f"{dist_info}/{LIBS_DIR}/{name}.copyright", notice))
    files += [
        (f"{dist_info}/METADATA", _metadata().encode()),
        (f"{dist_info}/WHEEL", _wheel_file().encode()),
    ]
    record = [_record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    p = _project()
    wheel_name = f"{p['name']}-{p['version']}-{_wheel_tag()}.whl"
    # Only the module and the libraries beside it are executable; their notices are text.
    shared_objects = {MODULE_FILE} | {name for name, _ in files if name.startswith(f"{LIBS_DIR}/")}
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as whl:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name in shared_objects else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(info, data)
    return wheel_name


def _source_files():
    """The files of the source tree, relative to it: git's list where there is a git checkout,
    else every file but what builds leave (an unpacked sdist, a tree exported without git)."""
    if (ROOT / ".git").exists():
        with contextlib.suppress(OSError, subprocess.CalledProcessError):
            tracked = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
            return sorted(filter(None, tracked.decode().split("\0")))
    found = []
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SDIST_SKIPPED)
        relative = Path(folder).relative_to(ROOT)
        found += [str(relative / f) for f in files if not (relative == Path(".") and f == "PKG-INFO")]
    return sorted(found)


def _source_date_epoch():
    """SOURCE_DATE_EPOCH as whole seconds, or None when it is unset or not a number."""
    value = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    return int(value) if value.isdigit() else None


def _sdist_member(name, path, epoch):
    """The tar entry of one source file, with nothing of the machine that packed it: owned by
    root, a whole-second time (SOURCE_DATE_EPOCH when it is set), and the mode only says
    whether it runs: scripts (a #! line and an execute bit) are 0755, every other file 0644."""
    st = path.stat()
    info = tarfile.TarInfo(name)
    info.size = st.st_size
    info.mtime = int(st.st_mtime) if epoch is None else epoch
    with path.open("rb") as f:
        runs = bool(st.st_mode & 0o111) and f.read(2) == b"#!"
    info.mode = 0o755 if runs else 0o644
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


def build_sdist(sdist_directory, config_settings=None):
    p = _project()
    base = f"{p['name']}-{p['version']}"
    epoch = _source_date_epoch()
    target = Path(sdist_directory) / f"{base}.tar.gz"
    # gzip's own header carries a time and a file name: the epoch (or 0) and none, so that two
    # packings of one tree are the same bytes.
    with target.open("wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch or 0) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name in _source_files():
            path = ROOT / name
            with path.open("rb") as data:
                tar.addfile(_sdist_member(f"{base}/{name}", path, epoch), data)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        info.mode = 0o644
        info.mtime = epoch or 0
        info.uname = info.gname = "root"
        tar.addfile(info, io.BytesIO(data))
    return target.name


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "install-testing-module":
        sys.exit("usage: tarnwick_build.py install-testing-module DIR")
    install_testing_module(sys.argv[2])
