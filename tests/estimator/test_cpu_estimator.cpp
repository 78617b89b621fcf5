/*
 * Tests the CPU Estimator. Construction builds a plan from the pupil to the image window, and then
 * either a blur plan or, when FlagOTF is set, plans from the pupil to a PSF grid, from that grid
 * to an OTF, and from the OTF to the image. PoissonRate evaluates one spot's expected counts and
 * their derivatives through these plans. ComputeOTF fills an OTF from aberration coefficients,
 * which PSFfromOTF turns back into a spot model. Copies must hold equal data but their own FFT
 * plans and buffers, so a copy and its source can run on separate threads. blurred_by_sums gives a
 * direct-sum reference for the pixel blur.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "compute/psf.h"
#include "estimator/cpu_estimator.h"
#include "support/check_failure.h"

namespace {

using Complex = std::complex<double>;

// Takes every setting from the model's FitParams defaults, changing only FlagOTF.
FitParams params_for(FitModelEnum model, bool otf = false)
{
    FitParams params(model);
    params.FlagOTF = otf;
    return params;
}

void expect_same_chirps(const CztPlan& a, const CztPlan& b)
{
    EXPECT_EQ(a.nrows(), b.nrows());
    EXPECT_EQ(a.ncols(), b.ncols());
    EXPECT_EQ(a.fft().size(), b.fft().size());
    // Kernel spectrum and chirps must match entry by entry exactly, since a copy is built from the
    // same data.
    for (int k = 0; k < a.kernel_ft().size(0); ++k) EXPECT_EQ(a.kernel_ft()(k), b.kernel_ft()(k));
    for (int k = 0; k < a.pre_chirp().size(0); ++k) EXPECT_EQ(a.pre_chirp()(k), b.pre_chirp()(k));
    for (int k = 0; k < a.post_chirp().size(0); ++k) EXPECT_EQ(a.post_chirp()(k), b.post_chirp()(k));
    // Never the same FFTW plan or buffer.
    if (a.fft().size() > 0) {
        EXPECT_NE(a.fft().plan_forward(), b.fft().plan_forward());
        EXPECT_NE(a.fft().input(), b.fft().input());
    }
}

} // namespace

TEST(EstimatorConstruction, BuildsThePupilPlanAndEitherTheBlurPlanOrTheOtfPlans)
{
    // Without FlagOTF only PupilToImagePlan and a 9 by 9 BlurPlan with an FFTW plan exist, and the
    // OTF plans are empty.
    const Estimator pupil_only(params_for({FitModelEnum::xy, 0}));
    EXPECT_EQ(pupil_only.PupilToImagePlan.nrows(), 56);
    EXPECT_EQ(pupil_only.PupilToImagePlan.ncols(), 9);
    EXPECT_EQ(pupil_only.OtfToImagePlan.nrows(), 0);
    EXPECT_EQ(pupil_only.PupilToPsfPlan.ncols(), 0);
    // An fft_size of 0 on every axis marks an unused PsfToOtfPlan.
    for (const auto& d : pupil_only.PsfToOtfPlan.dims()) EXPECT_EQ(d.fft_size, 0);
    EXPECT_EQ(pupil_only.BlurPlan.nrows(), 9);
    EXPECT_EQ(pupil_only.BlurPlan.ncols(), 9);
    EXPECT_NE(pupil_only.BlurPlan.plan_forward(), nullptr);
    EXPECT_EQ(pupil_only.Pupil.NAberr, 0);

    FitParams params = params_for({FitModelEnum::xyz, 0}, true);
    // With FlagOTF the three OTF-side plans are sized, and the blur plan has no FFTW plan.
    const Estimator otf(params);
    EXPECT_EQ(otf.OtfToImagePlan.nrows(), 64);
    EXPECT_EQ(otf.OtfToImagePlan.ncols(), 9);
    EXPECT_EQ(otf.PupilToPsfPlan.nrows(), 56);
    EXPECT_EQ(otf.PupilToPsfPlan.ncols(), 129);
    EXPECT_EQ(otf.BlurPlan.plan_forward(), nullptr);
    const auto& dims = otf.PsfToOtfPlan.dims();
    EXPECT_EQ(dims[0].input_size, 129);
    EXPECT_EQ(dims[2].input_size, 129);
    EXPECT_EQ(dims[0].output_size, 64);
    EXPECT_EQ(dims[2].output_size, 48);
    // Laterally the input range is NA · PsfXRange / λ, and every axis maps onto an output range of
    // 2.
    EXPECT_EQ(dims[0].input_range, params.NA * params.PsfXRange / params.Lambda);
    EXPECT_EQ(dims[1].input_range, params.NA * params.PsfYRange / params.Lambda);
    // Axially the OTF grid is on the scale (n - sqrt(n^2 - NA^2)) / lambda of its evaluation.
    const double n = params.RefImmNom;
    EXPECT_DOUBLE_EQ(dims[2].input_range, (n - std::sqrt(n * n - params.NA * params.NA)) * params.PsfZRange /
                                              params.Lambda);
    for (const auto& d : dims) EXPECT_EQ(d.output_range, 2.0);
}

TEST(EstimatorConstruction, RefusesAberrationCountsOutsideZeroToSix)
{
    // Counts of 7, -1 and -100 are refused for models with both fitted and constant aberrations,
    // and the message repeats the count.
    for (const int naberr : {7, -1, -100}) {
        for (const auto type : {FitModelEnum::xyz_aberrations, FitModelEnum::xy_constaberrations}) {
            const FitModelEnum model(type, naberr);
            EXPECT_RUNTIME_ERROR(Estimator{params_for(model)},
                                 "Estimator: the fit model has " + std::to_string(naberr) +
                                     " aberration coefficients, but 0 to 6 are supported");
        }
    }
    // A count on a model without aberrations is not one it uses.
    EXPECT_NO_THROW(Estimator{params_for({FitModelEnum::xy, -1})});
    // Six, the upper end of the range, is accepted and reaches the pupil.
    const Estimator six(params_for({FitModelEnum::xyz_aberrations, 6}));
    EXPECT_EQ(six.Pupil.NAberr, 6);
}

TEST(EstimatorCopy, CopiesEverythingWithPlansOfItsOwn)
{
    for (const bool otf : {false, true}) {
        // Each setting fills one set of plans. The other set stays empty and must compare as
        // empty.
        const Estimator source(params_for({FitModelEnum::xyz_constaberrations, 6}, otf));
        const Estimator copy(source);
        EXPECT_EQ(copy.AllParams.FitModel.type, source.AllParams.FitModel.type);
        EXPECT_EQ(copy.AllParams.FlagOTF, otf);
        EXPECT_EQ(copy.Pupil.NAberr, 6);
        // Different data pointers with equal entries show the pupil matrix is copied into storage
        // of its own.
        EXPECT_NE(copy.Pupil.AberratedPupilMatrix.data(), source.Pupil.AberratedPupilMatrix.data());
        for (int k = 0; k < source.Pupil.AberratedPupilMatrix.size(); ++k)
            EXPECT_EQ(copy.Pupil.AberratedPupilMatrix.data()[k], source.Pupil.AberratedPupilMatrix.data()[k]);

        expect_same_chirps(copy.PupilToImagePlan, source.PupilToImagePlan);
        expect_same_chirps(copy.OtfToImagePlan, source.OtfToImagePlan);
        expect_same_chirps(copy.PupilToPsfPlan, source.PupilToPsfPlan);
        for (int axis = 0; axis < 3; ++axis) {
            const auto& a = copy.PsfToOtfPlan.dims()[axis];
            const auto& b = source.PsfToOtfPlan.dims()[axis];
            EXPECT_EQ(a.fft_size, b.fft_size);
            EXPECT_EQ(a.fft.size(), b.fft.size());
            EXPECT_EQ(a.input_range, b.input_range);
            if (b.fft.size() > 0) {
                EXPECT_NE(a.fft.plan_forward(), b.fft.plan_forward());
            }
        }
        EXPECT_EQ(copy.BlurPlan.nrows(), source.BlurPlan.nrows());
        EXPECT_EQ(copy.BlurPlan.ncols(), source.BlurPlan.ncols());
        // Only the non-OTF estimator has a BlurPlan FFTW plan whose pointers can be compared.
        if (!otf) {
            EXPECT_NE(copy.BlurPlan.plan_forward(), source.BlurPlan.plan_forward());
        }
    }
}

TEST(EstimatorComputeOTF, RefusesCoefficientsOfAnotherCountAndOtfsOfAnotherShape)
{
    Estimator xy(params_for({FitModelEnum::xy, 0}, true));
    ArrayND<double, 1> six(6);
    ArrayND<Complex, 3> otf(64, 64, 1);
    // Six coefficients for xy, which has no aberrations, fail the count check.
    EXPECT_CHECK_FAILS(xy.ComputeOTF(six.view(), otf.view()), "otf_zernike_coefficients.size(0) == num_aberr",
                       "estimator/cpu_estimator.cpp", "ComputeOTF");

    ArrayND<double, 1> none(0);
    ArrayND<Complex, 3> wrong(64, 64, 2);
    // With a matching coefficient count, an OTF two slices deep fails the shape check.
    EXPECT_CHECK_FAILS(xy.ComputeOTF(none.view(), wrong.view()),
                       "OTF.shape() == shape(AllParams.Notfx, AllParams.Notfy, AllParams.Notfz)",
                       "estimator/cpu_estimator.cpp", "ComputeOTF");
}

TEST(EstimatorLocalize, RefusesAMeritStoreShorterThanTheSlots)
{
    Estimator estimator(params_for({FitModelEnum::xy, 0}));
    const FitParams& p = estimator.AllParams;
    ArrayND<double, 3> spot(p.Mx, p.My, p.Mz);
    ArrayND<double, 1> theta(4);
    ArrayND<double, 2> thetastore(4, p.NiterMax + 1);
    ArrayND<double, 3> mu(p.Mx, p.My, p.Mz);
    ArrayND<double, 4> dmudtheta(p.Mx, p.My, p.Mz, 4);
    // meritstore has NiterMax entries but thetastore has NiterMax + 1 columns, one too few.
    ArrayND<double, 1> meritstore(p.NiterMax);
    int numiters = -1;
    bool converged = true;
    EXPECT_CHECK_FAILS(estimator.Localize(spot.view(), theta.view(), {}, thetastore.view(), mu.view(),
                                          dmudtheta.view(), meritstore.view(), numiters, converged),
                       "meritstore.size(0) >= thetastore.size(1)", "estimator/cpu_estimator.cpp", "Localize");
    // The check fires before numiters, converged or meritstore are written.
    EXPECT_EQ(numiters, -1);
    for (int k = 0; k < meritstore.size(0); ++k) EXPECT_EQ(meritstore(k), 0.0);
}

namespace {

constexpr double pi = 3.141592653589793;

// Expected counts and derivatives of one spot on the fit window.
struct Model {
    // mu and dmudtheta are sized to the estimator's fit window, with one derivative slice per
    // fitted parameter.
    ArrayND<double, 3> mu;
    ArrayND<double, 4> dmudtheta;

    explicit Model(const FitParams& p) : mu(p.Mx, p.My, p.Mz), dmudtheta(p.Mx, p.My, p.Mz, p.FitModel.num_parameters())
    {
    }
};

SpotParameters spot_of(const FitModelEnum& model, const std::vector<double>& values)
{
    // Reads theta_size values with at(), so a short vector throws before from_theta sees it.
    ArrayND<double, 1> theta(model.theta_size());
    for (int k = 0; k < theta.size(0); ++k) theta(k) = values.at(k);
    return SpotParameters::from_theta(model, theta.view());
}

Model evaluate(Estimator& estimator, const SpotParameters& spot)
{
    Model model(estimator.AllParams);
    // Evaluates on the estimator's own fit window and plans, the overload the fit uses.
    estimator.PoissonRate(spot, model.mu.view(), model.dmudtheta.view(), {});
    return model;
}

template <class A>
double max_abs(const A& a)
{
    // Largest magnitude over every element, or 0 for an empty array.
    double m = 0;
    a.for_each([&](double v) { m = std::max(m, std::abs(v)); });
    return m;
}

template <class A, class B>
double max_abs_difference(const A& a, const B& b)
{
    double m = 0;
    const double* pa = a.data();
    const double* pb = b.data();
    // Reads a.size() entries through both raw data pointers, so b must be contiguous and at least
    // as large as a.
    for (int k = 0; k < a.size(); ++k) m = std::max(m, std::abs(pa[k] - pb[k]));
    return m;
}

// A constant-aberration spot with some astigmatism and coma, photons and background.
std::vector<double> aberrated_spot(double x, double y, double z, double a)
{
    // Eleven entries for xyz_constaberrations with six aberrations: x, y, z, photons 2000,
    // background 10, then a, 0, -0.5a, 0.3a, 0 and 0.2a.
    return {x, y, z, 2000, 10, a, 0, -0.5 * a, 0.3 * a, 0, 0.2 * a};
}

} // namespace

TEST(EstimatorPoissonRate, EachCallSetsTheAberrationsItNeeds)
{
    const FitModelEnum model(FitModelEnum::xyz_constaberrations, 6);
    Estimator estimator(params_for(model));
    // a and b differ only in their aberrations (scale 40 against -60).
    const SpotParameters a = spot_of(model, aberrated_spot(20, -10, 100, 40));
    const SpotParameters b = spot_of(model, aberrated_spot(20, -10, 100, -60));
    const Model first = evaluate(estimator, a);
    const Model other = evaluate(estimator, b);
    const Model again = evaluate(estimator, a);
    // The gap of more than 1e-3 of the peak shows the aberrations change the model at all.
    EXPECT_GT(max_abs_difference(first.mu, other.mu), 1e-3 * max_abs(first.mu));
    // Evaluating a again after b must give a bit-identical result, so no aberration set by b
    // carries over to the next call.
    EXPECT_EQ(max_abs_difference(first.mu, again.mu), 0.0);
    EXPECT_EQ(max_abs_difference(first.dmudtheta, again.dmudtheta), 0.0);
}

// Depth and Fwd belong to the focus scans; the model of a spot never reads them, and reads
// zstage only on z-stacks of models with fitted aberrations.
TEST(EstimatorPoissonRate, DepthWorkingDistanceAndStageMoveOnlyAberratedZStacks)
{
    struct Case {
        FitModelEnum model;
        ExcitationEnum excitation;
        ZTypeEnum ztype;
        bool stage_moves_it;
    };
    const FitModelEnum xyz(FitModelEnum::xyz, 0);
    const FitModelEnum constaberrations(FitModelEnum::xyz_constaberrations, 6);
    const FitModelEnum aberrations(FitModelEnum::xyz_aberrations, 6);
    const Case cases[] = {
        {xyz, ExcitationEnum::constant, ZTypeEnum::stage, false},
        {xyz, ExcitationEnum::constant, ZTypeEnum::medium, false},
        {constaberrations, ExcitationEnum::constant, ZTypeEnum::stage, false},
        {xyz, ExcitationEnum::zstack, ZTypeEnum::stage, false},
        {constaberrations, ExcitationEnum::zstack, ZTypeEnum::medium, false},
        {aberrations, ExcitationEnum::zstack, ZTypeEnum::stage, true},
        {aberrations, ExcitationEnum::zstack, ZTypeEnum::medium, true},
    };
    const std::vector<void (*)(FitParams&)> changes = {
        [](FitParams& p) { p.Depth = 5000; },
        [](FitParams& p) { p.Depth = 20000; },
        [](FitParams& p) { p.Fwd = 1e5; },
        [](FitParams& p) { p.zstage = 500; },
    };
    for (const Case& c : cases) {
        FitParams params = params_for(c.model);
        params.Excitation = c.excitation;
        params.ZType = c.ztype;
        // A z-stack gets three slices and any other excitation one, so Mz matches the excitation.
        params.Mz = c.excitation == ExcitationEnum::zstack ? 3 : 1;
        const SpotParameters spot = spot_of(c.model, aberrated_spot(20, -10, 150, 30));
        Estimator reference(params);
        const Model expected = evaluate(reference, spot);
        for (std::size_t k = 0; k < changes.size(); ++k) {
            FitParams changed = params;
            // Each change builds a fresh estimator from a copy of params, so the changes never
            // accumulate.
            changes[k](changed);
            Estimator estimator(changed);
            const Model model = evaluate(estimator, spot);
            // Only the zstage change (index 3) on fitted-aberration z-stacks may alter the model.
            const bool moves = k == 3 && c.stage_moves_it;
            SCOPED_TRACE(c.model.to_string() + " change " + std::to_string(k));
            if (moves) {
                EXPECT_GT(max_abs_difference(model.mu, expected.mu), 1e-3 * max_abs(expected.mu));
            } else {
                // memcmp demands bitwise equality, stricter than comparing values: even a zero
                // differing in sign would fail.
                EXPECT_EQ(std::memcmp(model.mu.data(), expected.mu.data(), model.mu.size() * sizeof(double)), 0);
                EXPECT_EQ(std::memcmp(model.dmudtheta.data(), expected.dmudtheta.data(),
                                      model.dmudtheta.size() * sizeof(double)),
                          0);
            }
        }
    }
}

TEST(EstimatorCopy, ComputesTheSourcesModelWhileBothRunOnTwoThreads)
{
    const FitModelEnum model(FitModelEnum::xyz_constaberrations, 6);
    Estimator source(params_for(model));
    std::vector<SpotParameters> spots;
    for (int k = 0; k < 12; ++k)
        spots.push_back(spot_of(model, aberrated_spot(-60 + 10 * k, 35 - 7 * k, -300 + 50 * k, 30 - 6 * k)));
    std::vector<Model> reference;
    for (const auto& spot : spots) reference.push_back(evaluate(source, spot));

    // The copy is made after the source has computed the references, and then both run at once on
    // the same spots.
    Estimator copy(source);
    // Largest difference from the reference relative to its largest value, per object.
    auto run = [&](Estimator& estimator, double& worst) {
        worst = 0;
        for (int round = 0; round < 4; ++round)
            for (std::size_t k = 0; k < spots.size(); ++k) {
                const Model m = evaluate(estimator, spots[k]);
                worst = std::max(worst, max_abs_difference(m.mu, reference[k].mu) / max_abs(reference[k].mu));
                worst = std::max(worst, max_abs_difference(m.dmudtheta, reference[k].dmudtheta) /
                                            max_abs(reference[k].dmudtheta));
            }
    };
    // Both start at 1, so a thread that never set its result fails the checks.
    double source_worst = 1;
    double copy_worst = 1;
    std::thread first([&] { run(source, source_worst); });
    std::thread second([&] { run(copy, copy_worst); });
    first.join();
    second.join();
    // The source must reproduce its single-threaded results exactly, showing that the copy's
    // concurrent work leaves it undisturbed.
    EXPECT_EQ(source_worst, 0.0);
    // Up to the rounding of the copy's own FFT plans.
    EXPECT_LT(copy_worst, 1e-12);
}

namespace {

// The blur of one slice by direct sums: the discrete Fourier transform, the pixel filter
// sinc(k r / n) at the signed frequency index k, and the inverse transform.
ArrayND<double, 2> blurred_by_sums(ViewND<const double, 2> s, double rx, double ry)
{
    const int M = s.size(0);
    const int N = s.size(1);
    auto sinc = [](double t) { return t == 0 ? 1.0 : std::sin(pi * t) / (pi * t); };
    // Maps an FFT index to its signed frequency. For n = 8, indices 0 to 3 stay and 4 to 7 become
    // -4 to -1. For n = 9, indices 0 to 4 stay and 5 to 8 become -4 to -1.
    auto index = [](int k, int n) { return k <= n / 2 - (n % 2 == 0 ? 1 : 0) ? k : k - n; };
    ArrayND<Complex, 2> spectrum(M, N);
    for (int k = 0; k < M; ++k)
        for (int l = 0; l < N; ++l) {
            Complex sum = 0;
            for (int a = 0; a < M; ++a)
                for (int b = 0; b < N; ++b)
                    sum += s(a, b) * std::exp(Complex(0, -2 * pi * (double(k * a) / M + double(l * b) / N)));
            // sinc(0) = 1 keeps the zero frequency, which is why blurring preserves each slice's
            // sum.
            spectrum(k, l) = sum * sinc(index(k, M) * rx / M) * sinc(index(l, N) * ry / N);
        }
    ArrayND<double, 2> result(M, N);
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            Complex sum = 0;
            for (int k = 0; k < M; ++k)
                for (int l = 0; l < N; ++l)
                    sum += spectrum(k, l) * std::exp(Complex(0, 2 * pi * (double(k * i) / M + double(l * j) / N)));
            // Dividing by M · N completes the inverse DFT, and only the real part is kept.
            result(i, j) = sum.real() / (M * N);
        }
    return result;
}

} // namespace

TEST(EstimatorBlur, FiltersTheSpotAndEveryDerivativeSlice)
{
    // A fixed dipole: theta (x, y, photons, background, azim, pola); every entry but the
    // background's comes from a blurred slice.
    const FitModelEnum model(FitModelEnum::xy_azim_pola, 0);
    struct Case {
        int M;
        double sampling_x;
        double sampling_y;
    };
    // A 9-pixel square with equal sampling and an 8-pixel one with unequal x and y sampling cover
    // both index mappings and separate rx, ry.
    for (const Case c : {Case{9, 80, 80}, Case{8, 40, 65}}) {
        FitParams params = params_for(model);
        params.DipoleType = DipoleTypeEnum::fixed;
        params.Mx = params.My = c.M;
        params.XRange = params.YRange = c.M * 40.0;
        params.SamplingDistanceX = c.sampling_x;
        params.SamplingDistanceY = c.sampling_y;
        Estimator sharp(params);
        params.PSFBlur = true;
        Estimator blurred(params);
        const SpotParameters spot = spot_of(model, {15, -25, 2000, 10, 0.6, 1.1});
        const Model a = evaluate(sharp, spot);
        const Model b = evaluate(blurred, spot);
        // The pixel size in units of the sampling distance, the width the direct-sum filter uses.
        const double rx = params.PixelSizeX / c.sampling_x;
        const double ry = params.PixelSizeY / c.sampling_y;

        // The filter is 1 at frequency 0: every blurred slice keeps its sum.
        EXPECT_NEAR(b.mu.sum(0.0), a.mu.sum(0.0), 1e-9 * a.mu.sum(0.0));
        EXPECT_GT(max_abs_difference(a.mu, b.mu), 1e-3 * max_abs(a.mu));
        // Index 3, the background, is left out here. Its constant slice is checked below.
        for (const int j : {0, 1, 2, 4, 5}) {
            ArrayND<double, 2> plane(c.M, c.M);
            // The derivative slice is copied into a contiguous plane for the reference sums.
            plane.copy_from(a.dmudtheta(All, All, 0, j));
            const ArrayND<double, 2> expected = blurred_by_sums(plane.view(), rx, ry);
            double worst = 0;
            for (int i = 0; i < c.M; ++i)
                for (int k = 0; k < c.M; ++k)
                    worst = std::max(worst, std::abs(b.dmudtheta(i, k, 0, j) - expected(i, k)));
            EXPECT_LT(worst, 1e-10 * max_abs(expected)) << "entry " << j;
            // Each derivative slice must keep its sum, within 1e-9 of its peak times M.
            EXPECT_NEAR(b.dmudtheta.view()(All, All, 0, j).sum(0.0), plane.sum(0.0), 1e-9 * max_abs(plane) * c.M);
        }
        // The background's derivative is 1 in every pixel either way.
        for (int i = 0; i < c.M; ++i)
            for (int k = 0; k < c.M; ++k) EXPECT_EQ(b.dmudtheta(i, k, 0, 3), a.dmudtheta(i, k, 0, 3));
    }
}

TEST(EstimatorBlur, IsSkippedWhereNoBlurPlanMatchesTheGrid)
{
    // OTF set-ups have no blur plan: the pupil model is the unblurred one.
    const FitModelEnum model(FitModelEnum::xy, 0);
    FitParams params = params_for(model, true);
    params.Notfx = params.Notfy = 16;
    params.Mpsfx = params.Mpsfy = 17;
    Estimator sharp(params);
    params.PSFBlur = true;
    // With FlagOTF there is no blur plan, so PSFBlur must leave the model bit-identical.
    Estimator unblurred(params);
    const SpotParameters spot = spot_of(model, {15, -25, 2000, 10});
    const Model a = evaluate(sharp, spot);
    const Model b = evaluate(unblurred, spot);
    EXPECT_EQ(max_abs_difference(a.mu, b.mu), 0.0);
    EXPECT_EQ(max_abs_difference(a.dmudtheta, b.dmudtheta), 0.0);

    // A blur plan of the fit window does not blur a grid of another size.
    FitParams window = params_for(model);
    window.PSFBlur = true;
    Estimator estimator(window);
    // A plan from the pupil onto a 17 by 17 grid, which the estimator's blur plan, sized to its
    // fit window, does not match.
    CztPlan plan(window.NPupil, 17, window.PupilSize, 17 * 40.0);
    ArrayND<double, 3> mu(17, 17, 1), reference(17, 17, 1);
    ArrayND<double, 4> dmudtheta(17, 17, 1, 4), reference_der(17, 17, 1, 4);
    estimator.PoissonRate(spot, mu.view(), dmudtheta.view(), 17, 17, 1, plan, {});
    // Turning PSFBlur off on the same estimator gives the reference, and equality shows the blur
    // was skipped for the 17 grid.
    estimator.AllParams.PSFBlur = false;
    estimator.PoissonRate(spot, reference.view(), reference_der.view(), 17, 17, 1, plan, {});
    EXPECT_EQ(max_abs_difference(mu, reference), 0.0);
    EXPECT_EQ(max_abs_difference(dmudtheta, reference_der), 0.0);
}

namespace {

// The configuration of an OTF estimator: for a model with z, the PSF grid spans the slices of
// a z-stack over +-PsfZRange.
FitParams otf_estimator_params(FitModelEnum model)
{
    FitParams params = params_for(model, true);
    if (model.has(FitModelEnum::HAS_Z)) {
        params.Excitation = ExcitationEnum::zstack;
        // zstage 0 with ZRange from -PsfZRange to +PsfZRange lays the stack's slices over the PSF
        // grid's axial span.
        params.zstage = 0;
        params.ZRange = {-params.PsfZRange, params.PsfZRange};
    }
    return params;
}

} // namespace

TEST(EstimatorComputeOTF, IsTheConjugateTransformOfTheOnePhotonPsfGrid)
{
    for (const auto type : {FitModelEnum::xy_constaberrations, FitModelEnum::xyz_constaberrations}) {
        const FitModelEnum model(type, 6);
        FitParams params = otf_estimator_params(model);
        params.Mpsfx = params.Mpsfy = 33;
        params.PsfXRange = params.PsfYRange = 33 * 13.0;
        params.Notfx = params.Notfy = 16;
        if (model.has(FitModelEnum::HAS_Z)) {
            params.Mpsfz = 9;
            params.Notfz = 6;
        }
        Estimator estimator(params);
        ArrayND<double, 1> coefficients(6);
        // The coefficients 12, 7, 2, -3, -8 and -13 are distinct and nonzero, so a misplaced one
        // would show.
        for (int k = 0; k < 6; ++k) coefficients(k) = 12.0 - 5.0 * k;
        ArrayND<Complex, 3> otf(params.Notfx, params.Notfy, params.Notfz);
        estimator.ComputeOTF(coefficients.view(), otf.view());

        // The whole grid in one evaluation, as the derivatives would need it.
        std::vector<double> theta(model.theta_size(), 0.0);
        // The six aberrations are the last entries of theta, and everything else stays 0.
        for (int k = 0; k < 6; ++k) theta[model.theta_size() - 6 + k] = coefficients(k);
        SpotParameters spot = spot_of(model, theta);
        // One photon puts the grid on the scale of the OTF ComputeOTF produces.
        spot.photons = 1;
        ArrayND<double, 3> grid(params.Mpsfx, params.Mpsfy, params.Mpsfz);
        ArrayND<double, 4> derivatives(params.Mpsfx, params.Mpsfy, params.Mpsfz, model.num_parameters());
        // The PSF-grid overload with PupilToPsfPlan evaluates the full Mpsf grid rather than the
        // fit window.
        estimator.PoissonRate(spot, grid.view(), derivatives.view(), params.Mpsfx, params.Mpsfy, params.Mpsfz,
                              estimator.PupilToPsfPlan, {});
        ArrayND<Complex, 3> field(params.Mpsfx, params.Mpsfy, params.Mpsfz);
        field.copy_from(grid);
        ArrayND<Complex, 3> expected(params.Notfx, params.Notfy, params.Notfz);
        // ComputeOTF must equal the complex conjugate of this transform, within 1e-13 of its
        // largest magnitude.
        estimator.PsfToOtfPlan.execute(field.view(), expected.view());

        double largest = 0;
        double worst = 0;
        for (int k = 0; k < otf.size(); ++k) {
            largest = std::max(largest, std::abs(expected.data()[k]));
            worst = std::max(worst, std::abs(otf.data()[k] - std::conj(expected.data()[k])));
        }
        // A positive maximum rules out passing with an all-zero OTF.
        EXPECT_GT(largest, 0.0);
        EXPECT_LT(worst, 1e-13 * largest) << model.to_string();
    }
}

TEST(EstimatorVerifyOTF, PrintsOnePairOfLinesPerPosition)
{
    for (const auto type : {FitModelEnum::xy, FitModelEnum::xyz}) {
        const FitModelEnum model(type, 0);
        FitParams params = params_for(model, true);
        params.Notfx = params.Notfy = 16;
        params.Mpsfx = params.Mpsfy = params.Mpsfz = 9;
        Estimator estimator(params);
        // An OTF of zeros: the OTF model is 0, so the relative error is -1 everywhere.
        ArrayND<Complex, 3> otf(params.Notfx, params.Notfy, params.Notfz);
        SpotParameters spot;
        spot.photons = 1;

        std::ostringstream captured;
        // cout is redirected into a string stream and restored on both the normal and the
        // exception path, so cout never keeps pointing at a destroyed buffer.
        std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
        try {
            estimator.VerifyOTF(spot, otf.view());
        } catch (...) {
            std::cout.rdbuf(previous);
            throw;
        }
        std::cout.rdbuf(previous);

        std::vector<std::string> lines;
        std::istringstream text(captured.str());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        const bool has_z = model.has(FitModelEnum::HAS_Z);
        // Two lines per position: 9 positions without z, 27 with z.
        ASSERT_EQ(lines.size(), has_z ? 54u : 18u);
        for (std::size_t k = 0; k < lines.size(); k += 2) {
            // rfind(prefix, 0) == 0 tests that the line starts with the prefix.
            EXPECT_EQ(lines[k].rfind("Spot PSF error range at (", 0), 0u) << lines[k];
            EXPECT_EQ(lines[k + 1].rfind("Relative spot PSF error range at (", 0), 0u) << lines[k + 1];
            EXPECT_TRUE(lines[k + 1].ends_with("): [-1, -1]")) << lines[k + 1];
        }
        // Without z the single z value is a negative zero.
        const std::string first = has_z ? "(-30, -30, -30)" : "(-30, -30, -0)";
        // The prefix "Spot PSF error range at " is 24 characters long, so substr(24) starts at the
        // opening bracket.
        EXPECT_EQ(lines[0].substr(24, first.size()), first);
        EXPECT_EQ(lines.back(), "Relative spot PSF error range at (30, 30, " + std::string(has_z ? "30" : "-0") +
                                    "): [-1, -1]");
    }
}

namespace {

// Largest difference between the OTF model at z_otf and the pupil model at z_pupil of one
// photon with the estimator's aberrations, relative to the pupil model's peak.
double otf_model_error(Estimator& estimator, ViewND<const Complex, 3> otf, const std::vector<double>& theta,
                       double z_otf, double z_pupil)
{
    const FitParams& p = estimator.AllParams;
    SpotParameters spot = spot_of(p.FitModel, theta);
    spot.z = z_pupil;
    const Model pupil = evaluate(estimator, spot);
    ArrayND<double, 3> psf(p.Mx, p.My, p.Mz);
    ArrayND<double, 4> psf_derivatives(p.Mx, p.My, p.Mz, p.FitModel.num_parameters());
    spot.z = z_otf;
    // PSFfromOTF fills the fit window through OtfToImagePlan. Only its counts are compared with
    // the pupil model, not the derivatives.
    compute::PSFfromOTF(p, spot, estimator.OtfToImagePlan, otf, psf.view(), psf_derivatives.view());
    // The error is relative to the pupil model's peak, so the 2% bound below is scale-free.
    return max_abs_difference(psf, pupil.mu) / max_abs(pupil.mu);
}

} // namespace

TEST(EstimatorComputeOTF, OtfModelShowsThePupilModelOfTheSameDepth)
{
    // Astigmatism makes the PSF differ above and below focus.
    const FitModelEnum model(FitModelEnum::xyz_constaberrations, 6);
    // x 10, y -15, z 0, one photon, no background, and a single aberration of 60 at index 7 among
    // the six from index 5.
    const std::vector<double> theta = {10, -15, 0, 1, 0, 0, 0, 60, 0, 0, 0};
    FitParams params = otf_estimator_params(model);
    // A coarser PSF grid than the default keeps the test fast; the OTF is still close.
    params.Mpsfx = params.Mpsfy = 65;
    params.Mpsfz = 65;
    // The fitting estimator has the same PSF grid sizes but not the z-stack set-up, and it reads
    // the OTF made by otf_estimator.
    FitParams fit_params = params_for(model, true);
    fit_params.Mpsfx = fit_params.Mpsfy = fit_params.Mpsfz = 65;
    Estimator otf_estimator(params);
    ArrayND<Complex, 3> otf(params.Notfx, params.Notfy, params.Notfz);
    ArrayND<double, 1> coefficients(6);
    for (int k = 0; k < 6; ++k) coefficients(k) = theta[5 + k];
    otf_estimator.ComputeOTF(coefficients.view(), otf.view());

    Estimator estimator(fit_params);
    for (const double z : {-200.0, 0.0, 200.0}) {
        // The depth whose pupil model the OTF model resembles most.
        double best_z = 0;
        double best_error = 1e300;
        // Candidates step by 10 from -400 to 400. These integers are exact in double, so -200, 0
        // and 200 are hit exactly and EXPECT_EQ on best_z holds.
        for (double candidate = -400; candidate <= 400; candidate += 10) {
            const double error = otf_model_error(estimator, otf.view(), theta, z, candidate);
            if (error < best_error) {
                best_error = error;
                best_z = candidate;
            }
        }
        const double error = otf_model_error(estimator, otf.view(), theta, z, z);
        // The measured error and best depth are printed for inspection, beyond the pass or fail.
        std::cout << "z " << z << ": OTF model error " << error << " of the peak; closest pupil model at z "
                  << best_z << "\n";
        EXPECT_EQ(best_z, z);
        EXPECT_LT(error, 0.02);
    }
}

TEST(EstimatorComputeOTF, WithoutZTheOtfModelIsThePupilModelOfEitherZType)
{
    // Above RefMed, where ZType medium would move a z model's supercritical light with the depth;
    // a model without z has no depth, so both ZTypes give the same pupil model to the bit, and its
    // OTF model follows it.
    const FitModelEnum model(FitModelEnum::xy_constaberrations, 6);
    // x 10, y -15, one photon, no background, then six aberrations 20, 0, -10, 6, 0 and 4 from
    // index 4.
    const std::vector<double> theta = {10, -15, 1, 0, 20, 0, -10, 6, 0, 4};
    std::vector<Model> pupil_models;
    for (const ZTypeEnum ztype : {ZTypeEnum::stage, ZTypeEnum::medium}) {
        FitParams params = otf_estimator_params(model);
        params.ZType = ztype;
        params.NA = 1.49;
        // The pupil size follows the raised NA as NA / λ.
        params.PupilSize = params.NA / params.Lambda;
        ASSERT_GT(params.NA, params.RefMed);
        Estimator otf_estimator(params);
        ArrayND<Complex, 3> otf(params.Notfx, params.Notfy, params.Notfz);
        ArrayND<double, 1> coefficients(6);
        for (int k = 0; k < 6; ++k) coefficients(k) = theta[4 + k];
        otf_estimator.ComputeOTF(coefficients.view(), otf.view());
        // The spot's own position, one offset on both axes, and the centre.
        for (const auto& [x, y] : {std::pair{10.0, -15.0}, std::pair{-40.0, 30.0}, std::pair{0.0, 0.0}}) {
            std::vector<double> at = theta;
            at[0] = x;
            at[1] = y;
            // Measured: 2.2e-5 to 3.2e-5 of the peak.
            EXPECT_LT(otf_model_error(otf_estimator, otf.view(), at, 0, 0), 1e-4) << x << ", " << y;
        }
        // The same params without FlagOTF give the pupil model for this ZType.
        params.FlagOTF = false;
        Estimator pupil(params);
        pupil_models.push_back(evaluate(pupil, spot_of(model, theta)));
    }
    // Both ZTypes must give the same pupil model to the bit, counts and derivatives alike.
    EXPECT_EQ(max_abs_difference(pupil_models[0].mu, pupil_models[1].mu), 0.0);
    EXPECT_EQ(max_abs_difference(pupil_models[0].dmudtheta, pupil_models[1].dmudtheta), 0.0);
}
