"""Figures of the two starting-value methods, centroid (the default) and phasor, that the README quotes.

    .venv/bin/python benchmarks/starts.py [--quick] [--seeds 1,2,3] [--threads 2] [--parts astigmatic,zstack,bright]

Every figure is printed per seed and as the range over the seeds (smallest to largest). Bias is
the mean error over the mean Cramer-Rao bound at the truth, spread the standard deviation of the
errors over that mean bound, both over the converged spots; "true > limit" is the share of spots
whose true photon count lies above the fit's upper photon limit, twice the photon start. Default
optics and a 9 x 9 window throughout, x and y of the truths uniform within +-80 nm. Parts:
  astigmatic  xyz_constaberrations (six coefficients, constant excitation, one slice) with 70 nm of
              the astigmatism (2, 2) (gammas[4] = 70, set by update_zernike_coefficients before
              init): 300 spots, true z uniform within +-400 nm, 3000 photons on a background of
              10. Per start: slope and correlation of the z starts against the true z, the photon
              start over the true count, true > limit, converged share, bias and spread of every
              parameter, the spread of the errors each over its own bound (the bounds vary with z)
              and the mean fitted over true photons for |z| > 250 nm; also the z starts of a phasor
              start with the coefficients set after init, and the phasor's z and photon starts of
              noise-free spots at the window centre against z.
  zstack      xyz on a z-stack of 5 slices, background 10. (a) ZRange +-1000 (the default) and
              +-500 (the README's z-stack snippet): 300 spots, true z uniform on a 10 nm grid within
              +-400 nm, 750 to 7500 photons per slice (uniform), both starts: photon start over the
              true count, true > limit, converged share, bias and spread of every parameter.
              (b) Where each start's photon limit holds the true count, from init alone: per ZRange
              half-span (250 to 1000 nm) and per distance |z| of the emitter from the middle slice
              (0 to 600 nm in 50 nm steps; 80 spots of 3000 photons, half of them at -|z|) the share
              of spots with true > limit, and the largest distance up to which no spot has it at
              any step.
              (c) Fits of the same kind of spots on a coarser grid (30 per cell): mean fitted over
              true photons (converged spots) and converged share.
  bright      3000 photons on backgrounds of 150, 400 and 1000 photons per pixel, both starts:
              xy (500 spots), and xyz on a z-stack of 5 slices with ZRange +-500 (the README's
              z-stack snippet) and true z uniform on a 10 nm grid within +-300 nm (150 spots):
              converged share, bias and spread, and over all these cases and parameters the fewest
              converged, the largest |bias| and the smallest and largest spread; then emitters at
              400 nm from the middle slice (50 spots at +400 and 50 at -400 nm), ZRange +-500 and
              +-1000: converged, true > limit, fitted over true photons, z bias toward the middle
              slice (the mean of -sign(z) times the error, over the mean bound), photons' bias and
              spread.
Each part ends with a line of its time; --quick halves the spots of every case. A bias over n
spots has a standard error of about 1 / sqrt(n) bound (0.045 for 500 spots, 0.08 for 150), and a
spread a relative one of about 1 / sqrt(2 n).

The model at known truths. The Python API cannot set theta, but a Fitter with Tollim = 0 only
evaluates the model at the start vector of init(), keeps it, and its fisher_crlb() holds the bounds
at exactly that vector. The centroid start of a z-stack window is the centroid of the middle slice
minus the border median, its photon start 2.5 times that slice's sum (xy: the sum, on constant
excitation every pixel minus the median floored at 0.001), its z 0. So a flat image of the chosen
background plus photons / 2.5 counts on four bilinearly weighted pixels starts x, y, photons and
background where wanted (benchmarks/model_figures.py's centroid_images), and z is set by the slice
positions: slice k of a z-stack lies at ZRange[0] + (k + 0.5) span / K, and for the models without
fitted aberrations (xyz, and xyz_constaberrations, whose coefficients are not fitted) an emitter at
z seen by a slice at zk enters the model through z - zk alone, so ZRange shifted by -z puts the
emitter at z: [-z, -z] for one slice, [-H - z, H - z] for a 5-slice stack of half-span H. (The
models with fitted aberrations take z and the slice position through different terms; none is
used here.) The truth vector is the truth Fitter's theta() with z replaced by the chosen z (for xy
the photon count includes the floor of 0.001 on the 77 flat pixels, 0.08 photons). The astigmatic
truths carry the coefficients of update_zernike_coefficients, called before init as in the fits.
Checked for every truth of astigmatic and the first 20 of each case of zstack (a) and bright:
noise-free images of the truths (mu itself), fitted with the fits' own configuration (one-slice
constant excitation for astigmatic, the unshifted ZRange for the z-stacks) from the centroid start
with Tollim 1e-10, come back at the truth, z with its sign, with mu equal to the truth's and the
same bounds; the largest deviations are printed.
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

import _korvane_py as K

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402
from model_figures import centroid_images, fitter, make_params, quietly, run_parts  # noqa: E402

T = K.FitModelEnum.Types
ZSTACK = K.ExcitationEnum.zstack
STARTS = {"phasor": K.InitializationMethod.phasor, "centroid": K.InitializationMethod.centroid}
# 70 nm of the astigmatism (2, 2) over the whole field.
GAMMAS = np.r_[0, 0, 0, 0, 70.0, np.zeros(8)]
NAMES = {"xy": ["x", "y", "photons", "background"], "xyz": ["x", "y", "z", "photons", "background"]}


class Case:
    """A model and its configuration: the fits' parameters and those of the truth Fitter at z."""

    def __init__(self, model=T.xyz, naberr=0, slices=1, half_span=None, gammas=None):
        self.model, self.naberr, self.slices, self.half_span, self.gammas = model, naberr, slices, half_span, gammas
        self.has_z = model != T.xy
        self.names = NAMES["xyz" if self.has_z else "xy"]
        # The centroid start's photon factor: 1 for xy, 2.5 for the other models.
        self.photon_factor = 2.5 if self.has_z else 1.0

    def params(self, threads, start="centroid", **fields):
        params = make_params(self.model, self.naberr, threads=threads, **fields)
        params.initialization = STARTS[start]
        if self.slices > 1:
            params.Excitation = ZSTACK
            params.K = self.slices
            params.ZRange = [-self.half_span, self.half_span]
        return params

    def truth_params(self, threads, z):
        params = make_params(self.model, self.naberr, threads=threads, Tollim=0.0)
        if self.has_z:
            params.Excitation = ZSTACK
            params.K = self.slices
            h = self.half_span or 0.0
            params.ZRange = [-h - z, h - z]
        return params

    def set_coefficients(self, f):
        if self.gammas is not None:
            f.update_zernike_coefficients(K.doubleArray1D(self.gammas), K.aberrationArray1D(0))


