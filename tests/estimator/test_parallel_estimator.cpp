/*
 * Tests ParallelEstimator, which keeps one Estimator copy per thread of a team and gives each
 * thread one contiguous block of spots. The team size is the smallest of the requested count, the
 * hardware threads, the CPUs this process may use and the OpenMP thread limit. The tests give each
 * copy a different x range to see which thread handled which spot, and compare fits from different
 * team sizes bit for bit. They check that a failure inside the parallel region reaches the caller
 * only after the other spots are written, and that the stored OTF stack is copied, looked up and
 * replaced.
 */
#include "estimator/parallel_estimator.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compute/initial_values.h"
#include "support/check_failure.h"
#include "support/simulated_spots.h"

namespace {

using Complex = std::complex<double>;
// File named in the check messages that ParallelEstimator raises itself, as distinct from the
// checks in the array container or the compute code.
const char* const source = "estimator/parallel_estimator.cpp";

// Builds a 7×7 fit window whose x and y ranges are half the window's width in nm, with a 24-sample
// pupil and at most five iterations so each fit stays cheap. The model and the thread count come
// from the caller.
FitParams small_params(FitModelEnum model = FitModelEnum(FitModelEnum::xy), int threads = 1)
{
    FitParams params(model);
    params.Mx = 7;
    params.My = 7;
    params.XRange = params.PixelSizeX * params.Mx / 2;
    params.YRange = params.PixelSizeY * params.My / 2;
    params.NPupil = 24;
    params.NiterMax = 5;
    params.NumThreads = threads;
    return params;
}

// Every per-spot output of LocalizeSpots, filled with sentinels so that unwritten spots show.
struct FitOutputs {
    // History of the parameter vector per spot, with NiterMax + 1 slots in the model's theta
    // layout.
    ArrayND<double, 3> thetastore;
    ArrayND<double, 4> mu;
    ArrayND<double, 5> dmudtheta;
    ArrayND<double, 2> merit;
    ArrayND<int, 1> numiters;
    ArrayND<bool, 1> converged;

    // A negative converged_rows sizes the flags like every other output. A smaller count puts the
    // flag writes of the last spots out of range, which the failure test uses to make exactly the
    // last spot fail.
    FitOutputs(const FitParams& p, int n, int converged_rows = -1)
        : thetastore(n, p.FitModel.theta_size(), p.NiterMax + 1),
          mu(n, p.Mx, p.My, p.Mz),
          dmudtheta(n, p.Mx, p.My, p.Mz, p.FitModel.num_parameters()),
          merit(n, p.NiterMax + 1),
          numiters(n),
          converged(converged_rows < 0 ? n : converged_rows)
    {
        // -1 cannot be an iteration count, so a spot that still shows it was never completed.
        numiters.fill(-1);
    }

    // Passes every output as a view, so LocalizeSpots writes straight into this object's arrays.
    void localize(ParallelEstimator& estimator, const ArrayND<double, 4>& spots, const ArrayND<double, 2>& theta)
    {
        estimator.LocalizeSpots(spots.view(), theta.view(), thetastore.view(), mu.view(), dmudtheta.view(),
                                merit.view(), numiters.view(), converged.view());
    }
};

// memcmp compares bit patterns: unlike ==, two NaNs with equal bits match and 0.0 differs from
// -0.0. count is in doubles, not bytes.
bool same_bytes(const double* a, const double* b, int count)
{
    return std::memcmp(a, b, sizeof(double) * static_cast<std::size_t>(count)) == 0;
}

// The counts of the "spots processed: " lines of the captured output, in their order.
std::vector<int> progress_counts(const std::string& output)
{
    std::vector<int> counts;
    std::istringstream lines(output);
    std::string line;
    const std::string prefix = "spots processed: ";
    // Empty output gives an empty vector. A line without the prefix is reported as a test failure,
    // and std::stoi throws if the rest does not start with a number.
    while (std::getline(lines, line)) {
        // rfind starting at position 0 can only match at the start, so this is a starts-with test.
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        counts.push_back(std::stoi(line.substr(prefix.size())));
    }
    return counts;
}

// Spots whose starting values reveal the thread that computed them: copy t sees an x range
// scaled by t + 1, so the centroid of an off-centre spot comes out t + 1 times as far out.
int thread_of(const ArrayND<double, 2>& theta, int i, double x_one) { return int(std::lround(theta(i, 0) / x_one)) - 1; }

// The team the machine can run for a requested size.
// The CPUs the calling thread may run on.
int cpus_allowed()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. The count is of the CPUs in its affinity mask, which taskset
    // or a cpuset can make smaller than the machine.
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return CPU_COUNT(&set);
}

