/*
 * Builds a vectorial point-spread-function model, its expected pixel counts and the merit of a
 * fit, with derivatives throughout. GetFieldMatrixDerivatives multiplies the pupil matrix by a
 * position-dependent phase and transforms each plane with a CztPlan to image-plane field matrices
 * and their derivatives. GetPsfDerivatives turns those fields into a PSF for a free, fixed or
 * diffusing dipole. PSFtoMu scales the PSF by photons and adds background, giving mu and
 * dmu/dtheta. Likelihood and ComputeThetaDerivate then give the merit, its gradient and its
 * Hessian. PSFfromOTF is a second route to the PSF for the xy and xyz families: it shifts an OTF
 * in frequency and then transforms it.
 */
#include "compute/psf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "compute/simd.h"

using Complex = std::complex<double>;

namespace {

constexpr double two_pi = 6.283185307179586;

// Floor of a negative expected count in the likelihood and its derivatives.
constexpr double mu_floor = 2.220446049250313e-13;

// The plain product: keeps the inner loops free of the library's NaN recovery call.
inline Complex cmul(Complex a, Complex b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// -i * a
inline Complex times_minus_i(Complex a) { return {a.imag(), -a.real()}; }

// Re(conj(a) * b)
inline double re_conj_mul(Complex a, Complex b) { return a.real() * b.real() + a.imag() * b.imag(); }

// The complex exponential; a purely imaginary argument, as inside the aperture where the wave
// vector is real, needs the sine and cosine only (exp(0) = 1 scales nothing).
inline Complex exp_of(Complex a)
{
    // A complex W has an imaginary part, which becomes the real part of -iW, so only that case
    // needs the full exponential.
    if (a.real() != 0.0) return std::exp(a);
    double sine, cosine;
    ::sincos(a.imag(), &sine, &cosine);
    return {cosine, sine};
}

// Position of field derivative d among the PSF derivatives: x, y and z keep theirs, the
// aberration entries move past the angle and diffusion entries.
struct DerivativeLayout {
    // Z, AZIM, POLA and DIFF are 0 or 1 flags. numders counts only the field derivatives: x, y, an
    // optional z and, when HAS_ABERR is set, one per aberration. Angles and diffusion do not enter
    // the field.
    int Z, AZIM, POLA, DIFF, numders;

    explicit DerivativeLayout(const FitModelEnum& fitmodel)
        : Z(fitmodel.has(FitModelEnum::HAS_Z)), AZIM(fitmodel.has(FitModelEnum::HAS_AZIM)),
          POLA(fitmodel.has(FitModelEnum::HAS_POLA)), DIFF(fitmodel.has(FitModelEnum::HAS_DIFFUSION)),
          numders(2 + Z + (fitmodel.has(FitModelEnum::HAS_ABERR) ? fitmodel.num_aberrations() : 0))
    {
    }

    // Example with Z = AZIM = POLA = 1 and DIFF = 0: derivative 3, the first aberration, lands at
    // PSF index 5. The azimuth sits at 3 and the polar angle at 4.
    int psf_index(int d) const { return d < 2 + Z ? d : d + AZIM + POLA + DIFF; }
    int azim_index() const { return 2 + Z; }
    int pola_index() const { return 2 + Z + AZIM; }
    int diffusion_index() const { return 2 + Z + AZIM + POLA; }
};

// Strided element access shared by the pixel loops.
template <class T, std::size_t N>
inline std::ptrdiff_t stride(const ViewND<T, N>& v, int axis)
{
    return v.strides()[axis];
}

// Columns [first, last) of one pupil row that hold a nonzero pupil-matrix entry.
struct PupilRowSpan {
    int first;
    int last;
};

// Beyond the aperture every entry of the pupil matrix is zero, and so are the pupil field and
// all its derivative planes there: the zero-filled temporaries already hold those values, so
// the phase and the products are computed only inside each row's span. A NaN entry counts as
// nonzero.
std::vector<PupilRowSpan> nonzero_row_spans(ViewND<const Complex, 4> PupilMatrix)
{
    const int rows = PupilMatrix.size(0);
    const int columns = PupilMatrix.size(1);
    const std::ptrdiff_t s0 = stride(PupilMatrix, 0), s1 = stride(PupilMatrix, 1), s2 = stride(PupilMatrix, 2),
                         s3 = stride(PupilMatrix, 3);
    // The bits of the twelve doubles without their sign bits: zero only for +0 and -0.
    const auto nonzero = [&](int i, int j) {
        const Complex* point = PupilMatrix.data() + i * s0 + j * s1;
        std::uint64_t bits = 0;
        for (int p = 0; p < 2; ++p)
            for (int q = 0; q < 3; ++q) {
                const Complex v = point[p * s2 + q * s3];
                // Shifting left by one drops the sign bit, so +0 and -0 leave no bit set. Any
                // other value, including a NaN or a denormal, sets at least one bit.
                bits |= (std::bit_cast<std::uint64_t>(v.real()) | std::bit_cast<std::uint64_t>(v.imag())) << 1;
            }
        return bits != 0;
    };
    std::vector<PupilRowSpan> spans(static_cast<std::size_t>(std::max(rows, 0)));
    for (int i = 0; i < rows; ++i) {
        // The span only trims zeros at the two ends of a row; zeros inside it are still computed.
        int first = 0;
        while (first < columns && !nonzero(i, first)) ++first;
        // An all-zero row ends with first == last == columns, an empty span.
        int last = columns;
        while (last > first && !nonzero(i, last - 1)) --last;
        spans[i] = {first, last};
    }
    return spans;
}

} // namespace

namespace compute {

bool excitation_serves(const FitModelEnum& model, ExcitationEnum excitation)
{
    if (excitation == ExcitationEnum::constant) {
        return model == FitModelEnum::xy || model == FitModelEnum::xyz || model == FitModelEnum::xy_azim ||
               model == FitModelEnum::xy_azim_pola || model == FitModelEnum::xyz_azim_pola ||
               model == FitModelEnum::xy_azim_diffusion || model == FitModelEnum::xy_azim_pola_diffusion ||
               model == FitModelEnum::xyz_azim_pola_diffusion || model == FitModelEnum::xy_constaberrations ||
               model == FitModelEnum::xyz_constaberrations;
    }
    if (excitation == ExcitationEnum::zstack) {
        return model == FitModelEnum::xyz || model == FitModelEnum::xyz_azim_pola_diffusion ||
               model == FitModelEnum::xyz_aberrations ||
               model == FitModelEnum::xyz_azim_pola_diffusion_aberrations ||
               model == FitModelEnum::xyz_constaberrations;
    }
    return false;
}

bool otf_serves(const FitModelEnum& model)
{
    return model == FitModelEnum::xy || model == FitModelEnum::xy_constaberrations || model == FitModelEnum::xyz ||
           model == FitModelEnum::xyz_constaberrations;
}

fixed_vector<int, 3> otf_extents(const FitParams& AllParams)
{
    const bool z = AllParams.FitModel.has(FitModelEnum::HAS_Z);
    return shape(AllParams.Notfx, AllParams.Notfy, z ? AllParams.Notfz : 1);
}

// The pupil-plane work runs in an AVX2 clone where the processor has it.
KORVANE_AVX2_CLONES void
GetFieldMatrixDerivatives(const FitParams& AllParams, const SpotParameters& spot, CztPlan& plan,
                          ViewND<const Complex, 4> PupilMatrix, ViewND<const Complex, 3> WaveVector,
                          ViewND<const Complex, 2> WaveVectorZImm, ViewND<const double, 3> AllZernikes,
                          ViewND<Complex, 5> FieldMatrix, ViewND<Complex, 6> FieldMatrixDer, bool with_aberrations)
{
    const FitModelEnum& fitmodel = AllParams.FitModel;
    const DerivativeLayout layout(fitmodel);
    const int Npupil = AllParams.NPupil;
    const int NAberr = fitmodel.num_aberrations();
    const int Mx = FieldMatrix.size(0);
    const int My = FieldMatrix.size(1);
    const int K = FieldMatrix.size(2);
    const int Z = layout.Z;
    const int numders = layout.numders;

    KORVANE_CHECK(PupilMatrix.shape() == shape(Npupil, Npupil, 2, 3));
    KORVANE_CHECK(WaveVector.shape() == shape(Npupil, Npupil, 3));
    KORVANE_CHECK(WaveVectorZImm.shape() == shape(Npupil, Npupil));
    KORVANE_CHECK(AllZernikes.shape() == shape(Npupil, Npupil, NAberr));
    KORVANE_CHECK(FieldMatrix.shape() == shape(Mx, My, K, 2, 3));
    KORVANE_CHECK(FieldMatrixDer.shape() == shape(Mx, My, K, numders, 2, 3));

    // Entries outside the spans are never written in any slice or plane, so they keep their
    // initial zeros. The transforms therefore see zeros beyond the aperture.
    ArrayND<Complex, 2> PhaseFactor(Npupil, Npupil);
    ArrayND<Complex, 2> PupilField(Npupil, Npupil);
    ArrayND<Complex, 3> PupilFieldDer(Npupil, Npupil, numders);
    const std::vector<PupilRowSpan> spans = nonzero_row_spans(PupilMatrix);

    const bool zstack = AllParams.Excitation == ExcitationEnum::zstack;
    const bool stage = AllParams.ZType == ZTypeEnum::stage;
    // Without z-stack excitation only slice 0 of FieldMatrix and FieldMatrixDer is filled,
    // whatever K is.
    const int num_slices = zstack ? K : 1;

    // z enters the phase through Kz except for a stage scan without the aberration convention;
    // its derivative plane follows the same wave vector.
    const bool z_through_medium = !stage || (zstack && with_aberrations);

    // Derivative of the pupil field per unit coefficient: i 2 pi c_m Z_m / lambda.
    const int fitted_aberrations = numders - 2 - Z;
    std::array<double, FitParams::MaxNaberr> aberration_scale{};
    for (int m = 0; m < fitted_aberrations; ++m) {
        const auto& order = AllParams.AberrationOrders.at(m);
        const double n = order[0];
        // Normalisation of the Zernike term: sqrt(n+1) for azimuthal order 0, otherwise
        // sqrt(2(n+1)). For n = 2 this is sqrt(3) at order 0 and sqrt(6) at order 2.
        const double c = order[1] == 0 ? std::sqrt(n + 1) : std::sqrt(2 * (n + 1));
        aberration_scale[m] = two_pi * c / AllParams.Lambda;
    }

    const std::ptrdiff_t wv0 = stride(WaveVector, 0), wv1 = stride(WaveVector, 1), wv2 = stride(WaveVector, 2);
    const std::ptrdiff_t zi0 = stride(WaveVectorZImm, 0), zi1 = stride(WaveVectorZImm, 1);
    const std::ptrdiff_t ab0 = stride(AllZernikes, 0), ab1 = stride(AllZernikes, 1), ab2 = stride(AllZernikes, 2);
    const Complex* wave = WaveVector.data();
    const Complex* wave_imm = WaveVectorZImm.data();
    const double* zernikes = AllZernikes.data();

    for (int k = 0; k < num_slices; ++k) {
        // W = x Kx + y Ky + zkz Kz + zimm KzImm.
        double zkz = 0.0;
        double zimm = 0.0;
        if (!zstack) {
            (stage ? zimm : zkz) = spot.z;
        } else {
            // Centre of bin k when ZRange is split into K equal bins. With ZRange [-500, 500] and
            // K = 4 the bins are 250 wide, so zk is -375, -125, 125 and 375.
            const double zk = AllParams.ZRange[0] + (k + 0.5) * (AllParams.ZRange[1] - AllParams.ZRange[0]) / K;
            if (with_aberrations) {
                // With the aberration convention the emitter depth stays in the medium term. The
                // slice offset goes to the stage (immersion) term for a stage scan, or moves the
                // emitter otherwise.
                if (stage) {
                    zkz = spot.z;
                    zimm = AllParams.zstage + zk;
                } else {
                    zkz = spot.z + zk;
                    zimm = AllParams.zstage;
                }
            } else {
                (stage ? zimm : zkz) = spot.z - zk;
            }
        }

        Complex* phase = PhaseFactor.data();
        for (int i = 0; i < Npupil; ++i) {
            for (int j = spans[i].first; j < spans[i].last; ++j) {
                const Complex* kv = wave + i * wv0 + j * wv1;
                const Complex kzimm = wave_imm[i * zi0 + j * zi1];
                // kv[0], kv[wv2] and kv[2 * wv2] are Kx, Ky and Kz, the entries along the third
                // axis of WaveVector.
                Complex W = spot.x * kv[0] + spot.y * kv[wv2];
                if (zkz != 0.0) W += zkz * kv[2 * wv2];
                if (zimm != 0.0) W += zimm * kzimm;
                // exp(-iW) is the phase that places the emitter at (x, y, z).
                phase[i * Npupil + j] = exp_of(times_minus_i(W));
            }
        }

        for (int p = 0; p < 2; ++p) {
            for (int q = 0; q < 3; ++q) {
                const ViewND<const Complex, 2> plane = PupilMatrix(All, All, p, q);
                const std::ptrdiff_t pm0 = stride(plane, 0), pm1 = stride(plane, 1);
                Complex* field = PupilField.data();
                for (int i = 0; i < Npupil; ++i)
                    for (int j = spans[i].first; j < spans[i].last; ++j)
                        field[i * Npupil + j] = cmul(phase[i * Npupil + j], plane.data()[i * pm0 + j * pm1]);

                // Transforms the pupil field of plane (p, q) into image-plane slice k.
                plan.execute(PupilField.view(), FieldMatrix(All, All, k, p, q));

                Complex* der = PupilFieldDer.data();
                for (int i = 0; i < Npupil; ++i) {
                    for (int j = spans[i].first; j < spans[i].last; ++j) {
                        const std::ptrdiff_t point = std::ptrdiff_t{i} * Npupil + j;
                        const Complex f = field[point];
                        const Complex* kv = wave + i * wv0 + j * wv1;
                        Complex* d = der + point * numders;
                        // Derivative of exp(-iW) f along x is -i Kx f, and along y it is -i Ky f.
                        d[0] = cmul(times_minus_i(kv[0]), f);
                        d[1] = cmul(times_minus_i(kv[wv2]), f);
                        if (Z) {
                            // The z derivative uses the same wave-vector component through which z
                            // entered the phase, as z_through_medium selects.
                            const Complex kz = z_through_medium ? kv[2 * wv2] : wave_imm[i * zi0 + j * zi1];
                            d[2] = cmul(times_minus_i(kz), f);
                        }
                        const double* zern = zernikes + i * ab0 + j * ab1;
                        for (int m = 0; m < fitted_aberrations; ++m) {
                            const double a = aberration_scale[m] * zern[m * ab2];
                            // i a f written out. For f = 1 and a = 2 this gives (0, 2), that is
                            // 2i.
                            d[2 + Z + m] = Complex(-a * f.imag(), a * f.real());
                        }
                    }
                }

                // Each derivative plane takes its own transform, so one slice costs 6 (1 +
                // numders) transforms.
                for (int d = 0; d < numders; ++d)
                    plan.execute(PupilFieldDer(All, All, d), FieldMatrixDer(All, All, k, d, p, q));
            }
        }
    }
}

void GetFreePsfDerivatives(FitModelEnum fitmodel, double free_normalization, ViewND<const Complex, 5> FieldMatrix,
                           ViewND<const Complex, 6> FieldMatrixDer, ViewND<double, 3> Psf, ViewND<double, 4> PsfDer)
{
    const DerivativeLayout layout(fitmodel);
    const int Mx = Psf.size(0);
    const int My = Psf.size(1);
    const int K = Psf.size(2);
    const int numders = layout.numders;

    const std::ptrdiff_t f0 = stride(FieldMatrix, 0), f1 = stride(FieldMatrix, 1), f2 = stride(FieldMatrix, 2),
                         f3 = stride(FieldMatrix, 3), f4 = stride(FieldMatrix, 4);
    const std::ptrdiff_t g0 = stride(FieldMatrixDer, 0), g1 = stride(FieldMatrixDer, 1),
                         g2 = stride(FieldMatrixDer, 2), g3 = stride(FieldMatrixDer, 3),
                         g4 = stride(FieldMatrixDer, 4), g5 = stride(FieldMatrixDer, 5);
    const std::ptrdiff_t p0 = stride(Psf, 0), p1 = stride(Psf, 1), p2 = stride(Psf, 2);
    const std::ptrdiff_t d0 = stride(PsfDer, 0), d1 = stride(PsfDer, 1), d2 = stride(PsfDer, 2),
                         d3 = stride(PsfDer, 3);
    // The free dipole averages the three orientations, giving the sum of |E_pq|^2 over all six
    // entries divided by 3. Since d|f|^2 = 2 Re(conj f df), the derivatives carry 2/3.
    const double value_scale = 1.0 / 3.0;
    const double derivative_scale = 2.0 / 3.0;

    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            for (int k = 0; k < K; ++k) {
                const Complex* fm = FieldMatrix.data() + i * f0 + j * f1 + k * f2;
                const Complex* fmd = FieldMatrixDer.data() + i * g0 + j * g1 + k * g2;
                double* out = PsfDer.data() + i * d0 + j * d1 + k * d2;
                Complex field[6];
                double value = 0.0;
                for (int p = 0; p < 2; ++p) {
                    for (int q = 0; q < 3; ++q) {
                        const Complex f = fm[p * f3 + q * f4];
                        field[3 * p + q] = f;
                        value += f.real() * f.real() + f.imag() * f.imag();
                    }
                }
                Psf.data()[i * p0 + j * p1 + k * p2] = value / free_normalization * value_scale;
                for (int d = 0; d < numders; ++d) {
                    const Complex* der = fmd + d * g3;
                    double sum = 0.0;
                    for (int p = 0; p < 2; ++p)
                        for (int q = 0; q < 3; ++q) sum += re_conj_mul(field[3 * p + q], der[p * g4 + q * g5]);
                    // Field derivative d goes to its PSF slot, which skips past any angle and
                    // diffusion slots.
                    out[layout.psf_index(d) * d3] = sum / free_normalization * derivative_scale;
                }
                // The free PSF here does not depend on the angles or on diffusion, so those slots
                // are written as 0. In the diffusion case GetPsfDerivatives overwrites the
                // diffusion slot.
                if (layout.AZIM) out[layout.azim_index() * d3] = 0.0;
                if (layout.POLA) out[layout.pola_index() * d3] = 0.0;
                if (layout.DIFF) out[layout.diffusion_index() * d3] = 0.0;
            }
        }
    }
}

