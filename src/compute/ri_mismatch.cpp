#include "compute/ri_mismatch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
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

// The scan over the offsets d (from a scan centre, first the nominal focus) of one pupil: the
// on-axis intensity at each offset, then the vertex of the parabola through the five points
// around the brightest one. A brightest point at either end is no maximum: the scan then moves
// to centre on it and is taken again, at most saf_detail::max_scan_moves times, after which the
// focus is NaN.
class FocusScan {
public:
    FocusScan(const PupilParams& params, const ArrayND<Complex, 4>& P, const ArrayND<Complex, 2>& A,
              const ArrayND<Complex, 2>& W0, ArrayND<Complex, 2> Cmed, const ArrayND<Complex, 2>& Cimm,
              const ArrayND<Complex, 2>& Cnom, const ArrayND<Complex, 2>& Q, const std::vector<double>& d)
        : params_(params), P_(P), A_(A), W0_(W0), Cmed_(std::move(Cmed)), Cimm_(Cimm), Cnom_(Cnom), Q_(Q), d_(d)
    {
        Complex F[6];
        pupil_sums(P_, A_, W0_, params_.NPupil, params_.Lambda, F);
        for (const Complex& f : F) norm_ += squared_modulus(f);
        // The pupil's medium cosine has a negative imaginary part beyond the critical angle; in
        // the depth term its conjugate makes that evanescent light decay into the medium instead
        // of growing with the depth.
        Cmed_.for_each([](Complex& c) { c = std::conj(c); });
    }

    double nominal_focus() const
    {
        const double c = (params_.RefImm / params_.RefMed) * 1.25;
        return params_.Fwd - c * params_.Depth;
    }

