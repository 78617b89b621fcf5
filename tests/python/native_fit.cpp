// The native side of the Python tests' comparison: runs the whole fit through the core
// library's own interface, loaded into the Python process next to the module, and copies every
// result out for the test to compare bit for bit.

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Fitter.h"
#include "Parameters.h"

namespace {

template <class T, std::size_t N>
void copy_out(const ArrayND<T, N>& source, T* target)
{
    std::memcpy(target, source.data(), sizeof(T) * static_cast<std::size_t>(source.size()));
}

} // namespace

// The configuration is FitParams(FitModelEnum(type, naberr)) with the window and the thread
// count given; spots (n, mx, my, mz) and roi (2, n) are C-order. Outputs are C-order with
// the shapes of the Fitter's arrays; crlb is (num_parameters, n). Returns 0, or -1 with the
// exception's message in error.
extern "C" int korvane_native_fit(int type, int naberr, int initialization, int num_threads, int n, int mx,
                                  int my, int mz, const double* spots, const double* roi, double* theta,
                                  double* mu, double* dmudtheta, double* crlb, int* num_iters,
                                  bool* convergence, int* outliers, int* num_outliers, char* error,
                                  int error_size)
{
    try {
        FitParams params(FitModelEnum(static_cast<FitModelEnum::Types>(type), naberr));
        params.initialization = static_cast<InitializationMethod>(initialization);
        params.NumThreads = num_threads;
        params.Mx = mx;
        params.My = my;
        params.Mz = mz;
        ArrayND<double, 4> spot_stack(n, mx, my, mz);
        std::memcpy(spot_stack.data(), spots, sizeof(double) * static_cast<std::size_t>(spot_stack.size()));
        ArrayND<double, 2> positions(2, n);
        std::memcpy(positions.data(), roi, sizeof(double) * static_cast<std::size_t>(positions.size()));

        Fitter fitter(std::move(spot_stack), std::move(positions), params, "cpu");
        fitter.init();
        fitter.update();
        ArrayND<double, 2> bounds(params.FitModel.num_parameters(), n);
        fitter.get_fisher_crlb(bounds.view());
        const std::vector<int> found = fitter.get_outliers();

        copy_out(fitter.theta(), theta);
        copy_out(fitter.mu(), mu);
        copy_out(fitter.dmudtheta(), dmudtheta);
        copy_out(bounds, crlb);
        copy_out(fitter.num_iters(), num_iters);
        copy_out(fitter.convergence(), convergence);
        std::copy(found.begin(), found.end(), outliers);
        *num_outliers = static_cast<int>(found.size());
        return 0;
    } catch (const std::exception& failure) {
        std::strncpy(error, failure.what(), static_cast<std::size_t>(error_size) - 1);
        error[error_size - 1] = '\0';
        return -1;
    }
}
