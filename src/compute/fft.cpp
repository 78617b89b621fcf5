/*
 * Owns FFTW buffer pairs with their forward and backward out-of-place plans, for one-dimensional
 * and two-dimensional complex transforms. resize allocates input and output, plans both directions
 * between them with FFTW_MEASURE, and on any failure releases everything before the check.
 * Constructors and destructors go through resize, so each plan creation and destruction here runs
 * under fft_plan_mutex. Moves only swap members and take no lock.
 */
#include "compute/fft.h"

#include <cstddef>
#include <utility>

#include "array/check.h"

// Every resize of either plan type locks it, including those in constructors and destructors.
std::mutex fft_plan_mutex;

namespace {

// 16 bytes per complex double; nullptr for a negative count, which must not wrap into a
// huge request.
fftw_complex* allocate_complex(int64_t count)
{
    if (count < 0) return nullptr;
    return static_cast<fftw_complex*>(fftw_malloc(static_cast<std::size_t>(16 * count)));
}

// Takes references so that it can null each handle after freeing it, and a later release or
// destructor then frees nothing twice.
void free_all(fftw_complex*& input, fftw_complex*& output, fftw_plan& forward, fftw_plan& backward)
{
    if (input) fftw_free(input);
    if (output) fftw_free(output);
    if (backward) fftw_destroy_plan(backward);
    if (forward) fftw_destroy_plan(forward);
    input = nullptr;
    output = nullptr;
    backward = nullptr;
    forward = nullptr;
}

} // namespace

FFT1DPlan::FFT1DPlan(int32_t n) { resize(n); }

// Swaps default-empty members into other, so the moved-from object is left empty.
FFT1DPlan::FFT1DPlan(FFT1DPlan&& other) noexcept { *this = std::move(other); }

FFT1DPlan& FFT1DPlan::operator=(FFT1DPlan&& other) noexcept
{
    std::swap(size_, other.size_);
    std::swap(input_, other.input_);
    std::swap(output_, other.output_);
    std::swap(plan_forward_, other.plan_forward_);
    std::swap(plan_backward_, other.plan_backward_);
    return *this;
}

FFT1DPlan::~FFT1DPlan() { resize(0); }

void FFT1DPlan::release()
{
    free_all(input_, output_, plan_forward_, plan_backward_);
    size_ = 0;
}

void FFT1DPlan::resize(int32_t n)
{
    std::lock_guard<std::mutex> lock(fft_plan_mutex);
    // Returns before release, so an unchanged length keeps buffers and plans, and resize(0) on an
    // empty plan does nothing.
    if (n == size_) return;
    release();
    if (n <= 0) return;
    input_ = allocate_complex(n);
    output_ = allocate_complex(n);
    // The measuring planner writes through both buffers, so it only sees real ones.
    if (input_ && output_) {
        plan_forward_ = fftw_plan_dft_1d(n, input_, output_, FFTW_FORWARD, FFTW_MEASURE);
        plan_backward_ = fftw_plan_dft_1d(n, input_, output_, FFTW_BACKWARD, FFTW_MEASURE);
    }
    // Nothing half-built stays behind a failure.
    if (!(input_ && output_ && plan_forward_ && plan_backward_)) release();
    // A failure reaches this with all four members null, so nothing leaks. size_ is set only after
    // the check passes.
    KORVANE_CHECK(input_ && output_ && plan_forward_ && plan_backward_);
    size_ = n;
}

void FFT1DPlan::execute_forward()
{
    if (plan_forward_) fftw_execute(plan_forward_);
}

void FFT1DPlan::execute_backward()
{
    if (plan_backward_) fftw_execute(plan_backward_);
}

FFT2DPlan::FFT2DPlan(int32_t nrows, int32_t ncols) { resize(nrows, ncols); }

FFT2DPlan::FFT2DPlan(FFT2DPlan&& other) noexcept { *this = std::move(other); }

FFT2DPlan& FFT2DPlan::operator=(FFT2DPlan&& other) noexcept
{
    std::swap(nrows_, other.nrows_);
    std::swap(ncols_, other.ncols_);
    std::swap(input_, other.input_);
    std::swap(output_, other.output_);
    std::swap(plan_forward_, other.plan_forward_);
    std::swap(plan_backward_, other.plan_backward_);
    return *this;
}

FFT2DPlan::~FFT2DPlan() { resize(0, 0); }

void FFT2DPlan::release()
{
    free_all(input_, output_, plan_forward_, plan_backward_);
    nrows_ = 0;
    ncols_ = 0;
}

void FFT2DPlan::resize(int32_t nrows, int32_t ncols)
{
    std::lock_guard<std::mutex> lock(fft_plan_mutex);
    // Releases and replans even for the current shape, unlike the 1D version.
    release();
    if (nrows <= 0 && ncols <= 0) return;
    // Widened before multiplying because 65536 x 65536 = 2^32 exceeds int32_t. For example, 512 x
    // 512 gives 262144 elements, or 4 MiB per buffer.
    const int64_t count = static_cast<int64_t>(nrows) * ncols;
    input_ = allocate_complex(count);
    output_ = allocate_complex(count);
    if (input_ && output_) {
        plan_forward_ = fftw_plan_dft_2d(nrows, ncols, input_, output_, FFTW_FORWARD, FFTW_MEASURE);
        plan_backward_ = fftw_plan_dft_2d(nrows, ncols, input_, output_, FFTW_BACKWARD, FFTW_MEASURE);
    }
    if (!(input_ && output_ && plan_forward_ && plan_backward_)) release();
    KORVANE_CHECK(input_ && output_ && plan_forward_ && plan_backward_);
    nrows_ = nrows;
    ncols_ = ncols;
}

void FFT2DPlan::execute_forward()
{
    if (plan_forward_) fftw_execute(plan_forward_);
}

void FFT2DPlan::execute_backward()
{
    if (plan_backward_) fftw_execute(plan_backward_);
}