    // The focus of the scan that starts centred on z0, NaN if it does not settle.
    double settle(double z0) const
    {
        const int N = params_.NPupil;
        const double lambda = params_.Lambda;
        const double nI = params_.RefImm;
        const double nNom = params_.RefImmNom;
        const double nM = params_.RefMed;
        const double Fwd = params_.Fwd;
        const double Depth = params_.Depth;

        const int count = static_cast<int>(d_.size());
        std::vector<double> merit(d_.size());
        ArrayND<Complex, 2> W;
        Complex F[6];
        for (int moves = 0;; ++moves) {
            for (int n = 0; n < count; ++n) {
                const double z = d_[n] + z0;
                const auto wavefront =
                    W0_ + ((Cimm_ * (z * nI) - Cnom_ * (Fwd * nNom)) - Cmed_ * (nM * (-Depth))) * Q_;
                W.resize(wavefront.shape());
                W.copy_from(wavefront);
                pupil_sums(P_, A_, W, N, lambda, F);
                double sum = 0.0;
                for (const Complex& f : F) sum += squared_modulus(f) / norm_;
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
                    dw[p] = d_[s + p];
                    mw[p] = merit[s + p];
                }
                const std::array<double, 3> coefficients = saf_detail::fit_parabola(dw, mw);
                return z0 - coefficients[1] / (2 * coefficients[2]);
            }
            // A NaN merit at the first point is never beaten: the pupil is dark or undefined, and
            // no other centre would change that.
            if (moves == saf_detail::max_scan_moves || std::isnan(merit[m]))
                return std::numeric_limits<double>::quiet_NaN();
            // The middle offset onto the brightest point, so that the moved scan holds it inside
            // also where the offsets are not centred on zero.
            z0 = (d_[m] - d_[count / 2]) + z0;
        }
    }

    // The scan's merit at the stage position z, for many positions: only the lit pupil points,
    // with the part of the wavefront that does not depend on z gathered once. It rounds
    // differently from the scan, so it ranks and locates peaks but gives no scan its merits.
    class Intensity {
    public:
        explicit Intensity(const FocusScan& scan)
            : norm_(scan.norm_), k0_(Complex(0.0, two_pi) / scan.params_.Lambda)
        {
            const PupilParams& params = scan.params_;
            const int N = params.NPupil;
            double low = std::numeric_limits<double>::infinity();
            double high = -low;
            for (int i = 0; i < N; ++i)
                for (int j = 0; j < N; ++j) {
                    Point point;
                    bool lit = false;
                    for (int r = 0; r < 2; ++r)
                        for (int k = 0; k < 3; ++k) {
                            point.field[3 * r + k] = scan.P_(i, j, r, k) * scan.A_(i, j);
                            lit = lit || point.field[3 * r + k] != Complex(0.0, 0.0);
                        }
                    if (!lit) continue;
                    const Complex q = scan.Q_(i, j);
                    point.fixed = scan.W0_(i, j) + (-(scan.Cnom_(i, j) * (params.Fwd * params.RefImmNom)) -
                                                    scan.Cmed_(i, j) * (params.RefMed * (-params.Depth))) *
                                                       q;
                    point.rate = scan.Cimm_(i, j) * params.RefImm * q;
                    if (point.rate.imag() != 0.0) real_rates_ = false;
                    low = std::min(low, point.rate.real());
                    high = std::max(high, point.rate.real());
                    points_.push_back(point);
                }
            spread_ = points_.empty() ? 0.0 : high - low;
        }

        double operator()(double z) const
        {
            Complex F[6] = {};
            for (const Point& point : points_) {
                const Complex phase = std::exp(k0_ * (point.fixed + point.rate * z));
                for (int q = 0; q < 6; ++q) F[q] += point.field[q] * phase;
            }
            return merit(F);
        }

        // The intensity at start + k step for k = 0 ... count - 1. Each point's phase turns by a
        // fixed factor from one position to the next and is taken afresh every 64 positions, so
        // that rounding cannot build up.
        std::vector<double> along(double start, double step, int count) const
        {
            std::vector<Complex> phase(points_.size());
            std::vector<Complex> turn(points_.size());
            for (std::size_t p = 0; p < points_.size(); ++p) turn[p] = std::exp(k0_ * (points_[p].rate * step));
            std::vector<double> values(count);
            for (int k = 0; k < count; ++k) {
                const bool afresh = k % 64 == 0;
                Complex F[6] = {};
                for (std::size_t p = 0; p < points_.size(); ++p) {
                    const Point& point = points_[p];
                    if (afresh) phase[p] = std::exp(k0_ * (point.fixed + point.rate * (start + k * step)));
                    for (int q = 0; q < 6; ++q) F[q] += point.field[q] * phase[p];
                    phase[p] *= turn[p];
                }
                values[k] = merit(F);
            }
            return values;
        }

        // Where every lit point's phase advances at a real rate along z, the intensity is a sum
        // of oscillations whose frequencies are differences of those rates: it is bounded and
        // changes on no shorter scale than Lambda / spread. An imaginary rate makes light grow
        // without bound one way along z, and such an intensity has no highest peak.
        bool bounded() const { return real_rates_ && std::isfinite(spread_) && spread_ > 0.0; }
        double spread() const { return spread_; }

    private:
        double merit(const Complex (&F)[6]) const
        {
            double sum = 0.0;
            for (const Complex& f : F) sum += squared_modulus(f) / norm_;
            return sum;
        }

        struct Point {
            Complex field[6];
            Complex fixed;
            Complex rate;
        };
        double norm_;
        Complex k0_;
        std::vector<Point> points_;
        double spread_ = 0.0;
        bool real_rates_ = true;
    };

private:
    const PupilParams& params_;
    const ArrayND<Complex, 4>& P_;
    const ArrayND<Complex, 2>& A_;
    const ArrayND<Complex, 2>& W0_;
    ArrayND<Complex, 2> Cmed_;
    const ArrayND<Complex, 2>& Cimm_;
    const ArrayND<Complex, 2>& Cnom_;
    const ArrayND<Complex, 2>& Q_;
    const std::vector<double>& d_;
    double norm_ = 0.0;
};

struct Peak {
    double z;
    double value;
};

// Golden-section search for the brightest position within centre +- half.
Peak local_peak(const FocusScan::Intensity& intensity, double centre, double half)
{
    const double golden = 0.6180339887498949;
    double a = centre - half;
    double b = centre + half;
    double u = b - golden * (b - a);
    double v = a + golden * (b - a);
    double fu = intensity(u);
    double fv = intensity(v);
    for (int iteration = 0; iteration < 30; ++iteration) {
        if (fu > fv) {
            b = v;
            v = u;
            fv = fu;
            u = b - golden * (b - a);
            fu = intensity(u);
        } else {
            a = u;
            u = v;
            fu = fv;
            v = a + golden * (b - a);
            fv = intensity(v);
        }
    }
    return fu > fv ? Peak{u, fu} : Peak{v, fv};
}

