/*
 * Per axis, the plan precomputes a pre-chirp of length N, a post-chirp of length M that carries
 * the Riemann-sum weight, and the FFT of a conjugate chirp kernel of length L = N + M - 1.
 * transform_line uses these to turn one strided line of N samples into M outputs by a circular
 * convolution. CztPlan runs that down every column and then along every row through buffer_, and
 * CztPlan3D chains three passes through stage1_ and stage2_. execute needs views of exactly the
 * sizes last stored by resize.
 */
#include "compute/czt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "array/array_size.h"
#include "array/check.h"
#include "compute/simd.h"

using Complex = std::complex<double>;

namespace {

constexpr double two_pi = 6.283185307179586;

// FFT length of a transform from N to M samples (both at least 1), formed at 64 bits and
// refused when no array holds it.
int32_t fft_length(int32_t N, int32_t M)
{
    // The sum is formed in 64 bits: N = M = 2000000000 gives L = 3999999999, which int32_t cannot
    // hold, and require_array_size judges it before the narrowing cast.
    const std::int64_t L = std::int64_t{N} + M - 1;
    require_array_size(L, "a chirp-z transform from " + std::to_string(N) + " to " + std::to_string(M) + " samples");
    return static_cast<int32_t>(L);
}

std::string shape_text(const fixed_vector<int32_t, 3>& extents)
{
    return std::to_string(extents[0]) + " x " + std::to_string(extents[1]) + " x " + std::to_string(extents[2]);
}

// One line through the chirp-z transform: y[m] = post[m] IFFT(FFT(pre f) kernel_ft)[m] / L.
// Inner loops on the interleaved FFTW buffers; the products are written out so that they
// stay inline (finite values round exactly as the complex operators do). The AVX2 clone runs
// the same operations in wider registers, so both give the same bits.
KORVANE_AVX2_CLONES void
transform_line(FFT1DPlan& fft, const Complex* pre_chirp, const Complex* post_chirp, const Complex* kernel_ft,
               int N, int M, const Complex* source, std::ptrdiff_t source_stride, Complex* destination,
               std::ptrdiff_t destination_stride)
{
    // L is the plan length set in resize. The interleaved buffers keep the real part at 2k and the
    // imaginary part at 2k + 1.
    const int L = fft.size();
    // The FFT buffers and the chirps are distinct blocks.
    double* __restrict in = fft.input()[0];
    const double* __restrict out = fft.output()[0];
    const double* __restrict pre = reinterpret_cast<const double*>(pre_chirp);
    const double* __restrict post = reinterpret_cast<const double*>(post_chirp);
    const double* __restrict kernel = reinterpret_cast<const double*>(kernel_ft);
    const double* src = reinterpret_cast<const double*>(source);
    double* dst = reinterpret_cast<double*>(destination);
    const std::ptrdiff_t src_step = 2 * source_stride;
    const std::ptrdiff_t dst_step = 2 * destination_stride;

    for (int n = 0; n < N; ++n) {
        const double pr = pre[2 * n];
        const double pi = pre[2 * n + 1];
        const double fr = src[n * src_step];
        const double fi = src[n * src_step + 1];
        in[2 * n] = pr * fr - pi * fi;
        in[2 * n + 1] = pr * fi + pi * fr;
    }
    // The buffer is shared by every line and still holds the previous backward product, so the
    // slots from N to L - 1 are cleared. With zeros there, the length-L circular convolution
    // equals the linear one at outputs 0 ... M-1.
    for (int n = 2 * N; n < 2 * L; ++n) in[n] = 0.0;

    fft.execute_forward();
    // Multiplying the spectrum by the kernel's FFT convolves the pre-chirped line with conj(c) at
    // lags -(N-1) ... M-1. The product goes back into the input buffer for the backward transform.
    for (int k = 0; k < L; ++k) {
        const double zr = out[2 * k];
        const double zi = out[2 * k + 1];
        const double kr = kernel[2 * k];
        const double ki = kernel[2 * k + 1];
        in[2 * k] = zr * kr - zi * ki;
        in[2 * k + 1] = zr * ki + zi * kr;
    }
    fft.execute_backward();

    const double length = L;
    for (int m = 0; m < M; ++m) {
        const double zr = out[2 * m];
        const double zi = out[2 * m + 1];
        const double pr = post[2 * m];
        const double pi = post[2 * m + 1];
        dst[m * dst_step] = (zr * pr - zi * pi) / length;
        dst[m * dst_step + 1] = (zr * pi + zi * pr) / length;
    }
}

// Kernel values conj(c[k]) at lags 0 ... M-1 and, wrapped to the end, -1 ... -(N-1); then
// transformed in place through a plan of its own.
void transform_kernel(int32_t N, int32_t M, const std::vector<Complex>& chirp_powers,
                      ArrayND<Complex, 1>& kernel)
{
    const int32_t L = fft_length(N, M);
    // Lag -k reuses conj(c[k]) because c depends on k squared, and it is placed at L - k. For N =
    // 3 and M = 4, L = 6: slots 0 ... 3 hold lags 0 ... 3 and slots 5 and 4 hold lags -1 and -2,
    // so no slot is written twice.
    for (int32_t k = 0; k < M; ++k) kernel(k) = std::conj(chirp_powers[k]);
    for (int32_t k = 1; k < N; ++k) kernel(L - k) = std::conj(chirp_powers[k]);

    // kernel must already have length L. It is copied into this plan's buffer, transformed forward
    // and copied back, so on return it holds its own FFT.
    FFT1DPlan plan(L);
    Complex* in = reinterpret_cast<Complex*>(plan.input());
    const Complex* out = reinterpret_cast<const Complex*>(plan.output());
    std::copy(kernel.data(), kernel.data() + L, in);
    plan.execute_forward();
    std::copy(out, out + L, kernel.data());
}

} // namespace

