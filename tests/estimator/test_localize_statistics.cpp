// Poisson spots drawn from the model at known parameters and fitted by Localize: the fits
// must be unbiased and as precise as the Cramér-Rao bounds allow.

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "compute/fisher.h"
#include "estimator/cpu_estimator.h"

namespace {

struct Outcome {
    int spots = 0;
    int converged = 0;
    std::vector<double> crlb;
    std::vector<double> mean_error;
    std::vector<double> spread;
};

// Fits `count` spots at `truth` from starts scattered around it by `scatter` (relative for
// photons and background, absolute for the positions).
Outcome simulate(const FitParams& params, const std::vector<double>& truth, const std::vector<double>& scatter,
                 int count, unsigned seed)
{
    Estimator source(params);
    const FitParams& p = source.AllParams;
    const FitModelEnum& model = p.FitModel;
    const int P = model.num_parameters();
    const int T = model.theta_size();
    const int photons = 2 + model.has(FitModelEnum::HAS_Z);

    ArrayND<double, 1> theta(T);
    for (int k = 0; k < T; ++k) theta(k) = truth.at(k);
    const SpotParameters spot = SpotParameters::from_theta(model, theta.view());
    ArrayND<double, 4> mu(p.Mx, p.My, p.Mz, 1);
    ArrayND<double, 5> dmudtheta(p.Mx, p.My, p.Mz, P, 1);
    source.PoissonRate(spot, mu.view()(All, All, All, 0), dmudtheta.view()(All, All, All, All, 0), {});
    ArrayND<double, 2> crlb(P, 1);
    compute::getFisherCRLB(p, mu.view(), dmudtheta.view(), crlb.view(), {});

    // All random numbers first, in one order, so the outcome does not depend on the threads.
    std::mt19937_64 generator(seed);
    std::vector<ArrayND<double, 3>> spots;
    std::vector<ArrayND<double, 1>> starts;
    for (int n = 0; n < count; ++n) {
        spots.emplace_back(p.Mx, p.My, p.Mz);
        for (int i = 0; i < p.Mx; ++i)
            for (int j = 0; j < p.My; ++j)
                for (int k = 0; k < p.Mz; ++k)
                    spots.back()(i, j, k) = std::poisson_distribution<int>(mu(i, j, k, 0))(generator);
        starts.emplace_back(T);
        for (int k = 0; k < T; ++k) {
            const double u = std::uniform_real_distribution<double>(-1.0, 1.0)(generator);
            starts.back()(k) = k >= photons ? truth[k] * (1 + scatter[k] * u) : truth[k] + scatter[k] * u;
        }
    }

    std::vector<ArrayND<double, 1>> fitted(count);
    std::vector<char> converged(count, 0);
#pragma omp parallel
    {
        // One copy per thread: also exercises copies on several threads at once.
        Estimator estimator(source);
        ArrayND<double, 2> thetastore(T, p.NiterMax + 1);
        ArrayND<double, 1> meritstore(p.NiterMax + 1);
        ArrayND<double, 3> m(p.Mx, p.My, p.Mz);
        ArrayND<double, 4> d(p.Mx, p.My, p.Mz, P);
#pragma omp for schedule(static)
        for (int n = 0; n < count; ++n) {
            int numiters = 0;
            bool ok = false;
            estimator.Localize(spots[n].view(), starts[n].view(), {}, thetastore.view(), m.view(), d.view(),
                               meritstore.view(), numiters, ok);
            fitted[n] = ArrayND<double, 1>(thetastore.view()(All, p.NiterMax));
            converged[n] = ok;
        }
    }

    Outcome outcome;
    outcome.spots = count;
    outcome.crlb.resize(P);
    outcome.mean_error.assign(P, 0.0);
    outcome.spread.assign(P, 0.0);
    for (int k = 0; k < P; ++k) outcome.crlb[k] = crlb(k, 0);
    for (int n = 0; n < count; ++n) {
        if (!converged[n]) continue;
        ++outcome.converged;
        for (int k = 0; k < P; ++k) outcome.mean_error[k] += fitted[n](k) - truth[k];
    }
    for (int k = 0; k < P; ++k) outcome.mean_error[k] /= outcome.converged;
    for (int n = 0; n < count; ++n) {
        if (!converged[n]) continue;
        for (int k = 0; k < P; ++k) {
            const double e = fitted[n](k) - truth[k] - outcome.mean_error[k];
            outcome.spread[k] += e * e;
        }
    }
    for (int k = 0; k < P; ++k) outcome.spread[k] = std::sqrt(outcome.spread[k] / (outcome.converged - 1));
    return outcome;
}

void expect_efficient(const Outcome& outcome, int positions)
{
    EXPECT_GE(outcome.converged, 0.98 * outcome.spots);
    for (std::size_t k = 0; k < outcome.crlb.size(); ++k) {
        const double bias = outcome.mean_error[k] / outcome.crlb[k];
        const double ratio = outcome.spread[k] / outcome.crlb[k];
        std::printf("  parameter %zu: CRLB %.4g, mean error %+.3f CRLB, spread %.3f CRLB\n", k, outcome.crlb[k], bias,
                    ratio);
        if (static_cast<int>(k) < positions) {
            EXPECT_LT(std::abs(bias), 0.2) << "parameter " << k;
        }
        EXPECT_GE(ratio, 0.9) << "parameter " << k;
        EXPECT_LE(ratio, 1.1) << "parameter " << k;
    }
    std::printf("  %d of %d converged\n", outcome.converged, outcome.spots);
}

// With 500 spots the spread ratio has a standard error of about 1/sqrt(1000) = 0.03 and the
// mean error one of 1/sqrt(500) = 0.045 bounds, well inside the tolerances.
constexpr int spot_count = 500;

} // namespace

TEST(LocalizeStatistics, xyIsUnbiasedAndReachesTheBound)
{
    const FitParams params(FitModelEnum(FitModelEnum::xy, 0));
    const Outcome outcome = simulate(params, {17, -23, 2000, 10}, {30, 30, 0.2, 0.2}, spot_count, 2024);
    expect_efficient(outcome, 2);
}

TEST(LocalizeStatistics, xyzInAFiveSliceStackIsUnbiasedAndReachesTheBound)
{
    FitParams params(FitModelEnum(FitModelEnum::xyz, 0));
    params.Excitation = ExcitationEnum::zstack;
    params.Mz = 5;
    const Outcome outcome = simulate(params, {17, -23, 120, 2000, 10}, {30, 30, 60, 0.2, 0.2}, spot_count, 4048);
    expect_efficient(outcome, 3);
}

TEST(LocalizeStatistics, BlurredFixedDipoleIsUnbiasedAndReachesTheBound)
{
    // The blur reaches every derivative, the angle planes included: with them the fits follow
    // the gradient of the blurred model and their spread is the bound of that model.
    FitParams params(FitModelEnum(FitModelEnum::xy_azim_pola, 0));
    params.DipoleType = DipoleTypeEnum::fixed;
    params.PSFBlur = true;
    const Outcome outcome =
        simulate(params, {17, -23, 4000, 10, 0.7, 1.1}, {30, 30, 0.2, 0.2, 0.2, 0.1}, spot_count, 6072);
    expect_efficient(outcome, 2);
}
