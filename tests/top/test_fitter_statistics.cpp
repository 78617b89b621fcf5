// Whole-workflow fits of spots drawn from the model with Poisson noise at known positions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Fitter.h"
#include "Parameters.h"
#include "array/container.h"
#include "array/operators.h"
#include "compute/fisher.h"
#include "compute/zernike_coefficients.h"
#include "estimator/cpu_estimator.h"
#include "support/spot_simulation.h"
#include "support/stream_capture.h"

namespace {

using Complex = std::complex<double>;
using compute::zernike_coefficients::Aberration;

FitParams params_for(FitModelEnum model)
{
    FitParams params(model);
    params.NumThreads = 4;
    return params;
}

// Region positions spread over the whole 1024 x 1024 frame.
ArrayND<double, 2> spread_regions(int n, std::uint64_t seed)
{
    ArrayND<double, 2> roi(2, n);
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> pixel(1, 1010);
    for (int i = 0; i < n; ++i) {
        roi(0, i) = pixel(rng);
        roi(1, i) = pixel(rng);
    }
    return roi;
}

std::unique_ptr<Fitter> fitter_for(const FitParams& params, const ArrayND<double, 4>& spots,
                                   const ArrayND<double, 2>& roi)
{
    return std::make_unique<Fitter>(ArrayND<double, 4>(spots), ArrayND<double, 2>(roi), params, "cpu");
}

ArrayND<double, 2> bounds_of(const Fitter& fitter)
{
    ArrayND<double, 2> crlb(fitter.params().FitModel.num_parameters(), fitter.num_spots());
    fitter.get_fisher_crlb(crlb.view());
    return crlb;
}

// Counts, over the converged spots among the first n, how many fitted x and y lie within
// `bounds` Cramér-Rao bounds of the truth, and the mean and RMS of the normalised errors.
struct Accuracy {
    int converged = 0;
    int x_within = 0;
    int y_within = 0;
    double x_mean = 0;
    double x_rms = 0;
    double y_mean = 0;
    double y_rms = 0;
};

Accuracy accuracy_of(const Fitter& fitter, const ArrayND<double, 2>& truth, int n, double bounds)
{
    const ArrayND<double, 2> crlb = bounds_of(fitter);
    Accuracy result;
    for (int i = 0; i < n; ++i) {
        if (!fitter.convergence()(i)) continue;
        ++result.converged;
        const double ex = (fitter.theta()(i, 0) - truth(i, 0)) / crlb(0, i);
        const double ey = (fitter.theta()(i, 1) - truth(i, 1)) / crlb(1, i);
        result.x_within += std::abs(ex) < bounds;
        result.y_within += std::abs(ey) < bounds;
        result.x_mean += ex;
        result.y_mean += ey;
        result.x_rms += ex * ex;
        result.y_rms += ey * ey;
    }
    result.x_mean /= result.converged;
    result.y_mean /= result.converged;
    result.x_rms = std::sqrt(result.x_rms / result.converged);
    result.y_rms = std::sqrt(result.y_rms / result.converged);
    return result;
}

// The coefficients of the six default aberration orders at field positions (xn, yn).
ArrayND<double, 2> field_aberrations(const std::vector<double>& gamma_values, const ArrayND<double, 1>& xn,
                                     const ArrayND<double, 1>& yn)
{
    ArrayND<double, 1> gammas(static_cast<int>(gamma_values.size()));
    for (int k = 0; k < gammas.size(0); ++k) gammas(k) = gamma_values[k];
    const FitParams defaults;
    ArrayND<Aberration, 1> orders(6);
    for (int k = 0; k < 6; ++k) {
        orders(k).radial_order = static_cast<int>(defaults.AberrationOrders[k][0]);
        orders(k).azimuthal_order = static_cast<int>(defaults.AberrationOrders[k][1]);
    }
    ArrayND<double, 2> coefficients(xn.size(0), 6);
    compute::zernike_coefficients::compute_xy_gamma_legendre(xn, yn, gammas, orders, coefficients.view());
    return coefficients;
}

ArrayND<double, 1> array_of(const std::vector<double>& values)
{
    ArrayND<double, 1> result(static_cast<int>(values.size()));
    for (int k = 0; k < result.size(0); ++k) result(k) = values[k];
    return result;
}

// Truth of the model xy_constaberrations: random positions within a pixel, the aberration
// entries those of the field at each spot's true position.
ArrayND<double, 2> aberrated_truth(const FitParams& params, const ArrayND<double, 2>& roi,
                                   const std::vector<double>& gammas, std::uint64_t seed)
{
    const int n = roi.size(1);
    ArrayND<double, 2> truth = random_xy_theta(params, n, 80, 2000, 10, seed);
    ArrayND<double, 1> xn(n);
    ArrayND<double, 1> yn(n);
    for (int i = 0; i < n; ++i) {
        xn(i) = ((roi(0, i) * params.PixelSizeX + truth(i, 0)) * 2) / (params.imgSizeX * params.PixelSizeX) - 1;
        yn(i) = ((roi(1, i) * params.PixelSizeY + truth(i, 1)) * 2) / (params.imgSizeY * params.PixelSizeY) - 1;
    }
    const ArrayND<double, 2> coefficients = field_aberrations(gammas, xn, yn);
    for (int i = 0; i < n; ++i)
        for (int a = 0; a < 6; ++a) truth(i, 4 + a) = coefficients(i, a);
    return truth;
}

// Field-dependent astigmatism, coma and spherical aberration of a few tens of nm.
const std::vector<double> field_gammas{10, 6, -4, 5, 25, -15, 12, -8, 6, 20, -12, 10, 15};
// The same aberrations at every field position (the Legendre terms of order 0 only).
const std::vector<double> uniform_gammas{10, 0, 0, 0, 25, -15, 0, 0, 0, 20, -12, 0, 15};

} // namespace

