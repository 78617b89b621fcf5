"""Figures behind the README's advice on the stopping tolerance Tollim.

    .venv/bin/python benchmarks/convergence.py [--quick] [--seeds 1,2,3] [--threads 2]
        [--parts rule,default,fixed,cost,tight]

Tollim bounds the relative change of the merit between accepted iterations. The merit (the
log-likelihood without its constant offset) is about 81 (b + Varfit) (ln(b + Varfit) - 1) over a
9 x 9 window, so a fixed Tollim lets the fit stop further from the maximum the more counts a pixel
holds. The parts print (about nine and a half minutes on 2 threads with the default three seeds;
--quick, a quarter of the spots, about two and a half):
  rule     a rule Tollim = c / (b + Varfit) for c = 3e-3, 1e-3, 3e-4 and 1e-4, at b = 1e4 and 1e5
           with Varfit 0 and at b = 10 with Varfit 1e4, next to Tollim 1e-12; then, per c, the
           extremes over the three cases and the seeds.
  default  the default Tollim 1e-6 at b = 100 to 1e6, next to Tollim 1e-12.
  fixed    Tollim 1e-9, and the rule's Tollim = 3e-4 / b (RULE_C), at the same backgrounds; then
           the extremes of both over the backgrounds and seeds.
  cost     what a smaller Tollim costs on ordinary data: benchmarks/accuracy.py's models and
           truths, mean iterations and converged share at the default and at Tollim 1e-9 (xy,
           xyz_aberrations on a z-stack of 5; xyz on a z-stack of 5 and xyz_azim_pola with a fixed
           dipole also with a larger NiterMax), and for xy and xyz_aberrations the largest change
           of an estimate between the two.
  tight    the share of weak spots (1000, 2000 and 3000 photons on backgrounds of 3000, 1e4 and
           1e5) that Tollim 1e-12 runs to NiterMax 30 (flagged not converged), and at NiterMax 300;
           next to Tollim 1e-9 and the rule's, with the mean iterations and the share of spots
           whose estimate stops more than 0.5 bound from the fit at 1e-12 and NiterMax 300.

Every figure is printed per seed and as the range (lowest and highest) over the seeds. Statistics
cover the converged spots: bias is the mean error over the mean Cramer-Rao bound, spread the
standard deviation of the errors over the mean bound, per parameter (x, y, photons N,
background b); also the converged share and the mean iterations over all spots. The rule,
default and fixed tables add the photon shift, the mean difference of the fitted photons from the
Tollim 1e-12 fit of the same spots over the mean bound, which leaves out the statistical bias
of the estimator and the sampling noise of the truths (about 0.03 bound with 1000 spots);
"worst", the largest difference of any estimate from that fit, in its spot's bounds; and
"spr chg", the largest relative change of a spread (x, y, N or b) from that fit's; all three
over the spots converged in both fits.

Spots of the rule, default, fixed and tight tables: model xy, default optics, 9 x 9 window, Poisson
counts drawn from the model at known true parameters, 1000 spots per case (tight: 250), with
100 sqrt(b) photons on a background of b unless said otherwise. As in benchmarks/accuracy.py a
truth fitter with Tollim = 0 evaluates the model at the start vector of init() and keeps it; its
images here are noise-free blobs, flat at b on the window's border and with a Gaussian spot
(sigma 1.1 pixels, centred within half a pixel of the window centre) inside it, so that the
start, and so the truth, has a background of exactly b and photons of the blob's total plus
0.032 (the start counts every pixel at or below the border median as 0.001). The bounds are the
truth fitter's, at the true parameters. Read noise (Varfit 1e4 on b = 10): the counts are Poisson
counts of the model plus Gaussian read noise of variance Varfit, the fit takes Varfit and
ReadNoiseVariance = Varfit (so the bounds count the read noise), and the spots carry
100 sqrt(b + Varfit) photons. Each case draws its spots from its own random stream (seed,
background, photons, Varfit), so a case gives the same spots in every part that uses it.

The cost table uses accuracy.py's models and truths() as they are, on fewer spots than its
default 2000 (xy 2000; xyz_aberrations and xyz 200; xyz_azim_pola 400; --quick a quarter): their
truths and fits would take most of an hour on 2 threads otherwise. The fits at NiterMax 30 of
xyz and xyz_azim_pola at Tollim 1e-9 and of the tight table at 1e-12 are read off the fit with the
larger NiterMax: the iteration does not depend on NiterMax, so a spot converges within 30
iterations there exactly when it converges after at most 30 in the longer fit, and its
iteration count at NiterMax 30 is the smaller of its count and 30.
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402
from model_figures import quietly, run_parts  # noqa: E402

XY = accuracy.MODELS["xy"]
NAMES = ["x", "y", "N", "b"]
REFERENCE = 1e-12
DEFAULT = 1e-6
# The rule's constant, Tollim x (background + Varfit) <= RULE_C; the rule table backs the choice.
RULE_C = 3e-4
BACKGROUNDS = [100, 1e3, 3e3, 5e3, 1e4, 3e4, 1e5, 1e6]


def rule_tollim(c, background, varfit=0.0):
    return c / (background + varfit)


# --- spots at known truths ------------------------------------------------------------------

def start_images(n, background, photons, rng):
    """Noise-free blobs whose centroid start is a background of exactly `background` and the
    blob's total (plus 0.001 per border pixel) as photons."""
    x, y = np.meshgrid(np.arange(9.0), np.arange(9.0), indexing="ij")
    centre = 4 + rng.uniform(-0.5, 0.5, (n, 2, 1, 1))
    g = np.exp(-((x - centre[:, 0]) ** 2 + (y - centre[:, 1]) ** 2) / (2 * 1.1**2))
    # An empty border keeps its median at the background.
    g[:, [0, -1], :] = 0
    g[:, :, [0, -1]] = 0
    return (background + photons * g / g.sum(axis=(1, 2), keepdims=True))[..., None]


