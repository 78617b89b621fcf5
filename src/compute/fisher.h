#pragma once
// Cramér-Rao bounds of the fitted parameters and measures of fit quality.

#include "Parameters.h"
#include "array/container.h"

namespace compute {

// Per configuration (last axis), the square roots of the diagonal of the inverse Fisher matrix
// of the Poisson model with read noise; a column of NaN where the matrix is rank-deficient.
// The last argument is not read.
void getFisherCRLB(const FitParams& params, ViewND<const double, 4> muStore,
                   ViewND<const double, 5> dmudthetaStore, ViewND<double, 2> CRLB, ViewND<double, 1> unused);

// Per configuration: chi-square, log-likelihood ratio and squared total residual, each per
// pixel. Negative expected counts in mu are replaced in place by the floor 1000*DBL_EPSILON.
void getFitError(const FitParams& params, ViewND<double, 4> mu, ViewND<const double, 4> AllSpots,
                 ViewND<double, 2> FitError);

} // namespace compute
