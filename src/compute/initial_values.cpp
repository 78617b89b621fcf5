#include "compute/initial_values.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <omp.h>

#include "array/operators.h"
#include "compute/theta.h"
#include "estimator/cpu_estimator.h"

namespace compute {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double half_pi = 1.5707963267948966;
constexpr double quarter_pi = 0.7853981633974483;
constexpr double two_pi = 6.283185307179586;

} // namespace

void getSpotFxy(ViewND<const double, 3> OneSpot, ExcitationEnum excitation, ViewND<double, 2> fxy)
{
    const int Mx = OneSpot.size(0);
    const int My = OneSpot.size(1);
    KORVANE_CHECK(fxy.shape() == shape(Mx, My));
    const int K = OneSpot.size(2);
    if (excitation == ExcitationEnum::zstack) {
        fxy.copy_from(OneSpot(All, All, K / 2));
        return;
    }
    for (int k = 0; k < K; ++k) fxy += OneSpot(All, All, k);
}

namespace {

// The median of a window's border, at least 1: the fit's background limits are multiples of
// its start, so a start of 0 would pin the background there. No upper clamp: the fit cannot
// climb far above its start, and widefield and tissue backgrounds reach hundreds.
double clamp_background(double median) { return median < 1 ? 1.0 : median; }

// Border medians up to this keep the starts as they have always been. Above it a bright spot's
// own light may fill the border (start_background), and the noise of one z-stack slice decides
// the photon start, which must not fall below half the true count (the fit's photon limit is
// twice the start; see InitialValuesPhasor and centroid_moments).
constexpr double high_background = 50;

} // namespace

void getImageXY(const FitParams& AllParams, ViewND<double, 2> XImage, ViewND<double, 2> YImage)
{
    const int Mx = AllParams.Mx;
    const int My = AllParams.My;
    KORVANE_CHECK(XImage.shape() == shape(Mx, My));
    KORVANE_CHECK(YImage.shape() == shape(Mx, My));
    const double XRange = AllParams.XRange;
    const double YRange = AllParams.YRange;
    const double mx = Mx;
    const double my = My;
    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            XImage(i, j) = (XRange / mx - XRange) + (2 * i * XRange) / mx;
            YImage(i, j) = (YRange / my - YRange) + (2 * j * YRange) / my;
        }
    }
}

double getBorderBackground(ViewND<const double, 2> image)
{
    const int Mx = image.size(0);
    const int My = image.size(1);
    // In a one-pixel-wide window rows 0 and Mx - 1 coincide and the border list would overflow;
    // without columns there is no border to read.
    KORVANE_CHECK(Mx >= 2 && My >= 1);
    const int n = 2 * (Mx + My - 2);
    std::vector<double> border(n);
    int k = 0;
    for (int j = 0; j < My; ++j) border[k++] = image(0, j);
    for (int j = 0; j < My; ++j) border[k++] = image(Mx - 1, j);
    for (int i = 1; i < Mx - 1; ++i) border[k++] = image(i, 0);
    for (int i = 1; i < Mx - 1; ++i) border[k++] = image(i, My - 1);
    return clamp_background(findMedian(border.data(), n));
}

namespace {

// The starting background of a spot's two-dimensional image: the border median, unless that is
// above 50 and the spot outshines it, the image's mean exceeding 50 plus twice the median. Then
// the border holds the spot's own light (the wings of a bright spot fill a small window's
// border), and a start that far above the background would keep the fit above it: the fit's
// lower limit is a tenth of the start. The start stays 50, from where the fit's background
// reaches beyond the median (its upper limit is half the photon start per pixel).
double start_background(ViewND<const double, 2> image)
{
    const double median = getBorderBackground(image);
    if (median <= high_background) return median;
    const double mean = image.sum(0.0) / (image.size(0) * static_cast<double>(image.size(1)));
    return mean > 2 * median + high_background ? high_background : median;
}

// Sets std::cout to 10 significant digits. Inside a parallel region the team would write the
// shared stream state at once (and a lock costs more than a centroid), so there the thread
// that starts the region sets it (ParallelEstimator::InitializeSpots).
void set_output_precision()
{
    if (!omp_in_parallel()) std::cout.precision(10);
}

// Reflects v at the nearer limit; a value that is still out of range goes to the middle.
double fold_into_limits(double v, double lower, double upper)
{
    if (v > upper) v = 2 * upper - v;
    if (lower > v) v = 2 * lower - v;
    if (v > upper) v = (upper + lower) * 0.5;
    return v;
}

} // namespace

