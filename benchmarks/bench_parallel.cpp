// Throughput of the parallel estimator: spots per second of the localisation for 1, 2 and
// all hardware threads with the xy and xyz models, the thread-scaling efficiency, and the time
// per spot of the starting values (centroid and phasor; the phasor method evaluates its
// reference PSF with the worker's own Estimator, and the cost of a temporary one is shown).
//
// Usage: bench_parallel [spots] (default 2000). Progress lines of the estimator go to stdout.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/simulated_spots.h"
#include "compute/initial_values.h"
#include "estimator/parallel_estimator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Joins the 1, 5 and 15 minute load averages from /proc/loadavg into one string; main prints it
// before and after the runs so that timings taken on a busy machine can be told apart. If the file
// cannot be read, the three strings stay empty.
std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Calls f `repeats` times and returns the shortest wall time in seconds, so a run slowed by other
// processes does not count. With repeats 0 the result is 1e300.
template <class F>
double best_seconds(int repeats, F&& f)
{
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        f();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

FitParams bench_params(FitModelEnum model, int threads)
{
    FitParams params(model);
    params.NumThreads = threads;
    return params;
}

// One row of the throughput table: the team size and the spots per second of one LocalizeSpots
// call over all n spots.
struct Result {
    int threads;
    double spots_per_second;
};

// Simulates the spots once and allocates the per-spot outputs once, shared by every team. Then,
// for each team size, it builds a ParallelEstimator, computes starting values outside the timing
// and takes the best of three LocalizeSpots calls.
std::vector<Result> localisation(FitModelEnum model, int n, const std::vector<int>& teams)
{
    const FitParams base = bench_params(model, 1);
    const bool has_z = model.has(FitModelEnum::HAS_Z);
    // The last argument is 0 for models without z.
    const SimulatedSpots sim = simulate_spots(base, n, 7, 2000, 10, 150, has_z ? 400 : 0);
    const int size = model.theta_size();
    // Each spot keeps its start plus one entry per iteration, so NiterMax + 1 slots hold the
    // longest history in thetastore and merit.
    const int slots = base.NiterMax + 1;
    ArrayND<double, 2> theta(n, size);
    ArrayND<double, 3> thetastore(n, size, slots);
    ArrayND<double, 4> mu(n, base.Mx, base.My, base.Mz);
    ArrayND<double, 5> dmudtheta(n, base.Mx, base.My, base.Mz, model.num_parameters());
    ArrayND<double, 2> merit(n, slots);
    ArrayND<int, 1> numiters(n);
    ArrayND<bool, 1> converged(n);

    std::vector<Result> results;
    for (int threads : teams) {
        ParallelEstimator estimator{Estimator(bench_params(model, threads))};
        estimator.InitializeSpots(sim.spots.view(), theta.view());
        const double seconds = best_seconds(3, [&] {
            estimator.LocalizeSpots(sim.spots.view(), theta.view(), thetastore.view(), mu.view(), dmudtheta.view(),
                                    merit.view(), numiters.view(), converged.view());
        });
        results.push_back({threads, n / seconds});
    }
    // The mean comes from numiters as left by the last team's last LocalizeSpots call.
    int iterations = 0;
    for (int i = 0; i < n; ++i) iterations += numiters(i);
    std::printf("%s: %d spots, mean iterations %.2f\n", model.to_string().c_str(), n, double(iterations) / n);
    return results;
}

// Microseconds per spot of InitializeSpots with the given method and team.
double initialisation_us(FitModelEnum model, InitializationMethod method, int threads, int n)
{
    FitParams params = bench_params(model, threads);
    params.initialization = method;
    const bool has_z = model.has(FitModelEnum::HAS_Z);
    const SimulatedSpots sim = simulate_spots(params, n, 3, 2000, 10, 150, has_z ? 400 : 0);
    ParallelEstimator estimator{Estimator(params)};
    ArrayND<double, 2> theta(n, model.theta_size());
    // Only InitializeSpots is timed; building the estimator and simulating the spots stay outside.
    const double seconds = best_seconds(3, [&] { estimator.InitializeSpots(sim.spots.view(), theta.view()); });
    return 1e6 * seconds / n;
}

// The two parts of a phasor starting value that need a model, building an Estimator and one
// evaluation of the PSF model, and a whole starting value with a temporary Estimator.
void phasor_parts(FitModelEnum model)
{
    // Each figure is the best of three batches of 200 calls, divided by 200 to give microseconds
    // per call.
    FitParams params = bench_params(model, 1);
    params.initialization = InitializationMethod::phasor;
    const int reps = 200;
    const double construct_us = 1e6 / reps * best_seconds(3, [&] {
        // Each pass builds and destroys one Estimator, so the figure is the whole cost of a
        // temporary one.
        for (int r = 0; r < reps; ++r) Estimator estimator(params);
    });
    Estimator estimator(params);
    ArrayND<double, 3> mu(params.Mx, params.My, params.Mz);
    ArrayND<double, 4> dmudtheta(params.Mx, params.My, params.Mz, model.num_parameters());
    ArrayND<double, 1> theta(model.theta_size());
    // Only the photon entry (index 2, or 3 with z) is set to one.
    theta(2 + model.has(FitModelEnum::HAS_Z)) = 1;
    const SpotParameters spot = SpotParameters::from_theta(model, theta.view());
    const double rate_us = 1e6 / reps * best_seconds(3, [&] {
        for (int r = 0; r < reps; ++r) estimator.PoissonRate(spot, mu.view(), dmudtheta.view(), {});
    });
    const SimulatedSpots sim = simulate_spots(params, reps, 3, 2000, 10, 150);
    ArrayND<double, 1> start(model.theta_size());
    const double temporary_us = 1e6 / reps * best_seconds(3, [&] {
        // InitialValuesPhasor gets the parameters, not an estimator, so this measures a whole
        // phasor start with a temporary Estimator.
        for (int r = 0; r < reps; ++r) compute::InitialValuesPhasor(params, sim.spots(r), start.view());
    });
    std::printf("  %-4s Estimator construction %7.1f us, PoissonRate %7.1f us, phasor start with a temporary "
                "Estimator %7.1f us\n",
                model.to_string().c_str(), construct_us, rate_us, temporary_us);
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    // hardware_concurrency may return 0; taking the maximum with 1u keeps at least one thread.
    const int all = int(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> teams = {1, 2};
    // The full team is added only when it is larger than 2, so no team size is listed twice.
    if (all > 2) teams.push_back(all);
    std::printf("load average before: %s\n", load_average().c_str());

    std::vector<std::pair<std::string, std::vector<Result>>> tables;
    for (FitModelEnum model : {FitModelEnum(FitModelEnum::xy), FitModelEnum(FitModelEnum::xyz)})
        tables.emplace_back(model.to_string(), localisation(model, n, teams));

    std::printf("\nlocalisation throughput (best of 3)\n");
    for (const auto& [name, results] : tables) {
        for (const Result& r : results) {
            // Throughput per thread over the one-thread throughput (results[0] is the one-thread
            // team). For example, 1000 spots/s on 1 thread and 3600 spots/s on 4 threads give 3600
            // / (4 × 1000) = 90 %.
            const double efficiency = r.spots_per_second / (r.threads * results[0].spots_per_second);
            std::printf("  %-4s %2d threads %10.1f spots/s   efficiency %5.1f %%\n", name.c_str(), r.threads,
                        r.spots_per_second, 100 * efficiency);
        }
    }

    std::printf("\nstarting values, time per spot (InitializeSpots, best of 3)\n");
    // Starting values are cheap, so 400 spots are timed here instead of n.
    const int init_spots = 400;
    for (FitModelEnum model : {FitModelEnum(FitModelEnum::xy), FitModelEnum(FitModelEnum::xyz)}) {
        for (int threads : teams) {
            std::printf("  %-4s %2d threads  centroid %9.2f us   phasor %9.2f us\n", model.to_string().c_str(), threads,
                        initialisation_us(model, InitializationMethod::centroid, threads, init_spots),
                        initialisation_us(model, InitializationMethod::phasor, threads, init_spots));
        }
    }
    std::printf("\nphasor model parts (one thread)\n");
    for (FitModelEnum model : {FitModelEnum(FitModelEnum::xy), FitModelEnum(FitModelEnum::xyz)}) phasor_parts(model);

    std::printf("\nload average after: %s\n", load_average().c_str());
    return 0;
}