def model_at(case, z, positions, photons, background, roi, threads):
    """theta, mu and bounds of the model at (x, y, z, photons, background), one z for all spots."""
    params = case.truth_params(threads, z)
    images = centroid_images(params, positions)   # 1000 counts on a flat 10
    scale = (photons / case.photon_factor / 1000)[:, None, None, None]
    images = background[:, None, None, None] + (images - 10) * scale
    images = np.repeat(images, params.Mz, axis=3)

    def run():
        f = fitter(images, roi, params)
        case.set_coefficients(f)
        f.init()
        f.update()
        return np.array(f.theta()), np.array(f.mu()), np.array(f.fisher_crlb())

    theta, mu, crlb = quietly(run)
    assert np.allclose(theta[:, :2], positions, rtol=0, atol=0.01), "the start is not where it was put"
    assert np.allclose(theta[:, 2 + case.has_z], photons, rtol=1e-4)
    assert np.allclose(theta[:, 3 + case.has_z], background)
    if case.has_z:
        assert not theta[:, 2].any()
        theta[:, 2] = z
    return theta, mu, crlb


def truths(case, z, photons, background, rng, threads, roi=None):
    """Truths at the given z (one per spot), photons and backgrounds: theta, mu, bounds, roi. x and y
    are drawn from rng, or 0 without one."""
    n = len(z)
    positions = np.zeros((n, 2)) if rng is None else rng.uniform(-80, 80, (n, 2))
    roi = np.full((2, n), 500.0) if roi is None else roi
    order, parts = [], []
    for value in np.unique(z):
        at = np.flatnonzero(z == value)
        order.append(at)
        parts.append(model_at(case, float(value), positions[at], photons[at], background[at], roi[:, at], threads))
    back = np.argsort(np.concatenate(order))
    theta, mu, crlb = (np.concatenate([p[k] for p in parts], axis=-1 if k == 2 else 0) for k in range(3))
    return theta[back], mu[back], crlb[:, back], roi