void getPhasorThetaStart(const FitParams& AllParams, ViewND<const double, 3> /*OneSpot*/,
                         ViewND<const double, 2> fxy, ViewND<double, 1> theta)
{
    const int Mx = AllParams.Mx;
    const int My = AllParams.My;
    const FitModelEnum& FitModel = AllParams.FitModel;
    const int Z = FitModel.has(FitModelEnum::HAS_Z);

    ArrayND<double, 2> XImage(Mx, My);
    ArrayND<double, 2> YImage(Mx, My);
    getImageXY(AllParams, XImage.view(), YImage.view());
    const double kx = two_pi / (AllParams.PixelSizeX * Mx);
    const double ky = two_pi / (AllParams.PixelSizeY * My);

    // Phases of the lowest spatial frequency along x and y give the position.
    double Sx = 0;
    double Cx = 0;
    double Sy = 0;
    double Cy = 0;
    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            const double f = fxy(i, j);
            Sx += f * std::sin(kx * XImage(i, j));
            Cx += f * std::cos(kx * XImage(i, j));
            Sy += f * std::sin(ky * YImage(i, j));
            Cy += f * std::cos(ky * YImage(i, j));
        }
    }
    double x0 = ((Mx / two_pi) * AllParams.PixelSizeX) * std::atan2(Sx, Cx);
    double y0 = ((My / two_pi) * AllParams.PixelSizeY) * std::atan2(Sy, Cy);

    const int ThetaSize = FitModel.theta_size();
    ArrayND<double, 1> lower(ThetaSize);
    ArrayND<double, 1> upper(ThetaSize);
    ArrayND<double, 1> retry(ThetaSize);
    ThetaLimits(AllParams, theta, lower.view(), upper.view(), retry.view());
    x0 = fold_into_limits(x0, lower(0), upper(0));
    y0 = fold_into_limits(y0, lower(1), upper(1));
    theta(0) = x0;
    theta(1) = y0;

    if (Z) {
        // Astigmatism turns the defocus into an elongation along the astigmatic axes; the
        // difference of the x and y frequency powers measures it.
        const SpotParameters spot = SpotParameters::from_theta(FitModel, theta);
        const double Lambda = AllParams.Lambda;
        const double a0 = spot.aberrations[0] / Lambda;
        const double a2 = spot.aberrations[2] / Lambda;
        const double A = std::sqrt(a0 * a0 + a2 * a2);
        const double phi = std::atan2(a0, a2);
        if (A > 0) {
            double Pxy = 0;
            double Qx = 0;
            double Qy = 0;
            for (int i = 0; i < Mx; ++i) {
                for (int j = 0; j < My; ++j) {
                    const double f = fxy(i, j);
                    const double dx = XImage(i, j) - x0;
                    const double dy = YImage(i, j) - y0;
                    Pxy += f * std::sin(kx * dx) * std::sin(ky * dy);
                    Qx += f * std::cos(kx * dx);
                    Qy += f * std::cos(ky * dy);
                }
            }
            const double Kz = (2 * Qy - 2 * Qx) * std::cos(phi) + 2 * std::sin(phi) * Pxy;
            const double D = 2 * Qx + 2 * Qy;
            const double RefMed = AllParams.RefMed;
            const double NA = AllParams.NA;
            // Axial length scale of the defocus: the depth of focus of the aperture.
            const double u = RefMed > NA ? Lambda / (RefMed - std::sqrt(RefMed * RefMed - NA * NA)) : Lambda / RefMed;
            const double b = ((2 * RefMed * Lambda) / (NA * NA)) * 2.8284271247461903 * A;
            const double F = 1 + (u / b) * (u / b);
            double z0;
            if (D * D > F * (Kz * Kz)) z0 = F * b * Kz / (D + std::sqrt(D * D - F * (Kz * Kz)));
            else z0 = F * b * Kz / D;
            z0 = fold_into_limits(z0, lower(2), upper(2));
            theta(2) = z0;
        }
    }

    theta(2 + Z) = 1;
    theta(3 + Z) = 0;
}

