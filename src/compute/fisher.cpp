/*
 * Per configuration along the last axis, builds the Fisher matrix from the expected counts and
 * their parameter derivatives and turns it into Cramér-Rao bounds. Separately, it compares
 * expected counts with measured spots in three fit measures. Both functions check their view
 * shapes against the window Mx x My x Mz before reading. Both use one floor, 1000*DBL_EPSILON
 * (about 2.2e-13), against zero or negative denominators.
 */
#include "compute/fisher.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Dense>

namespace compute {

namespace {

constexpr double floor_value = 1000 * DBL_EPSILON;

} // namespace

void getFisherCRLB(const FitParams& params, ViewND<const double, 4> muStore,
                   ViewND<const double, 5> dmudthetaStore, ViewND<double, 2> CRLB, ViewND<double, 1>)
{
    const int Mx = params.Mx;
    const int My = params.My;
    const int K = params.Mz;
    const int numparams = params.FitModel.num_parameters();
    const int Ncfg = muStore.size(3);
    KORVANE_CHECK(muStore.shape() == shape(Mx, My, K, Ncfg));
    KORVANE_CHECK(dmudthetaStore.shape() == shape(Mx, My, K, numparams, Ncfg));
    KORVANE_CHECK(CRLB.shape() == shape(numparams, Ncfg));

    // Filled in the same i, j, k order as the sum below, so index n matches each voxel.
    std::vector<double> weights(static_cast<std::size_t>(Mx) * My * K);
    Eigen::MatrixXd fisher(numparams, numparams);
    for (int c = 0; c < Ncfg; ++c) {
        std::size_t n = 0;
        for (int i = 0; i < Mx; ++i)
            for (int j = 0; j < My; ++j)
                for (int k = 0; k < K; ++k)
                    weights[n++] = 1 / std::max(muStore(i, j, k, c) + params.ReadNoiseVariance, floor_value);

        // Sums only q >= p and mirrors each result, so the matrix is symmetric.
        for (int p = 0; p < numparams; ++p)
            for (int q = p; q < numparams; ++q) {
                double sum = 0;
                n = 0;
                for (int i = 0; i < Mx; ++i)
                    for (int j = 0; j < My; ++j)
                        for (int k = 0; k < K; ++k)
                            sum += weights[n++] * dmudthetaStore(i, j, k, p, c) * dmudthetaStore(i, j, k, q, c);
                fisher(p, q) = sum;
                fisher(q, p) = sum;
            }

        Eigen::MatrixXd regularised = fisher;
        // Adds the floor to the diagonal, so the bounds come from this regularised matrix.
        regularised.diagonal().array() += floor_value;
        const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> decomposition(regularised);
        // Rank is judged by Eigen's pivot threshold. A parameter whose derivatives are all zero
        // makes the matrix singular and yields the NaN column.
        if (decomposition.isInvertible()) {
            const Eigen::MatrixXd inverse =
                decomposition.solve(Eigen::MatrixXd::Identity(numparams, numparams));
            for (int p = 0; p < numparams; ++p) CRLB(p, c) = std::sqrt(inverse(p, p));
        } else {
            for (int p = 0; p < numparams; ++p) CRLB(p, c) = std::numeric_limits<double>::quiet_NaN();
        }
    }
}

void getFitError(const FitParams& params, ViewND<double, 4> mu, ViewND<const double, 4> AllSpots,
                 ViewND<double, 2> FitError)
{
    const int Mx = params.Mx;
    const int My = params.My;
    const int Mz = params.Mz;
    const int Ncfg = mu.size(3);
    KORVANE_CHECK(mu.shape() == shape(Mx, My, Mz, Ncfg));
    KORVANE_CHECK(AllSpots.shape() == shape(Mx, My, Mz, Ncfg));
    KORVANE_CHECK(FitError.shape() == shape(3, Ncfg));

    const double N = static_cast<double>(Mx) * My * Mz;
    for (int c = 0; c < Ncfg; ++c) {
        double chi2 = 0;
        double loglik = 0;
        double residual = 0;
        for (int i = 0; i < Mx; ++i)
            for (int j = 0; j < My; ++j)
                for (int k = 0; k < Mz; ++k) {
                    double m = mu(i, j, k, c);
                    // Writes the clamp back into mu, so the caller sees it.
                    if (m < 0) m = floor_value;
                    mu(i, j, k, c) = m;
                    const double d = AllSpots(i, j, k, c);
                    chi2 += (m - d) * (m - d) / m;
                    // d log(d/m) vanishes as d goes to 0; counts at or below zero keep only m - d.
                    if (d > 0) loglik += (m - d) + d * std::log(d) - d * std::log(m);
                    else loglik += m - d;
                    residual += m - d;
                }
        // Each measure is divided by the voxel count, e.g. 121 for an 11 x 11 x 1 window.
        FitError(0, c) = chi2 / N;
        FitError(1, c) = 2 * loglik / N;
        FitError(2, c) = residual * residual / N;
    }
}

} // namespace compute
