/*
 * Holds a stack of spot windows, their region positions and a FitParams, and runs fits on them
 * through a ParallelEstimator, plus a second one for OTFs when FlagOTF is set. The constructor
 * checks the shapes, builds the estimators, loads the aberration orders and sizes every output
 * buffer, in that order. init writes starting values into _theta, and update localises the spots
 * and copies each final estimate back into _theta. The Fisher bounds read the _mu and _dmudtheta
 * buffers left by the last update, with _fitted recording whether one has completed since init.
 * Aberration coefficients and OTFs are derived from each spot's place in the field of view.
 */
#include "Fitter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "array/operators.h"
#include "compute/fisher.h"
#include "compute/initial_values.h"
#include "compute/psf.h"
#include "configuration_checks.h"
#include "estimator/cpu_estimator.h"
#include "estimator/parallel_estimator.h"

namespace {

using Clock = std::chrono::system_clock;

double elapsed_seconds(Clock::time_point t0, Clock::time_point t1)
{
    // Whole nanoseconds divided by 1e9, so 1500000000 ns reads as 1.5 seconds.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
}

void require_otf_grid_sizes(int grid_size_x, int grid_size_y)
{
    // Zero or negative sizes are refused before any product or division uses them; the grid code
    // divides the frame size by each of them.
    if (grid_size_x < 1 || grid_size_y < 1)
        throw std::runtime_error("OTF grid sizes must be at least 1, got " + std::to_string(grid_size_x) + " x " +
                                 std::to_string(grid_size_y));
}

// Grid products beyond the int range cannot index an OTF stack.
int checked_cell_count(int grid_size_x, int grid_size_y)
{
    // The product is taken in 64 bits, so 50000 x 50000 = 2.5e9 is caught instead of wrapping in
    // int; a negative size can push it below the int minimum.
    const std::int64_t count = std::int64_t{grid_size_x} * grid_size_y;
    if (count > std::numeric_limits<int>::max() || count < std::numeric_limits<int>::min())
        throw std::runtime_error("OTF grid of " + std::to_string(grid_size_x) + " x " + std::to_string(grid_size_y) +
                                 " cells is too large");
    return static_cast<int>(count);
}

// Formats extents as "(a, b, ...)", so {3, 9, 9, 1} reads "(3, 9, 9, 1)" in the error messages.
template <std::size_t N>
std::string shape_text(const fixed_vector<int, N>& extents)
{
    std::string text = "(";
    for (std::size_t k = 0; k < N; ++k) text += (k ? ", " : "") + std::to_string(extents[k]);
    return text + ")";
}


} // namespace

Fitter::Fitter(ArrayND<double, 4>&& spots, ArrayND<double, 2>&& roi, const FitParams& params,
               const std::string& device)
    : _params(params)
{
    // Move assignment exchanges storage, so the arguments are left truly empty.
    _spots = std::move(spots);
    _roi = std::move(roi);
    // Row 0 of the region positions is read as x and row 1 as y by the OTF grid and the field
    // coordinates, one column per spot.
    if (!(_roi.shape() == shape(2, num_spots())))
        throw std::runtime_error("spot positions must have 2 rows and one column per spot (" +
                                 std::to_string(num_spots()) + " spots), got " + std::to_string(_roi.size(0)) +
                                 " x " + std::to_string(_roi.size(1)));
    // The window, then the stack against it, before anything is built for them; a stack
    // without spots has nothing to compare.
    check_window(_params);
    // The extents the stack must have for the configured window: e.g. 3 spots with Mx = My = 9 and
    // K = 1 give (3, 9, 9, 1).
    const fixed_vector<int, 4> window = shape(num_spots(), _params.Mx, _params.My, _params.Mz);
    if (num_spots() > 0 && !(_spots.shape() == window))
        throw std::runtime_error("the spot stack must have the extents (spots, Mx, My, Mz) = " + shape_text(window) +
                                 " of the configured window, got " + shape_text(_spots.shape()) +
                                 ": set Mx, My and Mz (the key K) to the extents of the spot windows");
    // The parameter checks run only after the stack has matched the window, so each message names
    // the first fault it finds.
    check_params(_params, num_spots());
    // Estimators come first; set_aberrations and resize_internals then work from the same _params.
    create_estimator(device);
    set_aberrations();
    resize_internals();
}

Fitter::~Fitter() = default;

