"""The README's example runs as written and writes its figure."""

import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "simulate_and_fit.py"


def run_example(tmp_path, *arguments):
    return subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path)


def test_simulate_and_fit(tmp_path):
    output = tmp_path / "figure.png"
    result = run_example(tmp_path, "--spots", "60", "--output", str(output))
    assert result.returncode == 0, result.stderr
    assert re.search(r"^60 spots simulated, \d+ converged, (no outliers; statistics over all 60|"
                     r"\d+ outliers?; statistics over the \d+ others?)$", result.stdout, re.M), result.stdout
    rows = {}
    for name in ["x [nm]", "y [nm]", "photons"]:
        match = re.search(r"^%s\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)$" % re.escape(name), result.stdout, re.M)
        assert match, name
        rows[name] = [float(v) for v in match.groups()]
    # Precision near the bound, small bias (60 spots: the spread itself is known to about 10 %).
    for bias, precision, bound, ratio in rows.values():
        assert 0.7 < ratio < 1.3 and abs(bias) < 0.5 * bound
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("spots, message", [
    ("0", "at least 2 spots are needed to measure a precision, got 0"),
    ("1", "at least 2 spots are needed to measure a precision, got 1"),
    ("many", "expected a whole number of spots, got 'many'"),
])
def test_spot_counts_without_a_precision_are_refused_with_a_message(tmp_path, spots, message):
    result = run_example(tmp_path, "--spots", spots, "--output", str(tmp_path / "figure.png"))
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stderr.endswith(f"error: argument --spots: {message}\n"), result.stderr
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "figure.png").exists()


def test_the_summary_says_which_spots_the_statistics_cover():
    spec = importlib.util.spec_from_file_location("simulate_and_fit", EXAMPLE)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    cases = [
        ((400, 400, 0, 400), "400 spots simulated, 400 converged, no outliers; statistics over all 400"),
        ((400, 398, 3, 397), "400 spots simulated, 398 converged, 3 outliers; statistics over the 397 others"),
        ((400, 400, 1, 399), "400 spots simulated, 400 converged, 1 outlier; statistics over the 399 others"),
        ((2, 2, 1, 1), "2 spots simulated, 2 converged, 1 outlier; statistics over the 1 other"),
    ]
    for arguments, line in cases:
        assert example.summary(*arguments) == line
