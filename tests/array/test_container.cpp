/*
 * Tests ArrayND and ViewND from array/container.h: construction, resizing, refusal of impossible
 * sizes, copy, move and view semantics, slicing by int, Range and All, drop_axis, diagonal,
 * iteration, and views with negative strides. Each explicit instantiation below compiles every
 * member of a class template for one element type and rank, so code that only some types reach
 * still gets built. Failed internal checks are caught with EXPECT_CHECK_FAILS, which is given the
 * condition text, the header and the function that the failure should name.
 */
#include <gtest/gtest.h>

#include <complex>
#include <new>
#include <numeric>

#include "array/container.h"
#include "array/operators.h"
#include "compute/zernike_coefficients.h"
#include "support/check_failure.h"

using Aberration = compute::zernike_coefficients::Aberration;

// Every element type and rank that the system uses.
template class ArrayND<double, 1>;
template class ArrayND<double, 2>;
template class ArrayND<double, 3>;
template class ArrayND<double, 4>;
template class ArrayND<double, 5>;
template class ArrayND<std::complex<double>, 1>;
template class ArrayND<std::complex<double>, 2>;
template class ArrayND<std::complex<double>, 3>;
template class ArrayND<std::complex<double>, 4>;
template class ArrayND<int, 1>;
template class ArrayND<int, 2>;
template class ArrayND<bool, 1>;
template class ArrayND<Aberration, 1>;
template class ViewND<double, 1>;
template class ViewND<double, 2>;
template class ViewND<double, 3>;
template class ViewND<double, 4>;
template class ViewND<double, 5>;
template class ViewND<const double, 1>;
template class ViewND<const double, 2>;
template class ViewND<const double, 3>;
template class ViewND<const double, 4>;
template class ViewND<const double, 5>;
template class ViewND<std::complex<double>, 2>;
template class ViewND<std::complex<double>, 3>;
template class ViewND<std::complex<double>, 4>;
template class ViewND<std::complex<double>, 5>;
template class ViewND<std::complex<double>, 6>;
template class ViewND<const std::complex<double>, 2>;
template class ViewND<const std::complex<double>, 3>;
template class ViewND<const std::complex<double>, 4>;
template class ViewND<const std::complex<double>, 5>;
template class ViewND<const std::complex<double>, 6>;
template class ViewND<int, 1>;
template class ViewND<const int, 1>;
template class ViewND<bool, 1>;
template class ViewND<const Aberration, 1>;

namespace {

// The header whose checks most of the expected failures below name.
const char* const kContainer = "array/container.h";

// Element (i, j) holds 10 * i + j, so a value read back names its position while cols stays below
// 10: a(1, 2) is 12.
ArrayND<double, 2> counting(int rows, int cols)
{
    ArrayND<double, 2> a(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) a(i, j) = 10 * i + j;
    return a;
}

TEST(FixedVector, InitializerListAndComparison)
{
    // Empty braces value-initialise every element to zero.
    fixed_vector<int, 3> zeros{};
    EXPECT_EQ(zeros, (fixed_vector<int, 3>{0, 0, 0}));
    fixed_vector<int, 3> v{4, 5, 6};
    EXPECT_EQ(v[0], 4);
    EXPECT_EQ(v[2], 6);
    EXPECT_FALSE(v == zeros);
    EXPECT_EQ(shape(4, 5, 6), v);
    // An initializer list longer or shorter than the fixed length is a check failure, not a
    // truncation or a zero padding.
    EXPECT_CHECK_FAILS((fixed_vector<int, 3>{1, 2, 3, 4}), "invalid initializer_list length",
                       "array/fixed_vector.h", "fixed_vector");
    EXPECT_CHECK_FAILS((fixed_vector<int, 3>{1}), "invalid initializer_list length",
                       "array/fixed_vector.h", "fixed_vector");
}

TEST(ArrayND, ConstructionIsZeroedRowMajor)
{
    // Row-major strides: the last axis has stride 1, the middle one 4, and the first 3 * 4 = 12.
    ArrayND<double, 3> a(2, 3, 4);
    EXPECT_EQ(a.shape(), shape(2, 3, 4));
    EXPECT_EQ(a.size(), 24);
    EXPECT_EQ(a.size(1), 3);
    EXPECT_EQ(a.strides(), shape(12, 4, 1));
    EXPECT_TRUE(a.is_contiguous());
    for (const double* p = a.begin(); p != a.end(); ++p) EXPECT_EQ(*p, 0.0);

    // A default array has no storage. A zero extent gives no elements, yet its strides still
    // follow from the shape: (5, 1) for (0, 5).
    ArrayND<double, 2> empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0);
    ArrayND<double, 2> flat(0, 5);
    EXPECT_EQ(flat.size(), 0);
    EXPECT_EQ(flat.strides(), shape(5, 1));

