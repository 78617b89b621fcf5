#include "configuration_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "array/array_size.h"
#include "compute/initial_values.h"
#include "compute/psf.h"
#include "compute/pupil_matrix.h"
#include "estimator/cpu_estimator.h"
#include "exact_text.h"

namespace {

const char* excitation_name(ExcitationEnum excitation)
{
    switch (excitation) {
    case ExcitationEnum::constant: return "constant";
    case ExcitationEnum::zstack: return "zstack";
    }
    return "of no known kind";
}

// The models of the catalogue that a predicate accepts, by name.
template <typename Accepts>
std::string models_named(Accepts accepts)
{
    std::string names;
    for (const FitModelEnum& model : FitParams::known_fitmodels())
        if (accepts(model)) names += (names.empty() ? "" : ", ") + model.to_string();
    return names;
}

// The pairs of model and excitation that the expected counts serve, and the slices that the
// excitation fills.
void check_excitation(const FitParams& params)
{
    const FitModelEnum& model = params.FitModel;
    if (!compute::excitation_serves(model, params.Excitation)) {
        const std::string given = std::string(", got Excitation ") + excitation_name(params.Excitation);
        for (const ExcitationEnum other : {ExcitationEnum::constant, ExcitationEnum::zstack})
            if (compute::excitation_serves(model, other))
                throw std::runtime_error("fit model " + model.to_string() + " needs Excitation " +
                                         excitation_name(other) + ": its expected counts are modelled for " +
                                         excitation_name(other) + " excitation only" + given);
        throw std::runtime_error("fit model " + model.to_string() +
                                 " has expected counts under no Excitation (neither constant nor zstack): choose "
                                 "another fit model" + given);
    }
    // Constant excitation puts the light into the first slice alone, while the starting values
    // sum every slice.
    if (params.Excitation == ExcitationEnum::constant && params.Mz > 1) {
        std::string remedy = "Excitation zstack";
        if (!compute::excitation_serves(model, ExcitationEnum::zstack))
            remedy += " and a fit model that it serves (" +
                      models_named([](const FitModelEnum& m) {
                          return compute::excitation_serves(m, ExcitationEnum::zstack);
                      }) +
                      ")";
        throw std::runtime_error("Mz (the key K) must be 1 with Excitation constant, which models the light of the "
                                 "first slice only: a stack of focus positions needs " + remedy + ", got " +
                                 std::to_string(params.Mz));
    }
}

} // namespace

// The window the model can be computed on: one chirp-z plan serves both axes, and the
// starting values need more than one pixel per axis.
void check_window(const FitParams& params)
{
    if (params.Mx != params.My || params.Mx < 2)
        throw std::runtime_error("the window must be square and at least 2 x 2 pixels (Mx = My >= 2), got " +
                                 std::to_string(params.Mx) + " x " + std::to_string(params.My));
    if (params.Mz < 1)
        throw std::runtime_error("the window must have at least one slice (Mz, the key K, >= 1), got " +
                                 std::to_string(params.Mz));
    // The OTF model carries the PSF in the first slice only.
    if (params.FlagOTF && params.Mz != 1)
        throw std::runtime_error("FlagOTF needs a window of one slice (Mz = 1): the OTF model fills only the first "
                                 "slice of a z-stack, got Mz = " + std::to_string(params.Mz));
}

