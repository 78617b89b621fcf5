"""The extension module imports from a plain venv and finds its core library by itself."""

import os
import pathlib
import subprocess
import sys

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


def test_run_path_is_relative_to_the_module():
    module = pathlib.Path(_korvane_py.__file__).read_bytes()
    assert b"$ORIGIN:$ORIGIN/../korvane_py.libs" in module
