#pragma once
// FFTW transform pairs that own their buffers: planned once, executed many times.

#include <fftw3.h>

#include <cstdint>
#include <mutex>

// Serialises every plan creation and destruction in the process: the FFTW planner is not
// thread-safe, while executing distinct plans concurrently is.
extern std::mutex fft_plan_mutex;

// Forward and backward complex transforms of one length, out of place from input() to
// output(). Neither direction is normalised.
class FFT1DPlan {
public:
    explicit FFT1DPlan(int32_t n);
    FFT1DPlan(const FFT1DPlan&) = delete;
    FFT1DPlan& operator=(const FFT1DPlan&) = delete;
    FFT1DPlan(FFT1DPlan&& other) noexcept;
    // The source takes over the target's previous plan.
    FFT1DPlan& operator=(FFT1DPlan&& other) noexcept;
    ~FFT1DPlan();

    // Replans for length n (n <= 0 leaves the plan empty); the same length keeps everything.
    // Buffer contents are unspecified afterwards: the measuring planner writes through them.
    void resize(int32_t n);

    int32_t size() const { return size_; }
    fftw_complex* input() const { return input_; }
    fftw_complex* output() const { return output_; }
    fftw_plan plan_forward() const { return plan_forward_; }
    fftw_plan plan_backward() const { return plan_backward_; }

    // An empty plan does nothing.
    void execute_forward();
    void execute_backward();

private:
    void release();

    int32_t size_ = 0;
    fftw_complex* input_ = nullptr;
    fftw_complex* output_ = nullptr;
    fftw_plan plan_forward_ = nullptr;
    fftw_plan plan_backward_ = nullptr;
};

// Forward and backward complex transforms of one row-major nrows x ncols shape.
class FFT2DPlan {
public:
    FFT2DPlan(int32_t nrows, int32_t ncols);
    FFT2DPlan(const FFT2DPlan&) = delete;
    FFT2DPlan& operator=(const FFT2DPlan&) = delete;
    FFT2DPlan(FFT2DPlan&& other) noexcept;
    FFT2DPlan& operator=(FFT2DPlan&& other) noexcept;
    ~FFT2DPlan();

    // Always plans afresh, also for the current shape.
    void resize(int32_t nrows, int32_t ncols);

    int32_t nrows() const { return nrows_; }
    int32_t ncols() const { return ncols_; }
    fftw_complex* input() const { return input_; }
    fftw_complex* output() const { return output_; }
    fftw_plan plan_forward() const { return plan_forward_; }
    fftw_plan plan_backward() const { return plan_backward_; }

    // An empty plan does nothing.
    void execute_forward();
    void execute_backward();

private:
    void release();

    int32_t nrows_ = 0;
    int32_t ncols_ = 0;
    fftw_complex* input_ = nullptr;
    fftw_complex* output_ = nullptr;
    fftw_plan plan_forward_ = nullptr;
    fftw_plan plan_backward_ = nullptr;
};
