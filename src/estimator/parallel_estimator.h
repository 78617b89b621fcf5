#pragma once
// Spreads the per-spot work of the Estimator over OpenMP worker threads, one Estimator copy
// per thread, each thread taking one contiguous block of items. In a process forked from one
// that has run a team, the work runs on the calling thread (said once on standard error).

#include <complex>
#include <cstdint>
#include <vector>

#include "array/container.h"
#include "estimator/cpu_estimator.h"

// The interface through which the Fitter drives its estimator.
class BaseEstimator {
public:
    virtual ~BaseEstimator() = default;

    // Row i of thetainit receives the starting values of spot i.
    virtual void InitializeSpots(ViewND<const double, 4> allspots, ViewND<double, 2> thetainit) = 0;

    // Fits every spot; spot i writes only index i of every output.
    virtual void LocalizeSpots(ViewND<const double, 4> allspots, ViewND<const double, 2> thetainit,
                               ViewND<double, 3> thetastore, ViewND<double, 4> mu, ViewND<double, 5> dmudtheta,
                               ViewND<double, 2> meritstore, ViewND<int, 1> numiters,
                               ViewND<bool, 1> converged) = 0;

    // Stores copies of the OTF stack and of every spot's index into it.
    virtual void SetOTFs(ViewND<const std::complex<double>, 4> OTFs, ViewND<const int, 1> indices) = 0;
};

class ParallelEstimator : public BaseEstimator {
public:
    // One copy of the estimator per thread that can run, made on the calling thread: the
    // team is NumThreads, but at most the hardware thread count, the number of CPUs the
    // calling thread may run on and the OpenMP thread limit.
    // Refuses NumThreads below 1.
    explicit ParallelEstimator(const Estimator& estimator);
    ParallelEstimator(const ParallelEstimator&) = delete;
    ParallelEstimator& operator=(const ParallelEstimator&) = delete;
    ~ParallelEstimator() override = default;

    void InitializeSpots(ViewND<const double, 4> allspots, ViewND<double, 2> thetainit) override;
    void LocalizeSpots(ViewND<const double, 4> allspots, ViewND<const double, 2> thetainit,
                       ViewND<double, 3> thetastore, ViewND<double, 4> mu, ViewND<double, 5> dmudtheta,
                       ViewND<double, 2> meritstore, ViewND<int, 1> numiters, ViewND<bool, 1> converged) override;
    void SetOTFs(ViewND<const std::complex<double>, 4> OTFs, ViewND<const int, 1> indices) override;

    // OTF i from coefficient row i.
    void ComputeOTFs(ViewND<const double, 2> otf_zernike_coefficients, ViewND<std::complex<double>, 4> OTFs);

    // The OTF the spot is fitted with; an empty view when OTFs are disabled.
    ViewND<const std::complex<double>, 3> GetSpotOTF(int spot);

    // The team size: the configuration's NumThreads within what the machine can run.
    int32_t NumThreads;
    std::vector<Estimator> Estimators;
    ArrayND<std::complex<double>, 4> OTFData;
    ArrayND<int, 1> OTFIndices;
};
