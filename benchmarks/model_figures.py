"""Figures of the PSF model and of fixed-dipole fits that the README quotes.

    .venv/bin/python benchmarks/model_figures.py [--quick] [--seed 1] [--threads 3] [--parts totals,npupil,otf,dipoles]

Prints four tables (about three minutes on 2 cores; --quick, a quarter of the dipole spots, a
minute and a half):
  totals   NA 1.49 into water (RefMed 1.33), ZType medium, free dipole: the model's total over a
           9 x 9 and a 61 x 61 window against z, next to an independent model's over the same
           windows and over the whole image plane; in the 9 x 9 window the fit's upper photon limit
           over the true count, and what xyz fits of Poisson spots return.
  npupil   the largest pixel difference between the model and the independent model over a 9 x 9
           window, as a share of the peak, against z for NPupil 56, 128, 256 and 512, at the
           default optics (ZType stage) and at NA 1.49 into water (ZType medium).
  otf      the OTF path (FlagOTF, xyz_constaberrations with zero coefficients, one slice, ZType
           stage, default optics) against the pupil model at the same NPupil, against z; whether
           psf_blur changes either model.
  dipoles  xyz_azim_pola with a fixed dipole, psf_blur on: Poisson spots drawn from the model at
           known truths and fitted from init(); per bin of the truth's |z| the share of converged
           fits whose log-likelihood ends below the truth's, before and after a flip_z restart, at
           the default optics and at NA 1.49 into water (ZType medium), the latter also with the
           lower z limit ZSpread[0] = 0. Also the |z| of benchmarks/accuracy.py's truths.

The model at chosen parameters. The Python API cannot set theta, but with Tollim = 0 update()
evaluates the model at the start vector of init() and keeps it. The centroid start of a one-slice
z-stack is the centroid of the slice minus the border median, so an image that is flat except
for four bilinearly weighted pixels starts x and y exactly where wanted; z starts at 0, and the
z-stack's only slice sits at the middle of ZRange, so ZRange = [-z, -z] puts the emitter at z.
The PSF is the photon derivative of mu. For the OTF path the position enters as the phase
factors that the model applies to the OTF (exp(-i kappa_c z) per axial frequency, and the lateral
shift), so a spot at the window centre under a phase-shifted OTF is the model at (x, y, z); a fit
with z held by ZSpread = [z, z] checks this.

The independent model (numpy, written from the optics, not from the library): the vectorial
pupil field of a dipole in the medium through the medium / cover glass / immersion interfaces
(Fresnel coefficients), with the 1 / cos(theta_med) of the angular spectrum and the sqrt(cos
theta_imm) of the aplanatic objective, integrated over the pupil by Gauss-Legendre quadrature in
polar coordinates (split at the critical angle, each part in a variable in which the square
roots are smooth) and sampled at the pixel centres. Its own quadrature error is below 1e-13 of
the peak. Its polar angle is the library's pi - polar.

Truths of the dipole part: noise-free images of the independent model at random positions
(+-40 nm), photons (1500-4000), backgrounds (5-20) and orientations (uniform on the sphere, polar
angle 0.45 away from the poles) are fitted by the library with z held at a chosen value
(ZSpread = [z, z] on a grid of 25 nm steps, NiterMax 100; the targets need only look like the
model, so a coarser quadrature serves); the converged fits whose parameters lie inside the limits
of accuracy.py's interior() are the truths, and the model at them is mu. The likelihoods are
compared on converged fits only: a fit that runs out of iterations may leave mu at a rejected
step rather than at its theta.
"""

import argparse
import os
import sys
import time

import numpy as np

import _korvane_py as K

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402

T = K.FitModelEnum.Types
SIX_ORDERS = np.array([(2, -2, 0), (2, 0, 0), (2, 2, 0), (3, -1, 0), (3, 1, 0), (4, 0, 0)], float)
WATER_149 = dict(NA=1.49, PupilSize=1.49 / 550, ZType=K.ZTypeEnum.medium)
THREADS = 3  # of the fits and OTFs; set by --threads


