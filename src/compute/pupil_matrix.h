#pragma once
// The pupil-plane quantities of one optical configuration: grid and aperture, Zernike basis,
// ray-angle cosines in the four media, Fresnel transmission, the 2 x 3 pupil matrix, wave
// vectors, the phase-plate zone function and, for the current aberration coefficients, the
// aberrated pupil matrix with its normalisation sums.
//
// Grid point (i, j) of N = NPupil per side has x = 2i/N + (1/N - 1), y = 2j/N + (1/N - 1).
// The last two indices of the pupil matrices are (field component x/y, dipole component x/y/z).

#include <complex>
#include <cstdint>

#include "Parameters.h"
#include "array/container.h"

// Derivatives of a dipole normalisation with respect to the dipole's polar angle and azimuth.
struct NormalizationDerivatives {
    double pola = 0.0;
    double azim = 0.0;
};

class PupilMatrix {
public:
    using Complex = std::complex<double>;

    // Refuses, before anything is allocated, an aberration count outside
    // 0 ... FitParams::MaxNaberr and the first naberr rows of AberrationOrders that
    // check_zernike_order refuses.
    PupilMatrix(const PupilParams& params, int32_t naberr);

    // Coefficients (nm) of the NAberr modes, in the order of AberrationOrders.
    void update_aberrations(const double* coefficients);

    // Free- and fixed-dipole normalisations for a dipole of polar angle pola and azimuth azim.
    void compute_normalization(double pola, double azim, double& free_normalization,
                               double& fixed_normalization) const;
    // The same, with the angle derivatives of the fixed-dipole normalisation (the free one
    // does not depend on the angles).
    void compute_normalization(double pola, double azim, double& free_normalization, double& fixed_normalization,
                               NormalizationDerivatives& fixed_derivatives) const;

    PupilParams Params;
    int32_t NAberr = 0;
    ArrayND<double, 2> XPupil;
    ArrayND<double, 2> YPupil;
    ArrayND<double, 2> Aperture;
    ArrayND<double, 3> AllZernikes;
    ArrayND<double, 3> NormalizedZernikes;
    ArrayND<Complex, 4> BasePupilMatrix;
    ArrayND<Complex, 2> Amplitude;
    ArrayND<Complex, 2> CosThetaImm;
    ArrayND<Complex, 2> CosThetaImmNom;
    ArrayND<Complex, 2> CosThetaMed;
    ArrayND<Complex, 2> CosThetaCov;
    ArrayND<Complex, 3> WaveVector;
    ArrayND<Complex, 2> WaveVectorZImm;
    ArrayND<Complex, 4> AberratedPupilMatrix;
    ArrayND<double, 2> DoeZoneFun;
    double NormalizationMatrix[3][3] = {};
};

// Refuses a Zernike order (n, m) that is not finite or, truncated toward zero, lies outside
// 0 <= |m| <= n < npupil: the radial orders that a pupil grid of npupil samples per side can
// represent.
void check_zernike_order(double n, double m, int32_t npupil);

// Refuses a pupil grid of npupil samples per side whose pupil matrix no array holds.
void require_pupil_grid_size(int32_t npupil);

// x, y and the aperture (1 where x^2 + y^2 < 1) of the N x N grid.
void get_xy_pupil(int32_t N, ViewND<double, 2> XPupil, ViewND<double, 2> YPupil, ViewND<double, 2> Aperture);

// Unnormalised Zernike functions of the first naberr orders over the whole grid, from
// recurrences of the radial polynomials.
void get_zernike_functions(const PupilParams& params, int32_t naberr, const ArrayND<double, 2>& XPupil,
                           const ArrayND<double, 2>& YPupil, ArrayND<double, 3>& AllZernikes);

// Each mode times sqrt(2 (n + 1)), or sqrt(n + 1) for m = 0.
void normalize_zernike_functions(const PupilParams& params, int32_t naberr, const ArrayND<double, 3>& AllZernikes,
                                 ArrayND<double, 3>& NormalizedZernikes);

// Zone function of a vortex phase plate in [0, 1], zeros without one.
ArrayND<double, 2> calculate_zonefun(const PupilParams& params, const ArrayND<double, 2>& XPupil,
                                     const ArrayND<double, 2>& YPupil);

// The four cosines, the base pupil matrix and the amplitude (apodisation times aperture).
void calculate_fresnel_coefficients(const PupilParams& params, ViewND<const double, 2> XPupil,
                                    ViewND<const double, 2> YPupil, ViewND<const double, 2> Aperture,
                                    ViewND<std::complex<double>, 2> CosThetaCov,
                                    ViewND<std::complex<double>, 2> CosThetaImm,
                                    ViewND<std::complex<double>, 2> CosThetaImmNom,
                                    ViewND<std::complex<double>, 2> CosThetaMed,
                                    ViewND<std::complex<double>, 4> BasePupilMatrix,
                                    ViewND<std::complex<double>, 2> Amplitude);

// (kx, ky, kz in the medium) and kz in the immersion fluid, rad/nm.
void calculate_wave_vector(const PupilParams& params, ViewND<const double, 2> XPupil, ViewND<const double, 2> YPupil,
                           ViewND<const std::complex<double>, 2> CosThetaImm,
                           ViewND<const std::complex<double>, 2> CosThetaMed,
                           ViewND<std::complex<double>, 3> WaveVector,
                           ViewND<std::complex<double>, 2> WaveVectorZImm);
