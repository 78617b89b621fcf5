"""Offset-subtracted data with camera read noise: the figures under "Read noise and
offset-subtracted data" in the README.

    .venv/bin/python benchmarks/read_noise.py [--seeds 1,2,3] [--spots 400] [--threads 2]

xy at the default optics, 9 x 9 windows, x and y uniform within +-80 nm. The data are Poisson
counts of the model plus Gaussian read noise of sigma photons rms, with negative pixels as an
offset-subtracted camera gives them. Per case and seed: the share of negative pixels and of spots
with a pixel below -Varfit, the converged share, and per parameter the bias (mean error over the
mean Cramer-Rao bound at the truth) and the spread (standard deviation of the errors over it) of
the converged fits. The bounds at the truth count the read noise (ReadNoiseVariance = sigma^2).

Truths: noise-free images photons * psf + background (psf from model_figures.pupil_psf) fitted to
convergence; a converged fit ends on an accepted step, so its mu is the model at exactly its
fitted vector, which is the truth, and its bounds are the bounds there.
"""

import argparse
import os
import sys
import time

import numpy as np

import _korvane_py as K

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_figures import fitter, pupil_psf, quietly  # noqa: E402

NAMES = ["x", "y", "photons", "background"]
# (sigma, background, photons, Varfit): the README's case of 3 photons rms with and without
# Varfit, and low read noise with Varfit = sigma^2.
CASES = [(3.0, 2.0, 1000.0, 0.0), (3.0, 2.0, 1000.0, 9.0),
         (1.0, 1.0, 2000.0, 1.0), (1.5, 2.0, 2000.0, 2.25), (1.2, 1.0, 800.0, 1.44)]


def params(threads, **fields):
    p = K.FitParams()
    p.NumThreads = threads
    for name, value in fields.items():
        setattr(p, name, value)
    return p


def truths(n, photons, background, sigma, rng, threads):
    positions = rng.uniform(-80, 80, (n, 2))
    psf = pupil_psf(0.0, [tuple(p) for p in positions])
    images = (photons * psf + background)[..., None]
    roi = np.ones((2, n))
    truth_params = params(threads, Tollim=1e-12, NiterMax=100, ReadNoiseVariance=sigma**2)

    def run():
        f = fitter(images, roi, truth_params)
        f.init()
        f.update()
        return np.array(f.theta()), np.array(f.mu()), np.array(f.fisher_crlb()), np.array(f.convergence())

    theta, mu, crlb, converged = quietly(run)
    return theta[converged], mu[converged], crlb[:, converged]


def case(sigma, background, photons, varfit, n, seed, threads):
    rng = np.random.default_rng(seed)
    truth, mu, crlb = truths(n, photons, background, sigma, rng, threads)
    spots = rng.poisson(mu) + rng.normal(0, sigma, mu.shape)
    fit_params = params(threads, Varfit=varfit, ReadNoiseVariance=sigma**2)

    def run():
        f = fitter(spots, np.ones((2, len(spots))), fit_params)
        f.init()
        f.update()
        return np.array(f.theta()), np.array(f.convergence())

    theta, converged = quietly(run)
    errors = (theta - truth)[converged]
    bounds = crlb[:, converged].mean(axis=1)
    return dict(negative=np.mean(spots < 0), low=np.mean((spots < -varfit).any(axis=(1, 2, 3))),
                converged=converged.mean(), spots=len(spots),
                bias=errors.mean(axis=0) / bounds, spread=errors.std(axis=0) / bounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", default="1,2,3", help="comma-separated seeds")
    parser.add_argument("--spots", type=int, default=400, help="spots per case and seed")
    parser.add_argument("--threads", type=int, default=2, help="threads of the fits")
    args = parser.parse_args()
    seeds = [int(s) for s in args.seeds.split(",")]
    start = time.time()
    print(f"xy, default optics, {args.spots} spots per case and seed; bias / spread over the bound at the truth")
    for sigma, background, photons, varfit in CASES:
        print(f"\n  read noise {sigma} photons rms, background {background}, {photons:.0f} photons, Varfit {varfit}")
        print(f"  {'seed':>6}{'negative':>10}{'< -Varfit':>11}{'converged':>11}"
              + "".join(f"{name:>17}" for name in NAMES))
        rows = []
        for seed in seeds:
            r = case(sigma, background, photons, varfit, args.spots, seed, args.threads)
            rows.append(r)
            print(f"  {seed:>6}{100 * r['negative']:>9.1f}%{100 * r['low']:>10.1f}%{100 * r['converged']:>10.1f}%"
                  + "".join(f"{b:>+9.2f} / {s:<5.2f}" for b, s in zip(r["bias"], r["spread"])))
        print(f"  ({', '.join(str(r['spots']) for r in rows)} truths of {args.spots})")
        low = lambda key: min(r[key] for r in rows)  # noqa: E731
        high = lambda key: max(r[key] for r in rows)  # noqa: E731
        print(f"  {'range':>6}{100 * low('negative'):>5.1f}-{100 * high('negative'):.1f}%"
              f"{100 * low('low'):>6.1f}-{100 * high('low'):.1f}%{100 * low('converged'):>6.1f}-"
              f"{100 * high('converged'):.1f}%")
        for k, name in enumerate(NAMES):
            bias = [r["bias"][k] for r in rows]
            spread = [r["spread"][k] for r in rows]
            print(f"         {name:<11} bias {min(bias):+.2f} to {max(bias):+.2f}, "
                  f"spread {min(spread):.2f} to {max(spread):.2f}")
    print(f"\n({time.time() - start:.0f} s)")


if __name__ == "__main__":
    main()