def fit(case, spots, roi, params):
    """Starts, estimates, convergence, bounds and mu of init() and update()."""
    def run():
        f = fitter(spots, roi, params)
        case.set_coefficients(f)
        f.init()
        start = np.array(f.theta())
        f.update()
        return start, np.array(f.theta()), np.array(f.convergence()), np.array(f.fisher_crlb()), np.array(f.mu())

    return quietly(run)


def check_truths(case, truth, mu, crlb, roi, threads):
    """Largest deviation, in bounds, of noise-free fits from the truths; of their mu from the
    truths' mu over its peak; of their bounds from the truths' bounds (relative); converged share."""
    count = len(case.names)
    _, theta, converged, bounds, fitted = fit(case, mu, roi, case.params(threads, Tollim=1e-10, NiterMax=100))
    errors = np.abs(theta[:, :count] - truth[:, :count]) / crlb.T
    return dict(error=errors.max(), mu=np.abs(fitted - mu).max() / mu.max(),
                bound=np.abs(bounds / crlb - 1).max(), converged=converged.mean())


def check_line(check):
    return (f"  truths: noise-free fits {100 * check['converged']:.0f} % converged, at most "
            f"{check['error']:.1e} bound from the truth, mu within {check['mu']:.1e} of its peak, "
            f"bounds within {check['bound']:.1e}")