    // Elements of a struct type are value-initialised too, so every field starts at zero.
    ArrayND<Aberration, 1> records(2);
    EXPECT_EQ(records(1).radial_order, 0);
    EXPECT_EQ(records(1).coefficient, 0.0);
}

TEST(ArrayND, ResizeKeepsOrZeroes)
{
    // Resizing to the current shape keeps both the storage and the values.
    ArrayND<double, 2> a = counting(2, 3);
    const double* storage = a.data();
    a.resize(shape(2, 3));
    EXPECT_EQ(a.data(), storage);
    EXPECT_EQ(a(1, 2), 12.0);
    // Any other shape zeroes every element, even 3 x 2, which has the same count of 6 as 2 x 3.
    a.resize(shape(3, 2));
    EXPECT_EQ(a.shape(), shape(3, 2));
    for (double v : a) EXPECT_EQ(v, 0.0);
}

TEST(ArrayND, ImpossibleCountsAreRefusedBeforeAnythingChanges)
{
    ArrayND<double, 2> a = counting(2, 3);
    // Negative extents, and products beyond the int range such as 65536 * 32768 = 2^31 or 2048^5 =
    // 2^55, throw bad_array_new_length before the array is touched.
    EXPECT_THROW(a.resize(shape(-2, -3)), std::bad_array_new_length);
    EXPECT_THROW(a.resize(shape(-1, 4)), std::bad_array_new_length);
    EXPECT_THROW(a.resize(shape(65536, 32768)), std::bad_array_new_length);
    EXPECT_EQ(a.shape(), shape(2, 3));
    EXPECT_EQ(a(1, 2), 12.0);
    EXPECT_THROW((ArrayND<double, 5>(2048, 2048, 2048, 2048, 2048)), std::bad_array_new_length);
    // A zero extent makes the product 0 whatever the other extent is, so this is no overflow.
    ArrayND<double, 2> huge_but_empty(0, 2147483647);
    EXPECT_EQ(huge_but_empty.size(), 0);
}

TEST(ArrayND, CopyMoveAndViewSemantics)
{
    ArrayND<double, 2> a = counting(2, 3);
    // Copying an array is deep: the copy has storage of its own.
    ArrayND<double, 2> copy(a);
    copy(0, 0) = 99;
    EXPECT_EQ(a(0, 0), 0.0);
    EXPECT_NE(copy.data(), a.data());

    // A view aliases the array's storage, and a mutable view converts to a const one.
    auto v = a.view();
    v(1, 1) = -5;
    EXPECT_EQ(a(1, 1), -5.0);
    ViewND<const double, 2> cv = v;
    EXPECT_EQ(cv(1, 1), -5.0);

    // An array built from a row view owns a copy of that row.
    ArrayND<double, 1> row(a(1));
    EXPECT_EQ(row.shape(), shape(3));
    EXPECT_EQ(row(2), 12.0);

    // A moved-from array keeps its shape but holds no storage.
    ArrayND<double, 2> moved(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.shape(), shape(2, 3));
    EXPECT_EQ(moved(1, 2), 12.0);

    // A default view is null, with an all-zero shape and all-zero strides.
    const ViewND<double, 2> none;
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.shape(), shape(0, 0));
    EXPECT_EQ(none.strides(), shape(0, 0));
}

