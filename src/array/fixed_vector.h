/*
 * Stores exactly N values in a member array that starts zeroed. Indexing does no bounds check, and
 * == compares element by element, so a shape check can compare every extent at once.
 */
#pragma once
// Fixed-length vector of N values held inline: shapes, strides and multi-indices.

#include <cstddef>
#include <initializer_list>

#include "array/check.h"

template <typename T, std::size_t N>
struct fixed_vector {
    // A zero-length array is not valid C++, so N = 0 still stores one element, while size()
    // reports 0 and end() equals begin().
    T values[N > 0 ? N : 1] = {};

    constexpr fixed_vector() = default;

    fixed_vector(std::initializer_list<T> init)
    {
        // An empty list is accepted and keeps the zeros from the member initializer.
        if (init.size() != 0 && init.size() != N)
            assert_failed("invalid initializer_list length", __FILE__, __LINE__, __func__);
        std::size_t k = 0;
        for (const T& v : init) values[k++] = v;
    }

    constexpr T& operator[](std::size_t k) { return values[k]; }
    constexpr const T& operator[](std::size_t k) const { return values[k]; }

    static constexpr std::size_t size() { return N; }

    constexpr T* begin() { return values; }
    constexpr T* end() { return values + N; }
    constexpr const T* begin() const { return values; }
    constexpr const T* end() const { return values + N; }

    friend constexpr bool operator==(const fixed_vector& a, const fixed_vector& b)
    {
        for (std::size_t k = 0; k < N; ++k)
            if (!(a.values[k] == b.values[k])) return false;
        return true;
    }
};

// shape(3, 4) builds the fixed_vector<int, 2> {3, 4} that shape checks compare with.
template <typename... Extents>
fixed_vector<int, sizeof...(Extents)> shape(Extents... extents)
{
    fixed_vector<int, sizeof...(Extents)> result;
    // The comma fold assigns left to right, so extent k lands in slot k.
    std::size_t k = 0;
    ((result[k++] = static_cast<int>(extents)), ...);
    return result;
}
