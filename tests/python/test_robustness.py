"""Hostile input through the Python API: broken pixels, empty and negative windows, spot stacks of
the wrong shape, region positions outside the frame, absurd configuration values and calls that
the classes must refuse. Each case runs in a process of its own with a time limit, so that a
crash or a hang is seen as such; each must end in a Python exception or in a fit whose broken
spots are flagged (not converged, and listed by get_outliers), or, for pixels below -Varfit, in a
fit that takes them as -Varfit."""

import concurrent.futures
import json
import math
import os
import re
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

    def fit_otf(p, spots, roi=None):
        # The OTF grid of the field-dependent aberrations, then the fit from it.
        roi = regions(len(spots)) if roi is None else roi
        f = K.Fitter(K.doubleArray4D(spots), K.doubleArray2D(roi), p, "cpu")
        f.init()
        f.update_zernike_coefficients(K.doubleArray1D(np.linspace(0, 12, 13)), K.aberrationArray1D(SIX_ORDERS))
        f.update()
        return f

    def model_spots(p, n=6, seed=3):
        # Spots drawn from the model: Poisson counts of the expected counts one step away from
        # the starting values of blobs.
        steps = p.NiterMax
        p.NiterMax = 1
        counts = np.asarray(fit(p, blobs(n=n, mz=p.Mz)).mu())
        p.NiterMax = steps
        return np.random.default_rng(seed).poisson(counts).astype(float)

    def theta_of_fit(threads):
        # Module level, so that a pool can send it to its workers.
        return np.asarray(fit(params(NumThreads=threads), blobs()).theta()).tobytes()

    def report(f, **extra):
        theta = np.asarray(f.theta())
        photons = 3 if case.get("model", "xy").startswith("xyz") else 2
        return dict(converged=np.asarray(f.convergence()).tolist(), outliers=list(f.get_outliers()),
                    photons=[float(v) for v in theta[:, photons]], **extra)

    def orders(n, m):
        # The first of the six orders replaced.
        rows = [list(row) for row in K.FitParams().AberrationOrders]
        rows[0] = [n, m]
        return rows

    def uninitialised(cls, calls, buffer):
        # Every member of an instance that __init__ never reached, with what it raised.
        obj = cls.__new__(cls)
        raised = {}
        for name, args in calls.items():
            try:
                member = getattr(obj, name)
                if args is not None:
                    member(*args)
                raised[name] = "nothing"
            except Exception as error:
                raised[name] = f"{type(error).__name__}: {error}"
        if buffer:
            try:
                memoryview(obj)
                raised["buffer"] = "nothing"
            except Exception as error:
                raised["buffer"] = f"{type(error).__name__}: {error.__cause__}"
        return raised

    case = json.loads(sys.argv[1])
    try:
        kind = case["kind"]
        if kind == "code":
            scope = dict(globals())
            exec(case["code"], scope)
            result = scope.get("result", {})
        elif kind == "pixels":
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


def sanitizer_runtime():
    """The sanitizer whose runtime this process has loaded (preloaded, or with a module built with
    it), or None."""
    import _korvane_py  # noqa: F401  (a sanitized build brings its runtime along)

    with open("/proc/self/maps") as maps:
        loaded = re.search(r"lib(tsan|asan)\b|clang_rt\.(tsan|asan)", maps.read())
    if not loaded:
        return None
    return "ThreadSanitizer" if "tsan" in loaded.group(0) else "AddressSanitizer"


SANITIZER = sanitizer_runtime()


def skip_reason(case):
    # A sanitizer's runtime maps terabytes of address space for itself (shadow memory, its own
    # tables): under a limit of a few GB the child fails to start or to allocate.
    if SANITIZER and "RLIMIT_AS" in case.get("code", ""):
        return (f"the case sets an address-space limit, far below what the {SANITIZER} runtime maps for "
                "itself: the child cannot run under it")
    return None


def run_case(case):
    if skip_reason(case):
        return dict(skipped=skip_reason(case))
    env = dict(os.environ, **case.get("env", {}))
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
    outcome["final_merit"] = [line for line in done.stdout.splitlines() if line.startswith("Final merit:")]
    outcome["created"] = [line for line in done.stdout.splitlines() if line.startswith("Created parallel CPU")]
    return outcome


