// FitParams::parse_file: a FitParams from a YAML map of configuration keys.

#include <yaml-cpp/yaml.h>

#include <array>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "Parameters.h"

namespace {

// One entry of the configuration map: the key as the file writes it (with its place in the
// file) and its value; both undefined when the map has no such key.
struct Entry {
    YAML::Node key;
    YAML::Node value;
};

// The configuration map of one file. Each read takes its entry out, so that what is left over
// can be reported; a value that cannot be read is refused with its key, its text and its line.
class Keys {
public:
    Keys(const YAML::Node& map, const std::string& filename) : map_(map), filename_(filename) {}

    template <class T>
    T value(const std::string& key, T fallback)
    {
        const Entry entry = take(key);
        if (!entry.value.IsDefined()) return fallback;
        T result{};
        if (!YAML::convert<T>::decode(entry.value, result)) refuse(entry, kind_of<T>());
        return result;
    }

    // A sequence of two numbers; entries after the second are not read.
    std::array<double, 2> range(const std::string& key, std::array<double, 2> fallback)
    {
        const Entry entry = take(key);
        if (!entry.value.IsDefined()) return fallback;
        const YAML::Node& node = entry.value;
        std::array<double, 2> result{};
        if (!(node.IsSequence() && node.size() >= 2 && YAML::convert<double>::decode(node[0], result[0]) &&
              YAML::convert<double>::decode(node[1], result[1])))
            refuse(entry, "two numbers");
        return result;
    }

    // The text of a name, if the key is there; an empty value reads as "null".
    std::optional<std::string> name(const std::string& key)
    {
        const Entry entry = take(key);
        if (!entry.value.IsDefined()) return std::nullopt;
        if (!(entry.value.IsScalar() || entry.value.IsNull())) refuse(entry, "a name");
        return entry.value.as<std::string>();
    }

    // The entries no read has taken.
    const YAML::Node& rest() const { return map_; }

private:
    template <class T>
    static const char* kind_of()
    {
        if constexpr (std::is_same_v<T, bool>) return "true or false";
        else if constexpr (std::is_integral_v<T>) return "an integer";
        else return "a number";
    }

    // Takes the first entry whose key matches `key` out of the map.
    Entry take(const std::string& key)
    {
        for (auto it = map_.begin(); it != map_.end(); ++it) {
            // A key with a NUL matches nothing (the comparison would stop there) and is reported.
            const std::string name = it->first.as<std::string>();
            if (name.find('\0') == std::string::npos && string_inexact_match(key.c_str(), name.c_str())) {
                // The document's own nodes, which keep their place in the file (a clone has none).
                const Entry entry{it->first, it->second};
                map_.remove(entry.key);
                return entry;
            }
        }
        // The const lookup adds no entry; yaml-cpp itself refuses it on a scalar document.
        return {YAML::Node(), std::as_const(map_)[key]};
    }

    [[noreturn]] void refuse(const Entry& entry, const std::string& expected) const
    {
        throw std::runtime_error("failed to parse " + filename_ + ": line " +
                                 std::to_string(entry.key.Mark().line + 1) + ": " + entry.key.Scalar() +
                                 ": cannot read " + text_of(entry.value) + " as " + expected);
    }

    // A scalar in quotes, an empty value as null, a sequence or map in flow style.
    static std::string text_of(const YAML::Node& node)
    {
        if (node.IsScalar()) return "\"" + node.Scalar() + "\"";
        if (node.IsNull()) return "null";
        YAML::Emitter out;
        out.SetSeqFormat(YAML::Flow);
        out.SetMapFormat(YAML::Flow);
        out << node;
        return out.c_str();
    }