void GetFixedPsfDerivatives(const FitParams&, double azim, double pola, FitModelEnum fitmodel,
                            double fixed_normalization, NormalizationDerivatives fixed_derivatives,
                            ViewND<const Complex, 5> FieldMatrix,
                            ViewND<const Complex, 6> FieldMatrixDer, ViewND<double, 3> Psf, ViewND<double, 4> PsfDer)
{
    const DerivativeLayout layout(fitmodel);
    const int Mx = Psf.size(0);
    const int My = Psf.size(1);
    const int K = Psf.size(2);
    const int numders = layout.numders;

    const double sin_pola = std::sin(pola), cos_pola = std::cos(pola);
    const double sin_azim = std::sin(azim), cos_azim = std::cos(azim);
    // Unit dipole direction for polar angle pola and azimuth azim. At pola = pi/2 and azim = 0 the
    // direction is (1, 0, 0), its azimuth derivative (0, 1, 0) and its polar derivative (0, 0,
    // -1).
    const double dipole[3] = {sin_pola * cos_azim, sin_pola * sin_azim, cos_pola};
    const double dipole_dazim[3] = {-sin_pola * sin_azim, sin_pola * cos_azim, 0.0};
    const double dipole_dpola[3] = {cos_pola * cos_azim, cos_pola * sin_azim, -sin_pola};
    // Psf = |E|^2 / n, so each angle derivative loses Psf times the relative change of n.
    const double relative_dazim = fixed_derivatives.azim / fixed_normalization;
    const double relative_dpola = fixed_derivatives.pola / fixed_normalization;

    const std::ptrdiff_t f0 = stride(FieldMatrix, 0), f1 = stride(FieldMatrix, 1), f2 = stride(FieldMatrix, 2),
                         f3 = stride(FieldMatrix, 3), f4 = stride(FieldMatrix, 4);
    const std::ptrdiff_t g0 = stride(FieldMatrixDer, 0), g1 = stride(FieldMatrixDer, 1),
                         g2 = stride(FieldMatrixDer, 2), g3 = stride(FieldMatrixDer, 3),
                         g4 = stride(FieldMatrixDer, 4), g5 = stride(FieldMatrixDer, 5);
    const std::ptrdiff_t p0 = stride(Psf, 0), p1 = stride(Psf, 1), p2 = stride(Psf, 2);
    const std::ptrdiff_t d0 = stride(PsfDer, 0), d1 = stride(PsfDer, 1), d2 = stride(PsfDer, 2),
                         d3 = stride(PsfDer, 3);

    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            for (int k = 0; k < K; ++k) {
                const Complex* fm = FieldMatrix.data() + i * f0 + j * f1 + k * f2;
                const Complex* fmd = FieldMatrixDer.data() + i * g0 + j * g1 + k * g2;
                double* out = PsfDer.data() + i * d0 + j * d1 + k * d2;

                // 2 sum_p Re(conj(E_p) sum_q w_q M(p, q)) / normalisation for a matrix M of
                // strides (s_p, s_q) and dipole weights w.
                Complex E[2];
                auto projected = [&](const Complex* matrix, std::ptrdiff_t sp, std::ptrdiff_t sq,
                                     const double* w) {
                    double sum = 0.0;
                    for (int p = 0; p < 2; ++p) {
                        Complex e = 0.0;
                        for (int q = 0; q < 3; ++q) e += w[q] * matrix[p * sp + q * sq];
                        sum += re_conj_mul(E[p], e);
                    }
                    return 2.0 * sum / fixed_normalization;
                };

                // E must be filled before projected is called, because the lambda reads it by
                // reference.
                for (int p = 0; p < 2; ++p) {
                    E[p] = 0.0;
                    for (int q = 0; q < 3; ++q) E[p] += dipole[q] * fm[p * f3 + q * f4];
                }
                // The fixed PSF is |E_0|^2 + |E_1|^2 divided by the fixed normalisation.
                const double psf = (std::norm(E[0]) + std::norm(E[1])) / fixed_normalization;
                Psf.data()[i * p0 + j * p1 + k * p2] = psf;
                for (int d = 0; d < numders; ++d)
                    out[layout.psf_index(d) * d3] = projected(fmd + d * g3, g4, g5, dipole);
                if (layout.AZIM)
                    out[layout.azim_index() * d3] = projected(fm, f3, f4, dipole_dazim) - psf * relative_dazim;
                if (layout.POLA)
                    out[layout.pola_index() * d3] = projected(fm, f3, f4, dipole_dpola) - psf * relative_dpola;
                // Diffusion does not enter the fixed PSF; the diffusion mix in GetPsfDerivatives
                // fills this slot.
                if (layout.DIFF) out[layout.diffusion_index() * d3] = 0.0;
            }
        }
    }
}