void require_czt_sizes(int32_t N, int32_t M)
{
    if (N <= 0 || M <= 0) return;
    fft_length(N, M);
    require_array_size(element_count({M, N}), "the buffer of a chirp-z transform from " + std::to_string(N) +
                                                  " to " + std::to_string(M) + " samples");
}

CztPlan::CztPlan(int32_t N, int32_t M, double a, double b) { resize(N, M, a, b); }

// The copy plans a new FFT of the same length instead of taking other's plan; chirps, kernel and
// buffer are initialized from other's members.
CztPlan::CztPlan(const CztPlan& other)
    : nrows_(other.nrows_),
      ncols_(other.ncols_),
      fft_(other.fft_.size()),
      pre_chirp_(other.pre_chirp_),
      post_chirp_(other.post_chirp_),
      kernel_ft_(other.kernel_ft_),
      buffer_(other.buffer_)
{
}

CztPlan& CztPlan::operator=(const CztPlan& other)
{
    if (this != &other) {
        // Copying into a local first and then moving with the noexcept move means a throwing copy
        // leaves *this unchanged.
        CztPlan copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void CztPlan::resize(int32_t N, int32_t M, double a, double b)
{
    // The sizes are stored before the early return, so with N or M <= 0 the old chirps remain but
    // execute checks the new sizes and writes zeros.
    nrows_ = N;
    ncols_ = M;
    if (N <= 0 || M <= 0) return;
    try {
        // Sizes first: one that no array holds is refused before a long FFT planning.
        require_czt_sizes(N, M);
        const int32_t L = fft_length(N, M);
        buffer_.resize(shape(M, N));
        fft_.resize(L);
        PreChirpZ(N, M, a, b, pre_chirp_, post_chirp_, kernel_ft_);
    } catch (...) {
        // Sizes that the chirps and buffers do not have would send execute out of bounds.
        nrows_ = 0;
        ncols_ = 0;
        throw;
    }
}

void CztPlan::PreChirpZ(int32_t N, int32_t M, double a, double b, ArrayND<Complex, 1>& pre,
                        ArrayND<Complex, 1>& post, ArrayND<Complex, 1>& kernel)
{
    if (N <= 0 || M <= 0) {
        // An empty transform has no chirps: zeros of the lengths that exist.
        pre.resize(shape(std::max(N, 0)));
        post.resize(shape(std::max(M, 0)));
        kernel.resize(shape(static_cast<int32_t>(std::max<std::int64_t>(std::int64_t{N} + M - 1, 0))));
        pre.fill(0.0);
        post.fill(0.0);
        kernel.fill(0.0);
        return;
    }
    const int32_t L = fft_length(N, M);
    pre.resize(shape(N));
    post.resize(shape(M));
    kernel.resize(shape(L));

    // phi = 2 pi a b / (N M) turns 2 pi x_n u_m into phi (2n + 1 - N)(2m + 1 - M). Writing 4nm =
    // 2n^2 + 2m^2 - 2(m - n)^2 splits this into a pre-chirp exp(2i phi n(n + 1 - M)), a post-chirp
    // exp(2i phi m(m + 1 - N)) times s, and the kernel exp(-2i phi (m - n)^2) = conj(c[m - n]).
    const double phi = a * two_pi * b / (static_cast<double>(N) * M);
    // e = exp(2i phi) and q = e^2 drive running products. pre(n + 1) / pre(n) = exp(2i phi (2n + 2
    // - M)), which is w_M e at n = 0 and gains a factor q per step; post repeats this with N and M
    // swapped, starting from s.
    const Complex e = std::exp(Complex(0.0, 2.0 * phi));
    const Complex q = e * e;
    const Complex w_M = std::exp(Complex(0.0, 2.0 * phi * (1.0 - M)));
    const Complex w_N = std::exp(Complex(0.0, 2.0 * phi * (1.0 - N)));
    const Complex s = (2.0 * a / N) * std::exp(Complex(0.0, phi * (1.0 - N) * (1.0 - M)));

    pre(0) = 1.0;
    Complex r = w_M * e;
    for (int32_t n = 0; n + 1 < N; ++n) {
        pre(n + 1) = pre(n) * r;
        r = r * q;
    }

    post(0) = s;
    Complex t = w_N * e;
    for (int32_t m = 0; m + 1 < M; ++m) {
        post(m + 1) = post(m) * t;
        t = t * q;
    }

    // c[k] = exp(2i phi k^2) through c[k + 1] = c[k] exp(2i phi (2k + 1)): v runs e, e q, e q^2,
    // so c[2] = e * e q = exp(8i phi). max(N, M) steps cover the largest lag that transform_kernel
    // reads.
    const int32_t count = std::max(N, M);
    std::vector<Complex> c(static_cast<std::size_t>(count) + 1);
    c[0] = 1.0;
    Complex v = e;
    for (int32_t k = 0; k < count; ++k) {
        c[k + 1] = c[k] * v;
        v = v * q;
    }

    transform_kernel(N, M, c, kernel);
}

void CztPlan::execute(ViewND<const Complex, 2> input, ViewND<Complex, 2> output)
{
    KORVANE_CHECK(input.size(0) == nrows_ && input.size(1) == nrows_);
    KORVANE_CHECK(output.size(0) == ncols_ && output.size(1) == ncols_);
    const int N = nrows_;
    const int M = ncols_;
    if (N <= 0 || M <= 0) {
        // A sum over no samples.
        output.fill(0.0);
        return;
    }
    const Complex* pre = pre_chirp_.data();
    const Complex* post = post_chirp_.data();
    const Complex* kernel = kernel_ft_.data();
    const auto in_strides = input.strides();
    const auto out_strides = output.strides();

    // Columns of the input into the columns of buffer_ (M, N).
    for (int c = 0; c < N; ++c)
        transform_line(fft_, pre, post, kernel, N, M, input.data() + std::ptrdiff_t{c} * in_strides[1],
                       in_strides[0], buffer_.data() + c, N);
    // Rows of buffer_ into the rows of the output.
    for (int r = 0; r < M; ++r)
        transform_line(fft_, pre, post, kernel, N, M, buffer_.data() + std::ptrdiff_t{r} * N, 1,
                       output.data() + std::ptrdiff_t{r} * out_strides[0], out_strides[1]);
}

CztPlan3D::DimProps::DimProps(const DimProps& other)
    : output_size(other.output_size),
      input_size(other.input_size),
      fft_size(other.fft_size),
      input_range(other.input_range),
      output_range(other.output_range),
      fft(other.fft.size()),
      pre_chirp(other.pre_chirp),
      post_chirp(other.post_chirp),
      kernel_ft(other.kernel_ft)
{
}

CztPlan3D::DimProps& CztPlan3D::DimProps::operator=(const DimProps& other)
{
    if (this != &other) {
        DimProps copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The defaulted copy constructor copies each axis through the DimProps copy above. The finished
// copy is then moved in, so a throwing copy leaves *this unchanged.
CztPlan3D& CztPlan3D::operator=(const CztPlan3D& other)
{
    if (this != &other) {
        CztPlan3D copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void CztPlan3D::require_sizes(const fixed_vector<int32_t, 3>& input_shape, const fixed_vector<int32_t, 3>& output_shape)
{
    // Only an axis with both sizes positive has an FFT, so only those axes have N + M - 1 checked.
    for (std::size_t k = 0; k < 3; ++k)
        if (input_shape[k] > 0 && output_shape[k] > 0) fft_length(input_shape[k], output_shape[k]);
    const std::string transform = "a chirp-z transform from " + shape_text(input_shape) + " to " +
                                  shape_text(output_shape) + " samples";
    // These are the shapes that stage1_ and stage2_ get in resize. For input (4, 2, 3) and output
    // (5, 6, 7), the stages are 2 x 3 x 5 and 3 x 5 x 6.
    for (const fixed_vector<int32_t, 3>& stage : {shape(input_shape[1], input_shape[2], output_shape[0]),
                                                  shape(input_shape[2], output_shape[0], output_shape[1])}) {
        const std::string array = "the intermediate array " + shape_text(stage) + " of " + transform;
        if (stage[0] < 0 || stage[1] < 0 || stage[2] < 0) throw SizeError(array + " cannot have a negative extent");
        require_array_size(element_count({stage[0], stage[1], stage[2]}), array);
    }
}

void CztPlan3D::resize(const fixed_vector<int32_t, 3>& input_shape, const fixed_vector<int32_t, 3>& output_shape,
                       const std::array<double, 3>& input_ranges, const std::array<double, 3>& output_ranges)
{
    try {
        // Every size is checked before any axis is changed; the catch below resets the sizes when
        // a later resize or planning step throws.
        require_sizes(input_shape, output_shape);
        for (std::size_t k = 0; k < 3; ++k) {
            DimProps& d = dims_[k];
            d.output_size = output_shape[k];
            d.input_size = input_shape[k];
            d.input_range = input_ranges[k];
            d.output_range = output_ranges[k];
            // An empty axis has no chirps to compute; its length N + M - 1 is only recorded.
            if (d.input_size <= 0 || d.output_size <= 0) {
                const std::int64_t length = std::int64_t{d.input_size} + d.output_size - 1;
                // Negative sizes can take the 64-bit sum below INT32_MIN; the max keeps the
                // narrowing cast in range.
                d.fft_size = static_cast<int32_t>(std::max<std::int64_t>(length, INT32_MIN));
                continue;
            }
            d.fft_size = fft_length(d.input_size, d.output_size);
            d.pre_chirp.resize(shape(d.input_size));
            d.post_chirp.resize(shape(d.output_size));
            d.kernel_ft.resize(shape(d.fft_size));
            d.fft.resize(d.fft_size);
            PreChirpZ(d.input_size, d.output_size, d.input_range, d.output_range, d.pre_chirp,
                      d.post_chirp, d.kernel_ft);
        }
        stage1_.resize(shape(input_shape[1], input_shape[2], output_shape[0]));
        stage2_.resize(shape(input_shape[2], output_shape[0], output_shape[1]));
    } catch (...) {
        // Sizes that the chirps and stages do not have would send execute out of bounds.
        for (DimProps& d : dims_) {
            d.output_size = 0;
            d.input_size = 0;
            d.fft_size = 0;
        }
        throw;
    }
}

void CztPlan3D::PreChirpZ(int32_t N, int32_t M, double a, double b, ArrayND<Complex, 1>& pre,
                          ArrayND<Complex, 1>& post, ArrayND<Complex, 1>& kernel)
{
    if (N <= 0 || M <= 0) return;
    // Dividing by N and then by M can round differently from CztPlan's single division by N M, so
    // the last bits of phi may differ.
    const double phi = a * two_pi * b / N / M;
    const Complex s = (2.0 * a / N) * std::exp(Complex(0.0, phi * (1.0 - N) * (1.0 - M)));
    // Each element is its own exponential of the exponent derived in CztPlan::PreChirpZ, so no
    // rounding accumulates along the axis as it does in running products.
    for (int32_t n = 0; n < N; ++n) pre(n) = std::exp(Complex(0.0, 2.0 * ((n + 1 - M) * (n * phi))));
    for (int32_t m = 0; m < M; ++m) post(m) = std::exp(Complex(0.0, 2.0 * ((m + 1 - N) * (m * phi)))) * s;
    const int32_t count = std::max(N, M);
    std::vector<Complex> c(static_cast<std::size_t>(count) + 1);
    // k * phi * k multiplies in double from the left, so k squared is never formed as an int32_t,
    // where k = 50000 would already overflow.
    for (int32_t k = 0; k <= count; ++k) c[k] = std::exp(Complex(0.0, 2.0 * (k * phi * k)));
    transform_kernel(N, M, c, kernel);
}

void CztPlan3D::execute(ViewND<const Complex, 3> input, ViewND<Complex, 3> output)
{
    const fixed_vector<int, 3> input_shape{dims_[0].input_size, dims_[1].input_size, dims_[2].input_size};
    const fixed_vector<int, 3> output_shape{dims_[0].output_size, dims_[1].output_size, dims_[2].output_size};
    KORVANE_CHECK(input.shape() == input_shape);
    KORVANE_CHECK(output.shape() == output_shape);
    for (std::size_t k = 0; k < 3; ++k) {
        if (input_shape[k] <= 0 || output_shape[k] <= 0) {
            // A sum over no samples, or no output at all.
            output.fill(0.0);
            return;
        }
    }
    const int in1 = input_shape[1];
    const int in2 = input_shape[2];
    const int out0 = output_shape[0];
    const int out1 = output_shape[1];

    // Each pass transforms the first axis of its source and moves it to the last place.
    auto pass = [](DimProps& d, const Complex* source, const fixed_vector<int, 3>& source_strides,
                   int extent1, int extent2, Complex* destination, const fixed_vector<int, 3>& destination_strides) {
        // For each source position (i, j) on axes 1 and 2, a line runs along source axis 0 and
        // lands at destination (i, j, ·) on axis 2. So stage1_(i, j, m) is the axis-0 transform of
        // input(·, i, j).
        for (int i = 0; i < extent1; ++i)
            for (int j = 0; j < extent2; ++j)
                transform_line(d.fft, d.pre_chirp.data(), d.post_chirp.data(), d.kernel_ft.data(),
                               d.input_size, d.output_size,
                               source + std::ptrdiff_t{i} * source_strides[1] + std::ptrdiff_t{j} * source_strides[2],
                               source_strides[0],
                               destination + std::ptrdiff_t{i} * destination_strides[0] +
                                   std::ptrdiff_t{j} * destination_strides[1],
                               destination_strides[2]);
    };

    // Also run for an extent of 1, which is the exact transform of a single sample.
    pass(dims_[0], input.data(), input.strides(), in1, in2, stage1_.data(), stage1_.strides());
    // The second pass maps stage1_ (in1, in2, out0) to stage2_ (in2, out0, out1), and the third
    // maps stage2_ to output (out0, out1, out2), restoring the original axis order.
    if (in2 > 1) {
        pass(dims_[1], stage1_.data(), stage1_.strides(), in2, out0, stage2_.data(), stage2_.strides());
        pass(dims_[2], stage2_.data(), stage2_.strides(), out0, out1, output.data(), output.strides());
    } else {
        // A single plane goes straight into output plane 0: element (0, j, m) is output(j, m, 0).
        const auto o = output.strides();
        // dims_[2] and stage2_ are not used here; with out2 > 1, the other output planes keep what
        // they held.
        pass(dims_[1], stage1_.data(), stage1_.strides(), in2, out0, output.data(),
             fixed_vector<int, 3>{o[2], o[0], o[1]});
    }
}

void czt(ViewND<const std::complex<double>, 2>, ViewND<std::complex<double>, 2>)
{
    KORVANE_CHECK(false);
}