class Case:
    """n xy spots drawn from the model at known truths; fits of them are kept per setting."""

    def __init__(self, background, photons, varfit, n, seed, threads):
        self.background, self.photons, self.varfit, self.threads = background, photons, varfit, threads
        rng = np.random.default_rng([seed, int(background), int(photons), int(varfit)])
        params = XY.params(threads, Tollim=0.0, Varfit=varfit, ReadNoiseVariance=varfit)
        self.roi = accuracy.region_positions(params, n, rng)
        images = start_images(n, background, photons, rng)

        def truth():
            f = accuracy.quiet_fitter(images, self.roi, params)
            f.init()
            f.update()
            return np.array(f.theta()), np.array(f.mu()), np.array(f.fisher_crlb())

        self.theta, mu, self.crlb = quietly(truth)
        spots = rng.poisson(mu).astype(float)
        if varfit:
            spots += rng.normal(0.0, np.sqrt(varfit), spots.shape)
        self.spots = spots
        self.fits = {}

    def fit(self, tollim, niter_max=None):
        key = (tollim, niter_max)
        if key not in self.fits:
            fields = dict(Tollim=tollim, Varfit=self.varfit, ReadNoiseVariance=self.varfit)
            if niter_max:
                fields["NiterMax"] = niter_max
            params = XY.params(self.threads, **fields)

            def run():
                f = accuracy.quiet_fitter(self.spots, self.roi, params)
                f.init()
                f.update()
                return (np.array(f.theta()), np.array(f.convergence()).astype(bool),
                        np.array(f.num_iters()).astype(float))

            self.fits[key] = quietly(run)
        return self.fits[key]

    def statistics(self, tollim):
        estimates, converged, iterations = self.fit(tollim)
        reference, ref_converged, _ = self.fit(REFERENCE)
        errors = accuracy.errors_of(XY, estimates, self.theta, self.crlb)
        bound = self.crlb[:, converged].mean(axis=1)
        both = converged & ref_converged
        shift = (estimates[both, :4] - reference[both, :4]) / self.crlb[:, both].T
        ref_errors = accuracy.errors_of(XY, reference, self.theta, self.crlb)
        return dict(converged=converged.mean(), iterations=iterations.mean(),
                    bias=errors[converged].mean(axis=0) / bound, spread=errors[converged].std(axis=0) / bound,
                    shift=np.mean(estimates[both, 2] - reference[both, 2]) / self.crlb[2, both].mean(),
                    worst=np.abs(shift).max() if both.any() else np.nan,
                    # On the same spots, so that spots the reference leaves unconverged do not count.
                    spread_change=np.abs(errors[both].std(axis=0) / ref_errors[both].std(axis=0) - 1).max())


