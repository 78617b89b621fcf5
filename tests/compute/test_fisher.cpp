/*
 * Checks compute::getFisherCRLB against a Fisher matrix summed and inverted independently with
 * Eigen, and checks compute::getFitError against chi-square, likelihood-ratio and squared-sum
 * figures written out in the test. Store keeps expected counts and derivatives configuration-major
 * and hands them over through views whose shapes and strides are reversed. The functions therefore
 * index (Mx, My, K, …, Ncfg) without any data being copied. The cases cover well-conditioned spots
 * with and without read noise, a parameter with no influence, the weight floor for non-positive
 * variances, and shape checks that must leave the outputs unwritten.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "Parameters.h"
#include "array/container.h"
#include "compute/fisher.h"
#include "support/check_failure.h"

namespace {

// Serves as the regularisation added to the Fisher diagonal, as the floor that replaces a
// non-positive pixel variance, and as the value getFitError puts in place of a negative mu.
constexpr double eps = 1000 * DBL_EPSILON;

// Expected counts and derivatives stored configuration-major, as (Ncfg, numparams, K, My, Mx),
// and handed over through permuted views of extents (Mx, My, K, numparams, Ncfg).
struct Store {
    // P is the parameter count and Ncfg the number of configurations, each fitted independently.
    int Mx, My, K, P, Ncfg;
    ArrayND<double, 4> mu;       // (Ncfg, K, My, Mx)
    ArrayND<double, 5> dmu;      // (Ncfg, P, K, My, Mx)

    Store(int Mx, int My, int K, int P, int Ncfg)
        : Mx(Mx), My(My), K(K), P(P), Ncfg(Ncfg), mu(Ncfg, K, My, Mx), dmu(Ncfg, P, K, My, Mx)
    {
    }

    // Reversing both the extents and the strides makes view element (i, j, k, c) address mu(c, k,
    // j, i). The view points into mu and is valid only while the Store lives.
    ViewND<const double, 4> mu_view() const
    {
        const auto s = mu.strides();
        return {mu.data(), shape(Mx, My, K, Ncfg), shape(s[3], s[2], s[1], s[0])};
    }
    // Same reversal for five axes, so view element (i, j, k, p, c) addresses dmu(c, p, k, j, i).
    ViewND<const double, 5> dmu_view() const
    {
        const auto s = dmu.strides();
        return {dmu.data(), shape(Mx, My, K, P, Ncfg), shape(s[4], s[3], s[2], s[1], s[0])};
    }
};

// An isotropic Gaussian spot of `photons` on `background` per pixel, width growing with the
// slice; theta = (x, y, photons, background) in pixel units, derivatives analytic.
void gaussian_spot(Store& store, int c, double x0, double y0, double photons, double background)
{
    for (int k = 0; k < store.K; ++k) {
        // The width grows with the slice (1.2 at k = 0, 1.5 at k = 1), so the slices are not
        // copies and each one adds information.
        const double sigma = 1.2 + 0.3 * k;
        for (int j = 0; j < store.My; ++j)
            for (int i = 0; i < store.Mx; ++i) {
                // Offsets are taken from the window centre. For Mx = 7 the centre is index 3, so
                // with x0 = 0.3 pixel 3 has dx = -0.3.
                const double dx = i - (store.Mx - 1) / 2.0 - x0;
                const double dy = j - (store.My - 1) / 2.0 - y0;
                const double g = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)) / (2 * M_PI * sigma * sigma);
                store.mu(c, k, j, i) = background + photons * g;
                // dx falls as x0 rises, so the derivative of g with respect to x0 is g·dx/σ². The
                // same holds for y.
                store.dmu(c, 0, k, j, i) = photons * g * dx / (sigma * sigma);
                store.dmu(c, 1, k, j, i) = photons * g * dy / (sigma * sigma);
                // mu is linear in photons and background, so their derivatives are g and 1.
                store.dmu(c, 2, k, j, i) = g;
                store.dmu(c, 3, k, j, i) = 1;
            }
    }
}

// Bounds from the Fisher matrix summed straight from the storage and inverted by full-pivot LU.
Eigen::VectorXd reference_bounds(const Store& store, int c, double read_noise_variance)
{
    Eigen::MatrixXd F = Eigen::MatrixXd::Zero(store.P, store.P);
    for (int k = 0; k < store.K; ++k)
        for (int j = 0; j < store.My; ++j)
            for (int i = 0; i < store.Mx; ++i) {
                // The weight is the inverse of the pixel variance, Poisson mu plus read-noise
                // variance. This reference has no floor, so it is used only where mu + rnv stays
                // positive.
                const double w = 1 / (store.mu(c, k, j, i) + read_noise_variance);
                for (int p = 0; p < store.P; ++p)
                    for (int q = 0; q < store.P; ++q)
                        F(p, q) += w * store.dmu(c, p, k, j, i) * store.dmu(c, q, k, j, i);
            }
    // Uses the same diagonal eps that WeightsWithReadNoiseAndFloor attributes to getFisherCRLB.
    // Without it the two sides would disagree beyond the 1e-9 relative tolerance on weakly
    // determined parameters.
    F.diagonal().array() += eps;
    // Each bound is the square root of a diagonal entry of the inverse Fisher matrix.
    return F.fullPivLu().inverse().diagonal().array().sqrt();
}

FitParams params_for(int Mx, int My, int K)
{
    FitParams params(FitModelEnum(FitModelEnum::xy, 0));
    params.Mx = Mx;
    params.My = My;
    // Mz carries the slice count K that Store uses.
    params.Mz = K;
    return params;
}

} // namespace

TEST(FisherCRLB, GaussianSpotMatchesIndependentInverse)
{
    // The extents are 7×7 pixels, 2 slices, 4 parameters and 2 configurations. Each configuration
    // gets its own spot, so a mix-up between columns would show.
    Store store(7, 7, 2, 4, 2);
    gaussian_spot(store, 0, 0.3, -0.4, 2000, 10);
    gaussian_spot(store, 1, -1.1, 0.6, 500, 2);
    FitParams params = params_for(7, 7, 2);
    // A read-noise variance of 4 changes every weight from 1/mu to 1/(mu + 4).
    for (double rnv : {0.0, 4.0}) {
        SCOPED_TRACE(rnv);
        params.ReadNoiseVariance = rnv;
        ArrayND<double, 2> crlb(4, 2);
        // The trailing default-constructed 1-D view is passed the same way in every test.
        compute::getFisherCRLB(params, store.mu_view(), store.dmu_view(), crlb.view(), ViewND<double, 1>());
        for (int c = 0; c < 2; ++c) {
            const Eigen::VectorXd expected = reference_bounds(store, c, rnv);
            for (int p = 0; p < 4; ++p) EXPECT_NEAR(crlb(p, c), expected[p], 1e-9 * expected[p]) << p << " " << c;
        }
    }
}

TEST(FisherCRLB, InsensitiveParameterGivesNaNColumn)
{
    Store store(7, 7, 1, 4, 2);
    gaussian_spot(store, 0, 0.3, -0.4, 2000, 10);
    // Configuration 1 is given a brighter spot, and then its background derivative is zeroed
    // everywhere. Its Fisher matrix thus has a zero row and column, apart from eps on the
    // diagonal.
    gaussian_spot(store, 1, 0.3, -0.4, 1e4, 1);
    for (int j = 0; j < 7; ++j)
        for (int i = 0; i < 7; ++i) store.dmu(1, 3, 0, j, i) = 0;  // background without influence
    ArrayND<double, 2> crlb(4, 2);
    compute::getFisherCRLB(params_for(7, 7, 1), store.mu_view(), store.dmu_view(), crlb.view(), ViewND<double, 1>());
    const Eigen::VectorXd expected = reference_bounds(store, 0, 0);
    for (int p = 0; p < 4; ++p) {
        EXPECT_NEAR(crlb(p, 0), expected[p], 1e-9 * expected[p]);
        // The whole column of the degenerate configuration is expected to be NaN, not only the
        // background entry, while configuration 0 must still match its reference.
        EXPECT_TRUE(std::isnan(crlb(p, 1))) << p;
    }
}

TEST(FisherCRLB, WeightsWithReadNoiseAndFloor)
{
    // Each pixel informs one parameter only, so the bounds are 1/sqrt(w·a² + eps).
    Store store(2, 2, 1, 4, 1);
    // With read-noise variance 1 the variances are 5, 0, -2 and 1.5. The two non-positive ones
    // fall back to eps, which gives the weights listed below.
    const double mu[4] = {4, -1, -3, 0.5};
    const double a[4] = {2, 1, 1, 3};
    for (int p = 0; p < 4; ++p) {
        // Pixel (j = p % 2, i = p / 2) is the only place parameter p has a derivative, so the
        // Fisher matrix is diagonal. For p = 0 the bound is 1/sqrt(4/5 + eps) ≈ 1.118.
        store.mu(0, 0, p % 2, p / 2) = mu[p];
        store.dmu(0, p, 0, p % 2, p / 2) = a[p];
    }
    FitParams params = params_for(2, 2, 1);
    params.ReadNoiseVariance = 1;
    ArrayND<double, 2> crlb(4, 1);
    compute::getFisherCRLB(params, store.mu_view(), store.dmu_view(), crlb.view(), ViewND<double, 1>());
    const double w[4] = {1 / 5.0, 1 / eps, 1 / eps, 1 / 1.5};
    for (int p = 0; p < 4; ++p) {
        const double expected = std::sqrt(1 / (w[p] * a[p] * a[p] + eps));
        EXPECT_NEAR(crlb(p, 0), expected, 1e-12 * expected) << p;
    }
}

TEST(FitError, SumsAndClampOfMu)
{
    const FitParams params = params_for(3, 2, 1);
    ArrayND<double, 4> mu(3, 2, 1, 2);
    ArrayND<double, 4> data(3, 2, 1, 2);
    const double m0[6] = {5, 7, 2, 9, 4, 3};
    const double d0[6] = {6, 5, 0, 11, -1, 3};  // d <= 0 keeps only m - d in the likelihood ratio
    const double m1[6] = {-2, 0, 1, 2, 3, 4};
    double chi = 0, L = 0, S = 0;
    for (int n = 0; n < 6; ++n) {
        mu(n / 2, n % 2, 0, 0) = m0[n];
        data(n / 2, n % 2, 0, 0) = d0[n];
        mu(n / 2, n % 2, 0, 1) = m1[n];
        data(n / 2, n % 2, 0, 1) = 1;
        // Chi-square with the model as the variance, averaged below over the 6 pixels.
        chi += (m0[n] - d0[n]) * (m0[n] - d0[n]) / m0[n];
        L += d0[n] > 0 ? (m0[n] - d0[n]) + d0[n] * std::log(d0[n] / m0[n]) : m0[n] - d0[n];
        S += m0[n] - d0[n];
    }
    ArrayND<double, 2> error(3, 2);
    compute::getFitError(params, mu.view(), data.view(), error.view());
    // Row 0 of the error holds chi/n, row 1 holds 2L/n and row 2 holds S²/n, each for one
    // configuration with n = 6 pixels.
    EXPECT_NEAR(error(0, 0), chi / 6, 1e-14);
    EXPECT_NEAR(error(1, 0), 2 * L / 6, 1e-14);
    EXPECT_NEAR(error(2, 0), S * S / 6, 1e-14);

    // getFitError writes through the mu view. The negative mu -2 is replaced by eps, while 0 and
    // positive values stay as they are.
    EXPECT_EQ(mu(0, 0, 0, 1), eps);
    EXPECT_EQ(mu(0, 1, 0, 1), 0);
    EXPECT_EQ(mu(1, 0, 0, 1), 1);
    // The squared-sum error uses the replaced values, which is why the first term is eps - 1
    // rather than -3.
    const double S1 = (eps - 1) + (0 - 1) + 0 + 1 + 2 + 3;
    EXPECT_NEAR(error(2, 1), S1 * S1 / 6, 1e-14);
}

TEST(FisherCRLB, ShapeChecks)
{
    const FitParams params = params_for(3, 2, 1);
    ArrayND<double, 4> mu(3, 2, 1, 2), wrong_mu(3, 2, 2, 2);
    ArrayND<double, 5> dmu(3, 2, 1, 4, 2), wrong_dmu(3, 2, 1, 4, 3);
    ArrayND<double, 2> crlb(4, 2), wrong_crlb(5, 2), error(3, 2), wrong_error(3, 1);
    // The -1 fill lets the final maximum checks show that no failed call wrote into crlb or error.
    crlb.fill(-1);
    error.fill(-1);
    const ViewND<double, 1> none;
    EXPECT_CHECK_FAILS(compute::getFisherCRLB(params, wrong_mu.view(), dmu.view(), crlb.view(), none),
                       "muStore.shape() == shape(Mx, My, K, Ncfg)", "compute/fisher.cpp", "getFisherCRLB");
    EXPECT_CHECK_FAILS(compute::getFisherCRLB(params, mu.view(), wrong_dmu.view(), crlb.view(), none),
                       "dmudthetaStore.shape() == shape(Mx, My, K, numparams, Ncfg)", "compute/fisher.cpp",
                       "getFisherCRLB");
    EXPECT_CHECK_FAILS(compute::getFisherCRLB(params, mu.view(), dmu.view(), wrong_crlb.view(), none),
                       "CRLB.shape() == shape(numparams, Ncfg)", "compute/fisher.cpp", "getFisherCRLB");
    // getFitError checks both images against (Mx, My, Mz, Ncfg) and the error against (3, Ncfg).
    EXPECT_CHECK_FAILS(compute::getFitError(params, wrong_mu.view(), mu.view(), error.view()),
                       "mu.shape() == shape(Mx, My, Mz, Ncfg)", "compute/fisher.cpp", "getFitError");
    EXPECT_CHECK_FAILS(compute::getFitError(params, mu.view(), wrong_mu.view(), error.view()),
                       "AllSpots.shape() == shape(Mx, My, Mz, Ncfg)", "compute/fisher.cpp", "getFitError");
    EXPECT_CHECK_FAILS(compute::getFitError(params, mu.view(), mu.view(), wrong_error.view()),
                       "FitError.shape() == shape(3, Ncfg)", "compute/fisher.cpp", "getFitError");
    EXPECT_EQ(crlb.maximum(-2), -1);
    EXPECT_EQ(error.maximum(-2), -1);
}