void Fitter::check_configuration(const FitParams& params, int num_spots, const std::string& device)
{
    // The constructor's order, without the stack and without building the estimators.
    check_window(params);
    check_params(params, num_spots);
    // The device is checked after the sizes, matching create_estimator, where the seed estimator
    // is built before the device is looked at.
    require_estimator_sizes(params);
    check_device(device);
}

void Fitter::create_estimator(const std::string& device)
{
    {
        // Built before the device is looked at, so a refused configuration fails first.
        const Estimator seed(_params);
        check_device(device);
        auto estimator = std::make_unique<ParallelEstimator>(seed);
        // The team that runs, which the machine may hold below NumThreads.
        std::cout << "Created parallel CPU estimator with " << estimator->NumThreads << " threads!" << std::endl;
        _estimator = std::move(estimator);
    }
    // Without FlagOTF, _otf_estimator stays empty; update_otfs tests FlagOTF before reaching it.
    if (_params.FlagOTF) {
        // The OTF grid spans the PSF's own axial range, independent of the stage.
        FitParams otf_params = _params;
        // Only a model with z is changed: with PsfZRange = 0.5 the OTF estimator fits zstack
        // excitation over ZRange {-0.5, 0.5} at stage 0; an xy model keeps _params unchanged.
        if (otf_params.FitModel.has(FitModelEnum::HAS_Z)) {
            otf_params.Excitation = ExcitationEnum::zstack;
            otf_params.zstage = 0;
            otf_params.ZRange = {-otf_params.PsfZRange, otf_params.PsfZRange};
        }
        const Estimator otf_seed(otf_params);
        _otf_estimator = std::make_unique<ParallelEstimator>(otf_seed);
    }
}

void Fitter::set_aberrations()
{
    // Storage is reallocated only when the length differs, so repeated calls reuse it.
    if (_aberrations.size(0) != FitParams::MaxNaberr) _aberrations.resize(shape(FitParams::MaxNaberr));
    // Within the int range, as the constructor checked first.
    for (int k = 0; k < FitParams::MaxNaberr; ++k) {
        // Each row of AberrationOrders holds the radial order in column 0 and the azimuthal order
        // in column 1.
        _aberrations(k).radial_order = static_cast<int32_t>(_params.AberrationOrders[k][0]);
        _aberrations(k).azimuthal_order = static_cast<int32_t>(_params.AberrationOrders[k][1]);
    }
}

// Sizes every per-spot output from the current spot count and configuration; the derivative buffer
// has one slot per fitted parameter, while theta holds theta_size entries.
void Fitter::resize_internals()
{
    const FitModelEnum& model = _params.FitModel;
    std::cout << "Resizing theta to " << model.theta_size() << " elements; " << model.num_parameters()
              << " parameters are fitted" << std::endl;
    const int n = num_spots();
    _theta.resize(shape(n, model.theta_size()));
    _mu.resize(shape(n, _params.Mx, _params.My, _params.Mz));
    _dmudtheta.resize(shape(n, _params.Mx, _params.My, _params.Mz, model.num_parameters()));
    _num_iters.resize(shape(n));
    _convergence.resize(shape(n));
    // NiterMax + 1 columns; update and get_outliers read column NiterMax as each spot's final
    // merit.
    _merit_history.resize(shape(n, _params.NiterMax + 1));
}

void Fitter::init()
{
    // New starting values stand beside no fit: bounds wait for the next update.
    _fitted = false;
    // With no spots, init only reports this and leaves _theta untouched, whereas update throws in
    // the same case.
    if (num_spots() < 1) {
        std::cerr << "no spots found" << std::endl;
        return;
    }
    std::cout << "Initializing spots.." << std::endl;
    const auto t0 = Clock::now();
    // The estimator writes each spot's starting parameters into _theta, which update then reads as
    // its starting point.
    _estimator->InitializeSpots(_spots.view(), _theta.view());
    const auto t1 = Clock::now();
    std::cout << "Initialize time: " << elapsed_seconds(t0, t1) << " seconds" << std::endl;
}

