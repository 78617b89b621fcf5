/*
 * Tests the start-value routines of compute/initial_values: the helpers findMedian,
 * getBorderBackground, getSpotFxy and getImageXY, the centroid start and its aberration variant,
 * and the phasor start with its least-squares photons and their fallbacks. The last tests cover
 * bit-level regression values of InitialValues and accuracy on simulated spots. Spots come from
 * make_spot (a shape on interior pixels over an exact constant border), model_spot (counts from
 * Estimator::PoissonRate), counted_spot (seeded integer counts) or simulate_spots. Expected
 * numbers are recomputed in the test, through moments_of, an Eigen eigen-solve and weighted_fit,
 * and compared at tight tolerances. Malformed shapes, models and options must fail with the named
 * check text, source file and function.
 */
#include "compute/initial_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <iostream>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "estimator/cpu_estimator.h"
#include "support/check_failure.h"
#include "support/simulated_spots.h"

namespace {

constexpr double pi = 3.141592653589793;
// The source file the check-failure assertions expect most checks to come from.
const char* const source = "compute/initial_values.cpp";

FitParams make_params(FitModelEnum model, int Mx, int My, int Mz)
{
    FitParams params(model);
    params.Mx = Mx;
    params.My = My;
    params.Mz = Mz;
    // The window then spans [-XRange, XRange], so pixel centres sit symmetrically about 0.
    params.XRange = params.PixelSizeX * Mx / 2;
    params.YRange = params.PixelSizeY * My / 2;
    return params;
}

// Pixel-centre coordinate of index i in a window of M pixels spanning [-range, range].
double centre(int i, int M, double range) { return -range + (2 * i + 1) * range / M; }

// A spot of constant background with a shape on the interior pixels only, so that the border
// holds the background exactly.
ArrayND<double, 3> make_spot(const FitParams& params, double background,
                             const std::function<double(double, double, int)>& shape)
{
    // The array is indexed (x pixel, y pixel, slice), matching OneSpot's (Mx, My, K).
    ArrayND<double, 3> spot(params.Mx, params.My, params.Mz);
    for (int i = 0; i < params.Mx; ++i)
        for (int j = 0; j < params.My; ++j)
            for (int k = 0; k < params.Mz; ++k) {
                // Keeping the border free of the shape makes any border median equal the
                // background exactly, so expected backgrounds need no sorting.
                const bool border = i == 0 || j == 0 || i == params.Mx - 1 || j == params.My - 1;
                const double x = centre(i, params.Mx, params.XRange);
                const double y = centre(j, params.My, params.YRange);
                spot(i, j, k) = background + (border ? 0.0 : shape(x, y, k));
            }
    return spot;
}

// Elliptical Gaussian with axes sx, sy (nm) turned by angle, centred at (x0, y0).
std::function<double(double, double, int)> blob(double amplitude, double x0, double y0, double sx, double sy,
                                                double angle = 0)
{
    // The lambda captures by value, so the returned function stays usable after blob returns.
    return [=](double x, double y, int) {
        // (u, v) are the offsets rotated by angle, with sx along u. At angle 0 they are plain x
        // and y offsets.
        const double u = std::cos(angle) * (x - x0) + std::sin(angle) * (y - y0);
        const double v = -std::sin(angle) * (x - x0) + std::cos(angle) * (y - y0);
        return amplitude * std::exp(-0.5 * (u * u / (sx * sx) + v * v / (sy * sy)));
    };
}

// Sum, centroid and central second moments of an image given per pixel.
struct Moments {
    // N is the total weight, (xc, yc) the weighted centroid and M the unnormalised central
    // second-moment matrix.
    double N = 0, xc = 0, yc = 0;
    Eigen::Matrix2d M = Eigen::Matrix2d::Zero();
};

Moments moments_of(const FitParams& params, const std::function<double(int, int)>& f)
{
    Moments m;
    for (int i = 0; i < params.Mx; ++i)
        for (int j = 0; j < params.My; ++j) {
            m.N += f(i, j);
            m.xc += f(i, j) * centre(i, params.Mx, params.XRange);
            m.yc += f(i, j) * centre(j, params.My, params.YRange);
        }
    // The callers' weights must have a nonzero sum, otherwise the centroid is NaN.
    m.xc /= m.N;
    m.yc /= m.N;
    for (int i = 0; i < params.Mx; ++i)
        for (int j = 0; j < params.My; ++j) {
            const Eigen::Vector2d d(centre(i, params.Mx, params.XRange) - m.xc,
                                    centre(j, params.My, params.YRange) - m.yc);
            m.M += f(i, j) * d * d.transpose();
        }
    return m;
}

std::vector<double> run_centroid(const FitParams& params, const ArrayND<double, 3>& spot, double fill = 0)
{
    // Pre-filling theta with fill shows which entries a routine leaves alone, as the aberration
    // tests check.
    std::vector<double> theta(params.FitModel.theta_size(), fill);
    compute::InitialValuesCentroid(params, spot.view(),
                                   ViewND<double, 1>(theta.data(), shape(int(theta.size())), shape(1)));
    return theta;
}

TEST(FindMedian, MiddleValueOrMeanOfTheMiddleTwo)
{
    struct Case {
        std::vector<double> values;
        double median;
    };
    // The cases cover a single value, an even count (mean of the middle pair, e.g. {3, 1} → 2), an
    // odd count and a median among duplicates.
    const Case cases[] = {{{5}, 5}, {{3, 1}, 2}, {{9, 1, 4}, 4}, {{7, 1, 3, 5}, 4}, {{2, 2, 8, 2, 9}, 2}};
    for (const Case& c : cases) {
        std::vector<double> values = c.values;
        EXPECT_EQ(compute::findMedian(values.data(), int(values.size())), c.median);
        EXPECT_EQ(values, c.values) << "the caller's values are not reordered";
    }
    // An empty input must fail the n != 0 check, which sits in the header.
    EXPECT_CHECK_FAILS(compute::findMedian(nullptr, 0), "n != 0", "compute/initial_values.h", "findMedian");
}

TEST(BorderBackground, MedianOfTheBorderPixelsAtLeastOne)
{
    // Distinct border values spread around the window, and an interior that must not count.
    for (const auto& [Mx, My] : {std::pair{3, 3}, std::pair{3, 4}, std::pair{5, 4}, std::pair{2, 1}}) {
        ArrayND<double, 2> image(Mx, My);
        std::vector<double> border;
        for (int i = 0; i < Mx; ++i)
            for (int j = 0; j < My; ++j) {
                const bool on_border = i == 0 || j == 0 || i == Mx - 1 || j == My - 1;
                // Border pixels get values between 2 and 13, while the interior holds 1000. If any
                // interior pixel were counted, the median would move.
                image(i, j) = on_border ? 2.0 + std::fmod(7.3 * (i * My + j), 11.0) : 1000.0;
                if (on_border) border.push_back(image(i, j));
            }
        std::sort(border.begin(), border.end());
        const std::size_t n = border.size();
        // Corners are counted once, so a 3×4 window has 10 border pixels and a 2×1 window has 2.
        ASSERT_EQ(int(n), 2 * (Mx + My - 2));
        const double expected = n % 2 ? border[n / 2] : (border[n / 2 - 1] + border[n / 2]) / 2;
        EXPECT_DOUBLE_EQ(compute::getBorderBackground(image.view()), expected) << Mx << " x " << My;
    }

    // At least 1, and no upper clamp: the start follows a high background.
    const std::pair<double, double> clamped[] = {{0.3, 1.0}, {0.999, 1.0}, {1.0, 1.0}, {37.25, 37.25},
                                                 {50.0, 50.0}, {50.5, 50.5}, {70.0, 70.0}, {1000.0, 1000.0}};
    for (const auto& [median, expected] : clamped) {
        ArrayND<double, 2> image(3, 3);
        image.fill(median);
        // The single interior pixel of a 3×3 image is set to 0 to show it is not part of the
        // median.
        image(1, 1) = 0;
        EXPECT_EQ(compute::getBorderBackground(image.view()), expected) << median;
    }

    // A one-pixel-wide window has rows 0 and Mx - 1 in common; it is refused, not overrun.
    ArrayND<double, 2> column(1, 5);
    EXPECT_CHECK_FAILS(compute::getBorderBackground(column.view()), "Mx >= 2 && My >= 1", source,
                       "getBorderBackground");
    ArrayND<double, 2> empty(4, 0);
    EXPECT_CHECK_FAILS(compute::getBorderBackground(empty.view()), "Mx >= 2 && My >= 1", source,
                       "getBorderBackground");
}

TEST(SpotFxy, MiddleSliceForZstackAndSumOtherwise)
{
    // For both K = 4 and K = 5 the middle slice is index K/2 = 2, so the z-stack result is 200 +
    // 10i + j.
    for (int K : {4, 5}) {
        ArrayND<double, 3> spot(3, 2, K);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < K; ++k) spot(i, j, k) = 100 * k + 10 * i + j;
        ArrayND<double, 2> fxy(3, 2);
        // The fill of 5 shows two behaviours: z-stack excitation overwrites fxy, while constant
        // excitation adds the slice sum on top of what is already there.
        fxy.fill(5);
        compute::getSpotFxy(spot.view(), ExcitationEnum::zstack, fxy.view());
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) EXPECT_EQ(fxy(i, j), 200 + 10 * i + j);