TEST(FitterStatistics, PositionsWithinThreeBoundsAndBadSpotsAreOutliers)
{
    // 200 good spots; then 5 pairs of emitters 3 pixels apart, 5 backgrounds with a hot pixel
    // and 5 single emitters almost 4 pixels from their window centre.
    const FitParams params = params_for({FitModelEnum::xy, 0});
    const int good = 200;
    const int n = good + 15;
    ArrayND<double, 2> truth = random_xy_theta(params, n, 80, 2000, 10, 7);
    for (int i = good; i < good + 5; ++i) {
        truth(i, 0) = -120;
        truth(i, 1) = 0;
        truth(i, 3) = 5;
    }
    for (int i = good + 10; i < n; ++i) {
        truth(i, 0) = i % 2 ? 300 : -300;
        truth(i, 1) = 20;
    }
    ArrayND<double, 4> spots = draw_spots(params, truth, 8);
    ArrayND<double, 2> partners = random_xy_theta(params, 5, 0, 2000, 5, 1);
    for (int i = 0; i < 5; ++i) partners(i, 0) = 120;
    const ArrayND<double, 4> partner_spots = draw_spots(params, partners, 9);
    for (int i = 0; i < 5; ++i) spots(good + i) += partner_spots(i);
    std::mt19937_64 rng(10);
    for (int i = good + 5; i < good + 10; ++i) {
        fill_background(spots(i), 10, rng);
        spots(i, 2, 6, 0) += 300;
    }

    StreamCapture quiet(std::cout);
    Fitter fitter(std::move(spots), spread_regions(n, 11), params, "cpu");
    fitter.init();
    fitter.update();
    const Accuracy accuracy = accuracy_of(fitter, truth, good, 3.0);
    const std::vector<int> outliers = fitter.get_outliers();
    const std::set<int> outlier_set(outliers.begin(), outliers.end());
    int good_outliers = 0;
    for (int i = 0; i < good; ++i) good_outliers += outlier_set.count(i);
    for (int i = good; i < n; ++i) EXPECT_EQ(outlier_set.count(i), 1u) << "bad spot " << i;

    EXPECT_GE(accuracy.converged, 0.98 * good);
    EXPECT_GE(accuracy.x_within, 0.99 * accuracy.converged);
    EXPECT_GE(accuracy.y_within, 0.99 * accuracy.converged);
    EXPECT_LE(good_outliers, 0.02 * good);
    // Unbiased, with the spread the bounds predict.
    EXPECT_LT(std::abs(accuracy.x_mean), 0.25);
    EXPECT_LT(std::abs(accuracy.y_mean), 0.25);
    EXPECT_NEAR(accuracy.x_rms, 1.0, 0.2);
    EXPECT_NEAR(accuracy.y_rms, 1.0, 0.2);
    std::cerr << "xy fit: " << accuracy.converged << " of " << good << " converged; within 3 bounds: x "
              << accuracy.x_within << ", y " << accuracy.y_within << "; normalised error mean " << accuracy.x_mean
              << ", " << accuracy.y_mean << ", rms " << accuracy.x_rms << ", " << accuracy.y_rms
              << "; good outliers " << good_outliers << "; bad outliers " << outliers.size() - good_outliers
              << " of " << n - good << std::endl;
}