bool phasor_serves(const FitParams& AllParams)
{
    const FitModelEnum& model = AllParams.FitModel;
    return AllParams.DoeType == DoeTypeEnum::none &&
           (model == FitModelEnum::xy || model == FitModelEnum::xy_constaberrations || model == FitModelEnum::xyz ||
            model == FitModelEnum::xyz_constaberrations);
}

void InitialValuesPhasor(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<double, 1> theta,
                         Estimator* model)
{
    KORVANE_CHECK(AllParams.initialization == InitializationMethod::phasor);
    const int Mx = AllParams.Mx;
    const int My = AllParams.My;
    const int K = AllParams.Mz;
    const FitModelEnum FitModel = AllParams.FitModel;
    KORVANE_CHECK(OneSpot.shape() == shape(Mx, My, K));
    const int Z = FitModel.has(FitModelEnum::HAS_Z);
    // The reference PSF below is that of an isotropic emitter without a phase plate, and the
    // fit covers photons and background only.
    if (!phasor_serves(AllParams))
        assert_failed("(AllParams.DoeType == DoeTypeEnum::none) && ((FitModel == FitModelEnum::xy) || FitModel == "
                      "FitModelEnum::xy_constaberrations || FitModel == FitModelEnum::xyz || FitModel == "
                      "FitModelEnum::xyz_constaberrations )",
                      __FILE__, __LINE__, "InitialValuesPhasor");
    theta(Range{0, 4 + Z}).fill(0.0);
    set_output_precision();

    ArrayND<double, 1> T(theta);
    ArrayND<double, 2> fxy(Mx, My);
    getSpotFxy(OneSpot, AllParams.Excitation, fxy.view());
    getPhasorThetaStart(AllParams, OneSpot, fxy.view(), T.view());

    // The model PSF at the phasor position, for one photon and no background.
    SpotParameters spot = SpotParameters::from_theta(FitModel, T.view());
    spot.pola = half_pi;
    ArrayND<double, 3> mu(Mx, My, K);
    ArrayND<double, 4> dmudtheta(Mx, My, K, 4 + Z);
    const ViewND<const std::complex<double>, 3> no_otf;
    if (model) {
        model->PoissonRate(spot, mu.view(), dmudtheta.view(), no_otf);
    } else {
        Estimator estimator(AllParams);
        estimator.PoissonRate(spot, mu.view(), dmudtheta.view(), no_otf);
    }
    ArrayND<double, 2> P((mu.drop_axis(2, 0) - spot.background) / spot.photons);

    const double b0 = start_background(fxy.view());
    const double total = fxy.sum(0.0);
    double N0 = total - (Mx * My) * b0;
    if (N0 < 0) N0 = total;

    // Weighted least squares of fxy = N P + b, weighted by the inverse expected counts. On a high
    // background one slice of a z-stack is too noisy for it: every slice is fitted against the
    // model's own slice instead.
    const bool whole_stack = AllParams.Excitation == ExcitationEnum::zstack && b0 > high_background;
    const int slices = whole_stack ? K : 1;
    const double n = Mx * My;
    double s_w = 0;
    double s_p = 0;
    double s_pp = 0;
    double s_f = 0;
    double s_pf = 0;
    for (int k = 0; k < slices; ++k) {
        for (int i = 0; i < Mx; ++i) {
            for (int j = 0; j < My; ++j) {
                const double p = whole_stack ? (mu(i, j, k) - spot.background) / spot.photons : P(i, j);
                const double f = whole_stack ? OneSpot(i, j, k) : fxy(i, j);
                const double w = 1 / (p * N0 + b0);
                s_w += w;
                s_p += w * p;
                s_pp += w * p * p;
                s_f += w * f;
                s_pf += w * f * p;
            }
        }
    }
    s_w /= n * slices;
    s_p /= n * slices;
    s_pp /= n * slices;
    s_f /= n * slices;
    s_pf /= n * slices;
    const double det = s_w * s_pp - s_p * s_p;
    double N = (s_w * s_pf - s_p * s_f) / det;
    double b = (s_f * s_pp - s_pf * s_p) / det;
    // An implausible background goes back to the border estimate; its difference stays in the
    // photon count.
    if (b < 1 || b > 5 * b0) {
        N = N + (b - b0) * n;
        b = b0;
    }
    const double photons = (0 <= N && N <= 2 * total) ? N : N0;

    theta(0) = T(0);
    theta(1) = T(1);
    if (Z) theta(2) = T(2);
    theta(2 + Z) = photons;
    theta(3 + Z) = b;
}

