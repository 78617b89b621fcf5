/*
 * Sets the box limits and fallback values of a fit's parameter vector theta, takes one damped
 * Newton step inside them, and adds a data-only constant to merit values. ThetaLimits must run
 * first: it fills thetamin, thetamax and retry from thetainit, and ThetaUpdate reads all three.
 * ThetaUpdate damps the Hessian, solves for the step, and wraps the angles into range. Any entry
 * still out of bounds is then replaced by its retry value. AddMeritOffset is independent of the
 * other two and only shifts every merit by one sum over the spot.
 */
#include "compute/theta.h"

#include <cmath>
#include <new>

#include <Eigen/Dense>

#include "compute/psf.h"

namespace compute {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;

// Indices of the optional theta entries of a model.
struct ThetaLayout {
    int photons;
    int background;
    int azimuth;
    int polar;
    int diffusion;
    int aberrations;

    explicit ThetaLayout(const FitModelEnum& model)
    {
        const int z = model.has(FitModelEnum::HAS_Z);
        const int azim = model.has(FitModelEnum::HAS_AZIM);
        const int pola = model.has(FitModelEnum::HAS_POLA);
        const int diff = model.has(FitModelEnum::HAS_DIFFUSION);
        photons = 2 + z;
        background = 3 + z;
        azimuth = 4 + z;
        polar = azimuth + azim;
        diffusion = polar + pola;
        aberrations = diffusion + diff;
    }
};

// The azimuth reduced to [0, 2pi).
double wrap_azimuth(double azimuth)
{
    // Subtracts the whole turns counted by trunc_to_int32, then adds one turn to a negative
    // remainder; 7 becomes 7 - 2pi = 0.717.
    double a = azimuth - two_pi * trunc_to_int32(azimuth / two_pi);
    if (a < 0) a = a + two_pi;
    return a;
}

// The remainder keeps the sign of its input (4 gives 4 - pi = 0.858, -1 stays -1), so the caller
// decides whether to shift negatives.
double fold_polar(double polar) { return polar - pi * trunc_to_int32(polar / pi); }

} // namespace

void ThetaLimits(const FitParams& params, ViewND<const double, 1> thetainit, ViewND<double, 1> thetamin,
                 ViewND<double, 1> thetamax, ViewND<double, 1> retry)
{
    const FitModelEnum& model = params.FitModel;
    const int ThetaSize = model.theta_size();
    KORVANE_CHECK(thetainit.size(0) >= ThetaSize && thetamin.size(0) >= ThetaSize &&
                  thetamax.size(0) >= ThetaSize && retry.size(0) >= ThetaSize);
    const ThetaLayout layout(model);
    const double Mx = params.Mx;
    const double My = params.My;

    // Lateral limits are half the region's width and height either side of zero, in the units of
    // PixelSizeX and PixelSizeY.
    const double half_width = (Mx * params.PixelSizeX) * 0.5;
    const double half_height = (My * params.PixelSizeY) * 0.5;
    thetamin(0) = -half_width;
    thetamax(0) = half_width;
    thetamin(1) = -half_height;
    thetamax(1) = half_height;

    if (model.has(FitModelEnum::HAS_Z)) {
        double zmin = params.ZSpread[0];
        double zmax = params.ZSpread[1];
        if (model.has(FitModelEnum::HAS_ABERR)) {
            // Aberrations and z trade off against each other, so z gets room beyond the range.
            const double margin = 0.5 * (params.ZSpread[1] - params.ZSpread[0]);
            zmin = params.ZSpread[0] - margin;
            zmax = params.ZSpread[1] + margin;
        }
        thetamin(2) = zmin;
        thetamax(2) = zmax;
    }

    const double photons = thetainit(layout.photons);
    const double background = thetainit(layout.background);
    // Photons may range from a tenth to twice the initial value.
    thetamin(layout.photons) = photons / 10;
    thetamax(layout.photons) = photons + photons;
    thetamin(layout.background) = background / 10;
    const double background_floor = ((photons / Mx) / My) * 0.5;
    // The background ceiling is twice its start, or half the mean photons per pixel if that is
    // larger. With 2000 photons on 10 x 10 pixels the floor is 10, so a start of 3 gets a ceiling
    // of 10.
    thetamax(layout.background) = 2 * background > background_floor ? 2 * background : background_floor;

    if (model.has(FitModelEnum::HAS_AZIM)) {
        thetamin(layout.azimuth) = 0;
        thetamax(layout.azimuth) = two_pi;
    }
    if (model.has(FitModelEnum::HAS_POLA)) {
        thetamin(layout.polar) = 0;
        thetamax(layout.polar) = pi;
    }
    if (model.has(FitModelEnum::HAS_DIFFUSION)) {
        thetamin(layout.diffusion) = 0;
        thetamax(layout.diffusion) = 1;
    }
    if (model.has(FitModelEnum::HAS_ABERR)) {
        for (int j = layout.aberrations; j < layout.aberrations + model.naberr; ++j) {
            // Each fitted aberration may move a quarter wavelength either way.
            thetamin(j) = -0.25 * params.Lambda;
            thetamax(j) = 0.25 * params.Lambda;
        }
    } else if (model.has(FitModelEnum::HAS_CONST_ABERR)) {
        for (int j = layout.aberrations; j < layout.aberrations + model.naberr; ++j) {
            // Constant aberrations are pinned to their initial values, so min, max and retry all
            // equal thetainit.
            thetamin(j) = thetainit(j);
            thetamax(j) = thetainit(j);
        }
    }

    // Retry is the midpoint of each box, which ThetaUpdate substitutes for any value that leaves
    // it.
    for (int j = 0; j < ThetaSize; ++j) retry(j) = (thetamax(j) + thetamin(j)) * 0.5;
}

