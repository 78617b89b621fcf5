"""Accuracy against the Cramer-Rao bound, through the Python API.

    .venv/bin/python benchmarks/accuracy.py [--spots 2000] [--seed 1] [--models xy,xyz,...]

For each model (xy; xyz on a z-stack of 5 slices; xyz_azim_pola with a fixed dipole and constant
excitation; xyz_aberrations on a z-stack of 5 slices), at the default optics and a 9 x 9 window,
Poisson spots are drawn from the model at random true parameters and fitted by a Fitter with
the default settings. Printed per fitted parameter: the mean error over the mean bound (bias),
the standard deviation of the errors over the mean bound (spread) and the converged fraction;
besides, the robust spread of the errors each over its own bound (1.4826 median absolute
deviations) and the share of errors beyond four bounds, which tell a heavy tail from a wider
distribution. The statistics cover the converged spots.

The Python API cannot set theta, so the true parameters come from a first Fitter, the truth
fitter, whose model is known exactly at its final parameter vectors:
  - With Tollim = 0 the likelihood iteration does not run: update() evaluates the model at the
    starting vector, keeps it, and mu (with its derivatives) is the model at exactly that vector.
    The starting vectors come from init() on rough blob images (z is then 0), and for
    xyz_aberrations the aberration entries from update_zernike_coefficients (field-dependent
    aberrations at random region positions), which update() then keeps as well.
  - A converged fit ends on an accepted step, whose vector is the last one evaluated: mu is then
    the model at exactly the fitted vector too. Fits of blob images of random width, ellipticity
    and orientation give true parameters with z, azimuth and polar angle spread out; only the
    converged spots whose parameters lie well inside the fit limits are kept.
xy and xyz_aberrations use the first way, xyz and xyz_azim_pola the second. The Cramer-Rao
bounds are those of the truth fitter: the bounds at the true parameters.
"""

import argparse
import os
import sys
import time

import numpy as np

import _korvane_py as K

T = K.FitModelEnum.Types
SIX_ORDERS = np.array([(2, -2, 0), (2, 0, 0), (2, 2, 0), (3, -1, 0), (3, 1, 0), (4, 0, 0)], float)
# NAT gamma values of the field-dependent aberrations of xyz_aberrations: coefficients of a few
# tens of nm over the frame.
GAMMAS = np.array([8.0, 0, 0, 0, 20, -12, 0, 0, 0, 15, -10, 0, 12])


class Model:
    def __init__(self, label, model, naberr, names, slices=1, fixed=False, truth="start"):
        self.label, self.model, self.naberr, self.names = label, model, naberr, names
        self.slices, self.fixed, self.truth = slices, fixed, truth

    def params(self, threads, **fields):
        params = K.FitParams(K.FitModelEnum(self.model, self.naberr))
        params.NumThreads = threads
        if self.slices > 1:
            params.Excitation = K.ExcitationEnum.zstack
            params.K = self.slices
        if self.fixed:
            params.DipoleType = K.DipoleTypeEnum.fixed
        for name, value in fields.items():
            setattr(params, name, value)
        return params


ABERRATION_NAMES = ["a(2,-2)", "a(2,0)", "a(2,2)", "a(3,-1)", "a(3,1)", "a(4,0)"]
MODELS = {
    "xy": Model("xy", T.xy, 0, ["x", "y", "photons", "background"]),
    "xyz": Model("xyz (z-stack of 5)", T.xyz, 0, ["x", "y", "z", "photons", "background"], slices=5,
                 truth="fit"),
    "xyz_azim_pola": Model("xyz_azim_pola (fixed dipole)", T.xyz_azim_pola, 0,
                           ["x", "y", "z", "photons", "background", "azimuth", "polar"], fixed=True, truth="fit"),
    "xyz_aberrations": Model("xyz_aberrations (z-stack of 5)", T.xyz_aberrations, 6,
                             ["x", "y", "z", "photons", "background"] + ABERRATION_NAMES, slices=5),
}


def quiet_fitter(spots, roi, params):
    return K.Fitter(K.doubleArray4D(spots), K.doubleArray2D(roi), params, "cpu")