CASES = {}


def case(args, seed, background, photons=None, varfit=0.0, n=None):
    if photons is None:
        photons = 100 * np.sqrt(background + varfit)
    n = n or args.spots
    key = (seed, background, photons, varfit, n)
    if key not in CASES:
        CASES[key] = Case(background, photons, varfit, n, seed, args.threads)
    return CASES[key]


# --- printing ------------------------------------------------------------------------------

COLUMNS = (f"{'seed':>6}{'conv %':>8}{'iters':>7}" + "".join(f"{p + ' bias':>9}{'spread':>7}" for p in NAMES)
           + f"{'N shift':>9}{'worst':>7}{'spr chg':>9}")


def row_cells(s):
    cells = f"{100 * s['converged']:>8.1f}{s['iterations']:>7.2f}"
    for k in range(4):
        cells += f"{s['bias'][k]:>+9.3f}{s['spread'][k]:>7.3f}"
    return cells + f"{s['shift']:>+9.3f}{s['worst']:>7.3f}{100 * s['spread_change']:>8.1f}%"


def print_block(label, seeds, stats):
    """One line per seed, then the lowest and the highest value of each figure over the seeds."""
    print(f"  {label}")
    for seed, s in zip(seeds, stats):
        print(f"{seed:>6}" + row_cells(s))
    for name, pick in (("low", np.min), ("high", np.max)):
        merged = {key: pick(np.array([s[key] for s in stats]), axis=0) for key in stats[0]}
        print(f"{name:>6}" + row_cells(merged))


def describe(background, varfit, photons):
    return f"b = {background:g}" + (f", Varfit {varfit:g}" if varfit else "") + f", {photons:.0f} photons"


# --- the parts ------------------------------------------------------------------------------

def part_rule(args):
    print(f"\n== The rule Tollim = c / (b + Varfit): xy, {args.spots} spots per case, Tollim {REFERENCE:g} as "
          f"reference")
    print(COLUMNS)
    constants = [3e-3, 1e-3, 3e-4, 1e-4]
    worst = {c: [] for c in constants}
    for background, varfit in [(1e4, 0.0), (1e5, 0.0), (10, 1e4)]:
        cases = [case(args, seed, background, varfit=varfit) for seed in args.seeds]
        print_block(f"{describe(background, varfit, cases[0].photons)}: Tollim {REFERENCE:g}", args.seeds,
                    [c.statistics(REFERENCE) for c in cases])
        for c in constants:
            tollim = rule_tollim(c, background, varfit)
            stats = [k.statistics(tollim) for k in cases]
            print_block(f"{describe(background, varfit, cases[0].photons)}: c = {c:g}, Tollim {tollim:.3g}",
                        args.seeds, stats)
            for s in stats:
                worst[c].append((s["bias"][2], s["shift"], s["spread_change"], s["worst"]))
    print("  per c, lowest and highest over the three cases and the seeds: photon bias, photon shift; the")
    print("  largest change of a spread from the reference's over the spots converged in both, and the")
    print("  largest change of an estimate from the reference's (bounds)")
    print(f"  {'c':>8}{'N bias':>18}{'N shift':>18}{'spread change':>15}{'worst':>8}")
    for c, rows in worst.items():
        a = np.array(rows)
        print(f"  {c:>8g}{a[:, 0].min():>+9.3f}{a[:, 0].max():>+9.3f}{a[:, 1].min():>+9.3f}{a[:, 1].max():>+9.3f}"
              f"{100 * a[:, 2].max():>14.1f}%{a[:, 3].max():>8.3f}")


def part_default(args):
    print(f"\n== The default Tollim {DEFAULT:g} against Tollim {REFERENCE:g}: xy, {args.spots} spots per "
          f"background, 100 sqrt(b) photons")
    print(COLUMNS)
    for background in BACKGROUNDS:
        cases = [case(args, seed, background) for seed in args.seeds]
        for tollim in (REFERENCE, DEFAULT):
            print_block(f"{describe(background, 0, cases[0].photons)}: Tollim {tollim:g}", args.seeds,
                        [c.statistics(tollim) for c in cases])