def statistics(case, start, theta, converged, truth, crlb):
    """Per fitted parameter (bias, spread) over the converged spots, and the photon figures; NaN
    where no spot converged."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return converged_statistics(case, start, theta, converged, truth, crlb)


def converged_statistics(case, start, theta, converged, truth, crlb):
    count = len(case.names)
    e = theta[converged, :count] - truth[converged, :count]
    bound = crlb[:, converged].mean(axis=1)
    out = {name: (e[:, k].mean() / bound[k], e[:, k].std() / bound[k]) for k, name in enumerate(case.names)}
    own = e / crlb[:, converged].T
    out.update({name + " own": own[:, k].std() for k, name in enumerate(case.names)})
    p = 2 + case.has_z
    out["converged"] = converged.mean()
    out["start ratio"] = np.mean(start[:, p] / truth[:, p])
    out["above limit"] = np.mean(truth[:, p] > 2 * start[:, p])
    out["ratio"] = np.mean(theta[converged, p] / truth[converged, p])
    return out


# --- printing ----------------------------------------------------------------------------

def value_text(value, kind):
    if kind == "pct":
        return f"{100 * value:.1f} %"
    if kind == "pair":
        return f"{value[0]:+.2f} / {value[1]:.2f}"
    if kind == "signed":
        return f"{value:+.2f}"
    return f"{value:.{kind}f}"


def range_text(values, kind):
    if kind == "pair":
        return f"{range_text([v[0] for v in values], 'signed')} / {range_text([v[1] for v in values], 2)}"
    lo, hi = min(values), max(values)
    if kind == "pct":
        return f"{100 * lo:.1f} to {100 * hi:.1f} %"
    return f"{value_text(lo, kind)} to {value_text(hi, kind)}"


def print_rows(seeds, results, rows, label_width=36, cell=15):
    """One line per quantity: its value for each seed, then the range over the seeds."""
    print("  " + " " * label_width + "".join(f"{'seed ' + str(s):>{cell}}" for s in seeds) + "    range")
    for label, key, kind in rows:
        values = [r[key] for r in results]
        if any(v is None or (np.ndim(v) == 0 and np.isnan(v)) for v in values):
            cells = "".join(f"{'-':>{cell}}" for _ in values)
            print(f"  {label:<{label_width}}{cells}")
            continue
        cells = "".join(f"{value_text(v, kind):>{cell}}" for v in values)
        print(f"  {label:<{label_width}}{cells}    {range_text(values, kind)}")


def parameter_rows(case):
    return [(f"{name} bias / spread", name, "pair") for name in case.names]


def spots_of(args, n):
    return max(2, n // 2) if args.quick else n


# --- the parts ---------------------------------------------------------------------------

def part_astigmatic(args):
    case = Case(T.xyz_constaberrations, 6, gammas=GAMMAS)
    n = spots_of(args, 300)
    print(f"\n== astigmatic: xyz_constaberrations, one slice, constant excitation, 70 nm of (2, 2); {n} spots, "
          "z uniform within +-400 nm, 3000 photons, background 10")
    results = {start: [] for start in STARTS}
    checks, after_init = [], []
    for seed in args.seeds:
        rng = np.random.default_rng([seed, 1])
        z = rng.uniform(-400, 400, n)
        roi = accuracy.region_positions(case.params(1), n, rng)
        truth, mu, crlb, roi = truths(case, z, np.full(n, 3000.0), np.full(n, 10.0), rng, args.threads, roi)
        checks.append(check_truths(case, truth, mu, crlb, roi, args.threads))
        spots = rng.poisson(mu).astype(float)
        far = np.abs(z) > 250
        for start in STARTS:
            s, theta, converged, _, _ = fit(case, spots, roi, case.params(args.threads, start))
            r = statistics(case, s, theta, converged, truth, crlb)
            if np.ptp(s[:, 2]) > 0:
                slope, _ = np.polyfit(z, s[:, 2], 1)
                r["z slope"], r["z correlation"] = slope, np.corrcoef(z, s[:, 2])[0, 1]
            else:
                r["z slope"] = r["z correlation"] = None
                assert not s[:, 2].any()
            r["far ratio"] = np.mean(theta[converged & far, 3] / truth[converged & far, 3])
            results[start].append(r)

        # Coefficients set after init: the phasor start sees none.
        def late():
            f = fitter(spots, roi, case.params(args.threads, "phasor"))
            f.init()
            case.set_coefficients(f)
            return np.array(f.theta())

        after_init.append(np.mean(quietly(late)[:, 2] == 0))
    for seed, check in zip(args.seeds, checks):
        print(f"  seed {seed}" + check_line(check)[1:])
    print(f"  phasor start with the coefficients set after init: z starts at 0 for "
          + ", ".join(f"{100 * v:.0f} %" for v in after_init) + " of the spots (per seed)")
    for start in STARTS:
        print(f"  {start} start")
        print_rows(args.seeds, results[start], [
            ("z start: slope against the true z", "z slope", 2),
            ("z start: correlation with the true z", "z correlation", 3),
            ("photon start / true", "start ratio", 3),
            ("true > limit", "above limit", "pct"),
            ("converged", "converged", "pct"),
        ] + parameter_rows(case) + [(f"spread over own bound: {name}", name + " own", 2) for name in case.names]
          + [("fitted / true photons, |z| > 250 nm", "far ratio", 3)])
    print("  a z start of - for the centroid: every z starts at 0")
    print("  spread over own bound: the standard deviation of the errors each over its own bound; the bounds")
    print("  vary with z, which widens the spread over the mean bound")

    # The phasor z start against z, noise-free, at the window centre.
    zs = np.arange(-400.0, 401, 100)
    count = len(zs)
    truth, mu, _, roi = truths(case, zs, np.full(count, 3000.0), np.full(count, 10.0), None, args.threads)
    s, _, _, _, _ = fit(case, mu, roi, case.params(args.threads, "phasor", Tollim=0.0))
    print("  phasor start of noise-free spots at the window centre (no seed):")
    print("    true z (nm)          " + "".join(f"{v:>7.0f}" for v in zs))
    print("    z start (nm)         " + "".join(f"{v:>7.0f}" for v in s[:, 2]))
    print("    photon start / true  " + "".join(f"{v:>7.2f}" for v in s[:, 3] / 3000))


def zstack_case(half_span):
    return Case(T.xyz, slices=5, half_span=half_span)


def grid_z(rng, half_width, n):
    """n true z uniform on the 10 nm grid within +-half_width: spots of one z share a truth Fitter."""
    steps = int(round(half_width / 10))
    return 10.0 * rng.integers(-steps, steps + 1, n)


def sign_split(distance, n):
    """n true z at +-distance, the first half positive."""
    return np.where(np.arange(n) < n // 2, distance, -distance).astype(float)


def part_zstack(args):
    threads, seeds = args.threads, args.seeds
    n = spots_of(args, 300)
    clock = time.time()
    print(f"\n== zstack: xyz, z-stack of 5 slices, background 10")
    print(f"  (a) {n} spots, z uniform on a 10 nm grid within +-400 nm, 750 to 7500 photons per slice")
    for half_span in (1000, 500):
        case = zstack_case(half_span)
        results = {start: [] for start in STARTS}
        checks = []
        for seed in seeds:
            rng = np.random.default_rng([seed, 2])   # the same truths' parameters for both ZRanges
            z = grid_z(rng, 400, n)
            truth, mu, crlb, roi = truths(case, z, rng.uniform(750, 7500, n), np.full(n, 10.0), rng, threads)
            sample = slice(0, CHECKED)
            checks.append(check_truths(case, truth[sample], mu[sample], crlb[:, sample], roi[:, sample], threads))
            spots = rng.poisson(mu).astype(float)
            for start in STARTS:
                s, theta, converged, _, _ = fit(case, spots, roi, case.params(threads, start))
                results[start].append(statistics(case, s, theta, converged, truth, crlb))
        print(f"  ZRange +-{half_span}")
        for seed, check in zip(seeds, checks):
            print(f"    seed {seed}" + check_line(check)[1:].replace("truths:", "truths (first 20):"))
        for start in STARTS:
            print(f"  {start} start, ZRange +-{half_span}")
            print_rows(seeds, results[start], [("photon start / true", "start ratio", 3),
                                               ("true > limit", "above limit", "pct"),
                                               ("converged", "converged", "pct")] + parameter_rows(case))

    print(f"  ((a): {time.time() - clock:.0f} s)")
    clock = time.time()

    # (b) the photon limits over ZRange and distance, from init alone.
    half_spans = (250, 375, 500, 625, 750, 1000)
    distances = np.arange(0, 601, 50)
    per_distance = spots_of(args, 80)
    print(f"\n  (b) true > limit in %, {per_distance} spots of 3000 photons per distance (half at -|z|), "
          "from init alone")
    shares = {}   # (half_span, start) -> (seeds, distances)
    for half_span in half_spans:
        case = zstack_case(half_span)
        for start in STARTS:
            shares[half_span, start] = np.empty((len(seeds), len(distances)))
        for i, seed in enumerate(seeds):
            rng = np.random.default_rng([seed, 3, half_span])
            for j, d in enumerate(distances):
                z = sign_split(d, per_distance)
                truth, mu, _, roi = truths(case, z, np.full(per_distance, 3000.0), np.full(per_distance, 10.0), rng,
                                           threads)
                true = truth[:, 3]
                spots = rng.poisson(mu).astype(float)
                for start in STARTS:
                    def run():
                        f = fitter(spots, roi, case.params(threads, start))
                        f.init()
                        return np.array(f.theta())[:, 3]

                    shares[half_span, start][i, j] = np.mean(true > 2 * quietly(run))
    width = 8
    print(f"  {'ZRange':<8}{'start':<10}{'':<8}" + "".join(f"{d:>{width}}" for d in distances) + "   |z| (nm)")
    for half_span in half_spans:
        for start in STARTS:
            table = shares[half_span, start]
            for i, seed in enumerate(seeds):
                head = f"+-{half_span}" if i == 0 else ""
                label = start if i == 0 else ""
                print(f"  {head:<8}{label:<10}{'seed ' + str(seed):<8}"
                      + "".join(f"{100 * v:>{width}.0f}" for v in table[i]))
            print(f"  {'':<8}{'':<10}{'range':<8}" + "".join(
                f"{f'{100 * lo:.0f}-{100 * hi:.0f}':>{width}}" for lo, hi in zip(table.min(0), table.max(0))))
    print("  largest |z| up to which no spot has true > limit at any step (nm)")
    print(f"  {'ZRange':<8}{'start':<10}" + "".join(f"{'seed ' + str(s):>9}" for s in seeds) + "    range")
    for half_span in half_spans:
        for start in STARTS:
            reach = []
            for row in shares[half_span, start]:
                bad = np.flatnonzero(row > 0)
                reach.append(distances[bad[0] - 1] if len(bad) and bad[0] > 0 else
                             (-1 if len(bad) else distances[-1]))
            text = [f"{r:>9}" if r >= 0 else f"{'none':>9}" for r in reach]
            lo, hi = (str(v) if v >= 0 else "none" for v in (min(reach), max(reach)))
            print(f"  {f'+-{half_span}':<8}{start:<10}" + "".join(text) + f"    {lo} to {hi}")

    print(f"  ((b): {time.time() - clock:.0f} s)")
    clock = time.time()

    # (c) fits on a coarser grid.
    grid = (200, 300, 400, 500)
    per_cell = spots_of(args, 30)
    print(f"\n  (c) fitted / true photons (mean over the converged spots) and converged share, {per_cell} spots of "
          "3000 photons per cell (half at -|z|)")
    cells = {}
    half_spans = (250, 500, 750, 1000)
    for half_span in half_spans:
        case = zstack_case(half_span)
        for i, seed in enumerate(seeds):
            rng = np.random.default_rng([seed, 4, half_span])
            for d in grid:
                z = sign_split(d, per_cell)
                truth, mu, crlb, roi = truths(case, z, np.full(per_cell, 3000.0), np.full(per_cell, 10.0), rng,
                                              threads)
                spots = rng.poisson(mu).astype(float)
                for start in STARTS:
                    s, theta, converged, _, _ = fit(case, spots, roi, case.params(threads, start))
                    r = statistics(case, s, theta, converged, truth, crlb)
                    cells[half_span, start, seed, d] = (r["ratio"], r["converged"])
    width = 20
    print(f"  {'ZRange':<8}{'start':<10}{'':<8}" + "".join(f"{d:>{width}}" for d in grid) + "   |z| (nm)")
    for half_span in half_spans:
        for start in STARTS:
            for i, seed in enumerate(seeds):
                head = f"+-{half_span}" if i == 0 else ""
                label = start if i == 0 else ""
                row = "".join(f"{ratio_text([cells[half_span, start, seed, d][0]], 3)} "
                              f"{100 * cells[half_span, start, seed, d][1]:.0f}%".rjust(width) for d in grid)
                print(f"  {head:<8}{label:<10}{'seed ' + str(seed):<8}" + row)
            row = ""
            for d in grid:
                ratio = [cells[half_span, start, s, d][0] for s in seeds]
                conv = [cells[half_span, start, s, d][1] for s in seeds]
                row += f"{ratio_text(ratio, 2)} {100 * min(conv):.0f}-{100 * max(conv):.0f}%".rjust(width)
            print(f"  {'':<8}{'':<10}{'range':<8}" + row)
    print("  - : no spot of the cell converged; a range of one value: only one seed had converged spots")
    print(f"  ((c): {time.time() - clock:.0f} s)")


def ratio_text(values, digits):
    """A value, or the range of several, over the seeds that have one."""
    values = [v for v in values if not np.isnan(v)]
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.{digits}f}"
    return f"{min(values):.{digits}f}-{max(values):.{digits}f}"


def part_bright(args):
    threads, seeds = args.threads, args.seeds
    backgrounds = (150.0, 400.0, 1000.0)
    print("\n== bright: 3000 photons on backgrounds of 150, 400 and 1000 photons per pixel")
    summary = {start: [dict(bias=0.0, low=np.inf, high=0.0, converged=1.0) for _ in seeds] for start in STARTS}
    cases = [("xy", Case(T.xy), spots_of(args, 500), None),
             ("xyz, z-stack of 5, ZRange +-500, z within +-300 nm", zstack_case(500), spots_of(args, 150), 300)]
    for label, case, n, z_range in cases:
        for background in backgrounds:
            results = {start: [] for start in STARTS}
            checks = []
            for i, seed in enumerate(seeds):
                rng = np.random.default_rng([seed, 5, int(background), case.slices])
                z = grid_z(rng, z_range, n) if z_range else np.zeros(n)
                truth, mu, crlb, roi = truths(case, z, np.full(n, 3000.0), np.full(n, background), rng, threads)
                sample = slice(0, CHECKED)
                checks.append(check_truths(case, truth[sample], mu[sample], crlb[:, sample], roi[:, sample], threads))
                spots = rng.poisson(mu).astype(float)
                for start in STARTS:
                    s, theta, converged, _, _ = fit(case, spots, roi, case.params(threads, start))
                    r = statistics(case, s, theta, converged, truth, crlb)
                    results[start].append(r)
                    m = summary[start][i]
                    m["bias"] = max(m["bias"], max(abs(r[k][0]) for k in case.names))
                    m["low"] = min(m["low"], min(r[k][1] for k in case.names))
                    m["high"] = max(m["high"], max(r[k][1] for k in case.names))
                    m["converged"] = min(m["converged"], r["converged"])
            print(f"  {label}, {n} spots, background {background:.0f}")
            for seed, check in zip(seeds, checks):
                print(f"    seed {seed}" + check_line(check)[1:].replace("truths:", "truths (first 20):"))
            for start in STARTS:
                print(f"  {start} start")
                print_rows(seeds, results[start], [("converged", "converged", "pct")] + parameter_rows(case))
    print("  over all of these cases and parameters")
    for start in STARTS:
        print(f"  {start} start")
        print_rows(seeds, summary[start], [("fewest converged", "converged", "pct"),
                                           ("largest |bias|", "bias", 2),
                                           ("smallest spread", "low", 2),
                                           ("largest spread", "high", 2)])

    per_sign = spots_of(args, 50)
    print(f"\n  emitters at 400 nm from the middle slice ({per_sign} spots at +400 and {per_sign} at -400 nm), "
          "xyz, z-stack of 5")
    for half_span in (500, 1000):
        case = zstack_case(half_span)
        for background in backgrounds:
            results = {start: [] for start in STARTS}
            for seed in seeds:
                rng = np.random.default_rng([seed, 6, int(background), half_span])
                z = sign_split(400, 2 * per_sign)
                truth, mu, crlb, roi = truths(case, z, np.full(2 * per_sign, 3000.0),
                                              np.full(2 * per_sign, background), rng, threads)
                spots = rng.poisson(mu).astype(float)
                for start in STARTS:
                    s, theta, converged, _, _ = fit(case, spots, roi, case.params(threads, start))
                    r = statistics(case, s, theta, converged, truth, crlb)
                    toward = -np.sign(z[converged]) * (theta[converged, 2] - z[converged])
                    r["toward"] = toward.mean() / crlb[2, converged].mean()
                    results[start].append(r)
            print(f"  ZRange +-{half_span}, background {background:.0f}")
            for start in STARTS:
                print(f"  {start} start")
                print_rows(seeds, results[start], [("converged", "converged", "pct"),
                                                   ("true > limit", "above limit", "pct"),
                                                   ("fitted / true photons", "ratio", 3),
                                                   ("z toward the middle slice (bounds)", "toward", "signed"),
                                                   ("photons bias / spread", "photons", "pair")])


# Truths per case whose noise-free fits are checked.
CHECKED = 20
PARTS = {"astigmatic": part_astigmatic, "zstack": part_zstack, "bright": part_bright}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="half the spots of every case")
    parser.add_argument("--seeds", default="1,2,3", help="comma-separated seeds of the random numbers")
    parser.add_argument("--threads", type=int, default=2, help="threads of each Fitter")
    parser.add_argument("--parts", default=",".join(PARTS), help="comma-separated parts")
    args = parser.parse_args()
    args.seeds = [int(s) for s in args.seeds.split(",")]
    print(f"Starting values, centroid and phasor: seeds {', '.join(map(str, args.seeds))}, {args.threads} threads per "
          "Fitter")
    run_parts(PARTS, args)


if __name__ == "__main__":
    main()
