/*
 * Models the expected counts of a spot and fits them by damped Newton steps. The Estimator keeps
 * the checked configuration, a pupil object and transform plans, all built in the constructor:
 * with FlagOTF it builds the OTF-to-image, pupil-to-PSF and PSF-to-OTF plans, and otherwise a 2D
 * FFT plan for pixel blur. ModelSpot is the core step. It forms the PSF and its derivatives either
 * from a supplied OTF or from the pupil's field matrix, may blur them, and converts them to
 * counts. PoissonRate, ComputeOTF, VerifyOTF and Localize all reach it, and it rewrites the
 * pupil's aberrations and the plans' buffers, so calls on one object share that state.
 */
#include "estimator/cpu_estimator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "array/operators.h"
#include "compute/initial_values.h"
#include "compute/psf.h"
#include "compute/theta.h"

using Complex = std::complex<double>;

namespace {

constexpr double pi = 3.141592653589793;

// The configuration, once its aberration count is one the pupil matrix and theta can hold
// and its grids are ones the arrays hold.
FitParams checked_params(FitParams params)
{
    require_supported_aberrations(params.FitModel);
    require_estimator_sizes(params);
    return params;
}

// Normalised sinc; t = 0 is handled apart to avoid 0/0. Example: sinc(0.5) = sin(pi/2) / (pi/2) ≈
// 0.637.
double sinc(double t) { return t == 0 ? 1.0 : std::sin(pi * t) / (pi * t); }

// Pixel-integration filter along one axis of n samples: sinc of the signed frequency index
// times the ratio of pixel size to sampling distance, over n.
std::vector<double> blur_filter(int n, double ratio)
{
    std::vector<double> filter(static_cast<std::size_t>(n));
    const int h = n / 2;
    // (i + h) % n - h maps index i to its signed frequency, in the usual FFT output order. For n =
    // 4 this gives 0, 1, -2, -1, and for n = 5 it gives 0, 1, 2, -2, -1. With ratio 1 and n = 4,
    // entry 1 is sinc(0.25) ≈ 0.900.
    for (int i = 0; i < n; ++i) filter[i] = sinc(((i + h) % n - h) * ratio / n);
    return filter;
}

} // namespace

void require_supported_aberrations(const FitModelEnum& model)
{
    const int naberr = model.num_aberrations();
    // A negative count is refused as well as one above MaxNaberr; check_params calls this before
    // it forms any count of the model.
    if (naberr < 0 || naberr > FitParams::MaxNaberr)
        throw std::runtime_error("Estimator: the fit model has " + std::to_string(naberr) +
                                 " aberration coefficients, but 0 to " + std::to_string(FitParams::MaxNaberr) +
                                 " are supported");
}

// Checks each plan's sizes without building it, so a grid the arrays cannot hold is refused before
// anything is allocated. The OTF plans are checked only with FlagOTF, as only then are they built.
void require_estimator_sizes(const FitParams& p)
{
    // The plans of the constructor below, in its order.
    require_pupil_grid_size(p.NPupil);
    require_czt_sizes(p.NPupil, p.Mx);
    if (p.FlagOTF) {
        require_czt_sizes(p.Notfx, p.Mx);
        require_czt_sizes(p.NPupil, p.Mpsfx);
        CztPlan3D::require_sizes(shape(p.Mpsfx, p.Mpsfy, p.Mpsfz), compute::otf_extents(p));
    }
}

// Every plan starts as an empty placeholder and is replaced in the body, depending on FlagOTF.
// With FlagOTF the BlurPlan stays 0 x 0, which ModelSpot detects and then skips the blur.
Estimator::Estimator(FitParams params)
    : AllParams(checked_params(std::move(params))),
      Pupil(AllParams, AllParams.FitModel.num_aberrations()),
      PupilToImagePlan(0, 0, 0.0, 0.0),
      OtfToImagePlan(0, 0, 0.0, 0.0),
      PupilToPsfPlan(0, 0, 0.0, 0.0),
      BlurPlan(0, 0)
{
    const FitParams& p = AllParams;
    PupilToImagePlan = CztPlan(p.NPupil, p.Mx, p.PupilSize, p.XRange);
    if (p.FlagOTF) {
        // Puts the window half-width XRange on the same NA / Lambda frequency scale as the
        // PSF-to-OTF plan below.
        OtfToImagePlan = CztPlan(p.Notfx, p.Mx, 2.0, p.NA * p.XRange / p.Lambda);
        PupilToPsfPlan = CztPlan(p.NPupil, p.Mpsfx, p.PupilSize, p.PsfXRange);
        // Axial frequencies on the scale at which the OTF is evaluated: q (n - sqrt(n^2 - NA^2)) / lambda
        // with n = RefImmNom, where the lateral ones are q NA / lambda.
        const double axial_scale = p.RefImmNom - std::sqrt(p.RefImmNom * p.RefImmNom - p.NA * p.NA);
        PsfToOtfPlan.resize(shape(p.Mpsfx, p.Mpsfy, p.Mpsfz), compute::otf_extents(p),
                            {p.NA * p.PsfXRange / p.Lambda, p.NA * p.PsfYRange / p.Lambda,
                             axial_scale * p.PsfZRange / p.Lambda},
                            {2.0, 2.0, 2.0});
    } else {
        BlurPlan = FFT2DPlan(p.Mx, p.My);
    }
}

