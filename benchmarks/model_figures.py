"""Figures of the PSF model and of fixed-dipole fits that the README quotes.

    .venv/bin/python benchmarks/model_figures.py [--quick] [--seed 1] [--seeds 1,2,3] [--threads 3]
        [--parts totals,npupil,otf,dipoles,symmetry,otffits]

Prints six parts. The first four take about three minutes on 2 cores (--quick, a quarter of the
dipole spots, a minute and a half); symmetry and otffits, which print their figures per seed of
--seeds and as the range over the seeds, about nine minutes with --threads 2:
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
  symmetry xyz on one slice, constant excitation, no aberrations, free dipole, at NA 1.2, at NA =
           RefMed = 1.33 (the default optics), at NA 1.335 to 1.49 above RefMed (PupilSize = NA /
           Lambda) and with matched indices (RefMed = RefCov = RefImm = 1.52, NA 1.4), ZType stage
           and medium: how far the PSF at z = 350 nm differs from that at -z (and the independent
           model's), checks that the z-stack trick below puts the emitter at z, not -z; then fits
           from init() of Poisson spots at +-350 nm (ZType medium above RefMed: +350 nm only, below
           the interface has no meaning), 3000 photons on 10: converged share, how many stay at
           z = 0, the fits' z bound, photons over the truth, and of the fits that leave 0 the share
           on the truth's side of focus, the z bias and spread over the bound at the truth and the
           share ending below the truth's likelihood; and that Depth 5000 changes no fit.
  otffits  the z OTF (FlagOTF, xyz_constaberrations, a 1 x 1 OTF grid, one slice, default optics,
           ZType stage) against the pupil path, on the same Poisson spots drawn from the pupil model,
           per bin of the true |z| up to 800 nm, with the default z limits and with ZSpread
           [-400, 400]: converged share and the bias and spread over the bound at the truth of x,
           y, z, photons and background. Without aberrations (no fit leaves z = 0 there, as part
           symmetry shows) and with 70 nm of astigmatism a(2, 2) (gammas[4] = 70), which breaks
           the symmetry. Also the time of one z OTF on one and on two threads, and where the OTF
           model's error comes from: the OTF model against the axial Fourier series of the PSF grid's
           slices and of a longer stack of slices.

The model at chosen parameters. The Python API cannot set theta, but with Tollim = 0 update()
evaluates the model at the start vector of init() and keeps it. The centroid start of a one-slice
z-stack is the centroid of the slice minus the border median, so an image that is flat except
for four bilinearly weighted pixels starts x and y exactly where wanted; z starts at 0, and the
z-stack's only slice sits at the middle of ZRange, so ZRange = [-z, -z] puts the emitter at z.
The PSF is the photon derivative of mu. For the OTF path the position enters as the phase
factors that the model applies to the OTF (exp(-i kappa_c z) per axial frequency, and the lateral
shift), so a spot at the window centre under a phase-shifted OTF is the model at (x, y, z); a fit
with z held by ZSpread = [z, z] checks this. xyz_constaberrations (constant coefficients, set by
update_zernike_coefficients before init) takes the same trick. The Cramer-Rao bounds at a truth
are numpy's: the inverse of the Poisson Fisher matrix of the model's derivatives there, which the
truth Fitter gives (dmudtheta; the position derivatives over its photon count).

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


def pupil_model(z, positions, gammas=None, **fields):
    """The library's free-dipole PSF (spots, Mx, My) at depth z and the given (x, y), and its
    derivatives in x, y and z (spots, Mx, My, 3). With gammas, the PSF of xyz_constaberrations
    with the constant coefficients that update_zernike_coefficients makes of them."""
    model, naberr = (T.xyz, 0) if gammas is None else (T.xyz_constaberrations, 6)
    params = make_params(model, naberr, Tollim=0.0, Excitation=K.ExcitationEnum.zstack, ZRange=[-z, -z], **fields)
    images = centroid_images(params, positions)

    def run():
        f = fitter(images, np.ones((2, len(positions))), params)
        if gammas is not None:
            f.update_zernike_coefficients(K.doubleArray1D(gammas), K.aberrationArray1D(0))
        f.init()
        f.update()
        return np.array(f.theta()), np.array(f.dmudtheta())[..., 0, :]

    theta, derivatives = quietly(run)
    assert np.allclose(theta[:, :2], positions, rtol=0, atol=1e-9) and not theta[:, 2].any()
    # mu = N psf + b, so the position derivatives carry the start's photon count.
    return derivatives[..., 3], derivatives[..., :3] / theta[:, 3, None, None, None]


def pupil_psf(z, positions, **fields):
    """The library's free-dipole PSF (spots, Mx, My) at depth z and the given (x, y)."""
    return pupil_model(z, positions, **fields)[0]


