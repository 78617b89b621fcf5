/*
 * Tests compute_xy_gamma_legendre, which expands each aberration mode over normalized positions xn
 * and yn, using Legendre polynomials weighted by at least 13 gamma values. It writes one
 * coefficient per position and mode into coeffs. The helper expected writes that expansion in
 * closed form for the six modes the terms name, so coefficients can be compared at any point.
 * Further tests check the term table, the order in which a missing mode is reported, and that
 * refused arguments leave coeffs unchanged. They also check the Legendre helpers get and get2D
 * against closed forms and their argument checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "array/container.h"
#include "compute/legendre_polynomials.h"
#include "compute/zernike_coefficients.h"
#include "support/check_failure.h"

namespace zc = compute::zernike_coefficients;
namespace lp = compute::legendre_polynomials;
using zc::Aberration;

namespace {

// File and function names that the expected check failures must report.
constexpr const char* source = "compute/zernike_coefficients.cpp";
constexpr const char* function = "compute_xy_gamma_legendre";

ArrayND<double, 1> values(std::initializer_list<double> list)
{
    ArrayND<double, 1> result(static_cast<int>(list.size()));
    int k = 0;
    for (double v : list) result(k++) = v;
    return result;
}

ArrayND<Aberration, 1> modes(std::initializer_list<std::pair<int, int>> list)
{
    ArrayND<Aberration, 1> result(static_cast<int>(list.size()));
    int k = 0;
    // The third field is 99. No expected value reads it, so results depend only on the (n, m)
    // pair.
    for (auto [n, m] : list) result(k++) = Aberration{n, m, 99.0};
    return result;
}

// gamma g = g + 1, so that every group is distinguishable.
ArrayND<double, 1> gammas_1_to_13()
{
    ArrayND<double, 1> gammas(13);
    for (int g = 0; g < 13; ++g) gammas(g) = g + 1.0;
    return gammas;
}

// Legendre P1 and P2, the only orders the closed forms need.
double p1(double x) { return x; }
double p2(double x) { return (3.0 * x * x - 1.0) / 2.0; }

// The expansion of the six modes in closed form.
double expected(int n, int m, double x, double y, const ArrayND<double, 1>& g)
{
    const double r3 = std::sqrt(3.0);
    const double r5 = std::sqrt(5.0);
    // Each mode reads its own gammas: (2,0) uses gammas 0 to 3, (2,±2) share 4 to 8, (3,±1) share
    // 9 to 11, and (4,0) has 12 alone. Modes no term names give 0.
    if (n == 2 && m == 0) return g(0) + r3 * g(1) * p1(x) + r3 * g(2) * p1(y) + r5 * g(3) * (p2(x) + p2(y));
    if (n == 2 && m == 2) return g(4) + r3 * g(6) * p1(x) - r3 * g(7) * p1(y) + g(8) * (p2(x) - p2(y));
    if (n == 2 && m == -2) return g(5) + r3 * g(6) * p1(y) + r3 * g(7) * p1(x) + 3.0 * g(8) * p1(x) * p1(y);
    if (n == 3 && m == 1) return g(9) + r3 * g(11) * p1(x);
    if (n == 3 && m == -1) return g(10) + r3 * g(11) * p1(y);
    if (n == 4 && m == 0) return g(12);
    return 0.0;
}

// All six named modes once each, in a different order from the gamma groups.
const ArrayND<Aberration, 1> all_modes = modes({{2, -2}, {2, 0}, {2, 2}, {3, -1}, {3, 1}, {4, 0}});

} // namespace

TEST(ZernikeCoefficients, TermTable)
{
    // 13 gamma groups hold 19 terms between them, and the order table has one column per term.
    EXPECT_EQ(zc::num_nat_gammas(), 13);
    int terms = 0;
    for (const auto& group : zc::nat_gammas) terms += static_cast<int>(group.size());
    EXPECT_EQ(terms, 19);
    EXPECT_TRUE(zc::legendre_order_table().shape() == shape(2, 19));
}

TEST(ZernikeCoefficients, MatchesTheExpansionOverTheField)
{
    // Shuffled modes, a mode no term names and a repeated mode, which stays zero.
    const auto aberrations = modes({{3, 1}, {2, 2}, {3, 3}, {4, 0}, {2, -2}, {2, 0}, {3, -1}, {2, 0}});
    // The positions are the centre, the four edge midpoints, two opposite corners and one interior
    // point.
    const auto xn = values({0.0, 1.0, -1.0, 0.0, 0.0, 1.0, -1.0, 0.3});
    const auto yn = values({0.0, 0.0, 0.0, 1.0, -1.0, -1.0, 1.0, -0.7});
    const auto gammas = gammas_1_to_13();
    ArrayND<double, 2> coeffs(xn.size(0), aberrations.size(0));
    // Filling with -5 shows that every entry is written, including the repeated mode's, which must
    // become 0.
    coeffs.fill(-5.0);
    zc::compute_xy_gamma_legendre(xn, yn, gammas, aberrations, coeffs.view());

    for (int p = 0; p < xn.size(0); ++p) {
        for (int a = 0; a < aberrations.size(0); ++a) {
            // Index 7 is the second (2,0). Only the first occurrence receives the expansion.
            const bool repeated = a == 7;
            const double want = repeated ? 0.0
                                         : expected(aberrations(a).radial_order, aberrations(a).azimuthal_order,
                                                    xn(p), yn(p), gammas);
            EXPECT_NEAR(coeffs(p, a), want, 1e-12 * (1.0 + std::abs(want)))
                << "position " << p << ", mode " << a;
        }
    }
    // The centre and an edge written out.
    EXPECT_NEAR(coeffs(0, 5), 1.0 - std::sqrt(5.0) * 4.0, 1e-12);
    // At (1, 0), mode (2,2) is 5 + √3 · 7 · P1(1) + 9 · (P2(1) - P2(0)) = 5 + 7√3 + 9 · (1 + 0.5).
    EXPECT_NEAR(coeffs(1, 1), 5.0 + std::sqrt(3.0) * 7.0 + 9.0 * 1.5, 1e-12);
    // Mode (2,-2) at (1, 0) keeps 6 + √3 · 8 · P1(1). Its y and xy terms vanish with y = 0.
    EXPECT_NEAR(coeffs(1, 4), 6.0 + std::sqrt(3.0) * 8.0, 1e-12);
}

TEST(ZernikeCoefficients, ExtraGammasAreIgnored)
{
    // A 14th gamma of 1e6 would dominate any coefficient that read it.
    const auto gammas = values({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1e6});
    const auto xn = values({0.4});
    const auto yn = values({-0.2});
    ArrayND<double, 2> coeffs(1, 6);
    zc::compute_xy_gamma_legendre(xn, yn, gammas, all_modes, coeffs.view());
    for (int a = 0; a < 6; ++a)
        EXPECT_NEAR(coeffs(0, a), expected(all_modes(a).radial_order, all_modes(a).azimuthal_order, 0.4, -0.2, gammas),
                    1e-12);
}

TEST(ZernikeCoefficients, MissingModeIsReportedInGroupOrder)
{
    struct Case {
        std::vector<std::pair<int, int>> present;
        const char* reported;
    };
    // Modes are looked up group by group, so the reported mode is the first absent one in group
    // order. With none present that is (2,0), which group 0 needs.
    const std::vector<Case> cases = {
        {{{2, -2}, {2, 2}, {3, -1}, {3, 1}, {4, 0}}, "(2,0)"},
        {{{2, -2}, {2, 0}, {2, 2}, {3, -1}, {3, 1}}, "(4,0)"},
        // (2, -2) is first needed by group 5, (3, -1) only by group 10.
        {{{2, 0}, {2, 2}, {3, 1}, {4, 0}}, "(2,-2)"},
        {{{2, 0}, {2, 2}, {2, -2}, {3, 1}, {4, 0}}, "(3,-1)"},
        {{}, "(2,0)"},
    };
    const auto gammas = gammas_1_to_13();
    for (const Case& c : cases) {
        ArrayND<Aberration, 1> aberrations(static_cast<int>(c.present.size()));
        for (int a = 0; a < aberrations.size(0); ++a)
            aberrations(a) = Aberration{c.present[a].first, c.present[a].second, 0.0};
        const std::string message = std::string("Could not find aberration for Zernike (n,m)=") + c.reported;
        // The error must come even with no positions to evaluate.
        for (int positions : {2, 0}) {
            ArrayND<double, 1> xn(positions);
            ArrayND<double, 1> yn(positions);
            ArrayND<double, 2> coeffs(positions, aberrations.size(0));
            try {
                zc::compute_xy_gamma_legendre(xn, yn, gammas, aberrations, coeffs.view());
                // Reached only if nothing was thrown. The catch then compares the message exactly.
                ADD_FAILURE() << "expected " << message;
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), message);
            }
        }
    }
}

TEST(ZernikeCoefficients, NoPositions)
{
    ArrayND<double, 1> xn(0);
    ArrayND<double, 1> yn(0);
    ArrayND<double, 2> coeffs(0, 6);
    // Zero positions with a 0 by 6 coeffs array compute nothing and must not throw.
    EXPECT_NO_THROW(zc::compute_xy_gamma_legendre(xn, yn, gammas_1_to_13(), all_modes, coeffs.view()));
}

TEST(ZernikeCoefficients, RefusedArgumentsLeaveCoeffsUntouched)
{
    const auto xn = values({0.1, 0.2, 0.3});
    const auto yn = values({0.0, 0.5, 1.0});
    const auto gammas = gammas_1_to_13();
    {
        ArrayND<double, 2> coeffs(3, 7);
        coeffs.fill(7.0);
        // Seven columns for six modes fail the shape check. The sum 7 · 21 shows all 21 entries
        // unchanged.
        EXPECT_CHECK_FAILS(zc::compute_xy_gamma_legendre(xn, yn, gammas, all_modes, coeffs.view()),
                           "coeffs.shape() == shape(xn.size(0), aberrations.size(0))", source, function);
        EXPECT_EQ(coeffs.sum(0.0), 7.0 * 21);
    }
    ArrayND<double, 2> coeffs(3, 6);
    coeffs.fill(7.0);
    ArrayND<double, 1> twelve(12);
    // Twelve gammas are one short. The refusal is a runtime error naming the count received.
    EXPECT_RUNTIME_ERROR(zc::compute_xy_gamma_legendre(xn, yn, twelve, all_modes, coeffs.view()),
                         "gammas must hold at least 13 values (gamma 0 to 12 of the field-dependent aberrations), "
                         "got 12");
    const auto short_yn = values({0.0, 0.5});
    EXPECT_CHECK_FAILS(zc::compute_xy_gamma_legendre(xn, short_yn, gammas, all_modes, coeffs.view()),
                       "yn.size(0) == xn.size(0)", source, function);
    // After both refusals the 18 entries still sum to 7 · 18.
    EXPECT_EQ(coeffs.sum(0.0), 7.0 * 18);
}

TEST(LegendrePolynomials, MatchClosedForms)
{
    // Closed forms of P0 to P5. Any order above 4 falls to P5, the highest one requested.
    const auto closed = [](int order, double x) {
        switch (order) {
        case 0: return 1.0;
        case 1: return x;
        case 2: return (3.0 * x * x - 1.0) / 2.0;
        case 3: return (5.0 * x * x * x - 3.0 * x) / 2.0;
        case 4: return (35.0 * std::pow(x, 4) - 30.0 * x * x + 3.0) / 8.0;
        default: return (63.0 * std::pow(x, 5) - 70.0 * std::pow(x, 3) + 15.0 * x) / 8.0;
        }
    };
    const auto x = values({-1.0, -0.6, 0.0, 0.25, 0.9, 1.0});
    ArrayND<int32_t, 1> orders(7);
    // Orders repeat and come unsorted. Result k must follow requested k, not a sorted table.
    const int requested[] = {3, 0, 5, 1, 3, 2, 4};
    for (int k = 0; k < 7; ++k) orders(k) = requested[k];
    // get returns one array per requested order, each as long as x.
    const auto result = lp::get(orders.view(), x);
    ASSERT_EQ(result.size(), 7u);
    for (int k = 0; k < 7; ++k) {
        ASSERT_TRUE(result[k].shape() == shape(6));
        for (int p = 0; p < 6; ++p) EXPECT_NEAR(result[k](p), closed(requested[k], x(p)), 1e-14) << requested[k];
    }

    // Only order 0: the table holds P0 alone.
    ArrayND<int32_t, 1> zero(1);
    const auto constant = lp::get(zero.view(), x);
    ASSERT_EQ(constant.size(), 1u);
    for (int p = 0; p < 6; ++p) EXPECT_EQ(constant[0](p), 1.0);

    // Products over the points of x; a longer y is read only as far as x goes.
    ArrayND<int32_t, 2> pairs(2, 3);
    // Each column of pairs is an (x order, y order) pair: (2,1), (0,2) and (1,3).
    const int ij[2][3] = {{2, 0, 1}, {1, 2, 3}};
    for (int r = 0; r < 2; ++r)
        for (int t = 0; t < 3; ++t) pairs(r, t) = ij[r][t];
    const auto xs = values({-0.5, 0.7});
    const auto ys = values({0.3, -0.8, 0.1});
    // ys has one more point than xs. Its third value must not affect the two products per pair.
    const auto products = lp::get2D(pairs, xs, ys);
    ASSERT_EQ(products.size(), 3u);
    for (int t = 0; t < 3; ++t) {
        ASSERT_TRUE(products[t].shape() == shape(2));
        for (int p = 0; p < 2; ++p)
            EXPECT_NEAR(products[t](p), closed(ij[0][t], xs(p)) * closed(ij[1][t], ys(p)), 1e-14);
    }
}

TEST(LegendrePolynomials, RefusedArguments)
{
    const char* file = "compute/legendre_polynomials.cpp";
    const auto x = values({0.1, 0.2});
    ArrayND<int32_t, 1> none(0);
    EXPECT_CHECK_FAILS(lp::get(none.view(), x), "orders.size(0) > 0", file, "get");
    ArrayND<int32_t, 1> negative(2);
    negative(1) = -1;
    // A single negative order among the requested ones is refused by the lowest-order check.
    EXPECT_CHECK_FAILS(lp::get(negative.view(), x), "lowest >= 0", file, "get");

    ArrayND<int32_t, 2> pairs(2, 1);
    const auto short_y = values({0.1});
    EXPECT_CHECK_FAILS(lp::get2D(pairs, x, short_y), "y.size(0) >= x.size(0)", file, "get2D");
    ArrayND<int32_t, 2> one_row(1, 1);
    // A pairs array with one row makes get2D index a second row, which the container's bounds
    // check catches.
    EXPECT_CHECK_FAILS(lp::get2D(one_row, x, x), "index < *old_dims", "array/container.h", "call");
}
