#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

#include <Eigen/Dense>

#include "Parameters.h"
#include "array/container.h"
#include "compute/pupil_matrix.h"
#include "compute/ri_mismatch.h"
#include "support/check_failure.h"

namespace {

using Complex = std::complex<double>;
constexpr double pi = 3.141592653589793;

// ---------------------------------------------------------------------------------------------
// Independent references

// Pupil statistics of sqrt(n^2 - s) for s uniform on [0, e], by Simpson's rule in t with
// s = e - t^2 (smooth also when n^2 = e, where the integrand has a square-root end point).
struct AxialMoments {
    long double mean_a;
    long double variance_a;
    long double covariance_ab;
};

AxialMoments axial_moments(long double a, long double b, long double e)
{
    const int intervals = 20000;
    const long double T = std::sqrt(e);
    const long double h = T / intervals;
    auto integrate = [&](auto f) {
        long double sum = 0.0L;
        for (int k = 0; k <= intervals; ++k) {
            const long double t = k * h;
            const long double weight = (k == 0 || k == intervals) ? 1.0L : (k % 2 ? 4.0L : 2.0L);
            sum += weight * f(e - t * t) * 2.0L * t;
        }
        return sum * h / 3.0L / e;
    };
    auto ga = [&](long double s) { return std::sqrt(std::fmax(a * a - s, 0.0L)); };
    auto gb = [&](long double s) { return std::sqrt(std::fmax(b * b - s, 0.0L)); };
    const long double ma = integrate(ga);
    const long double mb = integrate(gb);
    const long double va = integrate([&](long double s) { return (ga(s) - ma) * (ga(s) - ma); });
    const long double cab = integrate([&](long double s) { return (ga(s) - ma) * (gb(s) - mb); });
    return {ma, va, cab};
}

// The factors of Fwd and -Depth: covariance with the immersion wave number over its variance.
double quadrature_factor(double na, double ref_med, double ref_imm, double other)
{
    const double e = std::pow(std::fmin(na, ref_med), 2);
    const AxialMoments m = axial_moments(ref_imm, other, e);
    return static_cast<double>(m.covariance_ab / m.variance_a);
}

PupilParams optics(double na, double ref_med, double ref_imm, double ref_imm_nom, double fwd, double depth)
{
    PupilParams params;
    params.NA = na;
    params.RefMed = ref_med;
    params.RefImm = ref_imm;
    params.RefImmNom = ref_imm_nom;
    params.Fwd = fwd;
    params.Depth = depth;
    return params;
}

// Vertex of the least-squares parabola through (d, merit), in centred and scaled abscissae.
double reference_vertex(const std::vector<double>& d, const std::vector<double>& merit)
{
    const int n = static_cast<int>(d.size());
    double centre = 0.0;
    for (double v : d) centre += v / n;
    const double scale = std::fabs(d.back() - d.front()) / 2;
    Eigen::MatrixXd V(n, 3);
    Eigen::VectorXd y(n);
    for (int p = 0; p < n; ++p) {
        const double u = (d[p] - centre) / scale;
        V(p, 0) = 1.0;
        V(p, 1) = u;
        V(p, 2) = u * u;
        y(p) = merit[p];
    }
    const Eigen::Vector3d c = V.colPivHouseholderQr().solve(y);
    return centre - scale * c(1) / (2 * c(2));
}

// The 15 scan offsets, in exact arithmetic rounded once.
double scan_offset(int n)
{
    return static_cast<double>(-250.0L + n * (500.0L / 14.0L));
}

// A 2 x 2 grid with unit amplitude at points (0, 0) and (0, 1), a unit mask and everything else
// zero; the tests give it pupil entries and cosines whose merit they know in closed form.
struct TwoPointPupil {
    PupilParams params;
    ArrayND<Complex, 4> P{2, 2, 2, 3};
    ArrayND<Complex, 2> A{2, 2};
    ArrayND<Complex, 2> W0{2, 2};
    ArrayND<double, 2> X{2, 2};
    ArrayND<double, 2> Y{2, 2};
    ArrayND<Complex, 2> Cmed{2, 2};
    ArrayND<Complex, 2> Cimm{2, 2};
    ArrayND<Complex, 2> Cnom{2, 2};
    ArrayND<Complex, 2> Q{2, 2};

    TwoPointPupil()
    {
        params.NPupil = 2;
        params.Lambda = 500;
        params.RefImm = 1.5;
        params.RefMed = 1.5;
        params.RefImmNom = 1.5;
        params.Fwd = 0;
        params.Depth = 0;
        A(0, 0) = 1.0;
        A(0, 1) = 1.0;
        Q.fill(Complex(1.0, 0.0));
    }

    std::array<double, 3> focus()
    {
        return GetSafFocus(params, P, A, W0, X, Y, Cmed, Cimm, Cnom, Q);
    }
};

struct InterferencePupil : TwoPointPupil {
    double c = 0.0;
    double z0 = 0.0;
    double peak = 0.0;

    // Both points feed F(0, 0); point (0, 1) gets the wavefront c nI (z - z0 - peak), point
    // (0, 0) none, so the merit is proportional to 2 + 2 cos(2 pi c nI (d - peak) / lambda).
    // A period of 1000 nm in d by default: a single maximum over the +-250 nm scan, at offset
    // `peak` from the nominal focus z0 = Fwd - 1.25 Depth (RefImm = RefMed).
    InterferencePupil(double peak_offset, double fwd = 0.0, double depth = 0.0, double period = 1000.0)
    {
        params.Fwd = fwd;
        params.Depth = depth;
        c = params.Lambda / (period * params.RefImm);
        z0 = fwd - 1.25 * depth;
        peak = peak_offset;
        P(0, 0, 0, 0) = 1.0;
        P(0, 1, 0, 0) = 1.0;
        Cimm(0, 1) = c;
        W0(0, 1) = -c * params.RefImm * (z0 + peak);
    }

    double merit(double d) const
    {
        return 2.0 + 2.0 * std::cos(2 * pi * c * params.RefImm * (d - peak) / params.Lambda);
    }