def otf_params(**fields):
    return make_params(T.xyz_constaberrations, 6, threads=THREADS, FlagOTF=True, OTFGridSizeX=1, OTFGridSizeY=1,
                       imgSizeX=64, imgSizeY=64, **fields)


def compute_otf(params, gammas=None):
    def run():
        f = fitter(np.full((1, 9, 9, 1), 10.0), np.ones((2, 1)), params)
        otfs = K.complexArray4D(1, params.Notfx, params.Notfy, params.Notfz)
        coefficients = np.zeros(13) if gammas is None else gammas
        f.update_otfs(K.doubleArray1D(coefficients).view(), K.aberrationArray1D(SIX_ORDERS), otfs, K.intArray1D(1))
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


# --- the parts ---------------------------------------------------------------------------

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


def na_optics(na, **fields):
    return dict(NA=na, PupilSize=na / 550.0, **fields)


SYMMETRY_Z = 350.0
SYMMETRY_SPOTS = 200  # per case and sign of z
MATCHED = dict(RefMed=1.52, RefCov=1.52, RefImm=1.52, RefImmNom=1.52)
SYMMETRY_CASES = ([("NA 1.33 (default)", {}), ("NA 1.2", na_optics(1.2))]
                  + [(f"NA {na:g}", na_optics(na)) for na in (1.335, 1.34, 1.35, 1.36, 1.37, 1.40, 1.45, 1.49)]
                  + [("matched, NA 1.4", dict(MATCHED, **na_optics(1.4)))])
ZTYPES = [("stage", K.ZTypeEnum.stage), ("medium", K.ZTypeEnum.medium)]


def seeds_of(args):
    return [int(s) for s in args.seeds.split(",")]


def truth_bounds(psf, derivatives, photons, background):
    """Cramer-Rao bounds (spots, 5) of x, y, z, photons and background at the truth, from the
    Poisson Fisher matrix sum over pixels of dmu dmu^T / mu with mu = photons psf + background."""
    mu = photons[:, None, None] * psf + background[:, None, None]
    jacobian = np.concatenate([photons[:, None, None, None] * derivatives, psf[..., None],
                               np.ones(psf.shape + (1,))], axis=-1)
    fisher = np.einsum("nija,nijb->nab", jacobian / mu[..., None], jacobian)
    return np.sqrt(np.diagonal(np.linalg.inv(fisher), axis1=1, axis2=2))


def fit_all(spots, params, gammas=None, otf=None):
    """Fits (spots, Mx, My) from init(); theta, convergence, the fit's bounds (parameters, spots),
    mu, the photon starts and the seconds that update() took."""
    def run():
        f = fitter(spots[..., None], np.ones((2, len(spots))), params)
        if gammas is not None:
            f.update_zernike_coefficients(K.doubleArray1D(gammas), K.aberrationArray1D(0))
        if otf is not None:
            f.set_otfs(K.complexArray4D(otf), K.intArray1D(np.zeros(len(spots), np.int32)))
        f.init()
        photons = np.array(f.theta())[:, 3]
        start = time.time()
        f.update()
        seconds = time.time() - start
        return (np.array(f.theta()), np.array(f.convergence()), np.array(f.fisher_crlb()), np.array(f.mu()),
                photons, seconds)

    return quietly(run)