int expected_team(int requested)
{
    // hardware_concurrency may return 0 when unknown, hence the floor of 1. Example: 200000
    // requested on an 8-thread machine with every CPU allowed and no lower OpenMP limit gives a
    // team of 8.
    return std::min({requested, int(std::max(1u, std::thread::hardware_concurrency())), cpus_allowed(),
                     omp_get_thread_limit()});
}

TEST(ParallelEstimatorConstruction, OneCopyPerThreadThatCanRunAndNoTeamBelowOne)
{
    FitParams params = small_params();
    // Beyond the machine the team stops at its thread count: no copies for threads that
    // would never run.
    for (int threads : {1, 2, 3, 200000, INT32_MAX}) {
        // INT32_MAX must still give the clamped team and a vector of exactly that many copies.
        params.NumThreads = threads;
        const ParallelEstimator estimator{Estimator(params)};
        EXPECT_EQ(estimator.NumThreads, expected_team(threads)) << threads;
        EXPECT_EQ(estimator.Estimators.size(), static_cast<std::size_t>(expected_team(threads))) << threads;
        // No OTF stack exists until SetOTFs is called.
        EXPECT_EQ(estimator.OTFData.data(), nullptr);
        EXPECT_EQ(estimator.OTFIndices.data(), nullptr);
    }

    // Confined to two CPUs (taskset, a cpuset, a scheduler's binding), as many as the machine
    // has or more give a team of two.
    cpu_set_t saved;
    // The current mask is saved so it can be restored after the two-CPU runs; otherwise later
    // tests in this process would also run confined.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) >= 2) {
        cpu_set_t two;
        CPU_ZERO(&two);
        // Takes the two lowest-numbered allowed CPUs. The loop ends because saved has at least two
        // bits set.
        for (int cpu = 0, taken = 0; taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++taken;
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        for (int threads : {2, 3, 200000}) {
            params.NumThreads = threads;
            const Estimator seed(params);
            const ParallelEstimator estimator(seed);
            // The OpenMP thread limit can still lower the team below two.
            EXPECT_EQ(estimator.NumThreads, std::min(2, omp_get_thread_limit())) << threads;
            EXPECT_EQ(estimator.Estimators.size(), static_cast<std::size_t>(estimator.NumThreads)) << threads;
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    }

    // Zero and negative counts are refused at construction with a runtime_error that names the
    // value.
    for (int threads : {0, -2}) {
        params.NumThreads = threads;
        const Estimator seed(params);
        EXPECT_RUNTIME_ERROR(ParallelEstimator{seed},
                             "ParallelEstimator: NumThreads must be at least 1, got " + std::to_string(threads));
    }
}

TEST(ParallelEstimatorSplit, ContiguousBlocksOnePerThread)
{
    struct Case {
        int threads;
        int spots;
        std::vector<int> owner;
    };
    // Each owner row shows the split. With 7 spots on 3 threads the blocks are 3, 2 and 2, so the
    // first (spots mod threads) blocks take one spot more. With 2 spots on 4 threads, threads 2
    // and 3 get nothing.
    const Case cases[] = {{3, 7, {0, 0, 0, 1, 1, 2, 2}},
                          {2, 7, {0, 0, 0, 0, 1, 1, 1}},
                          {4, 2, {0, 1}},
                          {2, 5, {0, 0, 0, 1, 1}}};
    for (const Case& c : cases) {
        // A machine with fewer threads runs a smaller team, whose blocks the other rows show.
        if (expected_team(c.threads) != c.threads) continue;
        const FitParams params = small_params(FitModelEnum::xy, c.threads);
        ParallelEstimator estimator{Estimator(params)};
        // The copies are changed after construction, so the per-thread results below depend on
        // InitializeSpots using the Estimators entries as they are at call time.
        for (int t = 0; t < c.threads; ++t) estimator.Estimators[t].AllParams.XRange = params.XRange * (t + 1);
        // One bright pixel left of the centre row: its centroid is the pixel's own x.
        ArrayND<double, 4> spots(c.spots, 7, 7, 1);
        // A flat background of 5 with one pixel at 1000 pins the centroid to that pixel's offset.
        spots.fill(5);
        for (int i = 0; i < c.spots; ++i) spots(i, 4, 3, 0) = 1000;
        ArrayND<double, 2> theta(c.spots, 4);
        estimator.InitializeSpots(spots.view(), theta.view());
        const double x_one = 80; // pixel 4 of 7 at 80 nm
        // Trace: thread 2's copy reports x = 3 × 80 = 240, and 240 / 80 rounded, minus 1, gives
        // owner 2.
        for (int i = 0; i < c.spots; ++i) EXPECT_EQ(thread_of(theta, i, x_one), c.owner[i]) << c.threads << " " << i;
    }
}

TEST(ParallelEstimatorInitialize, RowsEqualDirectStartingValuesAndShortRowsFailAfterTheRegion)
{
    const FitParams params = small_params(FitModelEnum::xyz, 3);
    const SimulatedSpots sim = simulate_spots(params, 10, 11, 1500, 8, 150, 300);
    ParallelEstimator estimator{Estimator(params)};
    ArrayND<double, 2> theta(10, 5);
    // With three threads, every row must equal compute::InitialValues on that spot alone, so
    // splitting the work changes no starting value.
    estimator.InitializeSpots(sim.spots.view(), theta.view());
    for (int i = 0; i < 10; ++i) {
        ArrayND<double, 1> direct(5);
        compute::InitialValues(params, sim.spots(i), direct.view());
        for (int k = 0; k < 5; ++k) EXPECT_EQ(theta(i, k), direct(k));
    }

    // One row short: the write for the tenth spot fails the container's index check.
    ArrayND<double, 2> short_theta(9, 5);
    // -7 marks unwritten rows. The loop after the failure finds real values in all nine rows, so
    // the other spots were finished before the exception came out.
    short_theta.fill(-7);
    EXPECT_CHECK_FAILS(estimator.InitializeSpots(sim.spots.view(), short_theta.view()), "index < *old_dims",
                       "array/container.h", "call");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(short_theta(i, 0), theta(i, 0)) << "rows of the other spots";

    // The workers leave std::cout alone; its precision is set for them.
    const std::streamsize old_precision = std::cout.precision(6);
    estimator.InitializeSpots(sim.spots.view(), theta.view());
    // The call leaves std::cout at precision 10 whatever it was before. The old value is put back
    // so that later output in this process is unaffected.
    EXPECT_EQ(std::cout.precision(), 10);
    std::cout.precision(old_precision);

    // A 7×6 window against Mx = My = 7 fails the shape check of the centroid start.
    ArrayND<double, 4> wrong(10, 7, 6, 1);
    EXPECT_CHECK_FAILS(estimator.InitializeSpots(wrong.view(), theta.view()), "OneSpot.shape() == shape(Mx, My, K)",
                       "compute/initial_values.cpp", "InitialValuesCentroid");
}

// The same 1000 spots fitted by teams of 1, 2 and all hardware threads agree to the bit.
TEST(ParallelEstimatorLocalize, ResultsDoNotDependOnTheThreadCount)
{
    const int n = 1000;
    const FitParams base = small_params();
    const SimulatedSpots sim = simulate_spots(base, n, 2024, 2000, 10, 120);
    // hardware_concurrency can be 0, so the third team is at least 1; on a small machine it may
    // equal one of the first two.
    std::vector<int> teams = {1, 2, int(std::max(1u, std::thread::hardware_concurrency()))};

    std::vector<FitOutputs> outputs;
    for (int threads : teams) {
        FitParams params = base;
        params.NumThreads = threads;
        ParallelEstimator estimator{Estimator(params)};
        ArrayND<double, 2> theta(n, 4);
        estimator.InitializeSpots(sim.spots.view(), theta.view());
        outputs.emplace_back(params, n);
        // Progress lines from different threads can interleave, so the counts are sorted before
        // comparing; 1000 spots give one line per 100.
        testing::internal::CaptureStdout();
        outputs.back().localize(estimator, sim.spots, theta);
        std::vector<int> counts = progress_counts(testing::internal::GetCapturedStdout());
        std::sort(counts.begin(), counts.end());
        EXPECT_EQ(counts, (std::vector<int>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000})) << threads;
    }

    const FitOutputs& one = outputs[0];
    int converged = 0;
    // Requiring most spots to converge keeps the comparison from passing on fits that all stopped
    // in the same failed state.
    for (int i = 0; i < n; ++i) converged += one.converged(i);
    EXPECT_GT(converged, n / 2) << "a fit that mostly converges";
    for (std::size_t r = 1; r < outputs.size(); ++r) {
        const FitOutputs& other = outputs[r];
        SCOPED_TRACE(teams[r]);
        // Byte comparison of the whole iteration history, the merit values and the model images:
        // any team-dependent difference in floating-point results shows up here.
        EXPECT_TRUE(same_bytes(one.thetastore.data(), other.thetastore.data(), one.thetastore.size()));
        EXPECT_TRUE(same_bytes(one.merit.data(), other.merit.data(), one.merit.size()));
        EXPECT_TRUE(same_bytes(one.mu.data(), other.mu.data(), one.mu.size()));
        EXPECT_TRUE(std::equal(one.numiters.begin(), one.numiters.end(), other.numiters.begin()));
        EXPECT_TRUE(std::equal(one.converged.begin(), one.converged.end(), other.converged.begin()));
    }
}