namespace {

// The background-subtracted image and its moments, shared by the centroid method and its
// variant for aberration models.
struct CentroidMoments {
    double bg = 0;
    double N = 0;
    double Sx = 0;
    double Sy = 0;
    double Sxx = 0;
    double Syy = 0;
    double Sxy = 0;
};

// With z-stack excitation the middle slice minus the background, negative pixels kept unless
// clip_zstack or the background is high; otherwise every voxel minus its share of the
// background, floored at 0.001, and summed over the slices.
CentroidMoments centroid_moments(const FitParams& AllParams, ViewND<const double, 3> OneSpot, bool clip_zstack)
{
    const int Mx = AllParams.Mx;
    const int My = AllParams.My;
    const int K = AllParams.Mz;
    CentroidMoments m;

    ArrayND<double, 3> S(OneSpot);
    ArrayND<double, 2> image(Mx, My);
    getSpotFxy(OneSpot, AllParams.Excitation, image.view());
    m.bg = start_background(image.view());

    ArrayND<double, 2> fxy(Mx, My);
    if (AllParams.Excitation == ExcitationEnum::zstack) {
        fxy.copy_from(S(All, All, K / 2) - m.bg);
        // On a high background the pixel noise and the error of the border median, summed over
        // the window, can take the photon start below half the count; clipped, it errs high.
        if (clip_zstack || m.bg > high_background) fxy.for_each([](double& v) { v = std::max(v, 0.0); });
    } else {
        const double slice_bg = m.bg / K;
        S.for_each([&](double& v) {
            v = v - slice_bg;
            if (v < 0.001) v = 0.001;
        });
        for (int k = 0; k < K; ++k) fxy += S(All, All, k);
    }

    ArrayND<double, 2> XImage(Mx, My);
    ArrayND<double, 2> YImage(Mx, My);
    getImageXY(AllParams, XImage.view(), YImage.view());
    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            const double f = fxy(i, j);
            const double X = XImage(i, j);
            const double Y = YImage(i, j);
            m.N += f;
            m.Sx += X * f;
            m.Sy += Y * f;
            m.Sxx += X * X * f;
            m.Syy += Y * Y * f;
            m.Sxy += X * Y * f;
        }
    }
    return m;
}

// Polar angle from the ratio of the eigenvalues of the second-moment matrix: a round spot is
// seen along the dipole axis.
double moment_polar_angle(const CentroidMoments& m, double xc, double yc)
{
    const double Mxx = m.Sxx - xc * (xc * m.N);
    const double Myy = m.Syy - yc * (yc * m.N);
    const double Mxy = m.Sxy - yc * (xc * m.N);
    const double R = std::sqrt((Mxx - Myy) * (Mxx - Myy) + 4 * Mxy * Mxy);
    const double r = ((Mxx + Myy - R) * 0.5) / ((Mxx + Myy + R) * 0.5);
    const double p = std::sqrt(1 - r) * pi;
    double pola = p - pi * trunc_to_int32(p / pi);
    if (pola < 0) pola = pola + pi;
    return pola;
}

// Azimuth of a vortex-plate spot from its first and second moments.
double vortex_azimuth(const CentroidMoments& m, double xc, double yc)
{
    const double Yp = 2 * m.N * xc * yc * yc + (m.Syy - m.Syy * xc - 2 * m.Sxy * yc);
    const double Xp = 2 * m.N * xc * xc * yc + (m.Sxx - m.Sxx * yc - 2 * m.Sxy * yc);
    const double a = std::atan2(Yp, Xp);
    double azim = -a - pi * trunc_to_int32(-a / pi);
    if (azim < 0) azim = azim + pi;
    return azim;
}