TEST(FitterStatistics, FieldAberrationsThenUpdateForConstantAberrations)
{
    const FitParams params = params_for({FitModelEnum::xy_constaberrations, 6});
    const int n = 200;
    const ArrayND<double, 2> roi = spread_regions(n, 21);
    const ArrayND<double, 2> truth = aberrated_truth(params, roi, field_gammas, 22);
    StreamCapture quiet(std::cout);
    auto fitter = fitter_for(params, draw_spots(params, truth, 23), roi);
    fitter->init();
    const ArrayND<double, 2> coefficients =
        fitter->update_zernike_coefficients(array_of(field_gammas).view(), ArrayND<Aberration, 1>().view());
    // Evaluated at the starting positions, within a pixel of the true ones.
    double largest_coefficient = 0;
    for (int i = 0; i < n; ++i)
        for (int a = 0; a < 6; ++a) {
            EXPECT_NEAR(coefficients(i, a), truth(i, 4 + a), 2.0);
            largest_coefficient = std::max(largest_coefficient, std::abs(coefficients(i, a)));
        }
    EXPECT_GT(largest_coefficient, 30.0);
    fitter->update();
    for (int i = 0; i < n; ++i)
        for (int a = 0; a < 6; ++a) EXPECT_EQ(fitter->theta()(i, 4 + a), coefficients(i, a));
    const Accuracy accuracy = accuracy_of(*fitter, truth, n, 3.0);
    EXPECT_GE(accuracy.converged, 0.98 * n);
    EXPECT_GE(accuracy.x_within, 0.99 * accuracy.converged);
    EXPECT_GE(accuracy.y_within, 0.99 * accuracy.converged);
    std::cerr << "xy_constaberrations fit: " << accuracy.converged << " of " << n << " converged; within 3 bounds: x "
              << accuracy.x_within << ", y " << accuracy.y_within << "; rms " << accuracy.x_rms << ", "
              << accuracy.y_rms << std::endl;
}