def quietly(function, *args):
    """Runs function with the C++ standard output (progress and timing lines) sent to /dev/null."""
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
        try:
            return function(*args)
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)


def fitter(spots, roi, params):
    return K.Fitter(K.doubleArray4D(spots), K.doubleArray2D(roi), params, "cpu")


def make_params(model=T.xyz, naberr=0, threads=1, **fields):
    params = K.FitParams(K.FitModelEnum(model, naberr))
    params.NumThreads = threads
    for name, value in fields.items():
        setattr(params, name, value)
    if "Mx" in fields:
        params.XRange = params.YRange = params.Mx * params.PixelSizeX / 2
    return params


# --- the independent model --------------------------------------------------------------

def gauss_legendre(n, a, b):
    t, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (b - a) * t + 0.5 * (b + a), 0.5 * (b - a) * w


class IndependentModel:
    """Pupil-plane fields of an unaberrated dipole and their images; e^{-i omega t}, so an
    evanescent cosine is +i|.| and exp(i k n cos z) decays into the medium."""

    def __init__(self, NA=1.33, wavelength=550.0, n_med=1.33, n_cov=1.52, n_imm=1.52, ztype="stage",
                 pixel=80.0, radial=100, azimuthal=128):
        # rho = pupil radius / NA; below the critical radius rho_c, rho = rho_c sin(t) makes
        # cos(theta_med) = cos(t) smooth, above it rho = rho_c cosh(t) makes |cos| = sinh(t).
        rho_c = n_med / NA
        parts = []
        if rho_c >= 1:
            t, w = gauss_legendre(radial, 0, np.arcsin(1 / rho_c))
            parts.append((rho_c * np.sin(t), w * rho_c * np.cos(t)))
        else:
            t, w = gauss_legendre(radial, 0, np.pi / 2)
            parts.append((rho_c * np.sin(t), w * rho_c * np.cos(t)))
            t, w = gauss_legendre(radial, 0, np.arccosh(1 / rho_c))
            parts.append((rho_c * np.cosh(t), w * rho_c * np.sinh(t)))
        rho = np.concatenate([p[0] for p in parts])
        w_rho = np.concatenate([p[1] for p in parts])
        phi = (np.arange(azimuthal) + 0.5) * 2 * np.pi / azimuthal
        rho, phi = (a.ravel() for a in np.meshgrid(rho, phi, indexing="ij"))
        weight = np.repeat(w_rho, azimuthal) * rho * 2 * np.pi / azimuthal

        s = (NA * rho) ** 2
        cos_med = np.sqrt((1 - s / n_med**2).astype(complex))
        cos_cov = np.sqrt((1 - s / n_cov**2).astype(complex))
        cos_imm = np.sqrt((1 - s / n_imm**2).astype(complex))
        sin_med = np.sqrt(s) / n_med
        tp = (2 * n_med * cos_med / (n_cov * cos_med + n_med * cos_cov)) * \
             (2 * n_cov * cos_cov / (n_imm * cos_cov + n_cov * cos_imm))
        ts = (2 * n_med * cos_med / (n_med * cos_med + n_cov * cos_cov)) * \
             (2 * n_cov * cos_cov / (n_cov * cos_cov + n_imm * cos_imm))
        c, d = np.cos(phi), np.sin(phi)
        # Rows: x and y polarisation in the pupil (p along the radius, s along the azimuth);
        # columns: the dipole's x, y and z components.
        field = np.empty((2, 3, rho.size), complex)
        field[0, 0] = tp * cos_med * c**2 + ts * d**2
        field[0, 1] = field[1, 0] = c * d * (tp * cos_med - ts)
        field[0, 2] = tp * sin_med * c
        field[1, 1] = tp * cos_med * d**2 + ts * c**2
        field[1, 2] = tp * sin_med * d
        self.field = field * np.sqrt(cos_imm) / (n_med * cos_med)
        self.fx, self.fy = NA / wavelength * rho * c, NA / wavelength * rho * d   # cycles per nm
        self.area = weight * (NA / wavelength) ** 2
        self.kz = 2 * np.pi / wavelength * (n_med * cos_med if ztype == "medium" else n_imm * cos_imm)
        self.pixel = pixel

    def psf(self, size, z, x=0.0, y=0.0, dipole=None):
        """Share of the emitted photons per pixel of a size x size window (pixel centres), for a
        free dipole (dipole None) or a fixed one (unit vector, the library's pi - polar)."""
        field = self.field if dipole is None else np.einsum("pqn,q->pn", self.field, dipole)[:, None]
        energy = np.sum(np.abs(field) ** 2 * self.area)
        source = field * (np.exp(1j * self.kz * z) * self.area)
        centres = (np.arange(size) - (size - 1) / 2) * self.pixel
        kx = np.exp(-2j * np.pi * np.outer(centres - x, self.fx))
        ky = np.exp(-2j * np.pi * np.outer(centres - y, self.fy))
        image = np.zeros((size, size))
        for p in range(source.shape[0]):
            for q in range(source.shape[1]):
                image += np.abs((kx * source[p, q]) @ ky.T) ** 2
        return image * self.pixel**2 / energy

    def whole_plane_total(self, z):
        """Sum of the PSF over the whole image plane (Parseval: the pupil energy that reaches it)."""
        decay = np.abs(np.exp(1j * self.kz * z)) ** 2
        energy = np.sum(np.abs(self.field) ** 2, axis=(0, 1)) * self.area
        return np.sum(energy * decay) / np.sum(energy)


