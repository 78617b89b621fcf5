// Time of one pupil-model evaluation of a spot (field matrix, normalisation, PSF, expected
// counts) next to the chirp-z transforms it contains, for a few fit models.

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>

#include "Parameters.h"
#include "array/container.h"
#include "timing.h"
#include "compute/czt.h"
#include "compute/psf.h"
#include "compute/pupil_matrix.h"

namespace {

using Complex = std::complex<double>;
using Clock = std::chrono::steady_clock;


// Times the full pupil-model chain for one spot at a fixed position, then compares it with the
// chirp-z transforms alone. The transform plan maps NPupil pupil samples to Mx window pixels.
void run(FitModelEnum model, ExcitationEnum excitation, DipoleTypeEnum dipole, int Mz, int calls_per_batch)
{
    FitParams params(model);
    params.Excitation = excitation;
    params.DipoleType = dipole;
    params.Mz = Mz;
    PupilMatrix pupil(params, model.num_aberrations());
    CztPlan plan(params.NPupil, params.Mx, params.PupilSize, params.XRange);
    SpotParameters spot;
    spot.x = 20;
    spot.y = -10;
    spot.z = 50;
    spot.photons = 1000;
    spot.background = 5;
    // These coefficients reach the pupil only for models with aberrations (see the check inside
    // the timed call).
    spot.aberrations = {10, -5, 8, 3, -2, 1};

    // One derivative each for x and y, one for z if the model has z, and naberr more if it has
    // aberrations. This gives 3 for xyz and 9 for xyz_aberrations with 6.
    const int numders = 2 + model.has(FitModelEnum::HAS_Z) + (model.has(FitModelEnum::HAS_ABERR) ? model.naberr : 0);
    const int np = model.num_parameters();
    const int M = params.Mx;
    ArrayND<double, 3> mu(M, M, Mz);
    ArrayND<double, 4> dmudtheta(M, M, Mz, np);

    // The field, PSF and derivative arrays are allocated inside the timed call, so their
    // allocation is part of the model time.
    const double model_us = time_per_call(
        [&] {
            ArrayND<double, 3> Psf(M, M, Mz);
            ArrayND<double, 4> PsfDer(M, M, Mz, np);
            ArrayND<Complex, 5> FieldMatrix(M, M, Mz, 2, 3);
            ArrayND<Complex, 6> FieldMatrixDer(M, M, Mz, numders, 2, 3);
            if (model.num_aberrations() > 0) pupil.update_aberrations(spot.aberrations.data());
            compute::GetFieldMatrixDerivatives(params, spot, plan, pupil.AberratedPupilMatrix.view(),
                                               pupil.WaveVector.view(), pupil.WaveVectorZImm.view(),
                                               pupil.AllZernikes.view(), FieldMatrix.view(), FieldMatrixDer.view(),
                                               model.has(FitModelEnum::HAS_ABERR));
            double free_normalization, fixed_normalization;
            NormalizationDerivatives fixed_derivatives;
            pupil.compute_normalization(spot.pola, spot.azim, free_normalization, fixed_normalization,
                                        fixed_derivatives);
            compute::GetPsfDerivatives(params, spot, free_normalization, fixed_normalization, fixed_derivatives,
                                       FieldMatrix.view(), FieldMatrixDer.view(), Psf.view(), PsfDer.view());
            // Turns the PSF and its derivatives into expected counts and their derivatives using
            // the spot's photons and background.
            compute::PSFtoMu(params, spot, Psf.view(), PsfDer.view(), mu.view(), dmudtheta.view());
        },
        calls_per_batch);

    ArrayND<Complex, 2> input(params.NPupil, params.NPupil);
    ArrayND<Complex, 2> output(M, M);
    input.fill(Complex(0.5, 0.25));
    // A single transform is short, so it gets 20 times the calls of the model batch.
    const double czt_us = time_per_call([&] { plan.execute(input.view(), output.view()); }, 20 * calls_per_batch);
    const int slices = excitation == ExcitationEnum::zstack ? Mz : 1;
    // Six transforms of the field and six per derivative for each modelled slice. For example, xyz
    // with constant excitation gives 1 × 6 × 4 = 24, and xyz_aberrations with a 3-slice z-stack
    // gives 3 × 6 × 10 = 180.
    const int transforms = slices * 6 * (1 + numders);

    // "Other work" is the share of model time not covered by transforms × single-transform time.
    // It can come out negative if the isolated transform timing overstates their cost inside the
    // model.
    std::printf("%-38s %-8s %-9s Mz %d  model %9.1f us   %4d transforms %9.1f us   other work %5.1f %%\n",
                model.to_string().c_str(), excitation == ExcitationEnum::zstack ? "zstack" : "constant",
                dipole == DipoleTypeEnum::free ? "free" : dipole == DipoleTypeEnum::fixed ? "fixed" : "diffusion",
                Mz, model_us, transforms, transforms * czt_us, 100.0 * (1.0 - transforms * czt_us / model_us));
}

} // namespace

int main()
{
    run(FitModelEnum(FitModelEnum::xy), ExcitationEnum::constant, DipoleTypeEnum::free, 1, 200);
    run(FitModelEnum(FitModelEnum::xyz), ExcitationEnum::constant, DipoleTypeEnum::free, 1, 200);
    run(FitModelEnum(FitModelEnum::xyz_azim_pola_diffusion), ExcitationEnum::constant, DipoleTypeEnum::diffusion, 1,
        200);
    // The z-stack with aberrations costs far more per call, so it gets 20 calls per batch instead
    // of 200.
    run(FitModelEnum(FitModelEnum::xyz_aberrations, 6), ExcitationEnum::zstack, DipoleTypeEnum::free, 3, 20);
    return 0;
}