Fitter::IterationStatistics Fitter::iteration_statistics(ViewND<const int, 1> num_iters)
{
    const int n = num_iters.size(0);
    // Min and max start at the int extremes, so the first count replaces both; with n = 0 the mean
    // would be 0/0, which update rules out by throwing first.
    IterationStatistics stats{2147483647, -2147483647, 0.0, 0.0};
    // The total is kept in 64 bits so that many large counts cannot overflow int.
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) {
        const int count = num_iters(i);
        if (count < stats.min) stats.min = count;
        if (count > stats.max) stats.max = count;
        total += count;
    }
    stats.mean = static_cast<double>(total) / n;
    double squares = 0.0;
    for (int i = 0; i < n; ++i) {
        const double deviation = num_iters(i) - stats.mean;
        squares = std::fma(deviation, deviation, squares);
    }
    // Population spread, dividing by n: counts 2 and 4 give mean 3, squares 2, stdev 1.
    stats.stdev = std::sqrt(squares / n);
    return stats;
}

void Fitter::update()
{
    const int n = num_spots();
    if (n < 1) throw std::runtime_error("Spots are not initialized");
    // Cleared before each fit so that no count, flag or merit from an earlier fit remains.
    _merit_history.fill(0.0);
    _num_iters.fill(0);
    _convergence.fill(false);

    const FitModelEnum& model = _params.FitModel;
    // Holds every spot's parameters at each of the NiterMax + 1 iteration slots: 3 spots,
    // theta_size 5 and NiterMax 30 give 3 x 5 x 31; slot NiterMax is read as the result.
    ArrayND<double, 3> theta_store(n, model.theta_size(), _params.NiterMax + 1);
    // Cleared before localising, so if LocalizeSpots throws, the bounds report NaN instead of
    // using buffers from an unfinished fit.
    _fitted = false;
    const auto t0 = Clock::now();
    _estimator->LocalizeSpots(_spots.view(), _theta.view(), theta_store.view(), _mu.view(), _dmudtheta.view(),
                              _merit_history.view(), _num_iters.view(), _convergence.view());
    const auto t1 = Clock::now();

    // A fit that ends on a merit or a parameter that is not finite has not converged, whatever
    // its iterations did; the outlier statistics then leave it out.
    for (int i = 0; i < n; ++i) {
        // Column NiterMax is the final merit, matching the parameters that are checked in slot
        // NiterMax.
        bool finite = std::isfinite(_merit_history(i, _params.NiterMax));
        for (int k = 0; k < model.theta_size(); ++k)
            finite = finite && std::isfinite(theta_store(i, k, _params.NiterMax));
        if (!finite) _convergence(i) = false;
    }

    const IterationStatistics stats = iteration_statistics(_num_iters.view());
    std::cout << "Min. num iters: " << stats.min << std::endl;
    std::cout << "Max. num iters: " << stats.max << std::endl;
    std::cout << "Avg. num iters: " << stats.mean << std::endl;
    std::cout << "Stdev. num iters: " << stats.stdev << std::endl;

    // _fitted is set only after the final slot has been copied into _theta.
    _theta.copy_from(theta_store(All, All, _params.NiterMax));
    _fitted = true;
    std::cout << "Localization time: " << elapsed_seconds(t0, t1) << " seconds" << std::endl;
}

namespace {

struct MeritStatistics {
    double mean;
    double sd;
    double threshold;
};

// Running mean and population spread of the converged merits, each divided by 2^exponent
// (exact), with the threshold mean - 3 sd.
MeritStatistics merit_statistics(ViewND<const double, 1> final_merit, ViewND<const bool, 1> converged, int exponent)
{
    const int n = final_merit.size(0);
    double mean = 0.0;
    double k = 0.0;
    for (int i = 0; i < n; ++i) {
        if (!converged(i)) continue;
        k += 1.0;
        mean = mean + (std::ldexp(final_merit(i), -exponent) - mean) / k;
    }
    double variance = 0.0;
    k = 0.0;
    for (int i = 0; i < n; ++i) {
        if (!converged(i)) continue;
        k += 1.0;
        const double deviation = std::ldexp(final_merit(i), -exponent) - mean;
        variance = variance + std::fma(deviation, deviation, -variance) / k;
    }
    const double sd = std::sqrt(variance);
    return {mean, sd, std::fma(-3.0, sd, mean)};
}

} // namespace

