#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "estimator/cpu_estimator.h"
#include "support/check_failure.h"

namespace {

// One spot of the model xy fitted by Localize, with the stores the Fitter would pass.
struct Fit {
    Estimator estimator;
    const FitParams& p;
    int thetasize;
    ArrayND<double, 3> data;
    ArrayND<double, 1> truth;
    ArrayND<double, 1> start;
    ArrayND<double, 2> thetastore;
    ArrayND<double, 3> mu;
    ArrayND<double, 4> dmudtheta;
    ArrayND<double, 1> meritstore;
    int numiters = -5;
    bool converged = false;

    explicit Fit(FitParams params, int slots = -1)
        : estimator(params),
          p(estimator.AllParams),
          thetasize(p.FitModel.theta_size()),
          data(p.Mx, p.My, p.Mz),
          truth(thetasize),
          start(thetasize),
          thetastore(thetasize, slots < 0 ? p.NiterMax + 1 : slots),
          mu(p.Mx, p.My, p.Mz),
          dmudtheta(p.Mx, p.My, p.Mz, p.FitModel.num_parameters()),
          meritstore(p.NiterMax + 1)
    {
        // Noise-free counts of a spot off the window centre; the start is some way off.
        const double values[] = {14, -23, 2000, 10};
        const double offsets[] = {30, 25, 300, -2};
        for (int k = 0; k < 4; ++k) {
            truth(k) = values[k];
            start(k) = values[k] + offsets[k];
        }
        estimator.PoissonRate(SpotParameters::from_theta(p.FitModel, truth.view()), mu.view(), dmudtheta.view(), {});
        data.copy_from(mu);
        // Slot 0 is the caller's; nothing may write it.
        thetastore.fill(7.0);
        meritstore.fill(3.0);
    }

    void run()
    {
        estimator.Localize(data.view(), start.view(), {}, thetastore.view(), mu.view(), dmudtheta.view(),
                           meritstore.view(), numiters, converged);
    }

    // log-likelihood of the data under theta, with the data-only term from lgamma.
    double merit_at(ViewND<const double, 1> theta)
    {
        ArrayND<double, 3> m(p.Mx, p.My, p.Mz);
        ArrayND<double, 4> d(p.Mx, p.My, p.Mz, p.FitModel.num_parameters());
        estimator.PoissonRate(SpotParameters::from_theta(p.FitModel, theta), m.view(), d.view(), {});
        double merit = 0;
        for (int i = 0; i < p.Mx; ++i)
            for (int j = 0; j < p.My; ++j)
                for (int k = 0; k < p.Mz; ++k)
                    merit += data(i, j, k) * std::log(m(i, j, k)) - m(i, j, k) - std::lgamma(data(i, j, k) + 1);
        return merit;
    }
};

// The data-only term alone, as the slots that receive no merit get it.
double offset_of(const Fit& fit)
{
    double offset = 0;
    fit.data.for_each([&](double d) { offset -= std::lgamma(d + 1); });
    return offset;
}

} // namespace

TEST(EstimatorLocalize, ConvergesToTheTruthAndCopiesTheFinalSlotForward)
{
    Fit fit{FitParams({FitModelEnum::xy, 0})};
    fit.run();
    ASSERT_TRUE(fit.converged);
    ASSERT_GE(fit.numiters, 1);
    ASSERT_LT(fit.numiters, fit.p.NiterMax);
    for (int k = 0; k < fit.thetasize; ++k) {
        EXPECT_EQ(fit.thetastore(k, 0), 7.0);
        EXPECT_NEAR(fit.thetastore(k, fit.p.NiterMax), fit.truth(k), 1e-3 * std::max(1.0, fit.truth(k))) << k;
        for (int slot = fit.numiters + 1; slot <= fit.p.NiterMax; ++slot)
            EXPECT_EQ(fit.thetastore(k, slot), fit.thetastore(k, fit.numiters));
    }
    // Accepted steps never lower the merit, and each slot holds the merit of its vector.
    ArrayND<double, 1> theta(fit.thetasize);
    for (int slot = 1; slot <= fit.p.NiterMax; ++slot) {
        if (slot > 1) {
            EXPECT_GE(fit.meritstore(slot), fit.meritstore(slot - 1));
        }
        theta.copy_from(fit.thetastore(All, slot));
        EXPECT_NEAR(fit.meritstore(slot), fit.merit_at(theta.view()), 1e-8 * std::abs(fit.meritstore(slot)));
    }
    EXPECT_NEAR(fit.meritstore(0), 3.0 + offset_of(fit), 1e-8 * std::abs(offset_of(fit)));
}

