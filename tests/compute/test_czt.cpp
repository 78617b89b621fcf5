/*
 * These tests check CztPlan and CztPlan3D against a long-double direct evaluation of the same
 * transform, built from one matrix per axis. Each test sets up a plan through its constructor or
 * resize and fills the input from a fixed random seed. It then runs execute into contiguous or
 * strided views and compares the result to the reference with relative_error. Other tests compare
 * the chirps from CztPlan::PreChirpZ with those from CztPlan3D::PreChirpZ, and cover empty and
 * oversized lengths, shape checks reported from compute/czt.cpp, and buffer reuse when resizing to
 * the same sizes. The last ones require copies, assignments and moves to own separate buffers yet
 * give bit-identical output, also on several threads.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <climits>
#include <complex>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "array/container.h"
#include "compute/czt.h"
#include "support/check_failure.h"

namespace {

using Complex = std::complex<double>;
using LongComplex = std::complex<long double>;

// File name that EXPECT_CHECK_FAILS expects a failed check in the plan code to report.
constexpr const char* source = "compute/czt.cpp";

// One axis of a transform: N input samples spanning (-a, a) and M output samples spanning (-b, b),
// laid out as in transform_matrix.
struct Axis {
    int N;
    int M;
    double a;
    double b;
};

// The one-dimensional transform as a matrix, straight from the definition:
// A(m, n) = (2a / N) exp(2 pi i x_n u_m), x_n = a (2n + 1 - N) / N, u_m = b (2m + 1 - M) / M.
std::vector<LongComplex> transform_matrix(const Axis& axis)
{
    // Pi comes from acos(-1) in long double, so the reference carries more precision than the
    // double plan it judges.
    const long double two_pi = 2.0L * std::acos(-1.0L);
    std::vector<LongComplex> A(static_cast<std::size_t>(axis.M) * axis.N);
    for (int m = 0; m < axis.M; ++m)
        for (int n = 0; n < axis.N; ++n) {
            // This is the integer product of the two centred offsets, for example N = 2, M = 3, n
            // = 0, m = 0 gives (-1)(-2) = 2. Dividing by N M and multiplying by a b turns it into
            // x_n u_m.
            const long double cells = static_cast<long double>((2 * n + 1 - axis.N) * (2 * m + 1 - axis.M));
            const long double angle = two_pi * static_cast<long double>(axis.a) * static_cast<long double>(axis.b) *
                                      cells / (static_cast<long double>(axis.N) * axis.M);
            // Row-major M x N layout. The factor 2a/N is the input cell width, so a = N/2 gives
            // unit cells.
            A[static_cast<std::size_t>(m) * axis.N + n] =
                (2.0L * axis.a / axis.N) * LongComplex(std::cos(angle), std::sin(angle));
        }
    return A;
}

// output(p, q) = sum_{j, k} A(p, j) f(j, k) A(q, k).
ArrayND<Complex, 2> direct_2d(const ArrayND<Complex, 2>& f, const Axis& axis)
{
    // The two-axis sum is done in two contractions: first holds the M x N partial sums over j,
    // which are then contracted over k with the same matrix.
    const auto A = transform_matrix(axis);
    const int N = axis.N, M = axis.M;
    std::vector<LongComplex> first(static_cast<std::size_t>(M) * N);
    for (int p = 0; p < M; ++p)
        for (int k = 0; k < N; ++k) {
            LongComplex sum = 0;
            for (int j = 0; j < N; ++j) sum += A[p * N + j] * LongComplex(f(j, k).real(), f(j, k).imag());
            first[p * N + k] = sum;
        }
    ArrayND<Complex, 2> result(M, M);
    for (int p = 0; p < M; ++p)
        for (int q = 0; q < M; ++q) {
            LongComplex sum = 0;
            for (int k = 0; k < N; ++k) sum += first[p * N + k] * A[q * N + k];
            result(p, q) = Complex(static_cast<double>(sum.real()), static_cast<double>(sum.imag()));
        }
    return result;
}

// output(p, q, r) = sum_{i, j, k} A0(p, i) A1(q, j) A2(r, k) f(i, j, k).
ArrayND<Complex, 3> direct_3d(const ArrayND<Complex, 3>& f, const std::array<Axis, 3>& axes)
{
    // Axes are contracted one at a time: s1 (m0 x n1 x n2) sums over i, s2 (m0 x m1 x n2) sums
    // over j, and the result sums over k, all in row-major flat indexing.
    std::array<std::vector<LongComplex>, 3> A{transform_matrix(axes[0]), transform_matrix(axes[1]),
                                              transform_matrix(axes[2])};
    const int n0 = axes[0].N, n1 = axes[1].N, n2 = axes[2].N;
    const int m0 = axes[0].M, m1 = axes[1].M, m2 = axes[2].M;
    std::vector<LongComplex> s1(static_cast<std::size_t>(m0) * n1 * n2);
    for (int p = 0; p < m0; ++p)
        for (int j = 0; j < n1; ++j)
            for (int k = 0; k < n2; ++k) {
                LongComplex sum = 0;
                for (int i = 0; i < n0; ++i) sum += A[0][p * n0 + i] * LongComplex(f(i, j, k).real(), f(i, j, k).imag());
                s1[(static_cast<std::size_t>(p) * n1 + j) * n2 + k] = sum;
            }
    std::vector<LongComplex> s2(static_cast<std::size_t>(m0) * m1 * n2);
    for (int p = 0; p < m0; ++p)
        for (int q = 0; q < m1; ++q)
            for (int k = 0; k < n2; ++k) {
                LongComplex sum = 0;
                for (int j = 0; j < n1; ++j) sum += A[1][q * n1 + j] * s1[(static_cast<std::size_t>(p) * n1 + j) * n2 + k];
                s2[(static_cast<std::size_t>(p) * m1 + q) * n2 + k] = sum;
            }
    ArrayND<Complex, 3> result(m0, m1, m2);
    for (int p = 0; p < m0; ++p)
        for (int q = 0; q < m1; ++q)
            for (int r = 0; r < m2; ++r) {
                LongComplex sum = 0;
                for (int k = 0; k < n2; ++k) sum += A[2][r * n2 + k] * s2[(static_cast<std::size_t>(p) * m1 + q) * n2 + k];
                result(p, q, r) = Complex(static_cast<double>(sum.real()), static_cast<double>(sum.imag()));
            }
    return result;
}

// A fixed seed makes each case reproducible. Real and imaginary parts are drawn separately,
// uniformly from [-1, 1).
template <std::size_t R>
void fill_random(ViewND<Complex, R> view, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    view.for_each([&](Complex& v) { v = Complex(uniform(generator), uniform(generator)); });
}

// Largest deviation relative to the largest expected magnitude.
template <class A, class E>
double relative_error(const A& actual, const E& expected)
{
    // scale is the largest magnitude in expected. The worst absolute difference is taken over
    // expected's shape, so actual needs only evaluate at those indices.
    double scale = 0.0;
    expected.for_each([&](const Complex& v) { scale = std::max(scale, std::abs(v)); });
    double worst = 0.0;
    iterate_nd(expected.shape(), [&](const auto& i) {
        worst = std::max(worst, std::abs(actual.evaluate(i) - expected.evaluate(i)));
    });
    return worst / scale;
}

// A view of an (N, N) array stored transposed inside a bigger block: strides (1, 2N + 1).
struct StridedInput {
    // Holds N (2N + 1) elements, enough for the largest offset (N - 1) + (N - 1)(2N + 1) = 2N^2 -
    // 2.
    ArrayND<Complex, 1> storage;
    ViewND<Complex, 2> view;
    explicit StridedInput(int N) : storage(N * (2 * N + 1))
    {
        // Element (i, j) sits at i + j (2N + 1). For N = 2, element (1, 1) is at offset 6, so the
        // first index is the fast one and each column is padded by N + 1 unused slots.
        view = ViewND<Complex, 2>(storage.data(), shape(N, N), shape(1, 2 * N + 1));
    }
};

// The default pupil-to-window plan, the OTF-to-window and PSF-to-OTF ranges, unit and
// degenerate sizes, and the centred inverse DFT (a b = N / 4).
const std::vector<Axis> czt_cases = {
    {56, 9, 0.0024181818181818185, 360.0}, {56, 17, 0.0024181818181818185, 360.0},
    {17, 56, 0.75, 1.9},                   {64, 9, 2.0, 0.8705454545454545},
    {129, 64, 4.031, 2.0},                 {1, 1, 0.7, 1.3},
    {1, 6, 0.7, 1.3},                      {5, 1, 0.7, 1.3},
    {2, 3, 1.5, 0.25},                     {12, 12, 1.5, 2.0},
};

TEST(CztPlan, AgreesWithTheDirectSumForContiguousAndStridedViews)
{
    // Each case runs twice: once on contiguous views and once on a strided input with the output
    // written into a slice, so the plan must honour the views' strides.
    for (const Axis& axis : czt_cases) {
        SCOPED_TRACE(testing::Message() << axis.N << " -> " << axis.M);
        CztPlan plan(axis.N, axis.M, axis.a, axis.b);
        ArrayND<Complex, 2> f(axis.N, axis.N);
        // The seed N * 100 + M gives each listed case its own input.
        fill_random(f.view(), static_cast<unsigned>(axis.N * 100 + axis.M));
        const auto expected = direct_2d(f, axis);

        ArrayND<Complex, 2> out(axis.M, axis.M);
        plan.execute(f.view(), out.view());
        EXPECT_LT(relative_error(out, expected), 1e-10);

        // Transposed strided input, output written into the middle plane of an (M, M, 3) block.
        StridedInput strided(axis.N);
        // The strided copy holds the same values as f, so the same expected result applies.
        strided.view.copy_from(f);
        ArrayND<Complex, 3> block(axis.M, axis.M, 3);
        // The sentinel 7 - 7i marks the planes that execute must leave alone.
        block.fill(Complex(7.0, -7.0));
        plan.execute(strided.view, block.drop_axis(2, 1));
        EXPECT_LT(relative_error(block.drop_axis(2, 1), expected), 1e-10);
        // Planes 0 and 2 must still hold the sentinel after the plan wrote plane 1.
        for (int plane : {0, 2})
            block.drop_axis(2, plane).for_each([](const Complex& v) { EXPECT_EQ(v, Complex(7.0, -7.0)); });
    }
}

TEST(CztPlan, KnownValuesOfSimpleInputs)
{
    // Constant ones over unit cells: the centre output is the sample count; a single sample
    // gives the cell area in magnitude everywhere.
    const int N = 8, M = 5;
    // With a = N/2 = 4 the cell width 2a/N is 1. Output index 2 of M = 5 has u = 0.3 (4 + 1 - 5) /
    // 5 = 0, so every exponential there is 1 and the sum of 64 ones gives N * N.
    CztPlan plan(N, M, 0.5 * N, 0.3);
    ArrayND<Complex, 2> ones(N, N);
    ones.fill(1.0);
    ArrayND<Complex, 2> out(M, M);
    plan.execute(ones.view(), out.view());
    EXPECT_NEAR(out(2, 2).real(), N * N, 1e-11);
    EXPECT_NEAR(out(2, 2).imag(), 0.0, 1e-11);

    ArrayND<Complex, 2> impulse(N, N);
    // A single unit sample contributes |A(p, 3)| |A(q, 6)| = 1 * 1 at every output, whatever the
    // phase.
    impulse(3, 6) = 1.0;
    plan.execute(impulse.view(), out.view());
    out.for_each([](const Complex& v) { EXPECT_NEAR(std::abs(v), 1.0, 1e-13); });
}

// CztPlan::PreChirpZ sizes its own arrays, while the 3-D version writes into arrays sized here
// beforehand. Both must give the same pre-chirp (N), post-chirp (M) and kernel (N + M - 1).
TEST(CztPlan, RunningProductChirpsMatchTheDirectExponentials)
{
    for (const Axis& axis : czt_cases) {
        SCOPED_TRACE(testing::Message() << axis.N << " -> " << axis.M);
        ArrayND<Complex, 1> pre, post, kernel;
        CztPlan::PreChirpZ(axis.N, axis.M, axis.a, axis.b, pre, post, kernel);
        ASSERT_EQ(pre.size(0), axis.N);
        ASSERT_EQ(post.size(0), axis.M);
        ASSERT_EQ(kernel.size(0), axis.N + axis.M - 1);
        ArrayND<Complex, 1> pre3(axis.N), post3(axis.M), kernel3(axis.N + axis.M - 1);
        CztPlan3D::PreChirpZ(axis.N, axis.M, axis.a, axis.b, pre3, post3, kernel3);
        EXPECT_LT(relative_error(pre, pre3), 1e-12);
        EXPECT_LT(relative_error(post, post3), 1e-12);
        EXPECT_LT(relative_error(kernel, kernel3), 1e-12);
    }
}

// Zero sizes must give a plan with no FFT or buffer, and execute on empty views must do nothing.
TEST(CztPlan, EmptySizesAreStoredAndTransformToZeros)
{
    CztPlan empty(0, 0, 1.0, 1.0);
    EXPECT_EQ(empty.nrows(), 0);
    EXPECT_EQ(empty.ncols(), 0);
    EXPECT_EQ(empty.fft().size(), 0);
    EXPECT_EQ(empty.buffer().size(), 0);
    ArrayND<Complex, 2> nothing(0, 0);
    empty.execute(nothing.view(), nothing.view());

    // A planned transform resized to an empty input keeps its old state but must not use it.
    CztPlan plan(56, 9, 0.0024181818181818185, 360.0);
    // The FFT length stays at 64 = 56 + 9 - 1 from the earlier sizes, even though N is now 0.
    plan.resize(0, 9, 0.0024181818181818185, 360.0);
    EXPECT_EQ(plan.nrows(), 0);
    EXPECT_EQ(plan.ncols(), 9);
    EXPECT_EQ(plan.fft().size(), 64);
    ArrayND<Complex, 2> out(9, 9);
    // The output is filled with 3 + 3i so the check below shows that execute wrote zeros over it.
    out.fill(Complex(3.0, 3.0));
    plan.execute(nothing.view(), out.view());
    out.for_each([](const Complex& v) { EXPECT_EQ(v, Complex(0.0)); });

    // An empty output with a full input must also execute without touching anything.
    plan.resize(56, 0, 0.0024181818181818185, 360.0);
    ArrayND<Complex, 2> f(56, 56);
    plan.execute(f.view(), nothing.view());

    // Chirps of an empty transform are zeros of the lengths that exist.
    ArrayND<Complex, 1> pre(3), post, kernel;
    // pre starts with three fives to show that PreChirpZ resizes it to the empty input length
    // rather than leaving it as it was.
    pre.fill(5.0);
    CztPlan::PreChirpZ(0, 5, 1.0, 1.0, pre, post, kernel);
    EXPECT_EQ(pre.size(0), 0);
    EXPECT_EQ(post.size(0), 5);
    // 0 + 5 - 1 = 4 kernel entries, all zero like the post-chirp.
    EXPECT_EQ(kernel.size(0), 4);
    post.for_each([](const Complex& v) { EXPECT_EQ(v, Complex(0.0)); });
    kernel.for_each([](const Complex& v) { EXPECT_EQ(v, Complex(0.0)); });
}

TEST(CztPlan, FftLengthsBeyondTheArraysAreRefusedBeforeAnyPlanning)
{
    // 56 + 2147483647 - 1 = 2147483702 elements, which exceeds the 2^31 - 1 an array can index.
    // The refusal surfaces as std::bad_alloc carrying this exact message.
    const std::string message = "a chirp-z transform from 56 to 2147483647 samples would need 2147483702 "
                                "elements, more than an array holds (2^31 - 1)";
    try {
        CztPlan plan(56, INT32_MAX, 0.0024181818181818185, 360.0);
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::bad_alloc& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
    // The refused plan keeps no sizes it does not have.
    CztPlan plan(56, 9, 0.0024181818181818185, 360.0);
    // After the refused resize, both sizes read 0 instead of the old 56 and 9.
    EXPECT_THROW(plan.resize(INT32_MAX, INT32_MAX, 1.0, 1.0), std::bad_alloc);
    EXPECT_EQ(plan.nrows(), 0);
    EXPECT_EQ(plan.ncols(), 0);

    ArrayND<Complex, 1> pre, post, kernel;
    // 2 + INT32_MAX - 1 already exceeds the limit by one.
    EXPECT_THROW(CztPlan::PreChirpZ(2, INT32_MAX, 1.0, 1.0, pre, post, kernel), std::bad_alloc);
    // An empty transform's lengths, however far apart, need no wide sum to overflow.
    CztPlan::PreChirpZ(INT32_MIN, 0, 1.0, 1.0, pre, post, kernel);
    EXPECT_EQ(kernel.size(0), 0);

    CztPlan3D plan3d;
    EXPECT_THROW(plan3d.resize(shape(2, 2, 2), shape(2, INT32_MAX, 2), {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}),
                 std::bad_alloc);
    // An empty input axis must be accepted even with an output length of INT32_MIN, and the test
    // expects that value stored as fft_size unchanged.
    plan3d.resize(shape(2, 2, 0), shape(2, 2, INT32_MIN), {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0});
    EXPECT_EQ(plan3d.dims()[2].fft_size, INT32_MIN);
}

TEST(CztPlan, ResizeToTheSameSizesKeepsBuffersAndRecomputesTheChirps)
{
    // Pointers to the buffer, the FFT input and the forward plan are recorded so that reuse after
    // resize can be checked.
    CztPlan plan(20, 7, 0.5, 3.0);
    const Complex* buffer = plan.buffer().data();
    const auto* fft_input = plan.fft().input();
    const auto forward = plan.fft().plan_forward();
    // Same N and M but new a and b: the storage and FFT plan must be kept. The direct comparison
    // below shows that the chirps follow the new a and b.
    plan.resize(20, 7, 0.8, 2.0);
    EXPECT_EQ(plan.buffer().data(), buffer);
    EXPECT_EQ(plan.fft().input(), fft_input);
    EXPECT_EQ(plan.fft().plan_forward(), forward);

    ArrayND<Complex, 2> f(20, 20);
    fill_random(f.view(), 3);
    ArrayND<Complex, 2> out(7, 7);
    plan.execute(f.view(), out.view());
    EXPECT_LT(relative_error(out, direct_2d(f, {20, 7, 0.8, 2.0})), 1e-10);

    // Swapping the sizes to 7 -> 20 changes the buffer shape to (M, N) = (20, 7).
    plan.resize(7, 20, 0.8, 2.0);
    EXPECT_EQ(plan.buffer().shape(), shape(20, 7));
    ArrayND<Complex, 2> g(7, 7);
    fill_random(g.view(), 4);
    ArrayND<Complex, 2> wide(20, 20);
    plan.execute(g.view(), wide.view());
    EXPECT_LT(relative_error(wide, direct_2d(g, {7, 20, 0.8, 2.0})), 1e-10);
}

TEST(CztPlan, WrongShapesAreRefused)
{
    CztPlan plan(6, 4, 1.0, 1.0);
    // f has a wrong column count, out has a wrong output column count, and g and right are
    // correct, so each check below trips exactly one condition.
    ArrayND<Complex, 2> f(6, 7);
    ArrayND<Complex, 2> g(6, 6);
    ArrayND<Complex, 2> out(4, 3);
    ArrayND<Complex, 2> right(4, 4);
    EXPECT_CHECK_FAILS(plan.execute(f.view(), right.view()), "input.size(0) == nrows_ && input.size(1) == nrows_",
                       source, "execute");
    EXPECT_CHECK_FAILS(plan.execute(g.view(), out.view()), "output.size(0) == ncols_ && output.size(1) == ncols_",
                       source, "execute");
    // The free function czt is expected to fail its check with the expression text "false".
    EXPECT_CHECK_FAILS(czt(g.view(), right.view()), "false", source, "czt");
}

TEST(CztPlan, CopiesTransformAlikeWithTheirOwnBuffers)
{
    CztPlan plan(56, 9, 0.0024181818181818185, 360.0);
    // The copy must own its FFT buffers, its FFT plan, its work buffer and its transformed kernel.
    CztPlan copy(plan);
    EXPECT_NE(copy.fft().input(), plan.fft().input());
    EXPECT_NE(copy.fft().plan_forward(), plan.fft().plan_forward());
    EXPECT_NE(copy.buffer().data(), plan.buffer().data());
    EXPECT_NE(copy.kernel_ft().data(), plan.kernel_ft().data());

    CztPlan assigned(3, 2, 1.0, 1.0);
    // Assignment replaces a 3 -> 2 plan with the 56 -> 9 one, sizes included.
    assigned = plan;
    EXPECT_EQ(assigned.nrows(), 56);
    EXPECT_NE(assigned.fft().input(), plan.fft().input());

    ArrayND<Complex, 2> f(56, 56);
    fill_random(f.view(), 8);
    ArrayND<Complex, 2> a(9, 9), b(9, 9), c(9, 9);
    plan.execute(f.view(), a.view());
    copy.execute(f.view(), b.view());
    assigned.execute(f.view(), c.view());
    // Equality is exact, not within a tolerance: copies run the same arithmetic on the same data.
    iterate_nd(a.shape(), [&](const auto& i) {
        EXPECT_EQ(a.evaluate(i), b.evaluate(i));
        EXPECT_EQ(a.evaluate(i), c.evaluate(i));
    });

    // A moved plan keeps transforming; the moved-from plan took over the target's old state.
    CztPlan target(0, 0, 0.0, 0.0);
    // The target starts as an empty 0 -> 0 plan.
    target = std::move(copy);
    EXPECT_EQ(target.nrows(), 56);
    target.execute(f.view(), b.view());
    iterate_nd(a.shape(), [&](const auto& i) { EXPECT_EQ(a.evaluate(i), b.evaluate(i)); });
}

TEST(CztPlan, CopiesOnSeveralThreadsTransformAlike)
{
    // As the per-thread estimator copies do: copy the plan on the thread, then execute often.
    const CztPlan plan(56, 9, 0.0024181818181818185, 360.0);
    ArrayND<Complex, 2> f(56, 56);
    fill_random(f.view(), 12);
    ArrayND<Complex, 2> expected(9, 9);
    CztPlan(plan).execute(f.view(), expected.view());
    // One counter per thread, so no two threads write the same element.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            CztPlan own(plan);
            ArrayND<Complex, 2> out(9, 9);
            for (int repeat = 0; repeat < 200; ++repeat) {
                own.execute(f.view(), out.view());
                iterate_nd(out.shape(), [&](const auto& i) { mismatches[t] += out.evaluate(i) != expected.evaluate(i); });
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// 3-D plans: sizes per axis, with unit extents on the first two axes transformed exactly.
struct Case3D {
    // Three axes, each contracted with its own matrix in direct_3d.
    std::array<Axis, 3> axes;
};

const std::vector<Case3D> czt3d_cases = {
    {{{{5, 3, 0.7, 1.1}, {4, 6, 1.3, 0.4}, {3, 2, 0.9, 2.2}}}},
    {{{{9, 4, 4.031, 2.0}, {7, 5, 4.031, 2.0}, {6, 4, 1.6, 2.0}}}},
    {{{{1, 3, 0.7, 1.1}, {4, 1, 1.3, 0.4}, {2, 5, 0.9, 2.2}}}},
    {{{{3, 3, 0.5, 1.0}, {1, 1, 0.5, 1.0}, {2, 1, 0.5, 1.0}}}},
};

TEST(CztPlan3D, AgreesWithTheDirectSumForContiguousAndStridedViews)
{
    for (const Case3D& c : czt3d_cases) {
        const auto& ax = c.axes;
        SCOPED_TRACE(testing::Message() << ax[0].N << "x" << ax[1].N << "x" << ax[2].N << " -> " << ax[0].M << "x"
                                        << ax[1].M << "x" << ax[2].M);
        CztPlan3D plan;
        // resize takes the input shape, the output shape, and the per-axis a and b values in axis
        // order.
        plan.resize(shape(ax[0].N, ax[1].N, ax[2].N), shape(ax[0].M, ax[1].M, ax[2].M), {ax[0].a, ax[1].a, ax[2].a},
                    {ax[0].b, ax[1].b, ax[2].b});
        ArrayND<Complex, 3> f(ax[0].N, ax[1].N, ax[2].N);
        // The seed N0 + 10 N1 + 100 N2 differs between the listed cases.
        fill_random(f.view(), static_cast<unsigned>(ax[0].N + 10 * ax[1].N + 100 * ax[2].N));
        const auto expected = direct_3d(f, ax);

        ArrayND<Complex, 3> out(ax[0].M, ax[1].M, ax[2].M);
        plan.execute(f.view(), out.view());
        EXPECT_LT(relative_error(out, expected), 1e-10);

        // Input with reversed axis order in memory, output into one plane of a 4-D block.
        ArrayND<Complex, 1> storage(ax[0].N * ax[1].N * ax[2].N);
        // Strides (1, N0, N0 N1) make the first axis the fastest in memory, the reverse of
        // row-major.
        ViewND<Complex, 3> strided(storage.data(), f.shape(), shape(1, ax[0].N, ax[0].N * ax[1].N));
        strided.copy_from(f);
        // The output goes into slot 1 of the second axis of a (M0, 2, M1, M2) block. Slot 0 is
        // then checked to stay at the zeros the new array starts with.
        ArrayND<Complex, 4> block(ax[0].M, 2, ax[1].M, ax[2].M);
        plan.execute(strided, block.drop_axis(1, 1));
        EXPECT_LT(relative_error(block.drop_axis(1, 1), expected), 1e-10);
        block.drop_axis(1, 0).for_each([](const Complex& v) { EXPECT_EQ(v, Complex(0.0)); });
    }
}

TEST(CztPlan3D, ASinglePlaneGivesTheTwoDimensionalTransformInOutputPlaneZero)
{
    const Axis a0{6, 4, 0.8, 1.7}, a1{5, 7, 1.2, 0.6};
    CztPlan3D plan;
    // The third axis has one input and one output sample, with a = 3 and b = 5.
    plan.resize(shape(6, 5, 1), shape(4, 7, 1), {a0.a, a1.a, 3.0}, {a0.b, a1.b, 5.0});
    ArrayND<Complex, 3> f(6, 5, 1);
    fill_random(f.view(), 21);
    ArrayND<Complex, 3> out(4, 7, 1);
    plan.execute(f.view(), out.view());
    // No transform and so no cell factor along the third axis.
    const auto expected = direct_3d(f, {a0, a1, Axis{1, 1, 0.5, 0.0}});
    EXPECT_LT(relative_error(out, expected), 1e-10);
}

TEST(CztPlan3D, EmptyAxesNeverTouchStaleStateAndTransformToZeros)
{
    CztPlan3D plan;
    // A default plan has all three axes at zero sizes, with no FFT and no chirps.
    for (const auto& d : plan.dims()) {
        EXPECT_EQ(d.input_size, 0);
        EXPECT_EQ(d.output_size, 0);
        EXPECT_EQ(d.fft.size(), 0);
        EXPECT_EQ(d.pre_chirp.size(), 0);
    }
    ArrayND<Complex, 3> none(0, 0, 0);
    plan.execute(none.view(), none.view());

    // An empty input axis next to a non-empty output axis (N = 0, M = 5) has no chirps.
    plan.resize(shape(4, 0, 3), shape(2, 5, 2), {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0});
    // Axis 1 with N = 0 and M = 5 still records fft_size 4 = 0 + 5 - 1.
    EXPECT_EQ(plan.dims()[1].fft_size, 4);
    ArrayND<Complex, 3> f(4, 0, 3);
    ArrayND<Complex, 3> out(2, 5, 2);
    // The output is filled with 9 so the check below shows that execute zeroes it.
    out.fill(Complex(9.0));
    plan.execute(f.view(), out.view());
    out.for_each([](const Complex& v) { EXPECT_EQ(v, Complex(0.0)); });

    // A single input plane to no output planes writes nothing at all.
    plan.resize(shape(4, 3, 1), shape(2, 2, 0), {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0});
    ArrayND<Complex, 3> g(4, 3, 1);
    ArrayND<Complex, 3> flat(2, 2, 0);
    plan.execute(g.view(), flat.view());

    // Back to a real transform after the empty ones.
    plan.resize(shape(4, 3, 2), shape(3, 3, 3), {1.0, 0.5, 2.0}, {0.7, 1.0, 0.3});
    ArrayND<Complex, 3> h(4, 3, 2);
    fill_random(h.view(), 5);
    ArrayND<Complex, 3> result(3, 3, 3);
    plan.execute(h.view(), result.view());
    EXPECT_LT(relative_error(result, direct_3d(h, {Axis{4, 3, 1.0, 0.7}, {3, 3, 0.5, 1.0}, {2, 3, 2.0, 0.3}})),
              1e-10);
}

TEST(CztPlan3D, AFailedResizeLeavesAnEmptyPlan)
{
    CztPlan3D plan;
    plan.resize(shape(3, 3, 2), shape(2, 2, 2), {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0});
    // The first stage would hold 2000 * 2000 * 1000 elements.
    EXPECT_THROW(plan.resize(shape(1, 2000, 2000), shape(1000, 1, 1), {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}),
                 std::bad_array_new_length);
    // Even the earlier valid 3 x 3 x 2 sizes are gone after the failure.
    for (const auto& d : plan.dims()) {
        EXPECT_EQ(d.input_size, 0);
        EXPECT_EQ(d.output_size, 0);
    }
    ArrayND<Complex, 3> none(0, 0, 0);
    plan.execute(none.view(), none.view());
}

TEST(CztPlan3D, WrongShapesAreRefused)
{
    CztPlan3D plan;
    plan.resize(shape(3, 4, 2), shape(2, 2, 2), {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0});
    // wrong_in differs from the plan's input only on axis 2, and wrong_out differs from its output
    // only on axis 1.
    ArrayND<Complex, 3> wrong_in(3, 4, 3), in(3, 4, 2), wrong_out(2, 3, 2), out(2, 2, 2);
    EXPECT_CHECK_FAILS(plan.execute(wrong_in.view(), out.view()), "input.shape() == input_shape", source,
                       "execute");
    EXPECT_CHECK_FAILS(plan.execute(in.view(), wrong_out.view()), "output.shape() == output_shape", source,
                       "execute");
}

TEST(CztPlan3D, CopiesTransformAlikeWithTheirOwnBuffers)
{
    CztPlan3D plan;
    plan.resize(shape(8, 7, 3), shape(4, 5, 2), {2.0, 2.0, 1.0}, {1.5, 1.5, 2.0});
    // The copy keeps each axis's FFT length but owns its FFT input, its transformed kernel and its
    // first-stage buffer.
    CztPlan3D copy(plan);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(copy.dims()[k].fft.size(), plan.dims()[k].fft.size());
        EXPECT_NE(copy.dims()[k].fft.input(), plan.dims()[k].fft.input());
        EXPECT_NE(copy.dims()[k].kernel_ft.data(), plan.dims()[k].kernel_ft.data());
    }
    EXPECT_NE(copy.stage1().data(), plan.stage1().data());
    CztPlan3D assigned;
    assigned = plan;

    ArrayND<Complex, 3> f(8, 7, 3);
    fill_random(f.view(), 17);
    ArrayND<Complex, 3> a(4, 5, 2), b(4, 5, 2), c(4, 5, 2);
    plan.execute(f.view(), a.view());
    copy.execute(f.view(), b.view());
    assigned.execute(f.view(), c.view());
    // The original, the copy and the assigned plan must give bit-identical output.
    iterate_nd(a.shape(), [&](const auto& i) {
        EXPECT_EQ(a.evaluate(i), b.evaluate(i));
        EXPECT_EQ(a.evaluate(i), c.evaluate(i));
    });
}

} // namespace