TEST(ParallelEstimatorLocalize, ProgressLinesCountStartedSpots)
{
    struct Case {
        int spots;
        int threads;
        std::vector<int> counts;
    };
    // With 100 spots the lines come every 10. With 101 they come every 11 and stop at 99, so no
    // line reports the final spots. The 5-spot cases expect no line at all.
    std::vector<int> hundred, hundred_one;
    for (int k = 10; k <= 100; k += 10) hundred.push_back(k);
    for (int k = 11; k <= 101; k += 11) hundred_one.push_back(k);
    const Case cases[] = {{5, 1, {}}, {5, 3, {}}, {100, 1, hundred}, {101, 1, hundred_one}, {101, 4, hundred_one}};
    for (const Case& c : cases) {
        FitParams params = small_params(FitModelEnum::xy, c.threads);
        params.NiterMax = 1;
        const SimulatedSpots sim = simulate_spots(params, c.spots, 5, 1000, 5, 50);
        ParallelEstimator estimator{Estimator(params)};
        ArrayND<double, 2> theta(c.spots, 4);
        estimator.InitializeSpots(sim.spots.view(), theta.view());
        FitOutputs out(params, c.spots);
        testing::internal::CaptureStdout();
        out.localize(estimator, sim.spots, theta);
        std::vector<int> counts = progress_counts(testing::internal::GetCapturedStdout());
        // A single thread prints in order, so only multi-thread runs are sorted, and the
        // one-thread rows also check the order.
        if (c.threads > 1) std::sort(counts.begin(), counts.end());
        EXPECT_EQ(counts, c.counts) << c.spots << " spots on " << c.threads << " threads";
    }
}

