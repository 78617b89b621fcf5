/*
 * Turns a list of gamma values into per-position Zernike coefficients, using a fixed table of
 * field-dependent terms. The table holds 13 groups of 19 terms in all, and group g is scaled by
 * gamma g. legendre_order_table flattens the terms' Legendre orders in the same group-then-term
 * order that compute_xy_gamma_legendre walks. The flat index t therefore pairs each term with its
 * row of Legendre values and its norm factor. Each term's scaled values are summed into the column
 * of the aberration whose (n, m) the term names.
 */
#include "compute/zernike_coefficients.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "compute/legendre_polynomials.h"

namespace compute::zernike_coefficients {

namespace {

// Weight of the first two terms of group 8, which take it with opposite signs.
constexpr double inv_sqrt5 = 0.4472135954999579;

std::vector<std::vector<NATvec>> make_nat_gammas()
{
    const double s = inv_sqrt5;
    return {
        {{0, 0, 2, 0, 1.0}},
        {{1, 0, 2, 0, 1.0}},
        {{0, 1, 2, 0, 1.0}},
        {{2, 0, 2, 0, 1.0}, {0, 2, 2, 0, 1.0}},
        {{0, 0, 2, 2, 1.0}},
        {{0, 0, 2, -2, 1.0}},
        {{1, 0, 2, 2, 1.0}, {0, 1, 2, -2, 1.0}},
        {{0, 1, 2, 2, -1.0}, {1, 0, 2, -2, 1.0}},
        {{2, 0, 2, 2, s}, {0, 2, 2, 2, -s}, {1, 1, 2, -2, 1.0}},
        {{0, 0, 3, 1, 1.0}},
        {{0, 0, 3, -1, 1.0}},
        {{1, 0, 3, 1, 1.0}, {0, 1, 3, -1, 1.0}},
        {{0, 0, 4, 0, 1.0}},
    };
}

// Two passes over the groups: the first counts the terms (19) to size the table, and the second
// fills column t with term t's x and y orders.
ArrayND<int32_t, 2> make_legendre_order_table()
{
    int count = 0;
    for (const auto& group : nat_gammas) count += static_cast<int>(group.size());
    ArrayND<int32_t, 2> table(2, count);
    int t = 0;
    for (const auto& group : nat_gammas) {
        for (const NATvec& term : group) {
            table(0, t) = term.legendre_i;
            table(1, t) = term.legendre_j;
            ++t;
        }
    }
    return table;
}

} // namespace

const std::vector<std::vector<NATvec>> nat_gammas = make_nat_gammas();

int num_nat_gammas() { return static_cast<int>(nat_gammas.size()); }

// Example: with 13 groups, a count of 12 throws and names 13 values and gammas 0 to 12, while 13
// or more pass.
void require_nat_gammas(int count)
{
    if (count < num_nat_gammas())
        throw std::runtime_error("gammas must hold at least " + std::to_string(num_nat_gammas()) +
                                 " values (gamma 0 to " + std::to_string(num_nat_gammas() - 1) +
                                 " of the field-dependent aberrations), got " + std::to_string(count));
}

const ArrayND<int32_t, 2>& legendre_order_table()
{
    // Built on the first call and returned by reference to every later caller.
    static const ArrayND<int32_t, 2> table = make_legendre_order_table();
    return table;
}

void compute_xy_gamma_legendre(const ArrayND<double, 1>& xn, const ArrayND<double, 1>& yn,
                               const ArrayND<double, 1>& gammas, const ArrayND<Aberration, 1>& aberrations,
                               ViewND<double, 2> coeffs)
{
    KORVANE_CHECK(coeffs.shape() == shape(xn.size(0), aberrations.size(0)));
    require_nat_gammas(gammas.size(0));
    KORVANE_CHECK(yn.size(0) == xn.size(0));
    coeffs.fill(0.0);

    const ArrayND<int32_t, 2>& orders = legendre_order_table();
    const std::vector<ArrayND<double, 1>> legendre = legendre_polynomials::get2D(orders, xn, yn);
    std::vector<double> norm(static_cast<std::size_t>(orders.size(1)));
    for (int t = 0; t < orders.size(1); ++t) {
        const double i = orders(0, t);
        const double j = orders(1, t);
        // Example: a term with i = 2 and j = 0 gets the factor sqrt(5 * 1), and one with i = j = 0
        // gets 1.
        norm[static_cast<std::size_t>(t)] = std::sqrt((2.0 * i + 1.0) * (2.0 * j + 1.0));
    }

    const int num_positions = xn.size(0);
    const int num_modes = aberrations.size(0);
    std::size_t t = 0;
    for (std::size_t g = 0; g < nat_gammas.size(); ++g) {
        for (const NATvec& term : nat_gammas[g]) {
            // Linear search over the modes; if two entries share (n, m), the first one receives
            // the term.
            int a = 0;
            while (a < num_modes && !(aberrations(a).radial_order == term.zernike_n &&
                                      aberrations(a).azimuthal_order == term.zernike_m))
                ++a;
            if (a == num_modes)
                throw std::invalid_argument("Could not find aberration for Zernike (n,m)=(" +
                                            std::to_string(term.zernike_n) + "," +
                                            std::to_string(term.zernike_m) + ")");
            // Example: the term {1, 0, 2, 2, 1.0} of group 6 gives c = gammas(6) * sqrt(3). Terms
            // of one group that name the same mode add up in its zeroed column through the fma
            // below.
            const double c = (term.weight * gammas(static_cast<int>(g))) * norm[t];
            const ArrayND<double, 1>& l = legendre[t];
            for (int p = 0; p < num_positions; ++p) coeffs(p, a) = std::fma(c, l(p), coeffs(p, a));
            ++t;
        }
    }
}

} // namespace compute::zernike_coefficients
