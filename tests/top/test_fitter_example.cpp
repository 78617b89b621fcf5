// The native example program, run on a small generated data set.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "Fitter.h"
#include "ImageFiles.h"
#include "Parameters.h"
#include "support/spot_simulation.h"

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

    std::string log() const
    {
        std::ifstream file(path("log.txt"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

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
    // far more address space of their own, so their build runs without the limit).
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit;
#else
    const std::string limit = "ulimit -v 1000000; ";
#endif
    const std::string arguments = path("config.yaml") + " " + path("spots.raw") + " " + path("positions.raw") + " " +
                                  path("theta.raw") + " " + path("crlb.raw");
    std::ofstream(path("config.yaml")) << "fitmodel: xy\nSpot_dim: 15000\n";
    std::ofstream(path("positions.raw")) << std::string(16, '\0');
    std::ofstream(path("spots.raw")) << std::string(8, '\0');
    EXPECT_EQ(run(arguments, limit), 1);
    EXPECT_NE(log().find("fit_spots: file " + path("spots.raw") + " has invalid size, expecting 1800000000 bytes\n"),
              std::string::npos)
        << log();

    // A window that no array holds, even without spots.
    std::ofstream(path("config.yaml")) << "fitmodel: xy\nSpot_dim: 100000\n";
    std::ofstream(path("positions.raw")) << "";
    std::ofstream(path("spots.raw")) << "";
    EXPECT_EQ(run(arguments, limit), 1);
    EXPECT_NE(log().find("fit_spots: a stack of 0 spots of 100000 x 100000 x 1 pixels would need 2^31 or more "
                         "elements, more than an array holds (2^31 - 1)\n"),
              std::string::npos)
        << log();
}