TEST(ParallelEstimatorLocalize, AFailedSpotReachesTheCallerAfterTheOthersAreWritten)
{
    // The serial path and a three-thread team must fail the same way.
    for (int threads : {1, 3}) {
        const FitParams params = small_params(FitModelEnum::xy, threads);
        const int n = 9;
        const SimulatedSpots sim = simulate_spots(params, n, 3, 1500, 5, 100);
        ParallelEstimator estimator{Estimator(params)};
        ArrayND<double, 2> theta(n, 4);
        estimator.InitializeSpots(sim.spots.view(), theta.view());
        // The convergence flags hold one spot too few: the last spot fails when it takes its flag.
        FitOutputs out(params, n, n - 1);
        testing::internal::CaptureStdout();
        EXPECT_CHECK_FAILS(out.localize(estimator, sim.spots, theta), "index < *old_dims", "array/container.h",
                           "call");
        // Ends the capture begun above; the captured progress text is not needed.
        testing::internal::GetCapturedStdout();
        for (int i = 0; i < n - 1; ++i) {
            // Every spot before the last has a stored iteration count and a final merit entry, so
            // the failure was held back until the team had finished.
            EXPECT_GE(out.numiters(i), 1) << i;
            EXPECT_NE(out.merit(i, params.NiterMax), 0.0) << i;
        }
        // The failing spot's count stays at the -1 sentinel.
        EXPECT_EQ(out.numiters(n - 1), -1);
    }
}

