#pragma once
// Chirp-z transforms: Riemann sums of the Fourier integral between grids of unrelated
// sampling, computed by Bluestein's method through FFTs of length N + M - 1.
//
// One axis, N inputs over [-a, a] and M outputs over [-b, b]:
//   x_n = a (2n + 1 - N) / N,  u_m = b (2m + 1 - M) / M,
//   y[m] = (2a / N) sum_n f[n] exp(2 pi i x_n u_m).

#include <array>
#include <complex>
#include <cstdint>

#include "array/container.h"
#include "compute/fft.h"

// Refuses a transform from N to M samples whose FFT length or buffer no array holds; with a
// size <= 0 there is nothing to hold.
void require_czt_sizes(int32_t N, int32_t M);

// The same one-dimensional transform along both axes of a square N x N input, giving a
// square M x M output.
class CztPlan {
public:
    using Complex = std::complex<double>;

    CztPlan(int32_t N, int32_t M, double a, double b);
    CztPlan(const CztPlan& other);
    CztPlan& operator=(const CztPlan& other);
    CztPlan(CztPlan&&) noexcept = default;
    CztPlan& operator=(CztPlan&&) noexcept = default;
    ~CztPlan() = default;

    // Stores the sizes; with a size <= 0 nothing is planned and execute writes zeros.
    void resize(int32_t N, int32_t M, double a, double b);

    // Sizes the three chirp arrays (N, M, N + M - 1) and fills them by running products;
    // the kernel comes out transformed.
    static void PreChirpZ(int32_t N, int32_t M, double a, double b, ArrayND<Complex, 1>& pre_chirp,
                          ArrayND<Complex, 1>& post_chirp, ArrayND<Complex, 1>& kernel);

    // input (N, N) -> output (M, M), any strides.
    void execute(ViewND<const Complex, 2> input, ViewND<Complex, 2> output);

    int32_t nrows() const { return nrows_; }
    int32_t ncols() const { return ncols_; }
    const FFT1DPlan& fft() const { return fft_; }
    const ArrayND<Complex, 1>& pre_chirp() const { return pre_chirp_; }
    const ArrayND<Complex, 1>& post_chirp() const { return post_chirp_; }
    const ArrayND<Complex, 1>& kernel_ft() const { return kernel_ft_; }
    const ArrayND<Complex, 2>& buffer() const { return buffer_; }

private:
    int32_t nrows_ = 0;
    int32_t ncols_ = 0;
    FFT1DPlan fft_{0};
    ArrayND<Complex, 1> pre_chirp_;
    ArrayND<Complex, 1> post_chirp_;
    ArrayND<Complex, 1> kernel_ft_;
    ArrayND<Complex, 2> buffer_;
};

// A transform of a three-dimensional array with sizes and ranges of its own per axis.
class CztPlan3D {
public:
    using Complex = std::complex<double>;

    struct DimProps {
        int32_t output_size = 0;
        int32_t input_size = 0;
        int32_t fft_size = 0;
        double input_range = 0.0;
        double output_range = 0.0;
        FFT1DPlan fft{0};
        ArrayND<Complex, 1> pre_chirp;
        ArrayND<Complex, 1> post_chirp;
        ArrayND<Complex, 1> kernel_ft;

        DimProps() = default;
        DimProps(const DimProps& other);
        DimProps& operator=(const DimProps& other);
        DimProps(DimProps&&) noexcept = default;
        DimProps& operator=(DimProps&&) noexcept = default;
        ~DimProps() = default;
    };

    CztPlan3D() = default;
    CztPlan3D(const CztPlan3D& other) = default;
    CztPlan3D& operator=(const CztPlan3D& other);
    CztPlan3D(CztPlan3D&&) noexcept = default;
    CztPlan3D& operator=(CztPlan3D&&) noexcept = default;
    ~CztPlan3D() = default;

    // Refuses the sizes that resize cannot hold, computing nothing: an axis's FFT length and
    // the intermediate arrays, which take no negative extent.
    static void require_sizes(const fixed_vector<int32_t, 3>& input_shape,
                              const fixed_vector<int32_t, 3>& output_shape);

    // An axis with a size <= 0 keeps its chirps and plan; execute then writes zeros.
    void resize(const fixed_vector<int32_t, 3>& input_shape, const fixed_vector<int32_t, 3>& output_shape,
                const std::array<double, 3>& input_ranges, const std::array<double, 3>& output_ranges);

    // Fills arrays already sized (N, M, N + M - 1), one exponential per element.
    static void PreChirpZ(int32_t N, int32_t M, double a, double b, ArrayND<Complex, 1>& pre_chirp,
                          ArrayND<Complex, 1>& post_chirp, ArrayND<Complex, 1>& kernel);

    // input (in0, in1, in2) -> output (out0, out1, out2), any strides. With a single input
    // plane (in2 = 1) output plane 0 receives the transform over axes 0 and 1 alone.
    void execute(ViewND<const Complex, 3> input, ViewND<Complex, 3> output);

    const std::array<DimProps, 3>& dims() const { return dims_; }
    const ArrayND<Complex, 3>& stage1() const { return stage1_; }
    const ArrayND<Complex, 3>& stage2() const { return stage2_; }

private:
    std::array<DimProps, 3> dims_;
    ArrayND<Complex, 3> stage1_;
    ArrayND<Complex, 3> stage2_;
};

// Has no implementation: always fails its check.
void czt(ViewND<const std::complex<double>, 2> input, ViewND<std::complex<double>, 2> output);