def held_fit_error(z, positions, **optics):
    """Noise-free spots of the z-stack trick at z, fitted under constant excitation with z held at
    z by ZSpread: the largest pixel difference of the fit's model from the spots over their peak,
    whether every fit converged and whether a true count lay above the fit's photon limit."""
    data = 3000 * pupil_psf(z, positions, **optics) + 10
    params = make_params(T.xyz, ZSpread=[z, z], Tollim=1e-10, NiterMax=100, **optics)
    theta, converged, _, mu, start, _ = fit_all(data, params)
    return (max(peak_error(mu[k, ..., 0], data[k]) for k in range(len(positions))), bool(converged.all()),
            bool(np.any(3000 > 2 * start)))


def independent_of(optics, ztype):
    return IndependentModel(NA=optics.get("NA", 1.33), n_med=optics.get("RefMed", 1.33),
                            n_cov=optics.get("RefCov", 1.52), n_imm=optics.get("RefImm", 1.52), ztype=ztype)


def symmetry_truth_zs(optics, ztype):
    # Below the interface a medium emitter beyond the critical angle has no meaning.
    above = optics.get("NA", 1.33) > optics.get("RefMed", 1.33)
    return (SYMMETRY_Z,) if ztype == "medium" and above else (SYMMETRY_Z, -SYMMETRY_Z)


def symmetry_rows(rng, threads):
    """Per case, ZType and true z: the fits' figures (a dict). Also whether Depth 5000 left every
    fit of the default optics the same to the bit."""
    rows, depth_same = {}, True
    for label, optics in SYMMETRY_CASES:
        for zname, ztype in ZTYPES:
            for z in symmetry_truth_zs(optics, zname):
                positions = rng.uniform(-40, 40, (SYMMETRY_SPOTS, 2))
                case = dict(optics, ZType=ztype)
                psf, derivatives = pupil_model(z, [tuple(p) for p in positions], **case)
                n = len(positions)
                bound = truth_bounds(psf, derivatives, np.full(n, 3000.0), np.full(n, 10.0))[:, 2]
                expected = 3000 * psf + 10
                spots = rng.poisson(expected).astype(float)
                theta, converged, crlb, mu, start, _ = fit_all(spots, make_params(T.xyz, threads=threads, **case))
                if not optics:
                    deep, deep_converged, deep_crlb, _, _, _ = fit_all(
                        spots, make_params(T.xyz, threads=threads, Depth=5000.0, **case))
                    depth_same &= bool(np.array_equal(deep, theta) and np.array_equal(deep_converged, converged)
                                       and np.array_equal(deep_crlb, crlb, equal_nan=True))
                ll_fit = log_likelihood(spots[..., None], mu)
                ll_truth = log_likelihood(spots[..., None], expected[..., None])
                c = converged
                zc = theta[c, 2]
                left = np.abs(zc) >= 1
                errors = (zc[left] - z) / bound[c][left]
                row = dict(capped=100 * np.mean(3000 > 2 * start), conv=100 * c.mean(), absz=np.abs(zc).mean(),
                           stay=100 * np.mean(~left),
                           bound=np.median(crlb[2, c]), photons=np.mean(theta[c, 3]) / 3000, left=100 * left.mean())
                if left.any():
                    row.update(side=100 * np.mean(np.sign(zc[left]) == np.sign(z)), bias=errors.mean(),
                               spread=errors.std(), below=100 * np.mean(ll_fit[c][left] < ll_truth[c][left]))
                rows[(label, zname, z)] = row
    return rows, depth_same


SYMMETRY_COLUMNS = [("N>limit", "capped", "{:.1f}%"), ("conv.", "conv", "{:.1f}%"), ("mean |z|", "absz", "{:.1f}"),
                    ("|z|<1nm", "stay", "{:.1f}%"), ("z bound", "bound", "{:.3g}"), ("N/true", "photons", "{:.3f}"),
                    ("left 0", "left", "{:.1f}%"), ("z's side", "side", "{:.1f}%"), ("z bias", "bias", "{:.2f}"),
                    ("spread", "spread", "{:.2f}"), ("LL<truth", "below", "{:.1f}%")]