    double vertex_of_window(int start) const
    {
        std::vector<double> d, m;
        for (int n = start; n < start + 5; ++n) {
            d.push_back(scan_offset(n));
            m.push_back(merit(scan_offset(n)));
        }
        return z0 + reference_vertex(d, m);
    }
};

// For a merit known in closed form at the 15 offsets around `centre` (both offsets from z0): the
// brightest point (ties keep the first) and the vertex of the window of five that holds it.
struct ClosedFormScan {
    int brightest = 0;
    int window_start = 0;
    double vertex = 0.0;
};

template <class Merit>
ClosedFormScan closed_form_scan(const Merit& merit, double centre = 0.0)
{
    ClosedFormScan scan;
    std::vector<double> values(15);
    for (int n = 0; n < 15; ++n) {
        values[n] = merit(centre + scan_offset(n));
        if (values[n] > values[scan.brightest]) scan.brightest = n;
    }
    scan.window_start = std::min(std::max(scan.brightest - 2, 0), 10);
    std::vector<double> d, w;
    for (int n = scan.window_start; n < scan.window_start + 5; ++n) {
        d.push_back(scan_offset(n));
        w.push_back(values[n]);
    }
    scan.vertex = centre + reference_vertex(d, w);
    return scan;
}

// ---------------------------------------------------------------------------------------------
// getRIMismatchPars

TEST(RIMismatchPars, WideAngleFactorsMatchAQuadratureOfTheCovariance)
{
    struct Case {
        double na, ref_med, ref_imm, ref_imm_nom;
    };
    // Small and large apertures, NA' = RefMed exactly and NA above RefMed (NA' = RefMed).
    const Case cases[] = {{0.25, 1.33, 1.52, 1.515}, {0.7, 1.33, 1.52, 1.50},  {1.2, 1.33, 1.52, 1.518},
                          {1.33, 1.33, 1.52, 1.52},  {1.45, 1.33, 1.518, 1.52}, {1.35, 1.45, 1.52, 1.51},
                          {1.0, 1.33, 1.33, 1.40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "NA " << c.na << " RefMed " << c.ref_med << " RefImm " << c.ref_imm
                                        << " RefImmNom " << c.ref_imm_nom);
        const double f0 = quadrature_factor(c.na, c.ref_med, c.ref_imm, c.ref_imm_nom);
        const double f1 = quadrature_factor(c.na, c.ref_med, c.ref_imm, c.ref_med);
        // Each factor alone, then both together with the working distance and depth in nm.
        EXPECT_NEAR(getRIMismatchPars(optics(c.na, c.ref_med, c.ref_imm, c.ref_imm_nom, 1.0, 0.0))[0], f0, 1e-9);
        EXPECT_NEAR(getRIMismatchPars(optics(c.na, c.ref_med, c.ref_imm, c.ref_imm_nom, 0.0, -1.0))[0], f1, 1e-9);
        const auto result = getRIMismatchPars(optics(c.na, c.ref_med, c.ref_imm, c.ref_imm_nom, 140000, 2500));
        EXPECT_NEAR(result[0], 140000 * f0 - 2500 * f1, 1e-4);
        EXPECT_EQ(result[1], 140000);
        EXPECT_EQ(result[2], -2500);
    }
}

TEST(RIMismatchPars, ParaxialFormAtAndBelowTwoTenthsJoinsTheWideAngleForm)
{
    const double ref_med = 1.33, ref_imm = 1.52, ref_imm_nom = 1.515;
    auto factors = [&](double na) {
        const double f0 = getRIMismatchPars(optics(na, ref_med, ref_imm, ref_imm_nom, 1.0, 0.0))[0];
        const double f1 = getRIMismatchPars(optics(na, ref_med, ref_imm, ref_imm_nom, 0.0, -1.0))[0];
        return std::array<double, 2>{f0, f1};
    };
    auto paraxial = [&](double na, double b) {
        const double e = na * na;
        return ref_imm / b + e * (ref_imm * ref_imm - b * b) / (4 * ref_imm * b * b * b);
    };

    // NA = 0.2 takes the paraxial closed form; just above it, the wide-angle form.
    const double at = 0.2;
    const double above = std::nextafter(0.2, 1.0);
    const auto below_side = factors(at);
    const auto above_side = factors(above);
    EXPECT_NEAR(below_side[0], paraxial(at, ref_imm_nom), 1e-15);
    EXPECT_NEAR(below_side[1], paraxial(at, ref_med), 1e-15);
    EXPECT_NEAR(above_side[0], quadrature_factor(above, ref_med, ref_imm, ref_imm_nom), 1e-8);
    EXPECT_NEAR(above_side[1], quadrature_factor(above, ref_med, ref_imm, ref_med), 1e-8);

    // The step between the forms is the paraxial form's truncation, of order e^2: a quarter of
    // the aperture gives a sixteenth of it, and it is small against the aperture dependence.
    const double step_f1 = above_side[1] - below_side[1];
    const double truncation_at = paraxial(at, ref_med) - quadrature_factor(at, ref_med, ref_imm, ref_med);
    const double truncation_half = paraxial(0.1, ref_med) - quadrature_factor(0.1, ref_med, ref_imm, ref_med);
    EXPECT_NEAR(-step_f1, truncation_at, 1e-8);
    EXPECT_NEAR(truncation_at / truncation_half, 16.0, 0.5);
    const double change_f1 = std::fabs(factors(0.3)[1] - below_side[1]);
    EXPECT_LT(std::fabs(above_side[0] - below_side[0]), 1e-6);
    EXPECT_LT(std::fabs(step_f1), 3e-5);
    EXPECT_LT(std::fabs(step_f1), 0.02 * change_f1);
    std::printf("step at NA' = 0.2: f0 %.3e, f1 %.3e (f1 change over NA 0.2 ... 0.3: %.3e; truncation ratio "
                "NA 0.2 / 0.1: %.3f)\n",
                above_side[0] - below_side[0], step_f1, change_f1, truncation_at / truncation_half);
}

TEST(RIMismatchPars, MatchedIndicesAndOutOfDomainIndices)
{
    // RefImmNom = RefImm gives f0 = 1; with RefMed = RefImm as well, focus = Fwd - Depth.
    for (double na : {0.15, 0.2, 0.9, 1.3}) {
        SCOPED_TRACE(na);
        const auto nominal = getRIMismatchPars(optics(na, 1.33, 1.52, 1.52, 1.0, 0.0));
        EXPECT_NEAR(nominal[0], 1.0, 1e-12);
        const auto matched = getRIMismatchPars(optics(na, 1.52, 1.52, 1.52, 140000, 3000));
        EXPECT_NEAR(matched[0], 137000, 1e-7);
    }
    // NA above RefMed is clipped to RefMed.
    EXPECT_EQ(getRIMismatchPars(optics(1.45, 1.33, 1.52, 1.51, 140000, 2000))[0],
              getRIMismatchPars(optics(1.33, 1.33, 1.52, 1.51, 140000, 2000))[0]);
    // A nominal immersion index below NA' leaves the domain of the wide-angle form.
    const auto outside = getRIMismatchPars(optics(1.2, 1.33, 1.52, 1.1, 140000, 2000));
    EXPECT_TRUE(std::isnan(outside[0]));
    EXPECT_EQ(outside[1], 140000);
    EXPECT_EQ(outside[2], -2000);
}

// ---------------------------------------------------------------------------------------------
// Parabola solver

TEST(SafParabola, RecoversTheCoefficientsOfAKnownParabola)
{
    struct Case {
        std::array<double, 5> d;
        std::array<double, 3> c;
        double tolerance;
    };
    const Case cases[] = {
        // Symmetric and lopsided abscissae of small magnitude, on either side of 0.
        {{-2, -1, 0, 1, 2}, {3.0, -0.5, 0.25}, 1e-13},
        {{0.5, 1.5, 2.0, 3.25, 4.0}, {-1.0, 2.0, -0.75}, 1e-12},
        {{-4.0, -3.5, -2.0, -1.25, -0.5}, {0.5, 0.125, 1.5}, 1e-12},
        // Windows of the two scans (15 points over +-250 nm, 101 over +-1500 nm) with a peak of 1.
        {{scan_offset(5), scan_offset(6), scan_offset(7), scan_offset(8), scan_offset(9)},
         {1.0 - 2e-5 * 10 * 10, 4e-4, -2e-5},
         1e-9},
        {{1380, 1410, 1440, 1470, 1500}, {1.0 - 1450.0 * 1450 / 250000, 2.0 * 1450 / 250000, -1.0 / 250000}, 1e-6},
    };
    for (const Case& c : cases) {
        std::array<double, 5> merit;
        for (int p = 0; p < 5; ++p) merit[p] = c.c[0] + c.c[1] * c.d[p] + c.c[2] * c.d[p] * c.d[p];
        const auto fitted = saf_detail::fit_parabola(c.d, merit);
        for (int q = 0; q < 3; ++q) {
            SCOPED_TRACE(testing::Message() << "d[0] " << c.d[0] << " coefficient " << q);
            EXPECT_NEAR(fitted[q], c.c[q], c.tolerance * std::fabs(c.c[q]));
        }
    }
}

TEST(SafParabola, FitsTheLeastSquaresParabolaOfNoisyPoints)
{
    const std::vector<double> d = {-250, -214.3, -178.6, -142.9, -107.1};
    const std::vector<double> merit = {0.31, 0.52, 0.64, 0.71, 0.69};
    std::array<double, 5> da, ma;
    for (int p = 0; p < 5; ++p) {
        da[p] = d[p];
        ma[p] = merit[p];
    }
    const auto c = saf_detail::fit_parabola(da, ma);
    EXPECT_NEAR(-c[1] / (2 * c[2]), reference_vertex(d, merit), 1e-8);
}

// ---------------------------------------------------------------------------------------------
// GetSafFocus and setSAF

std::array<double, 3> saf_focus_of_pupil(const PupilParams& params, const ArrayND<Complex, 2>& cos_med)
{
    const PupilMatrix pupil(params, 0);
    const ArrayND<Complex, 2> no_wavefront(params.NPupil, params.NPupil);
    const ArrayND<Complex, 2> mask(pupil.Aperture);
    return GetSafFocus(params, pupil.BasePupilMatrix, pupil.Amplitude, no_wavefront, pupil.XPupil, pupil.YPupil,
                       cos_med, pupil.CosThetaImm, pupil.CosThetaImmNom, mask);
}

TEST(SafFocus, IndexMatchedOpticsAtZeroDepthFocusAtTheWorkingDistance)
{
    for (double na : {0.8, 1.2, 1.33}) {
        SCOPED_TRACE(na);
        const PupilParams params = optics(na, 1.33, 1.52, 1.52, 140000, 0);
        const auto saf = setSAF(params);
        EXPECT_NEAR(saf[0], 140000, 1e-6);
        EXPECT_EQ(saf[1], 140000);
        EXPECT_EQ(saf[2], 0.0);

        const auto focus = saf_focus_of_pupil(params, PupilMatrix(params, 0).CosThetaMed);
        EXPECT_NEAR(focus[0], 140000, 1e-6);
        EXPECT_EQ(focus[1], 140000);
        EXPECT_EQ(focus[2], 0.0);
    }

    // A scan range off centre still finds the working distance (offset 0 is point 25).
    PupilParams shifted = optics(1.2, 1.33, 1.52, 1.52, 140000, 0);
    shifted.ZSpread = {-500, 1500};
    EXPECT_NEAR(setSAF(shifted)[0], 140000, 1e-6);
}

TEST(SafFocus, MismatchedSampleFocusesNearTheClosedFormEstimate)
{
    // Oil objective into water: the nominal focus z0 = Fwd - 1.43 Depth is 82 nm (500 nm deep)
    // and 163 nm (1000 nm deep) from the closed-form focus; both scans land within 2 nm of it.
    const PupilParams deep = optics(1.2, 1.33, 1.52, 1.52, 140000, 1000);
    const double closed_form = getRIMismatchPars(deep)[0];
    const auto saf = setSAF(deep);
    EXPECT_NEAR(saf[0], closed_form, 3.0);
    EXPECT_GT(std::fabs(saf[0] - (140000 - 1.25 * 1.52 / 1.33 * 1000)), 150.0);
    EXPECT_EQ(saf[1], 140000);
    EXPECT_EQ(saf[2], -1000);

    const PupilParams shallow = optics(1.2, 1.33, 1.52, 1.52, 140000, 500);
    const auto focus = saf_focus_of_pupil(shallow, PupilMatrix(shallow, 0).CosThetaMed);
    EXPECT_NEAR(focus[0], getRIMismatchPars(shallow)[0], 2.0);
    EXPECT_EQ(focus[1], 140000);
    EXPECT_EQ(focus[2], -500);

    // setSAF with a scan whose points near the focus are those of GetSafFocus (steps of 250/7 nm
    // centred on z0) builds the same pupil, so both give the same focus.
    PupilParams same_scan = shallow;
    const double step = 250.0 / 7.0 / 1.5;
    same_scan.ZSpread = {-50 * step, 50 * step};
    EXPECT_NEAR(setSAF(same_scan)[0], focus[0], 1e-6);

    std::printf("Depth 1000: setSAF - closed form %.4f nm; Depth 500: GetSafFocus - closed form %.4f nm, "
                "setSAF on the same scan - GetSafFocus %.3e nm\n",
                saf[0] - closed_form, focus[0] - getRIMismatchPars(shallow)[0], setSAF(same_scan)[0] - focus[0]);
}

// On-axis intensity of the transmitted pupil field (base pupil matrix times amplitude) at the
// stage position z, written out from the optics: the axial phase k0 (nI cos_i z - nNom cos_nom
// Fwd + nM cos_m Depth). A pupil point's phase depends only on its distance from the centre, so
// the fields of the points at one distance are summed once and each position costs one
// exponential per distance. With a = 2i + 1 - N and b = 2j + 1 - N the
// point lies at x = a / N, y = b / N, and the integer a^2 + b^2 tells distances apart exactly.
class OnAxisIntensity {
public:
    explicit OnAxisIntensity(const PupilParams& params) : params_(params)
    {
        const PupilMatrix pupil(params, 0);
        const int N = params.NPupil;
        std::map<int, Zone> zones;
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                const int a = 2 * i + 1 - N, b = 2 * j + 1 - N;
                if (a * a + b * b >= N * N) continue;
                Zone& zone = zones[a * a + b * b];
                for (int r = 0; r < 2; ++r)
                    for (int k = 0; k < 3; ++k)
                        zone.field[3 * r + k] += pupil.BasePupilMatrix(i, j, r, k) * pupil.Amplitude(i, j);
            }
        // Every cosine the root with non-negative imaginary part: light beyond the critical
        // angle of the medium decays with the depth.
        auto cosine = [](double n, double s) { return std::sqrt(Complex(1.0 - s / (n * n), 0.0)); };
        for (auto& [key, zone] : zones) {
            const double s = params.NA * params.NA * key / (static_cast<double>(N) * N);
            zone.immersion = params.RefImm * cosine(params.RefImm, s);
            zone.fixed = -params.RefImmNom * cosine(params.RefImmNom, s) * params.Fwd +
                         params.RefMed * cosine(params.RefMed, s) * params.Depth;
            zones_.push_back(zone);
        }
    }

