#pragma once
// The public object of the library: one data set (spot stack and region positions), a copy of
// the configuration, the estimators that process it and every per-spot result. Result arrays
// are allocated once by the constructor and written in place afterwards, so views of them stay
// valid for the object's lifetime. Not synchronised: one caller thread drives it.

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "compute/pupil_matrix.h"
#include "compute/zernike_coefficients.h"

class BaseEstimator;
class ParallelEstimator;

class Fitter {
public:
    using Aberration = compute::zernike_coefficients::Aberration;

    // Minimum, maximum, mean and population standard deviation of iteration counts.
    struct IterationStatistics {
        int min;
        int max;
        double mean;
        double stdev;
    };

    // Takes the storage of both arrays; roi has row 0 x and row 1 y (1-based pixel position of
    // each spot's region in the camera frame), one column per spot. device is "cpu" or empty.
    Fitter(ArrayND<double, 4>&& spots, ArrayND<double, 2>&& roi, const FitParams& params,
           const std::string& device);
    Fitter(const Fitter&) = delete;
    Fitter& operator=(const Fitter&) = delete;
    virtual ~Fitter();

    const FitParams& params() const { return _params; }
    int num_spots() const { return _spots.size(0); }

    // Read access to the data set and the results.
    const ArrayND<double, 4>& spots() const { return _spots; }
    const ArrayND<double, 2>& roi() const { return _roi; }
    const ArrayND<double, 2>& theta() const { return _theta; }
    const ArrayND<double, 4>& mu() const { return _mu; }
    const ArrayND<double, 5>& dmudtheta() const { return _dmudtheta; }
    const ArrayND<int, 1>& num_iters() const { return _num_iters; }
    const ArrayND<bool, 1>& convergence() const { return _convergence; }
    const ArrayND<double, 2>& merit_history() const { return _merit_history; }
    const ArrayND<Aberration, 1>& aberrations() const { return _aberrations; }

    // Starting values of all spots.
    void init();
    // Localisation of all spots from the current theta, with iteration statistics.
    void update();
    // Spots that did not converge, lie too far from their window centre or fit much worse than
    // the converged spots on average; ascending.
    std::vector<int> get_outliers() const;
    // Negates z of every spot.
    void flip_z();
    // The fitted columns of theta (rows keep the stride of the whole parameter vector).
    ViewND<double, 2> theta_params_only() const;
    // Cramér-Rao bounds (num_parameters(), num_spots()) from the model of the last update;
    // NaN until an update has run to its end, and again after init.
    void get_fisher_crlb(ViewND<double, 2> crlb) const;

    // Cells of the OTF grid: OTFGridSizeX * OTFGridSizeY.
    int num_otfs() const;
    // Copies one OTF per grid cell and each spot's cell index into the main estimator, which
    // then models every spot from its cell's OTF.
    void set_otfs(ViewND<const std::complex<double>, 4> otfs, ViewND<const int, 1> spot_coeff_indices);
    // Computes the OTF of every grid cell at the field-dependent aberrations of its centre and
    // stores them; aberrations is not read.
    void update_otfs(ViewND<const double, 1> gammas, ViewND<const Aberration, 1> aberrations,
                     ViewND<std::complex<double>, 4> otfs, ViewND<int, 1> spot_coeff_indices);
    // Each spot's grid cell, and the Zernike coefficients of the six aberration orders at every
    // cell centre.
    void compute_otf_grid_zernike_coefficients(int grid_size_x, int grid_size_y, ViewND<const double, 1>& gammas,
                                               ViewND<double, 2> coefficients,
                                               ViewND<int, 1> spot_coeff_indices) const;
    // Zernike coefficients at every spot's field position, written into the aberration entries
    // of theta and returned (num_spots(), 6); with OTFs enabled the OTF grid is rebuilt.
    ArrayND<double, 2> update_zernike_coefficients(ViewND<const double, 1> gammas,
                                                   ViewND<const Aberration, 1> aberrations);
    // Field positions in [-1, 1] over the camera frame of spots at x, y (nm) in their windows.
    ArrayND<double, 2> get_normalized_fov_coordinates(const ViewND<const double, 1>& x,
                                                      const ViewND<const double, 1>& y) const;
    // The pupil model of one spot at its current theta.
    void get_modeled_spot(int index, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta);
    // The pupil matrix of the configuration, aberrated when coefficients are given.
    PupilMatrix get_pupil_matrix(const double* aberrations) const;

    // The constructor's refusals that need no data, with its messages: a window, a model or
    // optics that cannot be modelled, a team of no threads, arrays or plans that cannot be held
    // for num_spots spots, or an unknown device. Builds and prints nothing, so a program may
    // call it before it reads a stack.
    static void check_configuration(const FitParams& params, int num_spots, const std::string& device = "cpu");

    static IterationStatistics iteration_statistics(ViewND<const int, 1> num_iters);
    // The outlier selection of get_outliers on given fit results; writes the final-merit line.
    static std::vector<int> select_outliers(const FitParams& params, ViewND<const double, 2> theta,
                                            ViewND<const double, 1> final_merit, ViewND<const bool, 1> converged);

private:
    void create_estimator(const std::string& device);
    void set_aberrations();
    void resize_internals();

    ArrayND<double, 4> _spots;
    ArrayND<double, 2> _roi;
    FitParams _params;
    ArrayND<double, 2> _theta;
    ArrayND<double, 4> _mu;
    ArrayND<double, 5> _dmudtheta;
    ArrayND<int, 1> _num_iters;
    ArrayND<bool, 1> _convergence;
    ArrayND<double, 2> _merit_history;
    std::unique_ptr<BaseEstimator> _estimator;
    std::unique_ptr<ParallelEstimator> _otf_estimator;
    ArrayND<Aberration, 1> _aberrations;
    // Whether _mu and _dmudtheta hold the model of a complete update.
    bool _fitted = false;
};
