/*
 * Tests the pupil-matrix code. This covers the pupil grid and aperture from get_xy_pupil, the
 * Zernike functions against closed forms and a long-double factorial sum, and the refusal of bad
 * aberration counts, orders and oversized grids. It also covers the vortex zone function, the
 * Fresnel transmission and wave vectors of the three media, the aberrated matrix and its
 * normalisation matrix, and compute_normalization. Each test builds a PupilMatrix from PupilParams
 * and reads its public arrays, while the free functions are called directly where validation or a
 * raw zone function is checked. update_aberrations is applied to a copy so that the source's
 * unaberrated state can be compared.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "compute/pupil_matrix.h"
#include "support/check_failure.h"

namespace {

using Complex = std::complex<double>;
constexpr double pi = 3.141592653589793;

// Changes only NPupil, so every other field keeps its PupilParams default.
PupilParams small_params(int npupil)
{
    PupilParams params;
    params.NPupil = npupil;
    return params;
}

// Writes only the first orders.size() rows, and any later rows keep their defaults.
void set_orders(PupilParams& params, const std::vector<std::pair<int, int>>& orders)
{
    for (std::size_t k = 0; k < orders.size(); ++k)
        params.AberrationOrders[k] = {static_cast<double>(orders[k].first), static_cast<double>(orders[k].second)};
}

// The factorial form of the radial polynomial, in long double.
long double radial_factorial(int n, int m, long double rho)
{
    m = std::abs(m);
    // Orders with odd n - |m| have a zero radial polynomial.
    if ((n - m) % 2 != 0) return 0.0L;
    long double sum = 0.0L;
    for (int s = 0; s <= (n - m) / 2; ++s) {
        // The standard factorial sum, computed with tgamma in long double so it serves as a
        // reference at high orders. For n = 2, m = 0 it gives 2 rho^2 for s = 0 and -1 for s = 1,
        // which makes 2 rho^2 - 1.
        const long double term = std::tgamma(static_cast<long double>(n - s + 1)) /
                                 (std::tgamma(static_cast<long double>(s + 1)) *
                                  std::tgamma(static_cast<long double>((n + m) / 2 - s + 1)) *
                                  std::tgamma(static_cast<long double>((n - m) / 2 - s + 1)));
        sum += (s % 2 == 0 ? term : -term) * std::pow(rho, static_cast<long double>(n - 2 * s));
    }
    return sum;
}

TEST(PupilGrid, CoordinatesAndApertureFollowTheGridFormula)
{
    ArrayND<double, 2> x(2, 2), y(2, 2), aperture(2, 2);
    // For N = 2 the coordinates are (2i + 1 - N) / N, or -0.5 and 0.5. The first index runs along
    // x and the second along y, and all four points have rho^2 = 0.5 < 1, so all lie inside the
    // aperture.
    get_xy_pupil(2, x.view(), y.view(), aperture.view());
    EXPECT_EQ(x(0, 0), -0.5);
    EXPECT_EQ(x(1, 0), 0.5);
    EXPECT_EQ(y(0, 0), -0.5);
    EXPECT_EQ(y(0, 1), 0.5);
    EXPECT_EQ(x(0, 1), -0.5);
    aperture.for_each([](double a) { EXPECT_EQ(a, 1.0); });

    // The centre of an odd grid is only as symmetric as the formula's rounding.
    ArrayND<double, 2> x3(3, 3), y3(3, 3), a3(3, 3);
    get_xy_pupil(3, x3.view(), y3.view(), a3.view());
    // Mathematically (2 + 1 - 3) / 3 is 0, but the implementation's rounding leaves -2^-53. The
    // test pins that exact value, while the N = 5 centre comes out as exactly 0.
    EXPECT_EQ(x3(1, 1), -std::ldexp(1.0, -53));
    ArrayND<double, 2> x5(5, 5), y5(5, 5), a5(5, 5);
    get_xy_pupil(5, x5.view(), y5.view(), a5.view());
    EXPECT_EQ(x5(2, 2), 0.0);
    EXPECT_EQ(y5(2, 2), 0.0);

    // The loop assumes that default PupilParams give a 56-sample grid.
    PupilMatrix pupil(PupilParams{}, 0);
    int inside = 0;
    for (int i = 0; i < 56; ++i)
        for (int j = 0; j < 56; ++j) {
            const double xi = (2.0 * i + 1.0 - 56.0) / 56.0;
            const double yj = (2.0 * j + 1.0 - 56.0) / 56.0;
            EXPECT_NEAR(pupil.XPupil(i, j), xi, 1e-15);
            EXPECT_NEAR(pupil.YPupil(i, j), yj, 1e-15);
            // The aperture test is strict, so points with rho^2 exactly 1 fall outside.
            EXPECT_EQ(pupil.Aperture(i, j), xi * xi + yj * yj < 1.0 ? 1.0 : 0.0);
            inside += pupil.Aperture(i, j) == 1.0;
        }
    // The inside fraction should approach pi/4, about 0.785, which lies between the two bounds.
    EXPECT_GT(inside, 0.75 * 56 * 56);
    EXPECT_LT(inside, 0.80 * 56 * 56);
}

TEST(PupilZernikes, DefaultOrdersMatchTheirClosedFormsAndNormalisations)
{
    PupilMatrix pupil(small_params(24), 6);
    const double r3 = std::sqrt(3.0), r5 = std::sqrt(5.0), r6 = std::sqrt(6.0), r8 = std::sqrt(8.0);
    // These are the normalisation factors sqrt(n + 1) for m = 0 and sqrt(2(n + 1)) otherwise. For
    // example, (2, -2) gets sqrt(6), (3, 1) gets sqrt(8) and (4, 0) gets sqrt(5).
    const std::array<double, 6> factors = {r6, r3, r6, r8, r8, r5};
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 24; ++j) {
            const double x = pupil.XPupil(i, j), y = pupil.YPupil(i, j);
            const double rho2 = x * x + y * y, rho = std::sqrt(rho2), phi = std::atan2(y, x);
            // (2, -2), (2, 0), (2, 2), (3, -1), (3, 1), (4, 0), over the whole square grid.
            const std::array<double, 6> expected = {
                rho2 * std::sin(2 * phi), 2 * rho2 - 1,
                rho2 * std::cos(2 * phi), (3 * rho2 * rho - 2 * rho) * std::sin(phi),
                (3 * rho2 * rho - 2 * rho) * std::cos(phi), 6 * rho2 * rho2 - 6 * rho2 + 1};
            for (int k = 0; k < 6; ++k) {
                EXPECT_NEAR(pupil.AllZernikes(i, j, k), expected[k], 1e-13);
                // Exact equality requires the normalised functions to be exactly factor times raw,
                // with no separate evaluation.
                EXPECT_EQ(pupil.NormalizedZernikes(i, j, k), factors[k] * pupil.AllZernikes(i, j, k));
            }
        }
}

TEST(PupilZernikes, RecurrencesAgreeWithTheFactorialFormUpToHighOrders)
{
    // Groups of six orders, including odd n - m (zero functions) and the largest |m| of a group.
    const std::vector<std::vector<std::pair<int, int>>> groups = {
        {{0, 0}, {1, 1}, {1, -1}, {5, 1}, {5, -3}, {6, 6}},
        {{8, 0}, {8, 2}, {8, -4}, {7, 7}, {9, -1}, {10, 6}},
        {{12, 0}, {11, 3}, {12, -8}, {3, 0}, {4, 1}, {2, 1}},
    };
    for (const auto& group : groups) {
        PupilParams params = small_params(16);
        set_orders(params, group);
        PupilMatrix pupil(params, 6);
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) {
                const double x = pupil.XPupil(i, j), y = pupil.YPupil(i, j);
                const double rho = std::sqrt(x * x + y * y), phi = std::atan2(y, x);
                for (int k = 0; k < 6; ++k) {
                    const auto [n, m] = group[k];
                    // Matches the convention of cosine for m >= 0 and sine of |m| phi for negative
                    // m.
                    const double angular = m >= 0 ? std::cos(m * phi) : std::sin(-m * phi);
                    const double expected = static_cast<double>(radial_factorial(n, m, rho)) * angular;
                    // The square grid reaches rho = sqrt(2), where R grows like 2^(n/2) rho^n.
                    EXPECT_NEAR(pupil.AllZernikes(i, j, k), expected, 1e-11 * std::pow(2.0, n))
                        << "order (" << n << ", " << m << ") at " << i << ", " << j;
                }
            }
    }
}

TEST(PupilZernikes, InvalidCountsAndOrdersAreRefused)
{
    // Both counts lie outside 0..6, and the message text includes the rejected count.
    for (int count : {-1, 7}) {
        const std::string text = "aberration count out of range 0..6: " + std::to_string(count);
        EXPECT_RUNTIME_ERROR(PupilMatrix(small_params(4), count), text);
    }
    // These orders are refused because |m| exceeds n, n is negative or the value is NaN. The order
    // sits in row 4, so a count of 6 reads it and a count of 4 does not.
    for (auto [n, m] : std::vector<std::pair<double, double>>{{2, 3}, {-1, 0}, {1, -2}, {std::nan(""), 0}}) {
        PupilParams params = small_params(4);
        params.AberrationOrders[4] = {n, m};
        EXPECT_THROW(PupilMatrix(params, 6), std::runtime_error);
        // Rows beyond the count are not read.
        EXPECT_NO_THROW(PupilMatrix(params, 4));
        ArrayND<double, 2> x(4, 4), y(4, 4);
        ArrayND<double, 3> out(4, 4, 6);
        // The free functions check the orders themselves as well as the constructor.
        EXPECT_THROW(get_zernike_functions(params, 6, x, y, out), std::runtime_error);
        EXPECT_THROW(normalize_zernike_functions(params, 6, out, out), std::runtime_error);
    }
    PupilParams params = small_params(4);
    params.AberrationOrders[0] = {2, 3};
    EXPECT_RUNTIME_ERROR(PupilMatrix(params, 1), "invalid Zernike order (2, 3): needs 0 <= |m| <= n");
    // With a count of 0 the invalid row 0 is never read, and the Zernike array has a third extent
    // of 0.
    PupilMatrix none(params, 0);
    EXPECT_EQ(none.AllZernikes.shape(), shape(4, 4, 0));
}

TEST(PupilZernikes, RadialOrdersMustLieBelowTheGridSize)
{
    // Orders that overflowed the int conversion or the table size, and valid but huge ones.
    // Each order printed with every digit it has.
    struct Refused {
        double n;
        double m;
        const char* text;
    };
    const Refused refused[] = {
        {INFINITY, 0, "inf, 0"},           {1e300, 0, "1e+300, 0"},           {1e30, 0, "1e+30, 0"},
        {4294967296.0, 0, "4294967296, 0"}, {2147483647, 0, "2147483647, 0"}, {1073741822, 0, "1073741822, 0"},
        {3000, 3000, "3000, 3000"},         {16, 0, "16, 0"},                 {16.5, -3, "16.5, -3"},
        {16.000000000000004, 0, "16.000000000000004, 0"}};
    // Each order fails both through the constructor and through check_zernike_order with the same
    // text. The text prints the order with all its digits, so an overflowed or truncated value
    // cannot slip under the bound of 16.
    for (const auto& [n, m, orders] : refused) {
        PupilParams params = small_params(16);
        params.AberrationOrders[0] = {n, m};
        const std::string text = std::string("invalid Zernike order (") + orders +
                                 "): a pupil grid of 16 samples per side represents radial orders below 16";
        EXPECT_RUNTIME_ERROR(PupilMatrix(params, 1), text);
        EXPECT_RUNTIME_ERROR(check_zernike_order(n, m, 16), text);
    }
    // Truncated toward zero, as everywhere else: 15.9 is order 15.
    PupilParams params = small_params(16);
    // Both values truncate toward zero, so n = 15 and m = -15 take the sine branch. The factorial
    // sum then has only the s = 0 term, so R is rho^15.
    params.AberrationOrders[0] = {15.9, -15.9};
    const PupilMatrix highest(params, 1);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            const double x = highest.XPupil(i, j), y = highest.YPupil(i, j);
            const double rho = std::sqrt(x * x + y * y), phi = std::atan2(y, x);
            // R_15^15 = rho^15.
            EXPECT_NEAR(highest.AllZernikes(i, j, 0), std::pow(rho, 15) * std::sin(15 * phi), 1e-9);
        }
}

TEST(PupilGrid, AGridWhoseMatricesNoArrayHoldsIsRefusedBeforeAnyAllocation)
{
    // 18919^2 x 6 elements reach 2^31; the 18919 x 18919 grids alone would take 2.9 GB each.
    for (const int n : {18919, 40000, INT32_MAX}) {
        try {
            PupilMatrix pupil(small_params(n), 0);
            // Reached only if construction returns normally, which counts as a failure.
            ADD_FAILURE() << n;
        } catch (const std::bad_alloc& error) {
            EXPECT_EQ(std::string(error.what()), "a pupil grid of " + std::to_string(n) +
                                                     " samples per side: the pupil matrix would need 2^31 or more "
                                                     "elements, more than an array holds (2^31 - 1)");
        }
    }
}

TEST(PupilZoneFunction, VortexPlatesQuantiseAndFlip)
{
    PupilParams params = small_params(5);
    PupilMatrix plain(params, 0);
    // The default DoeType gives an all-zero zone function.
    plain.DoeZoneFun.for_each([](double v) { EXPECT_EQ(v, 0.0); });

    params.DoeType = DoeTypeEnum::vortex;
    params.DoeLevels = 0;
    params.DoeVortexFlip = 0;
    const auto raw = calculate_zonefun(params, plain.XPupil, plain.YPupil);
    // atan2(0, 0) is 0, so the centre gets 0.5.
    EXPECT_EQ(raw(2, 2), 0.5);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            // Because atan2 lies in (-pi, pi], the raw zone value lies in [0, 1), with the
            // negative x axis at 0.
            const double expected = 0.5 - std::atan2(plain.YPupil(i, j), plain.XPupil(i, j)) / (2 * pi);
            EXPECT_DOUBLE_EQ(raw(i, j), expected);
            EXPECT_GE(raw(i, j), 0.0);
            EXPECT_LT(raw(i, j), 1.0);
        }

    params.DoeLevels = 64;
    const auto quantised = calculate_zonefun(params, plain.XPupil, plain.YPupil);
    double maximum = -1.0;
    quantised.for_each([&](double v) {
        // With 64 levels every value is a multiple of 1/64, so v * 64 is an integer.
        EXPECT_EQ(v * 64, std::round(v * 64));
        maximum = std::max(maximum, v);
    });
    params.DoeVortexFlip = 1;
    const auto flipped = calculate_zonefun(params, plain.XPupil, plain.YPupil);
    // Flipping mirrors each quantised value about the largest one.
    iterate_nd(flipped.shape(), [&](const auto& i) { EXPECT_EQ(flipped.evaluate(i), maximum - quantised.evaluate(i)); });
}

TEST(PupilFresnel, MatchedIndicesTransmitExactlyOne)
{
    PupilParams params = small_params(20);
    params.NA = 1.3;
    // With equal indices all three cosines coincide and the Fresnel coefficients are 1, so only
    // the rotation of the field remains.
    params.RefMed = params.RefCov = params.RefImm = params.RefImmNom = 1.45;
    PupilMatrix pupil(params, 0);
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) {
            if (pupil.Aperture(i, j) == 0.0) continue;
            const Complex cm = pupil.CosThetaMed(i, j);
            EXPECT_EQ(cm, pupil.CosThetaCov(i, j));
            EXPECT_EQ(cm, pupil.CosThetaImm(i, j));
            // With Tp = Ts = 1 the base matrix is the bare rotation of the field.
            const double phi = std::atan2(pupil.YPupil(i, j), pupil.XPupil(i, j));
            const double c = std::cos(phi), s = std::sin(phi);
            const Complex sm = std::sqrt(1.0 - cm * cm);
            EXPECT_EQ(pupil.BasePupilMatrix(i, j, 0, 0), c * c * cm + s * s);
            EXPECT_EQ(pupil.BasePupilMatrix(i, j, 1, 1), s * s * cm + c * c);
            EXPECT_EQ(pupil.BasePupilMatrix(i, j, 0, 1), c * s * (cm - 1.0));
            EXPECT_EQ(pupil.BasePupilMatrix(i, j, 0, 2), -c * sm);
            EXPECT_EQ(pupil.BasePupilMatrix(i, j, 1, 2), -s * sm);
        }
}

TEST(PupilFresnel, TransmissionAgreesWithTheClosedFormsOfTheInterfaces)
{
    // Default indices (1.33 | 1.52 | 1.52): at a radial point (phi = 0) the (0, 0) element is
    // Tp cos(theta_med) and (1, 1) is Ts.
    PupilParams params = small_params(21);
    params.NA = 1.2;
    PupilMatrix pupil(params, 0);
    // For N = 21, i = 15 gives x = 10/21 and j = 10 gives y = 0, which the assertion below pins.
    const int i = 15, j = 10; // y = 0, x > 0
    ASSERT_EQ(pupil.YPupil(i, j), 0.0);
    const double sin_med = params.NA * pupil.XPupil(i, j) / params.RefMed;
    const double cos_med = std::sqrt(1 - sin_med * sin_med);
    const double sin_cov = params.NA * pupil.XPupil(i, j) / params.RefCov;
    const double cos_cov = std::sqrt(1 - sin_cov * sin_cov);
    // These are the closed forms the test checks against, with Ts and Tp written with the cover
    // cosine as the second term in opposite orders.
    const double ts = 2 * 1.33 * cos_med / (1.33 * cos_med + 1.52 * cos_cov);
    const double tp = 2 * 1.33 * cos_med / (1.33 * cos_cov + 1.52 * cos_med);
    EXPECT_NEAR(pupil.BasePupilMatrix(i, j, 0, 0).real(), tp * cos_med, 1e-14);
    EXPECT_NEAR(pupil.BasePupilMatrix(i, j, 1, 1).real(), ts, 1e-14);
    EXPECT_NEAR(pupil.BasePupilMatrix(i, j, 0, 2).real(), -tp * sin_med, 1e-14);
    EXPECT_NEAR(std::abs(pupil.BasePupilMatrix(i, j, 0, 1)), 0.0, 1e-15);
    // The amplitude factor is sqrt(cos_cov) / (1.33 cos_med) at this point.
    EXPECT_NEAR(pupil.Amplitude(i, j).real(), std::sqrt(cos_cov) / (1.33 * cos_med), 1e-14);
}

TEST(PupilFresnel, BeyondTheCriticalAngleTheMediumCosineIsConjugated)
{
    PupilParams params = small_params(30);
    params.NA = 1.45;
    PupilMatrix pupil(params, 0);
    int supercritical = 0;
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 30; ++j) {
            const double x = pupil.XPupil(i, j), y = pupil.YPupil(i, j);
            // h is 1 - sin^2 of the medium angle, so h < 0 marks points past the critical angle of
            // the 1.33 medium, reachable because NA 1.45 exceeds 1.33.
            const double s = 1.45 * 1.45 * (x * x + y * y);
            const double h = 1.0 - s / (1.33 * 1.33);
            if (h >= 0.0 || pupil.Aperture(i, j) == 0.0) continue;
            ++supercritical;
            // Past the critical angle the cosine is purely imaginary with a negative sign. Its
            // real part must equal sqrt(-h) cos(pi/2) exactly, a rounding-sized value rather than
            // 0.
            EXPECT_EQ(pupil.CosThetaMed(i, j).imag(), -std::sqrt(-h));
            EXPECT_EQ(pupil.CosThetaMed(i, j).real(), std::sqrt(-h) * std::cos(pi / 2));
            EXPECT_GT(pupil.CosThetaImm(i, j).real(), 0.0);
            EXPECT_EQ(pupil.CosThetaImm(i, j).imag(), 0.0);
            EXPECT_GT(pupil.CosThetaCov(i, j).real(), 0.0);
        }
    EXPECT_GT(supercritical, 0);
    // Outside the aperture on the corners even the cover glass is beyond its critical angle.
    EXPECT_GT(pupil.CosThetaCov(0, 0).imag(), 0.0);
    EXPECT_LT(pupil.CosThetaMed(0, 0).imag(), 0.0);
}

TEST(PupilWaveVector, LengthsAreTheWavenumbersOfTheMedia)
{
    PupilMatrix pupil(small_params(18), 0);
    const double k0 = 2 * pi / 550.0;
    for (int i = 0; i < 18; ++i)
        for (int j = 0; j < 18; ++j) {
            if (pupil.Aperture(i, j) == 0.0) continue;
            const Complex kx = pupil.WaveVector(i, j, 0), ky = pupil.WaveVector(i, j, 1);
            const Complex kz = pupil.WaveVector(i, j, 2), kz_imm = pupil.WaveVectorZImm(i, j);
            EXPECT_EQ(kx, Complex(1.33 * 2 * pi / 550.0 * pupil.XPupil(i, j), 0.0));
            EXPECT_EQ(ky.imag(), 0.0);
            const double transverse = std::norm(kx) + std::norm(ky);
            // The transverse components plus the axial one must give (k0 n)^2, with 1.33 for
            // WaveVector and 1.52 for WaveVectorZImm.
            EXPECT_NEAR(transverse + std::norm(kz), std::pow(k0 * 1.33, 2), 1e-15);
            EXPECT_NEAR(transverse + std::norm(kz_imm), std::pow(k0 * 1.52, 2), 1e-15);
        }
}

// Sum of Re(P(r, k) conj(P(r, l))) over the grid, straight from the matrix.
std::array<std::array<double, 3>, 3> direct_normalization(const PupilMatrix& pupil)
{
    std::array<std::array<double, 3>, 3> n{};
    const int N = pupil.XPupil.size(0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            for (int r = 0; r < 2; ++r)
                for (int k = 0; k < 3; ++k)
                    for (int l = 0; l < 3; ++l)
                        n[k][l] += std::real(pupil.AberratedPupilMatrix(i, j, r, k) *
                                             std::conj(pupil.AberratedPupilMatrix(i, j, r, l)));
    return n;
}

TEST(PupilAberrations, UnaberratedPupilIsTheBaseMatrixTimesTheAmplitude)
{
    // With six aberrations whose coefficients default to zero, the aberrated matrix must equal
    // base times amplitude exactly.
    PupilMatrix pupil(PupilParams{}, 6);
    iterate_nd(pupil.BasePupilMatrix.shape(), [&](const auto& i) {
        EXPECT_EQ(pupil.AberratedPupilMatrix.evaluate(i), pupil.BasePupilMatrix.evaluate(i) * pupil.Amplitude(i[0], i[1]));
    });
    const auto expected = direct_normalization(pupil);
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) {
            // The matrix must be exactly symmetric, and each entry must match the direct sum
            // within a tolerance relative to the (0, 0) entry.
            EXPECT_EQ(pupil.NormalizationMatrix[k][l], pupil.NormalizationMatrix[l][k]);
            EXPECT_NEAR(pupil.NormalizationMatrix[k][l], expected[k][l], 1e-12 * expected[0][0]);
        }
    // The transverse dipoles see the same pupil; the cross terms cancel by symmetry.
    EXPECT_NEAR(pupil.NormalizationMatrix[0][0], pupil.NormalizationMatrix[1][1], 1e-10 * expected[0][0]);
    EXPECT_NEAR(pupil.NormalizationMatrix[0][1], 0.0, 1e-10 * expected[0][0]);
    EXPECT_GT(pupil.NormalizationMatrix[2][2], 0.0);
}

TEST(PupilAberrations, CoefficientsAddTheNormalisedWavefrontInsideTheAperture)
{
    PupilMatrix pupil(small_params(32), 6);
    // Entries 1 and 4 weight the default orders (2, 0) and (3, 1), whose normalisation factors are
    // sqrt(3) and sqrt(8) in W below.
    const std::array<double, 6> coefficients = {0.0, 40.0, 0.0, 0.0, -25.0, 0.0}; // (2, 0) and (3, 1), nm
    PupilMatrix copy(pupil);
    copy.update_aberrations(coefficients.data());
    const double k0 = 2 * pi / 550.0;
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) {
            const double x = copy.XPupil(i, j), y = copy.YPupil(i, j);
            const double rho2 = x * x + y * y, rho = std::sqrt(rho2), phi = std::atan2(y, x);
            const double W = std::sqrt(3.0) * (2 * rho2 - 1) * 40.0 +
                             std::sqrt(8.0) * (3 * rho2 * rho - 2 * rho) * std::cos(phi) * -25.0;
            // The phase is applied only inside the aperture, and outside it the expected factor is
            // 1.
            const Complex phase = copy.Aperture(i, j) == 1.0 ? std::polar(1.0, k0 * W) : Complex(1.0);
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 3; ++c) {
                    const Complex expected = copy.BasePupilMatrix(i, j, r, c) * copy.Amplitude(i, j) * phase;
                    EXPECT_NEAR(std::abs(copy.AberratedPupilMatrix(i, j, r, c) - expected), 0.0, 1e-12);
                    // The source keeps its unaberrated state.
                    EXPECT_EQ(pupil.AberratedPupilMatrix(i, j, r, c),
                              pupil.BasePupilMatrix(i, j, r, c) * pupil.Amplitude(i, j));
                }
        }
    // The copy owns its own buffer, so updating it cannot change the source.
    EXPECT_NE(copy.AberratedPupilMatrix.data(), pupil.AberratedPupilMatrix.data());
    // A pure phase leaves the aperture sums of |P|^2 (the trace) in place.
    const double trace0 = pupil.NormalizationMatrix[0][0] + pupil.NormalizationMatrix[1][1] + pupil.NormalizationMatrix[2][2];
    const double trace1 = copy.NormalizationMatrix[0][0] + copy.NormalizationMatrix[1][1] + copy.NormalizationMatrix[2][2];
    EXPECT_NEAR(trace1, trace0, 1e-12 * trace0);
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) EXPECT_EQ(copy.NormalizationMatrix[k][l], copy.NormalizationMatrix[l][k]);
}

TEST(PupilAberrations, VortexPlateAddsOnlyTheFractionalZoneValue)
{
    // On a 32-point grid the points next to the negative x axis round to zone 0 and, flipped, to 1.
    PupilParams params = small_params(32);
    params.DoeType = DoeTypeEnum::vortex;
    PupilMatrix pupil(params, 0);
    const double k0 = 2 * pi / 550.0;
    bool has_unit_zone = false;
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) {
            // Only the fractional part of the zone value times 593 enters the expected path, so a
            // zone value of 1.0 adds no phase.
            const double v = pupil.DoeZoneFun(i, j);
            has_unit_zone = has_unit_zone || v == 1.0;
            const double W = (v - std::floor(v)) * 593.0;
            // The aperture factor removes the phase outside the pupil.
            const Complex phase = std::polar(1.0, k0 * pupil.Aperture(i, j) * W);
            const Complex expected = pupil.BasePupilMatrix(i, j, 0, 0) * (phase * pupil.Amplitude(i, j));
            EXPECT_NEAR(std::abs(pupil.AberratedPupilMatrix(i, j, 0, 0) - expected), 0.0, 1e-14);
            if (v == 1.0) {
                EXPECT_EQ(pupil.AberratedPupilMatrix(i, j, 0, 0),
                          pupil.BasePupilMatrix(i, j, 0, 0) * pupil.Amplitude(i, j));
            }
        }
    EXPECT_TRUE(has_unit_zone);
}

TEST(PupilNormalization, DipoleOrientationsPickTheMatrixEntries)
{
    PupilParams params;
    PupilMatrix pupil(params, 0);
    const double cell = (2 * 1.33 / 550.0) / 56;
    // The test expects both results to be the matrix entries scaled by this S, which is built from
    // a cell size of (2 * 1.33 / 550) / 56.
    const double S = cell * cell / (80.0 * 80.0);
    double free_normalization = 0, fixed_normalization = 0;
    // With theta 0 the dipole lies along z, so the value 0.7 for the other angle has no effect and
    // the fixed result picks N[2][2]. The free result is a third of the trace.
    pupil.compute_normalization(0.0, 0.7, free_normalization, fixed_normalization);
    const auto& N = pupil.NormalizationMatrix;
    EXPECT_EQ(fixed_normalization, S * N[2][2]);
    EXPECT_DOUBLE_EQ(free_normalization, S * (N[0][0] + N[1][1] + N[2][2]) / 3);
    pupil.compute_normalization(pi / 2, 0.0, free_normalization, fixed_normalization);
    // theta = pi/2 and phi = 0 point the dipole along x, which picks N[0][0].
    EXPECT_NEAR(fixed_normalization, S * N[0][0], 1e-14 * S * N[0][0]);
    // Averaging the fixed dipole over three orthogonal axes gives the free one.
    double fx = 0, fy = 0, fz = 0, unused = 0;
    pupil.compute_normalization(pi / 2, 0.0, unused, fx);
    pupil.compute_normalization(pi / 2, pi / 2, unused, fy);
    pupil.compute_normalization(0.0, 0.0, unused, fz);
    EXPECT_NEAR((fx + fy + fz) / 3, free_normalization, 1e-13 * free_normalization);
}

} // namespace
