// The native example program, run on a small generated data set.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Fitter.h"
#include "ImageFiles.h"
#include "Parameters.h"
#include "support/spot_simulation.h"
#include "support/stream_capture.h"

// Without the examples there is no program to run.
#ifndef KORVANE_FIT_SPOTS
#define KORVANE_FIT_SPOTS ""
#endif

namespace {

namespace fs = std::filesystem;

class FitSpotsExample : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(KORVANE_FIT_SPOTS).empty()) GTEST_SKIP() << "the examples are not built";
        std::string pattern = (fs::temp_directory_path() / "korvane-fit-spots-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Exit status of the example with these arguments, after the shell commands of prefix; its
    // output goes to log.txt.
    int run(const std::string& arguments, const std::string& prefix = "") const
    {
        const std::string command =
            prefix + std::string(KORVANE_FIT_SPOTS) + " " + arguments + " > " + path("log.txt") + " 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log() const { return read_text(path("log.txt")); }

    static std::string read_text(const std::string& file_path)
    {
        std::ifstream file(file_path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Writes the stack and the region positions that the example reads.
    void write_data(const ArrayND<double, 4>& spots, const ArrayND<double, 2>& roi) const
    {
        const int n = spots.size(0);
        const int mx = spots.size(1);
        const int my = spots.size(2);
        const int mz = spots.size(3);
        writeBinaryImage(path("spots.raw"), ViewND<const double, 3>(spots.data(), shape(n, mx, my * mz),
                                                                    shape(mx * my * mz, my * mz, 1)));
        writeBinaryImage(path("positions.raw"), ViewND<const double, 2>(roi.view()));
    }

    std::string arguments(const std::string& config) const
    {
        return config + " " + path("spots.raw") + " " + path("positions.raw") + " " + path("theta.raw") + " " +
               path("crlb.raw");
    }

    fs::path dir_;
};

const std::string shipped_config = std::string(KORVANE_SOURCE_DIR) + "/examples/config.yaml";

using Settings = std::vector<std::pair<std::string, std::string>>;

// The position of the line that begins with start, or npos.
std::size_t line_beginning_with(const std::string& text, const std::string& start)
{
    if (text.compare(0, start.size(), start) == 0) return 0;
    const std::size_t at = text.find("\n" + start);
    return at == std::string::npos ? at : at + 1;
}

// The shipped file with each key set to a value: on its own line, or on the commented line that
// offers the key ("# ZRange: ..."). A key the file does not offer is a failure.
std::string with_settings(std::string text, const Settings& settings)
{
    for (const auto& [key, value] : settings) {
        std::size_t at = line_beginning_with(text, key + ":");
        if (at == std::string::npos) at = line_beginning_with(text, "# " + key + ":");
        if (at == std::string::npos) {
            ADD_FAILURE() << "the example configuration does not offer " << key;
            continue;
        }
        text.replace(at, text.find('\n', at) - at, key + ": " + value);
    }
    return text;
}

// Parameter vectors of the configuration's model, each entry well inside the fit's limits:
// positions within 50 nm of the window centre, z within 100 nm of focus, 4000 photons on a
// background of 10, angles away from the poles, and (fitted) aberrations of up to 10 nm. The
// constant aberrations stay 0, as the example starts them.
ArrayND<double, 2> random_theta(const FitParams& params, int n, std::uint64_t seed)
{
    const FitModelEnum& model = params.FitModel;
    ArrayND<double, 2> theta(n, model.theta_size());
    std::mt19937_64 rng(seed);
    const auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); };
    for (int i = 0; i < n; ++i) {
        int k = 0;
        theta(i, k++) = uniform(-50, 50);
        theta(i, k++) = uniform(-50, 50);
        if (model.has(FitModelEnum::HAS_Z)) theta(i, k++) = uniform(-100, 100);
        theta(i, k++) = 4000;
        theta(i, k++) = 10;
        if (model.has(FitModelEnum::HAS_AZIM)) theta(i, k++) = uniform(0.3, 6.0);
        if (model.has(FitModelEnum::HAS_POLA)) theta(i, k++) = uniform(0.5, 1.1);
        if (model.has(FitModelEnum::HAS_DIFFUSION)) theta(i, k++) = uniform(0.2, 0.6);
        if (model.has(FitModelEnum::HAS_ABERR))
            for (int a = 0; a < model.num_aberrations(); ++a) theta(i, k++) = uniform(-10, 10);
    }
    return theta;
}

// Region positions spread over the camera frame.
ArrayND<double, 2> spread_roi(int n)
{
    ArrayND<double, 2> roi(2, n);
    for (int i = 0; i < n; ++i) {
        roi(0, i) = 10 + 97 * i;
        roi(1, i) = 900 - 61 * i;
    }
    return roi;
}

// The converged count of the example's closing line, or -1 without it.
int converged_of(const std::string& log, int n)
{
    const std::string start = "Fitted " + std::to_string(n) + " spots: ";
    const std::size_t at = log.find(start);
    if (at == std::string::npos) return -1;
    std::size_t digits = 0;
    const int converged = std::stoi(log.substr(at + start.size()), &digits);
    return log.compare(at + start.size() + digits, 12, " converged, ") == 0 ? converged : -1;
}

} // namespace

