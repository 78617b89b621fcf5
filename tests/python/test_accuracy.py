"""A reduced run of benchmarks/accuracy.py: Poisson spots drawn from the model at random true
parameters, fitted through the Python API, against the Cramer-Rao bound at the truth. With a few
hundred spots the spread over the bound is known to within about 4 % (one standard deviation),
so x and y must lie within [0.9, 1.1] and the biases within 0.2 bounds."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "benchmarks"))
import accuracy  # noqa: E402


@pytest.mark.parametrize("model, spots, positions", [("xy", 400, ["x", "y"]), ("xyz", 300, ["x", "y", "z"])])
def test_fits_reach_the_cramer_rao_bound(capfd, model, spots, positions):
    result = accuracy.evaluate(model, spots, seed=3, threads=2)
    capfd.readouterr()
    assert result["converged"] > 0.97
    for name in positions:
        row = result["rows"][name]
        assert 0.9 <= row["spread"] <= 1.1, (name, row)
        assert abs(row["bias"]) < 0.2, (name, row)
