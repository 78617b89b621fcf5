/*
 * FitModelEnum packs the model's quantities as bit flags in one byte, plus an aberration count,
 * and derives from them how long theta is and how many of its entries are fitted. FitParams
 * extends the optical record PupilParams with fitting, window and OTF settings; its constructor
 * sets the depth-related sizes from the model. SpotParameters is filled from one theta column in
 * the layout that num_parameters and theta_size describe.
 */
#pragma once
// The fit model, the fit configuration and the per-spot parameters unpacked from theta.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "array/container.h"

// A fit model: which quantities theta holds (flags) and how many aberration coefficients.
struct FitModelEnum {
    // Each named type is an OR of the flags below: xyz_aberrations is 17 = HAS_Z | HAS_ABERR, and
    // xy_azim_pola_diffusion is 14 = 2 + 4 + 8.
    enum Types : uint8_t {
        xy = 0,
        xy_constaberrations = 32,
        xy_azim = 2,
        xy_azim_pola = 6,
        xy_azim_diffusion = 10,
        xy_azim_pola_diffusion = 14,
        xyz = 1,
        xyz_constaberrations = 33,
        xyz_aberrations = 17,
        xyz_azim_pola = 7,
        xyz_azim_pola_aberrations = 23,
        xyz_azim_pola_diffusion = 15,
        xyz_azim_pola_diffusion_aberrations = 31,
    };

    static constexpr uint8_t HAS_Z = 1;
    static constexpr uint8_t HAS_AZIM = 2;
    static constexpr uint8_t HAS_POLA = 4;
    // Both azim and pola; has(HAS_AZIM_POLA) is true only when both bits are set.
    static constexpr uint8_t HAS_AZIM_POLA = 6;
    static constexpr uint8_t HAS_DIFFUSION = 8;
    static constexpr uint8_t HAS_ABERR = 16;
    static constexpr uint8_t HAS_CONST_ABERR = 32;

    Types type;
    // Used only when an aberration flag is set; otherwise num_aberrations reports 0 whatever this
    // holds.
    int32_t naberr;

    // Implicit from a type, so a bare Types value converts to a model with no aberrations.
    FitModelEnum(Types type, int32_t naberr = 0) : type(type), naberr(naberr) {}

    // Compares the type only; the aberration count is not looked at.
    bool operator==(Types other) const { return type == other; }

    // True when every flag of `flags` is set.
    bool has(uint8_t flags) const { return (type & flags) == flags; }

    int num_aberrations() const { return (type & (HAS_ABERR | HAS_CONST_ABERR)) ? naberr : 0; }
    int num_parameters() const
    {
        // Only HAS_ABERR coefficients count as fitted: xyz_azim_pola_aberrations with 6 gives 4 +
        // 1 + 1 + 1 + 6 = 13.
        return 4 + has(HAS_Z) + has(HAS_AZIM) + has(HAS_POLA) + has(HAS_DIFFUSION) + (has(HAS_ABERR) ? naberr : 0);
    }
    // Constant aberrations sit in theta without being fitted: xyz_constaberrations with 6 has 5
    // fitted entries and a theta of 11.
    int theta_size() const { return num_parameters() + (has(HAS_CONST_ABERR) ? naberr : 0); }

    std::string to_string() const;
};

enum class ZTypeEnum : int32_t { stage = 0, medium = 1 };
enum class DoeTypeEnum : int32_t { vortex = 0, none = 1 };
enum class DipoleTypeEnum : int32_t { free = 0, fixed = 1, diffusion = 2 };
enum class ExcitationEnum : int32_t { constant = 0, zstack = 1 };
enum class InitializationMethod : int32_t { phasor = 0, centroid = 1 };