TEST(ParallelEstimatorOTF, SpotOtfFollowsFlagAndStoredIndices)
{
    FitParams params = small_params();
    // Each cell is a 4×4×1 OTF, so one cell spans 16 complex values.
    params.Notfx = params.Notfy = 4;
    params.Mpsfx = params.Mpsfy = 9;
    ParallelEstimator disabled{Estimator(params)};
    ArrayND<Complex, 4> otfs(2, 4, 4, 1);
    ArrayND<int, 1> indices(3);
    // With FlagOTF off, the stored stack is ignored and GetSpotOTF returns an empty view.
    disabled.SetOTFs(otfs.view(), indices.view());
    EXPECT_EQ(disabled.GetSpotOTF(0).data(), nullptr) << "OTFs disabled: always the pupil model";
    EXPECT_EQ(disabled.GetSpotOTF(0).size(), 0);

    params.FlagOTF = true;
    ParallelEstimator enabled{Estimator(params)};
    // With FlagOTF on, asking before any SetOTFs is a runtime_error, not an empty view.
    EXPECT_RUNTIME_ERROR(enabled.GetSpotOTF(0), "ParallelEstimator: OTF data not set");

    // Each element holds its flat index k as k − ki, so a value read back shows where it came
    // from.
    for (int k = 0; k < otfs.size(); ++k) otfs.data()[k] = Complex(k, -k);
    // Spot 0 maps to cell 1, spot 1 to -1, and spot 2 to cell 2, one past the two-cell stack.
    const int stored[] = {1, -1, 2};
    std::copy(std::begin(stored), std::end(stored), indices.begin());
    enabled.SetOTFs(otfs.view(), indices.view());
    // Overwriting the caller's arrays after SetOTFs must not change what is stored, which shows
    // SetOTFs keeps its own copies.
    otfs.fill(Complex(99, 99));
    indices.fill(0);
    const ViewND<const Complex, 3> otf = enabled.GetSpotOTF(0);
    // Cell 1 starts 16 values into OTFData.
    EXPECT_EQ(otf.data(), enabled.OTFData.data() + 16);
    EXPECT_TRUE(otf.shape() == shape(4, 4, 1));
    // Element (3, 2, 0) is flat index 3 × 4 + 2 = 14 within cell 1, so its value is 16 + 14 = 30,
    // as the stack held before the overwrite.
    EXPECT_EQ(otf(3, 2, 0), Complex(16 + 14, -(16 + 14))) << "a copy of the OTF as it was passed";
    // Spot 1's -1 fails ParallelEstimator's own check. Spot 2's cell 2, and spot 3, which lies
    // past the three stored indices, fail the container's bounds check.
    EXPECT_CHECK_FAILS(enabled.GetSpotOTF(1), "cell >= 0", source, "GetSpotOTF");
    EXPECT_CHECK_FAILS(enabled.GetSpotOTF(2), "index < *old_dims", "array/container.h", "call");
    EXPECT_CHECK_FAILS(enabled.GetSpotOTF(3), "index < *old_dims", "array/container.h", "call");

    // Another number of OTFs replaces the stack completely.
    ArrayND<Complex, 4> more(5, 4, 4, 1);
    more.fill(Complex(1, 2));
    ArrayND<int, 1> fewer(1);
    fewer(0) = 4;
    // Five cells and one index replace both arrays along with their shapes, so spot 0 now reads
    // cell 4.
    enabled.SetOTFs(more.view(), fewer.view());
    EXPECT_TRUE(enabled.OTFData.shape() == shape(5, 4, 4, 1));
    EXPECT_TRUE(enabled.OTFIndices.shape() == shape(1));
    EXPECT_EQ(enabled.GetSpotOTF(0)(0, 0, 0), Complex(1, 2));
}

