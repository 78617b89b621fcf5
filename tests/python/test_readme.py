"""Every snippet of the README runs as written, and every command it shows is there.

Python snippets: each runs as a script of its own in a fresh interpreter, in an empty directory,
on at most two threads (OMP_THREAD_LIMIT). For some, the test then checks what the snippet
computed: the lines of CHECKS, listed under a text that only that snippet contains, run after it
in the same interpreter.

The C++ snippet: compiled with the README's own command line, in a directory that links src and
build from the checkout as they lie at its top, and run on a few spots.

Shell commands: those too slow or recursive to run here (the test script itself, the
benchmarks) are checked more cheaply, each as COMMANDS says; a command without an entry fails.
"""

import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"^```(\w+)\n(.*?)^```$", (ROOT / "README.md").read_text(), re.M | re.S)
PYTHON = [code for language, code in BLOCKS if language == "python"]
CPP = [code for language, code in BLOCKS if language == "cpp"]
SHELL = [line for language, code in BLOCKS if language == "sh" for line in code.splitlines() if line.strip()]
RELEASE = ROOT / "build" / "release"
TIMEOUT = 300
# Programs that are not Python run without the sanitizer runtime a sanitizer run preloads into
# the interpreter: the compiler and the shell would crash under it.
NATIVE_ENV = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}

CHECKS = {
    # Camera coordinates: the true positions again, and one bound per parameter and spot.
    "true_rc = ": """
assert np.abs(np.column_stack([row, col]) - true_rc).max() < 0.01
assert crlb.shape == (4, 3) and np.all((0.01 < crlb[:2] / p.PixelSizeX) & (crlb[:2] / p.PixelSizeX < 0.1))
# The same window untransposed: the column offset comes back in y.
rows_, cols_ = np.mgrid[0:9, 0:9]
spot = 10 + 2000 / (2 * np.pi * 1.1**2) * np.exp(-((rows_ - 4)**2 + (cols_ - 6)**2) / (2 * 1.1**2))
g = K.Fitter(K.doubleArray4D(spot[None, :, :, None]), K.doubleArray2D(np.ones((2, 1))), K.FitParams(), "cpu")
g.init()
g.update()
assert np.allclose(np.array(g.theta())[0, :2], [0, 160], atol=1)
""",
    # A count for every model: rows of the bounds, before any fit.
    "also_six = ": """
import numpy as np
def rows(model):
    q = K.FitParams(model)
    q.Excitation = K.ExcitationEnum.zstack
    q.K = 5
    f = K.Fitter(K.doubleArray4D(np.ones((1, 9, 9, 5))), K.doubleArray2D(np.ones((2, 1))), q, "cpu")
    return np.asarray(f.fisher_crlb()).shape
assert [rows(m) for m in (six, also_six, none)] == [(11, 1), (11, 1), (5, 1)]
""",
    # The z-stack: means within four standard errors of the truth, spreads near the bounds.
    "def zstack_params": """
assert ok.sum() >= 0.9 * n
fitted = theta[ok, :3]
bound = crlb[:3, ok].mean(axis=1)
assert np.all(np.abs(fitted.mean(axis=0) - [0, 0, z_true]) < 4 * bound / np.sqrt(ok.sum()))
assert np.all((0.7 < fitted.std(axis=0) / bound) & (fitted.std(axis=0) / bound < 1.4))
""",
    # List fields are copies; results are views that update, init and flip_z overwrite.
    "p.ZSpread[0] = 0": """
assert p.ZSpread == [0.0, 1000.0]
assert np.all(live[:, 0] != start[:, 0]) and not live.flags.writeable
fitted = np.array(f.theta())
f.init()
assert np.array_equal(live, start)
g = K.Fitter(K.doubleArray4D(spots.astype(float)), K.doubleArray2D(np.ones((2, 4))),
             K.FitParams(K.FitModelEnum(K.FitModelEnum.xyz)), "cpu")
g.init()
g.update()
z = np.asarray(g.theta())[:, 2]
kept = z.copy()
g.flip_z()
assert np.all(kept != 0) and np.array_equal(z, -kept)
""",
    # The coefficients before init give the z starts; after init every z starts at 0.
    "update_zernike_coefficients(gammas": """
def starts(coefficients_first):
    g = K.Fitter(K.doubleArray4D(spots), K.doubleArray2D(np.full((2, 3), 500.0)), p, "cpu")
    if coefficients_first:
        g.update_zernike_coefficients(gammas, K.aberrationArray1D(0))
    g.init()
    if not coefficients_first:
        g.update_zernike_coefficients(gammas, K.aberrationArray1D(0))
    return np.array(g.theta())
before, after = starts(True), starts(False)
assert np.array_equal(before[:, 7], [70.0] * 3) and np.array_equal(after[:, 7], [70.0] * 3)
assert before[0, 2] * before[2, 2] < 0 and abs(before[0, 2]) > 50 and abs(before[1, 2]) < 1e-6
assert np.array_equal(after[:, 2], [0.0] * 3)
assert np.all(np.array(f.convergence()))
""",
    # The OTF grid: every spot fitted; xy from its OTF as from the pupil model.
    "f.update_otfs(gammas.view()": """
assert np.all(np.asarray(f.convergence())) and np.asarray(cells).max() == 3
assert np.abs(off).max() < 1e-2
""",
    # The Fitter's lines went to the log, not to the snippet's standard output.
    "native_output_to(\"korvane.log\")": """
log = open("korvane.log").read()
assert "Created parallel CPU estimator with" in log and "spots processed: 20" in log and "Localization time" in log
assert np.asarray(f.convergence()).all()
""",
    "p.Varfit = p.ReadNoiseVariance": """
assert p.Varfit == 9.0 and p.ReadNoiseVariance == 9.0
""",
    "p.PupilSize = p.NA / p.Lambda": """
assert p.PupilSize == 1.40 / 600 and p.XRange == p.YRange == 360.0
""",
}