TEST(FitterStatistics, OtfGridFitsAgreeWithThePupilModel)
{
    FitParams params = params_for({FitModelEnum::xy_constaberrations, 6});
    const int n = 200;
    const ArrayND<double, 2> roi = spread_regions(n, 31);
    const ArrayND<double, 2> truth = aberrated_truth(params, roi, uniform_gammas, 32);
    const ArrayND<double, 4> spots = draw_spots(params, truth, 33);
    // Aberrations the same over the field, so that both paths fit the same model; a 2 x 2 grid
    // cannot follow aberrations that change by tens of nm over the frame.
    const ArrayND<double, 1> gammas = array_of(uniform_gammas);

    StreamCapture quiet(std::cout);
    auto pupil = fitter_for(params, spots, roi);
    pupil->init();
    pupil->update_zernike_coefficients(gammas.view(), ArrayND<Aberration, 1>().view());
    pupil->update();

    params.FlagOTF = true;
    params.OTFGridSizeX = 2;
    params.OTFGridSizeY = 2;
    auto otf = fitter_for(params, spots, roi);
    EXPECT_EQ(otf->num_otfs(), 4);
    otf->init();
    // OTFs of the four cells, each from the field aberrations at its centre.
    ArrayND<Complex, 4> otfs(4, params.Notfx, params.Notfy, params.Notfz);
    ArrayND<int, 1> cells(n);
    otf->update_otfs(array_of(field_gammas).view(), ArrayND<Aberration, 1>().view(), otfs.view(), cells.view());
    EXPECT_NE(quiet.text().find("Computed 2 x 2 OTFs: "), std::string::npos);
    const ArrayND<double, 1> centres = array_of({((0.5 * 512 + 0.5) * 2) / 1024 - 1, ((1.5 * 512 + 0.5) * 2) / 1024 - 1});
    ArrayND<double, 1> xn(4);
    ArrayND<double, 1> yn(4);
    for (int k = 0; k < 4; ++k) {
        xn(k) = centres(k / 2);
        yn(k) = centres(k % 2);
    }
    const ArrayND<double, 2> cell_coefficients = field_aberrations(field_gammas, xn, yn);
    FitParams otf_params = params;
    Estimator estimator(otf_params);
    ArrayND<Complex, 3> expected(params.Notfx, params.Notfy, params.Notfz);
    for (int k = 0; k < 4; ++k) {
        estimator.ComputeOTF(cell_coefficients(k), expected.view());
        double largest = 0;
        double difference = 0;
        expected.for_each([&](const Complex& v) { largest = std::max(largest, std::abs(v)); });
        for (int i = 0; i < params.Notfx; ++i)
            for (int j = 0; j < params.Notfy; ++j)
                difference = std::max(difference, std::abs(otfs(k, i, j, 0) - expected(i, j, 0)));
        EXPECT_LT(difference, 1e-9 * largest) << "cell " << k;
    }
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(cells(i), 2 * static_cast<int>((roi(0, i) - 1) / 512) + static_cast<int>((roi(1, i) - 1) / 512));

    EXPECT_GT(std::abs(cell_coefficients(0, 0) - cell_coefficients(3, 0)), 5.0);

    // The whole workflow: field coefficients, OTFs rebuilt from them, fits on the OTF path.
    otf->update_zernike_coefficients(gammas.view(), ArrayND<Aberration, 1>().view());
    otf->update();

    const ArrayND<double, 2> crlb = bounds_of(*pupil);
    int agree = 0;
    double largest_shift = 0;
    for (int i = 0; i < n; ++i) {
        const double dx = std::abs(otf->theta()(i, 0) - pupil->theta()(i, 0)) / crlb(0, i);
        const double dy = std::abs(otf->theta()(i, 1) - pupil->theta()(i, 1)) / crlb(1, i);
        agree += dx < 0.5 && dy < 0.5;
        largest_shift = std::max({largest_shift, dx, dy});
    }
    EXPECT_GE(agree, 0.95 * n);
    const Accuracy accuracy = accuracy_of(*otf, truth, n, 3.0);
    std::cerr << "OTF path: " << agree << " of " << n << " positions within half a bound of the pupil fit, largest "
              << largest_shift << " bounds; " << accuracy.converged << " converged, within 3 bounds of the truth: x "
              << accuracy.x_within << ", y " << accuracy.y_within << std::endl;
}

