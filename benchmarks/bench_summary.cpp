// The speed table of the README: for the models xy, xyz (z-stack of 5 slices), xyz_azim_pola
// (fixed dipole, constant excitation) and xyz_aberrations (z-stack of 5 slices) at the default
// optics and a 9 x 9 window, through the Fitter:
//   - spots per second per thread of init and of update (one thread, best of the runs),
//   - mean iterations,
//   - thread-scaling efficiency of update at 2 threads and at all hardware threads
//     (throughput over threads times the one-thread throughput),
//   - the share of update time spent inside FFTW (every model evaluation of the run counted,
//     each worth its transform executions at the time one execution takes on its own),
//   - peak memory: the rise of the resident set while a Fitter of the model is built, run and
//     destroyed on all threads (in a child process of its own);
// and the OTF path: the time of one OTF without z and of one z OTF, and the update speed-up
// that xy fits gain from theirs.
//
//   bench_summary [--runs R] [--scale S]   R runs per figure (default 2), S times the spots
//
// The spots are Poisson draws from the model at random true parameters with a fixed seed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Fitter.h"
#include "Parameters.h"
#include "array/container.h"
#include "compute/fft.h"
#include "compute/psf.h"
#include "estimator/cpu_estimator.h"
#include "../tests/support/stream_capture.h"
#include "timing.h"

