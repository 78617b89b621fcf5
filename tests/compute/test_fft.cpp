/*
 * These tests check FFT1DPlan and FFT2DPlan, which own input and output buffers and a forward and
 * a backward plan. Each check copies values into the plan's input buffer and runs execute_forward
 * (sign -1) or execute_backward (sign +1). It then compares the output buffer with a long-double
 * direct DFT. Other tests cover unnormalised round trips, empty and negative sizes, resize reuse
 * versus replanning, failed planning that leaves the plan empty, and moves that swap state. The
 * last ones cover the global fft_plan_mutex, which holds back plan creation and destruction, while
 * threads execute their own plans concurrently.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "compute/fft.h"
#include "support/check_failure.h"

namespace {

using Complex = std::complex<double>;
using LongComplex = std::complex<long double>;

// The plan's buffers are reinterpreted as std::complex<double>, whose layout is an array of two
// doubles. This lets tests read and write them even through a const plan.
Complex* in_of(const FFT1DPlan& plan) { return reinterpret_cast<Complex*>(plan.input()); }
Complex* out_of(const FFT1DPlan& plan) { return reinterpret_cast<Complex*>(plan.output()); }
Complex* in_of(const FFT2DPlan& plan) { return reinterpret_cast<Complex*>(plan.input()); }
Complex* out_of(const FFT2DPlan& plan) { return reinterpret_cast<Complex*>(plan.output()); }

std::vector<Complex> random_values(int count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Complex> values(static_cast<std::size_t>(count));
    for (auto& v : values) v = Complex(uniform(generator), uniform(generator));
    return values;
}

// Direct DFT of an nrows x ncols row-major array, sign -1 forward and +1 backward.
std::vector<Complex> direct_dft(const std::vector<Complex>& x, int nrows, int ncols, int sign)
{
    // Sums are accumulated in long double and only rounded to double at the end.
    const long double two_pi = 2.0L * std::acos(-1.0L);
    std::vector<Complex> y(x.size());
    for (int k1 = 0; k1 < nrows; ++k1)
        for (int k2 = 0; k2 < ncols; ++k2) {
            LongComplex sum = 0;
            for (int j1 = 0; j1 < nrows; ++j1)
                for (int j2 = 0; j2 < ncols; ++j2) {
                    // Reduce the phase indices first so the angle stays small and exact.
                    const long double angle = sign * two_pi *
                                              (static_cast<long double>((j1 * k1) % nrows) / nrows +
                                               static_cast<long double>((j2 * k2) % ncols) / ncols);
                    const Complex xv = x[static_cast<std::size_t>(j1 * ncols + j2)];
                    sum += LongComplex(xv.real(), xv.imag()) * LongComplex(std::cos(angle), std::sin(angle));
                }
            y[static_cast<std::size_t>(k1 * ncols + k2)] = Complex(static_cast<double>(sum.real()),
                                                                   static_cast<double>(sum.imag()));
        }
    return y;
}

double max_abs(const std::vector<Complex>& v)
{
    double m = 0;
    for (const auto& x : v) m = std::max(m, std::abs(x));
    return m;
}

void expect_close(const Complex* actual, const std::vector<Complex>& expected, double tolerance)
{
    // The tolerance is scaled by the largest expected magnitude, so small elements are judged
    // against the overall size of the output.
    const double scale = max_abs(expected);
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_LE(std::abs(actual[k] - expected[k]), tolerance * scale) << "element " << k;
}

// Fills the plan, runs one direction and compares with the direct sum.
void check_1d(FFT1DPlan& plan, int sign, unsigned seed)
{
    // The input length comes from the plan, and the sign picks the direction and the matching DFT.
    const int n = plan.size();
    const auto x = random_values(n, seed);
    std::copy(x.begin(), x.end(), in_of(plan));
    if (sign < 0) plan.execute_forward();
    else plan.execute_backward();
    expect_close(out_of(plan), direct_dft(x, 1, n, sign), 1e-14);
}

TEST(FFT1DPlan, AgreesWithDirectDftForOddEvenPrimeAndUnitLengths)
{
    // The lengths cover 1, primes (7, 13, 31, 97), powers of two and mixed composites.
    for (int n : {1, 2, 7, 8, 12, 13, 31, 64, 97}) {
        SCOPED_TRACE(n);
        FFT1DPlan plan(n);
        ASSERT_EQ(plan.size(), n);
        check_1d(plan, -1, 1u + static_cast<unsigned>(n));
        check_1d(plan, +1, 100u + static_cast<unsigned>(n));
    }
}

TEST(FFT2DPlan, AgreesWithDirectDftForNonSquareShapes)
{
    // Single-row, single-column and 1 x 1 shapes are included, so each axis can be trivial.
    for (auto [nrows, ncols] : {std::pair{4, 6}, {5, 3}, {1, 7}, {7, 1}, {1, 1}, {9, 10}}) {
        SCOPED_TRACE(testing::Message() << nrows << " x " << ncols);
        FFT2DPlan plan(nrows, ncols);
        ASSERT_EQ(plan.nrows(), nrows);
        ASSERT_EQ(plan.ncols(), ncols);
        for (int sign : {-1, +1}) {
            // The seed includes the sign, so the two directions use different data.
            const auto x = random_values(nrows * ncols, static_cast<unsigned>(nrows * 31 + ncols + sign));
            std::copy(x.begin(), x.end(), in_of(plan));
            if (sign < 0) plan.execute_forward();
            else plan.execute_backward();
            expect_close(out_of(plan), direct_dft(x, nrows, ncols, sign), 1e-14);
        }
    }
}

TEST(FFT1DPlan, ForwardThenBackwardScalesByTheLengthAndAnImpulseGivesOnes)
{
    FFT1DPlan plan(12);
    const auto x = random_values(12, 7);
    std::copy(x.begin(), x.end(), in_of(plan));
    plan.execute_forward();
    // The forward output is fed back as input. Neither direction normalises, so the round trip
    // returns 12 times x.
    std::copy(out_of(plan), out_of(plan) + 12, in_of(plan));
    plan.execute_backward();
    for (int k = 0; k < 12; ++k) EXPECT_NEAR(std::abs(out_of(plan)[k] - 12.0 * x[k]), 0.0, 1e-13);

    std::fill(in_of(plan), in_of(plan) + 12, Complex(0.0));
    in_of(plan)[0] = 1.0;
    plan.execute_forward();
    // An impulse at index 0 multiplies each output by the factor 1, so the ones are compared
    // exactly.
    for (int k = 0; k < 12; ++k) EXPECT_EQ(out_of(plan)[k], Complex(1.0, 0.0));
}

TEST(FFT2DPlan, ForwardThenBackwardScalesByTheElementCount)
{
    FFT2DPlan plan(4, 6);
    const auto x = random_values(24, 9);
    std::copy(x.begin(), x.end(), in_of(plan));
    plan.execute_forward();
    std::copy(out_of(plan), out_of(plan) + 24, in_of(plan));
    plan.execute_backward();
    for (int k = 0; k < 24; ++k) EXPECT_NEAR(std::abs(out_of(plan)[k] - 24.0 * x[k]), 0.0, 1e-13);
}

TEST(FFT1DPlan, EmptyPlansHoldNothingAndExecuteAsNoOps)
{
    // Zero and negative lengths both give size 0 with null buffers and plans, and executing them
    // does nothing.
    for (int n : {0, -3}) {
        FFT1DPlan plan(n);
        EXPECT_EQ(plan.size(), 0);
        EXPECT_EQ(plan.input(), nullptr);
        EXPECT_EQ(plan.output(), nullptr);
        EXPECT_EQ(plan.plan_forward(), nullptr);
        EXPECT_EQ(plan.plan_backward(), nullptr);
        plan.execute_forward();
        plan.execute_backward();
    }
    FFT2DPlan plan(0, 0);
    EXPECT_EQ(plan.nrows(), 0);
    EXPECT_EQ(plan.input(), nullptr);
    EXPECT_EQ(plan.plan_forward(), nullptr);
    plan.execute_forward();
    plan.execute_backward();
}

TEST(FFT1DPlan, ResizeKeepsTheSameLengthAndReplansOtherLengths)
{
    FFT1DPlan plan(8);
    const auto* input = plan.input();
    const auto* output = plan.output();
    const auto forward = plan.plan_forward();
    const auto backward = plan.plan_backward();
    // Resizing to the current length must keep both buffers and both plans.
    plan.resize(8);
    EXPECT_EQ(plan.input(), input);
    EXPECT_EQ(plan.output(), output);
    EXPECT_EQ(plan.plan_forward(), forward);
    EXPECT_EQ(plan.plan_backward(), backward);

    plan.resize(5);
    EXPECT_EQ(plan.size(), 5);
    check_1d(plan, -1, 3);

    // A negative length empties the plan instead of failing.
    plan.resize(-1);
    EXPECT_EQ(plan.size(), 0);
    EXPECT_EQ(plan.input(), nullptr);
    EXPECT_EQ(plan.plan_backward(), nullptr);
}

TEST(FFT2DPlan, ResizeToTheSameShapePlansAfreshAndStillTransforms)
{
    FFT2DPlan plan(4, 6);
    // A resize to the same shape must still leave a working plan with the same sizes.
    plan.resize(4, 6);
    ASSERT_EQ(plan.nrows(), 4);
    ASSERT_EQ(plan.ncols(), 6);
    const auto x = random_values(24, 11);
    std::copy(x.begin(), x.end(), in_of(plan));
    plan.execute_forward();
    expect_close(out_of(plan), direct_dft(x, 4, 6, -1), 1e-14);
    plan.resize(0, 0);
    EXPECT_EQ(plan.input(), nullptr);
    EXPECT_EQ(plan.plan_backward(), nullptr);
}

TEST(FFT2DPlan, AFailedPlanIsReportedAndLeavesThePlanEmpty)
{
    // -1 x 5 has no buffer size at all; 0 x 5 gets (empty) buffers but FFTW gives no plan.
    for (auto [nrows, ncols] : {std::pair{-1, 5}, {4, -2}, {0, 5}}) {
        SCOPED_TRACE(testing::Message() << nrows << " x " << ncols);
        FFT2DPlan plan(3, 3);
        // Each bad shape trips the plan-creation check in resize.
        EXPECT_CHECK_FAILS(plan.resize(nrows, ncols), "input_ && output_ && plan_forward_ && plan_backward_",
                           "compute/fft.cpp", "resize");
        EXPECT_EQ(plan.nrows(), 0);
        EXPECT_EQ(plan.ncols(), 0);
        EXPECT_EQ(plan.input(), nullptr);
        EXPECT_EQ(plan.output(), nullptr);
        EXPECT_EQ(plan.plan_forward(), nullptr);
        EXPECT_EQ(plan.plan_backward(), nullptr);
        // Executing the emptied plan must be a no-op.
        plan.execute_forward();
        // The mutex was released on the way out.
        plan.resize(2, 2);
        EXPECT_EQ(plan.nrows(), 2);
    }
}

TEST(FFT1DPlan, MovesSwapPlans)
{
    FFT1DPlan source(6);
    const auto* input = source.input();
    // Move construction leaves the source empty.
    FFT1DPlan target(std::move(source));
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(source.input(), nullptr);
    EXPECT_EQ(target.size(), 6);
    EXPECT_EQ(target.input(), input);

    FFT1DPlan other(9);
    const auto* other_input = other.input();
    // Move assignment swaps state, so target now holds other's length-9 plan.
    other = std::move(target);
    EXPECT_EQ(other.size(), 6);
    EXPECT_EQ(other.input(), input);
    // The source took over the target's old plan and releases it itself.
    EXPECT_EQ(target.size(), 9);
    EXPECT_EQ(target.input(), other_input);
    // Both plans must still transform correctly after the swap.
    check_1d(target, +1, 5);
    check_1d(other, -1, 6);
}

TEST(FFT2DPlan, MovesSwapPlans)
{
    FFT2DPlan source(3, 4);
    FFT2DPlan target(std::move(source));
    EXPECT_EQ(source.nrows(), 0);
    EXPECT_EQ(source.input(), nullptr);
    EXPECT_EQ(target.nrows(), 3);
    EXPECT_EQ(target.ncols(), 4);
    FFT2DPlan other(2, 2);
    other = std::move(target);
    EXPECT_EQ(other.ncols(), 4);
    EXPECT_EQ(target.nrows(), 2);
    EXPECT_EQ(target.ncols(), 2);
}

TEST(FFTPlans, CreationAndDestructionWaitForThePlanningMutex)
{
    std::atomic<int> stage{0};
    // The test holds the planning mutex, so the worker's FFT1DPlan constructor has to wait.
    std::unique_lock<std::mutex> lock(fft_plan_mutex);
    std::thread worker([&] {
        FFT1DPlan plan(10);
        stage = 1;
        {
            FFT2DPlan plan2(3, 5);
        }
        stage = 2;
    });
    // After 50 ms the worker must still be blocked at stage 0. Unlocking then lets construction
    // and destruction of both plans finish, reaching stage 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 0);
    lock.unlock();
    worker.join();
    EXPECT_EQ(stage.load(), 2);
}

TEST(FFTPlans, ThreadsCreateAndExecuteTheirOwnPlansConcurrently)
{
    constexpr int num_threads = 6;
    std::vector<int> failures(num_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < num_threads; ++t)
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 4; ++round) {
                const int n = 5 + 3 * t + round;
                FFT1DPlan plan(n);
                FFT2DPlan plan2(2 + t, 3 + round);
                const auto x = random_values(n, static_cast<unsigned>(t * 10 + round));
                const auto expected = direct_dft(x, 1, n, -1);
                const auto x2 = random_values((2 + t) * (3 + round), static_cast<unsigned>(t + round));
                const auto expected2 = direct_dft(x2, 2 + t, 3 + round, +1);
                // Tolerances are 1e-13 of the largest expected magnitude. The expected values are
                // computed once, outside the 50 repeats.
                const double tolerance = 1e-13 * max_abs(expected);
                const double tolerance2 = 1e-13 * max_abs(expected2);
                for (int repeat = 0; repeat < 50; ++repeat) {
                    std::copy(x.begin(), x.end(), in_of(plan));
                    plan.execute_forward();
                    std::copy(x2.begin(), x2.end(), in_of(plan2));
                    plan2.execute_backward();
                    for (int k = 0; k < n; ++k)
                        if (std::abs(out_of(plan)[k] - expected[k]) > tolerance) ++failures[t];
                    for (std::size_t k = 0; k < x2.size(); ++k)
                        if (std::abs(out_of(plan2)[k] - expected2[k]) > tolerance2) ++failures[t];
                }
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < num_threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
