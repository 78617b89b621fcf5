/*
 * Builds, for one optical configuration, the pupil-plane tables that the PSF model reads, and
 * refreshes the aberrated pupil matrix when the coefficients change. The PupilMatrix constructor
 * checks the aberration count, the orders and the grid size before it allocates anything. It then
 * fills the grid and aperture, the Zernike modes and their normalised copies, the vortex zone
 * function, the media cosines with the Fresnel base matrix and amplitude, and the wave vectors;
 * each step reads the arrays of the earlier ones. It ends with update_aberrations on zero
 * coefficients, so AberratedPupilMatrix and NormalizationMatrix are filled after construction, and
 * compute_normalization reflects the latest update_aberrations call.
 */
#include "compute/pupil_matrix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "array/array_size.h"
#include "exact_text.h"

using Complex = std::complex<double>;

namespace {

constexpr double two_pi = 6.283185307179586;

// The tables below are sized from the orders, so an order outside them must not get in.
void check_aberration_orders(const PupilParams& params, int32_t naberr)
{
    // The count bounds the rows of AberrationOrders read below, and it keeps the constructor's
    // zero array of MaxNaberr coefficients long enough for update_aberrations.
    if (naberr < 0 || naberr > FitParams::MaxNaberr)
        throw std::runtime_error("aberration count out of range 0..6: " + std::to_string(naberr));
    for (int32_t k = 0; k < naberr; ++k)
        check_zernike_order(params.AberrationOrders[k][0], params.AberrationOrders[k][1], params.NPupil);
}

} // namespace

void check_zernike_order(double n, double m, int32_t npupil)
{
    // Orders are truncated toward zero before the checks, so (2.7, -1.9) is tested as (2, -1).
    const double radial = std::trunc(n);
    const double azimuthal = std::trunc(m);
    std::ostringstream message;
    message << "invalid Zernike order (" << exact_text(n) << ", " << exact_text(m) << "): ";
    // Written as a negated conjunction so that a NaN order, for which every comparison is false,
    // is refused here; an infinite n passes this test but fails the bound below.
    if (!(radial >= 0.0 && std::fabs(azimuthal) <= radial)) {
        message << "needs 0 <= |m| <= n";
        throw std::runtime_error(message.str());
    }
    // Along every grid line a Zernike function of radial order n is a polynomial of degree n,
    // which npupil samples determine only for n < npupil. The bound also keeps the orders,
    // the recurrence tables and their cost (about npupil^4 operations) within reach.
    if (!(radial < npupil)) {
        message << "a pupil grid of " << npupil << " samples per side represents radial orders below " << npupil;
        throw std::runtime_error(message.str());
    }
}

void require_pupil_grid_size(int32_t npupil)
{
    // The largest of the pupil model's arrays.
    require_array_size(element_count({npupil, npupil, 2, 3}),
                       "a pupil grid of " + std::to_string(npupil) + " samples per side: the pupil matrix");
}

void get_xy_pupil(int32_t N, ViewND<double, 2> XPupil, ViewND<double, 2> YPupil, ViewND<double, 2> Aperture)
{
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            // Cell centres of N equal cells across [-1, 1], with i giving x and j giving y: for N
            // = 4 the values are -0.75, -0.25, 0.25, 0.75. No sample lies on the edge, and only an
            // odd N has a sample at 0.
            const double x = 2.0 * i / N + (1.0 / N - 1.0);
            const double y = 2.0 * j / N + (1.0 / N - 1.0);
            XPupil(i, j) = x;
            YPupil(i, j) = y;
            // Strict inequality, so a point exactly on the unit circle lies outside the aperture.
            Aperture(i, j) = x * x + y * y < 1.0 ? 1.0 : 0.0;
        }
}