namespace {

using Complex = std::complex<double>;
using compute::zernike_coefficients::Aberration;

struct Case {
    const char* label;
    FitModelEnum model;
    ExcitationEnum excitation;
    DipoleTypeEnum dipole;
    int slices;
    int spots; // at scale 1: about two seconds of one-thread update each
};

const Case cases[] = {
    {"xy", {FitModelEnum::xy, 0}, ExcitationEnum::constant, DipoleTypeEnum::free, 1, 960},
    {"xyz", {FitModelEnum::xyz, 0}, ExcitationEnum::zstack, DipoleTypeEnum::free, 5, 192},
    {"xyz_azim_pola", {FitModelEnum::xyz_azim_pola, 0}, ExcitationEnum::constant, DipoleTypeEnum::fixed, 1, 480},
    {"xyz_aberrations", {FitModelEnum::xyz_aberrations, 6}, ExcitationEnum::zstack, DipoleTypeEnum::free, 5, 96},
};

FitParams params_of(const Case& c, int threads)
{
    FitParams params(c.model);
    params.Excitation = c.excitation;
    params.DipoleType = c.dipole;
    params.Mz = c.slices;
    params.NumThreads = threads;
    return params;
}

// Poisson spots from the pupil model: x, y within +-100 nm, z within +-300 nm, 2000 photons on
// 10 background photons per pixel (and slice), azimuth anywhere, polar angle 0.5 to pi/2,
// aberration coefficients within +-25 nm.
ArrayND<double, 4> simulate(const FitParams& params, int n, unsigned seed)
{
    const FitModelEnum& model = params.FitModel;
    const int Z = model.has(FitModelEnum::HAS_Z);
    const int A = model.has(FitModelEnum::HAS_AZIM);
    const int P = model.has(FitModelEnum::HAS_POLA);
    FitParams sim = params;
    sim.NumThreads = 1;
    Estimator estimator(sim);
    ArrayND<double, 4> spots(n, params.Mx, params.My, params.Mz);
    ArrayND<double, 1> theta(model.theta_size());
    ArrayND<double, 3> mu(params.Mx, params.My, params.Mz);
    ArrayND<double, 4> dmudtheta(params.Mx, params.My, params.Mz, model.num_parameters());
    std::mt19937_64 rng(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    for (int s = 0; s < n; ++s) {
        theta.fill(0.0);
        theta(0) = uniform(-100, 100);
        theta(1) = uniform(-100, 100);
        if (Z) theta(2) = uniform(-300, 300);
        theta(2 + Z) = 2000;
        theta(3 + Z) = 10;
        if (A) theta(4 + Z) = uniform(0, 2 * std::numbers::pi);
        if (P) theta(4 + Z + A) = uniform(0.5, std::numbers::pi / 2);
        for (int k = model.num_parameters() - model.num_aberrations(); k < model.theta_size(); ++k)
            theta(k) = uniform(-25, 25);
        estimator.PoissonRate(SpotParameters::from_theta(model, theta.view()), mu.view(), dmudtheta.view(), {});
        for (int i = 0; i < params.Mx; ++i)
            for (int j = 0; j < params.My; ++j)
                for (int k = 0; k < params.Mz; ++k)
                    spots(s, i, j, k) = static_cast<double>(std::poisson_distribution<long>(mu(i, j, k))(rng));
    }
    return spots;
}

// Region positions spread over the frame.
ArrayND<double, 2> regions(int n)
{
    ArrayND<double, 2> roi(2, n);
    for (int i = 0; i < n; ++i) {
        roi(0, i) = 1 + (i * 37) % 1000;
        roi(1, i) = 1 + (i * 61) % 1000;
    }
    return roi;
}

std::unique_ptr<Fitter> make_fitter(const ArrayND<double, 4>& spots, const FitParams& params)
{
    StreamCapture quiet(std::cout);
    return std::make_unique<Fitter>(ArrayND<double, 4>(spots), regions(spots.size(0)), params, "cpu");
}

struct UpdateRun {
    double init_seconds;
    double update_seconds;
    double mean_iterations;
    long evaluations; // model evaluations of the update: the start and one per iteration
};

// Best of `runs` for init (over 10 calls each, it is fast) and for update (each from the
// starting values, since update starts from the current theta).
UpdateRun run_fitter(Fitter& fitter, int runs)
{
    StreamCapture quiet(std::cout);
    UpdateRun best{1e300, 1e300, 0, 0};
    for (int r = 0; r < runs; ++r) {
        const double init = seconds_of([&] {
                                for (int k = 0; k < 10; ++k) fitter.init();
                            }) /
                            10;
        best.init_seconds = std::min(best.init_seconds, init);
        best.update_seconds = std::min(best.update_seconds, seconds_of([&] { fitter.update(); }));
    }
    const int n = fitter.num_spots();
    long total = 0;
    for (int i = 0; i < n; ++i) total += fitter.num_iters()(i);
    best.mean_iterations = double(total) / n;
    best.evaluations = n + total;
    return best;
}

// Time of one forward and one backward execution of an FFTW plan of length L, best of 9.
double fft_pair_seconds(int L)
{
    FFT1DPlan fft(L);
    for (int k = 0; k < L; ++k) {
        fft.input()[k][0] = 0.5;
        fft.input()[k][1] = -0.25;
    }
    const int pairs = 20000;
    double best = 1e300;
    for (int batch = 0; batch < 9; ++batch) {
        best = std::min(best, seconds_of([&] {
                            for (int k = 0; k < pairs; ++k) {
                                fft.execute_forward();
                                fft.execute_backward();
                            }
                        }) / pairs);
    }
    return best;
}

// Transform pairs of one pupil-model evaluation: per modelled slice 6 chirp-z transforms of the
// field and 6 per field derivative, each N + M lines of one forward and one backward FFT.
long fft_pairs_per_evaluation(const FitParams& p)
{
    const FitModelEnum& model = p.FitModel;
    const int numders = 2 + model.has(FitModelEnum::HAS_Z) + (model.has(FitModelEnum::HAS_ABERR) ? model.naberr : 0);
    const int slices = p.Excitation == ExcitationEnum::zstack ? p.Mz : 1;
    return long{slices} * 6 * (1 + numders) * (p.NPupil + p.Mx);
}

long resident_kb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
    return -1;
}

// Child process: the rise of the resident set over a Fitter's life, in kB, on stdout.
int measure_memory(int case_index, int threads, int n)
{
    const Case& c = cases[case_index];
    const FitParams params = params_of(c, threads);
    ArrayND<double, 4> spots = simulate(params, n, 11);
    ArrayND<double, 2> roi = regions(n);
    const long before = resident_kb("VmRSS:");
    // Resets the peak of the resident set to its current size.
    std::ofstream("/proc/self/clear_refs") << "5";
    {
        StreamCapture quiet(std::cout);
        Fitter fitter(std::move(spots), std::move(roi), params, "cpu");
        fitter.init();
        fitter.update();
    }
    std::printf("%ld\n", resident_kb("VmHWM:") - before);
    return 0;
}

double peak_memory_mb(const char* self, int case_index, int threads, int n)
{
    const std::string command = std::string("'") + self + "' --memory " + std::to_string(case_index) + " " +
                                std::to_string(threads) + " " + std::to_string(n);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    long kb = -1;
    if (std::fscanf(pipe, "%ld", &kb) != 1) kb = -1;
    pclose(pipe);
    return kb / 1024.0;
}

std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string cpu_name()
{
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown CPU";
}

struct Row {
    std::string label;
    int slices;
    int spots;
    double init_rate;
    double update_rate;
    double iterations;
    double efficiency_2;
    double efficiency_all;
    double fftw_share;
    double memory_mb;
};

// Best of `runs` for one OTF as a caller gets it: update_otfs of a Fitter on one thread with a
// 1 x 1 grid and no field-dependent aberrations. The OTF is written into otf.
double otf_seconds(FitModelEnum::Types type, int runs, ArrayND<Complex, 4>& otf)
{
    FitParams params(FitModelEnum(type, 6));
    params.FlagOTF = true;
    params.OTFGridSizeX = params.OTFGridSizeY = 1;
    params.NumThreads = 1;
    const std::unique_ptr<Fitter> fitter = make_fitter(ArrayND<double, 4>(1, params.Mx, params.My, 1), params);
    const fixed_vector<int, 3> extents = compute::otf_extents(params);
    otf.resize(shape(1, extents[0], extents[1], extents[2]));
    const ArrayND<double, 1> gammas(13);
    ArrayND<int, 1> cells(1);
    StreamCapture quiet(std::cout);
    double best = 1e300;
    for (int r = 0; r < runs; ++r)
        best = std::min(best, seconds_of([&] {
                            fitter->update_otfs(gammas.view(), ArrayND<Aberration, 1>().view(), otf.view(),
                                                cells.view());
                        }));
    return best;
}

// xy takes the aberration-free OTF of xy_constaberrations, one for every spot, through set_otfs.
void otf_path(int runs, const ArrayND<double, 4>& spots, double pupil_update_seconds)
{
    const int n = spots.size(0);
    ArrayND<Complex, 4> otfs;
    const double xy_otf_seconds = otf_seconds(FitModelEnum::xy_constaberrations, runs, otfs);
    ArrayND<Complex, 4> z_otf;
    const double z_otf_seconds = otf_seconds(FitModelEnum::xyz_constaberrations, runs, z_otf);

    FitParams params = params_of(cases[0], 1);
    params.FlagOTF = true;
    const std::unique_ptr<Fitter> fitter = make_fitter(spots, params);
    const ArrayND<int, 1> cells(n);
    fitter->set_otfs(otfs.view(), cells.view());
    const UpdateRun run = run_fitter(*fitter, runs);

    const FitParams z(FitModelEnum(FitModelEnum::xyz_constaberrations, 6));
    std::printf("\nOTF path (one thread; update_otfs of one OTF, best of %d):\n", runs);
    std::printf("  OTF without z              %8.3f s per OTF (%d x %d x %d from a %d x %d x %d PSF grid)\n",
                xy_otf_seconds, otfs.size(1), otfs.size(2), otfs.size(3), params.Mpsfx, params.Mpsfy, params.Mpsfz);
    std::printf("  z OTF                      %8.3f s per OTF (%d x %d x %d from a %d x %d x %d PSF grid)\n",
                z_otf_seconds, z.Notfx, z.Notfy, z.Notfz, z.Mpsfx, z.Mpsfy, z.Mpsfz);
    std::printf("  xy update, %d spots       %8.0f spots/s (pupil model %8.0f spots/s), mean iterations %.2f\n", n,
                n / run.update_seconds, n / pupil_update_seconds, run.mean_iterations);
    std::printf("  fitting speed-up           %8.2f\n", pupil_update_seconds / run.update_seconds);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--memory") == 0)
        return measure_memory(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));

