// Localisation time of the Fitter on the pupil path and on the OTF path (2 x 2 grid of OTFs)
// for the same spots, the time of the OTF grid itself, and the error ranges of one cell's OTF
// model against the pupil model (Estimator::VerifyOTF).
//
//   bench_fitter [spots] [threads]      defaults: 1000 spots, one thread per hardware thread

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "Fitter.h"
#include "Parameters.h"
#include "array/container.h"
#include "estimator/cpu_estimator.h"
#include "../tests/support/spot_simulation.h"
#include "../tests/support/stream_capture.h"
#include "timing.h"

namespace {

using Complex = std::complex<double>;
using compute::zernike_coefficients::Aberration;

// Best of a few runs of update(), each from the starting values (update starts from the
// current theta). init leaves the constant aberration entries as they are.
double best_update_seconds(Fitter& fitter, int runs)
{
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        fitter.init();
        best = std::min(best, seconds_of([&] { fitter.update(); }));
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());

    FitParams params(FitModelEnum(FitModelEnum::xy_constaberrations, 6));
    params.NumThreads = threads;
    ArrayND<double, 1> gammas(13);
    const double values[13] = {10, 0, 0, 0, 25, -15, 0, 0, 0, 20, -12, 0, 15};
    for (int k = 0; k < 13; ++k) gammas(k) = values[k];

    // Spots over the whole frame with the aberrations of the field (the same everywhere here).
    ArrayND<double, 2> truth = random_xy_theta(params, n, 80, 2000, 10, 1);
    const double coefficients[6] = {-15, 10, 25, -12, 20, 15};
    for (int i = 0; i < n; ++i)
        for (int a = 0; a < 6; ++a) truth(i, 4 + a) = coefficients[a];
    const ArrayND<double, 4> spots = draw_spots(params, truth, 2);
    ArrayND<double, 2> roi(2, n);
    for (int i = 0; i < n; ++i) {
        roi(0, i) = 1 + (i * 37) % 1010;
        roi(1, i) = 1 + (i * 61) % 1010;
    }

    double pupil_seconds = 0;
    double otf_seconds = 0;
    double otf_grid_seconds = 0;
    std::string verify;
    {
        StreamCapture quiet(std::cout);
        Fitter pupil(ArrayND<double, 4>(spots), ArrayND<double, 2>(roi), params, "cpu");
        pupil.init();
        pupil.update_zernike_coefficients(gammas.view(), ArrayND<Aberration, 1>().view());
        pupil_seconds = best_update_seconds(pupil, 3);

        FitParams otf_params = params;
        otf_params.FlagOTF = true;
        otf_params.OTFGridSizeX = 2;
        otf_params.OTFGridSizeY = 2;
        Fitter otf(ArrayND<double, 4>(spots), ArrayND<double, 2>(roi), otf_params, "cpu");
        otf.init();
        ArrayND<Complex, 4> otfs(4, otf_params.Notfx, otf_params.Notfy, otf_params.Notfz);
        ArrayND<int, 1> cells(n);
        otf_grid_seconds = seconds_of(
            [&] { otf.update_otfs(gammas.view(), ArrayND<Aberration, 1>().view(), otfs.view(), cells.view()); });
        // update_zernike_coefficients writes the spots' aberration entries and rebuilds the grid.
        otf.update_zernike_coefficients(gammas.view(), ArrayND<Aberration, 1>().view());
        otf_seconds = best_update_seconds(otf, 3);

        Estimator estimator(otf_params);
        SpotParameters spot;
        spot.photons = 1;
        spot.background = 0;
        for (int a = 0; a < 6; ++a) spot.aberrations[a] = coefficients[a];
        std::ostringstream lines;
        std::streambuf* old = std::cout.rdbuf(lines.rdbuf());
        estimator.VerifyOTF(spot, otfs(0));
        std::cout.rdbuf(old);
        verify = lines.str();
    }

    std::printf("%d spots, model xy_constaberrations (6), %d threads\n", n, threads);
    std::printf("pupil path: update %.3f s (%.1f us per spot)\n", pupil_seconds, 1e6 * pupil_seconds / n);
    std::printf("OTF path:   update %.3f s (%.1f us per spot), speed-up %.2f\n", otf_seconds, 1e6 * otf_seconds / n,
                pupil_seconds / otf_seconds);
    std::printf("OTF grid:   2 x 2 OTFs computed in %.3f s\n", otf_grid_seconds);
    std::printf("VerifyOTF of cell 0 (one photon, no background):\n%s", verify.c_str());
    return 0;
}