def part_fixed(args):
    print(f"\n== Tollim 1e-9, and the rule Tollim = {RULE_C:g} / b, at every background: xy, {args.spots} "
          f"spots per background (Tollim {REFERENCE:g}: see the default table)")
    print(COLUMNS)
    summary = {"1e-9": [], "rule": []}
    for background in BACKGROUNDS:
        cases = [case(args, seed, background) for seed in args.seeds]
        for key, tollim, label in (("1e-9", 1e-9, ""),
                                   ("rule", rule_tollim(RULE_C, background), f" (rule {RULE_C:g} / b)")):
            stats = [c.statistics(tollim) for c in cases]
            print_block(f"{describe(background, 0, cases[0].photons)}: Tollim {tollim:.3g}{label}", args.seeds, stats)
            summary[key] += [(s["shift"], s["spread_change"], s["iterations"], s["worst"]) for s in stats]
    print("  over the backgrounds and seeds: lowest and highest photon shift and mean iterations, largest")
    print("  spread change and worst estimate change")
    print(f"  {'Tollim':>6}{'N shift':>18}{'spr chg':>9}{'iters':>14}{'worst':>8}")
    for key, rows in summary.items():
        a = np.array(rows)
        print(f"  {key:>6}{a[:, 0].min():>+9.3f}{a[:, 0].max():>+9.3f}{100 * a[:, 1].max():>8.1f}%"
              f"{a[:, 2].min():>7.2f}{a[:, 2].max():>7.2f}{a[:, 3].max():>8.3f}")


# Spots per seed of the cost table, and the longer NiterMax of the models that need one.
COST_MODELS = [("xy", 2000, None), ("xyz_aberrations", 200, None), ("xyz", 200, 300), ("xyz_azim_pola", 400, 100)]


def cost_fits(name, n, longer, seed, threads):
    """Per setting, the converged share (%) and the mean iterations; without a longer NiterMax
    also the largest and the mean change of an estimate between the default and 1e-9 (bounds)
    with the parameter of the largest."""
    model = accuracy.MODELS[name]
    rng = np.random.default_rng(seed)
    _, mu, crlb, roi = quietly(accuracy.truths, model, n, rng, threads)
    spots = rng.poisson(mu).astype(float)

    def run(**fields):
        f = accuracy.quiet_fitter(spots, roi, model.params(threads, **fields))
        f.init()
        f.update()
        return (np.array(f.theta())[:, :len(model.names)], np.array(f.convergence()).astype(bool),
                np.array(f.num_iters()).astype(float))

    default = quietly(run)
    if longer:
        theta, converged, iterations = quietly(lambda: run(Tollim=1e-9, NiterMax=longer))
        fits = [("default", default), ("1e-9", (None, converged & (iterations <= 30), np.minimum(iterations, 30))),
                (f"1e-9, NiterMax {longer}", (theta, converged, iterations))]
    else:
        fits = [("default", default), ("1e-9", quietly(lambda: run(Tollim=1e-9)))]
    figures = [x for _, (_, converged, iterations) in fits for x in (100 * converged.mean(), iterations.mean())]
    if longer:
        return [label for label, _ in fits], figures, None
    (a, ok_a, _), (b, ok_b, _) = default, fits[1][1]
    both = ok_a & ok_b
    change = np.abs(a[both] - b[both]) / crlb[:, both].T
    which = model.names[np.unravel_index(np.argmax(change), change.shape)[1]]
    return [label for label, _ in fits], figures + [change.max(), change.mean()], which