// Copies the parameters, the pupil and the chirp-z plans. The blur plan is not copied: the copy
// gets a new plan built for the same number of rows and columns.
Estimator::Estimator(const Estimator& other)
    : AllParams(other.AllParams),
      Pupil(other.Pupil),
      PupilToImagePlan(other.PupilToImagePlan),
      OtfToImagePlan(other.OtfToImagePlan),
      PupilToPsfPlan(other.PupilToPsfPlan),
      PsfToOtfPlan(other.PsfToOtfPlan),
      BlurPlan(other.BlurPlan.nrows(), other.BlurPlan.ncols())
{
}

Estimator::~Estimator() = default;

void Estimator::PoissonRate(const SpotParameters& spot, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta, int nx,
                            int ny, int nz, CztPlan& plan, ViewND<const Complex, 3> OTF)
{
    ModelSpot(AllParams, spot, mu, dmudtheta, nx, ny, nz, plan, OTF);
}

// Full-window form: it uses the configured Mx x My x Mz grid and the pupil-to-image plan.
void Estimator::PoissonRate(const SpotParameters& spot, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta,
                            ViewND<const Complex, 3> OTF)
{
    ModelSpot(AllParams, spot, mu, dmudtheta, AllParams.Mx, AllParams.My, AllParams.Mz, PupilToImagePlan, OTF);
}

// A non-null OTF selects the OTF path, which always uses OtfToImagePlan and ignores plan.
// Otherwise the pupil path uses plan, so a caller picks the grid by passing a plan that matches nx
// and ny.
void Estimator::ModelSpot(const FitParams& params, const SpotParameters& spot, ViewND<double, 3> mu,
                          ViewND<double, 4> dmudtheta, int nx, int ny, int nz, CztPlan& plan,
                          ViewND<const Complex, 3> OTF)
{
    const FitModelEnum& model = params.FitModel;
    const int numparams = model.num_parameters();
    ArrayND<double, 3> Psf(nx, ny, nz);
    ArrayND<double, 4> PsfDer(nx, ny, nz, numparams);

    if (OTF.data() != nullptr) {
        compute::PSFfromOTF(params, spot, OtfToImagePlan, OTF, Psf.view(), PsfDer.view());
    } else {
        const bool with_aberrations = model.has(FitModelEnum::HAS_ABERR);
        // The field derivatives number 2, plus 1 for z, plus naberr only when aberrations are
        // fitted. Example: a z model with 5 fitted aberrations gives 8.
        const int numders = 2 + model.has(FitModelEnum::HAS_Z) + (with_aberrations ? model.naberr : 0);
        ArrayND<Complex, 5> FieldMatrix(nx, ny, nz, 2, 3);
        ArrayND<Complex, 6> FieldMatrixDer(nx, ny, nz, numders, 2, 3);

        // Both fitted and constant aberrations need the spot's coefficients in the pupil before
        // the field is formed; other models leave the pupil as it is.
        if (model.type & (FitModelEnum::HAS_ABERR | FitModelEnum::HAS_CONST_ABERR))
            Pupil.update_aberrations(spot.aberrations.data());
        compute::GetFieldMatrixDerivatives(params, spot, plan, Pupil.AberratedPupilMatrix.view(),
                                           Pupil.WaveVector.view(), Pupil.WaveVectorZImm.view(),
                                           Pupil.AllZernikes.view(), FieldMatrix.view(), FieldMatrixDer.view(),
                                           with_aberrations);
        double free_normalization = 0;
        double fixed_normalization = 0;
        NormalizationDerivatives fixed_derivatives;
        Pupil.compute_normalization(spot.pola, spot.azim, free_normalization, fixed_normalization,
                                    fixed_derivatives);
        compute::GetPsfDerivatives(params, spot, free_normalization, fixed_normalization, fixed_derivatives,
                                   FieldMatrix.view(), FieldMatrixDer.view(), Psf.view(), PsfDer.view());

        // Only a plan of the grid's own shape can blur it; set-ups with OTFs have none.
        const bool can_blur = BlurPlan.plan_forward() != nullptr && BlurPlan.nrows() == nx && BlurPlan.ncols() == ny;
        if (params.PSFBlur && nz >= 1 && can_blur) {
            // The blur is linear, so the derivatives of the blurred PSF are the blurred
            // derivatives: every slice that the PSF derivatives fill (the last two are unused).
            const std::vector<double> fx = blur_filter(nx, AllParams.PixelSizeX / AllParams.SamplingDistanceX);
            const std::vector<double> fy = blur_filter(ny, AllParams.PixelSizeY / AllParams.SamplingDistanceY);
            for (int k = 0; k < nz; ++k) {
                BlurSlice(Psf(All, All, k), fx, fy);
                for (int p = 0; p < numparams - 2; ++p) BlurSlice(PsfDer(All, All, k, p), fx, fy);
            }
        }
    }
    // Both paths end here: PSFtoMu turns the PSF and its derivatives into the expected counts and
    // their derivatives in mu and dmudtheta.
    compute::PSFtoMu(params, spot, Psf.view(), PsfDer.view(), mu, dmudtheta);
}