TEST(EstimatorLocalize, WithToleranceZeroRecordsTheStartInEverySlot)
{
    FitParams params({FitModelEnum::xy, 0});
    params.Tollim = 0;
    Fit fit(params);
    fit.run();
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(fit.numiters, -5);
    const double merit = fit.merit_at(fit.start.view());
    for (int slot = 1; slot <= fit.p.NiterMax; ++slot) {
        for (int k = 0; k < fit.thetasize; ++k) EXPECT_EQ(fit.thetastore(k, slot), fit.start(k));
        EXPECT_NEAR(fit.meritstore(slot), merit, 1e-8 * std::abs(merit));
    }
}

TEST(EstimatorLocalize, WithNoIterationsWritesOnlyTheOffset)
{
    FitParams params({FitModelEnum::xy, 0});
    params.NiterMax = 0;
    Fit fit(params);
    fit.run();
    EXPECT_FALSE(fit.converged);
    EXPECT_EQ(fit.numiters, -5);
    for (int k = 0; k < fit.thetasize; ++k) EXPECT_EQ(fit.thetastore(k, 0), 7.0);
    ASSERT_EQ(fit.meritstore.size(0), 1);
    EXPECT_NEAR(fit.meritstore(0), 3.0 + offset_of(fit), 1e-8 * std::abs(offset_of(fit)));
}

TEST(EstimatorLocalize, RefusesASlotBeyondThetastore)
{
    FitParams params({FitModelEnum::xy, 0});
    Fit fit(params, 3);
    EXPECT_CHECK_FAILS(fit.run(), "index < *old_dims", "array/container.h", "call");
    // Short stores whose columns all fit write nothing beyond them.
    for (int k = 0; k < fit.thetasize; ++k) EXPECT_EQ(fit.thetastore(k, 0), 7.0);
    for (int slot = 3; slot < fit.meritstore.size(0); ++slot) EXPECT_EQ(fit.meritstore(slot), 3.0);
}

TEST(EstimatorLocalize, StopsOnTheIterationLimit)
{
    FitParams params({FitModelEnum::xy, 0});
    params.NiterMax = 2;
    params.Tollim = 1e-30;
    Fit fit(params);
    fit.run();
    EXPECT_EQ(fit.numiters, 2);
    EXPECT_FALSE(fit.converged);
    ArrayND<double, 1> theta(fit.thetasize);
    theta.copy_from(fit.thetastore(All, 2));
    EXPECT_NEAR(fit.meritstore(2), fit.merit_at(theta.view()), 1e-8 * std::abs(fit.meritstore(2)));
}

// Limits that admit no value leave every trial at the same fallback vector, whose unchanged
// merit would otherwise count as convergence.
TEST(EstimatorLocalize, EmptyLimitsAreNotReportedAsConverged)
{
    // A negative photon start, as the centroid of a z-stack window without signal gives.
    Fit photons{FitParams({FitModelEnum::xy, 0})};
    photons.data.fill(0.0);
    photons.start(2) = -500;
    photons.run();
    EXPECT_FALSE(photons.converged);
    EXPECT_GE(photons.numiters, 1);

    // A reversed z range, and a zero-width one, which is admissible.
    for (const double upper : {-1000.0, 0.0}) {
        FitParams params({FitModelEnum::xyz, 0});
        params.ZSpread = {upper == 0 ? 0.0 : 1000.0, upper};
        Fit fit(params);
        const double truth[] = {14, -23, 0, 2000, 10};
        const double start[] = {44, 2, 0, 2300, 8};
        for (int k = 0; k < 5; ++k) {
            fit.truth(k) = truth[k];
            fit.start(k) = start[k];
        }
        fit.estimator.PoissonRate(SpotParameters::from_theta(fit.p.FitModel, fit.truth.view()), fit.mu.view(),
                                  fit.dmudtheta.view(), {});
        fit.data.copy_from(fit.mu);
        fit.run();
        EXPECT_EQ(fit.converged, upper == 0) << upper;
    }
}
