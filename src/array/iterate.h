#pragma once
// The one N-dimensional loop under every element-wise operation.

#include <cstddef>

#include "array/fixed_vector.h"

// Calls f(index) for every multi-index of the shape in row-major order (last axis fastest);
// no call at all when an extent is 0 or negative.
template <std::size_t N, class F>
void iterate_nd(const fixed_vector<int, N>& shape, F&& f)
{
    static_assert(N >= 1, "iterate_nd needs a rank of at least 1");
    for (std::size_t k = 0; k < N; ++k)
        if (shape[k] <= 0) return;
    fixed_vector<int, N> index;
    for (;;) {
        for (index[N - 1] = 0; index[N - 1] < shape[N - 1]; ++index[N - 1]) f(index);
        std::size_t k = N - 1;
        for (;;) {
            if (k == 0) return;
            --k;
            if (++index[k] < shape[k]) break;
            index[k] = 0;
        }
    }
}
