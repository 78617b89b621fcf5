#pragma once
// Parameter limits, the damped Newton step of the likelihood fit and the data-only part of
// the Poisson log-likelihood.

#include <cmath>
#include <cstdint>
#include <limits>

#include "Parameters.h"
#include "array/container.h"

namespace compute {

// v converted toward zero to a 32-bit integer. NaN gives 0 and values beyond the 32-bit range
// saturate at its ends, so no input has undefined behaviour.
inline int32_t trunc_to_int32(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Lower limit, upper limit and retry value of every theta entry, from the model, the
// configuration and the spot's starting vector.
void ThetaLimits(const FitParams& params, ViewND<const double, 1> thetainit, ViewND<double, 1> thetamin,
                 ViewND<double, 1> thetamax, ViewND<double, 1> retry);

// One Levenberg-Marquardt step from theta: solves the damped system, folds the dipole angles
// into range and replaces entries outside the limits by their retry values. Always true.
bool ThetaUpdate(const FitParams& params, ViewND<const double, 1> theta, ViewND<const double, 1> thetamax,
                 ViewND<const double, 1> thetamin, ViewND<const double, 1> retry,
                 ViewND<const double, 1> gradient, ViewND<const double, 2> Hessian, const double& alambda,
                 ViewND<double, 1> thetanew);

// Adds -sum(ln((d + Varfit)!)) over the spot's pixels to every merit entry, a pixel below
// -Varfit taken as -Varfit (see clamped_count).
void AddMeritOffset(const FitParams& params, ViewND<double, 1> merit, ViewND<const double, 3> OneSpot);

} // namespace compute