    double operator()(double z) const
    {
        const double k0 = 2 * pi / params_.Lambda;
        Complex F[6] = {};
        for (const Zone& zone : zones_) {
            const Complex phase = std::exp(Complex(0.0, k0) * (zone.immersion * z + zone.fixed));
            for (int q = 0; q < 6; ++q) F[q] += zone.field[q] * phase;
        }
        double intensity = 0.0;
        for (const Complex& f : F) intensity += std::norm(f);
        return intensity;
    }

    // Where the scans start: z0 = Fwd - 1.25 (nI / nM) Depth.
    double nominal_focus() const
    {
        return params_.Fwd - 1.25 * (params_.RefImm / params_.RefMed) * params_.Depth;
    }

    // The spread of the axial phase rates over the aperture, in units of k0: nI (1 - cos theta).
    double rate_spread() const
    {
        const double nI = params_.RefImm;
        return nI - std::sqrt(nI * nI - params_.NA * params_.NA);
    }

private:
    struct Zone {
        Complex field[6] = {};
        Complex immersion;
        Complex fixed;
    };
    PupilParams params_;
    std::vector<Zone> zones_;
};

// The scan written out from the optics: that intensity at z0 + offsets, then the vertex of the
// parabola through the five points around the brightest one.
double reference_scan_focus(const PupilParams& params, const std::vector<double>& offsets)
{
    const OnAxisIntensity intensity(params);
    const double z0 = intensity.nominal_focus();
    std::vector<double> merit;
    for (double d : offsets) merit.push_back(intensity(z0 + d));
    const int count = static_cast<int>(offsets.size());
    const int m = static_cast<int>(std::max_element(merit.begin(), merit.end()) - merit.begin());
    const int start = std::min(std::max(m - 2, 0), count - 5);
    const std::vector<double> d(offsets.begin() + start, offsets.begin() + start + 5);
    const std::vector<double> w(merit.begin() + start, merit.begin() + start + 5);
    return z0 + reference_vertex(d, w);
}