GOOD = [0, 3, 4, 5]  # spots left intact in the pixel cases

PIXEL_CASES = {
    "nan": [(1, [4, 4, 0], "nan"), (2, None, float("nan"))],
    "inf": [(1, [4, 4, 0], float("inf")), (2, None, float("inf"))],
    "minus_inf": [(1, [4, 4, 0], -float("inf")), (2, [0, 0, 0], -float("inf"))],
    "overflowing": [(1, [4, 4, 0], 1e308), (2, None, 1e308)],
}

# Counts below -Varfit (0 here) enter the likelihood as -Varfit, and the starts of these windows
# do not depend on them: the spots fit as the same spots with those pixels at 0 ("at_zero").
LOW_PIXEL_CASES = {
    "minus_five": [(1, [4, 4, 0], -5.0), (2, [0, 0, 0], -1e300)],
    "at_zero": [(1, [4, 4, 0], 0.0), (2, [0, 0, 0], 0.0)],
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
    # Notfy differs from Notfx.
    "Notfx_negative": ({"FlagOTF": True, "Notfx": -1}, "xy_constaberrations", "RuntimeError"),
    "Notfx_Notfy_negative": ({"FlagOTF": True, "Notfx": -1, "Notfy": -1}, "xy_constaberrations", "MemoryError"),
    "Mpsfx_0": ({"FlagOTF": True, "OTFGridSizeX": 1, "OTFGridSizeY": 1, "Mpsfx": 0}, "xy_constaberrations",
                "RuntimeError"),
}

# Configuration values that leave no fit standing: every spot comes back not converged.
UNFITTABLE_CONFIG = {
    "NiterMax_0": ({"NiterMax": 0}, "xy"),
    "Tollim_nan": ({"Tollim": "nan"}, "xy"),
    "ZSpread_reversed": ({"ZSpread": [1000.0, -1000.0]}, "xyz"),
}

# Hostile calls of the classes, each with the outcome it must give: an exception type and the
# start of its message; ("flags", spots) for a fit that flags exactly those spots and converges
# the others; or ("uninitialised", None) for the members of an instance that __init__ never
# reached, which must all raise. The code runs in the child; a fit sets result = report(...).
STACK = "K.doubleArray4D(blobs()), K.doubleArray2D(regions())"
# Beyond the int range the Fitter refuses an order before the pupil grid's bound is looked at.
BEYOND_INT = "AberrationOrders entries must be finite and within the int range"
ORDERS = {"inf": ("float('inf'), 0", BEYOND_INT), "1e300": ("1e300, 0", BEYOND_INT), "1e30": ("1e30, 0", BEYOND_INT),
          "2_32": ("2**32, 0", BEYOND_INT), "2_31_minus_1": ("2**31 - 1, 0", "invalid Zernike order (2147483647, 0)"),
          "1073741822": ("1073741822, 0", "invalid Zernike order (1073741822, 0)"),
          "3000_3000": ("3000, 3000", "invalid Zernike order (3000, 3000): a pupil grid of 56 samples per side")}
OPTICS = {
    "NA_negative": ("NA=-1.33", "NA must be finite and positive, got -1.33"),
    "NA_above_RefImm": ("NA=1.6", "NA must not exceed RefImm (1.52), got 1.6"),
    "Lambda_negative": ("Lambda=-550.0", "Lambda must be finite and positive, got -550"),
    "RefMed_negative": ("RefMed=-1.33", "RefMed must be finite and positive, got -1.33"),
    "RefCov_inf": ("RefCov=float('inf')", "RefCov must be finite and positive, got inf"),
    "RefImm_nan": ("RefImm=float('nan')", "RefImm must be finite and positive, got nan"),
    "RefImmNom_0": ("RefImmNom=0.0", "RefImmNom must be finite and positive, got 0"),
    "PixelSizeX_0": ("PixelSizeX=0.0", "PixelSizeX must be finite and positive, got 0"),
    "PixelSizeY_negative": ("PixelSizeY=-80.0", "PixelSizeY must be finite and positive, got -80"),
    "PupilSize_negative": ("PupilSize=-0.0024", "PupilSize must be finite and positive, got -0.0024"),
    "XRange_negative": ("XRange=-360.0", "XRange must be finite and positive, got -360"),
    "YRange_0": ("YRange=0.0", "YRange must be finite and positive, got 0"),
    "ReadNoiseVariance_negative": ("ReadNoiseVariance=-1.0", "ReadNoiseVariance must be finite and not negative"),
    "NPupil_1": ("NPupil=1", "NPupil must be at least 4 so that the modelled PSF does not repeat within the window"),
}
ELEMENTS = {"bool": "True", "int": "1", "double": "1.0", "complex": "1j", "aberration": "K.Aberration()"}
ARRAY_CLASSES = [("aberration", 1), ("bool", 1), ("int", 1), ("double", 1), ("double", 2), ("double", 4),
                 ("complex", 4)]
