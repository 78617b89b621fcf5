/*
 * Tests fit-model descriptions and fit settings. They cover FitModelEnum's flag bits, names and
 * parameter counts, the forgiving name lookup get_fitmodel_from_string, the case- and
 * separator-insensitive string_inexact_match, and how SpotParameters::from_theta unpacks a theta
 * vector, strided views included, according to the model's flags. kCatalogue lists the thirteen
 * named models once and drives both the naming and the lookup checks. The FitParams tests use
 * differing_fields, which names the fields where two settings objects differ, to show which
 * defaults depend on the model and that a copy can be changed without changing its source.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Parameters.h"
#include "support/check_failure.h"
#include "support/fit_params_fields.h"

namespace {

using Names = std::vector<std::string>;

// One row per named model, as the lookup returns it and as the counting methods report it.
struct CatalogueEntry {
    const char* name;
    FitModelEnum::Types type;
    // The bitwise OR of the HAS_ flags, for example 23 = 1 + 2 + 4 + 16 for
    // xyz_azim_pola_aberrations.
    int type_value;
    // Lookup gives 6 to every model that has either aberration flag and 0 to the others.
    int naberr;
    int fitted;
    // For constant-aberration models this is fitted + naberr (4 + 6 = 10); for per-spot
    // aberrations fitted already includes them (xyz_aberrations 5 + 6 = 11).
    int theta_length;
};

// The thirteen models in lookup order, with the layout each one gives theta.
const CatalogueEntry kCatalogue[] = {
    {"xy", FitModelEnum::xy, 0, 0, 4, 4},
    {"xy_constaberrations", FitModelEnum::xy_constaberrations, 32, 6, 4, 10},
    {"xy_azim", FitModelEnum::xy_azim, 2, 0, 5, 5},
    {"xy_azim_pola", FitModelEnum::xy_azim_pola, 6, 0, 6, 6},
    {"xy_azim_diffusion", FitModelEnum::xy_azim_diffusion, 10, 0, 6, 6},
    {"xy_azim_pola_diffusion", FitModelEnum::xy_azim_pola_diffusion, 14, 0, 7, 7},
    {"xyz", FitModelEnum::xyz, 1, 0, 5, 5},
    {"xyz_constaberrations", FitModelEnum::xyz_constaberrations, 33, 6, 5, 11},
    {"xyz_aberrations", FitModelEnum::xyz_aberrations, 17, 6, 11, 11},
    {"xyz_azim_pola", FitModelEnum::xyz_azim_pola, 7, 0, 7, 7},
    {"xyz_azim_pola_aberrations", FitModelEnum::xyz_azim_pola_aberrations, 23, 6, 13, 13},
    {"xyz_azim_pola_diffusion", FitModelEnum::xyz_azim_pola_diffusion, 15, 0, 8, 8},
    {"xyz_azim_pola_diffusion_aberrations", FitModelEnum::xyz_azim_pola_diffusion_aberrations, 31, 6, 14, 14},
};

TEST(FitModelEnum, FlagValues)
{
    EXPECT_EQ(FitModelEnum::HAS_Z, 1);
    EXPECT_EQ(FitModelEnum::HAS_AZIM, 2);
    EXPECT_EQ(FitModelEnum::HAS_POLA, 4);
    EXPECT_EQ(FitModelEnum::HAS_AZIM_POLA, FitModelEnum::HAS_AZIM | FitModelEnum::HAS_POLA);
    EXPECT_EQ(FitModelEnum::HAS_DIFFUSION, 8);
    EXPECT_EQ(FitModelEnum::HAS_ABERR, 16);
    EXPECT_EQ(FitModelEnum::HAS_CONST_ABERR, 32);
    // Types fits in one byte; the largest flag is 32.
    static_assert(sizeof(FitModelEnum::Types) == 1);
}

TEST(FitModelEnum, CatalogueNamesCountsAndLookup)
{
    for (const auto& entry : kCatalogue) {
        SCOPED_TRACE(entry.name);
        // Comparing the raw value catches any renumbering of a type.
        EXPECT_EQ(static_cast<int>(entry.type), entry.type_value);
        const FitModelEnum model(entry.type, entry.naberr);
        EXPECT_EQ(model.to_string(), entry.name);
        EXPECT_EQ(model.num_parameters(), entry.fitted);
        EXPECT_EQ(model.theta_size(), entry.theta_length);
        EXPECT_EQ(model.num_aberrations(), entry.naberr);

        // Looking up each exact name must give back both the type and the default count.
        const FitModelEnum found = FitParams::get_fitmodel_from_string(entry.name);
        EXPECT_EQ(found.type, entry.type);
        EXPECT_EQ(found.naberr, entry.naberr);
    }
}

TEST(FitModelEnum, CountMattersOnlyWithAberrationFlags)
{
    // Built from the type alone, an aberration model has no aberration entries.
    const FitModelEnum bare(FitModelEnum::xyz_aberrations);
    EXPECT_EQ(bare.naberr, 0);
    EXPECT_EQ(bare.theta_size(), 5);

    // With no aberration flag the count is ignored and xy keeps its 4 parameters.
    const FitModelEnum xy_with_count(FitModelEnum::xy, 4);
    EXPECT_EQ(xy_with_count.num_aberrations(), 0);
    EXPECT_EQ(xy_with_count.num_parameters(), 4);
    EXPECT_EQ(xy_with_count.theta_size(), 4);

    // Constant aberrations add to theta but not to the fitted count: 5 fitted and 5 + 3 = 8
    // entries.
    const FitModelEnum three(FitModelEnum::xyz_constaberrations, 3);
    EXPECT_EQ(three.num_aberrations(), 3);
    EXPECT_EQ(three.num_parameters(), 5);
    EXPECT_EQ(three.theta_size(), 8);

    // Comparison with a type ignores the count.
    EXPECT_TRUE(FitModelEnum(FitModelEnum::xyz_aberrations, 6) == FitModelEnum::xyz_aberrations);
    EXPECT_TRUE(FitModelEnum(FitModelEnum::xyz_aberrations, 2) == FitModelEnum::xyz_aberrations);
    EXPECT_FALSE(FitModelEnum(FitModelEnum::xyz_aberrations, 6) == FitModelEnum::xyz);
}

TEST(FitModelEnum, ToStringOfBothAberrationFlagsSaysConstant)
{
    // HAS_ABERR | HAS_CONST_ABERR gives 48, and the name favours the constant flag; to_string
    // builds names from the flags even for combinations outside the catalogue, such as 1 + 8 + 16
    // + 32 below.
    const auto both = static_cast<FitModelEnum::Types>(FitModelEnum::HAS_ABERR | FitModelEnum::HAS_CONST_ABERR);
    EXPECT_EQ(FitModelEnum(both, 6).to_string(), "xy_constaberrations");
    const auto z_both = static_cast<FitModelEnum::Types>(FitModelEnum::HAS_Z | FitModelEnum::HAS_DIFFUSION |
                                                         FitModelEnum::HAS_ABERR | FitModelEnum::HAS_CONST_ABERR);
    EXPECT_EQ(FitModelEnum(z_both, 6).to_string(), "xyz_diffusion_constaberrations");
}

TEST(GetFitmodelFromString, TolerantSpellings)
{
    struct Case {
        const char* text;
        FitModelEnum::Types type;
        int naberr;
    };
    // Each spelling differs from a catalogue name only in letter case or separators, which the
    // lookup ignores, and each aberration model comes back with the default count of 6.
    const Case cases[] = {
        {"XYZ", FitModelEnum::xyz, 0},
        {"x-y-z", FitModelEnum::xyz, 0},
        {" xyz ", FitModelEnum::xyz, 0},
        {"_xyz_", FitModelEnum::xyz, 0},
        {"xyz aberrations", FitModelEnum::xyz_aberrations, 6},
        {"XYZ-Aberrations", FitModelEnum::xyz_aberrations, 6},
        {"xy", FitModelEnum::xy, 0},
        {"Xy Const\tAberrations", FitModelEnum::xy_constaberrations, 6},
        {"xyzazimpoladiffusionaberrations", FitModelEnum::xyz_azim_pola_diffusion_aberrations, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FitModelEnum model = FitParams::get_fitmodel_from_string(c.text);
        EXPECT_EQ(model.type, c.type);
        EXPECT_EQ(model.naberr, c.naberr);
    }
}

TEST(GetFitmodelFromString, UnknownNamesKeepTheirText)
{
    // xy_aberrations is a valid type but no catalogue model.
    for (const std::string text : {"xyz_aberration", "", "  ", "xyzw", "xy_aberrations", "xy\xC3\xA9", "z"})
        EXPECT_RUNTIME_ERROR(FitParams::get_fitmodel_from_string(text), "unknown fit model: " + text);
}

TEST(GetFitmodelFromString, NamesWithANulAreRefused)
{
    // The comparison would stop at the NUL and find xy.
    for (const std::string& text : {std::string("xy\0z", 4), std::string("\0", 1), std::string("xyz\0", 4)})
        EXPECT_RUNTIME_ERROR(FitParams::get_fitmodel_from_string(text), "fit model name contains a NUL character");
}

TEST(StringInexactMatch, Cases)
{
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    // Null matches only null; space, '-', '_' and C white space are skipped on both sides, letters
    // compare without case, and order still matters.
    const Case cases[] = {
        {nullptr, nullptr, true},
        {nullptr, "", false},
        {"", "", true},
        {"a-b", "A_B", true},
        {"ab", "abc", false},
        {"", " -_\t\n\v\f\r", true},
        {"--a", "a__", true},
        {"a b", "ab", true},
        {"ab", "ba", false},
        {"Spot_dim", "SPOT-DIM", true},
        {"pixel size x", "PixelSizeX", true},
        // Bytes above 127 are neither letters nor white space in the default locale.
        {"\xC3\x89", "\xC3\x89", true},
        {"\xC3\x89", "\xC3\xA9", false},
        {"a\xA0" "b", "ab", false},
        {"\x85", "", false},
        {"\xFF", "\xFF", true},
        {"x\xFF", "X\xFF", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " | " + (c.b ? c.b : "(null)"));
        // Each case runs in both argument orders, so the match must be symmetric.
        EXPECT_EQ(string_inexact_match(c.a, c.b), c.match);
        EXPECT_EQ(string_inexact_match(c.b, c.a), c.match);
    }
}

TEST(SpotParameters, FromThetaXy)
{
    ArrayND<double, 1> theta(4);
    const double values[] = {1, 2, 300, 10};
    for (int i = 0; i < 4; ++i) theta(i) = values[i];
    // An xy theta is x, y, photons and background; the unfitted fields keep their defaults, where
    // pola's default is not zero.
    const SpotParameters spot = SpotParameters::from_theta(FitModelEnum(FitModelEnum::xy), theta.view());
    EXPECT_EQ(spot.x, 1);
    EXPECT_EQ(spot.y, 2);
    EXPECT_EQ(spot.photons, 300);
    EXPECT_EQ(spot.background, 10);
    EXPECT_EQ(spot.z, 0);
    EXPECT_EQ(spot.pola, 0.7853981633974483);
    EXPECT_EQ(spot.azim, 0);
    EXPECT_EQ(spot.diffusion, 0);
    for (double a : spot.aberrations) EXPECT_EQ(a, 0);
    // Eight scalar fields plus six aberration coefficients make fourteen doubles.
    static_assert(sizeof(SpotParameters) == 14 * sizeof(double));
}

// theta(i) = 100 + i, read from column 1 of a larger array so the view has a stride.
SpotParameters unpack_column(const FitModelEnum& model)
{
    const int n = model.theta_size();
    ArrayND<double, 2> table(n, 3);
    // Columns 0 and 2 hold -1 and -2, so a read that ignores the column stride would show up as a
    // wrong value.
    for (int i = 0; i < n; ++i) {
        table(i, 0) = -1;
        table(i, 1) = 100 + i;
        table(i, 2) = -2;
    }
    return SpotParameters::from_theta(model, table(All, 1));
}

TEST(SpotParameters, FromThetaLayouts)
{
    // The full layout is x, y, z, photons, background, azim, pola, diffusion and then the
    // coefficients, with theta(i) = 100 + i.
    const SpotParameters full =
        unpack_column(FitModelEnum(FitModelEnum::xyz_azim_pola_diffusion_aberrations, 6));
    EXPECT_EQ(full.x, 100);
    EXPECT_EQ(full.y, 101);
    EXPECT_EQ(full.z, 102);
    EXPECT_EQ(full.photons, 103);
    EXPECT_EQ(full.background, 104);
    EXPECT_EQ(full.azim, 105);
    EXPECT_EQ(full.pola, 106);
    EXPECT_EQ(full.diffusion, 107);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(full.aberrations[i], 108 + i);

    // Without z, photons moves to index 2, and the constant coefficients fill indices 4 to 9 after
    // background.
    const SpotParameters constant = unpack_column(FitModelEnum(FitModelEnum::xy_constaberrations, 6));
    EXPECT_EQ(constant.photons, 102);
    EXPECT_EQ(constant.background, 103);
    EXPECT_EQ(constant.z, 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(constant.aberrations[i], 104 + i);

    // Without the polar angle its default stays; diffusion follows the azimuth directly.
    const SpotParameters diffusing = unpack_column(FitModelEnum(FitModelEnum::xy_azim_diffusion));
    EXPECT_EQ(diffusing.azim, 104);
    EXPECT_EQ(diffusing.pola, 0.7853981633974483);
    EXPECT_EQ(diffusing.diffusion, 105);

    // Coefficients beyond the model's count stay 0.
    const SpotParameters few = unpack_column(FitModelEnum(FitModelEnum::xyz_aberrations, 2));
    EXPECT_EQ(few.aberrations[0], 105);
    EXPECT_EQ(few.aberrations[1], 106);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(few.aberrations[i], 0);
}

TEST(SpotParameters, FromThetaChecks)
{
    ArrayND<double, 1> four(4);
    // 4 entries do not match 10 or 5; the check reports the failed expression, the source file and
    // the function.
    EXPECT_CHECK_FAILS(SpotParameters::from_theta(FitModelEnum(FitModelEnum::xy_constaberrations, 6), four.view()),
                       "Theta.size(0) == fitmodel.theta_size()", "Parameters.cpp", "from_theta");
    EXPECT_CHECK_FAILS(SpotParameters::from_theta(FitModelEnum(FitModelEnum::xyz), four.view()),
                       "Theta.size(0) == fitmodel.theta_size()", "Parameters.cpp", "from_theta");
    // Seven coefficients would overrun the spot's six.
    ArrayND<double, 1> eleven(11);
    // 4 + 7 = 11 matches theta, so only the limit of six coefficients trips.
    EXPECT_CHECK_FAILS(SpotParameters::from_theta(FitModelEnum(FitModelEnum::xy_constaberrations, 7), eleven.view()),
                       "fitmodel.num_aberrations() <= FitParams::MaxNaberr", "Parameters.cpp", "from_theta");
    // A negative count would make theta_size match a vector too short for the entries read.
    ArrayND<double, 1> two(2);
    // 5 + (-3) = 2 matches the two-element vector, so only the sign check can catch it.
    EXPECT_CHECK_FAILS(SpotParameters::from_theta(FitModelEnum(FitModelEnum::xyz_aberrations, -3), two.view()),
                       "fitmodel.num_aberrations() >= 0", "Parameters.cpp", "from_theta");
}

TEST(FitParams, ModelDependentDefaults)
{
    const FitParams plain;
    const FitParams xy{FitModelEnum(FitModelEnum::xy)};
    const FitParams angles{FitModelEnum(FitModelEnum::xy_azim_pola)};
    const FitParams xyz{FitModelEnum(FitModelEnum::xyz)};

    // The default settings, explicit xy and the angle model all keep a single z plane and the same
    // z range; only xyz enlarges them.
    for (const FitParams* p : {&plain, &xy, &angles}) {
        EXPECT_EQ(p->Notfz, 1);
        EXPECT_EQ(p->Mpsfz, 1);
        EXPECT_EQ(p->PsfZRange, 5.169172932330827);
    }
    EXPECT_EQ(xyz.Notfz, 48);
    EXPECT_EQ(xyz.Mpsfz, 129);
    EXPECT_EQ(xyz.PsfZRange, 666.8233082706768);

    // A default FitParams equals one built for xy, and the angle model differs only in its model
    // field.
    EXPECT_EQ(differing_fields(plain, xy), Names{});
    EXPECT_EQ(differing_fields(plain, angles), (Names{"FitModel"}));
    EXPECT_EQ(differing_fields(plain, xyz), (Names{"FitModel", "Notfz", "Mpsfz", "PsfZRange"}));

    EXPECT_EQ(plain.FitModel.type, FitModelEnum::xy);
    EXPECT_EQ(plain.FitModel.naberr, 0);
    const FitParams aberrations{FitModelEnum(FitModelEnum::xyz_aberrations, 6)};
    EXPECT_EQ(aberrations.FitModel.naberr, 6);
    EXPECT_EQ(aberrations.FitModel.theta_size(), 11);

    // The thread count defaults to whatever hardware_concurrency reports.
    EXPECT_EQ(plain.NumThreads, static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_EQ(FitParams::MaxNaberr, 6);
}

TEST(FitParams, FixedDefaultsAreTheDesignValues)
{
    const FitParams p;
    // The fixed numbers are those of the default optics and grids.
    EXPECT_EQ(p.PupilSize, 1.33 / 550);
    EXPECT_EQ(p.PsfXRange, 1667.0582706766916);
    EXPECT_EQ(p.PsfYRange, 1667.0582706766916);
    EXPECT_EQ(p.XRange, 9 * 80 * 0.5);
    EXPECT_EQ(p.DoeType, DoeTypeEnum::none);
    EXPECT_EQ(p.initialization, InitializationMethod::centroid);
    EXPECT_EQ(p.ZType, ZTypeEnum::stage);
    EXPECT_EQ(p.DipoleType, DipoleTypeEnum::free);
    EXPECT_EQ(p.Excitation, ExcitationEnum::constant);

    using Table3 = std::array<std::array<double, 3>, 6>;
    // Both three-column tables hold the same six index pairs with a zero third column;
    // AberrationOrders holds just the pairs.
    const Table3 orders{{{2, -2, 0}, {2, 0, 0}, {2, 2, 0}, {3, -1, 0}, {3, 1, 0}, {4, 0, 0}}};
    EXPECT_EQ(p.InitialAberrationOrders, orders);
    EXPECT_EQ(p.ZoneFunction, orders);
    const std::array<std::array<double, 2>, 6> modes{{{2, -2}, {2, 0}, {2, 2}, {3, -1}, {3, 1}, {4, 0}}};
    EXPECT_EQ(p.AberrationOrders, modes);

    // These pin the enums' underlying values, for example DoeTypeEnum::none is 1, not 0.
    EXPECT_EQ(static_cast<int>(ZTypeEnum::medium), 1);
    EXPECT_EQ(static_cast<int>(DoeTypeEnum::none), 1);
    EXPECT_EQ(static_cast<int>(DipoleTypeEnum::diffusion), 2);
    EXPECT_EQ(static_cast<int>(ExcitationEnum::zstack), 1);
    EXPECT_EQ(static_cast<int>(InitializationMethod::centroid), 1);
}

TEST(FitParams, CopiesAreIndependent)
{
    const FitParams source{FitModelEnum(FitModelEnum::xyz_aberrations, 6)};
    // A copy equals its source field by field, nested arrays included.
    FitParams copy = source;
    EXPECT_EQ(differing_fields(source, copy), Names{});

    copy.NA = 1.49;
    copy.ZRange[0] = -300;
    copy.ZoneFunction[2][2] = 7;
    copy.AberrationOrders[5][0] = 6;
    copy.FitModel.naberr = 3;
    copy.Mpsfx = 65;
    // Edits to scalars, nested arrays and the model count all show up, and the names come in the
    // helper's field order, not the order they were assigned.
    EXPECT_EQ(differing_fields(source, copy), (Names{"FitModel", "NA", "ZoneFunction", "AberrationOrders", "ZRange", "Mpsfx"}));
    const FitParams fresh{FitModelEnum(FitModelEnum::xyz_aberrations, 6)};
    // The source still equals a freshly built object, so none of the copy's edits reached it.
    EXPECT_EQ(differing_fields(source, fresh), Names{});
    // Fixed defaults are not recomputed from the fields they were derived from.
    EXPECT_EQ(copy.PsfXRange, 1667.0582706766916);
}

} // namespace