std::vector<int> Fitter::select_outliers(const FitParams& params, ViewND<const double, 2> theta,
                                         ViewND<const double, 1> final_merit, ViewND<const bool, 1> converged)
{
    const int n = final_merit.size(0);
    MeritStatistics stats = merit_statistics(final_merit, converged, 0);
    // A NaN or infinity in the statistics starts the rescaled pass below.
    if (!(std::isfinite(stats.mean) && std::isfinite(stats.sd) && std::isfinite(stats.threshold))) {
        // Finite merits whose sums overflow: the same statistics on merits scaled below 1 in
        // magnitude, scaled back, the threshold held finite (no finite merit lies beyond it).
        double largest = 0.0;
        bool finite = true;
        for (int i = 0; i < n; ++i) {
            if (!converged(i)) continue;
            finite = finite && std::isfinite(final_merit(i));
            largest = std::max(largest, std::fabs(final_merit(i)));
        }
        // If any converged merit is itself not finite, the statistics stay as first computed.
        if (finite) {
            int exponent = 0;
            // frexp writes largest as m * 2^exponent with m in [0.5, 1), so dividing every merit
            // by 2^exponent leaves each below 1 in magnitude; a largest merit of 1e308 gives
            // exponent 1024.
            std::frexp(largest, &exponent);
            const MeritStatistics scaled = merit_statistics(final_merit, converged, exponent);
            const double most = std::numeric_limits<double>::max();
            // The threshold is clamped because mean - 3 sd can pass the double range once it is
            // scaled back.
            stats = {std::ldexp(scaled.mean, exponent), std::ldexp(scaled.sd, exponent),
                     std::clamp(std::ldexp(scaled.threshold, exponent), -most, most)};
        }
    }
    const auto [mean, sd, threshold] = stats;
    std::cout << "Final merit: mean: " << mean << ", stdev: " << sd << ", outlier threshold: " << threshold
              << std::endl;

    // Positions more than 5 pixels (with z) or 3 pixels (without z) from zero count as outliers:
    // with PixelSizeX = 100 and no z, limit_x is 300.
    const double c = params.FitModel.has(FitModelEnum::HAS_Z) ? 5.0 : 3.0;
    const double limit_x = c * params.PixelSizeX;
    const double limit_y = c * params.PixelSizeY;
    std::vector<int> outliers;
    for (int i = 0; i < n; ++i) {
        // A NaN position passes both comparisons; update marks such fits unconverged, so the last
        // test still catches them.
        if (std::abs(theta(i, 0)) > limit_x || std::abs(theta(i, 1)) > limit_y || threshold > final_merit(i) ||
            !converged(i))
            outliers.push_back(i);
    }
    return outliers;
}

std::vector<int> Fitter::get_outliers() const
{
    // The final-merit column, NiterMax, matches the column update checks for finiteness.
    return select_outliers(_params, _theta.view(), _merit_history(All, _params.NiterMax), _convergence.view());
}

void Fitter::flip_z()
{
    if (!_params.FitModel.has(FitModelEnum::HAS_Z))
        throw std::runtime_error("Cannot flip Z: fitmodel '" + _params.FitModel.to_string() + "' has no Z");
    // Column 2 of theta holds z; it is negated in place for every spot.
    _theta(All, 2).for_each([](double& z) { z = -z; });
}

ViewND<double, 2> Fitter::theta_params_only() const
{
    const ViewND<const double, 2> fitted = _theta(All, Range{0, _params.FitModel.num_parameters()});
    // The bindings hand this out read-only; the storage itself belongs to this object.
    return ViewND<double, 2>(const_cast<double*>(fitted.data()), fitted.shape(), fitted.strides());
}

