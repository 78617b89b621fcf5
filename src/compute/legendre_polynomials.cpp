/*
 * Evaluates Legendre polynomials on arrays of points. get builds a table of every order from 0 up
 * to the highest one requested, using the three-term recurrence. It then copies out the requested
 * rows in request order. get2D calls get once for the x orders and once for the y orders, then
 * multiplies the two results column by column.
 */
#include "compute/legendre_polynomials.h"

#include <cmath>

namespace compute::legendre_polynomials {

std::vector<ArrayND<double, 1>> get(ViewND<const int32_t, 1> orders, const ArrayND<double, 1>& x)
{
    // An empty order list is refused, since orders(0) seeds both the lowest and the highest order.
    KORVANE_CHECK(orders.size(0) > 0);
    int32_t lowest = orders(0);
    int32_t highest = orders(0);
    orders.for_each([&](int32_t order) {
        if (order < lowest) lowest = order;
        if (order > highest) highest = order;
    });
    // A negative order would index before the table.
    KORVANE_CHECK(lowest >= 0);

    const int count = x.size(0);
    std::vector<ArrayND<double, 1>> table;
    table.reserve(static_cast<std::size_t>(highest) + 1);
    table.emplace_back(count);
    table[0].fill(1.0);
    // When the highest order is 0 the table holds only the row of ones, and the loop below does
    // not run.
    if (highest >= 1) table.emplace_back(x);
    // (k+1) P_{k+1} = (2k+1) x P_k - k P_{k-1}. For k = 1 this gives P_2 = (3x^2 - 1)/2, so at x =
    // 0.5, P_2 = (0.75 - 1)/2 = -0.125.
    for (int32_t k = 1; k < highest; ++k) {
        const double kd = k;
        const double two_k_plus_one = 2.0 * k + 1.0;
        const double k_plus_one = k + 1.0;
        const ArrayND<double, 1>& previous = table[static_cast<std::size_t>(k) - 1];
        const ArrayND<double, 1>& current = table[static_cast<std::size_t>(k)];
        ArrayND<double, 1> next(count);
        for (int p = 0; p < count; ++p) {
            const double q = x(p) * current(p);
            next(p) = std::fma(-kd, previous(p), two_k_plus_one * q) / k_plus_one;
        }
        table.push_back(std::move(next));
    }

    std::vector<ArrayND<double, 1>> result;
    result.reserve(static_cast<std::size_t>(orders.size(0)));
    // A repeated order copies the same table row again, so the result always has one entry per
    // requested order.
    orders.for_each([&](int32_t order) { result.emplace_back(table[static_cast<std::size_t>(order)]); });
    return result;
}

std::vector<ArrayND<double, 1>> get2D(const ArrayND<int32_t, 2>& orders, const ArrayND<double, 1>& x,
                                      const ArrayND<double, 1>& y)
{
    // The products run over the points of x.
    KORVANE_CHECK(y.size(0) >= x.size(0));
    // Row 0 of orders lists the x orders and row 1 the y orders, so column t pairs one order from
    // each. Points of y beyond the length of x are not used.
    std::vector<ArrayND<double, 1>> px = get(orders(0), x);
    const std::vector<ArrayND<double, 1>> py = get(orders(1), y);
    for (std::size_t t = 0; t < px.size(); ++t) {
        ArrayND<double, 1>& product = px[t];
        for (int p = 0; p < product.size(0); ++p) product(p) *= py[t](p);
    }
    return px;
}

} // namespace compute::legendre_polynomials