FITTER_CALLS = ("{'params': (), 'spots': (), 'num_spots': (), 'init': (), 'flip_z': (), 'update': (), "
                "'get_outliers': (), 'update_zernike_coefficients': (K.doubleArray1D(13), K.aberrationArray1D(1)), "
                "'theta': (), 'theta_params_only': (), 'num_iters': (), 'mu': (), 'dmudtheta': (), "
                "'convergence': (), 'fisher_crlb': (), 'update_otfs': (K.doubleArray1D(13).view(), "
                "K.aberrationArray1D(1), K.complexArray4D(1, 1, 1, 1), K.intArray1D(1)), "
                "'set_otfs': (K.complexArray4D(1, 1, 1, 1), K.intArray1D(1)), 'num_otfs': ()}")
HOSTILE = {
    # Zernike orders that overflowed the pupil's recurrences, and a valid one that took minutes.
    **{f"order_{name}": (f"fit(params(T.xy_constaberrations, 1, AberrationOrders=orders({order})), blobs())",
                         "RuntimeError", message) for name, (order, message) in ORDERS.items()},
    # Sizes beyond what the arrays hold, formed in 64 bits.
    "NiterMax_2_31_minus_1": ("fit(params(NiterMax=2**31 - 1), blobs())", "MemoryError",
                              "NiterMax = 2147483647: the parameter history would need 2^31 or more elements"),
    "window_of_an_empty_stack": ("K.Fitter(K.doubleArray4D(0, 0, 0, 0), K.doubleArray2D(2, 0), "
                                 "params(Mx=2**31 - 1, My=2**31 - 1), 'cpu')", "MemoryError",
                                 "a window of 2147483647 x 2147483647 x 1 pixels"),
    # Thread counts beyond the machine run on the team it has.
    "NumThreads_200000": ("result = report(fit(params(NumThreads=200000), blobs()))", "flags", []),
    # Coefficients that are not numbers give parameters that are not numbers.
    "nan_aberrations": ("f = K.Fitter(" + STACK + ", params(T.xy_constaberrations, 6), 'cpu'); f.init(); "
                        "f.update_zernike_coefficients(K.doubleArray1D(np.full(13, np.nan)), "
                        "K.aberrationArray1D(SIX_ORDERS)); f.update(); result = report(f)", "flags", list(range(6))),
    # Optics without a physical meaning.
    **{f"optics_{name}": (f"fit(params({fields}), blobs())", "RuntimeError", message)
       for name, (fields, message) in OPTICS.items()},
    # Names that a NUL would cut short.
    "fit_model_name_with_a_nul": ("K.FitParams.get_fitmodel_from_string('xy\\0z')", "RuntimeError",
                                  "fit model name contains a NUL character"),
    "device_with_a_nul": ("K.Fitter(" + STACK + ", params(), 'cpu\\0x')", "RuntimeError",
                          "device name contains a NUL character"),
    "device_bytes_with_a_nul": ("K.Fitter(" + STACK + ", params(), b'gpu\\0')", "RuntimeError",
                                "device name contains a NUL character"),
    # A window of other extents than the stack's is refused before 4000 x 4000 estimators are built.
    "window_4000_for_9x9_spots": ("K.Fitter(" + STACK + ", params(Mx=4000, My=4000), 'cpu')", "RuntimeError",
                                  "the spot stack must have the extents (spots, Mx, My, Mz) = (6, 4000, 4000, 1) of "
                                  "the configured window, got (6, 9, 9, 1)"),
    # Instances that __init__ never reached.
    **{f"uninitialised_{element}{kind}{rank}D": (
        f"result = uninitialised(K.{element}{kind}{rank}D, {{'get': ({(0,) * rank},), 'shape': None"
        + (f", 'set': ({ELEMENTS[element]}, {(0,) * rank}), 'view': ()" if kind == "Array" else "") + "}, True)",
        "uninitialised", None)
       for element, rank in ARRAY_CLASSES for kind in ["Array", "View"]},
    "uninitialised_Fitter": (f"result = uninitialised(K.Fitter, {FITTER_CALLS}, False)", "uninitialised", None),
    "uninitialised_FitParams": ("result = uninitialised(K.FitParams, {'NA': None, 'FitModel': None, 'ZType': None, "
                                "'AberrationOrders': None, '__setattr__': ('NA', 1.2)}, False)", "uninitialised", None),
    "uninitialised_FitModelEnum": ("result = uninitialised(K.FitModelEnum, {'to_string': ()}, False)",
                                   "uninitialised", None),
    "uninitialised_Aberration": ("result = uninitialised(K.Aberration, {'radial_order': None, "
                                 "'__setattr__': ('coefficient', 1.0)}, False)", "uninitialised", None),
    "uninitialised_spots_for_a_Fitter": ("K.Fitter(K.doubleArray4D.__new__(K.doubleArray4D), "
                                         "K.doubleArray2D(regions()), params(), 'cpu')", "TypeError",
                                         "the object is not initialised: its __init__ was not called"),
}