void GetPsfDerivatives(const FitParams& AllParams, const SpotParameters& spot, double free_normalization,
                       double fixed_normalization, NormalizationDerivatives fixed_derivatives,
                       ViewND<const Complex, 5> FieldMatrix,
                       ViewND<const Complex, 6> FieldMatrixDer, ViewND<double, 3> Psf, ViewND<double, 4> PsfDer)
{
    const FitModelEnum& fitmodel = AllParams.FitModel;
    const DerivativeLayout layout(fitmodel);
    const int Mx = Psf.size(0);
    const int My = Psf.size(1);
    const int K = Psf.size(2);
    const int numders = layout.numders;
    // PsfDer is laid out for num_parameters entries, although the field derivatives fill fewer of
    // them.
    const int numparams = fitmodel.num_parameters();

    KORVANE_CHECK(FieldMatrix.shape() == shape(Mx, My, K, 2, 3));
    KORVANE_CHECK(FieldMatrixDer.shape() == shape(Mx, My, K, FieldMatrixDer.size(3), 2, 3));
    KORVANE_CHECK(PsfDer.shape() == shape(Mx, My, K, PsfDer.size(3)));
    // Otherwise the derivative loops would read and write past the arrays.
    KORVANE_CHECK(FieldMatrixDer.size(3) >= numders);
    KORVANE_CHECK(PsfDer.size(3) == numparams);

    // A DipoleType other than these three writes nothing to Psf or PsfDer.
    switch (AllParams.DipoleType) {
    case DipoleTypeEnum::free:
        GetFreePsfDerivatives(fitmodel, free_normalization, FieldMatrix, FieldMatrixDer, Psf, PsfDer);
        break;
    case DipoleTypeEnum::fixed:
        GetFixedPsfDerivatives(AllParams, spot.azim, spot.pola, fitmodel, fixed_normalization, fixed_derivatives,
                               FieldMatrix, FieldMatrixDer, Psf, PsfDer);
        break;
    case DipoleTypeEnum::diffusion: {
        // The temporaries are sized like PsfDer so that both helpers can write their full layouts.
        ArrayND<double, 3> PsfFree(Mx, My, K);
        ArrayND<double, 3> PsfFixed(Mx, My, K);
        ArrayND<double, 4> PsfDerFree(Mx, My, K, numparams);
        ArrayND<double, 4> PsfDerFixed(Mx, My, K, numparams);
        GetFreePsfDerivatives(fitmodel, free_normalization, FieldMatrix, FieldMatrixDer, PsfFree.view(),
                              PsfDerFree.view());
        GetFixedPsfDerivatives(AllParams, spot.azim, spot.pola, fitmodel, fixed_normalization, fixed_derivatives,
                               FieldMatrix, FieldMatrixDer, PsfFixed.view(), PsfDerFixed.view());
        const double D = spot.diffusion;
        for (int i = 0; i < Mx; ++i) {
            for (int j = 0; j < My; ++j) {
                for (int k = 0; k < K; ++k) {
                    const double free_value = PsfFree(i, j, k);
                    const double fixed_value = PsfFixed(i, j, k);
                    // D is the fixed-dipole weight. With D = 0.25 the PSF is 0.25 fixed + 0.75
                    // free.
                    Psf(i, j, k) = D * fixed_value + (1 - D) * free_value;
                    for (int n = 0; n < numparams; ++n)
                        PsfDer(i, j, k, n) = D * PsfDerFixed(i, j, k, n) + (1 - D) * PsfDerFree(i, j, k, n);
                    // The diffusion derivative is d/dD of the mix, replacing the zeros both
                    // helpers wrote there.
                    if (layout.DIFF) PsfDer(i, j, k, layout.diffusion_index()) = fixed_value - free_value;
                }
            }
        }
        break;
    }
    }
}