        fxy.fill(5);
        compute::getSpotFxy(spot.view(), ExcitationEnum::constant, fxy.view());
        // Slices contribute 100k each, so their sum is 100·K(K-1)/2, for example 600 for K = 4.
        const double slice_sum = 100.0 * K * (K - 1) / 2;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) EXPECT_EQ(fxy(i, j), 5 + slice_sum + K * (10 * i + j));
    }

    ArrayND<double, 3> spot(3, 2, 1);
    ArrayND<double, 2> wrong(2, 3);
    EXPECT_CHECK_FAILS(compute::getSpotFxy(spot.view(), ExcitationEnum::constant, wrong.view()),
                       "fxy.shape() == shape(Mx, My)", source, "getSpotFxy");
    ArrayND<double, 3> no_slices(3, 2, 0);
    ArrayND<double, 2> fxy(3, 2);
    // With no slices the middle-slice index is out of range, and the container's own index check
    // catches it.
    EXPECT_CHECK_FAILS(compute::getSpotFxy(no_slices.view(), ExcitationEnum::zstack, fxy.view()),
                       "index < *old_dims", "array/container.h", "call");
}

TEST(ImageXY, PixelCentresRelativeToTheWindowCentre)
{
    FitParams params;
    params.Mx = 9;
    params.My = 5;
    params.XRange = 360;
    params.YRange = 200;
    ArrayND<double, 2> X(9, 5);
    ArrayND<double, 2> Y(9, 5);
    compute::getImageXY(params, X.view(), Y.view());
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 5; ++j) {
            // The pixel width is 2·360/9 = 80, so the first x centre is -360 + 40 = -320. In y the
            // width is 400/5 = 80 and the first centre is -160.
            EXPECT_NEAR(X(i, j), -320 + 80 * i, 1e-12);
            EXPECT_NEAR(Y(i, j), -160 + 80 * j, 1e-12);
        }

    ArrayND<double, 2> wrong(5, 9);
    EXPECT_CHECK_FAILS(compute::getImageXY(params, wrong.view(), Y.view()), "XImage.shape() == shape(Mx, My)",
                       source, "getImageXY");
    EXPECT_CHECK_FAILS(compute::getImageXY(params, X.view(), wrong.view()), "YImage.shape() == shape(Mx, My)",
                       source, "getImageXY");
}