// Needs BlurPlan sized Mx x My, which ModelSpot checks through can_blur. The slice is written
// row-major into the plan input, transformed, multiplied by fx[i] * fy[j] and transformed back.
void Estimator::BlurSlice(ViewND<double, 2> slice, const std::vector<double>& fx, const std::vector<double>& fy)
{
    const int Mx = slice.size(0);
    const int My = slice.size(1);
    Complex* input = reinterpret_cast<Complex*>(BlurPlan.input());
    const Complex* output = reinterpret_cast<const Complex*>(BlurPlan.output());

    for (int i = 0; i < Mx; ++i)
        for (int j = 0; j < My; ++j) input[i * My + j] = Complex(slice(i, j), 0.0);
    BlurPlan.execute_forward();

    // The filtered spectrum is written back into the plan's input before the backward transform.
    for (int i = 0; i < Mx; ++i)
        for (int j = 0; j < My; ++j) input[i * My + j] = output[i * My + j] * (fx[i] * fy[j]);
    BlurPlan.execute_backward();

    // A forward and a backward transform together scale by Mx * My, for example 16 for a 4 x 4
    // slice. Dividing by that count restores the slice's level, and only the real part is kept.
    const double count = Mx * My;
    for (int i = 0; i < Mx; ++i)
        for (int j = 0; j < My; ++j) slice(i, j) = output[i * My + j].real() / count;
}