void Fitter::get_fisher_crlb(ViewND<double, 2> crlb) const
{
    // One row per fitted parameter and one column per spot.
    KORVANE_CHECK(crlb.shape() == shape(_params.FitModel.num_parameters(), num_spots()));
    const int n = num_spots();
    // Without a complete fit the model is no estimate's: every bound is NaN, "no bound".
    if (!_fitted) {
        crlb.fill(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const int mx = _params.Mx;
    const int my = _params.My;
    const int mz = _params.Mz;
    const int p = _params.FitModel.num_parameters();
    // The spot axis moved last by permuting strides, without copying.
    const ViewND<const double, 4> mu(_mu.data(), shape(mx, my, mz, n), shape(my * mz, mz, 1, mx * my * mz));
    const ViewND<const double, 5> dmudtheta(_dmudtheta.data(), shape(mx, my, mz, p, n),
                                            shape(my * mz * p, mz * p, p, 1, mx * my * mz * p));
    // The last argument is an empty view of length zero.
    compute::getFisherCRLB(_params, mu, dmudtheta, crlb, ViewND<double, 1>(nullptr, shape(0), shape(1)));
}

// The grid product, refused if it does not fit in int.
int Fitter::num_otfs() const { return checked_cell_count(_params.OTFGridSizeX, _params.OTFGridSizeY); }

void Fitter::set_otfs(ViewND<const std::complex<double>, 4> otfs, ViewND<const int, 1> spot_coeff_indices)
{
    if (!_params.FlagOTF)
        throw std::runtime_error("Cannot set OTFs because OTFs are not enabled (FlagOTF is false)");
    // Every spot needs exactly one cell index.
    if (spot_coeff_indices.size(0) != num_spots())
        throw std::runtime_error("OTF cell indices: expected one per spot (" + std::to_string(num_spots()) +
                                 "), got " + std::to_string(spot_coeff_indices.size(0)));
    // Every spot's PSF is computed from an OTF of the configured grid (one plane without z).
    const fixed_vector<int, 3> extents = compute::otf_extents(_params);
    // Only the OTF extents are compared here; the number of OTFs bounds the indices checked next.
    if (!(shape(otfs.size(1), otfs.size(2), otfs.size(3)) == extents))
        throw std::runtime_error("each OTF must have the extents (Notfx, Notfy, Notfz) = " + shape_text(extents) +
                                 " of the configuration, got " +
                                 shape_text(shape(otfs.size(1), otfs.size(2), otfs.size(3))));
    for (int i = 0; i < spot_coeff_indices.size(0); ++i) {
        const int index = spot_coeff_indices(i);
        // Each index must address one of the given OTFs, in [0, otfs.size(0)).
        if (index < 0 || index >= otfs.size(0))
            throw std::runtime_error("OTF cell index " + std::to_string(index) + " of spot " + std::to_string(i) +
                                     " lies outside [0, " + std::to_string(otfs.size(0)) + ")");
    }
    _estimator->SetOTFs(otfs, spot_coeff_indices);
}

void Fitter::update_otfs(ViewND<const double, 1> gammas, ViewND<const Aberration, 1> aberrations,
                         ViewND<std::complex<double>, 4> otfs, ViewND<int, 1> spot_coeff_indices)
{
    (void)aberrations;
    if (!_params.FlagOTF)
        throw std::runtime_error("Cannot update OTFs because OTFs are not enabled (FlagOTF is false)");
    // Each cell's OTF is computed from the coefficients of the six field-dependent aberration
    // orders at its centre, which only a model that carries them can take.
    const FitModelEnum& model = _params.FitModel;
    // _aberrations always has MaxNaberr entries, so only a model with that many coefficients
    // passes; the message names the variant with constant aberrations that would.
    if (model.num_aberrations() != _aberrations.size(0)) {
        const FitModelEnum variant(static_cast<FitModelEnum::Types>(model.type | FitModelEnum::HAS_CONST_ABERR),
                                   _aberrations.size(0));
        throw std::runtime_error("Cannot update OTFs because fitmodel '" + model.to_string() + "' has " +
                                 std::to_string(model.num_aberrations()) +
                                 " aberration coefficients, but the OTF grid is computed from " +
                                 std::to_string(_aberrations.size(0)) + ": give its OTFs with set_otfs, or use " +
                                 variant.to_string() + " with " + std::to_string(_aberrations.size(0)) +
                                 " coefficients, whose OTFs update_otfs computes");
    }
    require_otf_grid_sizes(_params.OTFGridSizeX, _params.OTFGridSizeY);
    compute::zernike_coefficients::require_nat_gammas(gammas.size(0));
    // One row of coefficients per grid cell, in the same x-major order as the cell indices.
    ArrayND<double, 2> coefficients(num_otfs(), model.num_aberrations());
    compute_otf_grid_zernike_coefficients(_params.OTFGridSizeX, _params.OTFGridSizeY, gammas, coefficients.view(),
                                          spot_coeff_indices);
    const fixed_vector<int, 3> extents = compute::otf_extents(_params);
    // A wrong output shape is reported through assert_failed, not by a runtime_error.
    if (!(otfs.shape() == shape(num_otfs(), extents[0], extents[1], extents[2])))
        assert_failed("otfs.shape() == shape(num_otfs(), _params.Notfx, _params.Notfy, _params.Notfz)", __FILE__,
                      __LINE__, "update_otfs");
    const auto t0 = Clock::now();
    // The OTFs are computed into the caller's array; set_otfs then checks them and hands them to
    // the fitting estimator.
    _otf_estimator->ComputeOTFs(coefficients.view(), otfs);
    const auto t1 = Clock::now();
    std::cout << "Computed " << _params.OTFGridSizeX << " x " << _params.OTFGridSizeY
              << " OTFs: " << elapsed_seconds(t0, t1) << " seconds" << std::endl;
    set_otfs(otfs, spot_coeff_indices);
}

void Fitter::compute_otf_grid_zernike_coefficients(int grid_size_x, int grid_size_y, ViewND<const double, 1>& gammas,
                                                   ViewND<double, 2> coefficients,
                                                   ViewND<int, 1> spot_coeff_indices) const
{
    require_otf_grid_sizes(grid_size_x, grid_size_y);
    checked_cell_count(grid_size_x, grid_size_y);
    compute::zernike_coefficients::require_nat_gammas(gammas.size(0));
    const int num_aberr = _aberrations.size(0);
    KORVANE_CHECK(coefficients.shape() == shape(grid_size_x * grid_size_y, num_aberr));
    KORVANE_CHECK(spot_coeff_indices.shape() == shape(num_spots()));

    // Integer cell widths: a 100-pixel frame in 3 cells gives cells of 33 pixels, so the last
    // pixel lies outside the grid.
    const int cell_pixels_x = _params.imgSizeX / grid_size_x;
    const int cell_pixels_y = _params.imgSizeY / grid_size_y;
    if (cell_pixels_x < 1 || cell_pixels_y < 1)
        throw std::runtime_error("OTF grid cells must be at least 1 pixel wide: a " + std::to_string(_params.imgSizeX) +
                                 " x " + std::to_string(_params.imgSizeY) + " frame cannot hold " +
                                 std::to_string(grid_size_x) + " x " + std::to_string(grid_size_y) + " cells");
    const double cellx = cell_pixels_x;
    const double celly = cell_pixels_y;

    // Each cell index on its own must lie in the grid: a row beyond the last would otherwise
    // wrap into the next column's cells.
    const int n = num_spots();
    std::vector<int> indices(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Positions are taken as 1-based: x = 34 gives floor(33 / 33) = cell 1, while x = 100
        // gives cell 3 and is refused in a 3-cell grid.
        const double cell_x = std::floor((_roi(0, i) - 1) / cellx);
        const double cell_y = std::floor((_roi(1, i) - 1) / celly);
        if (!(cell_x >= 0 && cell_x < grid_size_x && cell_y >= 0 && cell_y < grid_size_y))
            throw std::runtime_error("spot " + std::to_string(i) + " at region position (" +
                                     std::to_string(_roi(0, i)) + ", " + std::to_string(_roi(1, i)) +
                                     ") lies outside the OTF grid of " + std::to_string(grid_size_x) + " x " +
                                     std::to_string(grid_size_y) + " cells");
        // The x cell is major, as in the loop over cells: cell (2, 1) in a grid 4 cells high is
        // index 9.
        indices[static_cast<std::size_t>(i)] = grid_size_y * static_cast<int>(cell_x) + static_cast<int>(cell_y);
    }
    for (int i = 0; i < n; ++i) spot_coeff_indices(i) = indices[static_cast<std::size_t>(i)];

    const int num_cells = grid_size_x * grid_size_y;
    ArrayND<double, 1> xn(num_cells);
    ArrayND<double, 1> yn(num_cells);
    for (int i = 0; i < grid_size_x; ++i) {
        for (int j = 0; j < grid_size_y; ++j) {
            const int k = i * grid_size_y + j;
            // The centre pixel of cell i, (i + 0.5) * cellx + 0.5, is mapped onto [-1, 1]: with
            // cellx = 33 and imgSizeX = 100, cell 0 gives 17 * 2 / 100 - 1 = -0.66.
            xn(k) = std::fma(i + 0.5, cellx, 0.5) * 2 / static_cast<double>(_params.imgSizeX) - 1;
            yn(k) = std::fma(j + 0.5, celly, 0.5) * 2 / static_cast<double>(_params.imgSizeY) - 1;
        }
    }
    // The gammas are copied into an owned array, which the coefficient routine takes.
    const ArrayND<double, 1> gamma_copy(gammas);
    compute::zernike_coefficients::compute_xy_gamma_legendre(xn, yn, gamma_copy, _aberrations, coefficients);
}

ArrayND<double, 2> Fitter::get_normalized_fov_coordinates(const ViewND<const double, 1>& x,
                                                          const ViewND<const double, 1>& y) const
{
    ArrayND<double, 2> field(_roi.shape());
    const double px = _params.PixelSizeX;
    const double py = _params.PixelSizeY;
    // Region position plus fitted offset, scaled to [-1, 1] across the frame: position 50, px 0.1,
    // offset 0 and imgSizeX 100 give 5 * 2 / 10 - 1 = 0.
    field(0, All).copy_from((_roi(0, All) * px + x) * 2.0 / (_params.imgSizeX * px) - 1.0);
    field(1, All).copy_from((_roi(1, All) * py + y) * 2.0 / (_params.imgSizeY * py) - 1.0);
    return field;
}

ArrayND<double, 2> Fitter::update_zernike_coefficients(ViewND<const double, 1> gammas,
                                                       ViewND<const Aberration, 1> aberrations)
{
    const FitModelEnum& model = _params.FitModel;
    const int a = model.num_aberrations();
    if (a != _aberrations.size(0))
        throw std::runtime_error("Fitmodel has " + std::to_string(a) + " aberrations, but " +
                                 std::to_string(_aberrations.size(0)) + " aberration orders provided");
    compute::zernike_coefficients::require_nat_gammas(gammas.size(0));
    // The current fitted x and y (theta columns 0 and 1) place each spot in the field.
    const ArrayND<double, 2> field = get_normalized_fov_coordinates(_theta(All, 0), _theta(All, 1));

    const int n = num_spots();
    ArrayND<double, 2> result(n, a);
    const ArrayND<double, 1> xn(field(0, All));
    const ArrayND<double, 1> yn(field(1, All));
    const ArrayND<double, 1> gamma_copy(gammas);
    compute::zernike_coefficients::compute_xy_gamma_legendre(xn, yn, gamma_copy, _aberrations, result.view());

    // The aberration coefficients follow 4 leading entries plus one per optional parameter
    // present: with HAS_Z alone they start at column 5.
    const int first = 4 + model.has(FitModelEnum::HAS_Z) + model.has(FitModelEnum::HAS_AZIM) +
                      model.has(FitModelEnum::HAS_POLA) + model.has(FitModelEnum::HAS_DIFFUSION);
    _theta(All, Range{first, first + a}).copy_from(result);

    // With OTFs enabled, the grid OTFs are recomputed from the same gammas and passed on through
    // update_otfs.
    if (_params.FlagOTF) {
        require_otf_grid_sizes(_params.OTFGridSizeX, _params.OTFGridSizeY);
        ArrayND<int, 1> spot_coeff_indices(n);
        const fixed_vector<int, 3> extents = compute::otf_extents(_params);
        ArrayND<std::complex<double>, 4> otfs(num_otfs(), extents[0], extents[1], extents[2]);
        update_otfs(gammas, aberrations, otfs.view(), spot_coeff_indices.view());
    }
    return result;
}

void Fitter::get_modeled_spot(int index, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta)
{
    // Only a negative index is refused here; the row lookup in _theta handles the upper bound.
    if (index < 0) throw std::runtime_error("spot index must not be negative, got " + std::to_string(index));
    const SpotParameters spot = SpotParameters::from_theta(_params.FitModel, _theta(index));
    // Between operations no parallel region runs, so the first worker's copy is free to use.
    Estimator& estimator = static_cast<ParallelEstimator&>(*_estimator).Estimators[0];
    // The spot's own aberrations are loaded into the pupil before its rate is computed, and they
    // remain there afterwards.
    estimator.Pupil.update_aberrations(spot.aberrations.data());
    estimator.PoissonRate(spot, mu, dmudtheta, ViewND<const std::complex<double>, 3>());
}

PupilMatrix Fitter::get_pupil_matrix(const double* aberrations) const
{
    // A fresh estimator built from _params, so this pupil matrix leaves the fitting estimators
    // untouched.
    Estimator estimator(_params);
    if (aberrations != nullptr) estimator.Pupil.update_aberrations(aberrations);
    return std::move(estimator.Pupil);
}