TEST_F(FitSpotsExample, WritesTheFittedParametersAndBoundsOfTheLibrary)
{
    std::ofstream(path("config.yaml")) << "fitmodel: xy\nSpot_dim: 7\nNumThreads: 2\nNiterMax: 20\n";
    const FitParams params = FitParams::parse_file(path("config.yaml"));
    const int n = 12;
    const ArrayND<double, 2> truth = random_xy_theta(params, n, 60, 1500, 8, 3);
    ArrayND<double, 4> spots = draw_spots(params, truth, 4);
    ArrayND<double, 2> roi(2, n);
    for (int i = 0; i < n; ++i) {
        roi(0, i) = 10 + 7 * i;
        roi(1, i) = 500 - 3 * i;
    }
    writeBinaryImage(path("spots.raw"), ViewND<const double, 3>(spots.data(), shape(n, 7, 7), shape(49, 7, 1)));
    writeBinaryImage(path("positions.raw"), ViewND<const double, 2>(roi.view()));

    ASSERT_EQ(run(path("config.yaml") + " " + path("spots.raw") + " " + path("positions.raw") + " " +
                  path("theta.raw") + " " + path("crlb.raw")),
              0)
        << log();
    EXPECT_NE(log().find("Fitted 12 spots: "), std::string::npos) << log();

    ArrayND<double, 2> theta(n, 4);
    ArrayND<double, 2> crlb(4, n);
    readBinaryImage(path("theta.raw"), theta.view());
    readBinaryImage(path("crlb.raw"), crlb.view());

    // The same fit in this process.
    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    Fitter fitter(std::move(spots), std::move(roi), params, "cpu");
    fitter.init();
    fitter.update();
    ArrayND<double, 2> expected_crlb(4, n);
    fitter.get_fisher_crlb(expected_crlb.view());
    std::cout.rdbuf(old);
    for (int i = 0; i < n; ++i) {
        for (int p = 0; p < 4; ++p) {
            EXPECT_NEAR(theta(i, p), fitter.theta()(i, p), 1e-9 * (1 + std::abs(theta(i, p))));
            EXPECT_NEAR(crlb(p, i), expected_crlb(p, i), 1e-9 * crlb(p, i));
        }
        EXPECT_LT(std::abs(theta(i, 0) - truth(i, 0)), 4 * crlb(0, i)) << i;
        EXPECT_LT(std::abs(theta(i, 1) - truth(i, 1)), 4 * crlb(1, i)) << i;
    }
}

TEST_F(FitSpotsExample, ReportsUsageAndUnreadableInput)
{
    EXPECT_EQ(run(""), 2);
    EXPECT_NE(log().find("usage: "), std::string::npos);

    std::ofstream(path("config.yaml")) << "fitmodel: xy\n";
    std::ofstream(path("positions.raw")) << std::string(16 * 3, '\0');
    EXPECT_EQ(run(path("config.yaml") + " " + path("missing.raw") + " " + path("positions.raw") + " " +
                  path("theta.raw") + " " + path("crlb.raw")),
              1);
    EXPECT_NE(log().find("fit_spots: failed to open for reading: " + path("missing.raw")), std::string::npos) << log();
}