def cell(values, form):
    """One figure, or the range of a figure over the seeds; '-' where no fit gives it."""
    values = [v for v in values if v is not None and np.isfinite(v)]
    if not values:
        return "-"
    low, high = form.format(min(values)), form.format(max(values))
    return low if low == high else f"{low}..{high}"


def print_rows(keys, per_seed, columns, key_labels, widths):
    """A table of rows keyed by keys: one value per seed given, or the range over several."""
    print("  " + "".join(f"{h:>{w}}" for h, w in zip(key_labels, widths[0]))
          + "".join(f"{h:>{widths[1]}}" for h, _, _ in columns))
    for key in keys:
        line = "  " + "".join(f"{str(k):>{w}}" for k, w in zip(key, widths[0]))
        line += "".join(f"{cell([rows[key].get(name) for rows in per_seed], form):>{widths[1]}}"
                        for _, name, form in columns)
        print(line)


def part_symmetry(args):
    print(f"\n== Symmetry in z: xyz on one slice, constant excitation, no aberrations, free dipole, "
          f"emitters at +-{SYMMETRY_Z:.0f} nm (ZType medium above RefMed: +{SYMMETRY_Z:.0f} nm only), "
          f"3000 photons on 10, 9 x 9")
    positions = [(0.0, 0.0), (37.0, -23.0)]
    print("  The model at +-z (spots at (0, 0) and (37, -23) nm), largest pixel difference over the peak:")
    print(f"  {'case':>18}{'ZType':>8}{'PSF(z) vs PSF(-z)':>19}{'indep.':>9}{'held fit':>10}"
          f"{'NPupil 256 vs indep. at z':>27}{'at -z':>9}")
    for label, optics in SYMMETRY_CASES:
        for zname, ztype in ZTYPES:
            case = dict(optics, ZType=ztype)
            independent = independent_of(optics, zname)
            plus, minus = pupil_psf(SYMMETRY_Z, positions, **case), pupil_psf(-SYMMETRY_Z, positions, **case)
            model = max(peak_error(plus[k], minus[k]) for k in range(2))
            reference = max(peak_error(independent.psf(9, SYMMETRY_Z, x, y), independent.psf(9, -SYMMETRY_Z, x, y))
                            for x, y in positions)
            held, checks = 0.0, []
            for z in symmetry_truth_zs(optics, zname):
                error, converged, capped = held_fit_error(z, positions, **case)
                if isinstance(held, float):
                    held = "limit" if capped else max(held, error) if converged else "no conv."
                fine = pupil_psf(z, positions, NPupil=256, **case)
                checks.append([max(peak_error(fine[k], independent.psf(9, s * z, x, y))
                                   for k, (x, y) in enumerate(positions)) for s in (1, -1)])
            at_z, at_minus = np.max(checks, axis=0)
            held = f"{held:.1e}" if isinstance(held, float) else held
            print(f"  {label:>18}{zname:>8}{100 * model:>18.4f}%{100 * reference:>8.4f}%{held:>10}"
                  f"{100 * at_z:>26.3f}%{100 * at_minus:>8.3f}%")
    print("  held fit: noise-free spots of the z-stack trick at z (NPupil 56), fitted with constant excitation")
    print("  and z held at z by ZSpread, against the spots (limit: the true count lies above the fit's photon")
    print("  limit, twice the start, so the fit cannot converge); NPupil 256 vs indep.:")
    print("  the trick's spots at NPupil 256 against the independent model at z and at -z (worst over the truths)")

    seeds = seeds_of(args)
    keys = [(label, zname, f"{z:+.0f}") for label, optics in SYMMETRY_CASES for zname, _ in ZTYPES
            for z in symmetry_truth_zs(optics, zname)]
    per_seed = []
    for seed in seeds:
        start = time.time()
        rows, depth_same = symmetry_rows(np.random.default_rng(seed), args.threads)
        rows = {(label, zname, f"{z:+.0f}"): row for (label, zname, z), row in rows.items()}
        per_seed.append(rows)
        print(f"\n  seed {seed}: {SYMMETRY_SPOTS} spots per row, fitted from init() with the default settings "
              f"({time.time() - start:.0f} s)")
        print_rows(keys, [rows], SYMMETRY_COLUMNS, ("case", "ZType", "true z"), ((18, 8, 8), 11))
        print(f"  Depth 5000 (default optics, both ZTypes): every fit, flag and bound the same to the bit as at "
              f"Depth 0: {depth_same}")
    print(f"\n  range over the seeds {args.seeds}")
    print_rows(keys, per_seed, SYMMETRY_COLUMNS, ("case", "ZType", "true z"), ((18, 8, 8), 19))
    print("  N>limit: true count above the fit's photon limit (twice the start). The other figures are those of")
    print("  the converged fits. z bound: median of the fits' own z bounds; N/true: mean fitted over")
    print("  true photons; left 0: |z| >= 1 nm; of those: z's side, share with the sign of the true z; z bias and")
    print("  spread: mean and standard deviation of the z errors, each over the z bound at the truth;")
    print("  LL<truth: share whose log-likelihood ends below the truth's.")