# Set-ups that a machine, a job scheduler or a calibration hands over: each valid one must fit,
# each refusal must name what is wrong. A fork child's fits must equal the parent's.
FORK = """
import os
parent = theta_of_fit(2)
reader, writer = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(reader)
    os.write(writer, theta_of_fit(2) + theta_of_fit(2))
    os._exit(0)
os.close(writer)
received = b""
while chunk := os.read(reader, 1 << 16):
    received += chunk
os.waitpid(pid, 0)
result = dict(identical=received == parent + parent)
"""
POOL = """
import multiprocessing
parent = theta_of_fit(2)
with multiprocessing.get_context("fork").Pool(2) as pool:
    children = pool.map(theta_of_fit, [2, 2, 2, 2])
result = dict(identical=all(child == parent for child in children))
"""
ADDRESS_LIMIT = """
import resource
# The OTF path with a z model holds the largest workers.
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
theta = [np.asarray(fit_otf(params(T.xyz_constaberrations, 6, FlagOTF=True, OTFGridSizeX=2, OTFGridSizeY=2,
                                   NumThreads=threads), blobs()).theta()).tobytes() for threads in (1024, 1)]
result = dict(identical=theta[0] == theta[1])
"""
NOMINAL_IMMERSION = """
optics = dict(NA=1.5, PupilSize=1.5 / 550)
data = model_spots(params(T.xyz, **optics))
fits = [fit(params(T.xyz, RefImmNom=nominal, **optics), data) for nominal in (1.40, 1.45, 1.49, 1.5, 1.52)]
result = dict(identical=len({np.asarray(f.theta()).tobytes() for f in fits}) == 1
              and all(np.asarray(f.convergence()).all() for f in fits))
"""
MEDIUM_WITHOUT_Z = """
optics = dict(ZType=K.ZTypeEnum.medium, NA=1.49, PupilSize=1.49 / 550, OTFGridSizeX=2, OTFGridSizeY=2)
data = model_spots(params(T.xy_constaberrations, 6, **optics))
pupil = np.asarray(fit(params(T.xy_constaberrations, 6, **optics), data).theta())
f = K.Fitter(K.doubleArray4D(data), K.doubleArray2D(regions()), params(T.xy_constaberrations, 6, FlagOTF=True,
             **optics), "cpu")
f.init()
f.update_zernike_coefficients(K.doubleArray1D(np.zeros(13)), K.aberrationArray1D(SIX_ORDERS))
f.update()
otf = np.asarray(f.theta())
# Measured: 0.002 nm and 1.3e-5 of the photons.
result = report(f, agree=bool(np.abs(otf[:, :2] - pupil[:, :2]).max() < 0.01
                              and (np.abs(otf[:, 2] - pupil[:, 2]) / pupil[:, 2]).max() < 1e-4))
"""
# One CPU fewer than the process may use (at most two): the team stops there, with the same bits.
RESTRICTED_AFFINITY = """
import os
allowed = sorted(os.sched_getaffinity(0))
team = 2 if len(allowed) > 2 else 1
os.sched_setaffinity(0, allowed[:team])
narrow = np.asarray(fit(params(NumThreads=len(allowed)), blobs()).theta()).tobytes()
os.sched_setaffinity(0, allowed)
wide = np.asarray(fit(params(NumThreads=len(allowed)), blobs()).theta()).tobytes()
result = dict(identical=narrow == wide, teams=[team, len(allowed)])
"""
SQUARE_REFUSAL = "the window must be square and at least 2 x 2 pixels (Mx = My >= 2), got "
PIXEL_REFUSAL = "PixelSizeY must equal PixelSizeX (80) to within 1e-3 of it: the PSF is modelled on square pixels, got "
# (model, aberration count, excitation given, excitation the model needs or None for neither).
EXCITATION_CASES = [
    ("xyz_aberrations", 6, "constant", "zstack"),
    ("xyz_azim_pola_diffusion_aberrations", 6, "constant", "zstack"),
    ("xy", 0, "zstack", "constant"),
    ("xy_constaberrations", 6, "zstack", "constant"),
    ("xy_azim", 0, "zstack", "constant"),
    ("xy_azim_pola", 0, "zstack", "constant"),
    ("xy_azim_diffusion", 0, "zstack", "constant"),
    ("xy_azim_pola_diffusion", 0, "zstack", "constant"),
    ("xyz_azim_pola", 0, "zstack", "constant"),
    ("xyz_azim_pola_aberrations", 6, "constant", None),
    ("xyz_azim_pola_aberrations", 6, "zstack", None),
]
EXCITATION_NEEDED = ("fit model {} needs Excitation {}: its expected counts are modelled for {} excitation only, "
                     "got Excitation {}")