// The brightest position of a unimodal stretch [a, b] of the intensity, by golden section down
// to 1e-4 nm.
double golden_section_peak(const OnAxisIntensity& intensity, double a, double b)
{
    const double golden = 0.6180339887498949;
    double u = b - golden * (b - a), v = a + golden * (b - a);
    double fu = intensity(u), fv = intensity(v);
    while (b - a > 1e-4) {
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
    return 0.5 * (a + b);
}

// The brightest stage position by brute force: steps of 5 nm over 4 um either side of z0, then a
// golden-section search between the neighbours of the brightest step, down to 1e-4 nm.
double dense_scan_focus(const OnAxisIntensity& intensity)
{
    const double z0 = intensity.nominal_focus();
    const double step = 5.0;
    double best = z0 - 4000.0;
    double best_value = intensity(best);
    for (int n = 1; n <= 1600; ++n) {
        const double z = z0 - 4000.0 + n * step;
        const double value = intensity(z);
        if (value > best_value) {
            best = z;
            best_value = value;
        }
    }
    return golden_section_peak(intensity, best - step, best + step);
}

TEST(SafFocus, SupercriticalLightDecaysIntoTheMedium)
{
    // Oil objectives of NA 1.45 and 1.49 into water: a quarter of the aperture lies beyond the
    // critical angle, where the medium cosine is imaginary.
    std::vector<double> scan15, scan101;
    for (int n = 0; n < 15; ++n) scan15.push_back(scan_offset(n));
    for (int n = 0; n < 101; ++n) scan101.push_back(1.5 * (-1000.0 + 20.0 * n));
    for (double na : {1.45, 1.49}) {
        for (double depth : {300.0, 1000.0, 2000.0}) {
            SCOPED_TRACE(testing::Message() << "NA " << na << " depth " << depth);
            const PupilParams params = optics(na, 1.33, 1.52, 1.52, 140000, depth);
            const double saf = setSAF(params)[0];
            const double focus = saf_focus_of_pupil(params, PupilMatrix(params, 0).CosThetaMed)[0];
            EXPECT_NEAR(saf, reference_scan_focus(params, scan101), 0.5);
            EXPECT_NEAR(focus, reference_scan_focus(params, scan15), 0.5);
            std::printf("NA %.2f, depth %4.0f nm: setSAF - closed form %7.2f nm, GetSafFocus - closed form %7.2f nm\n",
                        na, depth, saf - getRIMismatchPars(params)[0], focus - getRIMismatchPars(params)[0]);
        }
    }
}

TEST(SafFocus, ConjugateMediumCosineChangesNothingWithoutEvanescentLightOrDepth)
{
    // Where the medium cosine is real (NA <= RefMed), or the depth term vanishes, the scan gives
    // the same bits for the pupil's cosine and its conjugate, so the conjugation inside the scan
    // leaves those results as they were.
    struct Case {
        double na;
        double ref_med;
        double depth;
    };
    for (const Case c : {Case{1.2, 1.33, 1000}, Case{1.33, 1.33, 500}, Case{1.4, 1.52, 800}, Case{1.49, 1.33, 0}}) {
        SCOPED_TRACE(testing::Message() << "NA " << c.na << " RefMed " << c.ref_med << " depth " << c.depth);
        const PupilParams params = optics(c.na, c.ref_med, 1.52, 1.52, 140000, c.depth);
        const ArrayND<Complex, 2> cos_med(PupilMatrix(params, 0).CosThetaMed);
        ArrayND<Complex, 2> conjugate(cos_med);
        conjugate.for_each([](Complex& v) { v = std::conj(v); });
        EXPECT_EQ(saf_focus_of_pupil(params, cos_med)[0], saf_focus_of_pupil(params, conjugate)[0]);
        EXPECT_TRUE(std::isfinite(setSAF(params)[0]));
    }
}

TEST(SafFocus, WindowOfFivePointsHoldsTheMaximumAtEitherEndOfTheScan)
{
    struct Case {
        double peak;
        int window_start;
        int other_start;  // a window the rule must not take (-1: none to contrast)
        double fwd = 0.0;
        double depth = 0.0;
    };
    const Case cases[] = {
        {scan_offset(1) + 5.0, 0, -1},   // second point
        {scan_offset(7) + 5.0, 5, 4},    // middle
        {scan_offset(11) + 5.0, 9, 10},  // last point whose window is centred
        {scan_offset(12) + 5.0, 10, 9},  // the last three points: window 10 ... 14
        {scan_offset(13) + 5.0, 10, 9},
        // The scan is centred on Fwd - 1.25 (RefImm / RefMed) Depth.
        {scan_offset(12) + 5.0, 10, 9, 2000.0, 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "peak " << c.peak << " Fwd " << c.fwd << " Depth " << c.depth);
        InterferencePupil pupil(c.peak, c.fwd, c.depth);
        const auto focus = pupil.focus();
        const double expected = pupil.vertex_of_window(c.window_start);
        EXPECT_NEAR(focus[0], expected, 1e-6);
        if (c.other_start >= 0) {
            EXPECT_GT(std::fabs(pupil.vertex_of_window(c.other_start) - expected), 1e-3);
        }
        EXPECT_EQ(focus[1], c.fwd);
        EXPECT_EQ(focus[2], -c.depth);
    }
}

TEST(SafFocus, MaskMultipliesTheDefocusWavefrontOnly)
{
    // Twice the cosine under a mask of one half: the same merit as the unmasked pupil, as long
    // as the extra wavefront W0 is left out of the product.
    InterferencePupil pupil(scan_offset(9) + 3.0, 500.0, 200.0);
    const double expected = pupil.vertex_of_window(7);
    pupil.Cimm(0, 1) = 2 * pupil.c;
    pupil.Q(0, 1) = 0.5;
    EXPECT_NEAR(pupil.focus()[0], expected, 1e-6);
}

TEST(SafFocus, ScanOffsetsOffCentreMoveTheirMiddleOntoTheBrightestPoint)
{
    // A short scan (150 nm) off to one side of the working distance sees the intensity climb
    // towards it; each move puts the middle offset on the brightest point, 75 nm along, until
    // the scan holds the maximum at the working distance. Offsets far off, micrometres into the
    // axial side lobes, are taken again centred on the main peak: the working distance too.
    PupilParams params = optics(1.2, 1.33, 1.52, 1.52, 140000, 0);
    for (const auto& spread : {std::array<double, 2>{-400, -300}, std::array<double, 2>{300, 400}}) {
        params.ZSpread = spread;
        EXPECT_NEAR(setSAF(params)[0], 140000, 1e-6) << spread[0] << " " << spread[1];
    }
    const OnAxisIntensity intensity(params);
    for (const auto& spread : {std::array<double, 2>{-3000, -2000}, std::array<double, 2>{2000, 5000}}) {
        SCOPED_TRACE(testing::Message() << spread[0] << " " << spread[1]);
        params.ZSpread = spread;
        const double focus = setSAF(params)[0];
        ASSERT_TRUE(std::isfinite(focus));
        for (double step : {-5.0, 5.0}) EXPECT_GT(intensity(focus), intensity(focus + step));
        EXPECT_NEAR(focus, 140000, 1e-6);
    }
}

TEST(SafFocus, BrightestAtAnEndMovesTheScanUntilItLiesInside)
{
    // Each move centres the same 15 offsets on the end point, 250 nm along; with these nominal
    // foci the centres lie exactly 250 nm apart. The period keeps a single maximum within reach,
    // and the intensity climbs towards it from the nominal focus.
    struct Case {
        double peak;
        double period;
        int moves;  // -1: not inside after the last move allowed
        double fwd = 0.0;
        double depth = 0.0;
    };
    const int most = saf_detail::max_scan_moves;
    const Case cases[] = {
        {-270.0, 1000, 1},
        {270.0, 1000, 1},
        {1000.0, 4000, 4},  // the last point of the third move's scan
        {-2000.0, 8000, 8},
        {600.0, 4000, 2, 2000.0, 1000.0},  // from z0 = 750 nm
        // The last move allowed brings the peak inside; one more would be needed a step further.
        {250.0 * most + 100, 20000, most},
        {-250.0 * most - 100, 20000, most},
        {250.0 * (most + 1) + 100, 20000, -1},
        {-250.0 * (most + 1) - 100, 20000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "peak " << c.peak << " period " << c.period << " Fwd " << c.fwd);
        InterferencePupil pupil(c.peak, c.fwd, c.depth, c.period);
        const auto focus = pupil.focus();
        EXPECT_EQ(focus[1], c.fwd);
        EXPECT_EQ(focus[2], -c.depth);
        if (c.moves < 0) {
            EXPECT_TRUE(std::isnan(focus[0])) << focus[0];
            continue;
        }
        const double centre = std::copysign(250.0 * c.moves, c.peak);
        const ClosedFormScan moved = closed_form_scan([&](double d) { return pupil.merit(d); }, centre);
        ASSERT_GT(moved.brightest, 0);
        ASSERT_LT(moved.brightest, 14);
        // A move fewer leaves the brightest at the end.
        const int before = closed_form_scan([&](double d) { return pupil.merit(d); },
                                            std::copysign(250.0 * (c.moves - 1), c.peak))
                               .brightest;
        EXPECT_EQ(before, c.peak < 0 ? 0 : 14);
        EXPECT_NEAR(focus[0], pupil.z0 + moved.vertex, 1e-6);
        EXPECT_NEAR(focus[0], pupil.z0 + c.peak, 2.0);
    }
}

TEST(SafFocus, EqualLargestMeritsKeepTheFirstPoint)
{
    // The offsets of points 3 and 11 are exact negatives, and with z0 = 0 the merit
    // 3 - 2 cos(pi d / d_11) is largest at both, to the bit: opposite amplitudes at the two points
    // feed F(0, 0), and a third point of constant phase feeds F(0, 1) so that I(W0) is 1, not 0.
    // Either sign of the phase swaps the bits of the two, so the tie, not a rounding, decides.
    const double d11 = scan_offset(11);
    ASSERT_EQ(std::fma(3.0, 35.714285714285715, -250.0), -std::fma(11.0, 35.714285714285715, -250.0));
    for (double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        InterferencePupil pupil(0.0);
        pupil.P(0, 1, 0, 0) = -1.0;
        pupil.W0(0, 1) = 0.0;
        pupil.A(1, 0) = 1.0;
        pupil.P(1, 0, 0, 1) = 1.0;
        pupil.Cimm(0, 1) = sign * pupil.params.Lambda / (2 * pupil.params.RefImm * d11);
        auto merit = [&](double d) { return 3.0 - 2.0 * std::cos(pi * d / d11); };
        auto window = [&](int start) {
            std::vector<double> d, w;
            for (int n = start; n < start + 5; ++n) {
                d.push_back(scan_offset(n));
                w.push_back(merit(scan_offset(n)));
            }
            return reference_vertex(d, w);
        };
        const double focus = pupil.focus()[0];
        EXPECT_NEAR(focus, window(1), 1e-6);
        EXPECT_GT(std::fabs(window(9) - window(1)), 200.0);
    }
}

TEST(SafFocus, PhaseSignMakesAPositiveImaginaryCosineDecayAlongTheScan)
{
    // The interference pupil with the imaginary cosine i kappa at both points: the merit
    // (2 + 2 cos(2 pi d / 1000)) exp(-alpha d), alpha = 4 pi kappa nI / lambda, peaks at
    // -(1000 / pi) atan(1000 alpha / (2 pi)) = -93 nm. The opposite sign would put it at +93 nm.
    const double kappa = 0.05;
    InterferencePupil pupil(0.0);
    pupil.Cimm(0, 0) = Complex(0.0, kappa);
    pupil.Cimm(0, 1) = Complex(pupil.c, kappa);
    const double alpha = 4 * pi * kappa * pupil.params.RefImm / pupil.params.Lambda;
    const ClosedFormScan expected =
        closed_form_scan([&](double d) { return pupil.merit(d) * std::exp(-alpha * d); });
    const ClosedFormScan mirror =
        closed_form_scan([&](double d) { return pupil.merit(d) * std::exp(alpha * d); });
    EXPECT_NEAR(pupil.focus()[0], expected.vertex, 1e-6);
    EXPECT_NEAR(expected.vertex, -1000 / pi * std::atan(1000 * alpha / (2 * pi)), 2.0);
    EXPECT_LT(expected.window_start, mirror.window_start);
}

TEST(SafFocus, ScanThatNeverSettlesGivesNaN)
{
    // Two points that never interfere (sums F(0, 0) and F(0, 1)) with imaginary immersion
    // cosines i kappa_0 and i kappa_1: their squared moduli are exp(-alpha_p z) with
    // alpha_p = 4 pi kappa_p nI / lambda, so the merit is a sum of two exponentials in z.
    struct Case {
        double kappa0, kappa1, fwd, depth;
    };
    const Case cases[] = {
        {0.05, 0.01, 1234.5, 678.25},   // falls along z: always brightest at the first point
        {-0.05, -0.01, -300.0, 100.0},  // rises: always at the last
        {0.05, -0.05, 0.0, 0.0},        // cosh(alpha z): equal ends, the first kept, then rising
        {0.0, 0.0, 500.0, 0.0},         // flat: every point ties and the first wins each time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kappa " << c.kappa0 << ", " << c.kappa1);
        TwoPointPupil pupil;
        pupil.params.Fwd = c.fwd;
        pupil.params.Depth = c.depth;
        pupil.P(0, 0, 0, 0) = 1.0;
        pupil.P(0, 1, 0, 1) = 1.0;
        pupil.Cimm(0, 0) = Complex(0.0, c.kappa0);
        pupil.Cimm(0, 1) = Complex(0.0, c.kappa1);
        const auto focus = pupil.focus();
        EXPECT_TRUE(std::isnan(focus[0])) << focus[0];
        EXPECT_EQ(focus[1], c.fwd);
        EXPECT_EQ(focus[2], -c.depth);
    }
}

TEST(SafFocus, DeepEmittersFocusAtTheMaximumOfTheOnAxisIntensity)
{
    // Oil objectives into water. The brightest point leaves the 15-point scan from about 1.5 um
    // deep and the 101-point scan from about 8 um; moved, both land on the maximum.
    // At NA 1.49, 9 um deep, the peak is lopsided enough that the least-squares parabola through
    // five points 30 nm apart falls 1.9 to 2.5 nm short of it wherever the points lie (0.25 nm
    // at 10 nm spacing): that tolerance measures the fit, not the scan.
    auto tolerance = [](double na, double depth) { return na == 1.49 && depth == 9000 ? 2.6 : 2.0; };
    for (double na : {1.2, 1.49}) {
        for (int microns = 1; microns <= 10; ++microns) {
            const double depth = 1000.0 * microns;
            SCOPED_TRACE(testing::Message() << "NA " << na << " depth " << depth);
            const PupilParams params = optics(na, 1.33, 1.52, 1.52, 140000, depth);
            const double dense = dense_scan_focus(OnAxisIntensity(params));
            const double saf = setSAF(params)[0];
            EXPECT_NEAR(saf, dense, tolerance(na, depth));
            std::printf("NA %.2f, depth %5.0f nm: maximum %.3f nm, setSAF %+.3f nm", na, depth, dense, saf - dense);
            if (microns <= 4) {
                const double focus = saf_focus_of_pupil(params, PupilMatrix(params, 0).CosThetaMed)[0];
                EXPECT_NEAR(focus, dense, 2.0);
                std::printf(", GetSafFocus %+.3f nm", focus - dense);
            }
            std::printf("\n");
        }
    }
}

TEST(SafFocus, BrightestInsideTheFirstScanGivesTheBitsOfTheUnmovedScan)
{
    // Results of the scans that never move, to the bit, for oil objectives into water whose
    // brightest point lies inside the first scan and on the main peak: at point 1, 8, 12 and 13
    // of the 15-point scan and 55, 96 and 99 of the 101-point one. (Point 1 needs a nominal
    // immersion index a little above the oil's, which puts the peak 215 nm below z0.)
    struct Case {
        bool saf;
        double na;
        double depth;
        double focus;
        double ref_imm_nom = 1.52;
    };
    const Case cases[] = {
        {false, 1.2, 1000, 138732.87610245903},  {false, 1.49, 1000, 138599.15247106482},
        {false, 1.49, 2000, 137349.61033469447}, {false, 1.49, 1000, 138358.46365117494, 1.5215},
        {true, 1.2, 1000, 138732.79043863071},   {true, 1.2, 8000, 129947.80721430313},
        {true, 1.49, 8000, 130028.8678617828},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.saf ? "setSAF" : "GetSafFocus") << " NA " << c.na << " depth "
                                        << c.depth << " RefImmNom " << c.ref_imm_nom);
        const PupilParams params = optics(c.na, 1.33, 1.52, c.ref_imm_nom, 140000, c.depth);
        const double focus = c.saf ? setSAF(params)[0]
                                   : saf_focus_of_pupil(params, PupilMatrix(params, 0).CosThetaMed)[0];
        EXPECT_EQ(focus, c.focus);
    }
}

