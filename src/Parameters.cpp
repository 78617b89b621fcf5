/*
 * Turns fit models into names and back, fills the model-dependent defaults of a configuration, and
 * unpacks one spot's theta vector. A name is parsed by trying each catalogue model's to_string
 * against it with string_inexact_match. The catalogue and the naming in to_string must therefore
 * stay in step, or a model is not found.
 */
#include "Parameters.h"

#include <cctype>
#include <stdexcept>
#include <thread>
#include <vector>

std::string FitModelEnum::to_string() const
{
    std::string name = "xy";
    if (has(HAS_Z)) name += "z";
    if (has(HAS_AZIM)) name += "_azim";
    if (has(HAS_POLA)) name += "_pola";
    if (has(HAS_DIFFUSION)) name += "_diffusion";
    // Constant aberrations take precedence: a type with both aberration flags is named only
    // _constaberrations. Example: type 23 (1 + 2 + 4 + 16) gives xyz_azim_pola_aberrations.
    if (has(HAS_CONST_ABERR)) name += "_constaberrations";
    else if (has(HAS_ABERR)) name += "_aberrations";
    return name;
}

FitParams::FitParams(FitModelEnum model)
{
    FitModel = model;
    if (model.has(FitModelEnum::HAS_Z)) {
        Notfz = 48;
        Mpsfz = 129;
        PsfZRange = 666.8233082706768;
    } else {
        Notfz = 1;
        Mpsfz = 1;
        PsfZRange = 5.169172932330827;
    }
    // hardware_concurrency may return 0 when the count is unknown, which leaves NumThreads at 0;
    // check_configuration refuses a team of no threads.
    NumThreads = static_cast<int32_t>(std::thread::hardware_concurrency());
    // The third entry of each row is multiplied by LambdaCentral, and only then does ZoneFunction
    // copy the whole table, so a later change of LambdaCentral is not reflected in either.
    for (auto& row : InitialAberrationOrders) row[2] *= LambdaCentral;
    ZoneFunction = InitialAberrationOrders;
}

const std::vector<FitModelEnum>& FitParams::known_fitmodels()
{
    // Built once on first call; the returned reference stays valid for the rest of the program.
    static const std::vector<FitModelEnum> models{
        {FitModelEnum::xy, 0},
        {FitModelEnum::xy_constaberrations, 6},
        {FitModelEnum::xy_azim, 0},
        {FitModelEnum::xy_azim_pola, 0},
        {FitModelEnum::xy_azim_diffusion, 0},
        {FitModelEnum::xy_azim_pola_diffusion, 0},
        {FitModelEnum::xyz, 0},
        {FitModelEnum::xyz_constaberrations, 6},
        {FitModelEnum::xyz_aberrations, 6},
        {FitModelEnum::xyz_azim_pola, 0},
        {FitModelEnum::xyz_azim_pola_aberrations, 6},
        {FitModelEnum::xyz_azim_pola_diffusion, 0},
        {FitModelEnum::xyz_azim_pola_diffusion_aberrations, 6},
    };
    return models;
}

FitModelEnum FitParams::get_fitmodel_from_string(const std::string& name)
{
    // The comparison sees the name only up to its first NUL.
    if (name.find('\0') != std::string::npos)
        throw std::runtime_error("fit model name contains a NUL character");
    for (const FitModelEnum& model : known_fitmodels())
        if (string_inexact_match(model.to_string().c_str(), name.c_str())) return model;
    throw std::runtime_error("unknown fit model: " + name);
}

namespace {

bool is_separator(unsigned char c) { return std::isspace(c) || c == '-' || c == '_'; }

} // namespace

bool string_inexact_match(const char* a, const char* b)
{
    // Two nulls are equal; a null and a string are not.
    if (a == nullptr || b == nullptr) return a == b;
    for (;;) {
        const auto ca = static_cast<unsigned char>(*a);
        const auto cb = static_cast<unsigned char>(*b);
        // Separators are skipped only when the two characters differ, so trailing separators on
        // either side are ignored: "xy" matches "xy_", and "x y" matches "xy".
        if (ca == 0 && cb == 0) return true;
        if (std::tolower(ca) == std::tolower(cb)) {
            ++a;
            ++b;
        } else if (is_separator(ca)) {
            ++a;
        } else if (is_separator(cb)) {
            ++b;
        } else {
            return false;
        }
    }
}

SpotParameters SpotParameters::from_theta(const FitModelEnum& fitmodel, ViewND<const double, 1> Theta)
{
    KORVANE_CHECK(Theta.size(0) == fitmodel.theta_size());
    // A negative count shortens theta_size below the entries read here.
    KORVANE_CHECK(fitmodel.num_aberrations() >= 0);
    SpotParameters spot;
    spot.x = Theta(0);
    spot.y = Theta(1);
    // Theta layout: x, y, optional z, photons, background, then optional azim, pola and diffusion,
    // and the aberration coefficients last. Fields whose flag is absent keep their defaults.
    int k = 2;
    if (fitmodel.has(FitModelEnum::HAS_Z)) spot.z = Theta(k++);
    spot.photons = Theta(k);
    spot.background = Theta(k + 1);
    k += 2;
    if (fitmodel.has(FitModelEnum::HAS_AZIM)) spot.azim = Theta(k++);
    if (fitmodel.has(FitModelEnum::HAS_POLA)) spot.pola = Theta(k++);
    if (fitmodel.has(FitModelEnum::HAS_DIFFUSION)) spot.diffusion = Theta(k++);
    if (fitmodel.type & (FitModelEnum::HAS_ABERR | FitModelEnum::HAS_CONST_ABERR)) {
        // Guards the fixed six-entry aberrations array; constant aberrations are read too, from
        // the entries after the fitted ones.
        KORVANE_CHECK(fitmodel.num_aberrations() <= FitParams::MaxNaberr);
        for (int i = 0; i < fitmodel.num_aberrations(); ++i) spot.aberrations[i] = Theta(k + i);
    }
    return spot;
}