TEST_F(FitSpotsExample, MeasuresTheSpotFileBeforeAllocatingTheStack)
{
    // One spot of 15000 x 15000 pixels would take 1.8 GB; the file holds one double. Under a
    // 1 GB address-space limit the stack could not even be allocated (the sanitizers reserve
    // far more address space of their own, so their builds run without the limit).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string limit;
#else
    const std::string limit = "ulimit -v 1000000; ";
#endif
    const std::string arguments = path("config.yaml") + " " + path("spots.raw") + " " + path("positions.raw") + " " +
                                  path("theta.raw") + " " + path("crlb.raw");
    // The pupil grid the window needs (5804 samples), so that the configuration is served.
    std::ofstream(path("config.yaml")) << "fitmodel: xy\nSpot_dim: 15000\nNPupil: 6000\n";
    std::ofstream(path("positions.raw")) << std::string(16, '\0');
    std::ofstream(path("spots.raw")) << std::string(8, '\0');
    EXPECT_EQ(run(arguments, limit), 1);
    EXPECT_NE(log().find("fit_spots: file " + path("spots.raw") + " holds 8 bytes, expected 1800000000 = 1 spot x "
                         "15000^2 x 1 x 8 bytes (Spot_dim 15000, K 1; 1 spot in " + path("positions.raw") + ")\n"),
              std::string::npos)
        << log();

    // A window that no array holds, even without spots: the Fitter's own refusal, before the
    // stack is read.
    std::ofstream(path("config.yaml")) << "fitmodel: xy\nSpot_dim: 100000\nNPupil: 40000\n";
    std::ofstream(path("positions.raw")) << "";
    std::ofstream(path("spots.raw")) << "";
    EXPECT_EQ(run(arguments, limit), 1);
    EXPECT_NE(log().find("fit_spots: a window of 100000 x 100000 x 1 pixels: the derivatives of the expected counts "
                         "would need 2^31 or more elements, more than an array holds (2^31 - 1)\n"),
              std::string::npos)
        << log();
}

// What the configuration alone refuses comes before the stack is read (here there is no stack
// file at all), and nothing is written.
TEST_F(FitSpotsExample, RefusesTheConfigurationBeforeReadingTheStackAndWritesNothing)
{
    const std::pair<const char*, const char*> cases[] = {
        {"fitmodel: xy\nNumThreads: 0\n", "NumThreads must be at least 1, got 0"},
        // The file as the command line names it.
        {"fitmodel: xy\nNA: 1,4\n", "failed to parse config.yaml: line 2: NA: cannot read \"1,4\" as a number"},
        // A plan of the OTF model that no array holds.
        {"FlagOTF: true\nMpsfx: 1000000000\n",
         "the buffer of a chirp-z transform from 56 to 1000000000 samples would need 2^31 or more elements, more than "
         "an array holds (2^31 - 1)"},
    };
    std::ofstream(path("positions.raw")) << std::string(16 * 3, '\0');
    for (const auto& [config, message] : cases) {
        std::ofstream(path("config.yaml")) << config;
        EXPECT_EQ(run("config.yaml missing.raw positions.raw theta.raw crlb.raw", "cd " + dir_.string() + " && "), 1);
        EXPECT_EQ(log(), std::string("fit_spots: ") + message + "\n");
        EXPECT_FALSE(fs::exists(path("theta.raw")) || fs::exists(path("crlb.raw")));
    }
}

// A stack file of another size: the size found, the size expected and the settings behind it.
TEST_F(FitSpotsExample, RefusesAStackFileOfAnotherSizeWithTheSettingsBehindTheSize)
{
    struct Case {
        const char* config;
        int spots;
        std::size_t bytes;
        const char* expected;
    };
    const Case cases[] = {
        {"Spot_dim: 9\n", 80, 1000, "1000 bytes, expected 51840 = 80 spots x 9^2 x 1 x 8 bytes (Spot_dim 9, K 1; 80 spots"},
        {"fitmodel: xyz\nExcitation: zstack\nSpot_dim: 7\nK: 5\n", 3, 5888,
         "5888 bytes, expected 5880 = 3 spots x 7^2 x 5 x 8 bytes (Spot_dim 7, K 5; 3 spots"},
        {"Spot_dim: 4\n", 1, 0, "0 bytes, expected 128 = 1 spot x 4^2 x 1 x 8 bytes (Spot_dim 4, K 1; 1 spot"},
    };
    for (const Case& c : cases) {
        std::ofstream(path("config.yaml")) << c.config;
        std::ofstream(path("positions.raw")) << std::string(16 * c.spots, '\0');
        std::ofstream(path("spots.raw")) << std::string(c.bytes, '\0');
        EXPECT_EQ(run(arguments(path("config.yaml"))), 1);
        EXPECT_EQ(log(), "fit_spots: file " + path("spots.raw") + " holds " + c.expected + " in " +
                             path("positions.raw") + ")\n");
        EXPECT_FALSE(fs::exists(path("theta.raw")) || fs::exists(path("crlb.raw")));
    }
}