void get_zernike_functions(const PupilParams& params, int32_t naberr, const ArrayND<double, 2>& XPupil,
                           const ArrayND<double, 2>& YPupil, ArrayND<double, 3>& AllZernikes)
{
    check_aberration_orders(params, naberr);
    if (naberr == 0) return;
    std::vector<int> orders_n(static_cast<std::size_t>(naberr));
    std::vector<int> orders_m(static_cast<std::size_t>(naberr));
    int n_max = 0;
    int m_max = 0;
    for (int k = 0; k < naberr; ++k) {
        // The cast truncates toward zero, as check_zernike_order does, so the order that was
        // checked is the order used.
        orders_n[k] = static_cast<int>(params.AberrationOrders[k][0]);
        orders_m[k] = static_cast<int>(params.AberrationOrders[k][1]);
        n_max = std::max(n_max, orders_n[k]);
        m_max = std::max(m_max, std::abs(orders_m[k]));
    }

    // R[n][m] for n = 0 ... 2 n_max + 4 and m = 0 ... m_max + 1; one table reused per point.
    // Counted at 64 bits: within the int range every index below is too.
    const int columns = m_max + 2;
    // Rows up to 2 n_max + 4 leave room for the recurrences below, which run past the requested
    // orders. The extra column m_max + 1 is filled but never read into AllZernikes.
    const std::int64_t entries = element_count({2 * std::int64_t{n_max} + 5, columns});
    require_array_size(entries, "the table of radial polynomials");
    std::vector<double> table(static_cast<std::size_t>(entries));
    auto R = [&](int n, int m) -> double& { return table[static_cast<std::size_t>(n) * columns + m]; };

    for (int i = 0; i < XPupil.size(0); ++i)
        for (int j = 0; j < XPupil.size(1); ++j) {
            const double x = XPupil(i, j);
            const double y = YPupil(i, j);
            const double rho2 = x * x + y * y;
            const double rho = std::sqrt(rho2);
            const double phi = std::atan2(y, x);
            // Cleared for each point, so any entry that no recurrence writes (n and m of different
            // parity) reads 0.
            std::fill(table.begin(), table.end(), 0.0);

            // For even n the m = 0 recurrence reduces to R(n+2) = ((2n+2)(2ρ²-1) R(n) - n R(n-2))
            // / (n+2). At ρ = 1 every R is 1, e.g. R(4, 0) = (6·1 - 2·1)/4 = 1; at ρ = 0, R(2, 0)
            // = -1.
            R(0, 0) = 1.0;
            R(2, 0) = (2.0 * rho2 - 1.0) * R(0, 0);
            if (n_max > 0)
                for (int n = 2; n <= 2 * n_max; n += 2) {
                    const double nd = n;
                    R(n + 2, 0) = (nd * (nd + 2) * (2 * nd + 2) * (2 * rho2 - 1) * R(n, 0) -
                                   nd * nd * (nd + 2) * R(n - 2, 0)) /
                                  (nd * (nd + 2) * (nd + 2));
                }
            for (int m = 1; m <= m_max + 1; ++m) {
                const double md = m;
                // The diagonal R(m, m) = ρ^m and the first off-diagonal R(m+2, m) = ((m+2)ρ² - m -
                // 1) ρ^m seed the three-term recurrence along n for each m.
                R(m, m) = rho * R(m - 1, m - 1);
                R(m + 2, m) = ((md + 2) * rho2 - md - 1) * R(m, m);
                // Only an m below n_max needs higher rows; the loop stops at row 2 n_max + 2 - m,
                // which stays inside the table.
                if (m < n_max)
                    for (int n = m + 2; n + 2 <= 2 * n_max + 2 - m; n += 2) {
                        const double nd = n;
                        R(n + 2, m) = ((2 * nd + 2) * ((2 * rho2 - 1) * (nd * (nd + 2)) - md * md) * R(n, m) -
                                       (nd + 2) * (nd + md) * (nd - md) * R(n - 2, m)) /
                                      (nd * (nd + md + 2) * (nd - md + 2));
                    }
            }

            for (int k = 0; k < naberr; ++k) {
                const int n = orders_n[k];
                const int m = orders_m[k];
                // m ≥ 0 selects the cosine mode and m < 0 the sine mode of |m|. At the centre
                // sample of an odd grid atan2(0, 0) is 0, so every sine mode is 0 there.
                AllZernikes(i, j, k) = m >= 0 ? R(n, m) * std::cos(m * phi) : R(n, -m) * std::sin(-m * phi);
            }
        }
}

