#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "Parameters.h"
#include "array/container.h"
#include "estimator/cpu_estimator.h"
#include "support/check_failure.h"

namespace {

using Complex = std::complex<double>;

FitParams params_for(FitModelEnum model, bool otf = false)
{
    FitParams params(model);
    params.FlagOTF = otf;
    return params;
}

void expect_same_chirps(const CztPlan& a, const CztPlan& b)
{
    EXPECT_EQ(a.nrows(), b.nrows());
    EXPECT_EQ(a.ncols(), b.ncols());
    EXPECT_EQ(a.fft().size(), b.fft().size());
    for (int k = 0; k < a.kernel_ft().size(0); ++k) EXPECT_EQ(a.kernel_ft()(k), b.kernel_ft()(k));
    for (int k = 0; k < a.pre_chirp().size(0); ++k) EXPECT_EQ(a.pre_chirp()(k), b.pre_chirp()(k));
    for (int k = 0; k < a.post_chirp().size(0); ++k) EXPECT_EQ(a.post_chirp()(k), b.post_chirp()(k));
    // Never the same FFTW plan or buffer.
    if (a.fft().size() > 0) {
        EXPECT_NE(a.fft().plan_forward(), b.fft().plan_forward());
        EXPECT_NE(a.fft().input(), b.fft().input());
    }
}

} // namespace

TEST(EstimatorConstruction, BuildsThePupilPlanAndEitherTheBlurPlanOrTheOtfPlans)
{
    const Estimator pupil_only(params_for({FitModelEnum::xy, 0}));
    EXPECT_EQ(pupil_only.PupilToImagePlan.nrows(), 56);
    EXPECT_EQ(pupil_only.PupilToImagePlan.ncols(), 9);
    EXPECT_EQ(pupil_only.OtfToImagePlan.nrows(), 0);
    EXPECT_EQ(pupil_only.PupilToPsfPlan.ncols(), 0);
    for (const auto& d : pupil_only.PsfToOtfPlan.dims()) EXPECT_EQ(d.fft_size, 0);
    EXPECT_EQ(pupil_only.BlurPlan.nrows(), 9);
    EXPECT_EQ(pupil_only.BlurPlan.ncols(), 9);
    EXPECT_NE(pupil_only.BlurPlan.plan_forward(), nullptr);
    EXPECT_EQ(pupil_only.Pupil.NAberr, 0);

    FitParams params = params_for({FitModelEnum::xyz, 0}, true);
    const Estimator otf(params);
    EXPECT_EQ(otf.OtfToImagePlan.nrows(), 64);
    EXPECT_EQ(otf.OtfToImagePlan.ncols(), 9);
    EXPECT_EQ(otf.PupilToPsfPlan.nrows(), 56);
    EXPECT_EQ(otf.PupilToPsfPlan.ncols(), 129);
    EXPECT_EQ(otf.BlurPlan.plan_forward(), nullptr);
    const auto& dims = otf.PsfToOtfPlan.dims();
    EXPECT_EQ(dims[0].input_size, 129);
    EXPECT_EQ(dims[2].input_size, 129);
    EXPECT_EQ(dims[0].output_size, 64);
    EXPECT_EQ(dims[2].output_size, 48);
    EXPECT_EQ(dims[0].input_range, params.NA * params.PsfXRange / params.Lambda);
    EXPECT_EQ(dims[1].input_range, params.NA * params.PsfYRange / params.Lambda);
    // Axially the OTF grid is on the scale (n - sqrt(n^2 - NA^2)) / lambda of its evaluation.
    const double n = params.RefImmNom;
    EXPECT_DOUBLE_EQ(dims[2].input_range, (n - std::sqrt(n * n - params.NA * params.NA)) * params.PsfZRange /
                                              params.Lambda);
    for (const auto& d : dims) EXPECT_EQ(d.output_range, 2.0);
}

TEST(EstimatorConstruction, RefusesAberrationCountsOutsideZeroToSix)
{
    for (const int naberr : {7, -1, -100}) {
        for (const auto type : {FitModelEnum::xyz_aberrations, FitModelEnum::xy_constaberrations}) {
            const FitModelEnum model(type, naberr);
            EXPECT_RUNTIME_ERROR(Estimator{params_for(model)},
                                 "Estimator: the fit model has " + std::to_string(naberr) +
                                     " aberration coefficients, but 0 to 6 are supported");
        }
    }
    // A count on a model without aberrations is not one it uses.
    EXPECT_NO_THROW(Estimator{params_for({FitModelEnum::xy, -1})});
    const Estimator six(params_for({FitModelEnum::xyz_aberrations, 6}));
    EXPECT_EQ(six.Pupil.NAberr, 6);
}

