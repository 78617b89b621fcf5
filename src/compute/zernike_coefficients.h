#pragma once
// Field-dependent Zernike aberrations.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "array/container.h"

namespace compute::zernike_coefficients {

// A Zernike mode with its coefficient; exchanged byte for byte through buffers.
struct Aberration {
    int32_t radial_order = 0;
    int32_t azimuthal_order = 0;
    double coefficient = 0.0;
};
static_assert(sizeof(Aberration) == 16);
static_assert(offsetof(Aberration, radial_order) == 0);
static_assert(offsetof(Aberration, azimuthal_order) == 4);
static_assert(offsetof(Aberration, coefficient) == 8);

// One field-dependent term: weight * P_i(xn) * P_j(yn) added to Zernike mode (n, m).
struct NATvec {
    int32_t legendre_i;
    int32_t legendre_j;
    int32_t zernike_n;
    int32_t zernike_m;
    double weight;
};

// Group g holds the terms driven by gamma g; built when the library is loaded.
extern const std::vector<std::vector<NATvec>> nat_gammas;

// The number of gamma values, one per group.
int num_nat_gammas();

// Refuses a gamma list shorter than num_nat_gammas(), naming both counts; longer lists are
// read up to that count.
void require_nat_gammas(int count);

// Legendre orders of every term in flat order: row 0 the order in xn, row 1 in yn.
const ArrayND<int32_t, 2>& legendre_order_table();

// coeffs(p, a) = coefficient of mode aberrations(a) at field position (xn(p), yn(p)).
// Throws std::invalid_argument when a mode named by a term is missing from aberrations, and
// refuses fewer gammas than num_nat_gammas() as require_nat_gammas does.
void compute_xy_gamma_legendre(const ArrayND<double, 1>& xn, const ArrayND<double, 1>& yn,
                               const ArrayND<double, 1>& gammas, const ArrayND<Aberration, 1>& aberrations,
                               ViewND<double, 2> coeffs);

} // namespace compute::zernike_coefficients