void normalize_zernike_functions(const PupilParams& params, int32_t naberr, const ArrayND<double, 3>& AllZernikes,
                                 ArrayND<double, 3>& NormalizedZernikes)
{
    check_aberration_orders(params, naberr);
    for (int k = 0; k < naberr; ++k) {
        const double n = params.AberrationOrders[k][0];
        const double m = params.AberrationOrders[k][1];
        // With the orders as given in the parameters, (2, 0) is scaled by √3 and (2, ±2) by √6.
        const double factor = m == 0.0 ? std::sqrt(n + 1) : std::sqrt(2 * (n + 1));
        for (int i = 0; i < AllZernikes.size(0); ++i)
            for (int j = 0; j < AllZernikes.size(1); ++j) NormalizedZernikes(i, j, k) = factor * AllZernikes(i, j, k);
    }
}

ArrayND<double, 2> calculate_zonefun(const PupilParams& params, const ArrayND<double, 2>& XPupil,
                                     const ArrayND<double, 2>& YPupil)
{
    ArrayND<double, 2> zone(XPupil.shape());
    // Without a vortex plate the newly shaped array is returned as it is.
    if (params.DoeType != DoeTypeEnum::vortex) return zone;
    const double levels = params.DoeLevels;
    double maximum = std::numeric_limits<double>::lowest();
    for (int i = 0; i < zone.size(0); ++i)
        for (int j = 0; j < zone.size(1); ++j) {
            // atan2 lies in [-π, π], so v runs from 1 at angle -π, through 0.5 on the positive x
            // axis, down to 0 at angle π.
            double v = 0.5 - std::atan2(YPupil(i, j), XPupil(i, j)) / two_pi;
            // DoeLevels L quantises v to multiples of 1/L: with L = 4, v = 0.3 gives round(1.2)/4
            // = 0.25. L = 0 keeps the continuous ramp.
            if (params.DoeLevels != 0) v = std::round(levels * v) / levels;
            zone(i, j) = v;
            maximum = std::max(maximum, v);
        }
    // Flipping against the grid's own maximum reverses the ramp and keeps every value
    // non-negative.
    if (params.DoeVortexFlip == 1) zone.for_each([&](double& v) { v = maximum - v; });
    return zone;
}