// Models a unit PSF (photons 1, background 0) on the Mpsf grid with the given aberrations. It then
// transforms the PSF with PsfToOtfPlan and conjugates the result into OTF.
void Estimator::ComputeOTF(ViewND<const double, 1> otf_zernike_coefficients, ViewND<Complex, 3> OTF)
{
    const FitParams& p = AllParams;
    const FitModelEnum& model = p.FitModel;
    const int num_aberr = model.num_aberrations();
    KORVANE_CHECK(otf_zernike_coefficients.size(0) == num_aberr);
    // Without z the OTF has one plane whatever Notfz holds.
    if (!(OTF.shape() == compute::otf_extents(AllParams)))
        assert_failed("OTF.shape() == shape(AllParams.Notfx, AllParams.Notfy, AllParams.Notfz)", __FILE__, __LINE__,
                      "ComputeOTF");

    ArrayND<double, 1> theta(model.theta_size());
    // Index of the first aberration in theta: four leading entries, plus one each for z, azimuth,
    // polar angle and diffusion when the model has them. Example: a model with z only gives G = 5,
    // so the coefficients fill theta(5) to theta(4 + num_aberr).
    const int G = 4 + model.has(FitModelEnum::HAS_Z) + model.has(FitModelEnum::HAS_AZIM) +
                  model.has(FitModelEnum::HAS_POLA) + model.has(FitModelEnum::HAS_DIFFUSION);
    theta(Range{G, G + num_aberr}).copy_from(otf_zernike_coefficients);
    SpotParameters spot = SpotParameters::from_theta(model, theta.view());
    spot.photons = 1;
    spot.background = 0;

    const int nx = p.Mpsfx;
    const int ny = p.Mpsfy;
    const int nz = p.Mpsfz;
    const int numparams = model.num_parameters();
    ArrayND<double, 3> grid(nx, ny, nz);
    if (nz > 1) {
        // Slice by slice: the derivatives, which are discarded, would take about a gigabyte
        // for a 129^3 grid. A one-slice range at the slice's own position gives the same values.
        ArrayND<double, 4> derivatives(nx, ny, 1, numparams);
        FitParams slice_params = p;
        const bool zstack = p.Excitation == ExcitationEnum::zstack;
        // Constant excitation models slice 0 only; the other slices stay zero.
        const int slices = zstack ? nz : 1;
        for (int k = 0; k < slices; ++k) {
            if (zstack) {
                // Slice centres: ZRange = [-500, 500] with nz = 4 gives -375, -125, 125 and 375.
                const double zk = p.ZRange[0] + (k + 0.5) * (p.ZRange[1] - p.ZRange[0]) / nz;
                slice_params.ZRange = {zk, zk};
            }
            // Writes slice k of grid through a one-slice view; derivatives is reused for every
            // slice and then dropped.
            ModelSpot(slice_params, spot, grid(All, All, Range{k, k + 1}), derivatives.view(), nx, ny, 1,
                      PupilToPsfPlan, ViewND<const Complex, 3>());
        }
    } else {
        ArrayND<double, 4> derivatives(nx, ny, nz, numparams);
        ModelSpot(p, spot, grid.view(), derivatives.view(), nx, ny, nz, PupilToPsfPlan, ViewND<const Complex, 3>());
    }

    ArrayND<Complex, 3> field(nx, ny, nz);
    // The real PSF values become the complex input of the 3D transform.
    field.copy_from(grid);
    PsfToOtfPlan.execute(field.view(), OTF);
    OTF.for_each([](Complex& value) { value = std::conj(value); });
}

// Compares the pupil model with the OTF model at 3 x 3 lateral positions and, for z models, at
// three depths. For each point it prints the ranges of the absolute and the relative differences.
void Estimator::VerifyOTF(SpotParameters spot, ViewND<const Complex, 3> OTF)
{
    const FitParams& p = AllParams;
    const int numparams = p.FitModel.num_parameters();
    const double Z = p.FitModel.has(FitModelEnum::HAS_Z) ? 1.0 : 0.0;
    const double positions[] = {-30, 0, 30};

    for (const double x : positions) {
        for (const double y : positions) {
            // The bound 30.1 keeps the last step at 30 despite rounding; with Z = 0 the loop runs
            // once, at z = 0.
            for (double z = Z * (-30); z <= Z * 30.1; z += 30) {
                spot.x = x;
                spot.y = y;
                spot.z = z;
                ArrayND<double, 3> mu(p.Mx, p.My, p.Mz);
                ArrayND<double, 4> derivatives(p.Mx, p.My, p.Mz, numparams);
                PoissonRate(spot, mu.view(), derivatives.view(), p.Mx, p.My, p.Mz, PupilToImagePlan,
                            ViewND<const Complex, 3>());
                ArrayND<double, 3> psf(p.Mx, p.My, p.Mz);
                ArrayND<double, 4> psf_derivatives(p.Mx, p.My, p.Mz, numparams);
                compute::PSFfromOTF(p, spot, OtfToImagePlan, OTF, psf.view(), psf_derivatives.view());

                const auto diff = psf - mu;
                // Where mu is 0 the ratio is infinite or NaN. A NaN fails every comparison below
                // and leaves the ranges unchanged, while an infinity can become a bound.
                const auto rel = diff / mu;
                double diff_min = DBL_MAX, diff_max = -DBL_MAX, rel_min = DBL_MAX, rel_max = -DBL_MAX;
                diff.for_each([&](double v) {
                    if (v < diff_min) diff_min = v;
                    if (v > diff_max) diff_max = v;
                });
                rel.for_each([&](double v) {
                    if (v < rel_min) rel_min = v;
                    if (v > rel_max) rel_max = v;
                });
                std::cout << "Spot PSF error range at (" << x << ", " << y << ", " << z << "): "
                          << "[" << diff_min << ", " << diff_max << "]" << std::endl;
                std::cout << "Relative spot PSF error range at (" << x << ", " << y << ", " << z << "): "
                          << "[" << rel_min << ", " << rel_max << "]" << std::endl;
            }
        }
    }
}

void Estimator::InitialValues(ViewND<const double, 3> OneSpot, ViewND<double, 1> theta)
{
    // The phasor method evaluates its reference PSF with this object rather than a new one.
    compute::InitialValues(AllParams, OneSpot, theta, this);
}

