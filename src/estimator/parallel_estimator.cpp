#include "estimator/parallel_estimator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <omp.h>
#include <pthread.h>
#include <sched.h>

// The convergence flags are handed out as plain bytes, one per spot.
static_assert(sizeof(bool) == 1);

namespace {

// Element i of a one-dimensional view, reached through the checked indexing of a column view
// so that an index beyond the extent fails like any other slice.
template <class T>
T& checked_element(ViewND<T, 1> v, int i)
{
    const ViewND<T, 2> column(v.data(), shape(v.size(0), 1), shape(v.strides()[0], 1));
    return *column(i).data();
}

// GNU libgomp keeps its worker threads in a pool that fork does not copy: a forked child of a
// process that has run a team would wait forever for workers it does not have. So a child of
// such a process runs its teams on the calling thread alone.
std::atomic<bool> team_started{false};
std::atomic<bool> workers_lost{false};
std::atomic<bool> told_of_lost_workers{false};
std::once_flag fork_handler_registered;

void after_fork_in_child()
{
    if (team_started.load()) workers_lost.store(true);
    told_of_lost_workers.store(false);
}

// The CPUs the calling thread may run on (taskset, a cgroup cpuset, a batch scheduler's binding);
// 0 when the set cannot be read.
int allowed_cpus()
{
    // The kernel refuses a set smaller than its own CPU count, so the set grows until it fits.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int result = sched_getaffinity(0, size, set);
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (result == 0) return count;
        if (error != EINVAL) return 0;
    }
    return 0;
}

// The team that can run: at most the requested size, the hardware threads, the CPUs the process
// may run on and the OpenMP thread limit; one thread in a forked child whose workers were left
// behind. More workers than CPUs would only take turns on them.
int usable_team(int requested)
{
    const int hardware = static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, INT32_MAX));
    const int allowed = allowed_cpus();
    int team = std::min({requested, hardware, omp_get_thread_limit()});
    if (allowed > 0) team = std::min(team, allowed);
    if (team > 1 && workers_lost.load()) {
        if (!told_of_lost_workers.exchange(true))
            std::cerr << "korvane: this process was forked from one that had run parallel fits; its fits run on "
                         "one thread, as the OpenMP worker threads do not survive fork"
                      << std::endl;
        team = 1;
    }
    return std::max(team, 1);
}

// Runs item(t, i) for i < n on a team of at most NumThreads threads, thread t taking the t-th
// of the contiguous blocks. An exception of an item is kept and the thread goes on with its
// block; after the region the exception of the first failed item is rethrown.
template <class Item>
void for_each_item(int NumThreads, int n, Item&& item)
{
    const int team = usable_team(NumThreads);
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(team));
    const auto run_block = [&](int t, int T) {
        const int q = n / T;
        const int r = n % T;
        const int count = t < r ? q + 1 : q;
        const int start = t < r ? t * (q + 1) : t * q + r;
        for (int i = start; i < start + count; ++i) {
            try {
                item(t, i);
            } catch (...) {
                if (!errors[t]) errors[t] = std::current_exception();
            }
        }
    };
    if (team == 1) {
        // No region at all: a forked child must not touch the runtime's pool.
        run_block(0, 1);
    } else {
        std::call_once(fork_handler_registered, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
        team_started.store(true);
#pragma omp parallel num_threads(team)
        run_block(omp_get_thread_num(), omp_get_num_threads());
    }
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

} // namespace

ParallelEstimator::ParallelEstimator(const Estimator& estimator) : NumThreads(estimator.AllParams.NumThreads)
{
    if (NumThreads < 1)
        throw std::runtime_error("ParallelEstimator: NumThreads must be at least 1, got " +
                                 std::to_string(NumThreads));
    // Copies only for threads that can run: more workers than the machine has would only
    // hold buffers (tens of megabytes each on the OTF path) and could exhaust the memory.
    NumThreads = usable_team(NumThreads);
    Estimators.reserve(static_cast<std::size_t>(NumThreads));
    for (int t = 0; t < NumThreads; ++t) Estimators.emplace_back(estimator);
}

void ParallelEstimator::InitializeSpots(ViewND<const double, 4> allspots, ViewND<double, 2> thetainit)
{
    const int n = allspots.size(0);
    // Starting values set the output precision of std::cout; the workers leave the shared
    // stream alone, so it is set here.
    if (n > 0) std::cout.precision(10);
    for_each_item(NumThreads, n, [&](int t, int i) {
        const ViewND<double, 1> theta = thetainit(i);
        const ViewND<const double, 3> spot = allspots(i);
        Estimators[t].InitialValues(spot, theta);
    });
}

void ParallelEstimator::LocalizeSpots(ViewND<const double, 4> allspots, ViewND<const double, 2> thetainit,
                                      ViewND<double, 3> thetastore, ViewND<double, 4> mu,
                                      ViewND<double, 5> dmudtheta, ViewND<double, 2> meritstore,
                                      ViewND<int, 1> numiters, ViewND<bool, 1> converged)
{
    const int n = allspots.size(0);
    // About ten progress lines for large stacks, one per ten spots for small ones.
    const unsigned interval = n > 100 ? (static_cast<unsigned>(n) + 9u) / 10u : 10u;
    std::atomic<int> started{0};
    for_each_item(NumThreads, n, [&](int t, int i) {
        const int k = started.fetch_add(1) + 1;
        if (static_cast<unsigned>(k) % interval == 0) std::cout << "spots processed: " << k << std::endl;
        const ViewND<double, 1> merit = meritstore(i);
        const ViewND<double, 4> spot_dmudtheta = dmudtheta(i);
        const ViewND<double, 3> spot_mu = mu(i);
        const ViewND<double, 2> spot_thetastore = thetastore(i);
        const ViewND<const std::complex<double>, 3> otf = GetSpotOTF(i);
        const ViewND<const double, 1> theta = thetainit(i);
        const ViewND<const double, 3> spot = allspots(i);
        int& iterations = checked_element(numiters, i);
        bool& spot_converged = checked_element(converged, i);
        Estimators[t].Localize(spot, theta, otf, spot_thetastore, spot_mu, spot_dmudtheta, merit, iterations,
                               spot_converged);
    });
}

void ParallelEstimator::ComputeOTFs(ViewND<const double, 2> otf_zernike_coefficients,
                                    ViewND<std::complex<double>, 4> OTFs)
{
    KORVANE_CHECK(OTFs.size(0) == otf_zernike_coefficients.size(0));
    const int n = OTFs.size(0);
    for_each_item(NumThreads, n, [&](int t, int i) {
        const ViewND<std::complex<double>, 3> otf = OTFs(i);
        const ViewND<const double, 1> coefficients = otf_zernike_coefficients(i);
        Estimators[t].ComputeOTF(coefficients, otf);
    });
}

void ParallelEstimator::SetOTFs(ViewND<const std::complex<double>, 4> OTFs, ViewND<const int, 1> indices)
{
    OTFData.resize(OTFs.shape());
    OTFData.copy_from(OTFs);
    OTFIndices.resize(indices.shape());
    OTFIndices.copy_from(indices);
}

ViewND<const std::complex<double>, 3> ParallelEstimator::GetSpotOTF(int spot)
{
    if (!Estimators[0].AllParams.FlagOTF) return {};
    if (OTFData.data() == nullptr) throw std::runtime_error("ParallelEstimator: OTF data not set");
    const int cell = checked_element(OTFIndices.view(), spot);
    KORVANE_CHECK(cell >= 0);
    return static_cast<const ArrayND<std::complex<double>, 4>&>(OTFData)(cell);
}
