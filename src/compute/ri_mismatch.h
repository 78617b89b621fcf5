#pragma once
// Where the focus lies when the indices of immersion fluid and sample differ from the design,
// for an emitter at the imaging depth Depth and an objective of working distance Fwd.
// Each routine returns {focus position, Fwd, -Depth}, all in nm.

#include <array>
#include <complex>
#include <cstddef>

#include "Parameters.h"
#include "array/container.h"

// Closed form: the axial position that minimises the pupil variance of the defocus wavefront.
std::array<double, 3> getRIMismatchPars(const PupilParams& params);

// The focus is the main (highest) peak of the on-axis intensity of the given pupil. Scans 15
// positions within +-250 nm of the nominal focus, takes the on-axis intensity at each and fits
// a parabola around the brightest. When the brightest is the first or the last position, the
// scan moves to centre on it, up to saf_detail::max_scan_moves times; a scan that has not
// settled by then gives a NaN focus. A coarse pass over a bracket around the nominal focus
// (saf_detail::bracket_per_depth times the depth plus saf_detail::bracket_margin either side)
// finds the highest peak; where the scan settled elsewhere, or not at all, it is taken again
// centred on that peak. A vertex more than saf_detail::vertex_tolerance from the peak (a
// lopsided peak deep in the sample) gives way to the peak itself.
// Pupil is (N, N, 2, 3), the other arrays (N, N) with N = NPupil; XPupil and YPupil are not
// read. Mask multiplies the defocus wavefront point by point. CosThetaMed is the pupil's medium
// cosine; the depth term takes its conjugate, so light beyond the critical angle decays into
// the medium.
std::array<double, 3> GetSafFocus(const PupilParams& params, const ArrayND<std::complex<double>, 4>& Pupil,
                                  const ArrayND<std::complex<double>, 2>& Amplitude,
                                  const ArrayND<std::complex<double>, 2>& Wavefront,
                                  const ArrayND<double, 2>& XPupil, const ArrayND<double, 2>& YPupil,
                                  ArrayND<std::complex<double>, 2> CosThetaMed,
                                  ArrayND<std::complex<double>, 2> CosThetaImm,
                                  ArrayND<std::complex<double>, 2> CosThetaImmNom,
                                  ArrayND<std::complex<double>, 2> Mask);

// The same scan, moving and settling on the highest peak in the same way, with 101 positions
// over 1.5 ZSpread, for the unaberrated pupil built from the parameters. A ZSpread of zero span
// gives a NaN focus: equal positions have no parabola.
std::array<double, 3> setSAF(const PupilParams& params);

namespace saf_detail {

// The nominal focus misses the brightest point by about a fifth of the depth (0.15 Depth at
// 4 um, 0.23 at 30 um for oil into water). 32 moves take the 15-point scan 8 um past its ends,
// as far as the brightest point of emitters some 35 um deep, and the default 101-point scan six
// times as far. A scan still at an end after that follows an intensity that never peaks, or
// swings between its ends.
inline constexpr int max_scan_moves = 32;

// The highest peak lies up to a third of the depth shallower than the nominal focus (air and
// water objectives into water or glycerol, 0 to 30 um deep); the bracket holds half the depth
// either side, and 2 um for the defocus of a shallow emitter's peak.
inline constexpr double bracket_per_depth = 0.5;
inline constexpr double bracket_margin = 2000.0;
// The coarse pass samples every eighth of Lambda over the spread of the pupil's axial
// wave-number indices, but never more than this many steps over the bracket.
inline constexpr int max_coarse_steps = 4096;
// Sampled maxima within 0.9 of the brightest refined to find the highest, at most this many.
inline constexpr std::size_t max_refined_peaks = 8;
// The parabola's vertex is the focus where it lies this close (nm) to the peak, else the peak.
// Within it a scan that settled on the highest peak keeps its result to the bit.
inline constexpr double vertex_tolerance = 5.0;

// Least-squares coefficients {c0, c1, c2} of merit ~ c0 + c1 d + c2 d^2 over five points,
// from the normal equations; shared by both scans and exposed for tests.
std::array<double, 3> fit_parabola(const std::array<double, 5>& d, const std::array<double, 5>& merit);

} // namespace saf_detail
