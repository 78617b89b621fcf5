// Time of one Estimator::PoissonRate and one Estimator::Localize for the models xy and xyz at
// the default optics, next to the bare FFTW work they contain (the same number of transform
// executions of the same lengths on a plan of their own); and the heap peak and time of one
// Estimator::ComputeOTF at the default OTF settings of the OTF estimator; and how well the
// OTF model of a ComputeOTF result matches the pupil model of one photon at the same depth.
//
//   bench_estimator             all figures
//   bench_estimator --full-grid also the heap peak of the whole PSF grid in one model
//                               evaluation with its derivatives (about 1 GB for xyz)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <new>
#include <random>

#include "Parameters.h"
#include "array/container.h"
#include "timing.h"
#include "compute/fft.h"
#include "compute/psf.h"
#include "estimator/cpu_estimator.h"

namespace {

// Live and peak bytes of the global operator new; the library's arrays come through it.
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void* counted_allocation(std::size_t size)
{
    void* block = std::malloc(size + 16);
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    const long long now = live_bytes += static_cast<long long>(size);
    long long peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + 16;
}

void counted_release(void* pointer) noexcept
{
    if (!pointer) return;
    void* block = static_cast<char*>(pointer) - 16;
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    live_bytes -= static_cast<long long>(size);
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* pointer) noexcept { counted_release(pointer); }
void operator delete[](void* pointer) noexcept { counted_release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_release(pointer); }

namespace {

using Complex = std::complex<double>;
using Clock = std::chrono::steady_clock;


// Time of `pairs` forward-and-backward executions of one FFTW plan of length n.
double fft_pairs_us(int n, long pairs)
{
    if (pairs == 0) return 0.0;
    FFT1DPlan fft(n);
    for (int k = 0; k < n; ++k) {
        fft.input()[k][0] = 0.5;
        fft.input()[k][1] = -0.25;
    }
    const int repeats = static_cast<int>(std::max(1L, 20000 / pairs));
    return time_per_call(
               [&] {
                   for (long k = 0; k < pairs; ++k) {
                       fft.execute_forward();
                       fft.execute_backward();
                   }
               },
               repeats);
}

// FFT executions in one pupil-model evaluation on the fit window: per modelled slice six
// chirp-z transforms of the field and six per field derivative, each N + M lines through one
// forward and one backward transform of length N + M - 1.
long fft_pairs_per_model(const FitParams& p)
{
    const FitModelEnum& model = p.FitModel;
    const int numders = 2 + model.has(FitModelEnum::HAS_Z) + (model.has(FitModelEnum::HAS_ABERR) ? model.naberr : 0);
    const int slices = p.Excitation == ExcitationEnum::zstack ? p.Mz : 1;
    return static_cast<long>(slices) * 6 * (1 + numders) * (p.NPupil + p.Mx);
}

void run_model(FitModelEnum model)
{
    FitParams params(model);
    Estimator estimator(params);
    const FitParams& p = estimator.AllParams;
    const int numparams = model.num_parameters();
    const int thetasize = model.theta_size();
    const bool has_z = model.has(FitModelEnum::HAS_Z);

    ArrayND<double, 3> mu(p.Mx, p.My, p.Mz);
    ArrayND<double, 4> dmudtheta(p.Mx, p.My, p.Mz, numparams);
    ArrayND<double, 1> truth(thetasize);
    truth(0) = 12.0;
    truth(1) = -21.0;
    if (has_z) truth(2) = 150.0;
    truth(2 + has_z) = 2000.0;
    truth(3 + has_z) = 10.0;
    const SpotParameters spot = SpotParameters::from_theta(model, truth.view());

    const double poisson_us =
        time_per_call([&] { estimator.PoissonRate(spot, mu.view(), dmudtheta.view(), {}); }, 200);

    // A noisy spot at the truth, fitted from a start some way off.
    std::mt19937_64 generator(7);
    ArrayND<double, 3> data(p.Mx, p.My, p.Mz);
    estimator.PoissonRate(spot, mu.view(), dmudtheta.view(), {});
    for (int i = 0; i < p.Mx; ++i)
        for (int j = 0; j < p.My; ++j)
            for (int k = 0; k < p.Mz; ++k) data(i, j, k) = std::poisson_distribution<int>(mu(i, j, k))(generator);
    ArrayND<double, 1> start(thetasize);
    start.copy_from(truth);
    start(0) += 25.0;
    start(1) -= 20.0;
    if (has_z) start(2) -= 60.0;
    start(2 + has_z) *= 0.85;
    start(3 + has_z) *= 1.15;
    ArrayND<double, 2> thetastore(thetasize, p.NiterMax + 1);
    ArrayND<double, 1> meritstore(p.NiterMax + 1);
    int numiters = 0;
    bool converged = false;
    const double localize_us = time_per_call(
        [&] {
            estimator.Localize(data.view(), start.view(), {}, thetastore.view(), mu.view(), dmudtheta.view(),
                               meritstore.view(), numiters, converged);
        },
        20);

    const int L = p.NPupil + p.Mx - 1;
    const long pairs = fft_pairs_per_model(p);
    const double fft_us = fft_pairs_us(L, pairs);
    // Every iteration evaluates its trial, after the evaluation of the start.
    const int evaluations = 1 + numiters;

    std::printf("%-4s PoissonRate %9.1f us   FFTW %ld pairs of length %d %9.1f us   FFTW share %5.1f%%\n",
                model.to_string().c_str(), poisson_us, pairs, L, fft_us, 100.0 * fft_us / poisson_us);
    std::printf("%-4s Localize    %9.1f us   %d iterations, %d model evaluations, converged %d   FFTW %9.1f us"
                "   FFTW share %5.1f%%\n",
                model.to_string().c_str(), localize_us, numiters, evaluations, converged ? 1 : 0,
                evaluations * fft_us, 100.0 * evaluations * fft_us / localize_us);
}

// The configuration of the Fitter's OTF estimator for a model with z.
FitParams otf_params(FitModelEnum model)
{
    FitParams params(model);
    params.FlagOTF = true;
    if (model.has(FitModelEnum::HAS_Z)) {
        params.Excitation = ExcitationEnum::zstack;
        params.zstage = 0;
        params.ZRange = {-params.PsfZRange, params.PsfZRange};
    }
    return params;
}

void run_otf(FitModelEnum model, bool full_grid)
{
    Estimator estimator(otf_params(model));
    const FitParams& p = estimator.AllParams;
    ArrayND<Complex, 3> otf(p.Notfx, p.Notfy, p.Notfz);
    ArrayND<double, 1> coefficients(model.num_aberrations());
    for (int k = 0; k < coefficients.size(0); ++k) coefficients(k) = 10.0 * (k + 1);

    const long long before = live_bytes.load();
    peak_bytes = before;
    const auto start = Clock::now();
    estimator.ComputeOTF(coefficients.view(), otf.view());
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    const double peak_mb = (peak_bytes.load() - before) / 1e6;
    std::printf("%-22s ComputeOTF %7.3f s   heap peak %8.1f MB   (PSF grid %d x %d x %d, OTF %d x %d x %d)\n",
                model.to_string().c_str(), elapsed.count(), peak_mb, p.Mpsfx, p.Mpsfy, p.Mpsfz, p.Notfx, p.Notfy,
                p.Notfz);

    if (full_grid) {
        // The whole grid in one evaluation, derivatives included.
        const long long base = live_bytes.load();
        peak_bytes = base;
        {
            ArrayND<double, 1> theta(model.theta_size());
            SpotParameters spot = SpotParameters::from_theta(model, theta.view());
            spot.photons = 1;
            ArrayND<double, 3> grid(p.Mpsfx, p.Mpsfy, p.Mpsfz);
            ArrayND<double, 4> derivatives(p.Mpsfx, p.Mpsfy, p.Mpsfz, model.num_parameters());
            estimator.PoissonRate(spot, grid.view(), derivatives.view(), p.Mpsfx, p.Mpsfy, p.Mpsfz,
                                  estimator.PupilToPsfPlan, {});
        }
        std::printf("%-22s whole-grid evaluation with derivatives: heap peak %8.1f MB\n", model.to_string().c_str(),
                    (peak_bytes.load() - base) / 1e6);
    }
}

double max_abs(const ArrayND<double, 3>& a)
{
    double m = 0;
    a.for_each([&](double v) { m = std::max(m, std::abs(v)); });
    return m;
}

// For z = -200, 0, 200 nm: the largest difference of the OTF model at z from the pupil model
// at z, relative to its peak, and the depth of the pupil model closest to the OTF model.
void run_otf_depths(FitModelEnum model, const std::vector<double>& coefficients)
{
    Estimator otf_estimator(otf_params(model));
    const FitParams& q = otf_estimator.AllParams;
    ArrayND<Complex, 3> otf(q.Notfx, q.Notfy, q.Notfz);
    ArrayND<double, 1> c(model.num_aberrations());
    for (int k = 0; k < c.size(0); ++k) c(k) = coefficients.at(k);
    otf_estimator.ComputeOTF(c.view(), otf.view());

    FitParams params(model);
    params.FlagOTF = true;
    Estimator estimator(params);
    const FitParams& p = estimator.AllParams;
    ArrayND<double, 1> theta(model.theta_size());
    for (int k = 0; k < c.size(0); ++k) theta(model.theta_size() - c.size(0) + k) = c(k);
    SpotParameters spot = SpotParameters::from_theta(model, theta.view());
    spot.photons = 1;
    spot.x = 10;
    spot.y = -15;
    ArrayND<double, 3> mu(p.Mx, p.My, p.Mz);
    ArrayND<double, 4> dmudtheta(p.Mx, p.My, p.Mz, model.num_parameters());
    ArrayND<double, 3> psf(p.Mx, p.My, p.Mz);
    auto error = [&](double z_otf, double z_pupil) {
        spot.z = z_pupil;
        estimator.PoissonRate(spot, mu.view(), dmudtheta.view(), {});
        spot.z = z_otf;
        compute::PSFfromOTF(p, spot, estimator.OtfToImagePlan, otf.view(), psf.view(), dmudtheta.view());
        double worst = 0;
        for (int i = 0; i < psf.size(); ++i) worst = std::max(worst, std::abs(psf.data()[i] - mu.data()[i]));
        return worst / max_abs(mu);
    };
    for (const double z : {-200.0, 0.0, 200.0}) {
        double best_z = 0;
        double best = 1e300;
        for (double candidate = -400; candidate <= 400; candidate += 2) {
            const double e = error(z, candidate);
            if (e < best) {
                best = e;
                best_z = candidate;
            }
        }
        std::printf("%-22s OTF model at z %+5.0f nm: error %.4f of the peak against the pupil model at the same z;"
                    " closest pupil model at z %+5.0f nm (error %.4f)\n",
                    model.to_string().c_str(), z, error(z, z), best_z, best);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool full_grid = argc > 1 && std::strcmp(argv[1], "--full-grid") == 0;
    run_model({FitModelEnum::xy, 0});
    run_model({FitModelEnum::xyz, 0});
    run_otf({FitModelEnum::xy_constaberrations, 6}, full_grid);
    run_otf({FitModelEnum::xyz_constaberrations, 6}, full_grid);
    run_otf_depths({FitModelEnum::xyz, 0}, {});
    // Astigmatism tells the two sides of the focus apart.
    run_otf_depths({FitModelEnum::xyz_constaberrations, 6}, {0, 0, 60, 0, 0, 0});
    return 0;
}