TEST(CentroidStart, PositionAndPhotonFactor)
{
    struct Case {
        FitModelEnum model;
        DoeTypeEnum doe;
        double factor;
    };
    // Only plain xy without a DOE keeps the photon sum as it is. A vortex DOE, a z parameter, an
    // azimuth or constant aberrations multiply it by 2.5.
    const Case cases[] = {
        {{FitModelEnum::xy}, DoeTypeEnum::none, 1.0},
        {{FitModelEnum::xy}, DoeTypeEnum::vortex, 2.5},
        {{FitModelEnum::xyz}, DoeTypeEnum::none, 2.5},
        {{FitModelEnum::xy_azim}, DoeTypeEnum::none, 2.5},
        {{FitModelEnum::xy_constaberrations, 6}, DoeTypeEnum::none, 2.5},
    };
    for (const Case& c : cases) {
        FitParams params = make_params(c.model, 9, 9, 1);
        params.DoeType = c.doe;
        const ArrayND<double, 3> spot = make_spot(params, 10, blob(200, 40, -70, 110, 140));
        // The expected moments use the background-subtracted pixels with a floor of 0.001, the
        // same floor the centroid start is expected to apply.
        const Moments m = moments_of(params, [&](int i, int j) { return std::max(spot(i, j, 0) - 10, 0.001); });
        const std::vector<double> theta = run_centroid(params, spot);
        // A z parameter shifts photons and background one place up, and z itself starts at 0.
        const int Z = c.model.has(FitModelEnum::HAS_Z);
        EXPECT_NEAR(theta[0], m.xc, 1e-9);
        EXPECT_NEAR(theta[1], m.yc, 1e-9);
        EXPECT_NEAR(theta[2 + Z], c.factor * m.N, 1e-9 * m.N) << c.model.to_string();
        EXPECT_EQ(theta[3 + Z], 10.0);
        if (Z) {
            EXPECT_EQ(theta[2], 0.0);
        }
    }
}

TEST(CentroidStart, BackgroundSubtractionOverSlices)
{
    // Constant excitation: the border median of the slice sum, shared out over the slices;
    // every voxel below its share (plus 0.001) counts 0.001.
    FitParams params = make_params({FitModelEnum::xy}, 7, 7, 3);
    const ArrayND<double, 3> spot = make_spot(params, 10, [](double x, double y, int k) {
        // The shape is 30(k+1) on one side of the line x + 2y = 0 and -(k+1) on the other, so
        // later slices are brighter and some pixels fall below the background.
        return (x + 2 * y > 0 ? 30.0 : -1.0) * (k + 1);
    });
    double photons = 0;
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j)
            for (int k = 0; k < 3; ++k) photons += std::max(spot(i, j, k) - 10, 0.001);
    std::vector<double> theta = run_centroid(params, spot);
    EXPECT_NEAR(theta[2], photons, 1e-9 * photons);
    // The slice sum has a border of 3·10 = 30, which becomes the background start, while each
    // slice is corrected by its share of 10.
    EXPECT_EQ(theta[3], 30.0) << "the background of the slice sum";

    // Z-stack excitation: the middle slice minus its background, negative pixels kept up to a
    // background of 50 and clipped at 0 above it.
    params.Excitation = ExcitationEnum::zstack;
    for (double background : {10.0, 50.0, 50.5, 400.0}) {
        const ArrayND<double, 3> stack = make_spot(params, background, [](double x, double y, int k) {
            return (x + 2 * y > 0 ? 30.0 : -1.0) * (k + 1);
        });
        // In z-stack mode only the middle slice (k = 1 of 3) is used. Its negative residues are
        // kept for backgrounds up to 50 and clipped at 0 above that, so 50.5 already clips.
        const bool clipped = background > 50;
        photons = 0;
        for (int i = 0; i < 7; ++i)
            for (int j = 0; j < 7; ++j) {
                const double v = stack(i, j, 1) - background;
                photons += clipped ? std::max(v, 0.0) : v;
            }
        theta = run_centroid(params, stack);
        EXPECT_NEAR(theta[2], photons, 1e-9 * photons) << background;
        EXPECT_EQ(theta[3], background);
    }
}

// A border median above 50 is the start unless the spot outshines it: where the image's mean
// exceeds 50 plus twice the median, the border is taken as the spot's own light and the start
// stays 50.
TEST(CentroidStart, BrightSpotsKeepTheStartOf50)
{
    struct Case {
        FitModelEnum model;
        ExcitationEnum excitation;
        double amplitude;
        double start;
    };
    const Case cases[] = {
        {{FitModelEnum::xy}, ExcitationEnum::constant, 300, 80},
        {{FitModelEnum::xy}, ExcitationEnum::constant, 5000, 50},
        {{FitModelEnum::xyz}, ExcitationEnum::zstack, 300, 80},
        {{FitModelEnum::xyz}, ExcitationEnum::zstack, 5000, 50},
    };
    for (const Case& c : cases) {
        FitParams params = make_params(c.model, 9, 9, c.excitation == ExcitationEnum::zstack ? 3 : 1);
        params.Excitation = c.excitation;
        SCOPED_TRACE(testing::Message() << c.model.to_string() << ", amplitude " << c.amplitude);
        // A dip of -3 beside the blob: kept on a z-stack at a start of 50, clipped above it.
        const ArrayND<double, 3> spot = make_spot(params, 80, [&](double x, double y, int k) {
            // One pixel holds a dip instead of the blob, so the clipping of negative residues is
            // exercised.
            return (x == 240 && y == 240) ? -3.0 : blob(c.amplitude, 20, -30, 100, 120)(x, y, k);
        });
        const bool zstack = c.excitation == ExcitationEnum::zstack;
        const double factor = c.model == FitModelEnum::xy ? 1.0 : 2.5;
        const auto photons_at = [&](double bg) {
            double sum = 0;
            for (int i = 0; i < 9; ++i)
                for (int j = 0; j < 9; ++j) {
                    const double v = spot(i, j, zstack ? 1 : 0) - bg;
                    // This mirrors the routine: a z-stack with a start above 50 clips at 0 and one
                    // at or below keeps negatives, while constant excitation always floors at
                    // 0.001.
                    sum += zstack ? (bg > 50 ? std::max(v, 0.0) : v) : std::max(v, 0.001);
                }
            return factor * sum;
        };
        double mean = 0;
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                for (int k = 0; k < params.Mz; ++k)
                    if (!zstack || k == 1) mean += spot(i, j, k) / 81;
        // Checks that each case falls on the intended side of the mean > 50 + 2·80 rule. Amplitude
        // 5000 crosses the 210 threshold and amplitude 300 does not.
        EXPECT_EQ(mean > 50 + 2 * 80, c.start == 50) << mean;
        const std::vector<double> theta = run_centroid(params, spot);
        const int Z = c.model.has(FitModelEnum::HAS_Z);
        EXPECT_EQ(theta[3 + Z], c.start);
        EXPECT_NEAR(theta[2 + Z], photons_at(c.start), 1e-9 * photons_at(c.start));
    }
}