void calculate_fresnel_coefficients(const PupilParams& params, ViewND<const double, 2> XPupil,
                                    ViewND<const double, 2> YPupil, ViewND<const double, 2> Aperture,
                                    ViewND<Complex, 2> CosThetaCov, ViewND<Complex, 2> CosThetaImm,
                                    ViewND<Complex, 2> CosThetaImmNom, ViewND<Complex, 2> CosThetaMed,
                                    ViewND<Complex, 4> BasePupilMatrix, ViewND<Complex, 2> Amplitude)
{
    const double NA = params.NA;
    const double n_m = params.RefMed;
    const double n_c = params.RefCov;
    const double n_i = params.RefImm;
    const double n_nom = params.RefImmNom;
    for (int i = 0; i < XPupil.size(0); ++i)
        for (int j = 0; j < XPupil.size(1); ++j) {
            const double x = XPupil(i, j);
            const double y = YPupil(i, j);
            const double s = NA * NA * (x * x + y * y);

            // s / n² is the squared sine of the ray angle in each medium. When it exceeds 1, the
            // principal root of the negative real is purely imaginary with a positive imaginary
            // part.
            const Complex cc = std::sqrt(Complex(1.0 - s / (n_c * n_c), 0.0));
            const Complex ci = std::sqrt(Complex(1.0 - s / (n_i * n_i), 0.0));
            const Complex ci_nom = std::sqrt(Complex(1.0 - s / (n_nom * n_nom), 0.0));
            // The medium takes the conjugate root: beyond the critical angle its imaginary
            // part is negative, opposite to the other three.
            const double h = 1.0 - s / (n_m * n_m);
            // a is 0 for h ≥ 0 and π for h < 0, so cm is √h or -i√(-h).
            const double a = std::atan2(0.0, h);
            const double r = std::sqrt(std::fabs(h));
            const Complex cm(r * std::cos(a / 2), r * -std::sin(a / 2));
            CosThetaCov(i, j) = cc;
            CosThetaImm(i, j) = ci;
            CosThetaImmNom(i, j) = ci_nom;
            CosThetaMed(i, j) = cm;

            // Transmission from medium to cover (tp1, ts1) and from cover to immersion (tp2, ts2);
            // their products give Tp and Ts for the whole stack.
            const Complex tp1 = 2 * n_m * cm / (n_m * cc + n_c * cm);
            const Complex ts1 = 2 * n_m * cm / (n_m * cm + n_c * cc);
            const Complex tp2 = 2 * n_c * cc / (n_c * ci + n_i * cc);
            const Complex ts2 = 2 * n_c * cc / (n_i * ci + n_c * cc);
            const Complex Tp = tp1 * tp2;
            const Complex Ts = ts1 * ts2;

            // Sine of the medium angle, taken from its complex cosine.
            const Complex sm = std::sqrt(1.0 - cm * cm);
            // At the centre sample of an odd grid atan2(0, 0) is 0, so there cp = 1 and sp = 0.
            const double phi = std::atan2(y, x);
            const double cp = std::cos(phi);
            const double sp = std::sin(phi);
            // Rows are field x/y and columns are dipole x/y/z. Rows 0 and 1 share the off-diagonal
            // cp·sp·(Tp·cm - Ts), so the first two columns form a symmetric 2 x 2 block.
            BasePupilMatrix(i, j, 0, 0) = cp * cp * Tp * cm + sp * sp * Ts;
            BasePupilMatrix(i, j, 0, 1) = cp * sp * (Tp * cm - Ts);
            BasePupilMatrix(i, j, 0, 2) = -cp * Tp * sm;
            BasePupilMatrix(i, j, 1, 0) = cp * sp * (Tp * cm - Ts);
            BasePupilMatrix(i, j, 1, 1) = sp * sp * Tp * cm + cp * cp * Ts;
            BasePupilMatrix(i, j, 1, 2) = -sp * Tp * sm;

            // Zero outside the aperture, which also makes every aberrated pupil-matrix entry zero
            // there.
            Amplitude(i, j) = Aperture(i, j) * std::sqrt(ci) / (n_m * cm);
        }
}

void calculate_wave_vector(const PupilParams& params, ViewND<const double, 2> XPupil, ViewND<const double, 2> YPupil,
                           ViewND<const Complex, 2> CosThetaImm, ViewND<const Complex, 2> CosThetaMed,
                           ViewND<Complex, 3> WaveVector, ViewND<Complex, 2> WaveVectorZImm)
{
    // At the pupil edge, x = 1, the transverse component is 2π NA / λ. The z components carry the
    // complex cosines, so beyond the critical angle they are imaginary.
    const double k_transverse = params.NA * two_pi / params.Lambda;
    const double k_medium = params.RefMed * two_pi / params.Lambda;
    const double k_immersion = params.RefImm * two_pi / params.Lambda;
    for (int i = 0; i < XPupil.size(0); ++i)
        for (int j = 0; j < XPupil.size(1); ++j) {
            WaveVector(i, j, 0) = Complex(k_transverse * XPupil(i, j), 0.0);
            WaveVector(i, j, 1) = Complex(k_transverse * YPupil(i, j), 0.0);
            WaveVector(i, j, 2) = k_medium * CosThetaMed(i, j);
            WaveVectorZImm(i, j) = k_immersion * CosThetaImm(i, j);
        }
}