void PSFtoMu(const FitParams& AllParams, const SpotParameters& spot, ViewND<const double, 3> Psf,
             ViewND<const double, 4> PsfDer, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta)
{
    const FitModelEnum& fitmodel = AllParams.FitModel;
    const int Mx = Psf.size(0);
    const int My = Psf.size(1);
    const int Mz = Psf.size(2);
    const int numparams = fitmodel.num_parameters();

    KORVANE_CHECK(mu.shape() == Psf.shape());
    KORVANE_CHECK(PsfDer.shape() == shape(Mx, My, Mz, numparams));
    KORVANE_CHECK(dmudtheta.shape() == PsfDer.shape());

    // An empty PSF passes without the model check.
    if (Psf.size() > 0 && !excitation_serves(AllParams.FitModel, AllParams.Excitation))
        throw std::runtime_error("unknown fit model");

    const int Z = fitmodel.has(FitModelEnum::HAS_Z);
    const double N = spot.photons;
    // Every slice carries the whole background, so its derivative is 1 in every slice.
    const double b = spot.background;
    const std::ptrdiff_t s3 = stride(PsfDer, 3);
    const std::ptrdiff_t t3 = stride(dmudtheta, 3);

    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            for (int k = 0; k < Mz; ++k) {
                const double P = Psf(i, j, k);
                const double* D = &PsfDer(i, j, k, 0);
                double* out = &dmudtheta(i, j, k, 0);
                mu(i, j, k) = N * P + b;
                // The position derivatives of mu are photons times the PSF derivatives.
                for (int n = 0; n < 2 + Z; ++n) out[n * t3] = N * D[n * s3];
                // Theta order is x, y, optional z, photons, then background: dmu/dN = P and dmu/db
                // = 1.
                out[(2 + Z) * t3] = P;
                out[(3 + Z) * t3] = 1.0;
                // The PSF layout has no photon and background slots, so theta index n reads PSF
                // index n - 2. For an xyz model, theta index 5 reads PSF index 3.
                for (int n = 4 + Z; n < numparams; ++n) out[n * t3] = N * D[(n - 2) * s3];
            }
        }
    }
}