# --- the library's model at chosen parameters --------------------------------------------

def centroid_images(params, positions):
    """One-slice images whose centroid start is exactly at each (x, y) in nm."""
    size, pixel = params.Mx, params.PixelSizeX
    images = np.full((len(positions), size, size, 1), 10.0)
    for n, (x, y) in enumerate(positions):
        fx, fy = x / pixel + (size - 1) / 2, y / pixel + (size - 1) / 2
        i, j = int(np.floor(fx)), int(np.floor(fy))
        a, b = fx - i, fy - j
        for di, wi in ((0, 1 - a), (1, a)):
            for dj, wj in ((0, 1 - b), (1, b)):
                images[n, i + di, j + dj, 0] += 1000 * wi * wj
    return images


def pupil_psf(z, positions, **fields):
    """The library's free-dipole PSF (spots, Mx, My) at depth z and the given (x, y)."""
    params = make_params(T.xyz, Tollim=0.0, Excitation=K.ExcitationEnum.zstack, ZRange=[-z, -z], **fields)
    images = centroid_images(params, positions)

    def run():
        f = fitter(images, np.ones((2, len(positions))), params)
        f.init()
        f.update()
        return np.array(f.theta()), np.array(f.dmudtheta())[..., 0, 3]

    theta, psf = quietly(run)
    assert np.allclose(theta[:, :2], positions, rtol=0, atol=1e-9) and not theta[:, 2].any()
    return psf


def otf_params(**fields):
    return make_params(T.xyz_constaberrations, 6, threads=THREADS, FlagOTF=True, OTFGridSizeX=1, OTFGridSizeY=1,
                       imgSizeX=64, imgSizeY=64, **fields)


def compute_otf(params):
    def run():
        f = fitter(np.full((1, 9, 9, 1), 10.0), np.ones((2, 1)), params)
        otfs = K.complexArray4D(1, params.Notfx, params.Notfy, params.Notfz)
        f.update_otfs(K.doubleArray1D(np.zeros(13)).view(), K.aberrationArray1D(SIX_ORDERS), otfs, K.intArray1D(1))
        return np.array(otfs)

    return quietly(run)