TEST(CentroidStart, PolarAngleFromTheSecondMoments)
{
    // Z-stack excitation with one slice keeps the background-free pixels at exactly 0.
    FitParams params = make_params({FitModelEnum::xy_azim_pola}, 9, 9, 1);
    params.Excitation = ExcitationEnum::zstack;
    const auto polar = [&](const ArrayND<double, 3>& spot) {
        const std::vector<double> theta = run_centroid(params, spot);
        // The azimuth starts at pi/4 whatever the spot looks like.
        EXPECT_NEAR(theta[4], pi / 4, 1e-15);
        return theta[5];
    };

    // Round spot: equal eigenvalues, r = 1, polar angle 0.
    EXPECT_NEAR(polar(make_spot(params, 10, blob(100, 0, 0, 120, 120))), 0, 1e-6);
    // A line: singular moment matrix, r = 0, p = pi, which folds to 0.
    const ArrayND<double, 3> line = make_spot(params, 10, [](double, double y, int) { return y == 0 ? 50.0 : 0.0; });
    EXPECT_NEAR(polar(line), 0, 1e-12);
    // Elliptical spots: pi * sqrt(1 - smaller / larger eigenvalue).
    for (double angle : {0.0, 0.4, 1.3, 2.5}) {
        const ArrayND<double, 3> spot = make_spot(params, 10, blob(100, 30, -20, 90, 160, angle));
        const Moments m = moments_of(params, [&](int i, int j) { return spot(i, j, 0) - 10; });
        // Eigen returns these eigenvalues in ascending order, so eigen(0)/eigen(1) is smaller over
        // larger. A ratio of 0.5 gives pi·sqrt(0.5) ≈ 2.22.
        const Eigen::Vector2d eigen = Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(m.M).eigenvalues();
        EXPECT_NEAR(polar(spot), pi * std::sqrt(1 - eigen(0) / eigen(1)), 1e-9) << angle;
    }
}

TEST(CentroidStart, AnglesAndDiffusionWithSeveralSlices)
{
    // With several slices the second moments are not used: both angles start at pi/4 and the
    // diffusion at 0.75.
    for (FitModelEnum model : {FitModelEnum(FitModelEnum::xyz_azim_pola),
                               FitModelEnum(FitModelEnum::xyz_azim_pola_diffusion)}) {
        const FitParams params = make_params(model, 9, 9, 3);
        const ArrayND<double, 3> spot = make_spot(params, 5, blob(100, 0, 0, 90, 160, 0.3));
        const std::vector<double> theta = run_centroid(params, spot, 7.0);
        EXPECT_EQ(theta[2], 0.0);
        EXPECT_EQ(theta[5], pi / 4);
        EXPECT_EQ(theta[6], pi / 4);
        if (model.has(FitModelEnum::HAS_DIFFUSION)) {
            EXPECT_EQ(theta[7], 0.75);
        }
        // Diffusion adds one entry to the seven of the azimuth-polar z model.
        EXPECT_EQ(int(theta.size()), 7 + model.has(FitModelEnum::HAS_DIFFUSION));
    }
}

TEST(CentroidStart, LeavesAberrationsAndRefusesShortTheta)
{
    const FitParams params = make_params({FitModelEnum::xyz_aberrations, 6}, 9, 9, 1);
    const ArrayND<double, 3> spot = make_spot(params, 10, blob(100, 0, 0, 100, 100));
    const std::vector<double> theta = run_centroid(params, spot, 7.0);
    ASSERT_EQ(theta.size(), 11u);
    // The centroid start leaves aberration entries 5 to 10 as they were, still 7.
    for (int k = 5; k < 11; ++k) EXPECT_EQ(theta[k], 7.0);

    std::vector<double> short_theta(4);
    const FitParams xyz = make_params({FitModelEnum::xyz}, 9, 9, 1);
    // An xyz model needs 5 entries, and a 4-entry theta is rejected by the container's range
    // check, not by the routine.
    EXPECT_CHECK_FAILS(compute::InitialValuesCentroid(xyz, spot.view(), ViewND<double, 1>(short_theta.data(), shape(4), shape(1))),
                       "r.start <= r.end && r.end <= *old_dims", "array/container.h", "call");
    ArrayND<double, 3> wrong(9, 8, 1);
    std::vector<double> theta_xyz(5);
    EXPECT_CHECK_FAILS(compute::InitialValuesCentroid(xyz, wrong.view(), ViewND<double, 1>(theta_xyz.data(), shape(5), shape(1))),
                       "OneSpot.shape() == shape(Mx, My, K)", source, "InitialValuesCentroid");
}

TEST(CentroidStart, SetsTheOutputPrecisionAberrationVariantDoesNot)
{
    const FitParams params = make_params({FitModelEnum::xy}, 9, 9, 1);
    const ArrayND<double, 3> spot = make_spot(params, 10, blob(100, 0, 0, 100, 100));
    std::vector<double> theta(4);
    const ViewND<double, 1> theta_view(theta.data(), shape(4), shape(1));
    // InitialValues is expected to leave std::cout at precision 10, while InitialValues_aberr must
    // not touch it. The old precision is restored afterwards.
    const std::streamsize old_precision = std::cout.precision(6);
    compute::InitialValues_aberr(params, spot.view(), theta_view);
    EXPECT_EQ(std::cout.precision(), 6);
    compute::InitialValues(params, spot.view(), theta_view);
    EXPECT_EQ(std::cout.precision(), 10);
    std::cout.precision(old_precision);
}

