/*
 * Tests compute::PSFfromOTF by feeding it an analytic Gaussian OTF and comparing slice 0 of the
 * result with the Gaussian PSF in closed form. The x, y and z derivatives are checked against
 * central differences. OtfEvaluation builds the parameters, the CztPlan and the OTF once, and each
 * run resizes the outputs to the shapes the function checks before calling it. Further tests show
 * that slices beyond 0 are left untouched and that unsupported models and wrong shapes fail with
 * the exact check texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "compute/czt.h"
#include "compute/psf.h"
#include "support/check_failure.h"

namespace {

using Complex = std::complex<double>;
constexpr double pi = 3.141592653589793;

// Widths of the Gaussian PSF in the OTF's units (lateral positions times NA / lambda, axial
// positions times alpha = (n - sqrt(n^2 - NA^2)) / lambda) and the axial offset of its centre.
constexpr double s = 0.6;
constexpr double t = 0.5;
constexpr double c0 = 0.2;

// Gives a 9 x 9 x 2 output over a 32 x 32 x 16 OTF. Models with HAS_CONST_ABERR get 6 aberration
// terms and all others get none, so num_parameters() and the derivative array's last extent depend
// on the type.
FitParams otf_params(FitModelEnum::Types type)
{
    FitParams params(FitModelEnum(type, (type & FitModelEnum::HAS_CONST_ABERR) ? 6 : 0));
    params.Mx = params.My = 9;
    params.Mz = 2;
    params.XRange = params.YRange = 360;
    params.Notfx = params.Notfy = 32;
    params.Notfz = 16;
    return params;
}

double axial_scale(const FitParams& p)
{
    return (p.RefImmNom - std::sqrt(p.RefImmNom * p.RefImmNom - p.NA * p.NA)) / p.Lambda;
}

// Gives the centres of n equal cells spanning [-2, 2), symmetric about 0. For n = 32, index 0
// gives -2 + 0.5 * 0.125 = -1.9375 and index 31 gives 1.9375.
double q_of(int index, int n) { return -2.0 + (index + 0.5) * 4.0 / n; }

// exp(-2 pi^2 s^2 |q|^2), times exp(-2 pi^2 t^2 qz^2 - 2 pi i qz c0) along the axis: the
// transform of a Gaussian of widths s and t centred at (0, 0, -c0).
ArrayND<Complex, 3> gaussian_otf(const FitParams& p, bool with_z)
{
    const int nz = with_z ? p.Notfz : 1;
    ArrayND<Complex, 3> otf(p.Notfx, p.Notfy, nz);
    for (int a = 0; a < p.Notfx; ++a)
        for (int b = 0; b < p.Notfy; ++b)
            for (int c = 0; c < nz; ++c) {
                const double qx = q_of(a, p.Notfx), qy = q_of(b, p.Notfx);
                Complex value = std::exp(-2 * pi * pi * s * s * (qx * qx + qy * qy));
                if (with_z) {
                    const double qz = q_of(c, p.Notfz);
                    // The imaginary part of the exponent is a linear phase in qz, which moves the
                    // axial Gaussian's centre to -c0 rather than 0.
                    value *= std::exp(Complex(-2 * pi * pi * t * t * qz * qz, -2 * pi * qz * c0));
                }
                otf(a, b, c) = value;
            }
    return otf;
}

struct OtfEvaluation {
    FitParams params;
    // Built once and reused by every run, so the finite-difference evaluations go through the same
    // transform as the reference one.
    CztPlan plan;
    ArrayND<Complex, 3> otf;

    explicit OtfEvaluation(FitModelEnum::Types type)
        : params(otf_params(type)),
          plan(params.Notfx, params.Mx, 2.0, params.NA * params.XRange / params.Lambda),
          otf(gaussian_otf(params, params.FitModel.has(FitModelEnum::HAS_Z)))
    {
    }

    // Both outputs are resized first because PSFfromOTF refuses any Psf or PsfDer whose shape
    // differs from (Mx, My, Mz) and (Mx, My, Mz, numparams).
    void run(const SpotParameters& spot, ArrayND<double, 3>& psf, ArrayND<double, 4>& der)
    {
        psf.resize(shape(params.Mx, params.My, params.Mz));
        der.resize(shape(params.Mx, params.My, params.Mz, params.FitModel.num_parameters()));
        compute::PSFfromOTF(params, spot, plan, otf.view(), psf.view(), der.view());
    }
};

TEST(PsfFromOtf, GaussianOtfGivesTheClosedFormPsfAndItsDerivatives)
{
    for (FitModelEnum::Types type : {FitModelEnum::xy, FitModelEnum::xy_constaberrations, FitModelEnum::xyz,
                                     FitModelEnum::xyz_constaberrations}) {
        OtfEvaluation e(type);
        const FitParams& p = e.params;
        const bool with_z = p.FitModel.has(FitModelEnum::HAS_Z);
        // Z is 1 when z is a fitted parameter, which shifts the two trailing parameter indices
        // checked below from 2, 3 to 3, 4.
        const int Z = with_z;
        SCOPED_TRACE(p.FitModel.to_string());
        SpotParameters spot;
        spot.x = 45.0;
        spot.y = -70.0;
        spot.z = with_z ? 300.0 : 0.0;

        ArrayND<double, 3> psf;
        ArrayND<double, 4> der;
        e.run(spot, psf, der);

        const double lateral = p.NA / p.Lambda;
        const double alpha = axial_scale(p);
        // Since the OTF puts the Gaussian's centre at -c0, the spot's axial position in OTF units
        // (alpha * z) enters as alpha * z + c0.
        const double axial =
            with_z ? std::exp(-std::pow(alpha * spot.z + c0, 2) / (2 * t * t)) / (std::sqrt(2 * pi) * t) : 1.0;
        double peak = 0.0;
        // The largest value of slice 0 scales the tolerance, so it is relative to the PSF's peak.
        psf.drop_axis(2, 0).for_each([&](double v) { peak = std::max(peak, v); });
        for (int i = 0; i < p.Mx; ++i)
            for (int j = 0; j < p.My; ++j) {
                // Pixel centres are XRange * (2i + 1 - Mx) / Mx. For Mx = 9 and XRange = 360, i =
                // 0 gives -320 and i = 4 gives 0. They are then scaled by NA / lambda into OTF
                // units, with the spot position subtracted.
                const double u = lateral * p.XRange * (2 * i + 1 - p.Mx) / p.Mx - lateral * spot.x;
                const double v = lateral * p.YRange * (2 * j + 1 - p.My) / p.My - lateral * spot.y;
                const double expected = std::exp(-(u * u + v * v) / (2 * s * s)) / (2 * pi * s * s) * axial;
                EXPECT_NEAR(psf(i, j, 0), expected, 1e-9 * peak) << i << " " << j;
                // The parameters after the position ones must have derivatives of exactly zero,
                // not merely small ones.
                EXPECT_EQ(der(i, j, 0, 2 + Z), 0.0);
                EXPECT_EQ(der(i, j, 0, 3 + Z), 0.0);
            }

        // x, y and z against central differences of the PSF.
        for (int n = 0; n < 2 + Z; ++n) {
            SCOPED_TRACE(n);
            // A central difference has an O(h^2) error, so this step keeps it well below the 1e-6
            // relative bound used below.
            const double h = 0.01;
            SpotParameters plus = spot, minus = spot;
            double* plus_value = n == 0 ? &plus.x : n == 1 ? &plus.y : &plus.z;
            double* minus_value = n == 0 ? &minus.x : n == 1 ? &minus.y : &minus.z;
            *plus_value += h;
            *minus_value -= h;
            ArrayND<double, 3> psf_plus, psf_minus;
            ArrayND<double, 4> unused;
            e.run(plus, psf_plus, unused);
            e.run(minus, psf_minus, unused);
            double largest = 0.0, worst = 0.0;
            for (int i = 0; i < p.Mx; ++i)
                for (int j = 0; j < p.My; ++j) {
                    const double fd = (psf_plus(i, j, 0) - psf_minus(i, j, 0)) / (2 * h);
                    largest = std::max(largest, std::abs(der(i, j, 0, n)));
                    worst = std::max(worst, std::abs(fd - der(i, j, 0, n)));
                }
            EXPECT_GT(largest, 0.0);
            // The bound is relative to the largest analytic derivative, and the check before it
            // keeps that reference from being zero.
            EXPECT_LE(worst, 1e-6 * largest);
        }
    }
}

TEST(PsfFromOtf, OnlyTheFirstSliceIsWritten)
{
    OtfEvaluation e(FitModelEnum::xyz);
    ArrayND<double, 3> psf(9, 9, 2);
    ArrayND<double, 4> der(9, 9, 2, 5);
    // Filling with -1 as a sentinel shows which entries PSFfromOTF wrote, since a written PSF
    // value is positive.
    psf.fill(-1.0);
    der.fill(-1.0);
    compute::PSFfromOTF(e.params, SpotParameters{}, e.plan, e.otf.view(), psf.view(), der.view());
    EXPECT_GT(psf(4, 4, 0), 0.0);
    // With Mz = 2, slice 1 of both outputs must still hold the sentinel.
    psf.drop_axis(2, 1).for_each([](double v) { EXPECT_EQ(v, -1.0); });
    der.drop_axis(2, 1).for_each([](double v) { EXPECT_EQ(v, -1.0); });
}

TEST(PsfFromOtf, ModelAndShapeChecks)
{
    const char* file = "compute/psf.cpp";
    const char* fn = "PSFfromOTF";
    OtfEvaluation e(FitModelEnum::xyz);
    ArrayND<double, 3> psf(9, 9, 2), bad_psf(9, 9, 1);
    ArrayND<double, 4> der(9, 9, 2, 5), bad_der(9, 9, 2, 4);
    ArrayND<Complex, 3> bad_otf(32, 32, 1);

    // Each of these models fails the model check, whose text lists the four accepted models.
    for (FitModelEnum::Types type : {FitModelEnum::xy_azim, FitModelEnum::xyz_aberrations,
                                     FitModelEnum::xyz_azim_pola_diffusion}) {
        FitParams params = e.params;
        params.FitModel = FitModelEnum(type);
        EXPECT_CHECK_FAILS(compute::PSFfromOTF(params, {}, e.plan, e.otf.view(), psf.view(), der.view()),
                           "(AllParams.FitModel == FitModelEnum::xy) || (AllParams.FitModel == "
                           "FitModelEnum::xy_constaberrations) || (AllParams.FitModel == FitModelEnum::xyz) || "
                           "(AllParams.FitModel == FitModelEnum::xyz_constaberrations)",
                           file, fn);
    }
    // For the xyz model a single-plane OTF fails against Notfz = 16.
    EXPECT_CHECK_FAILS(compute::PSFfromOTF(e.params, {}, e.plan, bad_otf.view(), psf.view(), der.view()),
                       "OTF.shape() == shape(Notfx, Notfy, Notfz)", file, fn);
    EXPECT_CHECK_FAILS(compute::PSFfromOTF(e.params, {}, e.plan, e.otf.view(), bad_psf.view(), der.view()),
                       "Psf.shape() == shape(Mx, My, Mz)", file, fn);
    EXPECT_CHECK_FAILS(compute::PSFfromOTF(e.params, {}, e.plan, e.otf.view(), psf.view(), bad_der.view()),
                       "PsfDer.shape() == shape(Mx, My, Mz, numparams)", file, fn);

    // A model without z reads a single OTF plane whatever Notfz is.
    OtfEvaluation flat(FitModelEnum::xy);
    // The xy model has 4 parameters, so its derivative array differs from the 5-parameter xyz one.
    ArrayND<double, 4> der_xy(9, 9, 2, 4);
    EXPECT_NO_THROW(compute::PSFfromOTF(flat.params, {}, flat.plan, flat.otf.view(), psf.view(), der_xy.view()));

    // Without slices there is no slice 0 to write.
    FitParams no_slices = e.params;
    no_slices.Mz = 0;
    ArrayND<double, 3> empty(9, 9, 0);
    ArrayND<double, 4> empty_der(9, 9, 0, 5);
    // This failure comes from the array's own index check when slice 0 is requested, not from a
    // PSFfromOTF check.
    EXPECT_CHECK_FAILS(
        compute::PSFfromOTF(no_slices, {}, e.plan, e.otf.view(), empty.view(), empty_der.view()),
        "index < *old_dims", "array/container.h", "call");
}

} // namespace