def otf_shift(params, x, y, z):
    """The phase factors by which the OTF model moves an emitter from the origin to (x, y, z)."""
    n = params.RefImmNom
    axial_scale = n - np.sqrt(n * n - params.NA**2)
    qz = -2 + (np.arange(params.Notfz) + 0.5) * 4 / params.Notfz
    q = -2 + (np.arange(params.Notfx) + 0.5) * 4 / params.Notfx
    lateral = 2 * np.pi * params.NA / params.Lambda * (q[:, None] * x + q[None, :] * y)
    axial = 2 * np.pi * qz * axial_scale / params.Lambda * z
    return np.exp(-1j * (lateral[:, :, None] + axial[None, None, :]))[None]


def otf_psf(otf, x, y, z, **fields):
    params = otf_params(Tollim=0.0, **fields)
    centre = np.full((1, 9, 9, 1), 10.0)
    centre[0, 4, 4, 0] += 1000

    def run():
        f = fitter(centre, np.ones((2, 1)), params)
        f.set_otfs(K.complexArray4D(otf * otf_shift(params, x, y, z)), K.intArray1D(np.zeros(1, np.int32)))
        f.init()
        f.update()
        return np.array(f.theta()), np.array(f.dmudtheta())[0, ..., 0, 3]

    theta, psf = quietly(run)
    assert np.abs(theta[0, :3]).max() < 1e-12
    return psf


def peak_error(model, reference):
    return np.abs(model - reference).max() / reference.max()


# --- the four parts -----------------------------------------------------------------------

def part_totals(args):
    print("\n== Totals over the window: NA 1.49 into water (RefMed 1.33), ZType medium, free dipole, "
          "NPupil 56")
    reference = IndependentModel(NA=1.49, ztype="medium", radial=60, azimuthal=192)
    rng = np.random.default_rng(args.seed)
    print(f"  {'z (nm)':>7}{'9x9':>8}{'indep.':>8}{'61x61':>8}{'indep.':>8}{'whole plane':>13}"
          f"{'photon limit / true':>21}")
    for z in [0, 100, 200, 250, 300, 350, 400, 500]:
        row = [f"{z:>7}"]
        for size in (9, 61):
            psf = pupil_psf(float(z), [(0.0, 0.0)], Mx=size, My=size, **WATER_149)
            row.append(f"{psf.sum():>8.3f}{reference.psf(size, z).sum():>8.3f}")
            if size == 9:
                limit = photon_limit(psf[0], rng)
        print("".join(row) + f"{reference.whole_plane_total(z):>13.3f}{limit:>21.2f}")
    print("  photon limit / true: the fit's upper photon limit (twice the centroid start) over the true count")
    print("  in the 9 x 9 window, mean over 200 Poisson spots of 3000 photons on a background of 10")
    print("  xyz fits of 300 such spots in the 9 x 9 window (default settings): medians of the converged fits")
    print(f"  {'true z':>7}{'converged':>11}{'photons':>9}{'z':>7}")
    for z in [150, 250, 300, 400]:
        psf = pupil_psf(float(z), [(0.0, 0.0)], **WATER_149)[0]
        spots = rng.poisson(3000 * psf + 10, (300,) + psf.shape)[..., None].astype(float)
        params = make_params(T.xyz, threads=args.threads, **WATER_149)

        def run():
            f = fitter(spots, np.ones((2, len(spots))), params)
            f.init()
            f.update()
            return np.array(f.theta()), np.array(f.convergence())

        theta, converged = quietly(run)
        print(f"  {z:>7}{100 * converged.mean():>10.1f}%{np.median(theta[converged, 3]):>9.0f}"
              f"{np.median(theta[converged, 2]):>7.0f}")


def photon_limit(psf, rng, photons=3000.0, background=10.0, n=200):
    params = make_params(T.xyz, Mx=psf.shape[0], My=psf.shape[1], **WATER_149)
    spots = rng.poisson(photons * psf + background, (n,) + psf.shape)[..., None].astype(float)

    def run():
        f = fitter(spots, np.ones((2, n)), params)
        f.init()
        return np.array(f.theta())[:, 3]

    return np.mean(2 * quietly(run) / photons)