TEST(AberrationStart, DiffersFromTheCentroidMethod)
{
    FitParams params = make_params({FitModelEnum::xyz_aberrations, 6}, 9, 9, 1);
    const ArrayND<double, 3> spot = make_spot(params, 10, blob(300, 60, -50, 100, 130));
    const Moments m = moments_of(params, [&](int i, int j) { return std::max(spot(i, j, 0) - 10, 0.001); });
    std::vector<double> theta(11, 7.0);
    const ViewND<double, 1> theta_view(theta.data(), shape(11), shape(1));
    compute::InitialValues_aberr(params, spot.view(), theta_view);
    // This variant uses 1.5 times the floored photon sum and the centroid divided by 1.5, and it
    // sets all six aberrations to 0.
    EXPECT_NEAR(theta[3], 1.5 * m.N, 1e-9 * m.N);
    EXPECT_NEAR(theta[0], m.xc / 1.5, 1e-9);
    EXPECT_NEAR(theta[1], m.yc / 1.5, 1e-9);
    EXPECT_EQ(theta[4], 10.0);
    for (int k = 5; k < 11; ++k) EXPECT_EQ(theta[k], 0.0) << "aberrations start at 0";

    // Z-stack: negative pixels of the middle slice are clipped at 0.
    params.Excitation = ExcitationEnum::zstack;
    // With Mz = 1 the middle slice is slice 0. Its pixels at -3 below the background must add 0,
    // not -3.
    const ArrayND<double, 3> dips = make_spot(params, 10, [](double x, double, int) { return x > 0 ? 40.0 : -3.0; });
    compute::InitialValues_aberr(params, dips.view(), theta_view);
    double sum = 0;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) sum += std::max(dips(i, j, 0) - 10, 0.0);
    EXPECT_NEAR(theta[3], 1.5 * sum, 1e-9 * sum);

    params.Excitation = ExcitationEnum::constant;
    // A DoeType value this routine rejects raises a runtime error rather than failing a check. An
    // Mz of 0 does the same.
    params.DoeType = static_cast<DoeTypeEnum>(7);
    EXPECT_RUNTIME_ERROR(compute::InitialValues_aberr(params, spot.view(), theta_view), "invalid DoeType");
    params.DoeType = DoeTypeEnum::none;
    params.Mz = 0;
    ArrayND<double, 3> no_slices(9, 9, 0);
    EXPECT_RUNTIME_ERROR(compute::InitialValues_aberr(params, no_slices.view(), theta_view), "invalid K");
    ArrayND<double, 3> wrong(9, 9, 2);
    EXPECT_CHECK_FAILS(compute::InitialValues_aberr(params, wrong.view(), theta_view),
                       "OneSpot.shape() == shape(Mx, My, K)", source, "InitialValues_aberr");
}

// Expected counts of a spot with the given theta entries (the rest 0).
ArrayND<double, 3> model_spot(const FitParams& params, std::vector<double> theta)
{
    // The resize pads unspecified entries with zeros, so {x, y, photons, background} leaves any
    // further parameters at 0.
    theta.resize(params.FitModel.theta_size());
    Estimator estimator(params);
    ArrayND<double, 3> mu(params.Mx, params.My, params.Mz);
    ArrayND<double, 4> dmudtheta(params.Mx, params.My, params.Mz, params.FitModel.num_parameters());
    const ViewND<const double, 1> view(theta.data(), shape(int(theta.size())), shape(1));
    // mu receives the expected counts. The derivatives are computed alongside and then discarded.
    estimator.PoissonRate(SpotParameters::from_theta(params.FitModel, view), mu.view(), dmudtheta.view(), {});
    return mu;
}

std::vector<double> run_phasor(const FitParams& params, const ArrayND<double, 3>& spot, std::vector<double> theta = {})
{
    // An empty theta becomes all zeros, while a supplied one carries values such as constant
    // aberrations into the routine.
    theta.resize(params.FitModel.theta_size());
    compute::InitialValuesPhasor(params, spot.view(), ViewND<double, 1>(theta.data(), shape(int(theta.size())), shape(1)));
    return theta;
}

FitParams phasor_params(FitModelEnum model, int M)
{
    FitParams params = make_params(model, M, M, 1);
    params.initialization = InitializationMethod::phasor;
    params.NPupil = 32;
    return params;
}

TEST(PhasorStart, RefusesOtherMethodsShapesAndModels)
{
    const FitParams params = phasor_params({FitModelEnum::xy}, 7);
    const ArrayND<double, 3> spot = make_spot(params, 10, blob(100, 0, 0, 100, 100));
    // The buffer has 6 entries, but the views cover only as many as each model needs: 4 for xy and
    // 5 for xy_azim.
    std::vector<double> theta(6);
    const ViewND<double, 1> view(theta.data(), shape(4), shape(1));

    FitParams centroid = params;
    centroid.initialization = InitializationMethod::centroid;
    EXPECT_CHECK_FAILS(compute::InitialValuesPhasor(centroid, spot.view(), view),
                       "AllParams.initialization == InitializationMethod::phasor", source, "InitialValuesPhasor");
    ArrayND<double, 3> wrong(7, 7, 2);
    EXPECT_CHECK_FAILS(compute::InitialValuesPhasor(params, wrong.view(), view), "OneSpot.shape() == shape(Mx, My, K)",
                       source, "InitialValuesPhasor");
    // The phasor start accepts only no DOE together with one of these four models. The azimuth
    // model and a vortex DOE must both fail this check.
    const char* const model_check =
        "(AllParams.DoeType == DoeTypeEnum::none) && ((FitModel == FitModelEnum::xy) || FitModel == "
        "FitModelEnum::xy_constaberrations || FitModel == FitModelEnum::xyz || FitModel == "
        "FitModelEnum::xyz_constaberrations )";
    FitParams azim = phasor_params({FitModelEnum::xy_azim}, 7);
    EXPECT_CHECK_FAILS(compute::InitialValuesPhasor(azim, spot.view(), ViewND<double, 1>(theta.data(), shape(5), shape(1))),
                       model_check, source, "InitialValuesPhasor");
    FitParams vortex = params;
    vortex.DoeType = DoeTypeEnum::vortex;
    EXPECT_CHECK_FAILS(compute::InitialValuesPhasor(vortex, spot.view(), view), model_check, source,
                       "InitialValuesPhasor");
}

TEST(PhasorStart, PositionOfACentredSpot)
{
    const FitParams params = phasor_params({FitModelEnum::xy}, 9);
    const ArrayND<double, 3> spot = model_spot(params, {0, 0, 2000, 10});
    const std::vector<double> theta = run_phasor(params, spot);
    EXPECT_NEAR(theta[0], 0, 1e-9);
    EXPECT_NEAR(theta[1], 0, 1e-9);
    // An exact model image has no noise, so the least-squares photons come back within 1e-6.
    EXPECT_NEAR(theta[2], 2000, 1e-6) << "an exact model image is fitted exactly";
    EXPECT_NEAR(theta[3], 10, 1e-9);
}

