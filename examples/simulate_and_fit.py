"""Simulate spots from Korvane's PSF model, fit them, and compare the precision with the
Cramer-Rao bound.

    .venv/bin/python examples/simulate_and_fit.py [--spots 400] [--seed 1] [--output simulate_and_fit.png]

The model is reached only through a Fitter: its expected counts (mu) hold the model of the last
parameter vector its fit evaluated, and its parameter vectors (theta) are read-only from Python.
With the tolerance Tollim = 0 the likelihood iteration does not run at all: update() evaluates the
model once, at the starting vector, keeps that vector, and leaves mu, its derivatives and so the
Cramer-Rao bounds exactly at it. The starting vectors come from init() on whatever images the
Fitter holds, so a first Fitter on smooth placeholder blobs (one per spot, at random sub-pixel
positions) picks the true parameters, which are then known exactly from theta(), and gives the
model's expected counts at those parameters. Poisson draws from these are the simulated spots,
which a second Fitter with the default settings localises.
"""

import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _korvane_py as K  # noqa: E402

PHOTONS = 2000.0     # photons per spot in the placeholder blobs
BACKGROUND = 10.0    # background photons per pixel
NAMES = ["x", "y", "photons"]
UNITS = ["nm", "nm", ""]


def placeholder_blobs(params, n, rng):
    """Gaussian blobs near the window centre; only their starting values matter."""
    mx, my = params.Mx, params.My
    x, y = np.meshgrid(np.arange(mx), np.arange(my), indexing="ij")
    centre = np.column_stack([(mx - 1) / 2 + rng.uniform(-1, 1, n), (my - 1) / 2 + rng.uniform(-1, 1, n)])
    sigma = 0.21 * params.Lambda / params.NA / params.PixelSizeX
    spots = np.empty((n, mx, my, params.Mz))
    for i in range(n):
        blob = np.exp(-((x - centre[i, 0]) ** 2 + (y - centre[i, 1]) ** 2) / (2 * sigma**2))
        spots[i] = (BACKGROUND + PHOTONS * blob / blob.sum())[:, :, None]
    return spots


def region_positions(params, n, rng):
    """1-based pixel positions of the spots' windows in the camera frame."""
    return np.vstack([rng.integers(1, params.imgSizeX - params.Mx, n),
                      rng.integers(1, params.imgSizeY - params.My, n)]).astype(float)


def simulate(n, rng):
    """True parameters (n, 4), their Cramer-Rao bounds (4, n) and Poisson spots from the model."""
    params = K.FitParams()            # default optics, fit model xy
    params.Tollim = 0.0               # evaluate the model at the starting vectors only
    roi = region_positions(params, n, rng)
    model = K.Fitter(K.doubleArray4D(placeholder_blobs(params, n, rng)), K.doubleArray2D(roi), params, "cpu")
    model.init()
    model.update()
    truth = np.array(model.theta())
    crlb = np.array(model.fisher_crlb())
    spots = rng.poisson(np.asarray(model.mu())).astype(float)
    return truth, crlb, spots, roi


def fit(spots, roi):
    fitter = K.Fitter(K.doubleArray4D(spots), K.doubleArray2D(roi), K.FitParams(), "cpu")
    fitter.init()
    fitter.update()
    outliers = fitter.get_outliers()
    return np.array(fitter.theta()), np.array(fitter.convergence()), outliers


def plural(count, word):
    return f"{count} {word}" + ("" if count == 1 else "s")


def summary(spots, converged, outliers, used):
    """The line that says which spots the statistics cover (every spot but the outliers, which
    include the spots that did not converge)."""
    line = f"{plural(spots, 'spot')} simulated, {converged} converged, "
    if outliers == 0:
        return line + f"no outliers; statistics over all {used}"
    return line + f"{plural(outliers, 'outlier')}; statistics over the {used} other" + ("" if used == 1 else "s")


def spot_count(text):
    """--spots: the precision is a spread over the spots, so it needs at least two."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of spots, got {text!r}") from None
    if value < 2:
        raise argparse.ArgumentTypeError(f"at least 2 spots are needed to measure a precision, got {value}")
    return value


def report(truth, crlb, estimates, used):
    errors = estimates[used, :3] - truth[used, :3]
    print()
    print(f"{'parameter':<12}{'bias':>10}{'precision':>12}{'mean CRLB':>12}{'ratio':>8}")
    rows = []
    for k, name in enumerate(NAMES):
        bias, precision, bound = errors[:, k].mean(), errors[:, k].std(), crlb[k, used].mean()
        label = f"{name} [{UNITS[k]}]" if UNITS[k] else name
        print(f"{label:<12}{bias:>10.2f}{precision:>12.2f}{bound:>12.2f}{precision / bound:>8.2f}")
        rows.append((name, bias, precision, bound))
    return errors, rows


def figure(truth, estimates, crlb, used, errors, output):
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    for k, (name, marker) in enumerate([("x", "o"), ("y", "s")]):
        left.scatter(truth[used, k], estimates[used, k], s=8, marker=marker, alpha=0.6, label=name)
    limits = [truth[used, :2].min(), truth[used, :2].max()]
    left.plot(limits, limits, color="black", linewidth=0.8)
    left.set_xlabel("true position (nm)")
    left.set_ylabel("fitted position (nm)")
    left.set_title("fitted against true positions")
    left.legend()

    bins = np.linspace(-4, 4, 33)
    for k, name in enumerate(NAMES):
        right.hist(errors[:, k] / crlb[k, used], bins=bins, histtype="step", density=True, label=name)
    grid = np.linspace(-4, 4, 200)
    right.plot(grid, np.exp(-grid**2 / 2) / np.sqrt(2 * np.pi), color="black", linewidth=0.8,
               label="N(0, 1)")
    right.set_xlabel("(fitted - true) / CRLB")
    right.set_ylabel("density")
    right.set_title("errors over the Cramer-Rao bound")
    right.legend()
    fig.tight_layout()
    fig.savefig(output, dpi=120)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spots", type=spot_count, default=400, help="number of simulated spots (at least 2)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random numbers")
    parser.add_argument("--output", default="simulate_and_fit.png", help="PNG file to write")
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    truth, crlb, spots, roi = simulate(args.spots, rng)
    estimates, converged, outliers = fit(spots, roi)
    used = converged.copy()
    used[outliers] = False
    print("\n" + summary(args.spots, int(converged.sum()), len(outliers), int(used.sum())))
    print(f"true values: {truth[:, 2].mean():.0f} photons per spot on average, "
          f"background {truth[:, 3].mean():.2f} photons per pixel")
    errors, _ = report(truth, crlb, estimates, used)
    figure(truth, estimates, crlb, used, errors, args.output)
    print(f"\nwrote {args.output}")


if __name__ == "__main__":
    main()
