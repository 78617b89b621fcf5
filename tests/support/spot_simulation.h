#pragma once
// Spot stacks drawn from the pupil model with Poisson noise, for fits whose truth is known.
// No test framework here: the benchmarks use it too.

#include <cstdint>
#include <random>

#include "Parameters.h"
#include "array/container.h"
#include "estimator/cpu_estimator.h"

// theta_true (n, theta_size()) holds one parameter vector per spot; the result is (n, Mx, My, Mz).
inline ArrayND<double, 4> draw_spots(FitParams params, const ArrayND<double, 2>& theta_true, std::uint64_t seed)
{
    params.FlagOTF = false;
    Estimator model(params);
    const int n = theta_true.size(0);
    const int num_parameters = params.FitModel.num_parameters();
    ArrayND<double, 4> spots(n, params.Mx, params.My, params.Mz);
    ArrayND<double, 3> mu(params.Mx, params.My, params.Mz);
    ArrayND<double, 4> dmudtheta(params.Mx, params.My, params.Mz, num_parameters);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < n; ++i) {
        const SpotParameters spot = SpotParameters::from_theta(params.FitModel, theta_true(i));
        model.PoissonRate(spot, mu.view(), dmudtheta.view(), ViewND<const std::complex<double>, 3>());
        for (int x = 0; x < params.Mx; ++x)
            for (int y = 0; y < params.My; ++y)
                for (int z = 0; z < params.Mz; ++z)
                    spots(i, x, y, z) = static_cast<double>(std::poisson_distribution<long>(mu(x, y, z))(rng));
    }
    return spots;
}

// Pure background: Poisson counts of a constant rate, no emitter.
inline void fill_background(ViewND<double, 3> spot, double rate, std::mt19937_64& rng)
{
    spot.for_each([&](double& value) { value = static_cast<double>(std::poisson_distribution<long>(rate)(rng)); });
}

// theta vectors of the model xy (x, y, photons, background) with positions uniform in
// [-range, range] nm.
inline ArrayND<double, 2> random_xy_theta(const FitParams& params, int n, double range, double photons,
                                          double background, std::uint64_t seed)
{
    ArrayND<double, 2> theta(n, params.FitModel.theta_size());
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> position(-range, range);
    const int photon_index = 2 + params.FitModel.has(FitModelEnum::HAS_Z);
    for (int i = 0; i < n; ++i) {
        theta(i, 0) = position(rng);
        theta(i, 1) = position(rng);
        theta(i, photon_index) = photons;
        theta(i, photon_index + 1) = background;
    }
    return theta;
}