def blobs(params, n, rng, defocus):
    """Poisson-noisy elliptical Gaussian blobs near the window centre; with defocus their width
    grows with the distance of each slice (or of the single plane) from a random depth."""
    mx, my, mz = params.Mx, params.My, params.Mz
    x, y = np.meshgrid(np.arange(mx), np.arange(my), indexing="ij")
    centre = (np.array([mx, my]) - 1) / 2 + rng.uniform(-1.0, 1.0, (n, 2))
    depth = rng.uniform(-600, 600, n) if defocus else np.zeros(n)
    photons = rng.uniform(1500, 4000, n)
    background = rng.uniform(5, 20, n)
    ellipticity = rng.uniform(0.75, 1.33, n) if defocus else np.ones(n)
    angle = rng.uniform(0, np.pi, n)
    zr = params.ZRange
    zstack = params.Excitation == K.ExcitationEnum.zstack
    sigma0 = 0.21 * params.Lambda / params.NA / params.PixelSizeX
    spots = np.empty((n, mx, my, mz))
    for i in range(n):
        dx, dy = x - centre[i, 0], y - centre[i, 1]
        u = (dx * np.cos(angle[i]) + dy * np.sin(angle[i])) / ellipticity[i]
        v = (-dx * np.sin(angle[i]) + dy * np.cos(angle[i])) * ellipticity[i]
        for k in range(mz):
            zk = zr[0] + (k + 0.5) * (zr[1] - zr[0]) / mz if zstack else 0.0
            sigma = sigma0 * np.sqrt(1 + ((zk - depth[i]) / 500) ** 2)
            g = np.exp(-(u**2 + v**2) / (2 * sigma**2))
            spots[i, :, :, k] = background[i] + photons[i] * g / g.sum()
    return rng.poisson(spots).astype(float)


def region_positions(params, n, rng):
    return np.vstack([rng.integers(1, params.imgSizeX - params.Mx, n),
                      rng.integers(1, params.imgSizeY - params.My, n)]).astype(float)


def interior(model, theta):
    """True parameters well inside the fit limits (and the polar angle away from the poles, where
    the azimuth has no effect)."""
    z = 1 if model.names[2] == "z" else 0
    keep = (np.abs(theta[:, 0]) < 100) & (np.abs(theta[:, 1]) < 100)
    keep &= (theta[:, 2 + z] > 800) & (theta[:, 2 + z] < 8000)
    keep &= (theta[:, 3 + z] > 1) & (theta[:, 3 + z] < 40)
    if z:
        keep &= np.abs(theta[:, 2]) < 500
    if "polar" in model.names:
        polar = theta[:, model.names.index("polar")]
        keep &= (polar > 0.4) & (polar < np.pi - 0.4)
    return keep


def truths(model, n, rng, threads):
    """n true parameter vectors (n, theta_size), the model at them (n, Mx, My, Mz), the Cramer-Rao
    bounds at them (num_parameters, n) and the region positions (2, n)."""
    if model.truth == "start":
        params = model.params(threads, Tollim=0.0)
        roi = region_positions(params, n, rng)
        fitter = quiet_fitter(blobs(params, n, rng, defocus=False), roi, params)
        fitter.init()
        if model.naberr:
            fitter.update_zernike_coefficients(K.doubleArray1D(GAMMAS), K.aberrationArray1D(SIX_ORDERS))
        fitter.update()
        return np.array(fitter.theta()), np.array(fitter.mu()), np.array(fitter.fisher_crlb()), roi
    params = model.params(threads)
    kept = []
    while sum(len(part[0]) for part in kept) < n:
        batch = 2 * n
        roi = region_positions(params, batch, rng)
        fitter = quiet_fitter(blobs(params, batch, rng, defocus=True), roi, params)
        fitter.init()
        fitter.update()
        theta = np.array(fitter.theta())
        keep = np.asarray(fitter.convergence()) & interior(model, theta)
        kept.append((theta[keep], np.array(fitter.mu())[keep], np.array(fitter.fisher_crlb())[:, keep], roi[:, keep]))
    theta, mu, crlb, roi = (np.concatenate([part[k] for part in kept], axis=-1 if k >= 2 else 0) for k in range(4))
    return theta[:n], mu[:n], crlb[:, :n], roi[:, :n]


def wrap(angle):
    return (angle + np.pi) % (2 * np.pi) - np.pi


