#pragma once
// Timing helper shared by the benchmark harnesses.

#include <algorithm>
#include <chrono>

// Best over several batches of the mean time per call, in microseconds; one warm-up batch first.
template <class F>
double time_per_call(F&& f, int calls_per_batch, int batches = 15)
{
    using Clock = std::chrono::steady_clock;
    for (int k = 0; k < calls_per_batch; ++k) f();
    double best = 1e300;
    for (int batch = 0; batch < batches; ++batch) {
        const auto start = Clock::now();
        for (int k = 0; k < calls_per_batch; ++k) f();
        const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
        best = std::min(best, elapsed.count() / calls_per_batch);
    }
    return best;
}

// Wall-clock seconds of one call.
template <class F>
double seconds_of(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