OTF_BINS = [(0, 200), (200, 400), (400, 500), (500, 600), (600, 800)]
ASTIGMATISM = np.r_[0, 0, 0, 0, 70.0, np.zeros(8)]  # gammas: 70 nm of (2, 2) over the whole field
# Spots per bin: the unaberrated fits all stay at z = 0, so fewer show it.
OTF_CONFIGS = [("no aberrations (every coefficient 0)", np.zeros(13), 50),
               ("astigmatism: a(2, 2) = 70 nm", ASTIGMATISM, 200)]
OTF_PATHS = [("pupil", False, None), ("OTF", True, None), ("OTF +-400", True, [-400.0, 400.0])]
OTF_NAMES = ["x", "y", "z", "photons", "background"]


def otf_truths(rng, gammas, count):
    """Per bin of |z|, count truths (x, y, z, photons, background), the pupil model at them and
    the bounds at them. z lies on a 5 nm grid (2.5, 7.5, ... nm), one truth Fitter per value."""
    parts = []
    for low, high in OTF_BINS:
        magnitude = (np.floor(rng.uniform(low, high, count) / 5) + 0.5) * 5
        truth = np.column_stack([rng.uniform(-40, 40, (count, 2)), magnitude * rng.choice([-1, 1], count),
                                 rng.uniform(1500, 4000, count), rng.uniform(5, 20, count)])
        parts.append(truth)
    truth = np.concatenate(parts)
    psf, derivatives = np.empty((len(truth), 9, 9)), np.empty((len(truth), 9, 9, 3))
    for z in np.unique(truth[:, 2]):
        at = np.flatnonzero(truth[:, 2] == z)
        psf[at], derivatives[at] = pupil_model(float(z), [tuple(p) for p in truth[at, :2]], gammas=gammas)
    return truth, psf, truth_bounds(psf, derivatives, truth[:, 3], truth[:, 4])


def otf_fit_params(threads, flag, zspread):
    fields = dict(FlagOTF=True) if flag else {}
    if zspread is not None:
        fields["ZSpread"] = zspread
    return make_params(T.xyz_constaberrations, 6, threads=threads, **fields)


OTF_SHARES = [("N>limit", "capped"), ("conv.", "conv"), ("|z|<1nm", "stay"), ("z at limit", "limit")]