def part_npupil(args):
    print("\n== Pupil grid: max |model - independent model| / its peak over a 9 x 9 window, "
          "spots at (0, 0) and (37, -23) nm")
    positions = [(0.0, 0.0), (37.0, -23.0)]
    grids = [56, 128, 256, 512]
    zs = range(0, 1001, 100)
    for label, optics, independent in [
            ("default optics (NA 1.33, RefMed 1.33), ZType stage", {}, IndependentModel()),
            ("NA 1.49 into water, ZType medium", WATER_149, IndependentModel(NA=1.49, ztype="medium"))]:
        print(f"  {label}")
        print(f"  {'z (nm)':>7}" + "".join(f"{'NPupil ' + str(g):>12}" for g in grids))
        for z in zs:
            references = [independent.psf(9, z, x, y) for x, y in positions]
            errors = []
            for grid in grids:
                psf = pupil_psf(float(z), positions, NPupil=grid, **optics)
                errors.append(max(peak_error(psf[k], references[k]) for k in range(len(positions))))
            print(f"  {z:>7}" + "".join(f"{100 * e:>11.2f}%" for e in errors))


def part_otf(args):
    print("\n== OTF path: xyz_constaberrations (zero coefficients), FlagOTF, one slice, ZType stage, "
          "default optics, NPupil 56")
    params = otf_params()
    print(f"  OTF {params.Notfx} x {params.Notfy} x {params.Notfz} from a PSF grid of {params.Mpsfx} x "
          f"{params.Mpsfy} x {params.Mpsfz}; PsfZRange has no Python property (the record's default "
          f"for a z model is 666.8 nm)")
    start = time.time()
    otf = compute_otf(params)
    print(f"  one OTF: {time.time() - start:.1f} s on {params.NumThreads} threads")

    # The phase factors against a real fit with z held at 250 nm by its limits.
    data = 4000 * pupil_psf(250.0, [(0.0, 0.0)]) + 10.0
    held = otf_params(ZSpread=[250.0, 250.0], Tollim=1e-10, NiterMax=100)

    def run():
        f = fitter(data[..., None], np.ones((2, 1)), held)
        f.set_otfs(K.complexArray4D(otf), K.intArray1D(np.zeros(1, np.int32)))
        f.init()
        f.update()
        return np.array(f.theta())[0], np.array(f.dmudtheta())[0, ..., 0, 3], bool(np.array(f.convergence())[0])

    theta, fitted, converged = quietly(run)
    check = peak_error(otf_psf(otf, *theta[:3]), fitted)
    print(f"  check: a fit held at z = {theta[2]:.1f} nm (converged {converged}) against the phase-shifted "
          f"OTF at its x, y, z: {check:.1e} of the peak")

    positions = [(0.0, 0.0), (37.0, -23.0)]
    blur_changes_otf = False
    print(f"  {'z (nm)':>7}{'OTF vs pupil':>14}{'OTF total':>11}{'pupil total':>13}")
    for z in [-600, -300, 0, 100, 200, 300, 400, 500, 600, 650, 700, 800, 1000]:
        pupil = pupil_psf(float(z), positions)
        errors, totals = [], []
        for k, (x, y) in enumerate(positions):
            model = otf_psf(otf, x, y, float(z))
            errors.append(peak_error(model, pupil[k]))
            totals.append(model.sum())
            blurred = otf_psf(otf, x, y, float(z), psf_blur=True)
            blur_changes_otf |= not np.array_equal(blurred, model)
        print(f"  {z:>7}{100 * max(errors):>13.2f}%{totals[0]:>11.3f}{pupil[0].sum():>13.3f}")
    # The blurred OTF itself: a second OTF computed with psf_blur on.
    blurred_otf = compute_otf(otf_params(psf_blur=True))
    pupil_blur = peak_error(pupil_psf(300.0, [(0.0, 0.0)], psf_blur=True)[0], pupil_psf(300.0, [(0.0, 0.0)])[0])
    print(f"  psf_blur on: OTF equal {np.array_equal(blurred_otf, otf)}, OTF model equal {not blur_changes_otf}; "
          f"the pupil model at z = 300 nm changes by {100 * pupil_blur:.1f} % of the peak")


