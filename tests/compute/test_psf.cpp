/*
 * Checks the spot model chain and the Poisson merit that the estimator builds on. SpotModel
 * repeats the estimator's order of calls: aberrations into the pupil, field matrix and its
 * derivatives, normalisation, PSF, then expected counts mu. Other tests go through
 * Estimator::PoissonRate and compare each analytic derivative with a central difference, which
 * central_difference builds from the values and steps of generic_theta. Further tests pin
 * properties of the PSF (symmetry, sum, the diffusion blend), which slices each routine writes,
 * the models PSFtoMu accepts per excitation, and the shape checks via EXPECT_CHECK_FAILS.
 * LikelihoodData makes mu linear in three parameters, so Likelihood, ComputeThetaDerivate and
 * AddMeritOffset can be set against direct sums and finite differences, including negative counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "compute/czt.h"
#include "compute/fisher.h"
#include "compute/psf.h"
#include "compute/pupil_matrix.h"
#include "compute/theta.h"
#include "estimator/cpu_estimator.h"
#include "support/check_failure.h"

namespace {

using Complex = std::complex<double>;

// Aberration entries of theta in their order. generic_theta takes the first num_aberrations of
// them, and catalogue_model gives every aberration model six, so no model used here may carry more
// than six.
const std::array<double, 6> aberration_set = {24.0, -18.0, 15.0, 11.0, -9.0, 7.0};

// Number of derivative planes of the field matrix: x and y, one for z when it is fitted, and one
// per aberration only when aberrations are fitted (HAS_ABERR), not for constant ones. For
// xyz_aberrations with two aberrations this is 2 + 1 + 2 = 5, the plane count of the good
// FieldMatrixDer in the shape test.
int num_field_derivatives(const FitModelEnum& model)
{
    return 2 + model.has(FitModelEnum::HAS_Z) + (model.has(FitModelEnum::HAS_ABERR) ? model.naberr : 0);
}

// A small window above a pupil whose outer zone is beyond the critical angle of the medium,
// so that Kz is complex there.
FitParams small_params(FitModelEnum model, ExcitationEnum excitation, DipoleTypeEnum dipole, ZTypeEnum ztype)
{
    FitParams params(model);
    params.NA = 1.45;
    params.RefMed = 1.33;
    params.Lambda = 550;
    // PupilSize is NA over the wavelength. in_focus_params recomputes it after changing NA, so the
    // two stay tied.
    params.PupilSize = params.NA / params.Lambda;
    params.NPupil = 24;
    params.Mx = 9;
    params.My = 9;
    params.XRange = 360;
    params.YRange = 360;
    params.Excitation = excitation;
    // Only z-stack excitation gets several focal slices; constant excitation is evaluated on one.
    params.Mz = excitation == ExcitationEnum::zstack ? 3 : 1;
    params.ZRange = {-300, 300};
    params.zstage = 40;
    params.ZType = ztype;
    params.DipoleType = dipole;
    return params;
}

// One model evaluation of a spot, chained as the estimator does it: aberrations, field
// matrix, normalisation, PSF, expected counts.
struct SpotModel {
    FitParams params;
    PupilMatrix pupil;
    CztPlan plan;

    // The CZT plan gets only the x sizes (Mx, XRange), so this fixture relies on square windows
    // with equal ranges, as every test here builds them.
    explicit SpotModel(const FitParams& p)
        : params(p), pupil(p, p.FitModel.num_aberrations()), plan(p.NPupil, p.Mx, p.PupilSize, p.XRange)
    {
    }

    // Normalisations of the pupil at the spot's angles, or the given ones.
    void psf(const SpotParameters& spot, ArrayND<double, 3>& Psf, ArrayND<double, 4>& PsfDer,
             const double* normalizations = nullptr)
    {
        const FitModelEnum& model = params.FitModel;
        const int K = params.Mz;
        // The pupil takes new aberration coefficients only when the model has any, fitted or
        // constant.
        if (model.num_aberrations() > 0) pupil.update_aberrations(spot.aberrations.data());
        ArrayND<Complex, 5> FieldMatrix(params.Mx, params.My, K, 2, 3);
        // One plane per field derivative. Both field arrays are built fresh on every call; the
        // constant-excitation test expects their unwritten later slices to give a PSF of zero.
        ArrayND<Complex, 6> FieldMatrixDer(params.Mx, params.My, K, num_field_derivatives(model), 2, 3);
        compute::GetFieldMatrixDerivatives(params, spot, plan, pupil.AberratedPupilMatrix.view(),
                                           pupil.WaveVector.view(), pupil.WaveVectorZImm.view(),
                                           pupil.AllZernikes.view(), FieldMatrix.view(), FieldMatrixDer.view(),
                                           model.has(FitModelEnum::HAS_ABERR));
        double free_normalization = 0;
        double fixed_normalization = 0;
        NormalizationDerivatives fixed_derivatives;
        // The normalisations and fixed_derivatives always come from the spot's own polar and
        // azimuthal angles. Given normalizations replace only the two values, so the fixed
        // dipole's derivatives still follow the spot.
        pupil.compute_normalization(spot.pola, spot.azim, free_normalization, fixed_normalization,
                                    fixed_derivatives);
        // Entry 0 is the free normalisation and entry 1 the fixed one; the normalisation test
        // poisons the entry a dipole type should not read.
        if (normalizations) {
            free_normalization = normalizations[0];
            fixed_normalization = normalizations[1];
        }
        // Both outputs are resized here, so callers may pass empty arrays. PsfDer gets one plane
        // per model parameter, which is more planes than the field derivatives have.
        Psf.resize(shape(params.Mx, params.My, K));
        PsfDer.resize(shape(params.Mx, params.My, K, model.num_parameters()));
        compute::GetPsfDerivatives(params, spot, free_normalization, fixed_normalization, fixed_derivatives,
                                   FieldMatrix.view(), FieldMatrixDer.view(), Psf.view(), PsfDer.view());
    }

    // Runs psf and then PSFtoMu, so the derivatives come out in theta order with the photon and
    // background entries added; normalizations pass through unchanged.
    void evaluate(const SpotParameters& spot, ArrayND<double, 3>& mu, ArrayND<double, 4>& dmudtheta,
                  const double* normalizations = nullptr)
    {
        ArrayND<double, 3> Psf;
        ArrayND<double, 4> PsfDer;
        psf(spot, Psf, PsfDer, normalizations);
        mu.resize(Psf.shape());
        dmudtheta.resize(PsfDer.shape());
        compute::PSFtoMu(params, spot, Psf.view(), PsfDer.view(), mu.view(), dmudtheta.view());
    }
};

// A generic parameter vector of the model and the finite-difference step of each entry.
struct ThetaEntry {
    // Value of the entry in the generic parameter vector.
    double value;
    // Half-width of the central difference, which evaluates at value plus and minus step.
    double step;
    // Set for the azimuth and polar angle entries.
    bool angle;
};

// Builds theta in the model's order: x, y, z if fitted, photons, background, azimuth, polar angle,
// diffusion, then the aberrations, each only if the model has it. For xyz_azim_pola this gives 23,
// -17, 140, 2000, 5, 0.4, 0.9.
std::vector<ThetaEntry> generic_theta(const FitModelEnum& model, ExcitationEnum excitation)
{
    std::vector<ThetaEntry> theta = {{23.0, 1e-2, false}, {-17.0, 1e-2, false}};
    if (model.has(FitModelEnum::HAS_Z))
        theta.push_back({excitation == ExcitationEnum::zstack ? 60.0 : 140.0, 1e-2, false});
    // mu is linear in photons and background, so a step of 1 gives their central difference with
    // no truncation error.
    theta.push_back({2000.0, 1.0, false});
    theta.push_back({5.0, 1.0, false});
    if (model.has(FitModelEnum::HAS_AZIM)) theta.push_back({0.4, 1e-5, true});
    if (model.has(FitModelEnum::HAS_POLA)) theta.push_back({0.9, 1e-5, true});
    if (model.has(FitModelEnum::HAS_DIFFUSION)) theta.push_back({0.3, 1e-4, false});
    // Entry m among the aberrations gets aberration_set[m].
    for (int m = 0; m < model.num_aberrations(); ++m) theta.push_back({aberration_set[m], 1e-3, false});
    return theta;
}

// Wraps theta as a one-dimensional view with unit stride and lets from_theta map it to spot fields
// in the model's order.
SpotParameters spot_from(const FitModelEnum& model, const std::vector<double>& theta)
{
    return SpotParameters::from_theta(
        model, ViewND<const double, 1>(theta.data(), shape(static_cast<int>(theta.size())), shape(1)));
}

// Largest absolute entry of any container with for_each. It is 0 for an empty or all-zero one, so
// a vanishing derivative plane gives exactly 0.
template <class V>
double max_abs(const V& v)
{
    double largest = 0.0;
    v.for_each([&](double x) { largest = std::max(largest, std::abs(x)); });
    return largest;
}

// Labels for SCOPED_TRACE messages. Any dipole type that is neither free nor fixed prints as
// diffusion.
std::string name_of(ExcitationEnum e) { return e == ExcitationEnum::constant ? "constant" : "zstack"; }
std::string name_of(DipoleTypeEnum d)
{
    return d == DipoleTypeEnum::free ? "free" : d == DipoleTypeEnum::fixed ? "fixed" : "diffusion";
}
std::string name_of(ZTypeEnum z) { return z == ZTypeEnum::stage ? "stage" : "medium"; }

// Six aberration coefficients for models with fitted or constant aberrations and none otherwise,
// which matches the length of aberration_set.
FitModelEnum catalogue_model(FitModelEnum::Types type)
{
    return FitModelEnum(type, (type & (FitModelEnum::HAS_ABERR | FitModelEnum::HAS_CONST_ABERR)) ? 6 : 0);
}

// The thirteen model types that the derivative and PSFtoMu tests loop over; accepted filters them
// per excitation.
const std::vector<FitModelEnum::Types> all_types = {
    FitModelEnum::xy,
    FitModelEnum::xy_constaberrations,
    FitModelEnum::xy_azim,
    FitModelEnum::xy_azim_pola,
    FitModelEnum::xy_azim_diffusion,
    FitModelEnum::xy_azim_pola_diffusion,
    FitModelEnum::xyz,
    FitModelEnum::xyz_constaberrations,
    FitModelEnum::xyz_aberrations,
    FitModelEnum::xyz_azim_pola,
    FitModelEnum::xyz_azim_pola_aberrations,
    FitModelEnum::xyz_azim_pola_diffusion,
    FitModelEnum::xyz_azim_pola_diffusion_aberrations,
};

// Models PSFtoMu takes for each excitation, as the PSFtoMu test checks. Constant excitation takes
// ten models, none with fitted aberrations. Z-stack excitation takes five, all with z.
// xyz_azim_pola_aberrations is in neither list, so the only test it gets is its rejection.
bool accepted(FitModelEnum::Types type, ExcitationEnum excitation)
{
    using F = FitModelEnum;
    if (excitation == ExcitationEnum::constant)
        return type == F::xy || type == F::xyz || type == F::xy_azim || type == F::xy_azim_pola ||
               type == F::xyz_azim_pola || type == F::xy_azim_diffusion || type == F::xy_azim_pola_diffusion ||
               type == F::xyz_azim_pola_diffusion || type == F::xy_constaberrations ||
               type == F::xyz_constaberrations;
    return type == F::xyz || type == F::xyz_azim_pola_diffusion || type == F::xyz_aberrations ||
           type == F::xyz_azim_pola_diffusion_aberrations || type == F::xyz_constaberrations;
}

// Central difference of the mu that PoissonRate returns, along theta entry n.
ArrayND<double, 3> central_difference(Estimator& estimator, const std::vector<double>& theta,
                                      const std::vector<ThetaEntry>& entries, int n)
{
    // Window sizes and model come from the estimator, so the difference has the same shape as its
    // PoissonRate output.
    const FitParams& p = estimator.AllParams;
    const FitModelEnum& model = p.FitModel;
    std::vector<double> plus = theta, minus = theta;
    plus[n] += entries[n].step;
    minus[n] -= entries[n].step;
    ArrayND<double, 3> mu_plus(p.Mx, p.My, p.Mz), mu_minus(p.Mx, p.My, p.Mz), difference(p.Mx, p.My, p.Mz);
    // PoissonRate also writes derivatives, which are discarded here.
    ArrayND<double, 4> unused(p.Mx, p.My, p.Mz, model.num_parameters());
    estimator.PoissonRate(spot_from(model, plus), mu_plus.view(), unused.view(), {});
    estimator.PoissonRate(spot_from(model, minus), mu_minus.view(), unused.view(), {});
    for (int i = 0; i < p.Mx; ++i)
        for (int j = 0; j < p.My; ++j)
            for (int k = 0; k < p.Mz; ++k)
                difference(i, j, k) = (mu_plus(i, j, k) - mu_minus(i, j, k)) / (2 * entries[n].step);
    return difference;
}

// Every derivative of the expected counts against a central difference of the counts
// themselves, for every accepted model and excitation, each dipole type, both z conventions
// and with and without the pixel blur, with aberrations where the model has them.
TEST(PsfModel, EveryDerivativeOfMuAgreesWithACentralDifference)
{
    for (ExcitationEnum excitation : {ExcitationEnum::constant, ExcitationEnum::zstack}) {
        for (FitModelEnum::Types type : all_types) {
            // Unaccepted pairs are skipped because PSFtoMu would reject them.
            if (!accepted(type, excitation)) continue;
            const FitModelEnum model = catalogue_model(type);
            for (DipoleTypeEnum dipole : {DipoleTypeEnum::free, DipoleTypeEnum::fixed, DipoleTypeEnum::diffusion}) {
                for (ZTypeEnum ztype : {ZTypeEnum::stage, ZTypeEnum::medium}) {
                    for (bool blur : {false, true}) {
                        SCOPED_TRACE(model.to_string() + " " + name_of(excitation) + " " + name_of(dipole) + " " +
                                     name_of(ztype) + (blur ? " blurred" : ""));
                        FitParams params = small_params(model, excitation, dipole, ztype);
                        // PSFBlur toggles the pixel blur, so the derivatives of both the blurred
                        // and the unblurred path are checked.
                        params.PSFBlur = blur;
                        Estimator estimator(params);
                        const std::vector<ThetaEntry> entries = generic_theta(model, excitation);
                        std::vector<double> theta;
                        for (const ThetaEntry& e : entries) theta.push_back(e.value);

                        ArrayND<double, 3> mu(params.Mx, params.My, params.Mz);
                        ArrayND<double, 4> dmudtheta(params.Mx, params.My, params.Mz, model.num_parameters());
                        // The analytic derivatives come from a single PoissonRate call at the
                        // unperturbed theta.
                        estimator.PoissonRate(spot_from(model, theta), mu.view(), dmudtheta.view(), {});

                        for (int n = 0; n < model.num_parameters(); ++n) {
                            SCOPED_TRACE("theta entry " + std::to_string(n));
                            const ArrayND<double, 3> difference = central_difference(estimator, theta, entries, n);
                            // Analytic derivative along entry n over all pixels and slices.
                            const auto analytic = dmudtheta.drop_axis(3, n);
                            const double largest = max_abs(analytic);
                            double worst = 0.0;
                            for (int i = 0; i < mu.size(0); ++i)
                                for (int j = 0; j < mu.size(1); ++j)
                                    for (int k = 0; k < mu.size(2); ++k)
                                        worst = std::max(worst, std::abs(difference(i, j, k) - analytic(i, j, k)));
                            // The tolerance scales with the largest analytic derivative of the
                            // entry. An entry whose analytic derivative is zero everywhere, such
                            // as the free dipole's angle entries, must therefore have a difference
                            // of exactly zero.
                            EXPECT_LE(worst, 1e-6 * largest) << "largest " << largest;
                        }
                    }
                }
            }
        }
    }
}

// The bounds follow the derivatives: from the analytic ones they equal those from central
// differences of mu, here for a blurred fixed dipole whose angle planes the blur reaches.
TEST(PsfModel, BoundsFromTheDerivativesEqualThoseFromFiniteDifferences)
{
    // A blurred fixed dipole with z and both angles, so the angle derivatives are nonzero and pass
    // through the blur.
    const FitModelEnum model(FitModelEnum::xyz_azim_pola);
    FitParams params = small_params(model, ExcitationEnum::constant, DipoleTypeEnum::fixed, ZTypeEnum::stage);
    params.PSFBlur = true;
    Estimator estimator(params);
    const int P = model.num_parameters();
    const std::vector<ThetaEntry> entries = generic_theta(model, ExcitationEnum::constant);
    std::vector<double> theta;
    for (const ThetaEntry& e : entries) theta.push_back(e.value);

    // A trailing axis of size one holds the single spot that getFisherCRLB works on; PoissonRate
    // writes into the slices at index 0.
    ArrayND<double, 4> mu(params.Mx, params.My, params.Mz, 1);
    ArrayND<double, 5> analytic(params.Mx, params.My, params.Mz, P, 1);
    ArrayND<double, 5> numeric(params.Mx, params.My, params.Mz, P, 1);
    estimator.PoissonRate(spot_from(model, theta), mu.view()(All, All, All, 0),
                          analytic.view()(All, All, All, All, 0), {});
    for (int n = 0; n < P; ++n)
        numeric.view()(All, All, All, n, 0).copy_from(central_difference(estimator, theta, entries, n).view());

    ArrayND<double, 2> crlb_analytic(P, 1), crlb_numeric(P, 1);
    compute::getFisherCRLB(params, mu.view(), analytic.view(), crlb_analytic.view(), {});
    compute::getFisherCRLB(params, mu.view(), numeric.view(), crlb_numeric.view(), {});
    for (int n = 0; n < P; ++n) {
        EXPECT_TRUE(std::isfinite(crlb_analytic(n, 0))) << n;
        // The bounds must agree to a relative 1e-4, so the finite-difference error must stay small
        // after inverting the Fisher matrix.
        EXPECT_NEAR(crlb_analytic(n, 0), crlb_numeric(n, 0), 1e-4 * crlb_numeric(n, 0)) << "entry " << n;
    }
}

// An in-focus xy model with NA 1.0, below RefMed 1.33, on a finer 64-point pupil. half_width goes
// to XRange and YRange; callers pass M * 80 / 2, which gives pixels of 80 nm.
FitParams in_focus_params(int M, double half_width)
{
    FitParams params = small_params(FitModelEnum(FitModelEnum::xy), ExcitationEnum::constant,
                                    DipoleTypeEnum::free, ZTypeEnum::stage);
    params.NA = 1.0;
    params.PupilSize = params.NA / params.Lambda;
    params.NPupil = 64;
    params.Mx = params.My = M;
    params.XRange = params.YRange = half_width;
    return params;
}

TEST(PsfModel, InFocusFreeDipoleIsSymmetricPeakedAndNormalised)
{
    const int M = 61;
    // 61 pixels of 80 nm, so pixel 30 is the centre of a window 4880 nm wide.
    SpotModel fixture(in_focus_params(M, M * 80.0 / 2));
    ArrayND<double, 3> Psf;
    ArrayND<double, 4> PsfDer;
    // The peak and every symmetry are checked about pixel 30, so the default spot has to lie at
    // the window centre.
    fixture.psf(SpotParameters{}, Psf, PsfDer);

    const double peak = Psf(30, 30, 0);
    double sum = 0.0;
    for (int i = 0; i < M; ++i) {
        for (int j = 0; j < M; ++j) {
            const double p = Psf(i, j, 0);
            sum += p;
            if (i != 30 || j != 30) {
                // Every other pixel must be strictly below the peak, so the maximum is unique.
                EXPECT_LT(p, peak);
            }
            // Mirror symmetry in x, in y, and under swapping x and y, each to within 1e-12 of the
            // peak.
            EXPECT_NEAR(p, Psf(M - 1 - i, j, 0), 1e-12 * peak);
            EXPECT_NEAR(p, Psf(i, M - 1 - j, 0), 1e-12 * peak);
            EXPECT_NEAR(p, Psf(j, i, 0), 1e-12 * peak);
        }
    }
    // The tails beyond the window hold a few per cent.
    EXPECT_GT(sum, 0.97);
    // The sum stays below one because the window cuts off the tails; over a whole period the next
    // test expects exactly one.
    EXPECT_LT(sum, 1.0);
    // At the centre of a symmetric PSF the lateral derivatives vanish.
    EXPECT_NEAR(PsfDer(30, 30, 0, 0), 0.0, 1e-12 * peak);
    EXPECT_NEAR(PsfDer(30, 30, 0, 1), 0.0, 1e-12 * peak);
}

// The field of a sampled pupil repeats with period N / (2 NA / lambda) = 17600 nm, 220 pixels
// here; over one whole period the pixel sum of the PSF is the pupil sum of the normalisation.
TEST(PsfModel, OverOnePeriodThePsfSumsToOne)
{
    // 220 pixels of 80 nm span 17600 nm, and 64 / (2 * 1.0 / 550) is also 17600, so the window is
    // exactly one period.
    const int M = 220;
    SpotModel fixture(in_focus_params(M, M * 80.0 / 2));
    // In focus and 400 nm defocused, with a lateral shift of 33 nm. Over a whole period neither
    // loses any part of the sum.
    for (double z : {0.0, 400.0}) {
        SpotParameters spot;
        spot.x = 33.0;
        spot.z = z;
        ArrayND<double, 3> Psf;
        ArrayND<double, 4> PsfDer;
        fixture.psf(spot, Psf, PsfDer);
        // Adds all pixels from a start of 0.0; a tolerance of 1e-10 allows only rounding error.
        EXPECT_NEAR(Psf.sum(0.0), 1.0, 1e-10) << z;
    }
}

TEST(PsfModel, DiffusionBlendsTheFreeAndFixedDipoles)
{
    const FitModelEnum model(FitModelEnum::xy_azim_pola_diffusion);
    ArrayND<double, 3> free_psf, fixed_psf, blend;
    ArrayND<double, 4> free_der, fixed_der, blend_der;
    // x, y, photons, background, azimuth, polar angle and diffusion; run overwrites entry 6.
    std::vector<double> theta = {10.0, -5.0, 1000.0, 3.0, 0.4, 0.9, 0.0};
    // Each run builds a fresh fixture for the given dipole type and writes its PSF and derivatives
    // into the given arrays.
    auto run = [&](DipoleTypeEnum dipole, double diffusion, ArrayND<double, 3>& psf, ArrayND<double, 4>& der) {
        SpotModel fixture(small_params(model, ExcitationEnum::constant, dipole, ZTypeEnum::stage));
        theta[6] = diffusion;
        fixture.psf(spot_from(model, theta), psf, der);
    };
    run(DipoleTypeEnum::free, 0.0, free_psf, free_der);
    run(DipoleTypeEnum::fixed, 0.0, fixed_psf, fixed_der);

    // PSF derivative planes skip photons and background, so their order is x, y, azimuth, polar
    // angle, diffusion. The diffusion plane is therefore 4, not 6.
    const int diffusion_index = 4;
    for (double D : {0.0, 1.0, 0.35}) {
        SCOPED_TRACE(D);
        run(DipoleTypeEnum::diffusion, D, blend, blend_der);
        for (int i = 0; i < 9; ++i) {
            for (int j = 0; j < 9; ++j) {
                // The blend is linear in D. With D = 0.35 each pixel is 0.35 of the fixed PSF plus
                // 0.65 of the free one.
                const double expected = D * fixed_psf(i, j, 0) + (1 - D) * free_psf(i, j, 0);
                // At the end points the blend must equal the pure dipole to the bit, not just
                // closely.
                if (D == 0.0) {
                    EXPECT_EQ(blend(i, j, 0), free_psf(i, j, 0));
                }
                if (D == 1.0) {
                    EXPECT_EQ(blend(i, j, 0), fixed_psf(i, j, 0));
                }
                EXPECT_DOUBLE_EQ(blend(i, j, 0), expected);
                for (int n = 0; n < model.num_parameters(); ++n) {
                    // The derivative in D is the fixed PSF minus the free one; every other plane
                    // blends the two derivative planes like the PSF itself.
                    const double d = n == diffusion_index
                                         ? fixed_psf(i, j, 0) - free_psf(i, j, 0)
                                         : D * fixed_der(i, j, 0, n) + (1 - D) * free_der(i, j, 0, n);
                    EXPECT_DOUBLE_EQ(blend_der(i, j, 0, n), d) << n;
                }
                // The unused last two entries are written as zeros.
                EXPECT_EQ(blend_der(i, j, 0, 5), 0.0);
                EXPECT_EQ(blend_der(i, j, 0, 6), 0.0);
            }
        }
    }
    // The free dipole has no angle derivatives.
    for (int n : {2, 3, 4}) EXPECT_EQ(max_abs(free_der.drop_axis(3, n)), 0.0);
}

TEST(PsfModel, EachDipoleReadsOnlyItsOwnNormalisation)
{
    const FitModelEnum model(FitModelEnum::xy_azim_pola);
    // x 0, y 0, photons 1000, background 3, azimuth 0.7, polar angle 0.9.
    const std::vector<double> theta = {0.0, 0.0, 1000.0, 3.0, 0.7, 0.9};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (DipoleTypeEnum dipole : {DipoleTypeEnum::free, DipoleTypeEnum::fixed}) {
        SpotModel fixture(small_params(model, ExcitationEnum::constant, dipole, ZTypeEnum::stage));
        const SpotParameters spot = spot_from(model, theta);
        double normalizations[2];
        // Both normalisations at the spot's angles; the next line replaces with NaN the one this
        // dipole type should not read.
        fixture.pupil.compute_normalization(spot.pola, spot.azim, normalizations[0], normalizations[1]);
        (dipole == DipoleTypeEnum::free ? normalizations[1] : normalizations[0]) = nan;
        ArrayND<double, 3> psf;
        ArrayND<double, 4> der;
        fixture.psf(spot, psf, der, normalizations);
        // A read of the NaN would spread into the PSF or its derivatives, so every value must stay
        // finite.
        psf.for_each([](double p) { EXPECT_TRUE(std::isfinite(p)); });
        der.for_each([](double p) { EXPECT_TRUE(std::isfinite(p)); });
        if (dipole == DipoleTypeEnum::fixed) {
            // A dipole along z has no azimuth derivative.
            const std::vector<double> along_z = {0.0, 0.0, 1000.0, 3.0, 0.7, 0.0};
            fixture.psf(spot_from(model, along_z), psf, der, normalizations);
            // Planes 2 and 3 are the azimuth and polar angle in PSF derivative order. The polar
            // plane must stay nonzero, so an all-zero result cannot pass.
            EXPECT_EQ(max_abs(der.drop_axis(3, 2)), 0.0);
            EXPECT_GT(max_abs(der.drop_axis(3, 3)), 0.0);
        }
    }
}

TEST(PsfModel, ConstantExcitationWritesOnlyTheFirstSlice)
{
    const FitModelEnum model(FitModelEnum::xyz);
    FitParams params = small_params(model, ExcitationEnum::constant, DipoleTypeEnum::free, ZTypeEnum::stage);
    // Three slices under constant excitation, a combination small_params never builds, to see
    // which slices get written.
    params.Mz = 3;
    SpotModel fixture(params);
    // x 10, y 20, z 100, photons 1000, background 4.
    const SpotParameters spot = spot_from(model, {10.0, 20.0, 100.0, 1000.0, 4.0});
    ArrayND<Complex, 5> FieldMatrix(9, 9, 3, 2, 3);
    // Three derivative planes, for x, y and z, since no aberrations are fitted.
    ArrayND<Complex, 6> FieldMatrixDer(9, 9, 3, 3, 2, 3);
    const Complex marker(7.0, -7.0);
    // Filling both arrays with a marker shows afterwards which entries the routine wrote.
    FieldMatrix.fill(marker);
    FieldMatrixDer.fill(marker);
    compute::GetFieldMatrixDerivatives(params, spot, fixture.plan, fixture.pupil.AberratedPupilMatrix.view(),
                                       fixture.pupil.WaveVector.view(), fixture.pupil.WaveVectorZImm.view(),
                                       fixture.pupil.AllZernikes.view(), FieldMatrix.view(), FieldMatrixDer.view(),
                                       false);
    // Slice 0 is written, checked at the centre pixel of the field and of its z derivative plane.
    EXPECT_NE(FieldMatrix(4, 4, 0, 0, 0), marker);
    EXPECT_NE(FieldMatrixDer(4, 4, 0, 2, 1, 2), marker);
    // Slices 1 and 2 keep the marker, so constant excitation writes slice 0 only.
    for (int k : {1, 2}) {
        FieldMatrix(All, All, k).for_each([&](const Complex& v) { EXPECT_EQ(v, marker); });
        FieldMatrixDer(All, All, k).for_each([&](const Complex& v) { EXPECT_EQ(v, marker); });
    }

    // With the estimator's zero-filled arrays the later slices give a PSF of zero: mu is
    // the background there and only its derivative is nonzero.
    ArrayND<double, 3> mu;
    ArrayND<double, 4> dmudtheta;
    fixture.evaluate(spot, mu, dmudtheta);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            // mu equals the background of 4.0 there, and dmudtheta is 1 for the background entry,
            // index 4, and 0 for every other entry.
            EXPECT_EQ(mu(i, j, 2), 4.0);
            for (int n = 0; n < 5; ++n) EXPECT_EQ(dmudtheta(i, j, 2, n), n == 4 ? 1.0 : 0.0);
        }
}

TEST(PsfModel, EmptySliceRanges)
{
    const FitModelEnum model(FitModelEnum::xyz);
    for (ExcitationEnum excitation : {ExcitationEnum::zstack, ExcitationEnum::constant}) {
        FitParams params = small_params(model, excitation, DipoleTypeEnum::free, ZTypeEnum::stage);
        SpotModel fixture(params);
        // Field arrays with zero slices.
        ArrayND<Complex, 5> FieldMatrix(9, 9, 0, 2, 3);
        ArrayND<Complex, 6> FieldMatrixDer(9, 9, 0, 3, 2, 3);
        auto call = [&] {
            compute::GetFieldMatrixDerivatives(params, SpotParameters{}, fixture.plan,
                                               fixture.pupil.AberratedPupilMatrix.view(),
                                               fixture.pupil.WaveVector.view(), fixture.pupil.WaveVectorZImm.view(),
                                               fixture.pupil.AllZernikes.view(), FieldMatrix.view(),
                                               FieldMatrixDer.view(), false);
        };
        // Z-stack excitation loops over zero slices without error. Constant excitation still
        // writes slice 0, which trips the index check of the array container.
        if (excitation == ExcitationEnum::zstack)
            EXPECT_NO_THROW(call());
        else
            EXPECT_CHECK_FAILS(call(), "index < *old_dims", "array/container.h", "call");
    }
}

TEST(PsfModel, ShapeChecksOfTheFieldMatrixAndPsfRoutines)
{
    // Two fitted aberrations with z, so numders is 2 + 1 + 2 = 5 and numparams is 7.
    const FitModelEnum model(FitModelEnum::xyz_aberrations, 2);
    FitParams params = small_params(model, ExcitationEnum::zstack, DipoleTypeEnum::free, ZTypeEnum::stage);
    SpotModel fixture(params);
    const int N = params.NPupil;
    // Each bad array differs from its good partner in one dimension. Each call below passes
    // exactly one bad array, so the expected message names that array's check.
    ArrayND<Complex, 4> pupil(N, N, 2, 3), bad_pupil(N, N, 3, 2);
    ArrayND<Complex, 3> wave(N, N, 3), bad_wave(N, N + 1, 3);
    ArrayND<Complex, 2> wave_imm(N, N), bad_wave_imm(N, 1);
    ArrayND<double, 3> zernikes(N, N, 2), bad_zernikes(N, N, 6);
    // bad_fm has 3 in place of 2 in its fourth axis; bad_fmd has 4 derivative planes in place of
    // 5.
    ArrayND<Complex, 5> fm(9, 9, 3, 2, 3), bad_fm(9, 9, 3, 3, 3);
    ArrayND<Complex, 6> fmd(9, 9, 3, 5, 2, 3), bad_fmd(9, 9, 3, 4, 2, 3);
    const char* file = "compute/psf.cpp";
    auto field = [&](ArrayND<Complex, 4>& p, ArrayND<Complex, 3>& w, ArrayND<Complex, 2>& wi,
                     ArrayND<double, 3>& z, ArrayND<Complex, 5>& f, ArrayND<Complex, 6>& fd) {
        compute::GetFieldMatrixDerivatives(params, SpotParameters{}, fixture.plan, p.view(), w.view(), wi.view(),
                                           z.view(), f.view(), fd.view(), true);
    };
    const char* fn = "GetFieldMatrixDerivatives";
    EXPECT_CHECK_FAILS(field(bad_pupil, wave, wave_imm, zernikes, fm, fmd),
                       "PupilMatrix.shape() == shape(Npupil, Npupil, 2, 3)", file, fn);
    EXPECT_CHECK_FAILS(field(pupil, bad_wave, wave_imm, zernikes, fm, fmd),
                       "WaveVector.shape() == shape(Npupil, Npupil, 3)", file, fn);
    EXPECT_CHECK_FAILS(field(pupil, wave, bad_wave_imm, zernikes, fm, fmd),
                       "WaveVectorZImm.shape() == shape(Npupil, Npupil)", file, fn);
    EXPECT_CHECK_FAILS(field(pupil, wave, wave_imm, bad_zernikes, fm, fmd),
                       "AllZernikes.shape() == shape(Npupil, Npupil, NAberr)", file, fn);
    EXPECT_CHECK_FAILS(field(pupil, wave, wave_imm, zernikes, bad_fm, fmd),
                       "FieldMatrix.shape() == shape(Mx, My, K, 2, 3)", file, fn);
    EXPECT_CHECK_FAILS(field(pupil, wave, wave_imm, zernikes, fm, bad_fmd),
                       "FieldMatrixDer.shape() == shape(Mx, My, K, numders, 2, 3)", file, fn);
    // With all good arrays the call passes, so each failure above comes from its one bad argument.
    EXPECT_NO_THROW(field(pupil, wave, wave_imm, zernikes, fm, fmd));

    // Constant aberrations get no derivative planes but still need their Zernike planes.
    FitParams const_params = small_params(FitModelEnum(FitModelEnum::xy_constaberrations, 2),
                                          ExcitationEnum::constant, DipoleTypeEnum::free, ZTypeEnum::stage);
    ArrayND<Complex, 5> fm1(9, 9, 1, 2, 3);
    // Only x and y derivative planes for xy_constaberrations. The fixture's plan is reused; its
    // window and pupil sizes are the same.
    ArrayND<Complex, 6> fmd1(9, 9, 1, 2, 2, 3);
    EXPECT_NO_THROW(compute::GetFieldMatrixDerivatives(const_params, SpotParameters{}, fixture.plan, pupil.view(),
                                                       wave.view(), wave_imm.view(), zernikes.view(), fm1.view(),
                                                       fmd1.view(), false));
    // Six Zernike planes for two constant aberrations fail the same check as for fitted ones.
    EXPECT_CHECK_FAILS(compute::GetFieldMatrixDerivatives(const_params, SpotParameters{}, fixture.plan,
                                                          pupil.view(), wave.view(), wave_imm.view(),
                                                          bad_zernikes.view(), fm1.view(), fmd1.view(), false),
                       "AllZernikes.shape() == shape(Npupil, Npupil, NAberr)", file, fn);

    // numparams of the model is 7, numders 5.
    ArrayND<double, 3> psf(9, 9, 3);
    ArrayND<double, 4> der(9, 9, 3, 7), bad_der(9, 8, 3, 7), short_der(9, 9, 3, 6);
    // wide_fmd has 6 planes, more than numders; few_fmd has 4, fewer; bad_shape_fmd has 2 slices
    // in place of 3.
    ArrayND<Complex, 6> wide_fmd(9, 9, 3, 6, 2, 3), few_fmd(9, 9, 3, 4, 2, 3), bad_shape_fmd(9, 9, 2, 5, 2, 3);
    auto psf_call = [&](ArrayND<Complex, 5>& f, ArrayND<Complex, 6>& fd, ArrayND<double, 4>& d) {
        // Normalisations of 1 and empty fixed derivatives; only the shape checks are exercised.
        compute::GetPsfDerivatives(params, SpotParameters{}, 1.0, 1.0, {}, f.view(), fd.view(), psf.view(),
                                   d.view());
    };
    fn = "GetPsfDerivatives";
    EXPECT_CHECK_FAILS(psf_call(bad_fm, fmd, der), "FieldMatrix.shape() == shape(Mx, My, K, 2, 3)", file, fn);
    EXPECT_CHECK_FAILS(psf_call(fm, bad_shape_fmd, der),
                       "FieldMatrixDer.shape() == shape(Mx, My, K, FieldMatrixDer.size(3), 2, 3)", file, fn);
    EXPECT_CHECK_FAILS(psf_call(fm, fmd, bad_der), "PsfDer.shape() == shape(Mx, My, K, PsfDer.size(3))", file, fn);
    EXPECT_CHECK_FAILS(psf_call(fm, few_fmd, der), "FieldMatrixDer.size(3) >= numders", file, fn);
    EXPECT_CHECK_FAILS(psf_call(fm, fmd, short_der), "PsfDer.size(3) == numparams", file, fn);
    // Extra derivative planes are allowed, since the check only asks for at least numders.
    EXPECT_NO_THROW(psf_call(fm, wide_fmd, der));
}

TEST(PsfToMu, AcceptedModelsPerExcitationAndTheMapToThetaOrder)
{
    // A fixed seed, so the random inputs repeat from run to run.
    std::mt19937 generator(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (ExcitationEnum excitation : {ExcitationEnum::constant, ExcitationEnum::zstack}) {
        for (FitModelEnum::Types type : all_types) {
            const FitModelEnum model = catalogue_model(type);
            SCOPED_TRACE(model.to_string() + " " + name_of(excitation));
            FitParams params(model);
            params.Excitation = excitation;
            const int np = model.num_parameters();
            // Z is 1 when z is fitted, which moves the photon and background entries one place on.
            const int Z = model.has(FitModelEnum::HAS_Z);
            ArrayND<double, 3> psf(3, 2, 3), mu(3, 2, 3);
            ArrayND<double, 4> der(3, 2, 3, np), dmudtheta(3, 2, 3, np);
            // Random values in [-1, 1) test PSFtoMu as a pure map, apart from any physical PSF.
            psf.for_each([&](double& v) { v = uniform(generator); });
            der.for_each([&](double& v) { v = uniform(generator); });
            SpotParameters spot;
            spot.photons = 700.0;
            spot.background = 6.5;
            auto call = [&] {
                compute::PSFtoMu(params, spot, psf.view(), der.view(), mu.view(), dmudtheta.view());
            };
            if (!accepted(type, excitation)) {
                // A model not accepted for this excitation must raise a runtime error.
                EXPECT_RUNTIME_ERROR(call(), "unknown fit model");
                // The test is made per pixel, so a window without pixels passes.
                ArrayND<double, 3> none(0, 2, 3);
                ArrayND<double, 4> none_der(0, 2, 3, np), none_dmu(0, 2, 3, np);
                EXPECT_NO_THROW(compute::PSFtoMu(params, spot, none.view(), none_der.view(), none.view(),
                                                 none_dmu.view()));
                continue;
            }
            call();
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 2; ++j)
                    for (int k = 0; k < 3; ++k) {
                        // Every slice carries the whole background.
                        EXPECT_EQ(mu(i, j, k), 700.0 * psf(i, j, k) + 6.5);
                        for (int n = 0; n < np; ++n) {
                            double expected;
                            // Position entries scale with the photons; the photon entry is the PSF
                            // itself; the background entry is 1. Later entries read PSF plane n -
                            // 2, which skips photons and background: for xyz_azim_pola, entry 5,
                            // the azimuth, reads plane 3.
                            if (n < 2 + Z) expected = 700.0 * der(i, j, k, n);
                            else if (n == 2 + Z) expected = psf(i, j, k);
                            else if (n == 3 + Z) expected = 1.0;
                            else expected = 700.0 * der(i, j, k, n - 2);
                            EXPECT_EQ(dmudtheta(i, j, k, n), expected) << n;
                        }
                    }
        }
    }
}

TEST(PsfToMu, ShapeChecks)
{
    // xyz has five parameters, so the good derivative arrays have 5 planes; each call passes one
    // bad array.
    const FitParams params(FitModelEnum(FitModelEnum::xyz));
    ArrayND<double, 3> psf(4, 4, 2), mu(4, 4, 2), bad_mu(4, 4, 1);
    ArrayND<double, 4> der(4, 4, 2, 5), bad_der(4, 4, 2, 4), dmu(4, 4, 2, 5), bad_dmu(4, 3, 2, 5);
    const char* file = "compute/psf.cpp";
    EXPECT_CHECK_FAILS(compute::PSFtoMu(params, {}, psf.view(), der.view(), bad_mu.view(), dmu.view()),
                       "mu.shape() == Psf.shape()", file, "PSFtoMu");
    EXPECT_CHECK_FAILS(compute::PSFtoMu(params, {}, psf.view(), bad_der.view(), mu.view(), dmu.view()),
                       "PsfDer.shape() == shape(Mx, My, Mz, numparams)", file, "PSFtoMu");
    EXPECT_CHECK_FAILS(compute::PSFtoMu(params, {}, psf.view(), der.view(), mu.view(), bad_dmu.view()),
                       "dmudtheta.shape() == PsfDer.shape()", file, "PSFtoMu");
}

// Counts, expected counts (one of them negative, one zero) and their derivatives.
struct LikelihoodData {
    // Only the window sizes and Varfit are set on these parameters.
    FitParams params;
    // 3 × 4 × 2 = 24 pixels and three parameters; A maps theta to mu pixel by pixel.
    ArrayND<double, 3> data{3, 4, 2};
    ArrayND<double, 3> mu{3, 4, 2};
    ArrayND<double, 4> dmu{3, 4, 2, 3};
    ArrayND<double, 2> A{24, 3};

    // mu linear in theta, so the Hessian formula is exact.
    void set_mu(const double* theta)
    {
        // Writes mu = 2 + A theta and dmu through flat indices, with dmu's entry n of pixel p at
        // 3p + n. It therefore takes the parameter axis as the fastest in storage. With theta =
        // {1, 2, 0.5} and row {1, 1, 2} of A, mu is 2 + 1 + 2 + 1 = 6.
        for (int p = 0; p < 24; ++p) {
            double m = 2.0;
            for (int n = 0; n < 3; ++n) m += A(p, n) * theta[n];
            mu.data()[p] = m;
            for (int n = 0; n < 3; ++n) dmu.data()[3 * p + n] = A(p, n);
        }
    }

    // Counts are whole numbers from 0 to 19 and the entries of A lie in [0, 5); seed 11 fixes
    // both.
    LikelihoodData()
    {
        params.Mx = 3;
        params.My = 4;
        params.Mz = 2;
        params.Varfit = 1.5;
        std::mt19937 generator(11);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        data.for_each([&](double& v) { v = std::floor(20 * uniform(generator)); });
        A.for_each([&](double& v) { v = 5 * uniform(generator); });
    }
};

// Merit summed in long double: (d + V) log(m + V) - (m + V) for each pixel, with no factorial
// term. With d = 3, m = 2, V = 1.5 the term is 4.5 ln 3.5 - 3.5, about 2.137.
double direct_likelihood(const LikelihoodData& s)
{
    long double sum = 0;
    for (int p = 0; p < 24; ++p) {
        const long double d = s.data.data()[p];
        long double m = s.mu.data()[p];
        // Only negative m is floored, to 1000 times double epsilon; an m of exactly zero stays
        // zero.
        if (m < 0) m = 1000 * std::numeric_limits<double>::epsilon();
        const long double V = s.params.Varfit;
        sum += (d + V) * std::log(m + V) - (m + V);
    }
    return static_cast<double>(sum);
}

TEST(Likelihood, EqualsTheDirectSumWithNegativeCountsFloored)
{
    LikelihoodData s;
    const double theta[3] = {1.0, 2.0, 0.5};
    s.set_mu(theta);
    // One negative expected count, which is floored, and one of zero, which Varfit 1.5 keeps
    // inside the logarithm.
    s.mu(0, 0, 0) = -3.0;
    s.mu(1, 2, 1) = 0.0;
    const double merit = compute::Likelihood(s.data.view(), s.mu.view(), s.params);
    EXPECT_NEAR(merit, direct_likelihood(s), 1e-12 * std::abs(merit));

    // With no read-noise offset an expected count of zero makes the merit not finite.
    s.params.Varfit = 0;
    EXPECT_FALSE(std::isfinite(compute::Likelihood(s.data.view(), s.mu.view(), s.params)));

    const char* file = "compute/psf.cpp";
    ArrayND<double, 3> wrong(3, 4, 3);
    // A third slice in place of two, first in the counts and then in mu.
    EXPECT_CHECK_FAILS(compute::Likelihood(wrong.view(), s.mu.view(), s.params),
                       "OneSpot.shape() == shape(Mx, My, Mz)", file, "Likelihood");
    EXPECT_CHECK_FAILS(compute::Likelihood(s.data.view(), wrong.view(), s.params),
                       "mu.shape() == shape(Mx, My, Mz)", file, "Likelihood");
}

// Central differences of the merit in theta against the gradient and Hessian at theta.
void expect_derivatives_of_the_merit(LikelihoodData& s, const double* theta, ViewND<const double, 1> gradient,
                                     ViewND<const double, 2> Hessian)
{
    const double h = 1e-4;
    // Each evaluation rewrites mu and dmu for the given point.
    auto merit_at = [&](const double* t) {
        s.set_mu(t);
        return compute::Likelihood(s.data.view(), s.mu.view(), s.params);
    };
    for (int k = 0; k < 3; ++k) {
        double plus[3] = {theta[0], theta[1], theta[2]}, minus[3] = {theta[0], theta[1], theta[2]};
        plus[k] += h;
        minus[k] -= h;
        const double fd = (merit_at(plus) - merit_at(minus)) / (2 * h);
        EXPECT_NEAR(gradient(k), fd, 1e-7 * std::abs(fd)) << k;
        for (int l = 0; l < 3; ++l) {
            double pp[3] = {theta[0], theta[1], theta[2]}, pm[3] = {theta[0], theta[1], theta[2]};
            double mp[3] = {theta[0], theta[1], theta[2]}, mm[3] = {theta[0], theta[1], theta[2]};
            const double step = 1e-3;
            pp[k] += step, pp[l] += step;
            pm[k] += step, pm[l] -= step;
            mp[k] -= step, mp[l] += step;
            mm[k] -= step, mm[l] -= step;
            // The four-point formula for the mixed second derivative. When k equals l it becomes
            // the plain second difference with a step of 2 × 1e-3.
            const double second = (merit_at(pp) - merit_at(pm) - merit_at(mp) + merit_at(mm)) / (4 * step * step);
            // Scaling by the diagonal entry gives small off-diagonal entries a usable bound.
            EXPECT_NEAR(Hessian(k, l), second, 1e-5 * std::abs(Hessian(k, k))) << k << " " << l;
        }
    }
    // merit_at left mu at the last perturbed point; this restores it.
    s.set_mu(theta);
}

TEST(Likelihood, GradientAndHessianAgreeWithFiniteDifferences)
{
    LikelihoodData s;
    const double theta[3] = {1.0, 2.0, 0.5};
    ArrayND<double, 1> gradient(3);
    ArrayND<double, 2> Hessian(3, 3);
    // Filled with 99, so an entry that ComputeThetaDerivate leaves unwritten fails the
    // comparisons.
    Hessian.fill(99.0);
    gradient.fill(99.0);
    s.set_mu(theta);
    compute::ComputeThetaDerivate(s.data.view(), s.mu.view(), s.dmu.view(), s.params.Varfit, gradient.view(),
                                  Hessian.view());

    expect_derivatives_of_the_merit(s, theta, gradient.view(), Hessian.view());
    // The Hessian must be symmetric to the bit.
    EXPECT_EQ(Hessian(0, 2), Hessian(2, 0));

    // A negative expected count enters as the floor.
    s.set_mu(theta);
    // A negative expected count with Varfit 0, which the derivatives must treat as the floor.
    s.mu(0, 1, 0) = -1.0;
    s.params.Varfit = 0;
    compute::ComputeThetaDerivate(s.data.view(), s.mu.view(), s.dmu.view(), 0.0, gradient.view(), Hessian.view());
    ArrayND<double, 1> floored_gradient(3);
    ArrayND<double, 2> floored_Hessian(3, 3);
    // 1000 times double epsilon, the same floor direct_likelihood uses; the results must match
    // those of the negative count bit for bit.
    s.mu(0, 1, 0) = 2.220446049250313e-13;
    compute::ComputeThetaDerivate(s.data.view(), s.mu.view(), s.dmu.view(), 0.0, floored_gradient.view(),
                                  floored_Hessian.view());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(gradient(k), floored_gradient(k));
        for (int l = 0; l < 3; ++l) EXPECT_EQ(Hessian(k, l), floored_Hessian(k, l));
    }
}

// What the fit takes from the counts of one window: merit, gradient, Hessian and merit offset.
struct MeritTerms {
    // Likelihood of the counts at the current mu.
    double merit;
    double gradient[3];
    double Hessian[3][3];
    // What AddMeritOffset adds for the counts.
    double offset;
};

// Evaluates all four terms at s's current mu and dmu. The counts are passed separately, so the
// same mu can be tried with raw and clamped counts.
MeritTerms merit_terms(const LikelihoodData& s, const ArrayND<double, 3>& data)
{
    MeritTerms terms;
    ArrayND<double, 1> gradient(3);
    ArrayND<double, 2> Hessian(3, 3);
    ArrayND<double, 1> offset(1);
    // The offset starts at zero, so the value read back is exactly what AddMeritOffset
    // contributed.
    offset(0) = 0;
    terms.merit = compute::Likelihood(data.view(), s.mu.view(), s.params);
    compute::ComputeThetaDerivate(data.view(), s.mu.view(), s.dmu.view(), s.params.Varfit, gradient.view(),
                                  Hessian.view());
    compute::AddMeritOffset(s.params, offset.view(), data.view());
    terms.offset = offset(0);
    for (int k = 0; k < 3; ++k) {
        terms.gradient[k] = gradient(k);
        for (int l = 0; l < 3; ++l) terms.Hessian[k][l] = Hessian(k, l);
    }
    return terms;
}

// Equal to the bit, or both not a number.
void expect_same_terms(const MeritTerms& a, const MeritTerms& b)
{
    // NaN never equals itself, so two NaNs count as the same; any other pair must compare equal.
    auto same = [](double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; };
    EXPECT_PRED2(same, a.merit, b.merit);
    EXPECT_PRED2(same, a.offset, b.offset);
    for (int k = 0; k < 3; ++k) {
        EXPECT_PRED2(same, a.gradient[k], b.gradient[k]) << k;
        for (int l = 0; l < 3; ++l) EXPECT_PRED2(same, a.Hessian[k][l], b.Hessian[k][l]) << k << " " << l;
    }
}

TEST(Likelihood, CountsBelowMinusVarfitEnterAsMinusVarfit)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double varfit;
        std::vector<std::pair<int, double>> counts; // flat pixel index, count
    };
    // Counts below -Varfit, exactly at it and one rounding step either side of it. Then a NaN
    // count, which must stay NaN, and minus infinity, which must not be clamped.
    const Case cases[] = {
        {"below -Varfit, at it and just above it", 1.5,
         {{0, -4}, {5, -1.5000000000000002}, {9, -1e300}, {13, -1.5}, {17, -1.4999999999999998}}},
        {"Varfit 0: negative counts enter as 0", 0, {{0, -5}, {7, -0.25}, {11, -1e300}}},
        {"a count that is not a number stays one", 1.5, {{0, -4}, {3, nan}}},
        {"minus infinity is a broken pixel, not a count", 0, {{0, -5}, {3, -inf}}},
    };
    const double theta[3] = {1.0, 2.0, 0.5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LikelihoodData s;
        s.params.Varfit = c.varfit;
        // Writes the listed counts over the random ones at those flat indices.
        for (const auto& [pixel, count] : c.counts) s.data.data()[pixel] = count;
        s.set_mu(theta);
        // Reference counts: finite values below -Varfit are raised to it. NaN fails the first test
        // and minus infinity the second, so both stay as they are.
        ArrayND<double, 3> clamped(s.data);
        double log_factorials = 0;
        clamped.for_each([&](double& d) {
            if (d < -c.varfit && std::isfinite(d)) d = -c.varfit;
            // A count of -Varfit adds lgamma(1) = 0. NaN adds NaN and minus infinity adds
            // infinity, so log_factorials is then not finite.
            log_factorials += std::lgamma(d + c.varfit + 1);
        });
        const MeritTerms terms = merit_terms(s, s.data);
        // Raw and clamped counts must give the same terms, bit for bit.
        expect_same_terms(terms, merit_terms(s, clamped));
        // With a NaN or minus-infinity count, the merit, its gradient and the offset must all be
        // non-finite.
        if (!std::isfinite(log_factorials)) {
            EXPECT_FALSE(std::isfinite(terms.merit));
            EXPECT_FALSE(std::isfinite(terms.gradient[0]));
            EXPECT_FALSE(std::isfinite(terms.offset));
            continue;
        }
        // The offset is minus the summed log factorials of the clamped counts shifted by Varfit.
        EXPECT_NEAR(terms.offset, -log_factorials, 1e-10 * log_factorials);
        ArrayND<double, 1> gradient(3);
        ArrayND<double, 2> Hessian(3, 3);
        for (int k = 0; k < 3; ++k) {
            gradient(k) = terms.gradient[k];
            for (int l = 0; l < 3; ++l) Hessian(k, l) = terms.Hessian[k][l];
        }
        // The differences are taken with the raw counts in s.data, so the clamp inside Likelihood
        // must match the one inside the derivatives.
        expect_derivatives_of_the_merit(s, theta, gradient.view(), Hessian.view());
    }
}

TEST(Likelihood, NegativeCountsDownToMinusVarfitKeepTheirTermsToTheBit)
{
    // Counts of -Varfit, -1.2 and -0.3; the terms pinned from the formulas without the clamp.
    LikelihoodData s;
    // Exactly -Varfit for the default Varfit of 1.5.
    s.data.data()[0] = -1.5;
    s.data.data()[3] = -1.2;
    s.data.data()[8] = -0.3;
    const double theta[3] = {1.0, 2.0, 0.5};
    s.set_mu(theta);
    // Expected merit, gradient, Hessian and offset written as exact hexadecimal doubles;
    // expect_same_terms compares them bit for bit.
    const MeritTerms pinned{0x1.6c7f973c831f7p+8,
                            {0x1.4fadebf1b27a8p+0, -0x1.669d47b3134ep+2, 0x1.834b97387cedbp+1},
                            {{-0x1.f528eecd4e6b9p+3, -0x1.cc53a231ac9e1p+2, -0x1.b9b73f19138cfp+3},
                             {-0x1.cc53a231ac9e1p+2, -0x1.1d1f0adc7640ep+3, -0x1.060638812aae2p+3},
                             {-0x1.b9b73f19138cfp+3, -0x1.060638812aae2p+3, -0x1.75498183cb456p+4}},
                            -0x1.eae5391666686p+8};
    expect_same_terms(merit_terms(s, s.data), pinned);
}

TEST(Likelihood, ShapeChecksOfTheDerivatives)
{
    LikelihoodData s;
    ArrayND<double, 1> gradient(3);
    ArrayND<double, 2> Hessian(3, 3), bad_Hessian(3, 2);
    // bad_mu has one slice, bad_dmu two parameter planes in place of three, bad_Hessian two
    // columns; each call passes one of them.
    ArrayND<double, 3> bad_mu(3, 4, 1);
    ArrayND<double, 4> bad_dmu(3, 4, 2, 2);
    const char* file = "compute/psf.cpp";
    const char* fn = "ComputeThetaDerivate";
    EXPECT_CHECK_FAILS(compute::ComputeThetaDerivate(s.data.view(), bad_mu.view(), s.dmu.view(), 0.0,
                                                     gradient.view(), Hessian.view()),
                       "mu.shape() == shape(Mx, My, Mz)", file, fn);
    EXPECT_CHECK_FAILS(compute::ComputeThetaDerivate(s.data.view(), s.mu.view(), bad_dmu.view(), 0.0,
                                                     gradient.view(), Hessian.view()),
                       "dmudtheta.shape() == shape(Mx, My, Mz, numparams)", file, fn);
    EXPECT_CHECK_FAILS(compute::ComputeThetaDerivate(s.data.view(), s.mu.view(), s.dmu.view(), 0.0,
                                                     gradient.view(), bad_Hessian.view()),
                       "Hessian.shape() == shape(numparams, numparams)", file, fn);
}

} // namespace
