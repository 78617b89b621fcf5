#pragma once
// The model of one spot and its likelihood fit: a private copy of the configuration, the pupil
// matrix and every transform plan a spot needs. Not synchronised: one object serves one thread
// at a time, and copies share nothing (each has plans of its own).

#include <complex>
#include <vector>

#include "Parameters.h"
#include "array/container.h"
#include "compute/czt.h"
#include "compute/fft.h"
#include "compute/pupil_matrix.h"

// Refuses an aberration count outside 0 ... FitParams::MaxNaberr; counts beyond it would also
// overflow the parameter counts of the model.
void require_supported_aberrations(const FitModelEnum& model);

// Refuses a configuration whose pupil grid or transform plans (the pupil model's and, with
// FlagOTF, the OTF model's) no array holds; computes nothing.
void require_estimator_sizes(const FitParams& params);

class Estimator {
public:
    using Complex = std::complex<double>;

    // Refuses an aberration count outside 0 ... FitParams::MaxNaberr and sizes beyond the arrays
    // before building anything.
    explicit Estimator(FitParams params);
    // Deep copy with newly planned FFTs.
    Estimator(const Estimator& other);
    Estimator& operator=(const Estimator&) = delete;
    ~Estimator();

    // Expected counts mu (nx, ny, nz) and their derivatives (nx, ny, nz, num_parameters()) of
    // one spot, from the OTF when it has data and otherwise from the pupil model through plan.
    void PoissonRate(const SpotParameters& spot, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta, int nx, int ny,
                     int nz, CztPlan& plan, ViewND<const Complex, 3> OTF);
    // The same on the fit window (Mx, My, Mz).
    void PoissonRate(const SpotParameters& spot, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta,
                     ViewND<const Complex, 3> OTF);

    // Levenberg-Marquardt maximisation of the Poisson log-likelihood of one spot, recording
    // theta and the merit of every iteration slot.
    void Localize(ViewND<const double, 3> OneSpot, ViewND<const double, 1> thetainit, ViewND<const Complex, 3> OTF,
                  ViewND<double, 2> thetastore, ViewND<double, 3> mu, ViewND<double, 4> dmudtheta,
                  ViewND<double, 1> meritstore, int& numiters, bool& converged);

    // OTF (Notfx, Notfy, Notfz) of the one-photon PSF for these Zernike coefficients.
    void ComputeOTF(ViewND<const double, 1> otf_zernike_coefficients, ViewND<Complex, 3> OTF);

    // Prints the error ranges of the OTF model against the pupil model over a small grid of
    // positions; meaningful for one photon without background.
    void VerifyOTF(SpotParameters spot, ViewND<const Complex, 3> OTF);

    void InitialValues(ViewND<const double, 3> OneSpot, ViewND<double, 1> theta);

    FitParams AllParams;
    PupilMatrix Pupil;
    CztPlan PupilToImagePlan;
    CztPlan OtfToImagePlan;
    CztPlan PupilToPsfPlan;
    CztPlan3D PsfToOtfPlan;
    FFT2DPlan BlurPlan;

private:
    // The long PoissonRate under a configuration that may differ from AllParams in its slice
    // positions (the one-slice evaluations of ComputeOTF).
    void ModelSpot(const FitParams& params, const SpotParameters& spot, ViewND<double, 3> mu,
                   ViewND<double, 4> dmudtheta, int nx, int ny, int nz, CztPlan& plan, ViewND<const Complex, 3> OTF);

    // Pixel-integration blur of one Mx x My slice by the filters fx (Mx) and fy (My).
    void BlurSlice(ViewND<double, 2> slice, const std::vector<double>& fx, const std::vector<double>& fy);
};