def marker_of(code):
    found = [marker for marker in CHECKS if marker in code]
    assert len(found) <= 1, found
    return found[0] if found else None


def run_snippet(index, directory):
    code = PYTHON[index]
    marker = marker_of(code)
    script = directory / f"snippet_{index}.py"
    script.write_text(code + ("\n# The test's checks of what the snippet computed.\n" + CHECKS[marker] if marker else ""))
    env = dict(os.environ, OMP_THREAD_LIMIT="2")
    try:
        result = subprocess.run([sys.executable, script.name], cwd=directory, env=env, capture_output=True,
                                text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return dict(returncode=None, stdout="", stderr=f"no end within {TIMEOUT} s")
    return dict(returncode=result.returncode, stdout=result.stdout, stderr=result.stderr)


@pytest.fixture(scope="module")
def snippet_runs(tmp_path_factory):
    # A few at a time: each fits on two threads.
    directories = [tmp_path_factory.mktemp(f"snippet{index}") for index in range(len(PYTHON))]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        return list(pool.map(run_snippet, range(len(PYTHON)), directories))


def test_every_check_names_one_snippet():
    assert len(PYTHON) >= len(CHECKS)
    for marker in CHECKS:
        assert sum(marker in code for code in PYTHON) == 1, marker


@pytest.mark.parametrize("index", range(len(PYTHON)))
def test_python_snippet_runs(snippet_runs, index):
    outcome = snippet_runs[index]
    assert outcome["returncode"] == 0, f"snippet {index}:\n{PYTHON[index]}\n{outcome['stderr']}"


def test_the_fitters_lines_can_be_sent_elsewhere(snippet_runs):
    index = next(i for i, code in enumerate(PYTHON) if "def native_output_to" in code)
    outcome = snippet_runs[index]
    assert "of 20 converged" in outcome["stdout"] and "spots processed" not in outcome["stdout"]


# --- the native program -------------------------------------------------------------------------

def gaussian_spots(offsets, mx=9):
    """Spots (n, mx, mx, 1) centred at offsets (n, 2) in pixels from the window centre, along x and y."""
    x, y = np.meshgrid(np.arange(mx) - (mx - 1) / 2, np.arange(mx) - (mx - 1) / 2, indexing="ij")
    blobs = [10 + 2000 / (2 * np.pi * 1.1**2) * np.exp(-((x - a)**2 + (y - b)**2) / (2 * 1.1**2)) for a, b in offsets]
    return np.stack(blobs)[..., None]


def test_native_snippet_builds_with_the_readme_command_and_fits(tmp_path):
    assert len(CPP) == 1
    compile_lines = [line for line in SHELL if line.startswith("g++ ")]
    assert len(compile_lines) == 1
    if shutil.which("g++") is None or not (RELEASE / "libKorvaneCore_lib.so").exists():
        pytest.skip("needs g++ and the Release build of the core library")
    (tmp_path / "src").symlink_to(ROOT / "src")
    (tmp_path / "build").symlink_to(ROOT / "build")
    (tmp_path / "my_fit.cpp").write_text(CPP[0])
    built = subprocess.run(["bash", "-c", compile_lines[0]], cwd=tmp_path, capture_output=True, text=True,
                           env=NATIVE_ENV)
    assert built.returncode == 0, built.stderr

    offsets = np.array([[0.3, -0.2], [-1.0, 0.5], [0.0, 0.0], [1.25, 1.5]])
    (tmp_path / "config.yaml").write_text("fitmodel: xy\nNumThreads: 2\n")
    gaussian_spots(offsets).tofile(tmp_path / "spots.raw")
    np.full((2, len(offsets)), 100.0).tofile(tmp_path / "positions.raw")
    ran = subprocess.run([str(tmp_path / "my_fit")], cwd=tmp_path, capture_output=True, text=True, timeout=TIMEOUT,
                         env=NATIVE_ENV)
    assert ran.returncode == 0, ran.stderr
    theta = np.fromfile(tmp_path / "theta.raw").reshape(len(offsets), 4)
    crlb = np.fromfile(tmp_path / "crlb.raw").reshape(4, len(offsets))
    assert np.abs(theta[:, :2] - 80 * offsets).max() < 1
    assert np.all(crlb > 0)


# --- the shell commands -------------------------------------------------------------------------

def syntax_of(path):
    """A script that runs everything, or runs for long: its shell syntax only."""
    return lambda: subprocess.run(["bash", "-n", str(ROOT / path)], check=True, env=NATIVE_ENV)


def python_script(path, *arguments, expect=""):
    def check():
        result = subprocess.run([sys.executable, str(ROOT / path), *arguments], cwd=ROOT, capture_output=True,
                                text=True, timeout=TIMEOUT, env=dict(os.environ, OMP_THREAD_LIMIT="2"))
        assert result.returncode == 0, result.stderr
        assert expect in result.stdout
    return check


def bench_summary():
    program = RELEASE / "benchmarks" / "bench_summary"
    if not program.exists():
        pytest.skip("needs the Release build of the benchmarks")
    # The quick mode: a hundredth of the spots, one run.
    result = subprocess.run([str(program), "--scale", "0.01", "--runs", "1"], capture_output=True, text=True,
                            timeout=TIMEOUT, env=dict(NATIVE_ENV, OMP_THREAD_LIMIT="2"))
    assert result.returncode == 0, result.stderr
    assert "xyz_aberrations" in result.stdout and "fitting speed-up" in result.stdout


COMMANDS = {
    "bash scripts/test.sh": syntax_of("scripts/test.sh"),
    "bash scripts/tsan.sh": syntax_of("scripts/tsan.sh"),
    # Run in full by test_example.py.
    ".venv/bin/python examples/simulate_and_fit.py": python_script("examples/simulate_and_fit.py", "--help",
                                                                   expect="--spots"),
    "build/release/benchmarks/bench_summary": bench_summary,
    ".venv/bin/python benchmarks/accuracy.py": python_script("benchmarks/accuracy.py", "--spots", "20", "--models",
                                                             "xy", expect="photons"),
    # Even its quick mode takes minutes.
    ".venv/bin/python benchmarks/model_figures.py": python_script("benchmarks/model_figures.py", "--help",
                                                                  expect="--quick"),
}


def test_every_shell_command_has_a_check():
    unknown = [line for line in SHELL if line not in COMMANDS and not line.startswith("g++ ")]
    assert not unknown
    for command in COMMANDS:
        assert command in SHELL, command


# Scripts the text names as the runs behind its figures: each is there and starts.
NAMED_SCRIPTS = sorted(set(re.findall(r"benchmarks/\w+\.py", (ROOT / "README.md").read_text())))


@pytest.mark.parametrize("script", NAMED_SCRIPTS)
def test_named_script_starts(script):
    python_script(script, "--help", expect="usage")()


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_shell_command(command):
    COMMANDS[command]()