// Refuses, before anything is built, a configuration that cannot be modelled or held; the
// messages name the field and its value. Only fields that a computation of this configuration
// reads are looked at.
void check_params(const FitParams& params, int num_spots)
{
    // Before any count of the model is formed: they overflow for absurd aberration counts.
    require_supported_aberrations(params.FitModel);
    check_excitation(params);
    if (params.initialization == InitializationMethod::phasor && !compute::phasor_serves(params))
        throw std::runtime_error(
            "initialization phasor needs DoeType none and one of the fit models " +
            models_named([&](const FitModelEnum& m) {
                FitParams other = params;
                other.FitModel = m;
                other.DoeType = DoeTypeEnum::none;
                return compute::phasor_serves(other);
            }) +
            ": its reference PSF is an isotropic emitter's without a phase plate, got fit model " +
            params.FitModel.to_string() + " and DoeType " + (params.DoeType == DoeTypeEnum::none ? "none" : "vortex"));
    if (params.FlagOTF && !compute::otf_serves(params.FitModel))
        throw std::runtime_error("FlagOTF needs one of the fit models " + models_named(compute::otf_serves) +
                                 ": the PSF from an OTF has no dipole angles, diffusion or fitted aberrations, got " +
                                 params.FitModel.to_string());
    const auto refuse = [&](const std::string& field, const std::string& rule, const std::string& value) {
        throw std::runtime_error(field + " must " + rule + ", got " + value);
    };
    // The last column of the merit history is NiterMax; a negative count has none.
    if (params.NiterMax < 0)
        throw std::runtime_error("NiterMax must be at least 0, got " + std::to_string(params.NiterMax));
    if (params.NumThreads < 1)
        throw std::runtime_error("NumThreads must be at least 1, got " + std::to_string(params.NumThreads));

    // Optics and sampling that have a physical meaning only when positive. Signed intervals
    // (ZRange, ZSpread, zstage) are free.
    std::vector<std::pair<const char*, double>> positive = {
        {"NA", params.NA},
        {"Lambda", params.Lambda},
        {"RefMed", params.RefMed},
        {"RefCov", params.RefCov},
        {"RefImm", params.RefImm},
        {"RefImmNom", params.RefImmNom},
        {"PixelSizeX", params.PixelSizeX},
        {"PixelSizeY", params.PixelSizeY},
        {"PupilSize", params.PupilSize},
        {"XRange", params.XRange},
        {"YRange", params.YRange}};
    if (params.PSFBlur)
        positive.insert(positive.end(), {{"SamplingDistanceX", params.SamplingDistanceX},
                                         {"SamplingDistanceY", params.SamplingDistanceY}});
    if (params.FlagOTF)
        positive.insert(positive.end(), {{"PsfXRange", params.PsfXRange},
                                         {"PsfYRange", params.PsfYRange},
                                         {"PsfZRange", params.PsfZRange}});
    for (const auto& [field, value] : positive)
        if (!(std::isfinite(value) && value > 0)) refuse(field, "be finite and positive", exact_text(value));
    if (params.NA > params.RefImm)
        refuse("NA", "not exceed RefImm (" + exact_text(params.RefImm) + ")", exact_text(params.NA));
    // The axial frequencies of the OTF grid of a z fit take the root of RefImmNom^2 - NA^2; the
    // pupil model does not read RefImmNom.
    if (params.FlagOTF && params.FitModel.has(FitModelEnum::HAS_Z) && params.NA > params.RefImmNom)
        refuse("NA", "not exceed RefImmNom (" + exact_text(params.RefImmNom) + ") with FlagOTF and a z fit model",
               exact_text(params.NA));
    // One chirp-z plan carries both axes of the OTF grid to the window.
    if (params.FlagOTF && params.Notfy != params.Notfx)
        refuse("Notfy", "equal Notfx (" + std::to_string(params.Notfx) +
                            "): one chirp-z plan carries both axes of the OTF grid to the window",
               std::to_string(params.Notfy));
    // One chirp-z plan samples both axes of the window at the x pitch, while the pixel area of
    // the normalisation is PixelSizeX x PixelSizeY: pixels within 1e-3 of square change the
    // photon count and the y scale by at most 0.1 %, below any fit's precision.
    if (std::fabs(params.PixelSizeY - params.PixelSizeX) > 1e-3 * params.PixelSizeX)
        refuse("PixelSizeY",
               "equal PixelSizeX (" + exact_text(params.PixelSizeX) +
                   ") to within 1e-3 of it: the PSF is modelled on square pixels",
               exact_text(params.PixelSizeY));
    for (const auto& [field, value] :
         {std::pair{"ReadNoiseVariance", params.ReadNoiseVariance}, std::pair{"Varfit", params.Varfit}})
        if (!(std::isfinite(value) && value >= 0)) refuse(field, "be finite and not negative", exact_text(value));

    // Below the interface the supercritical light grows instead of decaying, and one OTF holds
    // one PSF shape for every depth. A model without z has no depth: its PSF is the same with
    // either ZType.
    if (params.FlagOTF && params.FitModel.has(FitModelEnum::HAS_Z) && params.ZType == ZTypeEnum::medium &&
        params.NA > params.RefMed)
        throw std::runtime_error("FlagOTF cannot model NA (" + exact_text(params.NA) + ") above RefMed (" +
                                 exact_text(params.RefMed) +
                                 ") with ZType medium and a z fit model: the supercritical part of the PSF changes "
                                 "its shape with the depth, which a shift-invariant OTF cannot hold");

    // The image of NPupil pupil samples over [-PupilSize, PupilSize] repeats every
    // NPupil / (2 PupilSize) nm; a grid whose image repeats within the window folds the PSF
    // onto itself. (On the larger PSF grid of the OTFs what folds back is far below the
    // model's own error.)
    const double half_width = std::max(params.XRange, params.YRange);
    const double fewest_samples = std::ceil(4 * params.PupilSize * half_width);
    if (!(params.NPupil >= fewest_samples))
        refuse("NPupil",
               "be at least " + exact_text(fewest_samples) +
                   " so that the modelled PSF does not repeat within the window",
               std::to_string(params.NPupil));

    // Sizes at 64 bits, counted for at least one spot: the per-spot views of an empty stack
    // need extents and strides that fit the arrays as well.
    const FitModelEnum& model = params.FitModel;
    const std::int64_t spots = std::max(num_spots, 1);
    const std::int64_t slots = std::int64_t{params.NiterMax} + 1;
    require_array_size(element_count({spots, model.theta_size(), slots}),
                       "NiterMax = " + std::to_string(params.NiterMax) + ": the parameter history");
    require_array_size(element_count({spots, params.Mx, params.My, params.Mz, model.num_parameters()}),
                       "a window of " + std::to_string(params.Mx) + " x " + std::to_string(params.My) + " x " +
                           std::to_string(params.Mz) + " pixels: the derivatives of the expected counts");

    // Every order becomes an int (truncated toward zero); the model's own orders also shape
    // the pupil's Zernike tables.
    for (int k = 0; k < FitParams::MaxNaberr; ++k)
        for (const double value : params.AberrationOrders[k])
            if (!(std::isfinite(value) && value > -2147483649.0 && value < 2147483648.0))
                throw std::runtime_error("AberrationOrders entries must be finite and within the int range, got " +
                                         exact_text(value));
    for (int k = 0; k < model.num_aberrations(); ++k)
        check_zernike_order(params.AberrationOrders[k][0], params.AberrationOrders[k][1], params.NPupil);
}

void check_device(const std::string& device)
{
    // A message would show the name only up to its first NUL.
    if (device.find('\0') != std::string::npos) throw std::runtime_error("device name contains a NUL character");
    if (!(device.empty() || device == "cpu")) {
        if (device.starts_with("gpu"))
            throw std::runtime_error("CUDA is not supported, please compile using `-DUSECUDA=0`");
        throw std::runtime_error("Unknown device: " + device);
    }
}