namespace {

// Poisson spots drawn from the model at known parameters, with the Cramér-Rao bounds at those
// parameters.
struct DrawnSpots {
    ArrayND<double, 4> spots; // (n, Mx, My, Mz)
    ArrayND<double, 2> truth; // (n, theta_size)
    ArrayND<double, 2> crlb;  // (num_parameters, n)
};

// x and y uniform within +-80 nm, z (models with z) within +-max_z.
DrawnSpots draw_with_bounds(const FitParams& params, int n, double photons, double background, double max_z,
                            std::uint64_t seed)
{
    const FitModelEnum& model = params.FitModel;
    const int Z = model.has(FitModelEnum::HAS_Z);
    const int P = model.num_parameters();
    const int Mx = params.Mx;
    const int My = params.My;
    const int Mz = params.Mz;
    DrawnSpots drawn{ArrayND<double, 4>(n, Mx, My, Mz), ArrayND<double, 2>(n, model.theta_size()),
                     ArrayND<double, 2>(P, n)};
    ArrayND<double, 4> mu(Mx, My, Mz, n);
    ArrayND<double, 5> dmudtheta(Mx, My, Mz, P, n);
    Estimator estimator(params);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> shift(-80, 80);
    std::uniform_real_distribution<double> depth(-max_z, max_z);
    for (int s = 0; s < n; ++s) {
        ViewND<double, 1> theta = drawn.truth(s);
        theta(0) = shift(rng);
        theta(1) = shift(rng);
        if (Z) theta(2) = depth(rng);
        theta(2 + Z) = photons;
        theta(3 + Z) = background;
        estimator.PoissonRate(SpotParameters::from_theta(model, theta), mu.view()(All, All, All, s),
                              dmudtheta.view()(All, All, All, All, s), {});
        for (int i = 0; i < Mx; ++i)
            for (int j = 0; j < My; ++j)
                for (int k = 0; k < Mz; ++k)
                    drawn.spots(s, i, j, k) =
                        static_cast<double>(std::poisson_distribution<long>(mu(i, j, k, s))(rng));
    }
    compute::getFisherCRLB(params, mu.view(), dmudtheta.view(), drawn.crlb.view(), {});
    return drawn;
}

// Over the converged spots: mean error and its standard deviation in theta entry p, both over
// the mean bound at the truth.
struct BiasAndSpread {
    double bias;
    double spread;
};

BiasAndSpread bias_and_spread(const Fitter& fitter, const DrawnSpots& drawn, int p)
{
    int converged = 0;
    double sum = 0;
    double squares = 0;
    double bound = 0;
    for (int s = 0; s < fitter.num_spots(); ++s) {
        if (!fitter.convergence()(s)) continue;
        const double error = fitter.theta()(s, p) - drawn.truth(s, p);
        ++converged;
        sum += error;
        squares += error * error;
        bound += drawn.crlb(p, s);
    }
    const double mean = sum / converged;
    bound /= converged;
    return {mean / bound, std::sqrt(squares / converged - mean * mean) / bound};
}

// Poisson spots of each (photons, background) level drawn from the model, in focus (xy) and on a
// z-stack of 5 slices within 300 nm of its middle (farther out the photon start from the middle
// slice caps the count at any background), fitted from both starting methods. At least 95 %
// converge; over those, the mean error lies within 0.2 bounds and its standard deviation within
// 15 % of the bound (both over the mean bound at the truth): with 800 and 500 spots, 4.5 to 6
// standard errors, of which the fit's own small photon bias (about 0.07 bounds) and excess
// spread on the highest background (about 4 %) take one. Each case draws from its own seed.
void expect_fits_within_the_bounds(const std::vector<std::pair<double, double>>& levels)
{
    struct Case {
        FitModelEnum model;
        int slices;
        int spots;
    };
    const Case cases[] = {{FitModelEnum(FitModelEnum::xy), 1, 800}, {FitModelEnum(FitModelEnum::xyz), 5, 500}};
    StreamCapture quiet(std::cout);
    for (const Case& c : cases) {
        FitParams params = params_for(c.model);
        if (c.slices > 1) {
            params.Excitation = ExcitationEnum::zstack;
            params.Mz = c.slices;
        }
        const int Z = c.model.has(FitModelEnum::HAS_Z);
        const std::vector<std::string> names =
            Z ? std::vector<std::string>{"x", "y", "z", "photons", "background"}
              : std::vector<std::string>{"x", "y", "photons", "background"};
        for (const auto& [photons, background] : levels) {
            const std::uint64_t seed = static_cast<std::uint64_t>(photons + 7 * background) * 10 + c.slices;
            const DrawnSpots drawn = draw_with_bounds(params, c.spots, photons, background, 300, seed);
            const ArrayND<double, 2> roi = spread_regions(c.spots, seed + 1);
            for (InitializationMethod method : {InitializationMethod::centroid, InitializationMethod::phasor}) {
                const char* method_name = method == InitializationMethod::phasor ? "phasor" : "centroid";
                SCOPED_TRACE(testing::Message() << c.model.to_string() << ", " << method_name << ", " << photons
                                                << " photons, background " << background);
                params.initialization = method;
                auto fitter = fitter_for(params, drawn.spots, roi);
                fitter->init();
                fitter->update();
                int converged = 0;
                for (int s = 0; s < c.spots; ++s) converged += fitter->convergence()(s);
                std::vector<double> bias(names.size());
                std::vector<double> spread(names.size());
                for (int p = 0; p < int(names.size()); ++p) {
                    const BiasAndSpread errors = bias_and_spread(*fitter, drawn, p);
                    bias[p] = errors.bias;
                    spread[p] = errors.spread;
                }
                std::cerr << c.model.to_string() << " " << method_name << " " << photons << " photons, background "
                          << background << ": "
                          << converged << " of " << c.spots << " converged; bias / spread:";
                for (int p = 0; p < int(names.size()); ++p)
                    std::cerr << " " << names[p] << " " << bias[p] << " / " << spread[p];
                std::cerr << std::endl;
                EXPECT_GE(converged, 0.95 * c.spots);
                for (int p = 0; p < int(names.size()); ++p) {
                    EXPECT_LT(std::abs(bias[p]), 0.2) << names[p];
                    EXPECT_NEAR(spread[p], 1.0, 0.15) << names[p];
                }
            }
        }
    }
}

} // namespace