struct DensePeak {
    double z;
    double value;
};

// The brightest position over [low, high]. The intensity is a sum of oscillations in z whose
// angular frequencies are differences of the zones' rates, at most k0 rate_spread, so (by
// Bernstein's inequality) its curvature is at most (k0 rate_spread)^2 times its maximum M. Sampled
// every Lambda / (16 rate_spread), the sample nearest the highest peak lies at most
// (2 pi / 32)^2 / 2 = 1.9 % below M: every sampled maximum within 0.95 of the brightest sample
// is refined by golden section down to 1e-4 nm, and the brightest of those is the maximum.
DensePeak dense_maximum(const OnAxisIntensity& intensity, double lambda, double low, double high)
{
    const double step = lambda / (16 * intensity.rate_spread());
    const int count = static_cast<int>((high - low) / step) + 1;
    std::vector<double> value(count);
    for (int k = 0; k < count; ++k) value[k] = intensity(low + k * step);
    const double brightest = *std::max_element(value.begin(), value.end());

    DensePeak best{std::numeric_limits<double>::quiet_NaN(), -1.0};
    for (int k = 1; k + 1 < count; ++k) {
        if (!(value[k] >= value[k - 1] && value[k] >= value[k + 1] && value[k] >= 0.95 * brightest)) continue;
        const double z = golden_section_peak(intensity, low + (k - 1) * step, low + (k + 1) * step);
        const double peak = intensity(z);
        if (peak > best.value) best = {z, peak};
    }
    return best;
}