// Writes the starting vector of the centroid methods.
void write_centroid_theta(const FitModelEnum& FitModel, ViewND<double, 1> theta, double xc, double yc,
                          double photons, double bg, double azim, double pola)
{
    const int Z = FitModel.has(FitModelEnum::HAS_Z);
    const int AZ = FitModel.has(FitModelEnum::HAS_AZIM);
    const int PO = FitModel.has(FitModelEnum::HAS_POLA);
    const int DI = FitModel.has(FitModelEnum::HAS_DIFFUSION);
    theta(0) = xc;
    theta(1) = yc;
    if (Z) theta(2) = 0;
    theta(2 + Z) = photons;
    theta(3 + Z) = bg;
    if (AZ) theta(4 + Z) = azim;
    if (PO) theta(4 + Z + AZ) = pola;
    if (DI) theta(4 + Z + AZ + PO) = 0.75;
}

} // namespace

void InitialValuesCentroid(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<double, 1> theta)
{
    const int Mx = AllParams.Mx;
    const int My = AllParams.My;
    const int K = AllParams.Mz;
    KORVANE_CHECK(OneSpot.shape() == shape(Mx, My, K));
    set_output_precision();
    const FitModelEnum& FitModel = AllParams.FitModel;
    const bool no_doe = AllParams.DoeType == DoeTypeEnum::none;
    // Models beyond plain xy, and any phase plate, spread light beyond the window.
    const double photon_factor = (no_doe && FitModel == FitModelEnum::xy) ? 1.0 : 2.5;

    const CentroidMoments m = centroid_moments(AllParams, OneSpot, false);
    const double xc = m.Sx / m.N;
    const double yc = m.Sy / m.N;
    const double photons = photon_factor * m.N;

    double pola = 0;
    if (FitModel.has(FitModelEnum::HAS_POLA)) pola = moment_polar_angle(m, xc, yc);
    double azim = 0;
    if (K == 1) {
        if (no_doe) azim = quarter_pi;
        else if (AllParams.DoeType == DoeTypeEnum::vortex) azim = vortex_azimuth(m, xc, yc);
    } else if (K >= 2) {
        azim = quarter_pi;
        pola = quarter_pi;
    }

    const int Z = FitModel.has(FitModelEnum::HAS_Z);
    const int AZ = FitModel.has(FitModelEnum::HAS_AZIM);
    const int PO = FitModel.has(FitModelEnum::HAS_POLA);
    const int DI = FitModel.has(FitModelEnum::HAS_DIFFUSION);
    theta(Range{0, 4 + Z + AZ + PO + DI}).fill(0.0);
    write_centroid_theta(FitModel, theta, xc, yc, photons, m.bg, azim, pola);
}

void InitialValues(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<double, 1> theta,
                   Estimator* model)
{
    if (AllParams.initialization != InitializationMethod::phasor) InitialValuesCentroid(AllParams, OneSpot, theta);
    else InitialValuesPhasor(AllParams, OneSpot, theta, model);
}

void InitialValues_aberr(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<double, 1> theta)
{
    const int Mx = AllParams.Mx;
    const int My = AllParams.My;
    const int K = AllParams.Mz;
    KORVANE_CHECK(OneSpot.shape() == shape(Mx, My, K));
    const FitModelEnum& FitModel = AllParams.FitModel;

    const CentroidMoments m = centroid_moments(AllParams, OneSpot, true);
    const double photons = 1.5 * m.N;
    const double xc = m.Sx / photons;
    const double yc = m.Sy / photons;

    double pola = 0;
    if (FitModel.has(FitModelEnum::HAS_POLA)) pola = moment_polar_angle(m, xc, yc);
    double azim = 0;
    if (K == 1) {
        if (AllParams.DoeType == DoeTypeEnum::none) azim = quarter_pi;
        else if (AllParams.DoeType == DoeTypeEnum::vortex) azim = vortex_azimuth(m, xc, yc);
        else throw std::runtime_error("invalid DoeType");
    } else if (K >= 2) {
        azim = quarter_pi;
        pola = quarter_pi;
    } else {
        throw std::runtime_error("invalid K");
    }

    theta.fill(0.0);
    write_centroid_theta(FitModel, theta, xc, yc, photons, m.bg, azim, pola);
}

} // namespace compute
