#pragma once
// Starting values of one spot (centroid and phasor methods) and the helpers they share.

#include <algorithm>
#include <vector>

#include "Parameters.h"

class Estimator;

namespace compute {

// Median of n values, sorted in a copy; the mean of the middle two when n is even.
inline double findMedian(const double* values, int n)
{
    KORVANE_CHECK(n != 0);
    std::vector<double> sorted(values, values + n);
    std::sort(sorted.begin(), sorted.end());
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[(n - 1) / 2] + sorted[n / 2]) * 0.5;
}

// Starting values by the method that AllParams.initialization names. The phasor method
// evaluates its reference PSF with model, which must have been built from AllParams, or with
// a temporary Estimator when model is null.
void InitialValues(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<double, 1> theta,
                   Estimator* model = nullptr);

// Moments of the background-subtracted image.
void InitialValuesCentroid(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<double, 1> theta);

// Whether the phasor method serves the configuration: its reference PSF is that of an isotropic
// emitter without a phase plate, so DoeType none and the models xy, xyz and their
// constaberrations forms (the Fitter refuses the others when it is built).
bool phasor_serves(const FitParams& AllParams);

// Phases of the first Fourier coefficients, then a weighted least-squares fit of photons and
// background to the model PSF (from model, see InitialValues).
void InitialValuesPhasor(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<double, 1> theta,
                         Estimator* model = nullptr);

// Centroid variant for models with aberration coefficients; those start at 0.
void InitialValues_aberr(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<double, 1> theta);

// Pixel-centre coordinates (nm) relative to the window centre, shape (Mx, My).
void getImageXY(const FitParams& AllParams, ViewND<double, 2> XImage, ViewND<double, 2> YImage);

// Adds the spot's two-dimensional image into fxy: the middle slice for z-stack excitation,
// the sum of all slices otherwise.
void getSpotFxy(ViewND<const double, 3> OneSpot, ExcitationEnum excitation, ViewND<double, 2> fxy);

// Median of the border pixels, at least 1.
double getBorderBackground(ViewND<const double, 2> image);

// Phasor estimate of x, y (and z from astigmatism) written into theta.
void getPhasorThetaStart(const FitParams& AllParams, ViewND<const double, 3> OneSpot, ViewND<const double, 2> fxy,
                         ViewND<double, 1> theta);

} // namespace compute