def otf_rows(rng, gammas, count, otf, threads):
    truth, psf, bounds = otf_truths(rng, gammas, count)
    spots = rng.poisson(truth[:, 3, None, None] * psf + truth[:, 4, None, None]).astype(float)
    rows, speed = {}, {}
    for path, flag, zspread in OTF_PATHS:
        params = otf_fit_params(threads, flag, zspread)
        theta, converged, _, _, start, seconds = fit_all(spots, params, None if flag else gammas,
                                                          otf if flag else None)
        speed[path] = len(spots) / seconds
        limit = params.ZSpread[1]
        z = np.abs(truth[:, 2])
        for low, high in OTF_BINS:
            b = (z >= low) & (z < high)
            c = b & converged
            row = dict(capped=100 * np.mean(truth[b, 3] > 2 * start[b]), conv=100 * converged[b].mean(),
                       stay=100 * np.mean(np.abs(theta[c, 2]) < 1),
                       limit=100 * np.mean(np.abs(theta[c, 2]) > limit - 0.5))
            errors = (theta[c, :5] - truth[c]) / bounds[c]
            for k, name in enumerate(OTF_NAMES):
                row[name + " bias"], row[name + " spread"] = errors[:, k].mean(), errors[:, k].std()
            rows[(f"{low}-{high}", path)] = row
    return rows, speed


def print_otf_rows(keys, per_seed, widths):
    print(f"  {'|z| (nm)':>9}{'path':>11}" + "".join(f"{h:>{widths[0]}}" for h, _ in OTF_SHARES)
          + "".join(f"{h:>{widths[1]}}" for h in OTF_NAMES))
    for key in keys:
        line = f"  {key[0]:>9}{key[1]:>11}"
        line += "".join(f"{cell([rows[key][name] for rows in per_seed], '{:.1f}%'):>{widths[0]}}"
                        for _, name in OTF_SHARES)
        for name in OTF_NAMES:
            bias = cell([rows[key][name + ' bias'] for rows in per_seed], "{:.2f}")
            spread = cell([rows[key][name + ' spread'] for rows in per_seed], "{:.2f}")
            line += f"{bias + ' / ' + spread:>{widths[1]}}"
        print(line)


def otf_mismatch(otf, gammas, photons=2750.0, background=12.5):
    """Per z at the window centre: the OTF model's total over the window minus the pupil model's,
    the mean and the standard deviation over the pixels of their difference in photons at the given
    count, and of the noise-free pupil spot the OTF fit's z, photons and background minus the pupil
    fit's, over their bounds at the truth (the pupil fit holds the truth unless z = 0 traps it)."""
    zs = np.arange(0.0, 701.0, 100.0)
    rows = []
    data = np.empty((len(zs), 9, 9))
    bounds = np.empty((len(zs), 5))
    for k, z in enumerate(zs):
        psf, derivatives = pupil_model(z, [(0.0, 0.0)], gammas=gammas)
        data[k] = photons * psf[0] + background
        bounds[k] = truth_bounds(psf, derivatives, np.array([photons]), np.array([background]))[0]
        difference = otf_psf(otf, 0.0, 0.0, z) - psf[0]
        rows.append([z, difference.sum(), photons * difference.mean(), photons * difference.std()])
    theta, converged, _, _, _, _ = fit_all(data, otf_fit_params(THREADS, True, None), otf=otf)
    pupil, pupil_converged, _, _, _, _ = fit_all(data, otf_fit_params(THREADS, False, None), gammas=gammas)
    errors = (theta[:, :5] - pupil[:, :5]) / bounds
    return [row + [errors[k, 2], errors[k, 3], errors[k, 4], bool(converged[k] and pupil_converged[k])]
            for k, row in enumerate(rows)]


