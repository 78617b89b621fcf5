// Fits a stack of spots natively: reads the configuration (YAML), the spot stack and the spots'
// region positions (raw float64 files), computes starting values, localises every spot and
// writes the fitted parameters and their Cramér-Rao bounds as raw float64 files. With FlagOTF it
// first computes the OTF the spots are fitted from.
//
//   fit_spots config.yaml spots.raw positions.raw theta.raw crlb.raw
//
// spots.raw      spots x Spot_dim x Spot_dim x K values, C order
// positions.raw  2 x spots values: row 0 x, row 1 y, the 1-based pixel position of each
//                spot's region in the camera frame; its size gives the number of spots
// theta.raw      written: spots x num_parameters fitted values (positions in nm relative to
//                the window centre, photons, background, ...)
// crlb.raw       written: num_parameters x spots Cramér-Rao bounds (standard deviations)

#include <algorithm>
#include <complex>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include "Fitter.h"
#include "ImageFiles.h"
#include "Parameters.h"
#include "array/array_size.h"
#include "estimator/cpu_estimator.h"

namespace {

int count_spots(const std::string& positions_path)
{
    const std::uintmax_t bytes = std::filesystem::file_size(positions_path);
    const std::uintmax_t per_spot = 2 * sizeof(double);
    if (bytes % per_spot != 0 || bytes / per_spot > static_cast<std::uintmax_t>(INT32_MAX))
        throw std::runtime_error("file " + positions_path + " does not hold 2 x n doubles (" +
                                 std::to_string(bytes) + " bytes)");
    return static_cast<int>(bytes / per_spot);
}

// Measures the spot stack's file before anything is allocated for it: it must hold exactly
// n x Spot_dim x Spot_dim x K doubles, and the stack must be one that an array holds. The
// window is square (Mx = My = Spot_dim), as the configuration check found.
void check_spots_file(const std::string& path, int n, const std::string& positions_path, const FitParams& params)
{
    // Counted for at least one spot, so that the strides of an empty stack fit as well.
    require_array_size(element_count({std::max(n, 1), params.Mx, params.My, params.Mz}),
                       "a stack of " + std::to_string(n) + " spots of " + std::to_string(params.Mx) + " x " +
                           std::to_string(params.My) + " x " + std::to_string(params.Mz) + " pixels");
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open()) throw std::runtime_error("failed to open for reading: " + path);
    const std::int64_t bytes = 8 * element_count({n, params.Mx, params.My, params.Mz});
    const std::int64_t found = file.tellg();
    if (found != bytes) {
        const std::string spots = std::to_string(n) + (n == 1 ? " spot" : " spots");
        const std::string dim = std::to_string(params.Mx);
        const std::string k = std::to_string(params.Mz);
        throw std::runtime_error("file " + path + " holds " + std::to_string(found) + " bytes, expected " +
                                 std::to_string(bytes) + " = " + spots + " x " + dim + "^2 x " + k +
                                 " x 8 bytes (Spot_dim " + dim + ", K " + k + "; " + spots + " in " +
                                 positions_path + ")");
    }
}

// The reader accepts FlagOTF for the model xy only, which has no aberration coefficients, and the
// file gives no field-dependent aberrations: every cell of the OTF grid would hold the same OTF.
// So one OTF, computed as the Fitter's OTF estimator computes each cell's (its configuration is
// this one for a model without z), serves every spot. Fitter::update_otfs cannot serve xy: it
// evaluates the six field-dependent aberration orders, which a model without coefficients lacks.
void set_single_otf(Fitter& fitter, const FitParams& params)
{
    Estimator otf_model(params);
    ArrayND<std::complex<double>, 4> otfs(1, params.Notfx, params.Notfy, params.Notfz);
    const ArrayND<double, 1> no_aberrations(params.FitModel.num_aberrations());
    otf_model.ComputeOTF(no_aberrations.view(), otfs(0));
    const ArrayND<int, 1> cells(fitter.num_spots());
    fitter.set_otfs(otfs.view(), cells.view());
}

int run(const std::string& config_path, const std::string& spots_path, const std::string& positions_path,
        const std::string& theta_path, const std::string& crlb_path)
{
    const FitParams params = FitParams::parse_file(config_path);
    const int n = count_spots(positions_path);
    // A configuration the Fitter would refuse is refused before the stack is read.
    Fitter::check_configuration(params, n);
    check_spots_file(spots_path, n, positions_path, params);

    ArrayND<double, 2> positions(2, n);
    readBinaryImage(positions_path, positions.view());
    ArrayND<double, 4> spots(n, params.Mx, params.My, params.Mz);
    // The raw file is the stack in C order, so the slices can be read as one trailing axis.
    readBinaryImage(spots_path, ViewND<double, 3>(spots.data(), shape(n, params.Mx, params.My * params.Mz),
                                                  shape(params.Mx * params.My * params.Mz, params.My * params.Mz, 1)));

    Fitter fitter(std::move(spots), std::move(positions), params, "cpu");
    if (params.FlagOTF) set_single_otf(fitter, params);
    fitter.init();
    fitter.update();

    const int num_parameters = params.FitModel.num_parameters();
    ArrayND<double, 2> crlb(num_parameters, n);
    fitter.get_fisher_crlb(crlb.view());
    writeBinaryImage(theta_path, ViewND<const double, 2>(fitter.theta_params_only()));
    writeBinaryImage(crlb_path, ViewND<const double, 2>(crlb.view()));

    int converged = 0;
    for (int i = 0; i < n; ++i) converged += fitter.convergence()(i);
    const auto outliers = fitter.get_outliers();
    std::cout << "Fitted " << n << " spots: " << converged << " converged, " << outliers.size() << " outliers"
              << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::cerr << "usage: " << argv[0] << " config.yaml spots.raw positions.raw theta.raw crlb.raw" << std::endl;
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3], argv[4], argv[5]);
    } catch (const std::exception& error) {
        std::cerr << "fit_spots: " << error.what() << std::endl;
        return 1;
    }
}