// The optical part of the configuration; a plain record copied byte for byte. Lengths in nm.
struct PupilParams {
    double NA = 1.33;
    double RefMed = 1.33;
    double RefCov = 1.52;
    double RefImm = 1.52;
    double RefImmNom = 1.52;
    double Lambda = 550;
    double LambdaCentral = 550;
    std::array<double, 2> LambdaSpread = {550, 550};
    double PupilSize = 0.0024181818181818185;
    int32_t NPupil = 56;
    double PixelSizeX = 80;
    double PixelSizeY = 80;
    double SamplingDistanceX = 80;
    double SamplingDistanceY = 80;
    double Fwd = 140000;
    double Depth = 0;
    std::array<double, 2> ZSpread = {-1000, 1000};
    double zstage = 0;
    int32_t RingRadius = 1;
    DoeTypeEnum DoeType = DoeTypeEnum::none;
    int32_t DoeLevels = 64;
    int32_t DoePhaseDepth = 593;
    int32_t DoeVortexFlip = 1;
    // Rows of three whose first two entries repeat the order pairs of AberrationOrders; the
    // FitParams constructor replaces this table with InitialAberrationOrders.
    std::array<std::array<double, 3>, 6> ZoneFunction = {
        {{2, -2, 0}, {2, 0, 0}, {2, 2, 0}, {3, -1, 0}, {3, 1, 0}, {4, 0, 0}}};
    // Six rows, as many as MaxNaberr allows aberration coefficients per spot.
    std::array<std::array<double, 2>, 6> AberrationOrders = {{{2, -2}, {2, 0}, {2, 2}, {3, -1}, {3, 1}, {4, 0}}};
    std::array<std::array<double, 3>, 6> InitialAberrationOrders = {
        {{2, -2, 0}, {2, 0, 0}, {2, 2, 0}, {3, -1, 0}, {3, 1, 0}, {4, 0, 0}}};
};

// The whole configuration of a fit.
struct FitParams : PupilParams {
    // Upper bound on a model's aberration count, checked by SpotParameters::from_theta against its
    // fixed array.
    static constexpr int MaxNaberr = 6;

    InitializationMethod initialization = InitializationMethod::centroid;
    int32_t imgSizeX = 1024;
    int32_t imgSizeY = 1024;
    int32_t NiterMax = 30;
    double Tollim = 1e-6;
    double Varfit = 0;
    int32_t Mx = 9;
    int32_t My = 9;
    int32_t Mz = 1;
    std::array<double, 2> ZRange = {-1000, 1000};
    double XRange = 360;
    double YRange = 360;
    // Overwritten by every constructor, since the default constructor delegates to the model
    // constructor.
    FitModelEnum FitModel{FitModelEnum::xy, 0};
    ZTypeEnum ZType = ZTypeEnum::stage;
    DipoleTypeEnum DipoleType = DipoleTypeEnum::free;
    ExcitationEnum Excitation = ExcitationEnum::constant;
    bool PSFBlur = false;
    double ReadNoiseStd = 0;
    double ReadNoiseVariance = 0;
    double Alpha = 0;
    double Beta = 0;
    int32_t Notfx = 64;
    int32_t Notfy = 64;
    // The model constructor sets the depth sizes Notfz, Mpsfz and PsfZRange together: larger
    // values for models with z, and 1, 1 and the default range otherwise.
    int32_t Notfz = 1;
    int32_t Mpsfx = 129;
    int32_t Mpsfy = 129;
    int32_t Mpsfz = 1;
    double PsfXRange = 1667.0582706766916;
    double PsfYRange = 1667.0582706766916;
    double PsfZRange = 5.169172932330827;
    bool FlagOTF = false;
    // Grid used when FlagOTF is set; Fitter::num_otfs is the product of these two extents, 100 by
    // default.
    int32_t OTFGridSizeX = 10;
    int32_t OTFGridSizeY = 10;
    // Replaced in the constructor by the hardware thread count.
    int32_t NumThreads = 1;

    // Delegates, so a default configuration also gets the model-dependent sizes and the scaled
    // aberration table.
    FitParams() : FitParams(FitModelEnum(FitModelEnum::xy, 0)) {}
    explicit FitParams(FitModelEnum model);

    // The thirteen models of the catalogue, each with its default aberration count.
    static const std::vector<FitModelEnum>& known_fitmodels();
    // Throws for a name holding a NUL or matching no catalogue model.
    static FitModelEnum get_fitmodel_from_string(const std::string& name);
    static FitParams parse_file(const std::string& filename);
};

// Equality that ignores letter case, white space, '-' and '_'.
bool string_inexact_match(const char* a, const char* b);

// The physical parameters of one spot.
struct SpotParameters {
    // Zero unless the model carries aberrations; from_theta fills the first num_aberrations
    // entries.
    std::array<double, FitParams::MaxNaberr> aberrations{};
    double photons = 0;
    double background = 0;
    double x = 0;
    double y = 0;
    double z = 0;
    // Like every field whose flag the model lacks, this keeps its default after from_theta.
    double pola = 0.7853981633974483;
    double azim = 0;
    double diffusion = 0;

    static SpotParameters from_theta(const FitModelEnum& fitmodel, ViewND<const double, 1> Theta);
};
