#pragma once
// From the pupil model (or an OTF) of one spot to its PSF, the expected counts and their
// derivatives, and the Poisson log-likelihood with its gradient and Hessian.
//
// PSF derivatives (last axis of PsfDer, extent num_parameters()) follow theta without photons
// and background: x, y, [z], [azim], [pola], [diffusion], [fitted aberrations]; the last two
// entries are unused. Field-matrix derivatives (fourth axis of FieldMatrixDer) are x, y, [z],
// then one per fitted aberration coefficient.

#include <complex>
#include <limits>

#include "Parameters.h"
#include "array/container.h"
#include "compute/czt.h"
#include "compute/pupil_matrix.h"

namespace compute {

// Image-plane field matrix (Mx, My, K, 2, 3) of the spot and its derivatives
// (Mx, My, K, numders, 2, 3), through the plan from the pupil grid to the fit window.
// with_aberrations selects the z-stack phase convention of models with fitted aberrations.
void GetFieldMatrixDerivatives(const FitParams& AllParams, const SpotParameters& spot, CztPlan& plan,
                               ViewND<const std::complex<double>, 4> PupilMatrix,
                               ViewND<const std::complex<double>, 3> WaveVector,
                               ViewND<const std::complex<double>, 2> WaveVectorZImm,
                               ViewND<const double, 3> AllZernikes, ViewND<std::complex<double>, 5> FieldMatrix,
                               ViewND<std::complex<double>, 6> FieldMatrixDer, bool with_aberrations);

// PSF (Mx, My, K) and PSF derivatives (Mx, My, K, num_parameters()) of a free, fixed or
// partly diffusing dipole, according to DipoleType. The angle derivatives include those of the
// fixed-dipole normalisation.
void GetPsfDerivatives(const FitParams& AllParams, const SpotParameters& spot, double free_normalization,
                       double fixed_normalization, NormalizationDerivatives fixed_derivatives,
                       ViewND<const std::complex<double>, 5> FieldMatrix,
                       ViewND<const std::complex<double>, 6> FieldMatrixDer, ViewND<double, 3> Psf,
                       ViewND<double, 4> PsfDer);

// Freely rotating dipole; the angle and diffusion derivatives are 0.
void GetFreePsfDerivatives(FitModelEnum fitmodel, double free_normalization,
                           ViewND<const std::complex<double>, 5> FieldMatrix,
                           ViewND<const std::complex<double>, 6> FieldMatrixDer, ViewND<double, 3> Psf,
                           ViewND<double, 4> PsfDer);

// Dipole fixed at (azim, pola); the angle derivatives are those of the field over the
// normalisation and of the normalisation itself. The configuration is not read.
void GetFixedPsfDerivatives(const FitParams& AllParams, double azim, double pola, FitModelEnum fitmodel,
                            double fixed_normalization, NormalizationDerivatives fixed_derivatives,
                            ViewND<const std::complex<double>, 5> FieldMatrix,
                            ViewND<const std::complex<double>, 6> FieldMatrixDer, ViewND<double, 3> Psf,
                            ViewND<double, 4> PsfDer);

// Whether the expected counts below are defined for the model under the excitation: the
// pairs that PSFtoMu serves (the Fitter refuses the others when it is built).
bool excitation_serves(const FitModelEnum& model, ExcitationEnum excitation);

// Whether PSFfromOTF models the fit model: those without fitted angles, diffusion or
// aberrations (the Fitter refuses FlagOTF with the others when it is built).
bool otf_serves(const FitModelEnum& model);

// Extents (Notfx, Notfy, planes) of one OTF: a model without z reads a single plane whatever
// Notfz holds.
fixed_vector<int, 3> otf_extents(const FitParams& AllParams);

// Expected counts photons * Psf + background and their derivatives in theta order. Throws
// "unknown fit model" for a model the excitation mode does not accept.
void PSFtoMu(const FitParams& AllParams, const SpotParameters& spot, ViewND<const double, 3> Psf,
             ViewND<const double, 4> PsfDer, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta);

// PSF and derivatives (slice 0) from a three-dimensional OTF of otf_extents() evaluated at
// the spot's position, through the plan from the frequency grid to the fit window. Models
// xy, xyz and their constant-aberration forms only.
void PSFfromOTF(const FitParams& AllParams, const SpotParameters& spot, CztPlan& plan,
                ViewND<const std::complex<double>, 3> OTF, ViewND<double, 3> Psf, ViewND<double, 4> PsfDer);

// The count d as the likelihood and the merit offset take it: d + Varfit is the Poisson count
// of the shifted data, and a negative one would turn the Newton step away from the maximum, so a
// pixel below -Varfit enters as -Varfit. Any other d is returned as it is, and so are -inf and
// NaN: a broken pixel, which leaves its spot without a finite merit and so flagged.
inline double clamped_count(double d, double Varfit)
{
    return d < -Varfit && d > -std::numeric_limits<double>::infinity() ? -Varfit : d;
}

// Poisson log-likelihood sum((d + Varfit) log(m + Varfit) - (m + Varfit)) of the spot's
// counts under mu, a negative m replaced by 1000 * DBL_EPSILON and d by clamped_count.
double Likelihood(ViewND<const double, 3> OneSpot, ViewND<const double, 3> mu, const FitParams& AllParams);

// Gradient (numparams) and Hessian (numparams, numparams) of the log-likelihood with respect
// to the fitted parameters, with the counts as Likelihood takes them; both are overwritten.
void ComputeThetaDerivate(ViewND<const double, 3> OneSpot, ViewND<const double, 3> mu,
                          ViewND<const double, 4> dmudtheta, double Varfit, ViewND<double, 1> gradient,
                          ViewND<double, 2> Hessian);

} // namespace compute