TEST(ArrayND, SlicingByIntRangeAndAll)
{
    ArrayND<double, 2> a = counting(5, 4);
    // An int index drops the first axis. An index equal to the extent fails the bound check.
    auto last = a(4);
    EXPECT_EQ(last.shape(), shape(4));
    EXPECT_EQ(last(3), 43.0);
    EXPECT_CHECK_FAILS(a(5), "index < *old_dims", kContainer, "call");

    // All keeps an axis whole. A fixed column leaves the row stride, 4, as the view's only stride.
    auto column = a(All, 2);
    EXPECT_EQ(column.shape(), shape(5));
    EXPECT_EQ(column.strides(), shape(4));
    EXPECT_EQ(column(3), 32.0);

    // Range is half-open, so {0, 3} takes columns 0 to 2. The strides stay (4, 1), so the view
    // skips column 3 and is not contiguous.
    auto leading = a(All, Range{0, 3});
    EXPECT_EQ(leading.shape(), shape(5, 3));
    EXPECT_EQ(leading.strides(), shape(4, 1));
    EXPECT_FALSE(leading.is_contiguous());

    // An empty Range is allowed and gives extent 0. An end beyond the extent, or a start after the
    // end, fails.
    EXPECT_EQ(a(Range{2, 2}).shape(), shape(0, 4));
    EXPECT_CHECK_FAILS(a(Range{0, 6}), "r.start <= r.end && r.end <= *old_dims", kContainer, "call");
    EXPECT_CHECK_FAILS(a(Range{3, 2}), "r.start <= r.end && r.end <= *old_dims", kContainer, "call");
    // The first offending argument is the one reported.
    EXPECT_CHECK_FAILS(a(Range{0, 9}, 7), "r.start <= r.end && r.end <= *old_dims", kContainer, "call");
    EXPECT_CHECK_FAILS(a(All, 4), "index < *old_dims", kContainer, "call");

    ArrayND<double, 4> block(2, 3, 4, 5);
    block(1, 2, 3, 4) = 7;
    // block(1, All, 3) has shape (3, 5), so its element (2, 4) is block(1, 2, 3, 4).
    auto cube = block(1);
    EXPECT_EQ(cube.shape(), shape(3, 4, 5));
    EXPECT_EQ(cube(2, 3, 4), 7.0);
    EXPECT_EQ(block(1, All, 3)(2, 4), 7.0);
}

TEST(ArrayND, DropAxisAndDiagonal)
{
    ArrayND<double, 2> a = counting(3, 3);
    // drop_axis(1, 2) fixes index 2 of axis 1, leaving column 2: 2, 12, 22. The axis must be below
    // the rank and the index below that axis's extent.
    auto column = a.drop_axis(1, 2);
    EXPECT_EQ(column.shape(), shape(3));
    EXPECT_EQ(column(1), 12.0);
    const char* drop = "cmp_less(axis, N) && index < derived().size(axis)";
    EXPECT_CHECK_FAILS(a.drop_axis(2, 0), drop, kContainer, "drop_axis");
    EXPECT_CHECK_FAILS(a.drop_axis(0, 3), drop, kContainer, "drop_axis");

    // On a square 3 x 3 array the diagonal's stride is the row stride plus one, 4, so element 2 is
    // a(2, 2) = 22. A non-square array fails the check.
    auto diagonal = a.diagonal();
    EXPECT_EQ(diagonal.shape(), shape(3));
    EXPECT_EQ(diagonal.strides(), shape(4));
    EXPECT_EQ(diagonal(2), 22.0);
    ArrayND<double, 2> tall(3, 2);
    EXPECT_FALSE(tall.is_square());
    EXPECT_CHECK_FAILS(tall.diagonal(), "derived().is_square()", kContainer, "diagonal");
}

TEST(ArrayND, BeginEndNeedContiguousStorage)
{
    ArrayND<double, 2> a = counting(3, 4);
    // Row i adds 4 * 10i and column j adds 3 * j, so the total is 4 * 30 + 3 * 6 = 138.
    EXPECT_EQ(std::accumulate(a.begin(), a.end(), 0.0), 4 * (0 + 10 + 20) + 3 * (0 + 1 + 2 + 3));
    auto row = a(1);
    EXPECT_EQ(row.end() - row.begin(), 4);
    // A strided column is not contiguous, so asking for its end() fails.
    EXPECT_CHECK_FAILS(a(All, 1).end(), "is_contiguous()", kContainer, "end");
}

TEST(ViewND, NegativeStridesWalkBackwards)
{
    ArrayND<double, 2> a = counting(3, 4);
    // Rows in reverse order, columns in reverse order.
    ViewND<double, 2> reversed(a.data() + a.size() - 1, shape(3, 4), shape(-4, -1));
    EXPECT_EQ(reversed(0, 0), 23.0);
    EXPECT_EQ(reversed(2, 3), 0.0);
    EXPECT_EQ(reversed(1)(0), 13.0);
    ArrayND<double, 2> copy(reversed);
    EXPECT_EQ(copy(0, 1), 22.0);
}

} // namespace