void PSFfromOTF(const FitParams& AllParams, const SpotParameters& spot, CztPlan& plan,
                ViewND<const Complex, 3> OTF, ViewND<double, 3> Psf, ViewND<double, 4> PsfDer)
{
    // Any model outside otf_serves is refused before any work is done.
    if (!otf_serves(AllParams.FitModel))
        assert_failed("(AllParams.FitModel == FitModelEnum::xy) || (AllParams.FitModel == "
                      "FitModelEnum::xy_constaberrations) || (AllParams.FitModel == FitModelEnum::xyz) || "
                      "(AllParams.FitModel == FitModelEnum::xyz_constaberrations)",
                      __FILE__, __LINE__, "PSFfromOTF");

    const FitModelEnum& fitmodel = AllParams.FitModel;
    const int Z = fitmodel.has(FitModelEnum::HAS_Z);
    const int Notfx = AllParams.Notfx;
    const int Notfy = AllParams.Notfy;
    // Notfz is 1 for a model without z.
    const int Notfz = otf_extents(AllParams)[2];
    const int Mx = AllParams.Mx;
    const int My = AllParams.My;
    const int Mz = AllParams.Mz;
    const int numparams = fitmodel.num_parameters();

    KORVANE_CHECK(OTF.shape() == shape(Notfx, Notfy, Notfz));
    KORVANE_CHECK(Psf.shape() == shape(Mx, My, Mz));
    KORVANE_CHECK(PsfDer.shape() == shape(Mx, My, Mz, numparams));

    // Only slice 0 is written; a window without slices fails here rather than past the array.
    const ViewND<double, 2> psf0 = Psf(All, All, 0);
    const ViewND<double, 3> der0 = PsfDer(All, All, 0);

    const double lambda = AllParams.Lambda;
    const double NA = AllParams.NA;
    const double n = AllParams.RefImmNom;

    ArrayND<Complex, 2> O2(Notfx, Notfy);
    ArrayND<Complex, 2> O2z;
    if (Z) {
        // Notfz bins span qz from -2 to 2, and delta is both the bin width and the integration
        // weight. With Notfz = 4, delta = 1 and qz is -1.5, -0.5, 0.5 and 1.5.
        const double delta = 4.0 / Notfz;
        // Converts the qz grid into an axial spatial frequency from the immersion index and NA,
        // used in kappa below.
        const double axial_scale = n - std::sqrt(n * n - NA * NA);
        ArrayND<Complex, 1> w0(Notfz);
        ArrayND<Complex, 1> w1(Notfz);
        for (int c = 0; c < Notfz; ++c) {
            const double qz = -2.0 + (c + 0.5) * delta;
            const double kappa = two_pi * qz * axial_scale / lambda;
            // O2 sums the OTF along qz with phase exp(-i kappa z) for the emitter depth. O2z uses
            // the z derivative of that phase, -i kappa, as weights.
            const Complex e = std::exp(Complex(0.0, -kappa * spot.z));
            w0(c) = delta * e;
            w1(c) = cmul(Complex(0.0, -kappa), delta * e);
        }
        O2z.resize(shape(Notfx, Notfy));
        for (int a = 0; a < Notfx; ++a) {
            for (int b = 0; b < Notfy; ++b) {
                Complex sum0 = 0.0;
                Complex sum1 = 0.0;
                for (int c = 0; c < Notfz; ++c) {
                    const Complex o = OTF(a, b, c);
                    sum0 += cmul(o, w0(c));
                    sum1 += cmul(o, w1(c));
                }
                O2(a, b) = sum0;
                O2z(a, b) = sum1;
            }
        }
    } else {
        // Without z, the single OTF slice is the lateral OTF.
        O2.copy_from(OTF(All, All, 0));
    }

    ArrayND<Complex, 2> F(Notfx, Notfy);
    ArrayND<Complex, 2> Fx(Notfx, Notfy);
    ArrayND<Complex, 2> Fy(Notfx, Notfy);
    ArrayND<Complex, 2> Fz;
    if (Z) Fz.resize(shape(Notfx, Notfy));
    const double scale = two_pi * NA / lambda;
    for (int a = 0; a < Notfx; ++a) {
        // The lateral frequency grid also spans -2 to 2 in centred bins, scaled by 2 pi NA /
        // lambda.
        const double qx = -2.0 + (a + 0.5) * 4.0 / Notfx;
        for (int b = 0; b < Notfy; ++b) {
            const double qy = -2.0 + (b + 0.5) * 4.0 / Notfx;
            const double phase = -scale * (qx * spot.x + qy * spot.y);
            // Multiplying by exp(i phase) shifts the PSF to (spot.x, spot.y).
            const Complex shift(std::cos(phase), std::sin(phase));
            const Complex f = cmul(O2(a, b), shift);
            F(a, b) = f;
            // The x and y derivatives of the shift are -i scale qx and -i scale qy times the
            // shifted OTF.
            Fx(a, b) = cmul(f, Complex(0.0, -scale * qx));
            Fy(a, b) = cmul(f, Complex(0.0, -scale * qy));
            // The z derivative reuses the lateral shift on the qz-weighted sum O2z.
            if (Z) Fz(a, b) = cmul(O2z(a, b), shift);
        }
    }

    ArrayND<Complex, 2> TF(Mx, My);
    ArrayND<Complex, 2> TFx(Mx, My);
    ArrayND<Complex, 2> TFy(Mx, My);
    ArrayND<Complex, 2> TFz;
    // Each frequency array is transformed to the Mx x My window, and its real part becomes the PSF
    // or its derivative.
    plan.execute(F.view(), TF.view());
    plan.execute(Fx.view(), TFx.view());
    plan.execute(Fy.view(), TFy.view());
    if (Z) {
        TFz.resize(shape(Mx, My));
        plan.execute(Fz.view(), TFz.view());
    }

    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            psf0(i, j) = TF(i, j).real();
            der0(i, j, 0) = TFx(i, j).real();
            der0(i, j, 1) = TFy(i, j).real();
            if (Z) der0(i, j, 2) = TFz(i, j).real();
            // The photon and background slots stay 0 here; PSFtoMu fills dmu/dtheta for them.
            der0(i, j, 2 + Z) = 0.0;
            der0(i, j, 3 + Z) = 0.0;
        }
    }
}