def sign_checks(otf, gammas):
    """Whether the truths and the OTF model put the emitter at z rather than -z: the OTF model
    against the pupil model at z and at -z, and a constant-excitation pupil fit with z held at z
    of the noise-free truth spot (xyz_constaberrations, the coefficients of gammas)."""
    own = mirrored = held = 0.0
    for z in (-250.0, -150.0, 150.0, 250.0):
        pupil = pupil_model(z, [(0.0, 0.0)], gammas=gammas)[0]
        model = otf_psf(otf, 0.0, 0.0, z)
        own = max(own, peak_error(model, pupil[0]))
        mirrored = max(mirrored, peak_error(model, pupil_model(-z, [(0.0, 0.0)], gammas=gammas)[0][0]))
        data = 2750 * pupil + 12.5
        params = make_params(T.xyz_constaberrations, 6, ZSpread=[z, z], Tollim=1e-10, NiterMax=100)
        _, converged, _, mu, _, _ = fit_all(data, params, gammas=gammas)
        held = max(held, peak_error(mu[0, ..., 0], data[0]) if converged.all() else np.inf)
    return (f"|z| 150 and 250 nm: the OTF model at z against the pupil model at z {100 * own:.2f} %, at -z "
            f"{100 * mirrored:.2f} % of the peak; a pupil fit held at z reproduces the truth spot to {held:.1e}")


def pupil_slices(zs, gammas):
    """The pupil model at the window centre for each of the evenly spaced depths zs (one z-stack
    Fitter: slice k focused at -zs[k] holds the emitter at zs[k])."""
    params = make_params(T.xyz_constaberrations, 6, Tollim=0.0, Excitation=K.ExcitationEnum.zstack,
                         Mz=len(zs), ZRange=[-zs[0] + (zs[1] - zs[0]) / 2, -zs[-1] - (zs[1] - zs[0]) / 2])
    images = np.repeat(centroid_images(params, [(0.0, 0.0)]), len(zs), axis=3)

    def run():
        f = fitter(images, np.ones((2, 1)), params)
        f.update_zernike_coefficients(K.doubleArray1D(gammas), K.aberrationArray1D(0))
        f.init()
        f.update()
        return np.array(f.theta()), np.array(f.dmudtheta())[0, ..., 3]

    theta, psf = quietly(run)
    assert not theta[0, :3].any()
    return np.moveaxis(psf, 2, 0)


def axial_series(slices, zs, z, params):
    """The model at z of the axial Fourier series over the OTF's Notfz frequencies of the PSF
    sampled at zs: sum_j dz kz_scale sum_q dq cos(2 pi q kz_scale (z - z_j)) psf(z_j)."""
    n = params.RefImmNom
    scale = (n - np.sqrt(n * n - params.NA**2)) / params.Lambda
    q = -2 + (np.arange(params.Notfz) + 0.5) * 4 / params.Notfz
    kernel = np.sum(4 / params.Notfz * np.cos(2 * np.pi * scale * np.outer(z - zs, q)), axis=1)
    return np.tensordot(kernel * (zs[1] - zs[0]) * scale, slices, axes=1)


