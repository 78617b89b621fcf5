#pragma once
// Field-dependent Zernike aberrations.

#include <cstddef>
#include <cstdint>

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

} // namespace compute::zernike_coefficients