namespace {

struct ExampleCase {
    std::string name;
    // Settings the configuration file says the case needs; none runs the file as shipped.
    Settings settings;
};

const Settings zstack = {{"Excitation", "zstack"}, {"K", "5"}, {"ZRange", "[-500, 500]"}};

Settings operator+(Settings a, const Settings& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every model of the file's table with the Excitation and DipoleType it names (both excitations
// where it names two), and every option the file offers other than its default.
const ExampleCase example_cases[] = {
    {"as_shipped", {}},
    {"xy_constaberrations", {{"fitmodel", "xy_constaberrations"}}},
    {"xy_azim", {{"fitmodel", "xy_azim"}, {"DipoleType", "fixed"}}},
    {"xy_azim_pola", {{"fitmodel", "xy_azim_pola"}, {"DipoleType", "fixed"}}},
    {"xy_azim_diffusion", {{"fitmodel", "xy_azim_diffusion"}, {"DipoleType", "diffusion"}}},
    {"xy_azim_pola_diffusion", {{"fitmodel", "xy_azim_pola_diffusion"}, {"DipoleType", "diffusion"}}},
    {"xyz", {{"fitmodel", "xyz"}}},
    {"xyz_zstack", Settings{{"fitmodel", "xyz"}} + zstack},
    {"xyz_constaberrations", {{"fitmodel", "xyz_constaberrations"}}},
    {"xyz_constaberrations_zstack", Settings{{"fitmodel", "xyz_constaberrations"}} + zstack},
    {"xyz_azim_pola", {{"fitmodel", "xyz_azim_pola"}, {"DipoleType", "fixed"}}},
    {"xyz_azim_pola_diffusion", {{"fitmodel", "xyz_azim_pola_diffusion"}, {"DipoleType", "diffusion"}}},
    {"xyz_azim_pola_diffusion_zstack",
     Settings{{"fitmodel", "xyz_azim_pola_diffusion"}, {"DipoleType", "diffusion"}} + zstack},
    {"xyz_aberrations_zstack", Settings{{"fitmodel", "xyz_aberrations"}} + zstack},
    {"xyz_azim_pola_diffusion_aberrations_zstack",
     Settings{{"fitmodel", "xyz_azim_pola_diffusion_aberrations"}, {"DipoleType", "diffusion"}} + zstack},
    {"ZType_medium", {{"fitmodel", "xyz"}, {"ZType", "medium"}}},
    {"DoeType_vortex", {{"DoeType", "vortex"}}},
    {"initialization_phasor", {{"initialization", "phasor"}}},
    {"PSFBlur", {{"PSFBlur", "true"}}},
    {"FlagOTF", {{"FlagOTF", "true"}}},
};

class FitSpotsExampleOptions : public FitSpotsExample, public testing::WithParamInterface<ExampleCase> {};

void PrintTo(const ExampleCase& c, std::ostream* out) { *out << c.name; }

} // namespace

// The example program fits spots drawn from the model of the configuration (on the pupil model,
// also for FlagOTF): at least 8 of 10 converge, and at least 8 of 10 end with x and y within four
// bounds of the truth. (A few fixed-dipole fits end in a local maximum, and a few with diffusion
// run out of iterations on their way.)
TEST_P(FitSpotsExampleOptions, FitsWithTheSettingsTheFileNames)
{
    const ExampleCase& c = GetParam();
    std::string config = shipped_config;
    if (!c.settings.empty()) {
        config = path("config.yaml");
        std::ofstream(config) << with_settings(read_text(shipped_config), c.settings + Settings{{"NumThreads", "2"}});
    }
    const FitParams params = [&] {
        StreamCapture warnings(std::cerr);
        FitParams read = FitParams::parse_file(config);
        EXPECT_EQ(warnings.text(), "");
        return read;
    }();

    const int n = 10;
    const ArrayND<double, 2> truth = random_theta(params, n, 11);
    write_data(draw_spots(params, truth, 12), spread_roi(n));
    ASSERT_EQ(run(arguments(config)), 0) << log();
    EXPECT_EQ(log().find("warning"), std::string::npos) << log();
    EXPECT_GE(converged_of(log(), n), 8) << log();

    const int p = params.FitModel.num_parameters();
    ArrayND<double, 2> theta(n, p);
    ArrayND<double, 2> crlb(p, n);
    readBinaryImage(path("theta.raw"), theta.view());
    readBinaryImage(path("crlb.raw"), crlb.view());
    int within = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(crlb(0, i) > 0 && crlb(0, i) < 50 && crlb(1, i) > 0 && crlb(1, i) < 50) << i;
        within += std::abs(theta(i, 0) - truth(i, 0)) < 4 * crlb(0, i) &&
                  std::abs(theta(i, 1) - truth(i, 1)) < 4 * crlb(1, i);
    }
    EXPECT_GE(within, 8);
}

