// Fits a stack of spots natively: reads the configuration (YAML), the spot stack and the spots'
// region positions (raw float64 files), computes starting values, localises every spot and
// writes the fitted parameters and their Cramér-Rao bounds as raw float64 files.
//
//   fit_spots config.yaml spots.raw positions.raw theta.raw crlb.raw
//
// spots.raw      spots x Spot_dim x Spot_dim x K values, C order
// positions.raw  2 x spots values: row 0 x, row 1 y, the 1-based pixel position of each
//                spot's region in the camera frame; its size gives the number of spots
// theta.raw      written: spots x num_parameters fitted values (positions in nm relative to
//                the window centre, photons, background, ...)
// crlb.raw       written: num_parameters x spots Cramér-Rao bounds (standard deviations)

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "Fitter.h"
#include "ImageFiles.h"
#include "Parameters.h"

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

int run(const std::string& config_path, const std::string& spots_path, const std::string& positions_path,
        const std::string& theta_path, const std::string& crlb_path)
{
    const FitParams params = FitParams::parse_file(config_path);
    const int n = count_spots(positions_path);

    ArrayND<double, 2> positions(2, n);
    readBinaryImage(positions_path, positions.view());
    ArrayND<double, 4> spots(n, params.Mx, params.My, params.Mz);
    // The raw file is the stack in C order, so the slices can be read as one trailing axis.
    readBinaryImage(spots_path, ViewND<double, 3>(spots.data(), shape(n, params.Mx, params.My * params.Mz),
                                                  shape(params.Mx * params.My * params.Mz, params.My * params.Mz, 1)));

    Fitter fitter(std::move(spots), std::move(positions), params, "cpu");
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