TEST(EstimatorCopy, CopiesEverythingWithPlansOfItsOwn)
{
    for (const bool otf : {false, true}) {
        const Estimator source(params_for({FitModelEnum::xyz_constaberrations, 6}, otf));
        const Estimator copy(source);
        EXPECT_EQ(copy.AllParams.FitModel.type, source.AllParams.FitModel.type);
        EXPECT_EQ(copy.AllParams.FlagOTF, otf);
        EXPECT_EQ(copy.Pupil.NAberr, 6);
        EXPECT_NE(copy.Pupil.AberratedPupilMatrix.data(), source.Pupil.AberratedPupilMatrix.data());
        for (int k = 0; k < source.Pupil.AberratedPupilMatrix.size(); ++k)
            EXPECT_EQ(copy.Pupil.AberratedPupilMatrix.data()[k], source.Pupil.AberratedPupilMatrix.data()[k]);

        expect_same_chirps(copy.PupilToImagePlan, source.PupilToImagePlan);
        expect_same_chirps(copy.OtfToImagePlan, source.OtfToImagePlan);
        expect_same_chirps(copy.PupilToPsfPlan, source.PupilToPsfPlan);
        for (int axis = 0; axis < 3; ++axis) {
            const auto& a = copy.PsfToOtfPlan.dims()[axis];
            const auto& b = source.PsfToOtfPlan.dims()[axis];
            EXPECT_EQ(a.fft_size, b.fft_size);
            EXPECT_EQ(a.fft.size(), b.fft.size());
            EXPECT_EQ(a.input_range, b.input_range);
            if (b.fft.size() > 0) {
                EXPECT_NE(a.fft.plan_forward(), b.fft.plan_forward());
            }
        }
        EXPECT_EQ(copy.BlurPlan.nrows(), source.BlurPlan.nrows());
        EXPECT_EQ(copy.BlurPlan.ncols(), source.BlurPlan.ncols());
        if (!otf) {
            EXPECT_NE(copy.BlurPlan.plan_forward(), source.BlurPlan.plan_forward());
        }
    }
}

TEST(EstimatorComputeOTF, RefusesCoefficientsOfAnotherCountAndOtfsOfAnotherShape)
{
    Estimator xy(params_for({FitModelEnum::xy, 0}, true));
    ArrayND<double, 1> six(6);
    ArrayND<Complex, 3> otf(64, 64, 1);
    EXPECT_CHECK_FAILS(xy.ComputeOTF(six.view(), otf.view()), "otf_zernike_coefficients.size(0) == num_aberr",
                       "estimator/cpu_estimator.cpp", "ComputeOTF");

    ArrayND<double, 1> none(0);
    ArrayND<Complex, 3> wrong(64, 64, 2);
    EXPECT_CHECK_FAILS(xy.ComputeOTF(none.view(), wrong.view()),
                       "OTF.shape() == shape(AllParams.Notfx, AllParams.Notfy, AllParams.Notfz)",
                       "estimator/cpu_estimator.cpp", "ComputeOTF");
}

TEST(EstimatorLocalize, RefusesAMeritStoreShorterThanTheSlots)
{
    Estimator estimator(params_for({FitModelEnum::xy, 0}));
    const FitParams& p = estimator.AllParams;
    ArrayND<double, 3> spot(p.Mx, p.My, p.Mz);
    ArrayND<double, 1> theta(4);
    ArrayND<double, 2> thetastore(4, p.NiterMax + 1);
    ArrayND<double, 3> mu(p.Mx, p.My, p.Mz);
    ArrayND<double, 4> dmudtheta(p.Mx, p.My, p.Mz, 4);
    ArrayND<double, 1> meritstore(p.NiterMax);
    int numiters = -1;
    bool converged = true;
    EXPECT_CHECK_FAILS(estimator.Localize(spot.view(), theta.view(), {}, thetastore.view(), mu.view(),
                                          dmudtheta.view(), meritstore.view(), numiters, converged),
                       "meritstore.size(0) >= thetastore.size(1)", "estimator/cpu_estimator.cpp", "Localize");
    EXPECT_EQ(numiters, -1);
    for (int k = 0; k < meritstore.size(0); ++k) EXPECT_EQ(meritstore(k), 0.0);
}
