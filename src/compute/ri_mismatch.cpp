#include "compute/ri_mismatch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "array/operators.h"
#include "compute/pupil_matrix.h"

using Complex = std::complex<double>;

namespace {

constexpr double two_pi = 6.283185307179586;

// Mean of sqrt(n^2 - s) for s uniform on [0, e]: the pupil mean of the axial wave number.
double mean_axial(double n, double e)
{
    return (0.6666666666666666 / e) * (std::pow(n, 3.0) - std::pow(n * n - e, 1.5));
}

// Covariance of sqrt(a^2 - s) and sqrt(b^2 - s) for s uniform on [0, e].
double covariance_axial(double a, double b, double e)
{
    const double ra = std::sqrt(a * a - e);
    const double rb = std::sqrt(b * b - e);
    const double d = b * b - a * a;
    return (std::log((rb + ra) / (a + b)) * (d * d) + a * b * (a * a + b * b) - ra * rb * (a * a + b * b - 2 * e)) *
               (0.25 / e) -
           mean_axial(b, e) * mean_axial(a, e);
}

// Small-aperture limit of covariance_axial(a, b, e) / variance of sqrt(a^2 - s).
double paraxial_factor(double a, double b, double e)
{
    return (a * a - b * b) * e / (b * b * b * (4 * a)) + a / b;
}

double squared_modulus(const Complex& z)
{
    return z.real() * z.real() + z.imag() * z.imag();
}

// The six pupil sums F(r, k) of P(i, j, r, k) * A(i, j) * exp(2 pi i w(i, j) / lambda), k fastest.
void pupil_sums(const ArrayND<Complex, 4>& P, const ArrayND<Complex, 2>& A, const ArrayND<Complex, 2>& w, int N,
                double lambda, Complex (&F)[6])
{
    for (Complex& f : F) f = Complex(0.0, 0.0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const Complex field = A(i, j) * std::exp(Complex(0.0, two_pi) * w(i, j) / lambda);
            for (int r = 0; r < 2; ++r)
                for (int k = 0; k < 3; ++k) F[3 * r + k] += P(i, j, r, k) * field;
        }
}

// On-axis intensity over the defocus scan d (offsets from the scan centre, first the nominal
// focus), then the vertex of the parabola through the five points around the brightest one. A
// brightest point at either end is no maximum: the scan then moves to centre on it and is taken
// again, at most saf_detail::max_scan_moves times, after which the focus is NaN.
std::array<double, 3> scan_focus(const PupilParams& params, const ArrayND<Complex, 4>& P,
                                 const ArrayND<Complex, 2>& A, const ArrayND<Complex, 2>& W0,
                                 ArrayND<Complex, 2> Cmed, const ArrayND<Complex, 2>& Cimm,
                                 const ArrayND<Complex, 2>& Cnom, const ArrayND<Complex, 2>& Q,
                                 const std::vector<double>& d)
{
    const int N = params.NPupil;
    const double lambda = params.Lambda;
    const double nI = params.RefImm;
    const double nNom = params.RefImmNom;
    const double nM = params.RefMed;
    const double Fwd = params.Fwd;
    const double Depth = params.Depth;

    Complex F[6];
    pupil_sums(P, A, W0, N, lambda, F);
    double norm = 0.0;
    for (const Complex& f : F) norm += squared_modulus(f);

    // The pupil's medium cosine has a negative imaginary part beyond the critical angle; in the
    // depth term its conjugate makes that evanescent light decay into the medium instead of
    // growing with the depth.
    Cmed.for_each([](Complex& c) { c = std::conj(c); });

    const double c = (nI / nM) * 1.25;
    double z0 = Fwd - c * Depth;

    const int count = static_cast<int>(d.size());
    std::vector<double> merit(d.size());
    ArrayND<Complex, 2> W;
    for (int moves = 0;; ++moves) {
        for (int n = 0; n < count; ++n) {
            const double z = d[n] + z0;
            const auto wavefront = W0 + ((Cimm * (z * nI) - Cnom * (Fwd * nNom)) - Cmed * (nM * (-Depth))) * Q;
            W.resize(wavefront.shape());
            W.copy_from(wavefront);
            pupil_sums(P, A, W, N, lambda, F);
            double sum = 0.0;
            for (const Complex& f : F) sum += squared_modulus(f) / norm;
            merit[n] = sum;
        }

        int m = 0;
        for (int n = 1; n < count; ++n)
            if (merit[n] > merit[m]) m = n;
        if (m > 0 && m < count - 1) {
            // Five points that hold the maximum, inside the scan also next to either end.
            const int s = std::min(std::max(m - 2, 0), count - 5);
            std::array<double, 5> dw;
            std::array<double, 5> mw;
            for (int p = 0; p < 5; ++p) {
                dw[p] = d[s + p];
                mw[p] = merit[s + p];
            }
            const std::array<double, 3> coefficients = saf_detail::fit_parabola(dw, mw);
            return {z0 - coefficients[1] / (2 * coefficients[2]), Fwd, -Depth};
        }
        // A NaN merit at the first point is never beaten: the pupil is dark or undefined, and no
        // other centre would change that.
        if (moves == saf_detail::max_scan_moves || std::isnan(merit[m]))
            return {std::numeric_limits<double>::quiet_NaN(), Fwd, -Depth};
        // The middle offset onto the brightest point, so that the moved scan holds it inside
        // also where the offsets are not centred on zero.
        z0 = (d[m] - d[count / 2]) + z0;
    }
}

} // namespace