def fixed_params(threads, **fields):
    return accuracy.MODELS["xyz_azim_pola"].params(threads, psf_blur=True, **fields)


def dipole_truths(optics, independent, zs, per_z, rng, threads):
    """True parameters, the model at them and region positions; the share of targets kept."""
    model = accuracy.MODELS["xyz_azim_pola"]
    parts, targets = [], 0
    for z in zs:
        params = fixed_params(threads, ZSpread=[z, z], NiterMax=100, **optics)
        images = np.empty((per_z, 9, 9, 1))
        for i in range(per_z):
            azimuth = rng.uniform(0, 2 * np.pi)
            cos_polar = rng.uniform(-np.cos(0.45), np.cos(0.45))
            sin_polar = np.sqrt(1 - cos_polar**2)
            dipole = np.array([sin_polar * np.cos(azimuth), sin_polar * np.sin(azimuth), -cos_polar])
            psf = independent.psf(9, z, *rng.uniform(-40, 40, 2), dipole=dipole)
            images[i, :, :, 0] = rng.uniform(1500, 4000) * psf + rng.uniform(5, 20)
        roi = accuracy.region_positions(params, per_z, rng)

        def run():
            f = fitter(images, roi, params)
            f.init()
            f.update()
            return np.array(f.theta()), np.array(f.mu()), np.array(f.convergence())

        theta, mu, converged = quietly(run)
        keep = converged & accuracy.interior(model, theta)
        parts.append((theta[keep], mu[keep], roi[:, keep]))
        targets += per_z
    theta, mu, roi = (np.concatenate([p[k] for p in parts], axis=1 if k == 2 else 0) for k in range(3))
    return theta, mu, roi, len(theta) / targets


def log_likelihood(spots, mu):
    return np.sum(spots * np.log(np.maximum(mu, 1e-300)) - mu, axis=(1, 2, 3))


def fit_passes(spots, roi, params, flip):
    """The start photon counts, and per pass (init and update, then optionally flip_z and update)
    theta, likelihood and convergence. A converged fit ends on an accepted step, so mu is the
    model at its theta."""
    def run():
        f = fitter(spots, roi, params)
        f.init()
        start = np.array(f.theta())[:, 3]
        f.update()
        passes = [(np.array(f.theta()), log_likelihood(spots, np.array(f.mu())), np.array(f.convergence()))]
        if flip:
            f.flip_z()
            f.update()
            passes.append((np.array(f.theta()), log_likelihood(spots, np.array(f.mu())), np.array(f.convergence())))
        return start, passes

    return quietly(run)