TEST(ParallelEstimatorOTF, MissingOtfDataFailsAfterTheRegionOnlyForLocalization)
{
    FitParams params = small_params(FitModelEnum::xy, 2);
    params.FlagOTF = true;
    params.Notfx = params.Notfy = 8;
    params.Mpsfx = params.Mpsfy = 17;
    params.PsfXRange = params.PsfYRange = 17 * 40;
    ParallelEstimator estimator{Estimator(params)};
    // The spots are drawn with small_params(), whose FlagOTF is off, so the simulation needs no
    // OTF.
    const SimulatedSpots sim = simulate_spots(small_params(), 4, 9, 1000, 5, 50);
    ArrayND<double, 2> theta(4, 4);
    estimator.InitializeSpots(sim.spots.view(), theta.view());
    // Starting values are computed without touching the OTF; entry 2 is the photon count for the
    // xy model.
    EXPECT_GT(theta(0, 2), 0.0) << "starting values need no OTF";
    FitOutputs out(params, 4);
    // Localization asks for each spot's OTF, and the missing stack surfaces as this runtime_error.
    EXPECT_RUNTIME_ERROR(out.localize(estimator, sim.spots, theta), "ParallelEstimator: OTF data not set");

    // The OTFs of a grid: one Estimator::ComputeOTF per row, spread over the threads.
    ArrayND<double, 2> coefficients(3, 0);
    ArrayND<Complex, 4> otfs(3, 8, 8, 1);
    // The coefficient rows have no columns, so all three are alike and every cell must equal the
    // one direct ComputeOTF of row 0. The offset c × 64 steps over one 8×8×1 cell.
    estimator.ComputeOTFs(coefficients.view(), otfs.view());
    Estimator direct(params);
    ArrayND<Complex, 3> otf(8, 8, 1);
    direct.ComputeOTF(coefficients(0), otf.view());
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < otf.size(); ++k) EXPECT_EQ(otfs.data()[c * 64 + k], otf.data()[k]);

    // Spot 0 has a negative cell and spot 2 one beyond the stack, each first in its thread's
    // block: both fail, the first failed spot's exception arrives, and the spots after them
    // are still fitted with their OTF.
    ArrayND<int, 1> cells(4);
    // Four spots on two threads split into the blocks {0, 1} and {2, 3}. Spot 0 points below the
    // stack, and spot 2 points at cell 7 of a three-cell stack.
    cells(0) = -1;
    cells(2) = 7;
    estimator.SetOTFs(otfs.view(), cells.view());
    // Spot 0's failure is the one reported, although spot 2 fails too.
    EXPECT_CHECK_FAILS(out.localize(estimator, sim.spots, theta), "cell >= 0", source, "GetSpotOTF");
    // Both failed spots keep the -1 sentinel, while their block partners are fitted.
    EXPECT_EQ(out.numiters(0), -1);
    EXPECT_GE(out.numiters(1), 1);
    EXPECT_EQ(out.numiters(2), -1);
    EXPECT_GE(out.numiters(3), 1);

    ArrayND<Complex, 4> hundred(100, 8, 8, 1);
    ArrayND<double, 2> rows(99, 0);
    // 100 OTF cells against 99 coefficient rows trips the size check in ComputeOTFs.
    EXPECT_CHECK_FAILS(estimator.ComputeOTFs(rows.view(), hundred.view()),
                       "OTFs.size(0) == otf_zernike_coefficients.size(0)", source, "ComputeOTFs");
}

} // namespace