// Levenberg-Marquardt fit of one spot. merit is the log-likelihood, and a step is kept only if it
// does not lower merit. The damping alambda falls tenfold on a kept step and rises tenfold
// otherwise.
void Estimator::Localize(ViewND<const double, 3> OneSpot, ViewND<const double, 1> thetainit,
                         ViewND<const Complex, 3> OTF, ViewND<double, 2> thetastore, ViewND<double, 3> mu,
                         ViewND<double, 4> dmudtheta, ViewND<double, 1> meritstore, int& numiters, bool& converged)
{
    // Every slot that thetastore has gets a merit entry.
    KORVANE_CHECK(meritstore.size(0) >= thetastore.size(1));
    const FitParams& p = AllParams;
    const FitModelEnum& model = p.FitModel;
    const int thetasize = model.theta_size();
    const int numparams = model.num_parameters();

    ArrayND<double, 1> theta(thetainit);
    ArrayND<double, 1> thetanew(thetasize);
    ArrayND<double, 1> thetamin(thetasize);
    ArrayND<double, 1> thetamax(thetasize);
    ArrayND<double, 1> retry(thetasize);
    compute::ThetaLimits(p, theta.view(), thetamin.view(), thetamax.view(), retry.view());
    // A fitted entry whose lower limit is not below or at its upper one (a negative photon start,
    // as a z-stack window without signal gives, or a reversed ZSpread) has no admissible value:
    // every trial falls back to the same vector, and that fit is not reported as converged.
    bool admissible = true;
    for (int i = 0; i < numparams; ++i)
        if (!(thetamin(i) <= thetamax(i))) admissible = false;

    SpotParameters spot = SpotParameters::from_theta(model, theta.view());
    PoissonRate(spot, mu, dmudtheta, OTF);
    double merit = compute::Likelihood(OneSpot, mu, p);
    ArrayND<double, 1> gradient(numparams);
    ArrayND<double, 2> Hessian(numparams, numparams);
    // Gradient and Hessian are recomputed only when a step is kept, so a rejected step is retried
    // from the same derivatives with more damping.
    compute::ComputeThetaDerivate(OneSpot, mu, dmudtheta, p.Varfit, gradient.view(), Hessian.view());

    double alambda = 1.0;
    // Starts above Tollim, so at least one step runs whenever NiterMax > 0.
    double relchange = 2 * p.Tollim;
    int iter = 0;
    while (relchange > p.Tollim && iter < p.NiterMax) {
        const bool ok = compute::ThetaUpdate(p, theta.view(), thetamax.view(), thetamin.view(), retry.view(),
                                             gradient.view(), Hessian.view(), alambda, thetanew.view());
        if (ok) {
            spot = SpotParameters::from_theta(model, thetanew.view());
            PoissonRate(spot, mu, dmudtheta, OTF);
            const double newmerit = compute::Likelihood(OneSpot, mu, p);
            // A lower merit is a worse fit, so theta stays and the next ThetaUpdate starts from it
            // with more damping.
            if (newmerit - merit < 0) {
                alambda = 10 * alambda;
            } else {
                // Also taken when the difference is not a number: relchange then ends the loop.
                compute::ComputeThetaDerivate(OneSpot, mu, dmudtheta, p.Varfit, gradient.view(), Hessian.view());
                alambda = alambda / 10;
                theta.copy_from(thetanew);
                // retry follows the accepted vector, so later entries outside the limits fall back
                // to it.
                retry.copy_from(thetanew);
                // Example: merit -1000 and newmerit -999 give relchange = |1 / -999| ≈ 0.001.
                relchange = std::abs((newmerit - merit) / newmerit);
                merit = newmerit;
            }
        } else {
            alambda = 10 * alambda;
        }
        iter = iter + 1;
        numiters = iter;
        // Slots 1 to iter record the theta and merit in force after each step; a rejected step
        // repeats the previous entry.
        thetastore(All, iter).copy_from(theta);
        meritstore(iter) = merit;
    }
    converged = admissible && p.Tollim >= relchange;

    // Slots after the last step, up to NiterMax, repeat the final values, so slots 1 to NiterMax
    // all hold values.
    for (int slot = iter + 1; slot <= p.NiterMax; ++slot) {
        thetastore(All, slot).copy_from(theta);
        meritstore(slot) = merit;
    }
    // Added only after the loop, so relchange above is measured on the merit without this
    // data-only part. The offset reaches every merit entry, filled-in slots included.
    compute::AddMeritOffset(p, meritstore, OneSpot);
}