namespace saf_detail {

std::array<double, 3> fit_parabola(const std::array<double, 5>& d, const std::array<double, 5>& merit)
{
    double S[5] = {};
    double b[3] = {};
    for (int q = 0; q < 5; ++q)
        for (int p = 0; p < 5; ++p) S[q] += std::pow(d[p], static_cast<double>(q));
    for (int q = 0; q < 3; ++q)
        for (int p = 0; p < 5; ++p) b[q] += std::pow(d[p], static_cast<double>(q)) * merit[p];

    double a[3][4] = {{S[0], S[1], S[2], b[0]}, {S[1], S[2], S[3], b[1]}, {S[2], S[3], S[4], b[2]}};
    auto swap_rows = [&](int r1, int r2) {
        for (int col = 0; col < 4; ++col) std::swap(a[r1][col], a[r2][col]);
    };
    // Pivoting decided on the matrix as assembled, before any elimination.
    if (a[1][0] > a[0][0]) swap_rows(0, 1);
    if (a[2][0] > a[0][0]) swap_rows(0, 2);
    if (a[2][1] > a[1][1]) swap_rows(1, 2);

    for (int k = 0; k < 2; ++k)
        for (int row = k + 1; row < 3; ++row) {
            const double factor = a[row][k] / a[k][k];
            for (int col = 0; col < 4; ++col) a[row][col] -= factor * a[k][col];
        }

    std::array<double, 3> c = {0.0, 0.0, 0.0};
    for (int k = 2; k >= 0; --k) {
        double sum = 0.0;
        for (int l = 0; l < 3; ++l)
            if (l != k) sum += a[k][l] * c[l];
        c[k] = (a[k][3] - sum) / a[k][k];
    }
    return c;
}

} // namespace saf_detail

std::array<double, 3> getRIMismatchPars(const PupilParams& params)
{
    const double na = std::min(params.RefMed, params.NA);
    const double e = na * na;
    const double nI = params.RefImm;
    double f0;
    double f1;
    if (na > 0.2) {
        const double mean = mean_axial(nI, e);
        const double variance = (nI * nI - 0.5 * e) - mean * mean;
        f0 = covariance_axial(nI, params.RefImmNom, e) / variance;
        f1 = covariance_axial(nI, params.RefMed, e) / variance;
    } else {
        f0 = paraxial_factor(nI, params.RefImmNom, e);
        f1 = paraxial_factor(nI, params.RefMed, e);
    }
    return {params.Fwd * f0 + (-params.Depth) * f1, params.Fwd, -params.Depth};
}

std::array<double, 3> GetSafFocus(const PupilParams& params, const ArrayND<Complex, 4>& Pupil,
                                  const ArrayND<Complex, 2>& Amplitude, const ArrayND<Complex, 2>& Wavefront,
                                  const ArrayND<double, 2>& /*XPupil*/, const ArrayND<double, 2>& /*YPupil*/,
                                  ArrayND<Complex, 2> CosThetaMed, ArrayND<Complex, 2> CosThetaImm,
                                  ArrayND<Complex, 2> CosThetaImmNom, ArrayND<Complex, 2> Mask)
{
    // The pupil sums read N x N points of each; the cosines and the mask are held to the shape
    // of Wavefront by the wavefront expression.
    const int N = params.NPupil;
    KORVANE_CHECK(Pupil.shape() == shape(N, N, 2, 3));
    KORVANE_CHECK(Amplitude.shape() == shape(N, N));
    KORVANE_CHECK(Wavefront.shape() == shape(N, N));

    std::vector<double> d(15);
    for (int n = 0; n < 15; ++n) d[n] = std::fma(static_cast<double>(n), 35.714285714285715, -250.0);
    return scan_focus(params, Pupil, Amplitude, Wavefront, std::move(CosThetaMed), CosThetaImm, CosThetaImmNom,
                      Mask, d);
}

std::array<double, 3> setSAF(const PupilParams& params)
{
    const int N = params.NPupil;
    ArrayND<double, 2> x(N, N);
    ArrayND<double, 2> y(N, N);
    ArrayND<double, 2> aperture(N, N);
    ArrayND<Complex, 2> cos_cov(N, N);
    ArrayND<Complex, 2> cos_imm(N, N);
    ArrayND<Complex, 2> cos_imm_nom(N, N);
    ArrayND<Complex, 2> cos_med(N, N);
    ArrayND<Complex, 4> pupil(N, N, 2, 3);
    ArrayND<Complex, 2> amplitude(N, N);
    get_xy_pupil(N, x.view(), y.view(), aperture.view());
    calculate_fresnel_coefficients(params, x.view(), y.view(), aperture.view(), cos_cov.view(), cos_imm.view(),
                                   cos_imm_nom.view(), cos_med.view(), pupil.view(), amplitude.view());
    const ArrayND<Complex, 2> mask(aperture);
    const ArrayND<Complex, 2> no_wavefront(N, N);

    const double step = (params.ZSpread[1] - params.ZSpread[0]) / 100;
    std::vector<double> d(101);
    for (int n = 0; n < 101; ++n) d[n] = std::fma(static_cast<double>(n), step, params.ZSpread[0]) * 1.5;
    return scan_focus(params, pupil, amplitude, no_wavefront, std::move(cos_med), cos_imm, cos_imm_nom, mask, d);
}
