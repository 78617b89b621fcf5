"""Hostile input through the Python API: broken pixels, empty and negative windows, spot stacks of
the wrong shape, region positions outside the frame and absurd configuration values. Each case
runs in a process of its own with a time limit, so that a crash or a hang is seen as such; each
must end in a Python exception or in a fit whose broken spots are flagged (not converged, and
listed by get_outliers)."""

import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 120

# The child: builds the case, runs init and update, and prints one JSON line with the outcome.
CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import _korvane_py as K

    T = K.FitModelEnum.Types
    SIX_ORDERS = np.array([(2, -2, 0), (2, 0, 0), (2, 2, 0), (3, -1, 0), (3, 1, 0), (4, 0, 0)], float)

    def blobs(n=6, mx=9, my=9, mz=1, seed=1):
        rng = np.random.default_rng(seed)
        x, y = np.meshgrid(np.arange(mx), np.arange(my), indexing="ij")
        spots = np.empty((n, mx, my, mz))
        for i in range(n):
            cx, cy = (mx - 1) / 2 + rng.uniform(-0.5, 0.5, 2)
            g = np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * 1.3**2))
            spots[i] = (5 + 2000 * g / g.sum())[:, :, None]
        return rng.poisson(spots).astype(float)

    def regions(n=6):
        return np.vstack([np.arange(1, n + 1) * 7.0, np.arange(1, n + 1) * 5.0])

    def params(model=T.xy, naberr=0, **fields):
        p = K.FitParams(K.FitModelEnum(model, naberr))
        p.NumThreads = 2
        for name, value in fields.items():
            setattr(p, name, value)
        return p

    def fit(p, spots, roi=None):
        roi = regions(len(spots)) if roi is None else roi
        f = K.Fitter(K.doubleArray4D(spots), K.doubleArray2D(roi), p, "cpu")
        f.init()
        f.update()
        return f

    def report(f, **extra):
        theta = np.asarray(f.theta())
        photons = 3 if case.get("model", "xy").startswith("xyz") else 2
        return dict(converged=np.asarray(f.convergence()).tolist(), outliers=list(f.get_outliers()),
                    photons=[float(v) for v in theta[:, photons]], **extra)

    case = json.loads(sys.argv[1])
    try:
        kind = case["kind"]
        if kind == "pixels":
            spots = blobs(mz=case.get("slices", 1))
            for spot, pixel, value in case["edits"]:
                if pixel is None:
                    spots[spot] = value if value != "negate" else -spots[spot]
                else:
                    spots[spot][tuple(pixel)] = value
            fields = {}
            if case.get("slices", 1) > 1:
                fields = dict(Excitation=K.ExcitationEnum.zstack, K=case["slices"])
            result = report(fit(params(getattr(T, case.get("model", "xy")), **fields), spots))
        elif kind == "shape":
            spots = np.full(case["shape"], 5.0)
            result = report(fit(params(), spots, regions(case["shape"][0])))
        elif kind == "rank3":
            K.doubleArray4D(np.full((6, 9, 9), 5.0))
            result = {}
        elif kind == "roi":
            roi = regions()
            for row, column, value in case["edits"]:
                roi[row, column] = value
            if case.get("extra_row"):
                roi = np.vstack([roi, roi[0]])
            roi = roi[:, : case.get("columns", 6)]
            p = params(T.xy_constaberrations, 6, FlagOTF=True, OTFGridSizeX=2, OTFGridSizeY=2)
            f = K.Fitter(K.doubleArray4D(blobs()), K.doubleArray2D(roi), p, "cpu")
            f.init()
            # The region positions enter the field-dependent aberrations and the OTF grid.
            f.update_zernike_coefficients(K.doubleArray1D(np.linspace(0, 12, 13)), K.aberrationArray1D(SIX_ORDERS))
            f.update()
            result = report(f)
        elif kind == "config":
            model = getattr(T, case.get("model", "xy"))
            p = params(model, 6 if case.get("model", "xy").endswith("aberrations") else 0)
            for name, value in case["fields"].items():
                setattr(p, name, float("nan") if value == "nan" else value)
            shape = (6, max(p.Mx, 0), max(p.My, 0), max(p.Mz, 0))
            spots = blobs() if shape == (6, 9, 9, 1) else np.full(shape, 20.0)
            f = K.Fitter(K.doubleArray4D(spots), K.doubleArray2D(regions()), p, "cpu")
            f.init()
            if p.FlagOTF:
                f.update_zernike_coefficients(K.doubleArray1D(np.linspace(0, 12, 13)),
                                              K.aberrationArray1D(SIX_ORDERS))
            f.update()
            result = report(f)
        print(json.dumps(dict(result=result)))
    except Exception as error:  # the outcome under test
        print(json.dumps(dict(exception=type(error).__name__, message=str(error))))
    """
)


def run_case(case):
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True, text=True,
                              timeout=TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        return dict(hang=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    outcome = json.loads(lines[-1]) if done.returncode == 0 and lines else {}
    outcome["returncode"] = done.returncode
    outcome["stderr"] = done.stderr[-2000:]
    return outcome


GOOD = [0, 3, 4, 5]  # spots left intact in the pixel cases

PIXEL_CASES = {
    "nan": [(1, [4, 4, 0], "nan"), (2, None, float("nan"))],
    "inf": [(1, [4, 4, 0], float("inf")), (2, None, float("inf"))],
    "minus_inf": [(1, [4, 4, 0], -float("inf")), (2, [0, 0, 0], -float("inf"))],
    "overflowing": [(1, [4, 4, 0], 1e308), (2, None, 1e308)],
}

# Windows without signal and negated windows: flagged, or fitted as windows without an emitter.
EMPTY_CASES = {
    "zero": [(1, None, 0.0), (2, None, 0.0)],
    "negative": [(1, None, "negate"), (2, None, -3.0)],
}

SHAPE_CASES = {
    "smaller_window": (6, 7, 7, 1),
    "larger_window": (6, 11, 11, 1),
    "rectangular_window": (6, 9, 7, 1),
    "extra_slices": (6, 9, 9, 3),
    "no_slices": (6, 9, 9, 0),
    "empty_window": (6, 0, 0, 1),
    "no_spots": (0, 9, 9, 1),
}

ROI_CASES = {
    "negative": dict(edits=[(0, 1, -500.0)]),
    "beyond_frame": dict(edits=[(1, 2, 1e12)]),
    "nan": dict(edits=[(0, 3, float("nan"))]),
    "inf": dict(edits=[(1, 4, -float("inf"))]),
    "three_rows": dict(edits=[], extra_row=True),
    "one_column_short": dict(edits=[], columns=5),
}

# Configuration values that the core refuses: (fields, model, exception type).
REFUSED_CONFIG = {
    "NumThreads_0": ({"NumThreads": 0}, "xy", "RuntimeError"),
    "NumThreads_negative": ({"NumThreads": -3}, "xy", "RuntimeError"),
    "NiterMax_minus_1": ({"NiterMax": -1}, "xy", "RuntimeError"),
    "NiterMax_too_large": ({"NiterMax": 2**31 - 1}, "xy", "MemoryError"),
    "Mx_0": ({"Mx": 0}, "xy", "RuntimeError"),
    "My_0": ({"My": 0}, "xy", "RuntimeError"),
    "Mx_negative": ({"Mx": -2}, "xy", "RuntimeError"),
    "Mx_1": ({"Mx": 1}, "xy", "RuntimeError"),
    "Mx_not_My": ({"Mx": 5}, "xy", "RuntimeError"),
    # A pupil grid too coarse for the window, and optics that have no physical meaning.
    "NPupil_negative": ({"NPupil": -5}, "xy", "RuntimeError"),
    "NPupil_0": ({"NPupil": 0}, "xy", "RuntimeError"),
    "Varfit_negative": ({"Varfit": -5.0}, "xy", "RuntimeError"),
    "NA_0": ({"NA": 0.0}, "xy", "RuntimeError"),
    "NA_nan": ({"NA": "nan"}, "xy", "RuntimeError"),
    "Lambda_0": ({"Lambda": 0.0}, "xy", "RuntimeError"),
    "RefMed_0": ({"RefMed": 0.0}, "xy", "RuntimeError"),
    "K_0": ({"K": 0}, "xyz", "RuntimeError"),
    # The stack (extent 0) does not match a window of -1 slices.
    "K_negative": ({"K": -1}, "xyz", "RuntimeError"),
    "OTFGridSizeX_0": ({"FlagOTF": True, "OTFGridSizeX": 0}, "xy_constaberrations", "RuntimeError"),
    "Notfx_0": ({"FlagOTF": True, "OTFGridSizeX": 1, "OTFGridSizeY": 1, "Notfx": 0}, "xy_constaberrations",
                "RuntimeError"),
    "Notfx_negative": ({"FlagOTF": True, "Notfx": -1}, "xy_constaberrations", "MemoryError"),
    "Mpsfx_0": ({"FlagOTF": True, "OTFGridSizeX": 1, "OTFGridSizeY": 1, "Mpsfx": 0}, "xy_constaberrations",
                "RuntimeError"),
}

# Configuration values that leave no fit standing: every spot comes back not converged.
UNFITTABLE_CONFIG = {
    "NiterMax_0": ({"NiterMax": 0}, "xy"),
    "Tollim_nan": ({"Tollim": "nan"}, "xy"),
    "ZSpread_reversed": ({"ZSpread": [1000.0, -1000.0]}, "xyz"),
}

CASES = {}
for name, edits in {**PIXEL_CASES, **EMPTY_CASES}.items():
    CASES[f"pixels_{name}"] = dict(kind="pixels", edits=edits)
    CASES[f"pixels_{name}_zstack"] = dict(kind="pixels", edits=edits, model="xyz", slices=5)
for name, shape in SHAPE_CASES.items():
    CASES[f"shape_{name}"] = dict(kind="shape", shape=shape)
CASES["shape_rank3"] = dict(kind="rank3")
for name, case in ROI_CASES.items():
    CASES[f"roi_{name}"] = dict(kind="roi", **case)
for name, (fields, model, _) in REFUSED_CONFIG.items():
    CASES[f"config_{name}"] = dict(kind="config", fields=fields, model=model)
for name, (fields, model) in UNFITTABLE_CONFIG.items():
    CASES[f"config_{name}"] = dict(kind="config", fields=fields, model=model)


@pytest.fixture(scope="module")
def outcomes():
    # Every case at once, a few processes at a time (each fits on two threads).
    workers = max(1, (os.cpu_count() or 2) // 2)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {name: pool.submit(run_case, case) for name, case in CASES.items()}
        return {name: future.result() for name, future in futures.items()}


def outcome_of(outcomes, name):
    outcome = outcomes[name]
    assert not outcome.get("hang"), f"{name}: no result within {TIMEOUT} s"
    assert outcome["returncode"] == 0, f"{name}: the process ended with {outcome['returncode']}:\n{outcome['stderr']}"
    return outcome


def assert_flagged(result, spots):
    for spot in spots:
        assert not result["converged"][spot], spot
        assert spot in result["outliers"], spot


@pytest.mark.parametrize("slices", [1, 5])
@pytest.mark.parametrize("name", sorted(PIXEL_CASES))
def test_broken_pixels_flag_their_spots(outcomes, name, slices):
    outcome = outcome_of(outcomes, f"pixels_{name}" + ("_zstack" if slices > 1 else ""))
    result = outcome["result"]
    assert_flagged(result, [1, 2])
    for spot in GOOD:
        assert result["converged"][spot], spot


@pytest.mark.parametrize("slices", [1, 5])
@pytest.mark.parametrize("name", sorted(EMPTY_CASES))
def test_windows_without_signal_are_flagged_or_fitted_empty(outcomes, name, slices):
    # A window of zeros, or of negative counts, is fitted from a Hessian that vanishes (or has the
    # wrong sign): the first step leaves the merit unchanged, which counts as convergence. The
    # estimate is then a window without emitter (less than one photon); a z-stack window gives a
    # negative photon start, whose empty limits flag the spot.
    outcome = outcome_of(outcomes, f"pixels_{name}" + ("_zstack" if slices > 1 else ""))
    result = outcome["result"]
    for spot in [1, 2]:
        flagged = not result["converged"][spot] and spot in result["outliers"]
        assert flagged or 0 <= result["photons"][spot] < 1, (spot, result)
    if slices > 1:
        assert_flagged(result, [1, 2])
    for spot in GOOD:
        assert result["converged"][spot], spot


@pytest.mark.parametrize("name", sorted(SHAPE_CASES) + ["rank3"])
def test_spot_stacks_of_the_wrong_shape_are_refused(outcomes, name):
    outcome = outcome_of(outcomes, f"shape_{name}")
    assert outcome.get("exception") == "RuntimeError", outcome
    if name == "no_spots":
        assert outcome["message"] == "Spots are not initialized"
    elif name == "rank3":
        assert "4 dimensional" in outcome["message"]
    else:
        # Refused by the constructor, before any estimator is built.
        assert outcome["message"].startswith("assertion failed: _spots.shape() == shape(num_spots(), _params.Mx, "
                                             "_params.My, _params.Mz) (Fitter.cpp:")
        assert outcome["message"].endswith(":Fitter)")


@pytest.mark.parametrize("name", sorted(ROI_CASES))
def test_region_positions_outside_the_frame_are_refused_by_the_otf_grid(outcomes, name):
    outcome = outcome_of(outcomes, f"roi_{name}")
    assert outcome.get("exception") == "RuntimeError", outcome
    if name in ("three_rows", "one_column_short"):
        assert outcome["message"].startswith("spot positions must have 2 rows and one column per spot")
    else:
        assert "lies outside the OTF grid" in outcome["message"]


@pytest.mark.parametrize("name", sorted(REFUSED_CONFIG))
def test_absurd_configuration_values_are_refused(outcomes, name):
    outcome = outcome_of(outcomes, f"config_{name}")
    assert outcome.get("exception") == REFUSED_CONFIG[name][2], outcome


@pytest.mark.parametrize("name", sorted(UNFITTABLE_CONFIG))
def test_configurations_without_a_model_flag_every_spot(outcomes, name):
    outcome = outcome_of(outcomes, f"config_{name}")
    assert "result" in outcome, outcome
    result = outcome["result"]
    assert not any(result["converged"]), result
    assert result["outliers"] == list(range(6))
