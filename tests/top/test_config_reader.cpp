/*
 * Tests FitParams::parse_file, the YAML configuration reader. Each test writes text to a file in a
 * fresh temporary directory, parses it while capturing std::cerr, and compares the result field by
 * field with the defaults or with another parse. The tests cover the values of an empty file, the
 * fields each key also sets, key-name matching, enumerations, leftover and duplicate keys,
 * model-dependent refusals, and the exact wording of errors with file and line. Two tests build a
 * Fitter from parsed parameters, to check set-ups the reader accepts and one that is refused only
 * when the Fitter is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Fitter.h"
#include "Parameters.h"
#include "support/check_failure.h"
#include "support/stream_capture.h"
#include "support/fit_params_fields.h"
#include "support/spot_simulation.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using compute::zernike_coefficients::Aberration;

class ConfigReader : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the trailing XXXXXX in place, hence the writable string buffer. Each
        // test gets its own directory, which TearDown removes with its contents.
        std::string pattern = (fs::temp_directory_path() / "korvane-config-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& text)
    {
        // A counter makes every file name new, so several parses in one test never overwrite each
        // other, and last_path_ names exactly the file just parsed.
        const std::string path = (dir_ / ("config" + std::to_string(files_++) + ".yaml")).string();
        // The temporary stream is flushed and closed at the end of this statement, before the
        // reader opens the file.
        std::ofstream(path) << text;
        return path;
    }

    // Parses the text, expecting no warnings unless the caller collects them.
    FitParams parse(const std::string& text, std::string* warnings = nullptr)
    {
        last_path_ = write(text);
        // Warnings go to std::cerr. Capturing it keeps test output quiet and lets an unexpected
        // warning fail the test.
        StreamCapture capture(std::cerr);
        FitParams p = FitParams::parse_file(last_path_);
        if (warnings) *warnings = capture.text();
        else EXPECT_EQ(capture.text(), "") << text;
        return p;
    }

    std::string parse_error(const std::string& text)
    {
        last_path_ = write(text);
        StreamCapture capture(std::cerr);
        // Returns the first runtime_error's message. If no error is thrown, that is a test failure
        // and the result is an empty string.
        try {
            FitParams::parse_file(last_path_);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        ADD_FAILURE() << "no error for:\n" << text;
        return "";
    }

    std::string warning(const std::string& key) const
    {
        // The exact warning line for a leftover key, spelled as written in the file, naming
        // last_path_.
        return "warning: ignoring unknown key \"" + key + "\" in " + last_path_ + "\n";
    }

    fs::path dir_;
    std::string last_path_;
    int files_ = 0;
};

Names sorted(Names names)
{
    // Takes its argument by value and returns the sorted copy, so both sides of a comparison can
    // be sorted inline.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConfigReader, EmptyFileDiffersFromTheConstructorInThePsfRanges)
{
    // An empty file keeps the constructor's values except the three PSF ranges, which the reader
    // derives. 5160 is 129 × 80 / 2, the same form as the Mpsfx row's 65 × 80 / 2 = 2600.
    const FitParams xy = parse("");
    EXPECT_EQ(differing_fields(xy, FitParams()), (Names{"PsfXRange", "PsfYRange", "PsfZRange"}));
    EXPECT_EQ(xy.PsfXRange, 5160);
    EXPECT_EQ(xy.PsfYRange, 5160);
    EXPECT_EQ(xy.PsfZRange, 40);
    EXPECT_EQ(xy.FitModel.type, FitModelEnum::xy);

    const FitParams xyz = parse("fitmodel: xyz\n");
    EXPECT_EQ(differing_fields(xyz, FitParams(FitModelEnum(FitModelEnum::xyz))),
              (Names{"PsfXRange", "PsfYRange", "PsfZRange"}));
    // With z in the model, PsfZRange follows the x range at 5160, in place of the 40 of the xy
    // model.
    EXPECT_EQ(xyz.PsfZRange, 5160);

    // A document of comments only is empty as well.
    EXPECT_EQ(differing_fields(parse("# nothing\n"), xy), Names{});
}

TEST_F(ConfigReader, EveryKeySetsItsFieldAndTheFieldsThatFollowIt)
{
    struct Case {
        const char* line;
        const char* fields; // every field that differs from a file without the line
        std::function<bool(const FitParams&)> read;
    };
    // Each row parses the xyz file plus one line, checks the value read with the lambda, and lists
    // every field that then differs from the file without the line, so each key's side effects are
    // spelled out. For example, NA 1.4 gives PupilSize 1.4 / 550 with the default Lambda, and
    // Lambda 600 gives 1.33 / 600 with the default NA.
    const Case cases[] = {
        {"NA: 1.4", "NA PupilSize", [](const FitParams& p) { return p.NA == 1.4 && p.PupilSize == 1.4 / 550; }},
        {"RefMed: 1.36", "RefMed", [](const FitParams& p) { return p.RefMed == 1.36; }},
        {"RefCov: 1.5", "RefCov", [](const FitParams& p) { return p.RefCov == 1.5; }},
        {"RefImm: 1.51", "RefImm RefImmNom", [](const FitParams& p) { return p.RefImm == 1.51 && p.RefImmNom == 1.51; }},
        {"RefImmNom: 1.515", "RefImmNom", [](const FitParams& p) { return p.RefImmNom == 1.515; }},
        {"Lambda: 600", "Lambda PupilSize", [](const FitParams& p) { return p.Lambda == 600 && p.PupilSize == 1.33 / 600; }},
        {"LambdaCentral: 650", "LambdaCentral", [](const FitParams& p) { return p.LambdaCentral == 650; }},
        {"LambdaSpread: [500, 600]", "LambdaSpread",
         [](const FitParams& p) { return p.LambdaSpread == std::array<double, 2>{500, 600}; }},
        {"imgSizeX: 512", "imgSizeX", [](const FitParams& p) { return p.imgSizeX == 512; }},
        {"imgSizeY: 256", "imgSizeY", [](const FitParams& p) { return p.imgSizeY == 256; }},
        {"NiterMax: 50", "NiterMax", [](const FitParams& p) { return p.NiterMax == 50; }},
        {"Tollim: 1e-8", "Tollim", [](const FitParams& p) { return p.Tollim == 1e-8; }},
        {"Varfit: 2.5", "Varfit", [](const FitParams& p) { return p.Varfit == 2.5; }},
        {"NPupil: 64", "NPupil", [](const FitParams& p) { return p.NPupil == 64; }},
        {"PixelSizeX: 100", "PixelSizeX SamplingDistanceX XRange PsfXRange PsfZRange",
         [](const FitParams& p) {
             // With PixelSizeX 100 and the default window, XRange = 9 × 100 / 2 = 450 and
             // PsfXRange = 129 × 100 / 2 = 6450; under xyz, PsfZRange follows PsfXRange to 6450.
             return p.SamplingDistanceX == 100 && p.XRange == 450 && p.PsfXRange == 6450 && p.PsfZRange == 6450;
         }},
        {"PixelSizeY: 50", "PixelSizeY SamplingDistanceY YRange PsfYRange",
         [](const FitParams& p) { return p.SamplingDistanceY == 50 && p.YRange == 225 && p.PsfYRange == 3225; }},
        {"SamplingDistanceX: 40", "SamplingDistanceX", [](const FitParams& p) { return p.SamplingDistanceX == 40; }},
        {"SamplingDistanceY: 20", "SamplingDistanceY", [](const FitParams& p) { return p.SamplingDistanceY == 20; }},
        {"Fwd: 120000", "Fwd", [](const FitParams& p) { return p.Fwd == 120000; }},
        {"Depth: 3000", "Depth", [](const FitParams& p) { return p.Depth == 3000; }},
        {"ZRange: [-500, 500, 7]", "ZRange", [](const FitParams& p) { return p.ZRange == std::array<double, 2>{-500, 500}; }},
        {"ZSpread: [-800, 600]", "ZSpread", [](const FitParams& p) { return p.ZSpread == std::array<double, 2>{-800, 600}; }},
        {"zstage: -250", "zstage", [](const FitParams& p) { return p.zstage == -250; }},
        {"Spot_dim: 11", "Mx My XRange YRange",
         [](const FitParams& p) { return p.Mx == 11 && p.My == 11 && p.XRange == 11 * 80 * 0.5 && p.YRange == 440; }},
        {"K: 3", "Mz", [](const FitParams& p) { return p.Mz == 3; }},
        {"XRange: 123", "XRange", [](const FitParams& p) { return p.XRange == 123; }},
        {"YRange: 321", "YRange", [](const FitParams& p) { return p.YRange == 321; }},
        {"PupilSize: 0.002", "PupilSize", [](const FitParams& p) { return p.PupilSize == 0.002; }},
        {"ZType: Medium", "ZType", [](const FitParams& p) { return p.ZType == ZTypeEnum::medium; }},
        {"DoeType: vortex", "DoeType", [](const FitParams& p) { return p.DoeType == DoeTypeEnum::vortex; }},
        {"DipoleType: FIXED", "DipoleType", [](const FitParams& p) { return p.DipoleType == DipoleTypeEnum::fixed; }},
        {"Excitation: z-stack", "Excitation", [](const FitParams& p) { return p.Excitation == ExcitationEnum::zstack; }},
        {"RingRadius: 3", "RingRadius", [](const FitParams& p) { return p.RingRadius == 3; }},
        {"DoeLevels: 16", "DoeLevels", [](const FitParams& p) { return p.DoeLevels == 16; }},
        {"DoePhaseDepth: 600", "DoePhaseDepth", [](const FitParams& p) { return p.DoePhaseDepth == 600; }},
        {"DoeVortexFlip: -1", "DoeVortexFlip", [](const FitParams& p) { return p.DoeVortexFlip == -1; }},
        {"Alpha: 0.25", "Alpha", [](const FitParams& p) { return p.Alpha == 0.25; }},
        {"Beta: 0.75", "Beta", [](const FitParams& p) { return p.Beta == 0.75; }},
        {"ReadNoiseStd: 1.5", "ReadNoiseStd", [](const FitParams& p) { return p.ReadNoiseStd == 1.5; }},
        {"ReadNoiseVariance: 2.25", "ReadNoiseVariance", [](const FitParams& p) { return p.ReadNoiseVariance == 2.25; }},
        {"Notfx: 32", "Notfx", [](const FitParams& p) { return p.Notfx == 32; }},
        {"Notfy: 16", "Notfy", [](const FitParams& p) { return p.Notfy == 16; }},
        {"Notfz: 24", "Notfz", [](const FitParams& p) { return p.Notfz == 24; }},
        {"Mpsfx: 65", "Mpsfx PsfXRange", [](const FitParams& p) { return p.Mpsfx == 65 && p.PsfXRange == 2600; }},
        {"Mpsfy: 33", "Mpsfy PsfYRange", [](const FitParams& p) { return p.Mpsfy == 33 && p.PsfYRange == 1320; }},
        {"Mpsfz: 17", "Mpsfz PsfZRange", [](const FitParams& p) { return p.Mpsfz == 17 && p.PsfZRange == 680; }},
        {"PsfXRange: 1000", "PsfXRange", [](const FitParams& p) { return p.PsfXRange == 1000; }},
        {"PsfYRange: 2000", "PsfYRange", [](const FitParams& p) { return p.PsfYRange == 2000; }},
        {"PsfZRange: 3000", "PsfZRange", [](const FitParams& p) { return p.PsfZRange == 3000; }},
        {"FlagOTF: false", "", [](const FitParams& p) { return !p.FlagOTF; }},
        {"OTFGridSizeX: 4", "OTFGridSizeX", [](const FitParams& p) { return p.OTFGridSizeX == 4; }},
        {"OTFGridSizeY: 5", "OTFGridSizeY", [](const FitParams& p) { return p.OTFGridSizeY == 5; }},
        {"PSFBlur: yes", "PSFBlur", [](const FitParams& p) { return p.PSFBlur; }},
        {"initialization: phasor", "initialization",
         [](const FitParams& p) { return p.initialization == InitializationMethod::phasor; }},
        {"NumThreads: 3", "NumThreads", [](const FitParams& p) { return p.NumThreads == 3; }},
    };
    // The baseline is parsed rather than constructed, so the PSF ranges the reader derives do not
    // count as changes.
    const FitParams base = parse("fitmodel: xyz\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const FitParams p = parse(std::string("fitmodel: xyz\n") + c.line + "\n");
        EXPECT_TRUE(c.read(p));
        Names expected;
        std::istringstream words(c.fields);
        // The space-separated field list is split into names. An empty string, as for FlagOTF:
        // false, expects no differences.
        for (std::string word; words >> word;) expected.push_back(word);
        // Both sides are sorted, since the names follow the order of the field list rather than
        // the test row.
        EXPECT_EQ(sorted(differing_fields(p, base)), sorted(expected));
    }
}

TEST_F(ConfigReader, KeysMatchIgnoringCaseSpacesDashesAndUnderscores)
{
    // Keys match whatever their case, spaces, dashes and underscores, so 'pixel size x' reads
    // PixelSizeX and 'SPOT-DIM' reads Spot_dim.
    const FitParams p = parse("na: 1.4\nRef_Med: 1.36\npixel size x: 100\nSPOT-DIM: 11\n");
    EXPECT_EQ(p.NA, 1.4);
    EXPECT_EQ(p.RefMed, 1.36);
    EXPECT_EQ(p.PixelSizeX, 100);
    EXPECT_EQ(p.Mx, 11);
    EXPECT_EQ(p.My, 11);
    // The derived values use the new pixel size: XRange = 11 × 100 / 2, and SamplingDistanceX
    // follows PixelSizeX. PupilSize is 1.4 over the default Lambda of 550.
    EXPECT_EQ(p.XRange, 11 * 100 * 0.5);
    EXPECT_EQ(p.SamplingDistanceX, 100);
    EXPECT_EQ(p.PupilSize, 1.4 / 550);

    // Explicit values win over the ones that would follow.
    const FitParams q = parse("PixelSizeX: 100\nSamplingDistanceX: 70\nXRange: 200\nPsfZRange: 12\nRefImm: 1.4\nRefImmNom: 1.5\n");
    EXPECT_EQ(q.SamplingDistanceX, 70);
    EXPECT_EQ(q.XRange, 200);
    // PsfXRange is not given, so it still follows PixelSizeX: 129 × 100 / 2 = 6450.
    EXPECT_EQ(q.PsfXRange, 129 * 100 * 0.5);
    EXPECT_EQ(q.PsfZRange, 12);
    EXPECT_EQ(q.RefImmNom, 1.5);
}

TEST_F(ConfigReader, FitModelValue)
{
    const FitParams p = parse("Fit-Model: XYZ-Aberrations\n");
    EXPECT_EQ(p.FitModel.type, FitModelEnum::xyz_aberrations);
    EXPECT_EQ(p.FitModel.naberr, 6);
    EXPECT_EQ(p.Notfz, 48);

    EXPECT_EQ(parse_error("fitmodel: xyz_aberration\n"), "unknown fit model: xyz_aberration");
    // An empty value and ~ are both YAML null, and the message names it as null.
    EXPECT_EQ(parse_error("fitmodel:\n"), "unknown fit model: null");
    EXPECT_EQ(parse_error("fitmodel: ~\nNA: 1\n"), "unknown fit model: null");
}

TEST_F(ConfigReader, EnumerationValues)
{
    EXPECT_EQ(parse("z type: Medium\n").ZType, ZTypeEnum::medium);
    EXPECT_EQ(parse("ZType: stage\n").ZType, ZTypeEnum::stage);
    EXPECT_EQ(parse("DipoleType: diffusion\n").DipoleType, DipoleTypeEnum::diffusion);
    EXPECT_EQ(parse("DoeType: NONE\n").DoeType, DoeTypeEnum::none);
    EXPECT_EQ(parse("Initialization: Centroid\n").initialization, InitializationMethod::centroid);

    // The message spells the key as the reader does, whatever the file wrote.
    const std::pair<const char*, const char*> bad[] = {
        {"ZType: depth\n", "unknown option for ZType: depth"},
        {"z_type: depth\n", "unknown option for ZType: depth"},
        {"DoeType: spiral\n", "unknown option for DoeType: spiral"},
        {"dipole type: rotating\n", "unknown option for DipoleType: rotating"},
        {"Excitation: pulsed\n", "unknown option for Excitation: pulsed"},
        {"INITIALIZATION: guess\n", "unknown option for initialization: guess"},
        {"Excitation:\n", "unknown option for Excitation: null"},
    };
    // Each message spells the key the reader's way: 'z_type' and 'dipole type' become ZType and
    // DipoleType, and a null value prints as null.
    for (const auto& [text, message] : bad) EXPECT_EQ(parse_error(text), message) << text;
}

TEST_F(ConfigReader, NamesWithANulMatchNothing)
{
    // YAML writes the NUL as the escape \0; a key with one is left over, a value refused.
    std::string warnings;
    // The quoted key holds a NUL after NA, so it matches no key even though its visible part
    // would. NA keeps the default 1.33, and the key is warned about.
    const FitParams p = parse("\"NA\\0x\": 1.4\n", &warnings);
    EXPECT_EQ(p.NA, 1.33);
    EXPECT_NE(warnings.find("warning: ignoring unknown key"), std::string::npos) << warnings;
    // Values with a NUL are refused, not read up to the NUL.
    EXPECT_EQ(parse_error("DoeType: \"vortex\\0x\"\n"), "option for DoeType contains a NUL character");
    EXPECT_EQ(parse_error("fitmodel: \"xy\\0z\"\n"), "fit model name contains a NUL character");
}

TEST_F(ConfigReader, KCheck)
{
    // K above 1 is refused for models without z, with an error that names the file.
    for (const char* text : {"fitmodel: xy\nK: 3\n", "fitmodel: xy_azim_pola\nk: 2\n"}) {
        const std::string message = parse_error(text);
        EXPECT_EQ(message, "failed to parse " + last_path_ + ": cannot have K > 1 if fit model does not have Z");
    }
    EXPECT_EQ(parse("fitmodel: xyz\nK: 3\n").Mz, 3);
    EXPECT_EQ(parse("fitmodel: xy\nK: 1\n").Mz, 1);
    // K of 0 and 1 both pass, since only values above 1 are refused.
    EXPECT_EQ(parse("fitmodel: xy\nK: 0\n").Mz, 0);
}

TEST_F(ConfigReader, LeftoverKeysAreWarnedAboutInFileOrder)
{
    std::string warnings;
    // Without z the z grid keys are not read.
    const FitParams p = parse("fitmodel: xy\nNotfz: 10\nLamda: 500\nNA: 1.4\nna: 1.2\nMpsfz: 5\nRef Med: 1.3\n", &warnings);
    // Warnings come in file order. Notfz and Mpsfz are not read for the xy model, Lamda is a
    // misspelling, and 'na' matches NA, which the line before already set.
    EXPECT_EQ(warnings, warning("Notfz") + warning("Lamda") + warning("na") + warning("Mpsfz"));
    // The unread z keys leave Notfz and Mpsfz at 1 and PsfZRange at 40.
    EXPECT_EQ(p.Notfz, 1);
    EXPECT_EQ(p.Mpsfz, 1);
    EXPECT_EQ(p.PsfZRange, 40);
    EXPECT_EQ(p.Lambda, 550);
    EXPECT_EQ(p.NA, 1.4);
    EXPECT_EQ(p.RefMed, 1.3);

    // The same key twice: the first entry is read, the second is left over.
    const FitParams q = parse("NA: 1.1\nNA: 1.2\n", &warnings);
    // The first of two matching keys wins and only the second is warned about; the same holds for
    // fitmodel, so r stays xyz.
    EXPECT_EQ(q.NA, 1.1);
    EXPECT_EQ(warnings, warning("NA"));
    const FitParams r = parse("fitmodel: xyz\nfitmodel: xy\n", &warnings);
    EXPECT_EQ(r.FitModel.type, FitModelEnum::xyz);
    EXPECT_EQ(warnings, warning("fitmodel"));
}

TEST_F(ConfigReader, OtfOnlyWithXy)
{
    // FlagOTF true is refused for every model but xy, whether written as true or on; false is
    // accepted for any model.
    EXPECT_EQ(parse_error("fitmodel: xy_constaberrations\nFlagOTF: true\n"), "OTF only support for fitting xy");
    EXPECT_EQ(parse_error("fitmodel: xyz\nflag otf: on\n"), "OTF only support for fitting xy");
    EXPECT_TRUE(parse("fitmodel: xy\nFlagOTF: true\n").FlagOTF);
    EXPECT_FALSE(parse("fitmodel: xyz\nFlagOTF: false\n").FlagOTF);
}

TEST_F(ConfigReader, TheReadersOwnOtfGridFitsAtHighAperture)
{
    // The PSF grid of the OTFs spans Mpsfx pixels; at NA 1.49 its pupil image repeats within it,
    // but what folds back is far below the model's own error, so the set-up is a valid one.
    FitParams params = parse("NA: 1.49\nLambda: 500\nFlagOTF: true\n");
    EXPECT_EQ(params.PsfXRange, 5160);
    EXPECT_EQ(params.NPupil, 56);
    params.NumThreads = 2;
    {
        StreamCapture out(std::cout);
        // Building a Fitter over zero spots with these OTF settings must not throw. The inner
        // scope ends the stdout capture before the next one starts.
        EXPECT_NO_THROW(Fitter(ArrayND<double, 4>(0, 9, 9, 1), ArrayND<double, 2>(2, 0), params, "cpu"));
    }
    // The same record with constant aberrations computes its own OTF grid and fits from it.
    params.FitModel = FitModelEnum(FitModelEnum::xy_constaberrations, 6);
    // One OTF grid cell in each direction.
    params.OTFGridSizeX = params.OTFGridSizeY = 1;
    const int n = 8;
    // Eight spots within ±60 nm, with 3000 photons on a background of 10, from fixed seeds.
    ArrayND<double, 2> truth = random_xy_theta(params, n, 60, 3000, 10, 5);
    ArrayND<double, 4> spots = draw_spots(params, truth, 6);
    ArrayND<double, 2> roi(2, n);
    roi.fill(100);
    StreamCapture out(std::cout);
    Fitter fitter(std::move(spots), std::move(roi), params, "cpu");
    fitter.init();
    fitter.update_zernike_coefficients(ArrayND<double, 1>(13).view(), ArrayND<Aberration, 1>().view());
    fitter.update();
    ArrayND<double, 2> crlb(4, n);
    fitter.get_fisher_crlb(crlb.view());
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(fitter.convergence()(i)) << i;
        // Each fitted x must lie within five of its own Cramér-Rao bounds of the true x, taken
        // from the first row of crlb.
        EXPECT_LT(std::fabs(fitter.theta()(i, 0) - truth(i, 0)), 5 * crlb(0, i)) << i;
    }
}

TEST_F(ConfigReader, AStackOfSlicesWithoutAnExcitationLineIsRefusedWhenTheFitterIsBuilt)
{
    FitParams params = parse("fitmodel: xyz\nK: 5\n");
    params.NumThreads = 2;
    StreamCapture out(std::cout);
    // The refusal comes from the Fitter, not the reader, and before anything is printed to stdout.
    EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(3, 9, 9, 5), ArrayND<double, 2>(2, 3), params, "cpu"),
                         "Mz (the key K) must be 1 with Excitation constant, which models the light of the first "
                         "slice only: a stack of focus positions needs Excitation zstack, got 5");
    EXPECT_EQ(out.text(), "");
    // With Excitation zstack, the same five-slice window is accepted.
    params = parse("fitmodel: xyz\nK: 5\nExcitation: zstack\n");
    params.NumThreads = 2;
    EXPECT_NO_THROW(Fitter(ArrayND<double, 4>(3, 9, 9, 5), ArrayND<double, 2>(2, 3), params, "cpu"));
}

TEST_F(ConfigReader, LoadFailuresNameTheFile)
{
    const std::string missing = (dir_ / "missing.yaml").string();
    try {
        FitParams::parse_file(missing);
        ADD_FAILURE() << "no error for a missing file";
    } catch (const std::runtime_error& error) {
        // The reason after the prefix comes from loading and only has to be non-empty.
        const std::string prefix = "error while reading " + missing + ": ";
        const std::string message = error.what();
        EXPECT_EQ(message.substr(0, prefix.size()), prefix);
        EXPECT_GT(message.size(), prefix.size());
    }
    // Malformed YAML, here an unclosed sequence, is a load failure too and carries the same
    // prefix.
    const std::string message = parse_error("NA: [1, 2\n");
    const std::string prefix = "error while reading " + last_path_ + ": ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
}

TEST_F(ConfigReader, ValuesThatCannotBeReadAreRefusedWithTheirKeyTextAndLine)
{
    // Every kind of value the reader converts: the key as written, the text given, what was
    // expected and the line of the key.
    const std::pair<const char*, const char*> cases[] = {
        {"fitmodel: xy\nNA: 1,4\n", "line 2: NA: cannot read \"1,4\" as a number"},
        {"na: abc\n", "line 1: na: cannot read \"abc\" as a number"},
        {"# optics\n\nNA:\nLambda: 500\n", "line 3: NA: cannot read null as a number"},
        {"Ref Med: {a: 1}\n", "line 1: Ref Med: cannot read {a: 1} as a number"},
        {"K: five\n", "line 1: K: cannot read \"five\" as an integer"},
        {"NA: 1.4\nK: 2.5\n", "line 2: K: cannot read \"2.5\" as an integer"},
        // Beyond the int range.
        {"Spot_dim: 1e12\n", "line 1: Spot_dim: cannot read \"1e12\" as an integer"},
        {"NumThreads: 3000000000\n", "line 1: NumThreads: cannot read \"3000000000\" as an integer"},
        {"NA: 1.4\nNA: 1.2\nFlagOTF: maybe\n", "line 3: FlagOTF: cannot read \"maybe\" as true or false"},
        {"PSFBlur: [yes]\n", "line 1: PSFBlur: cannot read [yes] as true or false"},
        {"fitmodel: xyz\nZSpread: 5\n", "line 2: ZSpread: cannot read \"5\" as two numbers"},
        {"ZRange: [-500]\n", "line 1: ZRange: cannot read [-500] as two numbers"},
        {"ZRange: {0: -500, 1: 500}\n", "line 1: ZRange: cannot read {0: -500, 1: 500} as two numbers"},
        // A sequence over several lines is placed at its key.
        {"NA: 1.4\nLambdaSpread:\n  - 500\n  - six hundred\n",
         "line 2: LambdaSpread: cannot read [500, six hundred] as two numbers"},
        {"fitmodel: [xy]\n", "line 1: fitmodel: cannot read [xy] as a name"},
        {"NA: 1.4\nz type: {stage: 1}\n", "line 2: z type: cannot read {stage: 1} as a name"},
    };
    for (const auto& [text, message] : cases) {
        const std::string error = parse_error(text);
        EXPECT_EQ(error, "failed to parse " + last_path_ + ": " + message) << text;
    }
}

TEST_F(ConfigReader, DocumentsThatAreNoMapOfNamesAreRefusedByYamlCpp)
{
    // Past loading, yaml-cpp's exceptions reach the caller unwrapped.
    for (const char* text : {"[a, b]: 1\n", "just a scalar\n", "[1, 2]\n"}) {
        // These documents fail after loading, so the message lacks the 'error while reading'
        // prefix; only that some message is present is checked.
        const std::string message = parse_error(text);
        EXPECT_NE(message, "");
        EXPECT_EQ(message.find("error while reading"), std::string::npos) << text << message;
    }
    // An empty sequence is taken as an empty map.
    EXPECT_EQ(differing_fields(parse("[]\n"), parse("")), Names{});
}

TEST_F(ConfigReader, ExampleConfiguration)
{
    // KORVANE_SOURCE_DIR must be defined by the build for this path to resolve.
    const std::string example = std::string(KORVANE_SOURCE_DIR) + "/examples/config.yaml";
    StreamCapture capture(std::cerr);
    const FitParams p = FitParams::parse_file(example);
    // The example must parse without any warnings.
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(p.FitModel.type, FitModelEnum::xy);
    // It spells out the default optics, so it reads like a file without keys.
    EXPECT_EQ(differing_fields(p, parse("")), Names{});
}

} // namespace