TEST(SafFocus, BothScansFocusOnTheMainPeakFromTheGlassTo30Microns)
{
    // Oil (1.52), silicone (1.40), water (1.33) and air objectives into water and glycerol
    // (1.46), against the brightest position of the whole on-axis intensity, from 3 um above the
    // interface to three times the paraxial focal depth nI / nM Depth below it (every geometric
    // zone focus but those of a thin ring next to the critical angle). Before, the scans climbed
    // from the nominal focus to the nearest maximum, often a side lobe, or did not settle.
    struct Case {
        double ref_imm, ref_med, na, depth;
        std::array<double, 2> zspread = {-1000, 1000};
        bool saf_focus = true;  // GetSafFocus too (its scan does not read ZSpread)
        double fwd = 0.0;
    };
    const std::array<double, 2> centred_20nm = {-10, 10};
    const Case cases[] = {
        // Side lobes of both scans: 6 um oil into water; 5 um into glycerol, from silicone and
        // water objectives; 15 um from air objectives.
        {1.52, 1.33, 1.49, 6000},
        {1.52, 1.46, 1.45, 5000},
        {1.40, 1.33, 1.2, 5000},
        {1.33, 1.46, 1.0, 5000},
        {1.33, 1.33, 1.2, 5000},
        {1.0, 1.33, 0.95, 15000},
        {1.0, 1.33, 0.8, 15000},
        // setSAF from 12 um oil into water and 10 um in the other media.
        {1.52, 1.33, 1.45, 12000, {-1000, 1000}, false},
        {1.40, 1.33, 1.35, 10000, {-1000, 1000}, false},
        {1.33, 1.46, 1.2, 10000, {-1000, 1000}, false},
        // ZSpread off centre and narrow: {-400, -300} in the glass, {-10, 10} 4 um deep (NaN).
        {1.52, 1.33, 1.49, 0, {-400, -300}, false},
        {1.52, 1.33, 1.49, 4000, centred_20nm, false},
        // Down to 30 um, NA 0.8 to 1.49, spans of 20 nm to 2 um, the working distance of 140 um.
        {1.52, 1.33, 1.49, 30000},
        {1.52, 1.33, 0.8, 30000},
        {1.52, 1.46, 1.3, 30000, {0, 2000}},
        {1.52, 1.33, 1.2, 20000, {-3000, -1000}, false, 140000},
        {1.40, 1.46, 1.35, 20000},
        {1.40, 1.33, 1.35, 30000, {200, 1200}, false},
        {1.33, 1.33, 1.27, 30000},
        {1.33, 1.46, 1.27, 20000, {500, 520}, false},
        {1.33, 1.46, 0.8, 30000},
        {1.0, 1.46, 0.95, 30000},
        {1.0, 1.46, 0.8, 10000, {-2000, 0}, false},
        {1.0, 1.33, 0.8, 0},
        {1.52, 1.33, 1.49, 0, centred_20nm},
        {1.52, 1.46, 1.49, 2000, {-1000, 1000}, true, 140000},
    };
    double worst = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nI " << c.ref_imm << " nM " << c.ref_med << " NA " << c.na << " depth "
                                        << c.depth << " ZSpread {" << c.zspread[0] << ", " << c.zspread[1]
                                        << "}");
        PupilParams params = optics(c.na, c.ref_med, c.ref_imm, c.ref_imm, c.fwd, c.depth);
        params.ZSpread = c.zspread;
        const OnAxisIntensity intensity(params);
        const double low = c.fwd - 3 * (c.ref_imm / c.ref_med) * c.depth - 3000;
        const double high = c.fwd + 3000;
        const DensePeak dense = dense_maximum(intensity, params.Lambda, low, high);
        // Well inside the range, so no brighter peak lies beyond it.
        ASSERT_GT(dense.z - low, 1000.0);
        ASSERT_GT(high - dense.z, 1000.0);

        const double saf = setSAF(params)[0];
        EXPECT_NEAR(saf, dense.z, 5.0);
        worst = std::max(worst, std::fabs(saf - dense.z));
        std::printf("nI %.2f nM %.2f NA %.2f depth %5.0f ZSpread {%5.0f, %5.0f}: maximum %10.3f nm, setSAF %+.3f",
                    c.ref_imm, c.ref_med, c.na, c.depth, c.zspread[0], c.zspread[1], dense.z, saf - dense.z);
        if (c.saf_focus) {
            const double focus = saf_focus_of_pupil(params, PupilMatrix(params, 0).CosThetaMed)[0];
            EXPECT_NEAR(focus, dense.z, 5.0);
            worst = std::max(worst, std::fabs(focus - dense.z));
            std::printf(", GetSafFocus %+.3f", focus - dense.z);
        }
        std::printf(" nm\n");
    }
    std::printf("worst distance from the maximum: %.3f nm\n", worst);
}