def part_dipoles(args):
    threads, quick = args.threads, args.quick
    rng = np.random.default_rng(args.seed)
    print("\n== Fixed dipoles: xyz_azim_pola, DipoleType fixed, constant excitation, psf_blur on, 9 x 9 window")

    start = time.time()
    truth, _, _, _ = quietly(accuracy.truths, accuracy.MODELS["xyz_azim_pola"], 2000, np.random.default_rng(1),
                             threads)
    z = np.abs(truth[:, 2])
    print(f"  accuracy.py's truths of this model (2000, seed 1, psf_blur off): |z| median {np.median(z):.0f} nm, "
          f"90 % below {np.percentile(z, 90):.0f} nm, largest {z.max():.0f} nm; "
          f"{100 * np.mean(z < 100):.0f} % below 100 nm ({time.time() - start:.0f} s)")

    per_z = 25 if quick else 100
    steps = np.arange(12.5, 500, 25)
    cases = [("default optics (NA 1.33, RefMed 1.33), ZType stage", {}, IndependentModel(radial=40, azimuthal=48),
              np.concatenate([steps, -steps]), [(0, 100), (100, 200), (200, 300), (300, 500)], per_z),
             ("NA 1.49 into water, ZType medium, truths at z >= 0", WATER_149,
              IndependentModel(NA=1.49, ztype="medium", radial=40, azimuthal=48),
              steps[steps < 300], [(0, 100), (100, 200), (200, 300)], 2 * per_z)]
    for label, optics, independent, zs, bins, count in cases:
        start = time.time()
        truth, mu, roi, kept = dipole_truths(optics, independent, zs, count, rng, threads)
        spots = rng.poisson(mu).astype(float)
        baseline = log_likelihood(spots, mu)
        photon_start, [(theta1, ll1, conv1), (_, ll2, conv2)] = fit_passes(
            spots, roi, fixed_params(threads, **optics), True)
        capped = truth[:, 3] > 2 * photon_start
        medium = bool(optics)
        if medium:
            _, [(theta0, ll0, conv0)] = fit_passes(spots, roi, fixed_params(threads, ZSpread=[0.0, 1000.0], **optics),
                                                False)
        either = conv1 | conv2
        best = np.where(conv1 & conv2, np.maximum(ll1, ll2), np.where(conv1, ll1, ll2))
        print(f"  {label}: {len(truth)} truths ({100 * kept:.0f} % of the targets), {time.time() - start:.0f} s")
        header = (f"  {'|z| (nm)':>9}{'truths':>8}{'N > limit':>11}{'converged':>11}{'below':>8}{'by > 1':>8}"
                  f"{'after flip':>12}")
        if medium:
            header += f"{'z < 0':>8}   {'ZSpread[0] = 0: conv.':>22}{'below':>8}{'z < 1 nm':>10}"
        print(header)
        z = np.abs(truth[:, 2])
        for low, high in bins + [(bins[0][0], bins[-1][1])]:
            b = (z >= low) & (z < high)
            c = b & conv1
            row = (f"  {f'{low}-{high}':>9}{b.sum():>8}{100 * capped[b].mean():>10.1f}%{100 * conv1[b].mean():>10.1f}%"
                   f"{100 * np.mean(ll1[c] < baseline[c]):>7.1f}%{100 * np.mean(ll1[c] < baseline[c] - 1):>7.1f}%"
                   f"{100 * np.mean(best[b & either] < baseline[b & either]):>11.1f}%")
            if medium:
                c0 = b & conv0
                row += (f"{100 * np.mean(theta1[c, 2] < 0):>7.1f}%   {100 * conv0[b].mean():>21.1f}%"
                        f"{100 * np.mean(ll0[c0] < baseline[c0]):>7.1f}%{100 * np.mean(theta0[c0, 2] < 1):>9.1f}%")
            print(row)
    print("  N > limit: true photon count above the fit's upper limit (twice the start); below: converged fits")
    print("  whose log-likelihood ends below the truth's (by > 1: by more than 1); after flip: flip_z, update")
    print("  again, per spot the higher likelihood of the converged passes; z < 1 nm: at the lower limit")


PARTS = {"totals": part_totals, "npupil": part_npupil, "otf": part_otf, "dipoles": part_dipoles}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a quarter of the dipole spots")
    parser.add_argument("--seed", type=int, default=1, help="seed of the dipole part's random numbers")
    parser.add_argument("--threads", type=int, default=3, help="threads of the dipole fits")
    parser.add_argument("--parts", default=",".join(PARTS), help="comma-separated parts")
    args = parser.parse_args()
    global THREADS
    THREADS = args.threads
    for name in args.parts.split(","):
        start = time.time()
        PARTS[name](args)
        print(f"  ({name}: {time.time() - start:.0f} s)")


if __name__ == "__main__":
    main()