INSTANTIATE_TEST_SUITE_P(ExampleConfiguration, FitSpotsExampleOptions, testing::ValuesIn(example_cases),
                         [](const testing::TestParamInfo<ExampleCase>& info) { return info.param.name; });

// Settings the file says a model needs, left out: refused before the stack is read (there is
// none to read here).
TEST_F(FitSpotsExample, RefusesWhatTheFileSaysAModelNeedsBeforeReadingTheStack)
{
    const std::pair<Settings, std::string> cases[] = {
        {{{"fitmodel", "xyz_aberrations"}},
         "fit model xyz_aberrations needs Excitation zstack: its expected counts are modelled for zstack "
         "excitation only, got Excitation constant"},
        {{{"fitmodel", "xyz"}, {"K", "5"}},
         "Mz (the key K) must be 1 with Excitation constant, which models the light of the first slice only: a "
         "stack of focus positions needs Excitation zstack, got 5"},
        {{{"fitmodel", "xy_azim_pola"}, {"DipoleType", "fixed"}, {"initialization", "phasor"}},
         "initialization phasor needs DoeType none and one of the fit models xy, xy_constaberrations, xyz, "
         "xyz_constaberrations: its reference PSF is an isotropic emitter's without a phase plate, got fit model "
         "xy_azim_pola and DoeType none"},
    };
    std::ofstream(path("positions.raw")) << std::string(16 * 3, '\0');
    for (const auto& [settings, message] : cases) {
        std::ofstream(path("config.yaml")) << with_settings(read_text(shipped_config), settings);
        EXPECT_EQ(run(arguments(path("config.yaml"))), 1);
        EXPECT_NE(log().find("fit_spots: " + message + "\n"), std::string::npos) << log();
        EXPECT_EQ(log().find("Created parallel CPU estimator"), std::string::npos) << log();
    }
}

// With FlagOTF the example fits from the OTF it computes; that model agrees with the pupil
// model, so the estimates agree with those of the pupil path far within their bounds.
TEST_F(FitSpotsExample, FitsFromTheOtfAsFromThePupilModel)
{
    std::ofstream(path("pupil.yaml")) << with_settings(read_text(shipped_config), {{"NumThreads", "2"}});
    std::ofstream(path("otf.yaml")) << with_settings(read_text(shipped_config),
                                                       {{"NumThreads", "2"}, {"FlagOTF", "true"}});
    const FitParams params = FitParams::parse_file(path("pupil.yaml"));
    const int n = 20;
    write_data(draw_spots(params, random_theta(params, n, 21), 22), spread_roi(n));

    ArrayND<double, 2> theta[2] = {ArrayND<double, 2>(n, 4), ArrayND<double, 2>(n, 4)};
    ArrayND<double, 2> crlb(4, n);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(run(arguments(path(k == 0 ? "pupil.yaml" : "otf.yaml"))), 0) << log();
        EXPECT_EQ(converged_of(log(), n), n) << log();
        readBinaryImage(path("theta.raw"), theta[k].view());
        if (k == 0) readBinaryImage(path("crlb.raw"), crlb.view());
    }
    double largest = 0;
    for (int i = 0; i < n; ++i)
        for (int q = 0; q < 4; ++q) largest = std::max(largest, std::abs(theta[1](i, q) - theta[0](i, q)) / crlb(q, i));
    EXPECT_LT(largest, 0.01);
    // The estimates come from another model, not from the pupil path again.
    EXPECT_GT(largest, 0);
}