// Weighted least-squares solve of f = N p + b over pairs (p, f), with weights 1 / (p N0 + b0).
Eigen::Vector2d weighted_fit(const std::vector<std::pair<double, double>>& pairs, double N0, double b0)
{
    // These are the normal equations of the weighted fit: A = Σ w·[p 1]ᵀ[p 1] and rhs = Σ w·f·[p
    // 1], with the weight the inverse of the expected count p·N0 + b0.
    Eigen::Matrix2d A = Eigen::Matrix2d::Zero();
    Eigen::Vector2d rhs = Eigen::Vector2d::Zero();
    for (const auto& [p, f] : pairs) {
        const double w = 1 / (p * N0 + b0);
        const Eigen::Vector2d basis(p, 1.0);
        A += w * basis * basis.transpose();
        rhs += w * f * basis;
    }
    // LDLT needs A to be positive definite, which holds as long as the model values p are not all
    // equal.
    return A.ldlt().solve(rhs);
}

// Photons and background against a weighted least-squares solve of fxy = N P + b, P the model
// at the phasor position, with the fallbacks for implausible solutions.
TEST(PhasorStart, LeastSquaresPhotonsAndTheirFallbacks)
{
    enum Branch { fitted, background_replaced, negative_photons, photons_above_twice_the_sum };
    struct Case {
        const char* name;
        int M;
        double NA;
        std::function<double(double, double, double)> image; // (x, y, model value)
        Branch branch;
    };
    const Case cases[] = {
        {"model image", 9, 1.33, [](double, double, double p) { return 2000 * p + 10; }, fitted},
        {"background below 1", 9, 1.33, [](double, double, double p) { return 2000 * p + 0.5; }, background_replaced},
        {"background above 5 b0: a plateau inside a low border", 9, 1.33,
         [](double x, double y, double p) { return 2000 * p + 10 + (std::max(std::abs(x), std::abs(y)) < 300 ? 300 : 0); },
         background_replaced},
        {"dip in a broad hump: negative photons", 9, 1.33,
         [](double x, double y, double p) { return 30 + 100 * std::exp(-(x * x + y * y) / (2 * 200 * 200)) - 2000 * p; },
         negative_photons},
        {"broad PSF: photons above twice the sum", 7, 0.3, [](double, double, double p) { return 5000 * p + 2; },
         photons_above_twice_the_sum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitParams params = phasor_params({FitModelEnum::xy}, c.M);
        params.NA = c.NA;
        // PupilSize is recomputed from NA, so the case's NA changes the model width. An NA of 0.3
        // gives a PSF broad enough to push N above 2·total.
        params.PupilSize = c.NA / params.Lambda;
        const ArrayND<double, 3> centred = model_spot(params, {0, 0, 1, 0});
        ArrayND<double, 3> spot(c.M, c.M, 1);
        ArrayND<double, 2> fxy(c.M, c.M);
        for (int i = 0; i < c.M; ++i)
            for (int j = 0; j < c.M; ++j)
                fxy(i, j) = spot(i, j, 0) = c.image(centre(i, c.M, params.XRange), centre(j, c.M, params.YRange),
                                                    centred(i, j, 0));

        std::vector<double> T(4);
        compute::getPhasorThetaStart(params, spot.view(), fxy.view(), ViewND<double, 1>(T.data(), shape(4), shape(1)));
        // P is the unit-photon, zero-background model at the phasor position T. The fit scales it
        // to the image.
        const ArrayND<double, 3> P = model_spot(params, {T[0], T[1], 1, 0});
        const double n = c.M * c.M;
        const double b0 = compute::getBorderBackground(fxy.view());
        const double total = fxy.sum(0.0);
        // N0 is the photon fallback: the total minus the border background over all n pixels, or
        // the whole total if that difference is negative.
        const double N0 = total - n * b0 < 0 ? total : total - n * b0;
        std::vector<std::pair<double, double>> pairs;
        for (int i = 0; i < c.M; ++i)
            for (int j = 0; j < c.M; ++j) pairs.emplace_back(P(i, j, 0), fxy(i, j));
        const Eigen::Vector2d solution = weighted_fit(pairs, N0, b0);
        double N = solution(0);
        double b = solution(1);
        const bool background_ok = b >= 1 && b <= 5 * b0;
        EXPECT_EQ(background_ok, c.branch != background_replaced) << "b " << b << ", b0 " << b0;
        // An implausible background is replaced by b0, and the excess (b - b0)·n moves into N so
        // the modelled total is kept.
        if (!background_ok) {
            N += (b - b0) * n;
            b = b0;
        }
        EXPECT_EQ(N < 0, c.branch == negative_photons) << "N " << N;
        EXPECT_EQ(N > 2 * total, c.branch == photons_above_twice_the_sum) << "N " << N << ", total " << total;
        const bool photons_ok = N >= 0 && N <= 2 * total;
        // Photons fall back to N0 when N is negative or more than twice the image total.
        const double photons = photons_ok ? N : N0;

        const std::vector<double> theta = run_phasor(params, spot);
        // InitialValuesPhasor must take its position unchanged from getPhasorThetaStart.
        EXPECT_EQ(theta[0], T[0]);
        EXPECT_EQ(theta[1], T[1]);
        EXPECT_NEAR(theta[2], photons, 1e-7 * std::abs(photons));
        EXPECT_NEAR(theta[3], b, 1e-7 * std::abs(b));
    }
}

// On a z-stack the image is the middle slice. Up to a border median of 50 its photons and
// background come from a fit against the model's first slice; above 50 every slice of the stack
// is fitted against the model's own slice, which recovers a noise-free model stack exactly.
TEST(PhasorStart, ZstackOnAHighBackgroundFitsEverySlice)
{
    FitParams params = phasor_params({FitModelEnum::xyz}, 9);
    params.Excitation = ExcitationEnum::zstack;
    params.Mz = 5;
    const ArrayND<double, 3> P = model_spot(params, {0, 0, 0, 1, 0});
    for (double background : {40.0, 400.0}) {
        SCOPED_TRACE(background);
        ArrayND<double, 3> spot(9, 9, 5);
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                for (int k = 0; k < 5; ++k) spot(i, j, k) = 2000 * P(i, j, k) + background;
        const std::vector<double> theta = run_phasor(params, spot);
        EXPECT_NEAR(theta[0], 0, 1e-9);
        EXPECT_NEAR(theta[1], 0, 1e-9);
        EXPECT_EQ(theta[2], 0.0);

        ArrayND<double, 2> fxy(9, 9);
        compute::getSpotFxy(spot.view(), ExcitationEnum::zstack, fxy.view());
        const double b0 = compute::getBorderBackground(fxy.view());
        // A background of 400 puts the border median of the middle slice above 50, so every slice
        // is fitted and the exact values 2000 and 400 come back. A background of 40 takes the
        // single-slice path below.
        if (background > 50) {
            ASSERT_GT(b0, 50);
            EXPECT_NEAR(theta[3], 2000, 1e-6);
            EXPECT_NEAR(theta[4], background, 1e-8);
            continue;
        }
        ASSERT_LE(b0, 50);
        const double total = fxy.sum(0.0);
        const double n = 81;
        const double N0 = total - n * b0 < 0 ? total : total - n * b0;
        std::vector<std::pair<double, double>> pairs;
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) pairs.emplace_back(P(i, j, 0), fxy(i, j));
        const Eigen::Vector2d solution = weighted_fit(pairs, N0, b0);
        double N = solution(0);
        double b = solution(1);
        if (b < 1 || b > 5 * b0) {
            N += (b - b0) * n;
            b = b0;
        }
        const double photons = N >= 0 && N <= 2 * total ? N : N0;
        EXPECT_NEAR(theta[3], photons, 1e-7 * std::abs(photons));
        EXPECT_NEAR(theta[4], b, 1e-7 * std::abs(b));
    }
}

