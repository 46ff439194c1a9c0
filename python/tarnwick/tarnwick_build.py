"""Build backend of the tarnwick package (PEP 517), standard library only.

``pip install --no-build-isolation .`` calls it to build the extension module with CMake (a normal
release build in ``build/python``, kept between runs so that a rebuild only compiles what changed)
and to pack ``tarnwick.abi3.so`` into a wheel tagged for the stable ABI of CPython 3.11 and later.

``python tarnwick_build.py install-testing-module DIR`` builds the test-only module
``_tarnwick_testing`` in the same build tree and copies it into DIR (the test environment's
site-packages); it is never part of the wheel.
"""

import base64
import hashlib
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = ROOT / "build" / "python"
MODULE_FILE = "tarnwick.abi3.so"
TESTING_MODULE_FILE = "_tarnwick_testing.abi3.so"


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
    return "\n".join(lines) + "\n"


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: tarnwick_build\nRoot-Is-Purelib: false\nTag: {_wheel_tag()}\n"


def _build_module(target="tarnwick_python", module_file=MODULE_FILE):
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(BUILD_DIR),
        "-DCMAKE_BUILD_TYPE=Release", "-DTARNWICK_PYTHON=ON", "-DTARNWICK_TESTS=OFF", "-DTARNWICK_BENCH=OFF",
        f"-DPython3_EXECUTABLE={sys.executable}",
    ]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", target, "-j", jobs], check=True,
                   stdout=sys.stderr)
    return BUILD_DIR / "python" / "tarnwick" / module_file


def install_testing_module(directory):
    built = _build_module("tarnwick_python_testing", TESTING_MODULE_FILE)
    shutil.copy2(built, Path(directory) / TESTING_MODULE_FILE)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = Path(metadata_directory) / _dist_info_name()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata())
    (dist_info / "WHEEL").write_text(_wheel_file())
    return dist_info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_module().read_bytes()
    p = _project()
    wheel_name = f"{p['name']}-{p['version']}-{_wheel_tag()}.whl"
    dist_info = _dist_info_name()
    files = [
        (MODULE_FILE, module),
        (f"{dist_info}/METADATA", _metadata().encode()),
        (f"{dist_info}/WHEEL", _wheel_file().encode()),
    ]
    record = [_record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as whl:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name == MODULE_FILE else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(info, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    p = _project()
    base = f"{p['name']}-{p['version']}"
    tracked = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
    with tarfile.open(Path(sdist_directory) / f"{base}.tar.gz", "w:gz") as tar:
        for name in filter(None, tracked.decode().split("\0")):
            tar.add(ROOT / name, arcname=f"{base}/{name}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return f"{base}.tar.gz"


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "install-testing-module":
        sys.exit("usage: tarnwick_build.py install-testing-module DIR")
    install_testing_module(sys.argv[2])