    int runs = 2;
    double scale = 1.0;
    for (int k = 1; k + 1 < argc; k += 2) {
        if (std::strcmp(argv[k], "--runs") == 0) runs = std::max(1, std::atoi(argv[k + 1]));
        else if (std::strcmp(argv[k], "--scale") == 0) scale = std::atof(argv[k + 1]);
    }
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("bench_summary: %s, %d hardware threads; load average before %s\n", cpu_name().c_str(), all,
                load_average().c_str());

    std::vector<Row> rows;
    double xy_pupil_update_seconds = 0;
    ArrayND<double, 4> xy_spots;
    for (int index = 0; index < int(std::size(cases)); ++index) {
        const Case& c = cases[index];
        // A multiple of the thread count, so that every thread gets the same number of spots.
        const int n = std::max(all, static_cast<int>(std::lround(c.spots * scale / all)) * all);
        ArrayND<double, 4> spots = simulate(params_of(c, 1), n, 7 + index);
        std::vector<int> teams = {1, 2};
        if (all > 2) teams.push_back(all);
        std::vector<UpdateRun> results;
        for (int threads : teams) {
            results.push_back(run_fitter(*make_fitter(spots, params_of(c, threads)), runs));
        }
        const UpdateRun& one = results[0];
        const FitParams p = params_of(c, 1);
        const double fftw_seconds =
            one.evaluations * fft_pairs_per_evaluation(p) * fft_pair_seconds(p.NPupil + p.Mx - 1);
        const auto efficiency = [&](std::size_t k) {
            return k < results.size() ? one.update_seconds / (teams[k] * results[k].update_seconds) : 1.0;
        };
        rows.push_back({c.label, c.slices, n, n / one.init_seconds, n / one.update_seconds, one.mean_iterations,
                        efficiency(1), efficiency(teams.size() - 1), fftw_seconds / one.update_seconds,
                        peak_memory_mb(argv[0], index, all, n)});
        if (index == 0) {
            xy_pupil_update_seconds = one.update_seconds;
            xy_spots = std::move(spots);
        }
        std::fprintf(stderr, "  %s done\n", c.label);
    }

    std::printf("\n%-16s %6s %6s %12s %12s %6s %6s %6s %6s %8s\n", "model", "slices", "spots", "init", "update",
                "iter", "eff 2", "eff", "FFTW", "peak");
    std::printf("%-16s %6s %6s %12s %12s %6s %6s %6d %6s %8s\n", "", "", "", "spots/s/thr", "spots/s/thr", "mean",
                "thr", all, "share", "MB");
    for (const Row& r : rows)
        std::printf("%-16s %6d %6d %12.0f %12.1f %6.2f %5.0f%% %5.0f%% %5.0f%% %8.1f\n", r.label.c_str(), r.slices,
                    r.spots, r.init_rate, r.update_rate, r.iterations, 100 * r.efficiency_2, 100 * r.efficiency_all,
                    100 * r.fftw_share, r.memory_mb);
    std::printf("(peak: rise of the resident set over a Fitter's construction, init and update on %d threads)\n",
                all);

    otf_path(runs, xy_spots, xy_pupil_update_seconds);
    std::printf("\nload average after %s\n", load_average().c_str());
    return 0;
}