PupilMatrix::PupilMatrix(const PupilParams& params, int32_t naberr)
{
    // Checked first, so a bad count or order throws before any member is assigned or resized.
    check_aberration_orders(params, naberr);
    Params = params;
    NAberr = naberr;
    const int N = params.NPupil;
    // Counted before any of the arrays below is allocated.
    require_pupil_grid_size(N);
    XPupil.resize(shape(N, N));
    YPupil.resize(shape(N, N));
    Aperture.resize(shape(N, N));
    AllZernikes.resize(shape(N, N, naberr));
    NormalizedZernikes.resize(shape(N, N, naberr));
    BasePupilMatrix.resize(shape(N, N, 2, 3));
    Amplitude.resize(shape(N, N));
    CosThetaImm.resize(shape(N, N));
    CosThetaImmNom.resize(shape(N, N));
    CosThetaMed.resize(shape(N, N));
    CosThetaCov.resize(shape(N, N));
    WaveVector.resize(shape(N, N, 3));
    WaveVectorZImm.resize(shape(N, N));
    AberratedPupilMatrix.resize(shape(N, N, 2, 3));
    DoeZoneFun.resize(shape(N, N));

    // The order matters: the Zernike and zone steps read the grid, the Fresnel step reads the
    // aperture, and the wave vectors read the cosines it writes.
    get_xy_pupil(N, XPupil.view(), YPupil.view(), Aperture.view());
    get_zernike_functions(Params, NAberr, XPupil, YPupil, AllZernikes);
    normalize_zernike_functions(Params, NAberr, AllZernikes, NormalizedZernikes);
    DoeZoneFun = calculate_zonefun(Params, XPupil, YPupil);
    calculate_fresnel_coefficients(Params, XPupil.view(), YPupil.view(), Aperture.view(), CosThetaCov.view(),
                                   CosThetaImm.view(), CosThetaImmNom.view(), CosThetaMed.view(),
                                   BasePupilMatrix.view(), Amplitude.view());
    calculate_wave_vector(Params, XPupil.view(), YPupil.view(), CosThetaImm.view(), CosThetaMed.view(),
                          WaveVector.view(), WaveVectorZImm.view());
    // Zero coefficients still apply any vortex phase and fill AberratedPupilMatrix and
    // NormalizationMatrix. The array holds MaxNaberr entries, which the check above makes at least
    // NAberr.
    const std::array<double, FitParams::MaxNaberr> zeros{};
    update_aberrations(zeros.data());
}