NO_EXCITATION = ("fit model {} has expected counts under no Excitation (neither constant nor zstack): choose another "
                 "fit model, got Excitation {}")
SLICES_REFUSAL = ("Mz (the key K) must be 1 with Excitation constant, which models the light of the first slice only: "
                  "a stack of focus positions needs Excitation zstack")
SERVED_BY_ZSTACK = (" and a fit model that it serves (xyz, xyz_constaberrations, xyz_aberrations, "
                    "xyz_azim_pola_diffusion, xyz_azim_pola_diffusion_aberrations)")
GAMMAS_REFUSAL = "gammas must hold at least 13 values (gamma 0 to 12 of the field-dependent aberrations), got 12"
SETUPS = {
    # Threads: a limit below the default team, a team beyond the machine under an address-space
    # limit, and fits in a process forked after parallel fits.
    "OMP_THREAD_LIMIT_2_default_team": (dict(code="result = report(fit(K.FitParams(), blobs()))",
                                             env={"OMP_THREAD_LIMIT": "2"}), "fits", None),
    "OMP_THREAD_LIMIT_2_team_of_3": (dict(code="result = report(fit(params(NumThreads=3), blobs()))",
                                          env={"OMP_THREAD_LIMIT": "2"}), "fits", None),
    "NumThreads_1024_under_8_GB": (ADDRESS_LIMIT, "identical", None),
    "os_fork_after_a_parallel_fit": (FORK, "identical", None),
    "fork_pool_after_a_parallel_fit": (POOL, "identical", None),
    # Near-square pixels and windows.
    "PixelSizeY_80_08": ("result = report(fit(params(PixelSizeY=80.08), blobs()))", "fits", None),
    "PixelSizeY_80_09": ("fit(params(PixelSizeY=80.09), blobs())", "RuntimeError", PIXEL_REFUSAL + "80.09"),
    "PixelSizeY_80_0800001": ("fit(params(PixelSizeY=80.0800001), blobs())", "RuntimeError",
                              PIXEL_REFUSAL + "80.0800001"),
    "window_11_x_9": ("fit(params(Mx=11, My=9, XRange=440.0, YRange=360.0), blobs(mx=11, my=9))", "RuntimeError",
                      SQUARE_REFUSAL + "11 x 9"),
    "window_1_x_1": ("fit(params(Mx=1, My=1, XRange=40.0, YRange=40.0), blobs(mx=1, my=1))", "RuntimeError",
                     SQUARE_REFUSAL + "1 x 1"),
    # Every pixel of a 2 x 2 window lies on its border, so the starting background is the median
    # of the spot itself: whether such a fit converges depends on the data.
    "window_2_x_2": ("result = report(fit(params(Mx=2, My=2, XRange=80.0, YRange=80.0), blobs(mx=2, my=2)))",
                     "runs", None),
    "window_of_no_slices": ("fit(params(T.xyz, Mz=0), blobs(mz=0))", "RuntimeError",
                            "the window must have at least one slice (Mz, the key K, >= 1), got 0"),
    # Fields that no computation of the configuration reads, and one that a z model reads.
    "LambdaCentral_0": ("result = report(fit(params(LambdaCentral=0.0), blobs()))", "fits", None),
    "ReadNoiseStd_nan": ("result = report(fit(params(ReadNoiseStd=float('nan')), blobs()))", "fits", None),
    "SamplingDistanceX_0_without_blur": ("result = report(fit(params(SamplingDistanceX=0.0), blobs()))", "fits",
                                         None),
    "SamplingDistanceX_0_with_blur": ("fit(params(SamplingDistanceX=0.0, psf_blur=True), blobs())", "RuntimeError",
                                      "SamplingDistanceX must be finite and positive, got 0"),
    # RefImmNom is read only by the OTF grid of a z model: the pupil path fits the same to the bit.
    "NA_above_RefImmNom_with_z_on_the_pupil_path": (NOMINAL_IMMERSION, "identical", None),
    "NA_above_RefImmNom_with_z_and_otfs": ("K.Fitter(" + STACK + ", params(T.xyz_constaberrations, 6, FlagOTF=True, "
                                           "NA=1.5, RefImmNom=1.45), 'cpu')", "RuntimeError",
                                           "NA must not exceed RefImmNom (1.45) with FlagOTF and a z fit model, got 1.5"),
    # A model without z has no depth for ZType medium to move: its OTFs fit as its pupil does.
    "FlagOTF_medium_above_RefMed_without_z": (MEDIUM_WITHOUT_Z, "fits", None),
    "FlagOTF_medium_above_RefMed_with_z": ("K.Fitter(" + STACK + ", params(T.xyz_constaberrations, 6, FlagOTF=True, "
                                           "ZType=K.ZTypeEnum.medium, NA=1.49), 'cpu')", "RuntimeError",
                                           "FlagOTF cannot model NA (1.49) above RefMed (1.33) with ZType medium and a z "
                                           "fit model: the supercritical part of the PSF changes its shape with the "
                                           "depth, which a shift-invariant OTF cannot hold"),
    # Compared values print with the digits that tell them apart.
    "NA_a_hair_above_RefImm": ("fit(params(NA=float(np.nextafter(1.52, 2))), blobs())", "RuntimeError",
                               "NA must not exceed RefImm (1.52), got 1.5200000000000002"),
    "NPupil_16_with_otfs": ("result = report(fit_otf(params(T.xy_constaberrations, 6, NPupil=16, FlagOTF=True, "
                            "OTFGridSizeX=2, OTFGridSizeY=2), blobs()))", "fits", None),
    # An empty stack of any extents, and bounds before a fit and after new starting values.
    "empty_stack": ("f = K.Fitter(K.doubleArray4D(0, 0, 0, 0), K.doubleArray2D(2, 0), params(), 'cpu'); f.init(); "
                    "result = dict(outliers=list(f.get_outliers()), crlb=np.asarray(f.fisher_crlb()).shape, "
                    "converged=[])", "empty", None),
    "fisher_crlb_before_update_and_after_init": (
        "f = K.Fitter(" + STACK + ", params(T.xyz_azim_pola_diffusion_aberrations, 6, "
        "Excitation=K.ExcitationEnum.zstack), 'cpu'); "
        "before = np.asarray(f.fisher_crlb()); f.init(); f.update(); fitted = np.asarray(f.fisher_crlb()); "
        "f.init(); again = np.asarray(f.fisher_crlb()); "
        "result = dict(shape=before.shape, nan=[bool(np.isnan(b).all()) for b in (before, fitted, again)])",
        "bounds", None),
    # A team capped at the CPUs the process may run on, as under taskset or a CPU binding.
    "NumThreads_under_a_restricted_affinity": (RESTRICTED_AFFINITY, "team", None),
    # Set-ups the expected counts cannot serve, refused before any work, and the same set-ups with
    # the excitation they need, fitting spots drawn from their model.
    **{f"{model}_with_{given}_excitation": (
        f"fit(params(T.{model}, {count}, Excitation=K.ExcitationEnum.{given}), blobs())", "RuntimeError",
        (EXCITATION_NEEDED.format(model, needed, needed, given) if needed else NO_EXCITATION.format(model, given)))
       for model, count, given, needed in EXCITATION_CASES},
    **{f"{model}_with_{needed}_excitation": (
        f"p = params(T.{model}, {count}, Excitation=K.ExcitationEnum.{needed}"
        + (", K=5" if needed == "zstack" else "") + "); result = report(fit(p, model_spots(p)))", "fits", None)
       for model, count, given, needed in EXCITATION_CASES if needed},
    "xyz_5_slices_with_constant_excitation": ("fit(params(T.xyz, K=5), blobs(mz=5))", "RuntimeError",
                                              SLICES_REFUSAL + ", got 5"),
    "xy_3_slices_with_constant_excitation": ("fit(params(Mz=3), blobs(mz=3))", "RuntimeError",
                                             SLICES_REFUSAL + SERVED_BY_ZSTACK + ", got 3"),
    # Gamma lists one short, at every entry point that takes them.
    "update_zernike_coefficients_with_12_gammas": (
        "f = K.Fitter(" + STACK + ", params(T.xy_constaberrations, 6), 'cpu'); "
        "f.update_zernike_coefficients(K.doubleArray1D(np.zeros(12)), K.aberrationArray1D(SIX_ORDERS))",
        "RuntimeError", GAMMAS_REFUSAL),
    "update_otfs_with_12_gammas": (
        "f = K.Fitter(" + STACK + ", params(T.xy_constaberrations, 6, FlagOTF=True, OTFGridSizeX=2, OTFGridSizeY=2), "
        "'cpu'); f.update_otfs(K.doubleArray1D(np.zeros(12)).view(), K.aberrationArray1D(SIX_ORDERS), "
        "K.complexArray4D(4, 64, 64, 1), K.intArray1D(6))", "RuntimeError", GAMMAS_REFUSAL),
    "compute_xy_gamma_legendre_with_12_gammas": (
        "K.compute_xy_gamma_legendre(K.doubleArray1D(np.zeros(3)), K.doubleArray1D(np.zeros(3)), "
        "K.doubleArray1D(np.zeros(12)), K.aberrationArray1D(SIX_ORDERS))", "RuntimeError", GAMMAS_REFUSAL),
    # One chirp-z plan carries both axes of the OTF grid.
    "Notfy_32_for_Notfx_64": ("K.Fitter(" + STACK + ", params(T.xy_constaberrations, 6, FlagOTF=True, Notfy=32), "
                              "'cpu')", "RuntimeError",
                              "Notfy must equal Notfx (64): one chirp-z plan carries both axes of the OTF grid to the "
                              "window, got 32"),
    "Notfx_Notfy_32": ("result = report(fit_otf(params(T.xy_constaberrations, 6, FlagOTF=True, Notfx=32, Notfy=32, "
                       "OTFGridSizeX=2, OTFGridSizeY=2), blobs()))", "fits", None),
    # An aberration count whose parameter counts would overflow.
    "aberration_count_2_31_minus_1": ("fit(params(T.xyz_aberrations, 2**31 - 1), blobs())", "RuntimeError",
                                      "Estimator: the fit model has 2147483647 aberration coefficients, but 0 to 6 "
                                      "are supported"),
}