bool ThetaUpdate(const FitParams& params, ViewND<const double, 1> theta, ViewND<const double, 1> thetamax,
                 ViewND<const double, 1> thetamin, ViewND<const double, 1> retry,
                 ViewND<const double, 1> gradient, ViewND<const double, 2> Hessian, const double& alambda,
                 ViewND<double, 1> thetanew)
{
    const FitModelEnum& model = params.FitModel;
    const int NumParams = model.num_parameters();
    if (model.has(FitModelEnum::HAS_ABERR)) KORVANE_CHECK(NumParams != 0);
    // A negative count is reported before any Eigen matrix of that size is allocated.
    if (NumParams < 0) throw std::bad_alloc();
    KORVANE_CHECK(Hessian.shape() == shape(NumParams, NumParams));
    KORVANE_CHECK(gradient.size(0) == NumParams);
    const int ThetaSize = theta.size(0);
    KORVANE_CHECK(ThetaSize >= NumParams && thetanew.size(0) >= ThetaSize && thetamin.size(0) >= ThetaSize &&
                  thetamax.size(0) >= ThetaSize && retry.size(0) >= ThetaSize);

    Eigen::MatrixXd damped = Eigen::MatrixXd::Zero(NumParams, NumParams);
    for (int i = 0; i < Hessian.size(0); ++i)
        for (int j = 0; j < Hessian.size(0); ++j) damped(i, j) = Hessian(i, j);
    // Marquardt scaling: each diagonal entry becomes h(1 + alambda), so a larger alambda shortens
    // the step.
    for (int i = 0; i < Hessian.size(0); ++i) damped(i, i) = std::fma(alambda, damped(i, i), damped(i, i));

    // The gradient is contiguous by contract.
    Eigen::VectorXd rhs(gradient.size(0));
    for (int i = 0; i < gradient.size(0); ++i) rhs(i) = gradient.data()[i];

    // A singular or indefinite matrix gets the minimum-norm least-squares step.
    const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> decomposition(damped);
    const Eigen::VectorXd solution = decomposition.solve(rhs);

    // Only the first NumParams entries are written. Later entries keep what thetanew held and only
    // meet the range check below.
    for (int i = 0; i < NumParams; ++i) thetanew(i) = theta(i) + (-solution(i));

    const ThetaLayout layout(model);
    const int A = layout.azimuth;
    const int Q = layout.polar;
    const int D = layout.diffusion;
    if (model.has(FitModelEnum::HAS_AZIM_POLA)) {
        // An azimuth leaving its range takes the polar angle to its mirror image pi - polar.
        const bool has_z = model.has(FitModelEnum::HAS_Z);
        // A step that leaves the azimuth range is brought back by one turn: 2pi with z, pi
        // without.
        const double turn = has_z ? two_pi : pi;
        if (thetanew(A) > thetamax(A)) {
            thetanew(A) = thetanew(A) - turn;
            thetanew(Q) = pi - thetanew(Q);
        } else if (thetamin(A) > thetanew(A)) {
            thetanew(A) = thetanew(A) + turn;
            thetanew(Q) = pi - thetanew(Q);
        }
        double polar = fold_polar(thetanew(Q));
        // Without z, a negative folded polar angle is shifted up by pi, into [0, pi).
        if (!has_z && polar < 0) polar = polar + pi;
        thetanew(Q) = polar;
        if (has_z && model.has(FitModelEnum::HAS_DIFFUSION)) {
            if (thetanew(D) > thetamax(D)) thetanew(D) = thetamax(D) - thetanew(D);
            else if (thetamin(D) > thetanew(D)) thetanew(D) = thetamin(D) - thetanew(D);
        }
        thetanew(A) = wrap_azimuth(thetanew(A));
    } else if (model.has(FitModelEnum::HAS_AZIM)) {
        thetanew(A) = wrap_azimuth(thetanew(A));
    }

    // Strict comparisons: a value on a limit stays, and so does NaN.
    for (int i = 0; i < ThetaSize; ++i)
        if (thetanew(i) > thetamax(i) || thetamin(i) > thetanew(i)) thetanew(i) = retry(i);
    return true;
}

void AddMeritOffset(const FitParams& params, ViewND<double, 1> merit, ViewND<const double, 3> OneSpot)
{
    const int Mx = params.Mx;
    const int My = params.My;
    const int K = params.Mz;
    KORVANE_CHECK(OneSpot.shape() == shape(Mx, My, K));

    // One sum over every pixel and focal plane of the spot, independent of the parameters.
    double offset = 0;
    for (int i = 0; i < Mx; ++i)
        for (int j = 0; j < My; ++j)
            for (int k = 0; k < K; ++k) {
                // ln Gamma(x) = ln((d + Varfit)!) by the six-term Lanczos series, d as the
                // likelihood takes it.
                const double x = (1 + clamped_count(OneSpot(i, j, k), params.Varfit)) + params.Varfit;
                const double t = std::fma(x + 0.5, std::log(x + 5.5), -(x + 5.5));
                const double s = 1.000000000190015 + 76.18009172947146 / (x + 1) - 86.50532032941678 / (x + 2) +
                                 24.01409824083091 / (x + 3) - 1.231739572450155 / (x + 4) +
                                 0.001208650973866618 / (x + 5) - 5.395239384953e-06 / (x + 6);
                // g is ln Gamma(x): the log of the series times sqrt(2pi) over x, plus t.
                const double g = std::log(s * 2.5066282746310007 / x) + t;
                offset = offset - g;
            }

    // The same constant goes into every merit entry, so differences between merits are unchanged.
    for (int m = 0; m < merit.size(0); ++m) merit(m) = merit(m) + offset;
}

} // namespace compute