TEST(PhasorStart, AxialStartFromAstigmatism)
{
    const FitParams xyz = phasor_params({FitModelEnum::xyz}, 9);
    const ArrayND<double, 3> defocused = model_spot(xyz, {20, -30, 300, 2000, 10});
    // Without aberrations the z start is 0 even for a spot 300 deep.
    EXPECT_EQ(run_phasor(xyz, defocused, {1, 2, 3, 4, 5})[2], 0.0);

    const FitParams constant = phasor_params({FitModelEnum::xyz_constaberrations, 6}, 9);
    const std::vector<double> with_zero_astigmatism = {1, 2, 3, 4, 5, 0, 30, 0, 10, 10, 5};
    EXPECT_EQ(run_phasor(constant, defocused, with_zero_astigmatism)[2], 0.0);
    const std::vector<double> kept = run_phasor(constant, defocused, with_zero_astigmatism);
    // Entries 5 to 10 come back as passed in. Only the position, z, photons and background are
    // written.
    for (int k = 5; k < 11; ++k) EXPECT_EQ(kept[k], with_zero_astigmatism[k]) << "constant aberrations are carried";

    // With astigmatism (mode (2, 2), 40 nm) the start has the sign of z and is within a factor
    // two of it near focus.
    std::vector<double> astigmatic(11);
    astigmatic[7] = 40;
    for (double z : {-200.0, -100.0, 100.0, 200.0}) {
        std::vector<double> truth = astigmatic;
        truth[2] = z;
        truth[3] = 5000;
        truth[4] = 10;
        // The theta passed in carries the astigmatism the routine reads, while the truth also sets
        // z, photons and background.
        const double start = run_phasor(constant, model_spot(constant, truth), astigmatic)[2];
        EXPECT_GT(start / z, 0.5) << z;
        EXPECT_LT(start / z, 2.0) << z;
    }
}

TEST(PhasorStart, WorkerEstimatorGivesTheNumbersOfATemporaryOne)
{
    for (FitModelEnum model : {FitModelEnum(FitModelEnum::xy), FitModelEnum(FitModelEnum::xyz_constaberrations, 6)}) {
        const FitParams params = phasor_params(model, 9);
        std::vector<double> base(model.theta_size());
        if (model.has(FitModelEnum::HAS_CONST_ABERR)) base[7] = 40;
        const SimulatedSpots sim = simulate_spots(params, 20, 17, 1500, 10, 150, 400, base);
        Estimator worker(params);
        for (int s = 0; s < 20; ++s) {
            // Both runs start from the truth, so any entry a routine does not write still compares
            // equal.
            ArrayND<double, 1> temporary(sim.truth(s));
            ArrayND<double, 1> reused(sim.truth(s));
            compute::InitialValuesPhasor(params, sim.spots(s), temporary.view());
            worker.InitialValues(sim.spots(s), reused.view());
            // Exact equality: reusing the worker Estimator must not change a single bit compared
            // with InitialValuesPhasor.
            for (int k = 0; k < model.theta_size(); ++k) EXPECT_EQ(temporary(k), reused(k)) << s << " " << k;
        }
    }
}

// Integer counts of a blob of photons over a background, wider away from the middle slice,
// with noise of the Poisson variance drawn uniformly from the generator's raw output: the counts
// depend on std::mt19937 and rounding only.
ArrayND<double, 3> counted_spot(const FitParams& params, double photons, double background, unsigned seed)
{
    ArrayND<double, 3> spot(params.Mx, params.My, params.Mz);
    std::mt19937 random(seed);
    for (int k = 0; k < params.Mz; ++k) {
        // The width is smallest on slice Mz/2 (integer division). For Mz = 5 the widths are 1.8,
        // 1.5, 1.2, 1.5, 1.8, and a single slice has 1.2.
        const double sigma = 1.2 + 0.3 * std::abs(k - params.Mz / 2);
        for (int i = 0; i < params.Mx; ++i)
            for (int j = 0; j < params.My; ++j) {
                // The blob centre sits off the pixel grid, at index (4.3, 3.8).
                const double dx = i - 4.3;
                const double dy = j - 3.8;
                const double mu = background + photons / (2 * 3.141592653589793 * sigma * sigma) *
                                                   std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                // (r % 2001) - 1000 runs from -1000 to 1000. Scaled, u is uniform on about
                // [-1.732, 1.732], whose variance is 1, so sqrt(mu)·u has variance mu.
                const double u = (static_cast<int>(random() % 2001) - 1000) * 1.7320508075688772e-3;
                // Counts are rounded to integers and kept at or above 0.
                spot(i, j, k) = std::max(0.0, std::round(mu + std::sqrt(mu) * u));
            }
    }
    return spot;
}