CASES = {}
for name, (code, _, _) in SETUPS.items():
    CASES[f"setup_{name}"] = dict(kind="code", **(code if isinstance(code, dict) else dict(code=code)))
for name, (code, _, _) in HOSTILE.items():
    CASES[f"hostile_{name}"] = dict(kind="code", **(code if isinstance(code, dict) else dict(code=code)))
for name, edits in {**PIXEL_CASES, **EMPTY_CASES}.items():
    CASES[f"pixels_{name}"] = dict(kind="pixels", edits=edits)
    CASES[f"pixels_{name}_zstack"] = dict(kind="pixels", edits=edits, model="xyz", slices=5)
for name, edits in LOW_PIXEL_CASES.items():
    CASES[f"low_{name}"] = dict(kind="pixels", edits=edits)
    CASES[f"low_{name}_zstack"] = dict(kind="pixels", edits=edits, model="xyz", slices=5)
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
    if "skipped" in outcome:
        pytest.skip(outcome["skipped"])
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
    # The outlier rule's statistics come from the converged spots only.
    assert outcome["final_merit"] and "nan" not in outcome["final_merit"][-1], outcome["final_merit"]


@pytest.mark.parametrize("slices", [1, 5])
@pytest.mark.parametrize("name", ["minus_five"])
def test_pixels_below_minus_varfit_fit_as_pixels_at_it(outcomes, name, slices):
    suffix = "_zstack" if slices > 1 else ""
    result = outcome_of(outcomes, f"low_{name}{suffix}")["result"]
    reference = outcome_of(outcomes, f"low_at_zero{suffix}")["result"]
    assert all(result["converged"]) and result["outliers"] == [], result
    # Separate processes: their measured FFT plans may differ in the last bits.
    assert result["photons"] == pytest.approx(reference["photons"], rel=1e-9), (result, reference)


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
        # Refused by the constructor, before any estimator is built, with both extents.
        stack = ", ".join(str(extent) for extent in SHAPE_CASES[name])
        assert outcome["message"] == ("the spot stack must have the extents (spots, Mx, My, Mz) = (6, 9, 9, 1) of the "
                                      f"configured window, got ({stack}): set Mx, My and Mz (the key K) to the extents "
                                      "of the spot windows"), outcome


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


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_calls_are_refused_or_flagged(outcomes, name):
    outcome = outcome_of(outcomes, f"hostile_{name}")
    _, expected, detail = HOSTILE[name]
    if expected == "flags":
        result = outcome.get("result")
        assert result, outcome
        assert result["outliers"] == detail, result
        assert [not c for c in result["converged"]] == [spot in detail for spot in range(6)], result
    elif expected == "uninitialised":
        raised = outcome.get("result")
        assert raised, outcome
        for member, text in raised.items():
            error = "BufferError" if member == "buffer" else "TypeError"
            assert text == f"{error}: the object is not initialised: its __init__ was not called", (member, text)
    else:
        assert outcome.get("exception") == expected, outcome
        assert outcome["message"].startswith(detail), outcome


