// FitParams::parse_file: a FitParams from a YAML map of configuration keys.

#include <yaml-cpp/yaml.h>

#include <array>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "Parameters.h"

namespace {

// Takes the first entry whose key matches `key` out of the map and returns a copy of its
// value; an undefined node when there is none.
YAML::Node delete_key(YAML::Node& map, const std::string& key)
{
    for (auto it = map.begin(); it != map.end(); ++it) {
        // A key with a NUL matches nothing (the comparison would stop there) and is reported.
        const std::string name = it->first.as<std::string>();
        if (name.find('\0') == std::string::npos && string_inexact_match(key.c_str(), name.c_str())) {
            YAML::Node value = YAML::Clone(it->second);
            map.remove(it->first);
            return value;
        }
    }
    // The const lookup adds no entry; yaml-cpp itself refuses it on a scalar document.
    return std::as_const(map)[key];
}

template <class T>
T parse_value(YAML::Node& map, const std::string& key, T fallback)
{
    const YAML::Node node = delete_key(map, key);
    return node.IsDefined() ? node.as<T>() : fallback;
}

std::array<double, 2> parse_range(YAML::Node& map, const std::string& key, std::array<double, 2> fallback)
{
    const YAML::Node node = delete_key(map, key);
    if (!node.IsDefined()) return fallback;
    return {node[0].as<double>(), node[1].as<double>()};
}

FitModelEnum parse_fitmodel(YAML::Node& config, const std::string& key)
{
    const YAML::Node node = delete_key(config, key);
    const std::string name = node.IsDefined() ? node.as<std::string>() : "xy";
    return FitParams::get_fitmodel_from_string(name);
}

// Replaces `value` by the option whose name matches the text of the key's entry, if any.
template <class E, std::size_t N>
void parse_option(YAML::Node& config, const std::string& key,
                  const std::array<std::pair<const char*, E>, N>& options, E& value)
{
    const YAML::Node node = delete_key(config, key);
    if (!node.IsDefined()) return;
    const std::string text = node.as<std::string>();
    if (text.find('\0') != std::string::npos)
        throw std::runtime_error("option for " + key + " contains a NUL character");
    for (const auto& [name, option] : options) {
        if (string_inexact_match(text.c_str(), name)) {
            value = option;
            return;
        }
    }
    throw std::runtime_error("unknown option for " + key + ": " + text);
}

const std::array<std::pair<const char*, ZTypeEnum>, 2> kZTypes{{
    {"stage", ZTypeEnum::stage},
    {"medium", ZTypeEnum::medium},
}};
const std::array<std::pair<const char*, DoeTypeEnum>, 2> kDoeTypes{{
    {"vortex", DoeTypeEnum::vortex},
    {"none", DoeTypeEnum::none},
}};
const std::array<std::pair<const char*, DipoleTypeEnum>, 3> kDipoleTypes{{
    {"free", DipoleTypeEnum::free},
    {"fixed", DipoleTypeEnum::fixed},
    {"diffusion", DipoleTypeEnum::diffusion},
}};
const std::array<std::pair<const char*, ExcitationEnum>, 2> kExcitations{{
    {"constant", ExcitationEnum::constant},
    {"zstack", ExcitationEnum::zstack},
}};
const std::array<std::pair<const char*, InitializationMethod>, 2> kInitializations{{
    {"phasor", InitializationMethod::phasor},
    {"centroid", InitializationMethod::centroid},
}};

} // namespace