TEST(SafFocus, ZSpreadOfZeroSpanGivesNaN)
{
    // 101 equal positions have no parabola, wherever they lie; the main peak changes nothing.
    for (double at : {0.0, 500.0}) {
        SCOPED_TRACE(at);
        PupilParams params = optics(1.2, 1.33, 1.52, 1.52, 140000, 2000);
        params.NPupil = 16;
        params.ZSpread = {at, at};
        const auto saf = setSAF(params);
        EXPECT_TRUE(std::isnan(saf[0])) << saf[0];
        EXPECT_EQ(saf[1], 140000);
        EXPECT_EQ(saf[2], -2000);
    }
}

TEST(SafFocus, ShapesThatDisagreeWithNPupilOrWithEachOtherAreRefused)
{
    const char* file = "compute/ri_mismatch.cpp";
    const char* operators = "array/operators.h";
    {
        TwoPointPupil pupil;
        pupil.P.resize(shape(2, 2, 2, 2));
        EXPECT_CHECK_FAILS(pupil.focus(), "Pupil.shape() == shape(N, N, 2, 3)", file, "GetSafFocus");
    }
    {
        TwoPointPupil pupil;
        pupil.params.NPupil = 3;
        EXPECT_CHECK_FAILS(pupil.focus(), "Pupil.shape() == shape(N, N, 2, 3)", file, "GetSafFocus");
    }
    {
        TwoPointPupil pupil;
        pupil.A.resize(shape(2, 3));
        EXPECT_CHECK_FAILS(pupil.focus(), "Amplitude.shape() == shape(N, N)", file, "GetSafFocus");
    }
    {
        TwoPointPupil pupil;
        pupil.W0.resize(shape(3, 2));
        EXPECT_CHECK_FAILS(pupil.focus(), "Wavefront.shape() == shape(N, N)", file, "GetSafFocus");
    }
    // The cosines and the mask: one of another shape, or all four of one shape other than N x N.
    for (int which = 0; which < 5; ++which) {
        SCOPED_TRACE(which);
        TwoPointPupil pupil;
        ArrayND<Complex, 2>* by_value[] = {&pupil.Cmed, &pupil.Cimm, &pupil.Cnom, &pupil.Q};
        if (which < 4) by_value[which]->resize(shape(2, 3));
        else
            for (auto* array : by_value) array->resize(shape(3, 3));
        EXPECT_CHECK_FAILS(pupil.focus(), "lhs.shape() == rhs.shape()", operators, "BinaryOperator");
    }
    // The real arrays are not read: any shape passes.
    TwoPointPupil pupil;
    pupil.P(0, 0, 0, 0) = 1.0;
    pupil.X.resize(shape(0, 0));
    pupil.Y.resize(shape(7, 1));
    EXPECT_NO_THROW(pupil.focus());
}

TEST(SafFocus, SecondAndThirdResultsAreTheWorkingDistanceAndMinusTheDepth)
{
    // Also when the scan has nothing to find: a dark pupil makes every merit NaN.
    TwoPointPupil dark;
    dark.params.Fwd = 1234.5;
    dark.params.Depth = 678.25;
    const auto focus = dark.focus();
    EXPECT_TRUE(std::isnan(focus[0]));
    EXPECT_EQ(focus[1], 1234.5);
    EXPECT_EQ(focus[2], -678.25);

    PupilParams params = optics(1.2, 1.33, 1.52, 1.515, 150000, 4000);
    params.NPupil = 16;
    const auto saf = setSAF(params);
    EXPECT_TRUE(std::isfinite(saf[0]));
    EXPECT_EQ(saf[1], 150000);
    EXPECT_EQ(saf[2], -4000);
}

} // namespace