// Starts of spots whose border median is at most 50, and of bright spots whose border holds
// their own light, as the code gave them while the start background was clamped
// at 50: they keep their bits. The phasor photons and background come through the model, whose
// transform plans are measured afresh in every process and may round differently in the last
// bits; everything else is compared exactly.
TEST(InitialValues, StartsKeepTheirValuesUpToAMedianOf50AndForBrightSpots)
{
    struct Case {
        InitializationMethod method;
        bool zstack;
        double photons;
        double background;
        std::vector<double> theta;
    };
    const InitializationMethod centroid = InitializationMethod::centroid;
    const InitializationMethod phasor = InitializationMethod::phasor;
    const Case cases[] = {
        {centroid, false, 2000, 10, {25.181681660608273, -14.996802049896043, 1995.0279999999998, 11}},
        {centroid, false, 2000, 45, {22.40776647524569, -14.430111006485328, 1885.0249999999996, 49.5}},
        {centroid, true, 2000, 10, {26.738969682031058, -22.795168843973379, 0, 5071.25, 9.5}},
        {centroid, true, 2000, 45, {18.525441329179646, -21.18380062305296, 0, 4815, 45}},
        {phasor, false, 2000, 10, {24.528550376053076, -16.683718874474909, 2907.6922368339074, 7.1207632867543493}},
        {phasor, false, 2000, 45, {25.23851329198062, -12.151094494595801, 2814.6793910642687, 43.709781734773493}},
        {phasor, true, 2000, 10, {28.349173346128666, -23.270827625682756, 0, 2028.5, 9.5}},
        {phasor, true, 2000, 45, {20.39621384053272, -17.931454486483226, 0, 1926, 45}},
        // Border medians of 110 and 100, from the spot alone.
        {centroid, false, 1e6, 10, {24.037561874497602, -15.999517184370525, 996720.01200000022, 50}},
        {centroid, true, 1e6, 10, {24.234470164454212, -16.207258461013616, 0, 2491575, 50}},
        {phasor, false, 1e6, 10, {23.981919448630187, -15.982501252232451, 1327515.8437269111, 50}},
        {phasor, true, 1e6, 10, {24.231226167467732, -16.217023422307854, 0, 996630, 50}},
    };
    for (const Case& c : cases) {
        FitParams params(c.zstack ? FitModelEnum(FitModelEnum::xyz) : FitModelEnum(FitModelEnum::xy));
        if (c.zstack) {
            params.Excitation = ExcitationEnum::zstack;
            params.Mz = 5;
        }
        params.initialization = c.method;
        SCOPED_TRACE(testing::Message() << (c.method == phasor ? "phasor" : "centroid") << (c.zstack ? " z-stack " : " ")
                                        << c.photons << " photons, background " << c.background);
        const ArrayND<double, 3> spot =
            counted_spot(params, c.photons, c.background, 3 + static_cast<int>(c.background));
        ArrayND<double, 2> fxy(params.Mx, params.My);
        compute::getSpotFxy(spot.view(), params.Excitation, fxy.view());
        const double median = compute::getBorderBackground(fxy.view());
        // The 1e6-photon cases must have a border median above 50 and the 2000-photon cases at
        // most 50, or the case is not testing what it claims.
        if (c.photons > 2000) {
            ASSERT_GT(median, 50.0);
        } else {
            ASSERT_LE(median, 50.0);
        }
        ArrayND<double, 1> theta(params.FitModel.theta_size());
        compute::InitialValues(params, spot.view(), theta.view());
        ASSERT_EQ(theta.size(0), int(c.theta.size()));
        // Photons sit at index 2, or 3 when z is present, and from there on phasor values are
        // compared relatively at 1e-12. Every other entry must match bit for bit.
        const int photons = c.zstack ? 3 : 2;
        for (int k = 0; k < theta.size(0); ++k) {
            if (c.method == phasor && k >= photons) {
                EXPECT_NEAR(theta(k), c.theta[k], 1e-12 * c.theta[k]) << k;
            } else {
                EXPECT_EQ(theta(k), c.theta[k]) << k;
            }
        }
    }
}

TEST(SimulatedStart, WithinAFewPixelsAndAFactorTwoInPhotons)
{
    for (InitializationMethod method : {InitializationMethod::centroid, InitializationMethod::phasor}) {
        for (FitModelEnum model : {FitModelEnum(FitModelEnum::xy), FitModelEnum(FitModelEnum::xyz)}) {
            FitParams params(model);
            params.initialization = method;
            const int Z = model.has(FitModelEnum::HAS_Z);
            const int n = 40;
            // Without astigmatism z starts at 0, and the in-focus reference undercounts strongly
            // defocused spots: the spots stay within 200 nm of focus.
            const SimulatedSpots sim = simulate_spots(params, n, 99, 2000, 10, 150, 200);
            Estimator estimator(params);
            for (int s = 0; s < n; ++s) {
                ArrayND<double, 1> theta(model.theta_size());
                estimator.InitialValues(sim.spots(s), theta.view());
                SCOPED_TRACE(testing::Message() << model.to_string() << (method == InitializationMethod::phasor ? " phasor " : " centroid ") << s);
                EXPECT_NEAR(theta(0), sim.truth(s, 0), 2 * params.PixelSizeX);
                EXPECT_NEAR(theta(1), sim.truth(s, 1), 2 * params.PixelSizeY);
                const double ratio = theta(2 + Z) / sim.truth(s, 2 + Z);
                EXPECT_GT(ratio, 0.5);
                EXPECT_LT(ratio, 2.0);
                EXPECT_GT(theta(3 + Z), 5.0);
                EXPECT_LT(theta(3 + Z), 20.0);
            }
        }
    }
}

} // namespace
