/*
 * Tests the element-wise machinery of array/operators.h: the visiting order of iterate_nd, the
 * reductions and fill, fused expressions of views and scalars, shape checks made when an
 * expression is built, type conversion in copy_from, and compound assignment through overlapping
 * views. The filled helper numbers elements consecutively in row-major order, so filled(2, 3, 1)
 * holds 1 to 6.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "array/container.h"
#include "array/operators.h"
#include "support/check_failure.h"

namespace {

using complex = std::complex<double>;

ArrayND<double, 2> filled(int rows, int cols, double start)
{
    ArrayND<double, 2> a(rows, cols);
    double v = start;
    for (double& x : a) x = v++;
    return a;
}

TEST(IterateNd, RowMajorOrderAndEmptyShapes)
{
    std::vector<std::pair<int, int>> visited;
    // The last index varies fastest. A shape with a zero or a negative extent visits nothing.
    iterate_nd(shape(2, 3), [&](const fixed_vector<int, 2>& i) { visited.emplace_back(i[0], i[1]); });
    const std::vector<std::pair<int, int>> expected{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(visited, expected);

    int calls = 0;
    iterate_nd(shape(3, 0, 2), [&](const auto&) { ++calls; });
    iterate_nd(shape(-1, 4), [&](const auto&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Reductions, SumMaximumFillForEach)
{
    ArrayND<double, 2> a = filled(2, 3, 1);
    // sum and maximum start from the given value, which an empty array returns unchanged.
    EXPECT_EQ(a.sum(0.0), 21.0);
    EXPECT_EQ(a.maximum(-DBL_MAX), 6.0);
    ArrayND<double, 2> none;
    EXPECT_EQ(none.sum(5.0), 5.0);
    EXPECT_EQ(none.maximum(-DBL_MAX), -DBL_MAX);

    // maximum passes over NaN elements, so an array holding only NaN yields the starting value.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ArrayND<double, 1> with_nan(3);
    with_nan(0) = 1;
    with_nan(1) = nan;
    with_nan(2) = 3;
    EXPECT_EQ(with_nan.maximum(-DBL_MAX), 3.0);
    ArrayND<double, 1> only_nan(1);
    only_nan(0) = nan;
    EXPECT_EQ(only_nan.maximum(-DBL_MAX), -DBL_MAX);

    a(All, 1).fill(-1);
    EXPECT_EQ(a(0, 1), -1.0);
    EXPECT_EQ(a(1, 1), -1.0);
    EXPECT_EQ(a(1, 2), 6.0);
    a.for_each([](double& x) { x *= 2; });
    EXPECT_EQ(a(1, 2), 12.0);
}

TEST(Expressions, FusedChainsOfViewsAndScalars)
{
    ArrayND<double, 2> a = filled(2, 3, 1);
    ArrayND<double, 2> b = filled(2, 3, 10);
    ArrayND<double, 2> out(2, 3);
    // With a holding 1 to 6 and b holding 10 to 15, the whole chain is evaluated element by
    // element into out.
    out.copy_from((a.view() * 2.0 + b) / 4.0 - 1.0);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(out(i, j), (a(i, j) * 2 + b(i, j)) / 4 - 1);

    out.copy_from(a.view() / (b.view() * 2.0 + 1.0));
    // At (1, 2), a is 6 and b is 15, giving 6 / (30 + 1).
    EXPECT_DOUBLE_EQ(out(1, 2), 6.0 / 31.0);
    EXPECT_DOUBLE_EQ((a * b).sum(0.0), 1 * 10 + 2 * 11 + 3 * 12 + 4 * 13 + 5 * 14 + 6 * 15);

    ArrayND<complex, 2> z(2, 2);
    z(0, 1) = complex(1, 2);
    ArrayND<complex, 2> w(z * 2.0);
    EXPECT_EQ(w(0, 1), complex(2, 4));
    ArrayND<complex, 2> zz(z.view() * z.view());
    // (1 + 2i)^2 = 1 + 4i - 4 = -3 + 4i.
    EXPECT_EQ(zz(0, 1), complex(-3, 4));
}

TEST(Expressions, ShapeMismatchFailsWhenTheExpressionIsBuilt)
{
    ArrayND<double, 2> a(2, 3);
    ArrayND<double, 2> b(3, 2);
    // A shape mismatch fails when the expression is built, not when it is evaluated.
    EXPECT_CHECK_FAILS(a * b, "lhs.shape() == rhs.shape()", "array/operators.h", "BinaryOperator");

    ArrayND<double, 2> target = filled(3, 4, 1);
    ArrayND<double, 2> source(3, 3);
    EXPECT_CHECK_FAILS(target.copy_from(source.view()), "lhs.shape() == rhs.shape()", "array/container.h",
                       "copy_from");
    EXPECT_CHECK_FAILS(target += source, "lhs.shape() == rhs.shape()", "array/operators.h", "operator+=");
    // The refused += left target unchanged: its last element is still 12.
    EXPECT_EQ(target(2, 3), 12.0);
}

TEST(CopyFrom, ConvertsAndWritesThroughViews)
{
    ArrayND<double, 3> real(1, 2, 2);
    real(0, 1, 1) = 2.5;
    ArrayND<complex, 3> z(1, 2, 2);
    // Real values convert to complex with a zero imaginary part.
    z.copy_from(real.view());
    EXPECT_EQ(z(0, 1, 1), complex(2.5, 0.0));

    ArrayND<double, 2> a = filled(3, 3, 1);
    ArrayND<double, 1> column(3);
    column.fill(-7);
    // Writing through the strided column view changes column 1 only.
    a(All, 1).copy_from(column);
    EXPECT_EQ(a(0, 1), -7.0);
    EXPECT_EQ(a(2, 1), -7.0);
    EXPECT_EQ(a(2, 2), 9.0);
    EXPECT_EQ(a(0, 0), 1.0);

    // A target may be its own operand.
    a.copy_from(a * 2.0);
    // Every element was doubled once: 9 became 18.
    EXPECT_EQ(a(2, 2), 18.0);
}

TEST(CompoundAssignment, OverlappingViewsAddInRowMajorOrder)
{
    ArrayND<double, 1> a(5);
    for (int i = 0; i < 5; ++i) a(i) = i + 1; // 1 2 3 4 5
    // a[1..4] += a[0..3], element by element: each addition sees the sums before it.
    a(Range{1, 5}) += a(Range{0, 4});
    EXPECT_EQ(a(0), 1.0);
    EXPECT_EQ(a(1), 3.0);
    EXPECT_EQ(a(2), 6.0);
    EXPECT_EQ(a(3), 10.0);
    EXPECT_EQ(a(4), 15.0);

    ArrayND<double, 2> m = filled(2, 2, 1);
    ArrayND<double, 2> n = filled(2, 2, 1);
    // Each element gains its counterpart, so (1, 1) becomes 4 + 4.
    m += n.view();
    EXPECT_EQ(m(1, 1), 8.0);
}

} // namespace