def errors_of(model, estimates, truth, crlb):
    """Fitted minus true values of the fitted parameters. The dipole angles are compared as
    orientations: (polar, azimuth), (-polar, azimuth + pi) and (pi - polar, azimuth + pi) are the
    same dipole. A fixed dipole under constant excitation gives exactly the same expected counts
    at (z, polar) and (-z, pi - polar), so the data cannot tell these apart: the estimate is
    compared with whichever of the two is nearer (in units of the bounds)."""
    count = len(model.names)
    errors = estimates[:, :count] - truth[:, :count]
    if "azimuth" not in model.names:
        return errors
    a, p = model.names.index("azimuth"), model.names.index("polar")
    polar, azimuth = estimates[:, p].copy(), estimates[:, a].copy()
    negative = polar < 0
    polar[negative], azimuth[negative] = -polar[negative], azimuth[negative] + np.pi
    candidates = []
    for mirrored_truth in (False, True):
        t = truth[:, :count].copy()
        if mirrored_truth:
            t[:, 2], t[:, p] = -t[:, 2], np.pi - t[:, p]
        for flipped in (False, True):
            e = estimates[:, :count] - t
            e[:, p] = (np.pi - polar if flipped else polar) - t[:, p]
            e[:, a] = wrap((azimuth + np.pi if flipped else azimuth) - t[:, a])
            candidates.append(e)
    distance = [np.sum((e[:, [2, a, p]] / crlb[[2, a, p]].T) ** 2, axis=1) for e in candidates]
    best = np.argmin(np.array(distance), axis=0)
    return np.array(candidates)[best, np.arange(len(best))]


def evaluate(name, n, seed, threads=None):
    """Simulates and fits n spots of one model; returns a dict of per-parameter rows
    (bias/bound, spread/bound, mean bound) and the converged fraction."""
    model = MODELS[name]
    threads = threads or os.cpu_count()
    rng = np.random.default_rng(seed)
    truth, mu, crlb, roi = truths(model, n, rng, threads)
    spots = rng.poisson(mu).astype(float)
    fitter = quiet_fitter(spots, roi, model.params(threads))
    fitter.init()
    fitter.update()
    estimates = np.array(fitter.theta())
    converged = np.asarray(fitter.convergence()).copy()
    errors = errors_of(model, estimates, truth, crlb)[converged]
    bounds = crlb[:, converged]
    rows = {}
    for k, parameter in enumerate(model.names):
        mean_bound = bounds[k].mean()
        e = errors[:, k]
        # Each error over its own bound: the spread of the bulk (1.4826 median absolute deviations)
        # and the share beyond four bounds tell a heavy tail from a wider distribution.
        z = e / bounds[k]
        robust = 1.4826 * np.median(np.abs(z - np.median(z)))
        rows[parameter] = dict(bias=e.mean() / mean_bound, spread=e.std() / mean_bound, bound=mean_bound,
                               robust=robust, tail=np.mean(np.abs(z) > 4))
    return dict(rows=rows, converged=converged.mean(), spots=n,
                mean_iterations=float(np.asarray(fitter.num_iters()).mean()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spots", type=int, default=2000, help="spots per model")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random numbers")
    parser.add_argument("--models", default=",".join(MODELS), help="comma-separated models")
    args = parser.parse_args()

    results = {}
    for name in args.models.split(","):
        start = time.time()
        # The Fitter's progress and statistics lines go to the C++ standard output.
        saved = os.dup(1)
        with open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), 1)
            try:
                results[name] = evaluate(name, args.spots, args.seed)
            finally:
                sys.stdout.flush()
                os.dup2(saved, 1)
                os.close(saved)
        results[name]["seconds"] = time.time() - start

    print(f"Accuracy against the Cramer-Rao bound: {args.spots} Poisson spots per model, seed {args.seed}, "
          f"{os.cpu_count()} threads")
    for name, result in results.items():
        print(f"\n{MODELS[name].label}: converged {100 * result['converged']:.1f} %, "
              f"mean iterations {result['mean_iterations']:.2f} ({result['seconds']:.0f} s)")
        print(f"  {'parameter':<12}{'bias/bound':>12}{'spread/bound':>14}{'mean bound':>12}{'robust spread':>15}"
              f"{'beyond 4 bounds':>17}")
        for parameter, row in result["rows"].items():
            print(f"  {parameter:<12}{row['bias']:>12.3f}{row['spread']:>14.3f}{row['bound']:>12.4g}"
                  f"{row['robust']:>15.3f}{100 * row['tail']:>16.1f}%")


if __name__ == "__main__":
    main()