double Likelihood(ViewND<const double, 3> OneSpot, ViewND<const double, 3> mu, const FitParams& AllParams)
{
    const int Mx = AllParams.Mx;
    const int My = AllParams.My;
    const int Mz = AllParams.Mz;
    KORVANE_CHECK(OneSpot.shape() == shape(Mx, My, Mz));
    KORVANE_CHECK(mu.shape() == shape(Mx, My, Mz));

    const double V = AllParams.Varfit;
    double merit = 0.0;
    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            for (int k = 0; k < Mz; ++k) {
                const double d = clamped_count(OneSpot(i, j, k), V);
                double m = mu(i, j, k);
                // A negative expected count is replaced by mu_floor so that the logarithm stays
                // finite.
                if (m < 0) m = mu_floor;
                // Adds (d+V) log(m+V) - (m+V), the Poisson log-likelihood of d+V given mean m+V,
                // up to a term that does not depend on m. For d = m = 10 and V = 0 this adds 10 ln
                // 10 - 10, about 13.03.
                merit += std::fma(d + V, std::log(m + V), -(m + V));
            }
        }
    }
    return merit;
}

void ComputeThetaDerivate(ViewND<const double, 3> OneSpot, ViewND<const double, 3> mu,
                          ViewND<const double, 4> dmudtheta, double Varfit, ViewND<double, 1> gradient,
                          ViewND<double, 2> Hessian)
{
    const int Mx = OneSpot.size(0);
    const int My = OneSpot.size(1);
    const int Mz = OneSpot.size(2);
    // The parameter count comes from gradient; dmudtheta and Hessian must match it.
    const int numparams = gradient.size(0);
    KORVANE_CHECK(mu.shape() == shape(Mx, My, Mz));
    KORVANE_CHECK(dmudtheta.shape() == shape(Mx, My, Mz, numparams));
    KORVANE_CHECK(Hessian.shape() == shape(numparams, numparams));

    // Both outputs accumulate over pixels, so they start from zero.
    gradient.fill(0.0);
    Hessian.fill(0.0);
    const double V = Varfit;
    const std::ptrdiff_t s3 = stride(dmudtheta, 3);
    const std::ptrdiff_t g0 = stride(gradient, 0);
    const std::ptrdiff_t h0 = stride(Hessian, 0), h1 = stride(Hessian, 1);
    double* grad = gradient.data();
    double* hess = Hessian.data();

    for (int i = 0; i < Mx; ++i) {
        for (int j = 0; j < My; ++j) {
            for (int k = 0; k < Mz; ++k) {
                const double d = clamped_count(OneSpot(i, j, k), V);
                double m = mu(i, j, k);
                if (m < 0) m = mu_floor;
                const double* dmu = &dmudtheta(i, j, k, 0);
                // Derivative of the merit term with respect to m: (d+V)/(m+V) - 1. For d = 12, m =
                // 10 and V = 0 this is 0.2.
                const double weight = (d - m) / (V + m);
                // Second derivative with respect to m, -0.12 in the same example. The Hessian uses
                // only first derivatives of mu, so second derivatives of mu are left out.
                const double curvature = -(V + d) / ((V + m) * (V + m));
                for (int a = 0; a < numparams; ++a) {
                    const double da = dmu[a * s3];
                    grad[a * g0] += weight * da;
                    const double ca = curvature * da;
                    // Both triangles of the Hessian are accumulated, so it comes out symmetric
                    // without a copy step.
                    for (int c = 0; c < numparams; ++c) hess[a * h0 + c * h1] += ca * dmu[c * s3];
                }
            }
        }
    }
}

} // namespace compute
