"""The extension module imports from a plain venv and finds its core library by itself."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import _korvane_py


def test_module_docstring():
    assert _korvane_py.__doc__ == "korvane python bindings"


def test_import_needs_no_library_path():
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    result = subprocess.run(
        [sys.executable, "-c", "import _korvane_py; print(_korvane_py.__file__)"],
        env=env, capture_output=True, text=True, check=True)
    module = pathlib.Path(result.stdout.strip())
    assert (module.parent / "libKorvaneCore_lib.so").exists()


def test_missing_core_library_fails_the_import(tmp_path):
    shutil.copy(_korvane_py.__file__, tmp_path)
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    code = f"import sys; sys.path.insert(0, {str(tmp_path)!r})\ntry:\n import _korvane_py\n" \
           "except ImportError as error:\n print(error)"
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert "libKorvaneCore_lib.so: cannot open shared object file" in result.stdout


def test_run_path_is_relative_to_the_module():
    module = pathlib.Path(_korvane_py.__file__).read_bytes()
    assert b"$ORIGIN:$ORIGIN/../korvane_py.libs" in module


def test_needed_libraries():
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("needs readelf")
    dynamic = subprocess.run([readelf, "-d", _korvane_py.__file__], capture_output=True, text=True,
                             check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    assert sorted(needed) == sorted(["libKorvaneCore_lib.so", "libstdc++.so.6", "libgcc_s.so.1",
                                     "libc.so.6", "ld-linux-x86-64.so.2"])
    assert re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.+)\]", dynamic) == ["$ORIGIN:$ORIGIN/../korvane_py.libs"]
    symbols = subprocess.run(["nm", "-D", "--defined-only", _korvane_py.__file__], capture_output=True,
                             text=True, check=True).stdout
    assert [line.split()[-1] for line in symbols.splitlines() if line.split()[1] == "T"] == ["PyInit__korvane_py"]
