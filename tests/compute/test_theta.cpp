/*
 * Tests the spot-fit parameter step. ThetaLimits derives per-entry lower limits, upper limits and
 * retry values from a starting vector, and ThetaUpdate takes one damped Newton step from theta,
 * folds angles and replaces entries that end outside the limits. The Step helper owns the limit
 * vectors, so each test builds them once from an initial vector and then runs updates against
 * them. Further tests cover the saturating truncation used for angle folds and argument checks
 * that fail before any output is written. AddMeritOffset is also tested: it adds minus the summed
 * log-gamma of a spot's counts to each merit entry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include <Eigen/Dense>

#include "Parameters.h"
#include "array/container.h"
#include "compute/theta.h"
#include "support/check_failure.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;

// A spot's limit vectors from a starting vector, and one step from theta with the given
// gradient and Hessian.
struct Step {
    // thetanew is an output of ThetaUpdate, but tests also write it beforehand, because
    // ThetaUpdate reads entries of it for constant aberrations.
    FitParams params;
    ArrayND<double, 1> thetamin, thetamax, retry, thetanew;

    // The limits depend only on the model and the starting vector, so they are computed once here.
    // thetainit is read with at() up to theta_size, so a shorter vector throws.
    Step(FitModelEnum model, const std::vector<double>& thetainit) : params(model)
    {
        const int n = model.theta_size();
        thetamin.resize(shape(n));
        thetamax.resize(shape(n));
        retry.resize(shape(n));
        thetanew.resize(shape(n));
        ArrayND<double, 1> init(n);
        for (int j = 0; j < n; ++j) init(j) = thetainit.at(j);
        compute::ThetaLimits(params, init.view(), thetamin.view(), thetamax.view(), retry.view());
    }

    // Zero gradient: the trial vector is theta itself, so only folding and limits act.
    void at(const std::vector<double>& theta)
    {
        // The Hessian is sized by num_parameters, not theta_size, because there can be fewer
        // fitted entries than theta holds: xyz_constaberrations with 2 aberrations has 7 theta
        // entries but a 5 by 5 Hessian.
        const int n = params.FitModel.num_parameters();
        ArrayND<double, 2> hessian(n, n);
        // With a zero gradient and H = -I the step theta - H⁻¹g is zero for any damping, so
        // thetanew differs from theta only where folding or a limit acts.
        for (int i = 0; i < n; ++i) hessian(i, i) = -1;
        run(theta, std::vector<double>(n, 0.0), hessian.view());
    }

    // Copies the plain vectors into arrays and returns ThetaUpdate's result. alambda multiplies
    // the Hessian diagonal by 1 + alambda, as the damped-step test reproduces with Eigen.
    bool run(const std::vector<double>& theta, const std::vector<double>& gradient,
             ViewND<const double, 2> hessian, double alambda = 0)
    {
        ArrayND<double, 1> t(static_cast<int>(theta.size()));
        for (int j = 0; j < t.size(0); ++j) t(j) = theta[j];
        ArrayND<double, 1> g(static_cast<int>(gradient.size()));
        for (int j = 0; j < g.size(0); ++j) g(j) = gradient[j];
        return compute::ThetaUpdate(params, t.view(), thetamax.view(), thetamin.view(), retry.view(), g.view(),
                                    hessian, alambda, thetanew.view());
    }
};

// Flattens a 1-D array into a vector, so whole rows compare with one EXPECT_EQ and print in full
// on failure.
std::vector<double> row(const ArrayND<double, 1>& a)
{
    std::vector<double> v;
    for (int j = 0; j < a.size(0); ++j) v.push_back(a(j));
    return v;
}

} // namespace

TEST(ThetaLimits, LimitsAndRetryValuesPerModel)
{
    struct Case {
        FitModelEnum model;
        std::vector<double> init;
        std::vector<double> min, max, retry;
    };
    // 1000 / 9 / 9 * 0.5 ≈ 6.17 exceeds twice the background start of 2, so it replaces that
    // ceiling. The retry value then becomes (6.17 + 0.2) / 2 ≈ 3.19.
    const double bgfloor = ((1000.0 / 9) / 9) * 0.5;
    // In every case the retry value is the midpoint of the two limits: photons (100 + 2000) / 2 =
    // 1050, background (1 + 20) / 2 = 10.5, azimuth (0 + 2π) / 2 = π, aberrations 0 between
    // ±137.5. Photon and background limits are 0.1 and 2 times their starts. Constant aberrations
    // get limits and retry values equal to their fixed values.
    const std::vector<Case> cases = {
        {{FitModelEnum::xy, 0}, {5, 6, 1000, 10}, {-360, -360, 100, 1}, {360, 360, 2000, 20}, {0, 0, 1050, 10.5}},
        // The background ceiling never drops below half the mean photon count per pixel.
        {{FitModelEnum::xy, 0},
         {0, 0, 1000, 2},
         {-360, -360, 100, 0.2},
         {360, 360, 2000, bgfloor},
         {0, 0, 1050, (bgfloor + 0.2) * 0.5}},
        // Negative photon start: the lower limit lies above the upper one.
        {{FitModelEnum::xy, 0}, {0, 0, -1000, 10}, {-360, -360, -100, 1}, {360, 360, -2000, 20},
         {0, 0, -1050, 10.5}},
        {{FitModelEnum::xy_azim, 0}, {0, 0, 1000, 10, 1}, {-360, -360, 100, 1, 0}, {360, 360, 2000, 20, two_pi},
         {0, 0, 1050, 10.5, pi}},
        {{FitModelEnum::xyz_azim_pola_diffusion, 0},
         {0, 0, 0, 1000, 10, 1, 1, 0.1},
         {-360, -360, -1000, 100, 1, 0, 0, 0},
         {360, 360, 1000, 2000, 20, two_pi, pi, 1},
         {0, 0, 0, 1050, 10.5, pi, pi / 2, 0.5}},
        {{FitModelEnum::xyz_aberrations, 2},
         {0, 0, 0, 1000, 10, 3, 4},
         {-360, -360, -2000, 100, 1, -137.5, -137.5},
         {360, 360, 2000, 2000, 20, 137.5, 137.5},
         {0, 0, 0, 1050, 10.5, 0, 0}},
        {{FitModelEnum::xyz_constaberrations, 2},
         {0, 0, 0, 1000, 10, 3, -4},
         {-360, -360, -1000, 100, 1, 3, -4},
         {360, 360, 1000, 2000, 20, 3, -4},
         {0, 0, 0, 1050, 10.5, 3, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.to_string());
        Step step(c.model, c.init);
        EXPECT_EQ(row(step.thetamin), c.min);
        EXPECT_EQ(row(step.thetamax), c.max);
        EXPECT_EQ(row(step.retry), c.retry);
    }
}

TEST(ThetaUpdate, FoldsAnglesAndEnforcesLimits)
{
    // Every case starts from photons 1000 and background 10 (set below), so the photon window is
    // [100, 2000] and the background window [1, 20]. Values exactly at a limit, like x = 360, are
    // kept. Values beyond a limit, like photons 3000, become the retry value 1050.
    struct Case {
        FitModelEnum model;
        std::vector<double> theta;  // the trial vector (zero step)
        std::vector<double> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected values trace the folds. An azimuth of -0.1 becomes 2π - 0.1, and 7.0 becomes 7
    // - 2π. In xy_azim_pola an azimuth of 6.5 becomes 6.5 - π and a polar angle of 0.3 becomes π -
    // 0.3, while xyz_azim_pola gives 6.5 - 2π for the same azimuth. A diffusion value of 1.2
    // becomes the retry value 0.5 with or without z, while -0.2 becomes 0.2 with z and 0.5
    // without.
    const std::vector<Case> cases = {
        // x beyond the window takes its retry value; the rest keep theirs.
        {{FitModelEnum::xy, 0}, {361, 10, 900, 12}, {0, 10, 900, 12}},
        {{FitModelEnum::xy, 0}, {360, -360, 100, 20}, {360, -360, 100, 20}},
        {{FitModelEnum::xy, 0}, {1, 2, 3000, 12}, {1, 2, 1050, 12}},
        {{FitModelEnum::xy_azim, 0}, {0, 0, 1000, 10, -0.1}, {0, 0, 1000, 10, 6.183185307179587}},
        {{FitModelEnum::xy_azim, 0}, {0, 0, 1000, 10, 7.0}, {0, 0, 1000, 10, 0.7168146928204138}},
        {{FitModelEnum::xy_azim_diffusion, 0}, {0, 0, 1000, 10, 7.0, 0.3}, {0, 0, 1000, 10, 0.7168146928204138, 0.3}},
        // Out-of-range and non-numeric azimuths have no undefined behaviour: retry, or NaN kept.
        {{FitModelEnum::xy_azim, 0}, {0, 0, 1000, 10, 1e300}, {0, 0, 1000, 10, pi}},
        {{FitModelEnum::xy_azim, 0}, {0, 0, 1000, 10, -1e12}, {0, 0, 1000, 10, pi}},
        {{FitModelEnum::xy_azim, 0}, {0, 0, 1000, 10, nan}, {0, 0, 1000, 10, nan}},
        {{FitModelEnum::xy_azim_pola, 0}, {0, 0, 1000, 10, 6.5, 0.3},
         {0, 0, 1000, 10, 3.358407346410207, 2.8415926535897933}},
        {{FitModelEnum::xyz_azim_pola, 0}, {0, 0, 0, 1000, 10, 6.5, 0.3},
         {0, 0, 0, 1000, 10, 0.21681469282041377, 2.8415926535897933}},
        {{FitModelEnum::xy_azim_pola, 0}, {0, 0, 1000, 10, 1, -0.3}, {0, 0, 1000, 10, 1, 2.8415926535897933}},
        {{FitModelEnum::xy_azim_pola, 0}, {0, 0, 1000, 10, 1, 4.0}, {0, 0, 1000, 10, 1, 4.0 - pi}},
        {{FitModelEnum::xyz_azim_pola, 0}, {0, 0, 0, 1000, 10, 1, -0.3}, {0, 0, 0, 1000, 10, 1, pi / 2}},
        {{FitModelEnum::xyz_azim_pola_diffusion, 0}, {0, 0, 0, 1000, 10, 1, 1, 1.2},
         {0, 0, 0, 1000, 10, 1, 1, 0.5}},
        {{FitModelEnum::xyz_azim_pola_diffusion, 0}, {0, 0, 0, 1000, 10, 1, 1, -0.2},
         {0, 0, 0, 1000, 10, 1, 1, 0.2}},
        {{FitModelEnum::xy_azim_pola_diffusion, 0}, {0, 0, 1000, 10, 1, 1, 1.2}, {0, 0, 1000, 10, 1, 1, 0.5}},
        {{FitModelEnum::xy_azim_pola_diffusion, 0}, {0, 0, 1000, 10, 1, 1, -0.2}, {0, 0, 1000, 10, 1, 1, 0.5}},
    };
    for (const Case& c : cases) {
        // &c - cases.data() is the case's index, which tells apart the several cases of one model
        // in a failure message.
        SCOPED_TRACE(c.model.to_string() + " case " + std::to_string(&c - cases.data()));
        std::vector<double> init(c.theta.size(), 0.0);
        // The photon and background entries follow x, y and, for models with z, z. The bool from
        // has() adds 1, shifting both indices when z is present.
        init[2 + c.model.has(FitModelEnum::HAS_Z)] = 1000;
        init[3 + c.model.has(FitModelEnum::HAS_Z)] = 10;
        Step step(c.model, init);
        step.at(c.theta);
        const std::vector<double> got = row(step.thetanew);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t j = 0; j < got.size(); ++j) {
            // NaN never compares equal to itself, so a NaN expectation is checked with isnan
            // instead.
            if (std::isnan(c.expected[j])) EXPECT_TRUE(std::isnan(got[j])) << "entry " << j;
            else EXPECT_EQ(got[j], c.expected[j]) << "entry " << j;
        }
    }
}

TEST(ThetaUpdate, TruncationOfAngleFolds)
{
    // trunc_to_int32 truncates toward zero and clamps to the int32 range. ±2.9 give ±2, anything
    // past either end (including ±1e300 and -infinity) gives that end, and NaN gives 0.
    EXPECT_EQ(compute::trunc_to_int32(2.9), 2);
    EXPECT_EQ(compute::trunc_to_int32(-2.9), -2);
    EXPECT_EQ(compute::trunc_to_int32(-2147483648.9), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(compute::trunc_to_int32(2147483647.9), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(compute::trunc_to_int32(1e300), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(compute::trunc_to_int32(-1e300), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(compute::trunc_to_int32(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(compute::trunc_to_int32(-std::numeric_limits<double>::infinity()), std::numeric_limits<int32_t>::min());
}

TEST(ThetaUpdate, DampedNewtonStepThroughStridedHessian)
{
    // A symmetric positive-definite Hessian stored transposed, read through its strides.
    const Eigen::Matrix4d B = (Eigen::Matrix4d() << 3, 1, 0, 2, 1, 4, 1, 0, 0, 1, 5, 1, 2, 0, 1, 6).finished();
    Eigen::Matrix4d H = -(B * B.transpose());
    H(0, 1) += 0.5;  // not symmetric, so a transposed read would show
    // storage(j, i) holds H(i, j). The view's strides (1, 4) reverse the index order, so
    // hessian(i, j) reads H(i, j) back only if ThetaUpdate honours the strides.
    ArrayND<double, 2> storage(4, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) storage(j, i) = H(i, j);
    const ViewND<const double, 2> hessian(storage.data(), shape(4, 4), shape(1, 4));
    const Eigen::Vector4d g(30, -20, 40, 10);
    const std::vector<double> theta = {10, -20, 1000, 10};

    // alambda 0 gives the plain Newton step theta - H⁻¹g. alambda 1 first doubles the diagonal, as
    // M does here.
    for (double alambda : {0.0, 1.0}) {
        SCOPED_TRACE(alambda);
        Step step({FitModelEnum::xy, 0}, {0, 0, 1000, 10});
        Eigen::Matrix4d M = H;
        M.diagonal() *= 1 + alambda;
        const Eigen::Vector4d expected = Eigen::Vector4d(theta.data()) - M.fullPivLu().solve(g);
        EXPECT_TRUE(step.run(theta, {g[0], g[1], g[2], g[3]}, hessian, alambda));
        // The tolerance is relative, 1e-12 of each expected entry, since the entries range from
        // about 10 to 1000.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(step.thetanew(i), expected[i], 1e-12 * std::abs(expected[i]));
    }
}

TEST(ThetaUpdate, ParameterWithoutInfluenceGetsNoStep)
{
    // Row and column 2 are zero: least-squares step on the others, none on entry 2.
    const Eigen::Matrix3d reduced = (Eigen::Matrix3d() << -4, 1, 0.5, 1, -3, 0.2, 0.5, 0.2, -2).finished();
    const int keep[3] = {0, 1, 3};
    ArrayND<double, 2> hessian(4, 4);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) hessian(keep[a], keep[b]) = reduced(a, b);
    const std::vector<double> theta = {10, -20, 1000, 10};
    const std::vector<double> g = {1, 2, 7, 0.5};
    // s is the Newton step of the three entries that have Hessian rows. Entry 2 has gradient 7 but
    // a zero row, so it must stay at 1000.
    const Eigen::Vector3d s = reduced.inverse() * Eigen::Vector3d(g[0], g[1], g[3]);

    Step step({FitModelEnum::xy, 0}, {0, 0, 1000, 10});
    EXPECT_TRUE(step.run(theta, g, hessian.view()));
    EXPECT_NEAR(step.thetanew(0), theta[0] - s[0], 1e-12);
    EXPECT_NEAR(step.thetanew(1), theta[1] - s[1], 1e-12);
    EXPECT_NEAR(step.thetanew(2), theta[2], 1e-12);
    EXPECT_NEAR(step.thetanew(3), theta[3] - s[2], 1e-12);
}

TEST(ThetaUpdate, ConstantAberrationsAreNotStepped)
{
    const FitModelEnum model(FitModelEnum::xyz_constaberrations, 2);
    Step step(model, {0, 0, 0, 1000, 10, 3, -4});
    ArrayND<double, 2> hessian(5, 5);
    for (int i = 0; i < 5; ++i) hessian(i, i) = -1;
    const std::vector<double> theta = {0, 0, 0, 1000, 10, 99, 99};
    // With H = -I the step theta - H⁻¹g is theta + g on the five fitted entries, giving 1, 1, 1,
    // 1001 and 11.
    const std::vector<double> g = {1, 1, 1, 1, 1};

    // What the caller stored stays when it matches the constants...
    step.thetanew(5) = 3;
    step.thetanew(6) = -4;
    // Entries 5 and 6 are not stepped. ThetaUpdate checks what is already in thetanew there
    // against the constant limits.
    step.run(theta, g, hessian.view());
    EXPECT_EQ(row(step.thetanew), (std::vector<double>{1, 1, 1, 1001, 11, 3, -4}));

    // ... and anything else there is replaced by the retry values.
    step.thetanew(5) = 3.5;
    step.thetanew(6) = 0;
    step.run(theta, g, hessian.view());
    EXPECT_EQ(step.thetanew(5), 3);
    EXPECT_EQ(step.thetanew(6), -4);
}

TEST(ThetaUpdate, RefusesAnEmptyOrNegativeParameterCount)
{
    // With -5 aberrations, xyz_aberrations is left with no fitted parameters, which trips the
    // count check.
    const FitParams params(FitModelEnum(FitModelEnum::xyz_aberrations, -5));
    ArrayND<double, 1> v(4);
    ArrayND<double, 2> h(0, 0);
    EXPECT_CHECK_FAILS(compute::ThetaUpdate(params, v.view(), v.view(), v.view(), v.view(), v.view(), h.view(), 0.0,
                                            v.view()),
                       "NumParams != 0", "compute/theta.cpp", "ThetaUpdate");
    // -6 makes the count negative. The call ends in std::bad_alloc, and v(0) shows that nothing
    // was written before it.
    const FitParams negative(FitModelEnum(FitModelEnum::xyz_aberrations, -6));
    v(0) = 5;
    EXPECT_THROW(compute::ThetaUpdate(negative, v.view(), v.view(), v.view(), v.view(), v.view(), h.view(), 0.0,
                                      v.view()),
                 std::bad_alloc);
    EXPECT_EQ(v(0), 5);

    const FitParams xy(FitModelEnum(FitModelEnum::xy, 0));
    ArrayND<double, 2> h3(3, 3);
    // A 3 by 3 Hessian for the four parameters of xy fails the shape check, again before any write
    // to v.
    EXPECT_CHECK_FAILS(compute::ThetaUpdate(xy, v.view(), v.view(), v.view(), v.view(), v.view(), h3.view(), 0.0,
                                            v.view()),
                       "Hessian.shape() == shape(NumParams, NumParams)", "compute/theta.cpp", "ThetaUpdate");
    EXPECT_EQ(v(0), 5);
}

TEST(AddMeritOffset, MatchesLogGamma)
{
    FitParams params;
    params.Mx = 3;
    params.My = 2;
    params.Mz = 2;
    for (double varfit : {0.0, 2.5}) {
        SCOPED_TRACE(varfit);
        params.Varfit = varfit;
        ArrayND<double, 3> spot(3, 2, 2);
        // expected accumulates -lgamma(1 + d + Varfit) over all 12 pixels, the amount each merit
        // entry should gain.
        double expected = 0;
        int n = 0;
        spot.for_each([&](double& d) {
            d = n * n * 7.3 + (n % 3 == 0 ? 0 : 0.4);  // 0 up to about 800 counts
            expected -= std::lgamma(1 + d + varfit);
            ++n;
        });
        // Every other entry of a strided merit view; the ones between stay.
        ArrayND<double, 1> merit_storage(6);
        for (int m = 0; m < 6; ++m) merit_storage(m) = 100 * m;
        // Three entries at stride 2 cover storage indices 0, 2 and 4. Indices 1, 3 and 5 must keep
        // 100 m.
        ViewND<double, 1> merit(merit_storage.data(), shape(3), shape(2));
        compute::AddMeritOffset(params, merit, spot.view());
        for (int m = 0; m < 6; ++m) {
            if (m % 2 == 0)
                EXPECT_NEAR(merit_storage(m) - 100 * m, expected, 1e-10 * std::abs(expected));
            else
                EXPECT_EQ(merit_storage(m), 100 * m);
        }
    }
}

TEST(AddMeritOffset, SinglePixelEmptyMeritAndShape)
{
    FitParams params;
    params.Mx = 1;
    params.My = 1;
    params.Mz = 1;
    ArrayND<double, 3> spot(1, 1, 1);
    ArrayND<double, 1> merit(2);
    spot(0, 0, 0) = 3;
    compute::AddMeritOffset(params, merit.view(), spot.view());
    // One pixel of 3 counts gives -lgamma(4) = -ln 6 ≈ -1.7918, and both merit entries receive the
    // same offset.
    EXPECT_NEAR(merit(0), -1.7917594692, 1e-10);
    EXPECT_EQ(merit(1), merit(0));

    spot(0, 0, 0) = 0;
    merit.fill(0);
    compute::AddMeritOffset(params, merit.view(), spot.view());
    // Zero counts give lgamma(1) = 0, so the merit stays at its filled 0.
    EXPECT_NEAR(merit(0), 0, 1e-9);

    ArrayND<double, 1> empty(0);
    // An empty merit view must be accepted without any check failing.
    compute::AddMeritOffset(params, empty.view(), spot.view());

    ArrayND<double, 3> wrong(1, 1, 2);
    merit.fill(1);
    // A spot of the wrong shape fails the check before merit is touched, so merit(0) keeps the 1
    // filled above.
    EXPECT_CHECK_FAILS(compute::AddMeritOffset(params, merit.view(), wrong.view()),
                       "OneSpot.shape() == shape(Mx, My, K)", "compute/theta.cpp", "AddMeritOffset");
    EXPECT_EQ(merit(0), 1);
}
