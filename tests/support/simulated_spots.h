#pragma once
// Spots drawn from the model: expected counts from Estimator::PoissonRate at random true
// parameters, then Poisson noise, all from one fixed seed.

#include <algorithm>
#include <random>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "estimator/cpu_estimator.h"

struct SimulatedSpots {
    ArrayND<double, 4> spots; // (n, Mx, My, Mz)
    ArrayND<double, 2> truth; // (n, theta_size)
};

// x and y uniform within +-max_shift (nm), z uniform within +-max_z for models with z; the
// other entries of theta (angles, constant aberrations) come from base.
inline SimulatedSpots simulate_spots(const FitParams& params, int n, unsigned seed, double photons,
                                     double background, double max_shift, double max_z = 0,
                                     const std::vector<double>& base = {})
{
    const FitModelEnum& model = params.FitModel;
    const int Z = model.has(FitModelEnum::HAS_Z);
    const int size = model.theta_size();
    SimulatedSpots result{ArrayND<double, 4>(n, params.Mx, params.My, params.Mz), ArrayND<double, 2>(n, size)};
    Estimator estimator(params);
    ArrayND<double, 3> mu(params.Mx, params.My, params.Mz);
    ArrayND<double, 4> dmudtheta(params.Mx, params.My, params.Mz, model.num_parameters());
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> shift(-max_shift, max_shift);
    std::uniform_real_distribution<double> depth(-max_z, max_z);
    for (int s = 0; s < n; ++s) {
        ViewND<double, 1> theta = result.truth(s);
        for (int k = 0; k < size && k < int(base.size()); ++k) theta(k) = base[k];
        theta(0) = shift(random);
        theta(1) = shift(random);
        if (Z) theta(2) = depth(random);
        theta(2 + Z) = photons;
        theta(3 + Z) = background;
        estimator.PoissonRate(SpotParameters::from_theta(model, theta), mu.view(), dmudtheta.view(), {});
        ViewND<double, 3> spot = result.spots(s);
        for (int i = 0; i < params.Mx; ++i)
            for (int j = 0; j < params.My; ++j)
                for (int k = 0; k < params.Mz; ++k) {
                    std::poisson_distribution<int> counts(std::max(mu(i, j, k), 0.0));
                    spot(i, j, k) = counts(random);
                }
    }
    return result;
}
