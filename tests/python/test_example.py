"""The README's example runs as written and writes its figure."""

import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "simulate_and_fit.py"


def test_simulate_and_fit(tmp_path):
    output = tmp_path / "figure.png"
    result = subprocess.run([sys.executable, str(EXAMPLE), "--spots", "60", "--output", str(output)],
                            capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "60 spots simulated" in result.stdout
    rows = {}
    for name in ["x [nm]", "y [nm]", "photons"]:
        match = re.search(r"^%s\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)$" % re.escape(name), result.stdout, re.M)
        assert match, name
        rows[name] = [float(v) for v in match.groups()]
    # Precision near the bound, small bias (60 spots: the spread itself is known to about 10 %).
    for bias, precision, bound, ratio in rows.values():
        assert 0.7 < ratio < 1.3 and abs(bias) < 0.5 * bound
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
