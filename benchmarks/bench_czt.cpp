// Time of one CztPlan::execute next to the bare FFTW work it contains: N + M forward and
// backward transforms of length N + M - 1.

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <random>

#include "array/container.h"
#include "timing.h"
#include "compute/czt.h"
#include "compute/fft.h"

namespace {

using Complex = std::complex<double>;
using Clock = std::chrono::steady_clock;


void run(int N, int M, double a, double b, int calls_per_batch)
{
    CztPlan plan(N, M, a, b);
    ArrayND<Complex, 2> input(N, N);
    ArrayND<Complex, 2> output(M, M);
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    input.for_each([&](Complex& v) { v = Complex(uniform(generator), uniform(generator)); });
    const double czt_us = time_per_call([&] { plan.execute(input.view(), output.view()); }, calls_per_batch);

    const int L = N + M - 1;
    FFT1DPlan fft(L);
    std::fill(reinterpret_cast<Complex*>(fft.input()), reinterpret_cast<Complex*>(fft.input()) + L, Complex(0.5));
    const double fftw_us = time_per_call(
        [&] {
            for (int line = 0; line < N + M; ++line) {
                fft.execute_forward();
                fft.execute_backward();
            }
        },
        calls_per_batch);

    std::printf("%4d -> %-4d  L = %4d  CztPlan::execute %9.2f us   FFTW %d FFT pairs %9.2f us   ratio %.2f\n", N, M,
                L, czt_us, N + M, fftw_us, czt_us / fftw_us);
}

} // namespace

int main()
{
    // The default pupil-to-window plan and the pupil-to-PSF plan of an OTF set-up.
    run(56, 9, 0.0024181818181818185, 360.0, 2000);
    run(129, 129, 0.0024181818181818185, 1667.0582706766916, 100);
    return 0;
}