@pytest.mark.parametrize("name", sorted(SETUPS))
def test_set_ups_that_are_valid_fit_and_refusals_name_the_field(outcomes, name):
    outcome = outcome_of(outcomes, f"setup_{name}")
    _, expected, detail = SETUPS[name]
    result = outcome.get("result")
    if expected == "fits":
        assert result and all(result["converged"]) and result["outliers"] == [], outcome
        assert result.get("agree", True), outcome
    elif expected == "team":
        assert result and result["identical"], outcome
        assert outcome["created"] == [f"Created parallel CPU estimator with {team} threads!"
                                      for team in result["teams"]], outcome
    elif expected == "runs":
        # Accepted and fitted: finite photon counts, and every spot that did not converge flagged.
        assert result and len(result["converged"]) == 6 and all(math.isfinite(v) for v in result["photons"]), outcome
        assert all(c or spot in result["outliers"] for spot, c in enumerate(result["converged"])), outcome
    elif expected == "identical":
        assert result == dict(identical=True), outcome
        if "fork" in name:
            # Said once per process that runs on one thread.
            assert outcome["stderr"].count("its fits run on one thread") >= 1, outcome["stderr"]
    elif expected == "empty":
        assert result == dict(outliers=[], crlb=[4, 0], converged=[]), outcome
    elif expected == "bounds":
        assert result == dict(shape=[14, 6], nan=[True, False, True]), outcome
    else:
        assert outcome.get("exception") == expected, outcome
        assert outcome["message"] == detail, outcome
        # A set-up refused when the Fitter is built builds nothing.
        if "f = K.Fitter(" not in SETUPS[name][0]:
            assert outcome["created"] == [], outcome