// The highest peak of a bounded intensity within z0 +- half_width, sampled every step. With
// steps of an eighth of Lambda / spread, a sample next to a peak lies at most (pi / 8)^2 / 2 =
// 7.7 % below it, so only the sampled maxima within 0.9 of the brightest can be the highest peak;
// those are refined and compared. None when no sample inside the bracket is a maximum.
std::optional<Peak> highest_peak(const FocusScan::Intensity& intensity, double z0, double half_width, double step)
{
    const int count = static_cast<int>(std::ceil(2 * half_width / step)) + 1;
    const std::vector<double> value = intensity.along(z0 - half_width, step, count);

    std::vector<int> maxima;
    double brightest = 0.0;
    for (int k = 1; k + 1 < count; ++k)
        if (value[k] > value[k - 1] && value[k] >= value[k + 1]) {
            maxima.push_back(k);
            brightest = std::max(brightest, value[k]);
        }
    std::erase_if(maxima, [&](int k) { return !(value[k] >= 0.9 * brightest); });
    std::sort(maxima.begin(), maxima.end(), [&](int k, int l) { return value[k] > value[l]; });
    if (maxima.size() > saf_detail::max_refined_peaks) maxima.resize(saf_detail::max_refined_peaks);

    std::optional<Peak> best;
    for (int k : maxima) {
        const Peak peak = local_peak(intensity, z0 - half_width + k * step, step);
        if (!best || peak.value > best->value) best = peak;
    }
    return best;
}

// The focus on the main peak. The scan settles on the maximum nearest to the nominal focus; a
// coarse pass over a bracket that grows with the depth finds the highest peak, and where that is
// another, brighter peak, the scan is taken again with its middle offset on it. The parabola's
// vertex stands where it lies within saf_detail::vertex_tolerance of the peak; deep in the
// sample the peak is lopsided enough that five points some 30 nm apart miss it by more, and the
// peak itself is the focus. A scan whose maximum is already the highest, with a vertex that
// close, keeps its result.
std::array<double, 3> scan_focus(const PupilParams& params, const ArrayND<Complex, 4>& P,
                                 const ArrayND<Complex, 2>& A, const ArrayND<Complex, 2>& W0,
                                 ArrayND<Complex, 2> Cmed, const ArrayND<Complex, 2>& Cimm,
                                 const ArrayND<Complex, 2>& Cnom, const ArrayND<Complex, 2>& Q,
                                 const std::vector<double>& d)
{
    const FocusScan scan(params, P, A, W0, std::move(Cmed), Cimm, Cnom, Q, d);
    const double z0 = scan.nominal_focus();
    double focus = scan.settle(z0);
    const std::array<double, 3> unchanged = {focus, params.Fwd, -params.Depth};

    // Offsets of zero span have no parabola to fit, wherever they lie.
    const auto [lowest, highest] = std::minmax_element(d.begin(), d.end());
    if (!(*highest > *lowest)) return unchanged;

    const FocusScan::Intensity intensity(scan);
    if (!intensity.bounded()) return unchanged;
    const double half_width =
        saf_detail::bracket_per_depth * std::fabs(params.Depth) + saf_detail::bracket_margin;
    const double step =
        std::max(params.Lambda / (8 * intensity.spread()), 2 * half_width / saf_detail::max_coarse_steps);
    if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(half_width) || !std::isfinite(z0)) return unchanged;

    const std::optional<Peak> main = highest_peak(intensity, z0, half_width, step);
    if (!main) return unchanged;
    Peak peak = *main;
    bool rescan = true;
    if (std::isfinite(focus)) {
        // The peak the scan settled on, located as precisely as the highest one. Peaks of equal
        // height (to rounding) keep the scan's.
        const Peak own = local_peak(intensity, focus, step);
        const bool brighter_elsewhere = main->value > own.value * (1 + 1e-9) && std::fabs(main->z - own.z) > step;
        if (!brighter_elsewhere) {
            // A vertex with no maximum of the intensity next to it has no peak to give way to.
            if (!(std::fabs(own.z - focus) < 0.999 * step)) return unchanged;
            peak = own;
            rescan = false;
        }
    }
    if (rescan) focus = scan.settle(main->z - d[d.size() / 2]);
    if (!(std::fabs(focus - peak.z) <= saf_detail::vertex_tolerance)) focus = peak.z;
    return {focus, params.Fwd, -params.Depth};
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