def part_cost(args):
    print("\n== Cost of Tollim 1e-9 on ordinary data: benchmarks/accuracy.py's models and truths, NiterMax 30 "
          "unless said")
    for name, n, longer in COST_MODELS:
        n = max(n // 4, 50) if args.quick else n
        start = time.time()
        runs = [cost_fits(name, n, longer, seed, args.threads) for seed in args.seeds]
        print(f"  {accuracy.MODELS[name].label}, {n} spots per seed ({time.time() - start:.0f} s)")
        labels = runs[0][0]
        widths = [max(14, len(label) + 8) for label in labels]
        header = f"{'seed':>6}" + "".join(f"{'conv % ' + label:>{w}}{'iters':>7}" for label, w in zip(labels, widths))
        print(header + (f"{'largest change':>16}{'of':>10}{'mean change':>13}" if not longer else ""))
        figures = np.array([figures for _, figures, _ in runs])
        rows = [(seed, f, which) for seed, f, (_, _, which) in zip(args.seeds, figures, runs)]
        rows += [("low", figures.min(axis=0), ""), ("high", figures.max(axis=0), "")]
        for label, f, which in rows:
            text = f"{label:>6}" + "".join(f"{f[2 * k]:>{w}.1f}{f[2 * k + 1]:>7.2f}" for k, w in enumerate(widths))
            if not longer:
                text += f"{f[-2]:>16.4f}{which:>10}{f[-1]:>13.5f}"
            print(text)
    print("  change: |estimate at 1e-9 - estimate at the default| in the spot's bounds, over the spots converged")
    print("  in both and every fitted parameter; of: the parameter of the largest")


def part_tight(args):
    n = max(args.spots // 4, 50)
    longer = 300
    print(f"\n== Weak spots: xy, {n} spots per case, NiterMax 30 unless said; rule: Tollim = {RULE_C:g} / b")
    print(f"{'':>30}{'1e-12':>15}{'1e-12/' + str(longer):>15}{'1e-9':>22}{'rule':>22}")
    print(f"{'photons':>8}{'b':>7}{'N bound':>9}{'seed':>6}" + f"{'not %':>8}{'iters':>7}" * 2
          + f"{'not %':>8}{'iters':>7}{'far %':>7}" * 2)
    for photons in (1000.0, 2000.0, 3000.0):
        for background in (3e3, 1e4, 1e5):
            figures = []
            for seed in args.seeds:
                c = case(args, seed, background, photons=photons, n=n)
                # The fit at NiterMax 30 follows the longer one step for step (see the header).
                best, converged, iterations = c.fit(REFERENCE, longer)
                f = [c.crlb[2].mean(), 100 * (1 - np.mean(converged & (iterations <= 30))),
                     np.minimum(iterations, 30).mean(), 100 * (1 - converged.mean()), iterations.mean()]
                for tollim in (1e-9, rule_tollim(RULE_C, background)):
                    estimates, ok, its = c.fit(tollim)
                    far = np.max(np.abs(estimates[:, :4] - best[:, :4]) / c.crlb.T, axis=1) > 0.5
                    f += [100 * (1 - ok.mean()), its.mean(), 100 * np.mean(far[converged])]
                figures.append(f)
            figures = np.array(figures)
            for label, v in list(zip(args.seeds, figures)) + [("low", figures.min(axis=0)),
                                                              ("high", figures.max(axis=0))]:
                print(f"{photons:>8.0f}{background:>7g}{v[0]:>9.0f}{label:>6}{v[1]:>8.1f}{v[2]:>7.2f}{v[3]:>8.1f}"
                      f"{v[4]:>7.2f}{v[5]:>8.1f}{v[6]:>7.2f}{v[7]:>7.1f}{v[8]:>8.1f}{v[9]:>7.2f}{v[10]:>7.1f}")
    print(f"  1e-12/{longer}: Tollim 1e-12 with NiterMax {longer}; not %: share not converged; N bound: the mean")
    print(f"  Cramer-Rao bound of the photons, in photons; far %: share of the spots converged at 1e-12/{longer}")
    print("  whose estimate lies more than 0.5 bound (in any parameter) from that fit's")


PARTS = {"rule": part_rule, "default": part_default, "fixed": part_fixed, "cost": part_cost, "tight": part_tight}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a quarter of the spots")
    parser.add_argument("--seeds", default="1,2,3", help="comma-separated seeds")
    parser.add_argument("--threads", type=int, default=2, help="NumThreads of every Fitter")
    parser.add_argument("--parts", default=",".join(PARTS), help="comma-separated parts")
    args = parser.parse_args()
    args.seeds = [int(s) for s in args.seeds.split(",")]
    args.spots = 250 if args.quick else 1000
    print(f"Convergence and Tollim: seeds {', '.join(map(str, args.seeds))}, {args.threads} threads per Fitter")
    run_parts(PARTS, args)


if __name__ == "__main__":
    main()
