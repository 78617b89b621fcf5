#pragma once
// Legendre polynomials evaluated on arrays of points.

#include <cstdint>
#include <vector>

#include "array/container.h"

namespace compute::legendre_polynomials {

// P_order(x) for every requested order, in request order.
std::vector<ArrayND<double, 1>> get(ViewND<const int32_t, 1> orders, const ArrayND<double, 1>& x);

// P_{orders(0, t)}(x) * P_{orders(1, t)}(y) for every column t, at the points of x.
std::vector<ArrayND<double, 1>> get2D(const ArrayND<int32_t, 2>& orders, const ArrayND<double, 1>& x,
                                      const ArrayND<double, 1>& y);

} // namespace compute::legendre_polynomials