    YAML::Node map_;
    const std::string& filename_;
};

FitModelEnum parse_fitmodel(Keys& keys, const std::string& key)
{
    return FitParams::get_fitmodel_from_string(keys.name(key).value_or("xy"));
}

// Replaces `value` by the option whose name matches the text of the key's entry, if any.
template <class E, std::size_t N>
void parse_option(Keys& keys, const std::string& key, const std::array<std::pair<const char*, E>, N>& options,
                  E& value)
{
    const std::optional<std::string> given = keys.name(key);
    if (!given) return;
    const std::string& text = *given;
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

    Keys keys(config, filename);
    const FitModelEnum model = parse_fitmodel(keys, "fitmodel");
    const bool has_z = model.has(FitModelEnum::HAS_Z);
    FitParams p(model);

    p.NA = keys.value("NA", p.NA);
    p.RefMed = keys.value("RefMed", p.RefMed);
    p.RefCov = keys.value("RefCov", p.RefCov);
    p.RefImm = keys.value("RefImm", p.RefImm);
    p.RefImmNom = keys.value("RefImmNom", p.RefImm);
    p.Lambda = keys.value("Lambda", p.Lambda);
    p.LambdaCentral = keys.value("LambdaCentral", p.LambdaCentral);
    p.LambdaSpread = keys.range("LambdaSpread", p.LambdaSpread);
    p.imgSizeX = keys.value("imgSizeX", p.imgSizeX);
    p.imgSizeY = keys.value("imgSizeY", p.imgSizeY);
    p.NiterMax = keys.value("NiterMax", p.NiterMax);
    p.Tollim = keys.value("Tollim", p.Tollim);
    p.Varfit = keys.value("Varfit", p.Varfit);
    p.NPupil = keys.value("NPupil", p.NPupil);
    p.PixelSizeX = keys.value("PixelSizeX", p.PixelSizeX);
    p.PixelSizeY = keys.value("PixelSizeY", p.PixelSizeY);
    p.SamplingDistanceX = keys.value("SamplingDistanceX", p.PixelSizeX);
    p.SamplingDistanceY = keys.value("SamplingDistanceY", p.PixelSizeY);
    p.Fwd = keys.value("Fwd", p.Fwd);
    p.Depth = keys.value("Depth", p.Depth);
    p.ZRange = keys.range("ZRange", p.ZRange);
    p.ZSpread = keys.range("ZSpread", p.ZSpread);
    p.zstage = keys.value("zstage", p.zstage);

    p.Mx = p.My = keys.value("Spot_dim", 9);
    const int K = keys.value("K", 1);
    if (K > 1 && !has_z)
        throw std::runtime_error("failed to parse " + filename + ": cannot have K > 1 if fit model does not have Z");
    p.Mz = K;

    p.XRange = keys.value("XRange", static_cast<double>(p.Mx) * p.PixelSizeX * 0.5);
    p.YRange = keys.value("YRange", static_cast<double>(p.My) * p.PixelSizeY * 0.5);
    p.PupilSize = keys.value("PupilSize", p.NA / p.Lambda);

    parse_option(keys, "ZType", kZTypes, p.ZType);
    parse_option(keys, "DoeType", kDoeTypes, p.DoeType);
    parse_option(keys, "DipoleType", kDipoleTypes, p.DipoleType);
    parse_option(keys, "Excitation", kExcitations, p.Excitation);

    p.RingRadius = keys.value("RingRadius", p.RingRadius);
    p.DoeLevels = keys.value("DoeLevels", p.DoeLevels);
    p.DoePhaseDepth = keys.value("DoePhaseDepth", p.DoePhaseDepth);
    p.DoeVortexFlip = keys.value("DoeVortexFlip", p.DoeVortexFlip);
    p.Alpha = keys.value("Alpha", p.Alpha);
    p.Beta = keys.value("Beta", p.Beta);
    p.ReadNoiseStd = keys.value("ReadNoiseStd", p.ReadNoiseStd);
    p.ReadNoiseVariance = keys.value("ReadNoiseVariance", p.ReadNoiseVariance);

    // A model without z has one OTF and PSF plane; its z keys stay unread and are reported.
    p.Notfx = keys.value("Notfx", p.Notfx);
    p.Notfy = keys.value("Notfy", p.Notfy);
    if (has_z) p.Notfz = keys.value("Notfz", p.Notfz);
    p.Mpsfx = keys.value("Mpsfx", p.Mpsfx);
    p.Mpsfy = keys.value("Mpsfy", p.Mpsfy);
    if (has_z) p.Mpsfz = keys.value("Mpsfz", p.Mpsfz);
    p.PsfXRange = keys.value("PsfXRange", static_cast<double>(p.Mpsfx) * p.PixelSizeX * 0.5);
    p.PsfYRange = keys.value("PsfYRange", static_cast<double>(p.Mpsfy) * p.PixelSizeY * 0.5);
    p.PsfZRange = keys.value("PsfZRange", static_cast<double>(p.Mpsfz) * p.PixelSizeX * 0.5);

    p.FlagOTF = keys.value("FlagOTF", p.FlagOTF);
    p.OTFGridSizeX = keys.value("OTFGridSizeX", p.OTFGridSizeX);
    p.OTFGridSizeY = keys.value("OTFGridSizeY", p.OTFGridSizeY);
    p.PSFBlur = keys.value("PSFBlur", p.PSFBlur);
    parse_option(keys, "initialization", kInitializations, p.initialization);
    p.NumThreads = keys.value("NumThreads", p.NumThreads);

    for (auto it = keys.rest().begin(); it != keys.rest().end(); ++it)
        std::cerr << "warning: ignoring unknown key \"" << it->first << "\" in " << filename << "\n";

    if (p.FlagOTF && p.FitModel != FitModelEnum::xy) throw std::runtime_error("OTF only support for fitting xy");
    return p;
}