def part_otffits(args):
    print("\n== Fits from the z OTF: xyz_constaberrations, one slice, default optics, ZType stage, 9 x 9; "
          "Poisson spots drawn from the pupil model")
    params = otf_params()
    timings = []
    for threads in (1, 2, 2):
        start = time.time()
        unaberrated = compute_otf(otf_params(NumThreads=threads))
        timings.append(f"{time.time() - start:.1f} s on {threads} thread{'s' if threads > 1 else ''}")
    print(f"  one z OTF ({params.Notfx} x {params.Notfy} x {params.Notfz} from {params.Mpsfx} x {params.Mpsfy} x "
          f"{params.Mpsfz}): {', '.join(timings)}")
    seeds = seeds_of(args)
    keys = [(f"{low}-{high}", path) for low, high in OTF_BINS for path, _, _ in OTF_PATHS]
    for label, gammas, count in OTF_CONFIGS:
        otf = compute_otf(params, gammas) if gammas.any() else unaberrated
        print(f"\n  {label}")
        print("  The OTF model against the pupil model at the window centre, 2750 photons on 12.5; of the "
              "noise-free pupil spot, the OTF fit minus the pupil fit over the bounds:")
        print(f"  {'z (nm)':>7}{'total OTF - pupil':>19}{'mean diff. (ph/px)':>20}{'its s.d.':>10}"
              f"{'fits: z':>9}{'photons':>9}{'background':>12}{'converged':>11}")
        for z, total, mean, sd, ez, en, eb, ok in otf_mismatch(otf, gammas):
            print(f"  {z:>7.0f}{total:>19.4f}{mean:>20.3f}{sd:>10.3f}{ez:>9.2f}{en:>9.2f}{eb:>12.2f}{str(ok):>11}")
        print("  " + sign_checks(otf, gammas))
        # The OTF holds the PSF sampled on the grid's Mpsfz slices over +-PsfZRange only.
        half = 666.8233082706768
        step = 2 * half / params.Mpsfz
        grid = -half + (np.arange(params.Mpsfz) + 0.5) * step
        wide = step * (np.arange(-400, 400) + 0.5)
        grid_slices, wide_slices = pupil_slices(grid, gammas), pupil_slices(wide, gammas)
        series_vs_otf = series_vs_pupil = 0.0
        for z in np.arange(-700.0, 701.0, 100.0):
            pupil = pupil_model(z, [(0.0, 0.0)], gammas=gammas)[0][0]
            series_vs_otf = max(series_vs_otf, peak_error(axial_series(grid_slices, grid, z, params),
                                                          otf_psf(otf, 0.0, 0.0, z)))
            series_vs_pupil = max(series_vs_pupil, peak_error(axial_series(wide_slices, wide, z, params), pupil))
        print(f"  |z| <= 700 nm: the OTF model is the axial Fourier series (its {params.Notfz} frequencies) of the "
              f"PSF on the grid's {params.Mpsfz} slices over +-{half:.1f} nm to {series_vs_otf:.1e} of the peak; "
              f"the same series over {len(wide)} slices (+-{wide[-1] + step / 2:.0f} nm) is the pupil model to "
              f"{series_vs_pupil:.1e}")

        per_seed = []
        for seed in seeds:
            start = time.time()
            rows, speed = otf_rows(np.random.default_rng(seed), gammas, count, otf, args.threads)
            per_seed.append(rows)
            print(f"\n  seed {seed}: {count} spots per bin ({time.time() - start:.0f} s; update() on "
                  f"{args.threads} threads: " + ", ".join(f"{p} {s:.0f} spots/s" for p, s in speed.items()) + ")")
            print_otf_rows(keys, [rows], (11, 15))
        print(f"\n  range over the seeds {args.seeds}")
        print_otf_rows(keys, per_seed, (14, 29))
    print("  Truths: |z| uniform in the bin (on a 5 nm grid), either sign; x, y uniform within +-40 nm; photons")
    print("  1500-4000, background 5-20 (as benchmarks/accuracy.py). Fitted from init() with the default settings;")
    print("  OTF +-400: ZSpread [-400, 400]. Per parameter bias / spread: mean and standard deviation of the errors,")
    print("  each over its bound at the truth, of the converged fits; z at limit: within 0.5 nm of ZSpread;")
    print("  N>limit: true count above the fit's photon limit (twice the start).")


def run_parts(parts, args):
    """Runs the parts named in args.parts, each followed by a line of its time."""
    for name in args.parts.split(","):
        start = time.time()
        parts[name](args)
        print(f"  ({name}: {time.time() - start:.0f} s)")


PARTS = {"totals": part_totals, "npupil": part_npupil, "otf": part_otf, "dipoles": part_dipoles,
         "symmetry": part_symmetry, "otffits": part_otffits}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a quarter of the dipole spots")
    parser.add_argument("--seed", type=int, default=1, help="seed of the dipole part's random numbers")
    parser.add_argument("--threads", type=int, default=3, help="threads of the dipole fits")
    parser.add_argument("--seeds", default="1,2,3", help="comma-separated seeds of the symmetry and otffits parts")
    parser.add_argument("--parts", default=",".join(PARTS), help="comma-separated parts")
    args = parser.parse_args()
    global THREADS
    THREADS = args.threads
    run_parts(PARTS, args)


if __name__ == "__main__":
    main()