FitParams FitParams::parse_file(const std::string& filename)
{
    YAML::Node config;
    try {
        config = YAML::LoadFile(filename);
    } catch (const std::exception& error) {
        throw std::runtime_error("error while reading " + filename + ": " + error.what());
    }

    const FitModelEnum model = parse_fitmodel(config, "fitmodel");
    const bool has_z = model.has(FitModelEnum::HAS_Z);
    FitParams p(model);

    p.NA = parse_value(config, "NA", p.NA);
    p.RefMed = parse_value(config, "RefMed", p.RefMed);
    p.RefCov = parse_value(config, "RefCov", p.RefCov);
    p.RefImm = parse_value(config, "RefImm", p.RefImm);
    p.RefImmNom = parse_value(config, "RefImmNom", p.RefImm);
    p.Lambda = parse_value(config, "Lambda", p.Lambda);
    p.LambdaCentral = parse_value(config, "LambdaCentral", p.LambdaCentral);
    p.LambdaSpread = parse_range(config, "LambdaSpread", p.LambdaSpread);
    p.imgSizeX = parse_value(config, "imgSizeX", p.imgSizeX);
    p.imgSizeY = parse_value(config, "imgSizeY", p.imgSizeY);
    p.NiterMax = parse_value(config, "NiterMax", p.NiterMax);
    p.Tollim = parse_value(config, "Tollim", p.Tollim);
    p.Varfit = parse_value(config, "Varfit", p.Varfit);
    p.NPupil = parse_value(config, "NPupil", p.NPupil);
    p.PixelSizeX = parse_value(config, "PixelSizeX", p.PixelSizeX);
    p.PixelSizeY = parse_value(config, "PixelSizeY", p.PixelSizeY);
    p.SamplingDistanceX = parse_value(config, "SamplingDistanceX", p.PixelSizeX);
    p.SamplingDistanceY = parse_value(config, "SamplingDistanceY", p.PixelSizeY);
    p.Fwd = parse_value(config, "Fwd", p.Fwd);
    p.Depth = parse_value(config, "Depth", p.Depth);
    p.ZRange = parse_range(config, "ZRange", p.ZRange);
    p.ZSpread = parse_range(config, "ZSpread", p.ZSpread);
    p.zstage = parse_value(config, "zstage", p.zstage);

    p.Mx = p.My = parse_value(config, "Spot_dim", 9);
    const int K = parse_value(config, "K", 1);
    if (K > 1 && !has_z)
        throw std::runtime_error("failed to parse " + filename + ": cannot have K > 1 if fit model does not have Z");
    p.Mz = K;

    p.XRange = parse_value(config, "XRange", static_cast<double>(p.Mx) * p.PixelSizeX * 0.5);
    p.YRange = parse_value(config, "YRange", static_cast<double>(p.My) * p.PixelSizeY * 0.5);
    p.PupilSize = parse_value(config, "PupilSize", p.NA / p.Lambda);

    parse_option(config, "ZType", kZTypes, p.ZType);
    parse_option(config, "DoeType", kDoeTypes, p.DoeType);
    parse_option(config, "DipoleType", kDipoleTypes, p.DipoleType);
    parse_option(config, "Excitation", kExcitations, p.Excitation);

    p.RingRadius = parse_value(config, "RingRadius", p.RingRadius);
    p.DoeLevels = parse_value(config, "DoeLevels", p.DoeLevels);
    p.DoePhaseDepth = parse_value(config, "DoePhaseDepth", p.DoePhaseDepth);
    p.DoeVortexFlip = parse_value(config, "DoeVortexFlip", p.DoeVortexFlip);
    p.Alpha = parse_value(config, "Alpha", p.Alpha);
    p.Beta = parse_value(config, "Beta", p.Beta);
    p.ReadNoiseStd = parse_value(config, "ReadNoiseStd", p.ReadNoiseStd);
    p.ReadNoiseVariance = parse_value(config, "ReadNoiseVariance", p.ReadNoiseVariance);

    // A model without z has one OTF and PSF plane; its z keys stay unread and are reported.
    p.Notfx = parse_value(config, "Notfx", p.Notfx);
    p.Notfy = parse_value(config, "Notfy", p.Notfy);
    if (has_z) p.Notfz = parse_value(config, "Notfz", p.Notfz);
    p.Mpsfx = parse_value(config, "Mpsfx", p.Mpsfx);
    p.Mpsfy = parse_value(config, "Mpsfy", p.Mpsfy);
    if (has_z) p.Mpsfz = parse_value(config, "Mpsfz", p.Mpsfz);
    p.PsfXRange = parse_value(config, "PsfXRange", static_cast<double>(p.Mpsfx) * p.PixelSizeX * 0.5);
    p.PsfYRange = parse_value(config, "PsfYRange", static_cast<double>(p.Mpsfy) * p.PixelSizeY * 0.5);
    p.PsfZRange = parse_value(config, "PsfZRange", static_cast<double>(p.Mpsfz) * p.PixelSizeX * 0.5);

    p.FlagOTF = parse_value(config, "FlagOTF", p.FlagOTF);
    p.OTFGridSizeX = parse_value(config, "OTFGridSizeX", p.OTFGridSizeX);
    p.OTFGridSizeY = parse_value(config, "OTFGridSizeY", p.OTFGridSizeY);
    p.PSFBlur = parse_value(config, "PSFBlur", p.PSFBlur);
    parse_option(config, "initialization", kInitializations, p.initialization);
    p.NumThreads = parse_value(config, "NumThreads", p.NumThreads);

    for (auto it = config.begin(); it != config.end(); ++it)
        std::cerr << "warning: ignoring unknown key \"" << it->first << "\" in " << filename << "\n";

    if (p.FlagOTF && p.FitModel != FitModelEnum::xy) throw std::runtime_error("OTF only support for fitting xy");
    return p;
}