void PupilMatrix::update_aberrations(const double* coefficients)
{
    const int N = XPupil.size(0);
    const int M = XPupil.size(1);
    // coefficients must hold NAberr values. The resize keeps the N x M x 2 x 3 shape that the base
    // matrix has.
    AberratedPupilMatrix.resize(shape(N, M, 2, 3));
    const int points = N * M;
    const int naberr = NAberr;
    const double k0 = two_pi / Params.Lambda;
    const bool vortex = Params.DoeType == DoeTypeEnum::vortex;
    const double depth = Params.DoePhaseDepth;

    // The flat indexing follows row-major order with the last index fastest. Point p is i·M + j,
    // its modes sit at p·naberr + k, and each pupil matrix takes six complex values (12 doubles)
    // per point, stored as (real, imaginary).
    const double* zernikes = NormalizedZernikes.data();
    const double* zone = DoeZoneFun.data();
    const double* aperture = Aperture.data();
    const double* amplitude = reinterpret_cast<const double*>(Amplitude.data());
    const double* base = reinterpret_cast<const double*>(BasePupilMatrix.data());
    double* aberrated = reinterpret_cast<double*>(AberratedPupilMatrix.data());

    double sums[3][3] = {};
    for (int p = 0; p < points; ++p) {
        double W = 0.0;
        // W is the wavefront in the coefficients' unit, so k0·W is the phase in radians.
        for (int k = 0; k < naberr; ++k) W = std::fma(zernikes[p * naberr + k], coefficients[k], W);
        if (vortex) {
            // Only the fractional part: a zone value of exactly 1 adds no phase.
            const double v = zone[p];
            W = W + (v - std::floor(v)) * depth;
        }
        // Multiplying by the aperture leaves the phase at 0 outside it, where Amplitude is already
        // 0.
        const double phase = k0 * aperture[p] * W;
        const double er = std::cos(phase);
        const double ei = std::sin(phase);
        // f = e * Amplitude, then every element of the base matrix times f; products written
        // out (finite values round exactly as the complex operators do).
        const double ar = amplitude[2 * p];
        const double ai = amplitude[2 * p + 1];
        const double fr = er * ar - ei * ai;
        const double fi = er * ai + ei * ar;
        const double* b = base + 12 * p;
        double* P = aberrated + 12 * p;
        for (int e = 0; e < 6; ++e) {
            const double br = b[2 * e];
            const double bi = b[2 * e + 1];
            P[2 * e] = br * fr - bi * fi;
            P[2 * e + 1] = br * fi + bi * fr;
        }
        // sums[k][l] accumulates Re(P_rk · conj(P_rl)) over both field rows and all points.
        // NormalizationMatrix is therefore real and symmetric, with sums of |P|² on its diagonal.
        for (int r = 0; r < 2; ++r) {
            const double* row = P + 6 * r;
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 3; ++l)
                    sums[k][l] += row[2 * k] * row[2 * l] + row[2 * k + 1] * row[2 * l + 1];
        }
    }
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) NormalizationMatrix[k][l] = sums[k][l];
}

void PupilMatrix::compute_normalization(double pola, double azim, double& free_normalization,
                                        double& fixed_normalization) const
{
    // The angle derivatives are discarded; both normalisations come out the same as from the full
    // overload.
    NormalizationDerivatives unused;
    compute_normalization(pola, azim, free_normalization, fixed_normalization, unused);
}

void PupilMatrix::compute_normalization(double pola, double azim, double& free_normalization,
                                        double& fixed_normalization,
                                        NormalizationDerivatives& fixed_derivatives) const
{
    // Pupil spacing in spatial frequency: the grid spans 2 NA / λ over NPupil cells. S is that
    // cell area over the pixel area.
    const double cell = (2 * Params.NA / Params.Lambda) / Params.NPupil;
    const double S = cell * cell / (Params.PixelSizeX * Params.PixelSizeY);
    free_normalization =
        S * (NormalizationMatrix[0][0] + NormalizationMatrix[1][1] + NormalizationMatrix[2][2]) / 3;
    const double sin_pola = std::sin(pola), cos_pola = std::cos(pola);
    const double sin_azim = std::sin(azim), cos_azim = std::cos(azim);
    // Unit dipole vector and its angle derivatives. For example, pola = 0 gives d = (0, 0, 1), so
    // fixed_normalization = S·N[2][2] and the azimuth derivative is 0.
    const double d[3] = {sin_pola * cos_azim, sin_pola * sin_azim, cos_pola};
    const double d_pola[3] = {cos_pola * cos_azim, cos_pola * sin_azim, -sin_pola};
    const double d_azim[3] = {-sin_pola * sin_azim, sin_pola * cos_azim, 0.0};
    double sum = 0.0;
    double sum_pola = 0.0;
    double sum_azim = 0.0;
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) {
            sum += d[k] * NormalizationMatrix[k][l] * d[l];
            // The matrix is symmetric: the derivative of d N d is 2 d' N d.
            sum_pola += d_pola[k] * NormalizationMatrix[k][l] * d[l];
            sum_azim += d_azim[k] * NormalizationMatrix[k][l] * d[l];
        }
    fixed_normalization = S * sum;
    fixed_derivatives.pola = 2 * S * sum_pola;
    fixed_derivatives.azim = 2 * S * sum_azim;
}