TEST(FitterStatistics, HighBackgroundsFitWithinTheBounds)
{
    // 3000 photons on widefield, tissue and autofluorescence backgrounds.
    expect_fits_within_the_bounds({{3000, 150}, {3000, 400}, {3000, 1000}});
}

TEST(FitterStatistics, BrightSpotsOnALowBackgroundFitWithinTheBounds)
{
    // A bead whose own light lifts the border median of the window above 50.
    expect_fits_within_the_bounds({{100000, 10}});
}

TEST(FitterStatistics, OffsetSubtractedDataAtLowReadNoiseFitWithinTheBounds)
{
    // Poisson counts plus Gaussian read noise, fitted with Varfit = ReadNoiseVariance = sigma^2:
    // a pixel below -Varfit enters the likelihood as -Varfit, and the spots that have one fit as
    // the others do. With 400 spots the limits on spread and bias are 4 and 3 standard errors.
    struct Case {
        double sigma;
        double background;
        double photons;
    };
    const Case cases[] = {{1.0, 1, 2000}, {1.5, 2, 2000}, {1.2, 1, 800}};
    const int n = 400;
    StreamCapture quiet(std::cout);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "read noise " << c.sigma << ", background " << c.background << ", "
                                        << c.photons << " photons");
        FitParams params = params_for({FitModelEnum::xy, 0});
        params.Varfit = params.ReadNoiseVariance = c.sigma * c.sigma;
        const std::uint64_t seed = static_cast<std::uint64_t>(100 * c.sigma + c.photons);
        DrawnSpots drawn = draw_with_bounds(params, n, c.photons, c.background, 0, seed);
        std::mt19937_64 rng(seed + 1);
        std::normal_distribution<double> read_noise(0, c.sigma);
        int with_low_pixel = 0;
        for (int s = 0; s < n; ++s) {
            bool low = false;
            drawn.spots(s).for_each([&](double& v) {
                v += read_noise(rng);
                low = low || v < -params.Varfit;
            });
            with_low_pixel += low;
        }
        EXPECT_GT(with_low_pixel, 0);
        auto fitter = fitter_for(params, drawn.spots, spread_regions(n, seed + 2));
        fitter->init();
        fitter->update();
        int converged = 0;
        for (int s = 0; s < n; ++s) converged += fitter->convergence()(s);
        std::cerr << "read noise " << c.sigma << ", background " << c.background << ", " << c.photons
                  << " photons: " << with_low_pixel << " spots with a pixel below -Varfit, " << converged << " of "
                  << n << " converged; bias / spread:";
        EXPECT_GE(converged, 0.995 * n);
        for (int p : {0, 1}) {
            const BiasAndSpread errors = bias_and_spread(*fitter, drawn, p);
            std::cerr << " " << (p ? "y " : "x ") << errors.bias << " / " << errors.spread;
            EXPECT_LT(std::abs(errors.bias), 0.15) << p;
            EXPECT_NEAR(errors.spread, 1.0, 0.15) << p;
        }
        std::cerr << std::endl;
    }
}
