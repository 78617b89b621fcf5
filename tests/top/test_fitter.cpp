/*
 * Tests the Fitter, which takes a stack of spot windows and their region positions and fits a
 * model to each spot. The first tests check what construction refuses: device names, thread
 * counts, window and array extents, sizes beyond the int range, and field values. They also check
 * which pairings of model, excitation, OTF use and phasor start are allowed, and they ask the
 * Estimator or phasor code itself which pairings are served. Later tests cover the outlier rule,
 * the cells of the OTF grid, the field-dependent aberrations and the localisation run. In that
 * run, init sets starting values, update fits every spot, and get_outliers and get_fisher_crlb
 * read the results; each spot's result is compared with a standalone Estimator. StreamCapture
 * records or silences standard output and error so that the printed lines can be checked exactly.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Fitter.h"
#include "Parameters.h"
#include "array/container.h"
#include "compute/fisher.h"
#include "compute/initial_values.h"
#include "compute/psf.h"
#include "compute/pupil_matrix.h"
#include "compute/zernike_coefficients.h"
#include "estimator/cpu_estimator.h"
#include "support/check_failure.h"
#include "support/spot_simulation.h"
#include "support/stream_capture.h"

namespace {

using Complex = std::complex<double>;
using compute::zernike_coefficients::Aberration;

// Builds the configuration of a fit model with a team of two threads, so the construction line
// names min(2, allowed CPUs). Tests rely on defaults that the messages below show: a 9 x 9 x 1
// window, 56 pupil samples, a 64 x 64 x 48 OTF, 80 nm pixels, a 1024-pixel frame, 30 iterations
// and a 10 x 10 OTF grid.
FitParams params_for(FitModelEnum model)
{
    FitParams params(model);
    params.NumThreads = 2;
    return params;
}

// n empty spots whose regions start at (1 + 100 i, 1 + 50 i).
std::unique_ptr<Fitter> make_fitter(const FitParams& params, int n, const std::string& device = "cpu")
{
    // The stack has the configured window extents, which the constructor requires for any
    // non-empty stack.
    ArrayND<double, 4> spots(n, params.Mx, params.My, params.Mz);
    // Row 0 holds the x start and row 1 the y start of each region, one column per spot; spot 2,
    // for example, starts at (201, 101).
    ArrayND<double, 2> roi(2, n);
    for (int i = 0; i < n; ++i) {
        roi(0, i) = 1 + 100 * i;
        roi(1, i) = 1 + 50 * i;
    }
    // Swallows the team and theta-resizing lines that construction prints, so tests see only their
    // own output.
    StreamCapture quiet(std::cout);
    // Spots and regions are moved in; a test below shows the Fitter keeps the same storage and
    // leaves the sources empty.
    return std::make_unique<Fitter>(std::move(spots), std::move(roi), params, device);
}

// Builds a Fitter on the given stack, with column i of the regions taken from positions[i]; the
// stack's spot count must equal the number of positions.
std::unique_ptr<Fitter> make_fitter_at(const FitParams& params, ArrayND<double, 4>&& spots,
                                       const std::vector<std::pair<double, double>>& positions)
{
    ArrayND<double, 2> roi(2, static_cast<int>(positions.size()));
    for (int i = 0; i < roi.size(1); ++i) {
        roi(0, i) = positions[i].first;
        roi(1, i) = positions[i].second;
    }
    StreamCapture quiet(std::cout);
    return std::make_unique<Fitter>(std::move(spots), std::move(roi), params, "cpu");
}

// Copies the values into a 1-D array; the field-aberration functions read the first 13 and refuse
// fewer.
ArrayND<double, 1> gammas_of(std::vector<double> values)
{
    ArrayND<double, 1> gammas(static_cast<int>(values.size()));
    for (int k = 0; k < gammas.size(0); ++k) gammas(k) = values[k];
    return gammas;
}

// Thirteen values, the least that the field-dependent aberrations accept.
const std::vector<double> some_gammas{5, -3, 2, 1.5, 20, -10, 4, -2, 1, 8, -6, 3, 12};

// The CPUs the calling thread may run on.
int cpus_allowed()
{
    // An EXPECT rather than an ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return CPU_COUNT(&set);
}

// The first line a constructor prints; the count is the size of the team that actually runs.
std::string created_line(int team)
{
    return "Created parallel CPU estimator with " + std::to_string(team) + " threads!\n";
}

} // namespace

TEST(FitterConstruction, DeviceTextsSelectTheCpuEstimatorOrAreRefused)
{
    // xy with no aberrations: four theta entries, all fitted.
    FitParams params = params_for({FitModelEnum::xy, 0});
    params.NumThreads = 4;
    // The line tells the team that runs: 4 where the machine lets this thread use 4 CPUs.
    const int team = std::min({4, cpus_allowed(), static_cast<int>(std::thread::hardware_concurrency())});
    // An empty device name selects the CPU estimator, as "cpu" does.
    for (const std::string device : {"", "cpu"}) {
        StreamCapture out(std::cout);
        Fitter fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, device);
        EXPECT_EQ(out.text(), created_line(team) + "Resizing theta to 4 elements; 4 parameters are fitted\n");
    }
    // GPU names are recognised but refused in this build.
    for (const std::string device : {"gpu", "gpu0"}) {
        StreamCapture out(std::cout);
        EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, device),
                             "CUDA is not supported, please compile using `-DUSECUDA=0`");
    }
    // Matching is exact and case sensitive, so "CPU" and "cpu0" are unknown names.
    for (const std::string device : {"CPU", "cpu0", "cuda", "g"}) {
        StreamCapture out(std::cout);
        EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, device),
                             "Unknown device: " + device);
    }
    // A message would show such a name only up to the NUL: "cpu".
    for (const std::string& device : {std::string("cpu\0x", 5), std::string("gpu\0", 4), std::string("\0", 1)}) {
        StreamCapture out(std::cout);
        EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, device),
                             "device name contains a NUL character");
    }
}

TEST(FitterConstruction, TheTeamStopsAtTheCpusTheCallerMayRunOn)
{
    // As under taskset or a scheduler's CPU binding: one CPU for a team of four.
    cpu_set_t saved;
    // The mask is saved so that it can be restored for the tests that follow.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Pins the thread to a single CPU while the Fitter is built.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    FitParams params = params_for({FitModelEnum::xy, 0});
    params.NumThreads = 4;
    std::string text;
    {
        StreamCapture out(std::cout);
        Fitter fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cpu");
        text = out.text();
    }
    // The mask is restored before the expectation, so a failing check does not leave the process
    // pinned.
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    // Four threads were asked for, but the team stops at the one CPU allowed.
    EXPECT_EQ(text, created_line(1) + "Resizing theta to 4 elements; 4 parameters are fitted\n");
}

TEST(FitterConstruction, ConfigurationRefusalsComeBeforeTheDevice)
{
    // Seven aberration coefficients are more than the Estimator supports.
    FitParams params = params_for({FitModelEnum::xy_constaberrations, 7});
    std::string estimator_message;
    try {
        // The Estimator's own message, gathered here, is the one the Fitter must give.
        const Estimator estimator(params);
    } catch (const std::runtime_error& error) {
        estimator_message = error.what();
    }
    ASSERT_NE(estimator_message, "");
    // "cuda" is also an unknown device, yet the estimator's message wins: the configuration is
    // checked before the device name.
    EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cuda"),
                         estimator_message);

    params = params_for({FitModelEnum::xy, 0});
    // Zero threads are refused with a runtime_error; the exact text is checked in the table below.
    params.NumThreads = 0;
    StreamCapture out(std::cout);
    EXPECT_THROW(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cpu"),
                 std::runtime_error);
}

namespace {

// The message of what the statement throws, marked "(size)" for a refused size (a
// std::bad_alloc); standard output stays empty.
template <class Statement>
std::string refusal_of(Statement statement)
{
    // The capture checks that a refusal comes before anything is printed.
    StreamCapture out(std::cout);
    try {
        statement();
    } catch (const std::bad_alloc& error) {
        EXPECT_EQ(out.text(), "");
        return std::string("(size) ") + error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(out.text(), "");
        return error.what();
    }
    // A statement that throws nothing gives a text that no expected message matches, so a missing
    // refusal shows as a mismatch.
    return "no refusal";
}

} // namespace

// What the constructor refuses without looking at the data, the static check refuses alike:
// same message, same kind of exception, nothing built or printed.
TEST(FitterConstruction, TheConfigurationCheckRefusesWhatTheConstructorRefusesWithoutData)
{
    // Each case changes the default xy configuration, names a device and gives the text expected
    // from both the check and the constructor.
    struct Case {
        void (*set)(FitParams&);
        const char* device;
        std::string message;
    };
    // The common tail of the size refusals.
    const std::string beyond = " would need 2^31 or more elements, more than an array holds (2^31 - 1)";
    const Case cases[] = {
        {[](FitParams& p) { p.NumThreads = 0; }, "cpu", "NumThreads must be at least 1, got 0"},
        {[](FitParams& p) { p.NumThreads = -3; }, "", "NumThreads must be at least 1, got -3"},
        {[](FitParams& p) { p.My = 11; }, "cpu",
         "the window must be square and at least 2 x 2 pixels (Mx = My >= 2), got 9 x 11"},
        {[](FitParams& p) { p.FitModel = FitModelEnum(FitModelEnum::xy_constaberrations, 7); }, "cpu",
         "Estimator: the fit model has 7 aberration coefficients, but 0 to 6 are supported"},
        // 18919^2 x 6 complex entries are 2^31 or more.
        {[](FitParams& p) { p.NPupil = 18919; }, "cpu",
         "(size) a pupil grid of 18919 samples per side: the pupil matrix" + beyond},
        // The plans of the OTF model.
        {[](FitParams& p) {
             // Notfx near INT32_MAX: the count in the message, 2147483651, is 2147483643 + 9 - 1,
             // which is above 2^31 - 1.
             p.FlagOTF = true;
             p.Notfx = p.Notfy = INT32_MAX - 4;
         },
         "cpu",
         "(size) a chirp-z transform from 2147483643 to 9 samples would need 2147483651 elements, more than an array "
         "holds (2^31 - 1)"},
        {[](FitParams& p) {
             p.FlagOTF = true;
             // A PSF grid of 10^9 samples per side: the transform from the 56-sample pupil needs a
             // buffer past the int range.
             p.Mpsfx = 1000000000;
         },
         "cpu", "(size) the buffer of a chirp-z transform from 56 to 1000000000 samples" + beyond},
        {[](FitParams& p) {
             p.FlagOTF = true;
             // A negative OTF extent is refused as a size and is named in the intermediate array's
             // extents.
             p.Notfx = p.Notfy = -1;
         },
         "cpu",
         "(size) the intermediate array 129 x 1 x -1 of a chirp-z transform from 129 x 129 x 1 to -1 x -1 x 1 samples "
         "cannot have a negative extent"},
        {[](FitParams&) {}, "gpu", "CUDA is not supported, please compile using `-DUSECUDA=0`"},
        {[](FitParams&) {}, "cuda", "Unknown device: cuda"},
    };
    for (const Case& c : cases) {
        FitParams params = params_for({FitModelEnum::xy, 0});
        c.set(params);
        SCOPED_TRACE(c.message);
        // The static check takes the configuration, a spot count and a device, and builds nothing.
        EXPECT_EQ(refusal_of([&] { Fitter::check_configuration(params, 1, c.device); }), c.message);
        // The constructor on one empty spot must give the same text and the same kind of
        // exception.
        EXPECT_EQ(refusal_of([&] { Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, c.device); }),
                  c.message);
    }
}

TEST(FitterConstruction, RefusesPositionArraysOfOtherExtentsAndNegativeIterationLimits)
{
    const FitParams params = params_for({FitModelEnum::xy, 0});
    // For two spots the regions must be 2 x 2; each of these extents differs from that in one axis
    // or both.
    for (const auto& dims : {shape(2, 3), shape(3, 2), shape(1, 2), shape(2, 0)})
        EXPECT_THROW(Fitter(ArrayND<double, 4>(2, 9, 9, 1), ArrayND<double, 2>(dims), params, "cpu"),
                     std::runtime_error);

    FitParams no_slots = params;
    // NiterMax = -1 leaves NiterMax + 1 = 0 history slots, which is refused.
    no_slots.NiterMax = -1;
    EXPECT_THROW(Fitter(ArrayND<double, 4>(2, 9, 9, 1), ArrayND<double, 2>(2, 2), no_slots, "cpu"),
                 std::runtime_error);
}

TEST(FitterConstruction, TakesTheArraysAndSizesZeroFilledResults)
{
    // xyz_constaberrations with 6 coefficients: 11 theta entries, of which 5 are fitted.
    const FitParams params = params_for({FitModelEnum::xyz_constaberrations, 6});
    ArrayND<double, 4> spots(3, 9, 9, 1);
    spots(1, 4, 4, 0) = 7;
    // The storage pointer is kept so that the test can show the Fitter took the buffer without
    // copying it.
    const double* spot_storage = spots.data();
    ArrayND<double, 2> roi(2, 3);
    roi(1, 2) = 42;
    std::unique_ptr<Fitter> fitter;
    {
        StreamCapture out(std::cout);
        fitter = std::make_unique<Fitter>(std::move(spots), std::move(roi), params, "");
        EXPECT_EQ(out.text(), created_line(std::min(2, cpus_allowed())) +
                                  "Resizing theta to 11 elements; 5 parameters are fitted\n");
    }
    // The moved-from arrays are left empty.
    EXPECT_EQ(spots.data(), nullptr);
    EXPECT_EQ(spots.shape(), shape(0, 0, 0, 0));
    EXPECT_EQ(roi.data(), nullptr);
    EXPECT_EQ(fitter->spots().data(), spot_storage);
    EXPECT_EQ(fitter->spots()(1, 4, 4, 0), 7);
    EXPECT_EQ(fitter->roi()(1, 2), 42);
    EXPECT_EQ(fitter->num_spots(), 3);
    EXPECT_EQ(fitter->params().FitModel.type, FitModelEnum::xyz_constaberrations);

    // theta is spots x theta size, and the derivatives carry the 5 fitted parameters last. The
    // merit history has NiterMax + 1 = 31 slots per spot.
    EXPECT_EQ(fitter->theta().shape(), shape(3, 11));
    EXPECT_EQ(fitter->mu().shape(), shape(3, 9, 9, 1));
    EXPECT_EQ(fitter->dmudtheta().shape(), shape(3, 9, 9, 1, 5));
    EXPECT_EQ(fitter->num_iters().shape(), shape(3));
    EXPECT_EQ(fitter->convergence().shape(), shape(3));
    EXPECT_EQ(fitter->merit_history().shape(), shape(3, 31));
    EXPECT_EQ(fitter->theta().maximum(-1.0), 0.0);
    EXPECT_EQ(fitter->dmudtheta().maximum(-1.0), 0.0);
}

TEST(FitterConstruction, AberrationOrdersAreTruncatedAndRefusedOutsideTheIntRange)
{
    FitParams params = params_for({FitModelEnum::xy, 0});
    auto fitter = make_fitter(params, 1);
    // The six default (radial, azimuthal) orders, each with a zero coefficient.
    const int expected[6][2] = {{2, -2}, {2, 0}, {2, 2}, {3, -1}, {3, 1}, {4, 0}};
    ASSERT_EQ(fitter->aberrations().size(0), 6);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(fitter->aberrations()(k).radial_order, expected[k][0]);
        EXPECT_EQ(fitter->aberrations()(k).azimuthal_order, expected[k][1]);
        EXPECT_EQ(fitter->aberrations()(k).coefficient, 0.0);
    }

    // Fractional orders are truncated toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    params.AberrationOrders[0] = {2.9, -2.9};
    // After truncation these land exactly on INT32_MAX and INT32_MIN, the ends of the int range,
    // and are accepted.
    params.AberrationOrders[5] = {2147483647.9, -2147483648.9};
    fitter = make_fitter(params, 1);
    EXPECT_EQ(fitter->aberrations()(0).radial_order, 2);
    EXPECT_EQ(fitter->aberrations()(0).azimuthal_order, -2);
    EXPECT_EQ(fitter->aberrations()(5).radial_order, 2147483647);
    EXPECT_EQ(fitter->aberrations()(5).azimuthal_order, -2147483648);

    // NaN, the infinities, and values whose truncation leaves the int range are refused:
    // 2147483648.0 and -2147483649.0 are just outside it.
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY), 2147483648.0, -2147483649.0, 1e300}) {
        params.AberrationOrders[5] = {4, bad};
        EXPECT_THROW(make_fitter(params, 1), std::runtime_error) << bad;
    }
}

TEST(FitterConstruction, ASpotStackOfAnotherWindowIsRefusedBeforeAnyEstimator)
{
    FitParams params = params_for({FitModelEnum::xy, 0});
    // A 4000 x 4000 window, so none of these 9-pixel stacks match it.
    params.Mx = params.My = 4000;
    // Both extents in the message, and what sets the window's.
    const std::pair<fixed_vector<int, 4>, const char*> stacks[] = {
        {shape(9, 9, 9, 1), "(9, 4000, 4000, 1) of the configured window, got (9, 9, 9, 1)"},
        {shape(2, 9, 9, 2), "(2, 4000, 4000, 1) of the configured window, got (2, 9, 9, 2)"},
        {shape(1, 4000, 9, 1), "(1, 4000, 4000, 1) of the configured window, got (1, 4000, 9, 1)"},
    };
    for (const auto& [stack, extents] : stacks) {
        StreamCapture out(std::cout);
        // The regions are sized from the stack's spot count, so only the window extents differ.
        EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(stack), ArrayND<double, 2>(2, stack[0]), params, "cpu"),
                             std::string("the spot stack must have the extents (spots, Mx, My, Mz) = ") + extents +
                                 ": set Mx, My and Mz (the key K) to the extents of the spot windows");
        // The refusal comes before any estimator is built or any line is printed.
        EXPECT_EQ(out.text(), "");
    }

    // Without spots there is nothing to compare: any extents give empty results.
    params = params_for({FitModelEnum::xyz, 0});
    for (const auto& stack : {shape(0, 0, 0, 0), shape(0, 9, 9, 1), shape(0, 4000, 3, 7)}) {
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        // An empty stack is accepted whatever its window extents.
        Fitter fitter(ArrayND<double, 4>(stack), ArrayND<double, 2>(2, 0), params, "cpu");
        fitter.init();
        // init reports the empty stack on standard error.
        EXPECT_EQ(err.text(), "no spots found\n");
        EXPECT_RUNTIME_ERROR(fitter.update(), "Spots are not initialized");
        EXPECT_TRUE(fitter.get_outliers().empty());
        ArrayND<double, 2> none(5, 0);
        fitter.get_fisher_crlb(none.view());
        // The results take the configured window (9 x 9 x 1), not the stack's extents.
        EXPECT_TRUE(fitter.mu().shape() == shape(0, 9, 9, 1));
    }
}

TEST(FitterConstruction, SizesBeyondTheArraysAreRefusedBeforeAnythingIsBuilt)
{
    // Only bad_alloc is caught; any other exception escapes and fails the test.
    const auto refusal = [](FitParams params, const fixed_vector<int, 4>& stack) {
        StreamCapture out(std::cout);
        try {
            Fitter fitter(ArrayND<double, 4>(stack), ArrayND<double, 2>(2, stack[0]), params, "cpu");
        } catch (const std::bad_alloc& error) {
            EXPECT_EQ(out.text(), "");
            return std::string(error.what());
        }
        return std::string("no refusal");
    };
    const std::string beyond = " would need 2^31 or more elements, more than an array holds (2^31 - 1)";
    FitParams params = params_for({FitModelEnum::xy, 0});
    // NiterMax + 1 history slots overflow int for INT32_MAX.
    params.NiterMax = INT32_MAX;
    EXPECT_EQ(refusal(params, shape(2, 9, 9, 1)), "NiterMax = 2147483647: the parameter history" + beyond);
    // The history of one spot is counted also for an empty stack.
    params.NiterMax = (1 << 29) - 1;
    EXPECT_EQ(refusal(params, shape(0, 9, 9, 1)), "NiterMax = 536870911: the parameter history" + beyond);

    // The per-spot views of an empty stack need strides within the int range (a window of
    // several slices is a z-stack).
    params = params_for({FitModelEnum::xyz, 0});
    // zstack excitation allows windows of several slices.
    params.Excitation = ExcitationEnum::zstack;
    // xyz fits 5 parameters, so a window's derivatives need Mx·My·Mz·5 elements. For example,
    // 23171^2 x 5 is about 2.68e9, and 1024^3 x 5 is about 5.4e9, both above 2^31 - 1.
    for (const auto& [m, mz] : {std::pair{INT32_MAX, 1}, std::pair{23171, 1}, std::pair{1024, 1024}}) {
        params.Mx = params.My = m;
        params.Mz = mz;
        const std::string window = std::to_string(m) + " x " + std::to_string(m) + " x " + std::to_string(mz);
        EXPECT_EQ(refusal(params, shape(0, m, m, mz)),
                  "a window of " + window + " pixels: the derivatives of the expected counts" + beyond);
    }
}

TEST(FitterConstruction, ConfigurationsThatCannotBeModelledAreRefusedNamingTheField)
{
    // Each case sets one field of the default configuration and gives the exact refusal expected.
    struct Case {
        void (*set)(FitParams&);
        const char* message;
    };
    const Case refused[] = {
        {[](FitParams& p) { p.NA = -1.33; }, "NA must be finite and positive, got -1.33"},
        {[](FitParams& p) { p.NA = std::nan(""); }, "NA must be finite and positive, got nan"},
        {[](FitParams& p) { p.NA = 1.6; }, "NA must not exceed RefImm (1.52), got 1.6"},
        // Values a hair apart print apart.
        {[](FitParams& p) { p.NA = std::nextafter(1.52, 2.0); },
         "NA must not exceed RefImm (1.52), got 1.5200000000000002"},
        {[](FitParams& p) {
             p.NA = 1.3;
             p.RefImm = std::nextafter(1.3, 0.0);
         },
         "NA must not exceed RefImm (1.2999999999999998), got 1.3"},
        {[](FitParams& p) { p.Lambda = -550; }, "Lambda must be finite and positive, got -550"},
        {[](FitParams& p) { p.RefMed = -1.33; }, "RefMed must be finite and positive, got -1.33"},
        {[](FitParams& p) { p.RefCov = INFINITY; }, "RefCov must be finite and positive, got inf"},
        {[](FitParams& p) { p.RefImm = 0; }, "RefImm must be finite and positive, got 0"},
        {[](FitParams& p) { p.RefImmNom = -1.52; }, "RefImmNom must be finite and positive, got -1.52"},
        {[](FitParams& p) { p.PixelSizeX = 0; }, "PixelSizeX must be finite and positive, got 0"},
        {[](FitParams& p) { p.PixelSizeY = -80; }, "PixelSizeY must be finite and positive, got -80"},
        {[](FitParams& p) { p.PixelSizeY = 100; },
         "PixelSizeY must equal PixelSizeX (80) to within 1e-3 of it: the PSF is modelled on square pixels, got 100"},
        {[](FitParams& p) { p.PixelSizeY = 80.0800001; },
         "PixelSizeY must equal PixelSizeX (80) to within 1e-3 of it: the PSF is modelled on square pixels, got "
         "80.0800001"},
        {[](FitParams& p) { p.PixelSizeY = 79.9; },
         "PixelSizeY must equal PixelSizeX (80) to within 1e-3 of it: the PSF is modelled on square pixels, got "
         "79.9"},
        // The sampling distances set the pixel blur only.
        {[](FitParams& p) {
             p.PSFBlur = true;
             p.SamplingDistanceX = 0;
         },
         "SamplingDistanceX must be finite and positive, got 0"},
        {[](FitParams& p) {
             p.PSFBlur = true;
             p.SamplingDistanceY = -INFINITY;
         },
         "SamplingDistanceY must be finite and positive, got -inf"},
        {[](FitParams& p) { p.PupilSize = 0; }, "PupilSize must be finite and positive, got 0"},
        {[](FitParams& p) { p.XRange = -360; }, "XRange must be finite and positive, got -360"},
        {[](FitParams& p) { p.YRange = 0; }, "YRange must be finite and positive, got 0"},
        {[](FitParams& p) { p.ReadNoiseVariance = -1; }, "ReadNoiseVariance must be finite and not negative, got -1"},
        {[](FitParams& p) { p.Varfit = -5; }, "Varfit must be finite and not negative, got -5"},
        // 4 PupilSize XRange = 3.48 with the defaults.
        {[](FitParams& p) { p.NPupil = 1; },
         "NPupil must be at least 4 so that the modelled PSF does not repeat within the window, got 1"},
        {[](FitParams& p) { p.NPupil = -5; },
         "NPupil must be at least 4 so that the modelled PSF does not repeat within the window, got -5"},
        {[](FitParams& p) {
             p.FlagOTF = true;
             p.PsfZRange = -5;
         },
         "PsfZRange must be finite and positive, got -5"},
        // Windows that one chirp-z plan and the starting values cannot serve.
        {[](FitParams& p) { p.Mx = 11; },
         "the window must be square and at least 2 x 2 pixels (Mx = My >= 2), got 11 x 9"},
        {[](FitParams& p) { p.Mx = p.My = 1; },
         "the window must be square and at least 2 x 2 pixels (Mx = My >= 2), got 1 x 1"},
        {[](FitParams& p) { p.Mx = p.My = -3; },
         "the window must be square and at least 2 x 2 pixels (Mx = My >= 2), got -3 x -3"},
        {[](FitParams& p) { p.Mz = 0; }, "the window must have at least one slice (Mz, the key K, >= 1), got 0"},
        // What the OTF path cannot model.
        {[](FitParams& p) {
             p.FlagOTF = true;
             p.Mz = 3;
         },
         "FlagOTF needs a window of one slice (Mz = 1): the OTF model fills only the first slice of a z-stack, "
         "got Mz = 3"},
        {[](FitParams& p) {
             p.FlagOTF = true;
             p.Notfy = 32;
         },
         "Notfy must equal Notfx (64): one chirp-z plan carries both axes of the OTF grid to the window, got 32"},
    };
    // The refusals are checked under an xy model with constant aberrations and under xyz, so none
    // of them depends on the model.
    for (const FitModelEnum model : {FitModelEnum(FitModelEnum::xy_constaberrations, 6), FitModelEnum(FitModelEnum::xyz, 0)})
        for (const Case& c : refused) {
            FitParams params = params_for(model);
            c.set(params);
            StreamCapture out(std::cout);
            EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cpu"),
                                 c.message);
            // The static check, given no device, gives the same text.
            EXPECT_RUNTIME_ERROR(Fitter::check_configuration(params, 1), c.message);
            // Neither the constructor nor the check prints anything before refusing.
            EXPECT_EQ(out.text(), "");
        }

    // What only the OTF grid of a z model reads: the depth that ZType medium moves through the
    // interface, and the axial frequencies from the root of RefImmNom^2 - NA^2. The pupil
    // model and the OTF grid of a model without z are served.
    const Case z_otf_only[] = {
        {[](FitParams& p) {
             // NA 1.49 is above RefMed 1.33; with ZType medium this is refused only for a z model
             // with FlagOTF.
             p.NA = 1.49;
             p.ZType = ZTypeEnum::medium;
         },
         "FlagOTF cannot model NA (1.49) above RefMed (1.33) with ZType medium and a z fit model: the supercritical "
         "part of the PSF changes its shape with the depth, which a shift-invariant OTF cannot hold"},
        {[](FitParams& p) {
             p.NA = 1.5;
             p.RefImmNom = 1.45;
         },
         "NA must not exceed RefImmNom (1.45) with FlagOTF and a z fit model, got 1.5"},
        {[](FitParams& p) {
             p.NA = 1.5;
             p.RefImmNom = std::nextafter(1.5, 0.0);
         },
         "NA must not exceed RefImmNom (1.4999999999999998) with FlagOTF and a z fit model, got 1.5"},
    };
    // Each z-only case is accepted by the pupil model of z models and by the OTF path of xy
    // models, and is refused only by the OTF path of z models.
    for (const Case& c : z_otf_only) {
        for (const FitModelEnum model :
             {FitModelEnum(FitModelEnum::xyz, 0), FitModelEnum(FitModelEnum::xyz_constaberrations, 6)}) {
            FitParams params = params_for(model);
            c.set(params);
            // make_fitter silences the construction lines.
            EXPECT_NO_THROW(make_fitter(params, 1)) << c.message;
            params.FlagOTF = true;
            StreamCapture out(std::cout);
            EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cpu"),
                                 c.message);
            EXPECT_EQ(out.text(), "");
        }
        for (const FitModelEnum model :
             {FitModelEnum(FitModelEnum::xy, 0), FitModelEnum(FitModelEnum::xy_constaberrations, 6)}) {
            FitParams params = params_for(model);
            c.set(params);
            params.FlagOTF = true;
            EXPECT_NO_THROW(make_fitter(params, 1)) << c.message;
        }
    }

    // Bounds themselves, signed intervals, fields that no computation of the configuration
    // reads, and values the configuration's own rules give meaning to.
    const std::vector<void (*)(FitParams&)> accepted = {
        [](FitParams& p) { p.NPupil = 4; },
        [](FitParams& p) { p.NA = p.RefImm; },
        [](FitParams& p) {
            // Reversed ranges and negative stage positions are accepted.
            p.ZRange = {500, -500};
            p.ZSpread = {-3000, -2000};
            p.zstage = -800;
        },
        [](FitParams& p) { p.Tollim = -1; },
        [](FitParams& p) { p.PsfXRange = -1; }, // read only with OTFs
        [](FitParams& p) { p.LambdaCentral = 0; }, // read only when the record is built
        [](FitParams& p) { p.ReadNoiseStd = std::nan(""); },
        [](FitParams& p) { p.SamplingDistanceX = p.SamplingDistanceY = 0; }, // read only with PSFBlur
        [](FitParams& p) { p.PixelSizeY = 80.08; }, // calibrated near-square pixels
        [](FitParams& p) { p.PixelSizeY = 79.92; },
        [](FitParams& p) { p.Mx = p.My = 2; },
        [](FitParams& p) {
            // The rule on the grid holds for the fit window, not for the larger PSF grid.
            p.FlagOTF = true;
            // With FlagOTF a pupil grid of 16 samples is accepted.
            p.NPupil = 16;
        },
        [](FitParams& p) {
            p.FlagOTF = true;
            p.NA = 1.49;
            p.ZType = ZTypeEnum::stage;
        },
    };
    for (const auto& set : accepted) {
        // Each accepted change is applied to xyz and passes both the constructor and the static
        // check, silently.
        FitParams params = params_for({FitModelEnum::xyz, 0});
        set(params);
        EXPECT_NO_THROW(make_fitter(params, 1));
        StreamCapture out(std::cout);
        EXPECT_NO_THROW(Fitter::check_configuration(params, 1));
        EXPECT_EQ(out.text(), "");
    }
}

namespace {

// The thirteen fit model types, used to probe which pairings the estimator and the phasor start
// serve.
const FitModelEnum::Types all_models[] = {
    FitModelEnum::xy,           FitModelEnum::xy_constaberrations,       FitModelEnum::xy_azim,
    FitModelEnum::xy_azim_pola, FitModelEnum::xy_azim_diffusion,         FitModelEnum::xy_azim_pola_diffusion,
    FitModelEnum::xyz,          FitModelEnum::xyz_constaberrations,      FitModelEnum::xyz_aberrations,
    FitModelEnum::xyz_azim_pola, FitModelEnum::xyz_azim_pola_aberrations, FitModelEnum::xyz_azim_pola_diffusion,
    FitModelEnum::xyz_azim_pola_diffusion_aberrations,
};

FitParams params_of(FitModelEnum::Types type, ExcitationEnum excitation)
{
    // Models that fit or hold constant aberrations get 6 coefficients; the others get none.
    const bool aberrations = type & (FitModelEnum::HAS_ABERR | FitModelEnum::HAS_CONST_ABERR);
    FitParams params = params_for({type, aberrations ? 6 : 0});
    params.Excitation = excitation;
    return params;
}

// Whether the expected counts of one spot can be computed for the configuration, from the
// pupil model or from a zero OTF of the grid's shape; the refusal is the check's message.
bool expected_counts_served(const FitParams& params, bool from_otf = false,
                            const std::string& refusal = "unknown fit model")
{
    // Building the Estimator may itself throw; only the PoissonRate call below is caught.
    Estimator estimator(params);
    const FitModelEnum& model = params.FitModel;
    ArrayND<double, 1> theta(model.theta_size());
    // Entry 2, or entry 3 for a z model, is set to 1000 so the modelled spot is not empty.
    theta(2 + model.has(FitModelEnum::HAS_Z)) = 1000;
    ArrayND<double, 3> mu(params.Mx, params.My, params.Mz);
    ArrayND<double, 4> dmudtheta(params.Mx, params.My, params.Mz, model.num_parameters());
    // A zero OTF of the configured grid shape for the OTF path; otherwise an empty array, and
    // PoissonRate gets an empty view.
    ArrayND<Complex, 3> otf(from_otf ? shape(params.Notfx, params.Notfy, params.Notfz) : shape(0, 0, 0));
    try {
        estimator.PoissonRate(SpotParameters::from_theta(model, theta.view()), mu.view(), dmudtheta.view(),
                              from_otf ? otf.view() : ViewND<const Complex, 3>());
    } catch (const std::runtime_error& error) {
        // A refusal must begin with the expected prefix; any other message fails the expectation
        // but still counts as not served.
        EXPECT_TRUE(std::string(error.what()).starts_with(refusal)) << error.what();
        return false;
    }
    return true;
}

const char* name_of(ExcitationEnum excitation) { return excitation == ExcitationEnum::zstack ? "zstack" : "constant"; }

} // namespace

TEST(FitterConstruction, ModelsAndExcitationsWithoutExpectedCountsAreRefusedNamingTheExcitationNeeded)
{
    // Which pairs the expected counts serve is asked of the model itself; the Fitter builds
    // exactly those and refuses the others before anything is built.
    std::vector<std::string> refused;
    for (const FitModelEnum::Types type : all_models) {
        const FitParams constant = params_of(type, ExcitationEnum::constant);
        const FitParams zstack = params_of(type, ExcitationEnum::zstack);
        // Index 0 holds the result for constant excitation and index 1 the result for zstack.
        const bool served[2] = {expected_counts_served(constant), expected_counts_served(zstack)};
        for (const FitParams& params : {constant, zstack}) {
            const bool is_zstack = params.Excitation == ExcitationEnum::zstack;
            const std::string name = params.FitModel.to_string();
            // A served pairing must be accepted by the Fitter.
            if (served[is_zstack]) {
                EXPECT_NO_THROW(make_fitter(params, 1)) << name << " " << name_of(params.Excitation);
                continue;
            }
            refused.push_back(name + " " + name_of(params.Excitation));
            const std::string given = std::string(", got Excitation ") + name_of(params.Excitation);
            const std::string other = name_of(is_zstack ? ExcitationEnum::constant : ExcitationEnum::zstack);
            // The text says which excitation to choose when the other one is served, and says to
            // change the model when neither is.
            const std::string message =
                served[!is_zstack] ? "fit model " + name + " needs Excitation " + other +
                                         ": its expected counts are modelled for " + other + " excitation only" + given
                                   : "fit model " + name +
                                         " has expected counts under no Excitation (neither constant nor zstack): "
                                         "choose another fit model" + given;
            StreamCapture out(std::cout);
            EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cpu"),
                                 message);
            EXPECT_EQ(out.text(), "");
        }
    }
    // The aberration models need a z-stack, the models without z and xyz_azim_pola constant
    // excitation, and xyz_azim_pola_aberrations has neither.
    EXPECT_EQ(refused, (std::vector<std::string>{
                           "xy zstack", "xy_constaberrations zstack", "xy_azim zstack", "xy_azim_pola zstack",
                           "xy_azim_diffusion zstack", "xy_azim_pola_diffusion zstack", "xyz_aberrations constant",
                           "xyz_azim_pola zstack", "xyz_azim_pola_aberrations constant",
                           "xyz_azim_pola_aberrations zstack", "xyz_azim_pola_diffusion_aberrations constant"}));
}

TEST(FitterConstruction, FlagOtfIsRefusedForModelsThePsfFromAnOtfDoesNotServe)
{
    // Asked of the OTF path itself: one spot modelled from an OTF of the grid's shape.
    std::vector<std::string> served;
    for (const FitModelEnum::Types type : all_models) {
        FitParams params = params_of(type, ExcitationEnum::constant);
        // Constant excitation is tried first; models it does not serve are tried with zstack.
        if (!compute::excitation_serves(params.FitModel, params.Excitation)) params.Excitation = ExcitationEnum::zstack;
        // xyz_azim_pola_aberrations has no expected counts at all.
        if (!compute::excitation_serves(params.FitModel, params.Excitation)) continue;
        params.FlagOTF = true;
        const std::string name = params.FitModel.to_string();
        // The OTF path refuses a model through an assertion whose text starts with the given
        // prefix.
        const bool otf_served =
            expected_counts_served(params, true, "assertion failed: (AllParams.FitModel == FitModelEnum::xy) || ");
        if (otf_served) {
            served.push_back(name);
            EXPECT_NO_THROW(make_fitter(params, 1)) << name;
            continue;
        }
        StreamCapture out(std::cout);
        EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cpu"),
                             "FlagOTF needs one of the fit models xy, xy_constaberrations, xyz, xyz_constaberrations: "
                             "the PSF from an OTF has no dipole angles, diffusion or fitted aberrations, got " +
                                 name);
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(served, (std::vector<std::string>{"xy", "xy_constaberrations", "xyz", "xyz_constaberrations"}));
}

TEST(FitterConstruction, PhasorStartsAreRefusedWhereThePhasorMethodDoesNotServe)
{
    // Asked of the phasor method itself: the start of one spot.
    std::vector<std::string> served;
    for (const FitModelEnum::Types type : all_models) {
        // Each model is tried with and without a vortex phase plate.
        for (const DoeTypeEnum doe : {DoeTypeEnum::none, DoeTypeEnum::vortex}) {
            FitParams params = params_of(type, ExcitationEnum::constant);
            if (!compute::excitation_serves(params.FitModel, params.Excitation))
                params.Excitation = ExcitationEnum::zstack;
            if (!compute::excitation_serves(params.FitModel, params.Excitation)) continue;
            params.initialization = InitializationMethod::phasor;
            params.DoeType = doe;
            const std::string name = params.FitModel.to_string();
            const std::string doe_name = doe == DoeTypeEnum::none ? "none" : "vortex";
            bool phasor_served = true;
            {
                ArrayND<double, 3> spot(9, 9, 1);
                // A flat background of 10 with one bright pixel at the centre gives the phasor
                // start a spot to read.
                spot.fill(10.0);
                spot(4, 4, 0) = 1000.0;
                ArrayND<double, 1> theta(params.FitModel.theta_size());
                try {
                    compute::InitialValuesPhasor(params, spot.view(), theta.view());
                } catch (const std::runtime_error& error) {
                    // The phasor code refuses through an assertion on DoeType; any other message
                    // fails the expectation.
                    EXPECT_TRUE(std::string(error.what()).starts_with("assertion failed: (AllParams.DoeType == "))
                        << error.what();
                    phasor_served = false;
                }
            }
            if (phasor_served) {
                served.push_back(name + " " + doe_name);
                EXPECT_NO_THROW(make_fitter(params, 1)) << name;
                continue;
            }
            StreamCapture out(std::cout);
            EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cpu"),
                                 "initialization phasor needs DoeType none and one of the fit models xy, "
                                 "xy_constaberrations, xyz, xyz_constaberrations: its reference PSF is an isotropic "
                                 "emitter's without a phase plate, got fit model " +
                                     name + " and DoeType " + doe_name);
            EXPECT_EQ(out.text(), "");
        }
    }
    // Only the four isotropic models without a phase plate get a phasor start.
    EXPECT_EQ(served, (std::vector<std::string>{"xy none", "xy_constaberrations none", "xyz none",
                                                "xyz_constaberrations none"}));
}

TEST(FitterConstruction, SeveralSlicesNeedZStackExcitation)
{
    // Constant excitation puts the light into the first slice alone: the others hold the
    // background only.
    FitParams params = params_of(FitModelEnum::xyz, ExcitationEnum::constant);
    params.Mz = 3;
    {
        // The estimator still models this pairing; the Fitter refuses it because of what the
        // output looks like.
        Estimator estimator(params);
        ArrayND<double, 1> theta(5);
        // Entry 4 sets the level that both unlit slices equal exactly.
        theta(3) = 1000;
        theta(4) = 7;
        ArrayND<double, 3> mu(9, 9, 3);
        ArrayND<double, 4> dmudtheta(9, 9, 3, 5);
        estimator.PoissonRate(SpotParameters::from_theta(params.FitModel, theta.view()), mu.view(), dmudtheta.view(),
                              ViewND<const Complex, 3>());
        // The first slice carries the spot's light at the window centre.
        EXPECT_GT(mu(4, 4, 0), 50.0);
        for (int k = 1; k < 3; ++k)
            for (int x = 0; x < 9; ++x)
                for (int y = 0; y < 9; ++y) ASSERT_EQ(mu(x, y, k), 7.0);
    }

    const std::string start = "Mz (the key K) must be 1 with Excitation constant, which models the light of the "
                              "first slice only: a stack of focus positions needs Excitation zstack";
    const std::string served_by_zstack =
        " and a fit model that it serves (xyz, xyz_constaberrations, xyz_aberrations, xyz_azim_pola_diffusion, "
        "xyz_azim_pola_diffusion_aberrations)";
    // Models that zstack does not serve get the list of those it does appended to the message.
    const std::tuple<FitModelEnum::Types, int, std::string> refused[] = {
        {FitModelEnum::xyz, 5, start + ", got 5"},
        {FitModelEnum::xyz_constaberrations, 2, start + ", got 2"},
        {FitModelEnum::xyz_azim_pola_diffusion, 3, start + ", got 3"},
        {FitModelEnum::xyz_azim_pola, 3, start + served_by_zstack + ", got 3"},
        {FitModelEnum::xy, 3, start + served_by_zstack + ", got 3"},
    };
    for (const auto& [type, slices, message] : refused) {
        params = params_of(type, ExcitationEnum::constant);
        params.Mz = slices;
        StreamCapture out(std::cout);
        EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, slices), ArrayND<double, 2>(2, 1), params, "cpu"),
                             message);
        EXPECT_EQ(out.text(), "");
        // The same model with one slice is accepted.
        params.Mz = 1;
        EXPECT_NO_THROW(make_fitter(params, 1));
    }
    params = params_of(FitModelEnum::xyz, ExcitationEnum::zstack);
    params.Mz = 5;
    EXPECT_NO_THROW(make_fitter(params, 1));
}

TEST(FitterConstruction, AnAberrationCountBeyondTheModelsIsRefusedBeforeAnyCountIsFormed)
{
    // 7, INT32_MAX, -1 and INT32_MIN all lie outside 0 to 6; the message prints the count as
    // given.
    for (const int naberr : {7, INT32_MAX, -1, INT32_MIN}) {
        FitParams params = params_for({FitModelEnum::xyz_aberrations, naberr});
        StreamCapture out(std::cout);
        EXPECT_RUNTIME_ERROR(Fitter(ArrayND<double, 4>(1, 9, 9, 1), ArrayND<double, 2>(2, 1), params, "cpu"),
                             "Estimator: the fit model has " + std::to_string(naberr) +
                                 " aberration coefficients, but 0 to 6 are supported");
    }
}

TEST(FitterConstruction, OrdersOfTheModelMustFitThePupilGrid)
{
    // Rows of the model's own coefficients enter the pupil; the others only become ints.
    FitParams params = params_for({FitModelEnum::xy_constaberrations, 1});
    // Radial orders from infinity down to 3000 are all refused: a 56-sample grid represents radial
    // orders below 56, and the first three do not even fit an int.
    for (const double n : {double(INFINITY), 1e300, 4294967296.0, 2147483647.0, 3000.0}) {
        params.AberrationOrders[0] = {n, 0};
        EXPECT_THROW(make_fitter(params, 1), std::runtime_error) << n;
    }
    params.AberrationOrders[0] = {3000, 3000};
    EXPECT_RUNTIME_ERROR(make_fitter(params, 1), "invalid Zernike order (3000, 3000): a pupil grid of 56 samples per "
                                                 "side represents radial orders below 56");
    params.AberrationOrders[0] = {2, -2};
    // Row 1 belongs to no coefficient of this model, so 3000 is only stored as an int.
    params.AberrationOrders[1] = {3000, 3000};
    EXPECT_EQ(make_fitter(params, 1)->aberrations()(1).radial_order, 3000);
}

TEST(FitterIterationStatistics, MinimumMaximumMeanAndPopulationSpread)
{
    ArrayND<int, 1> counts(3);
    counts(0) = 3;
    counts(1) = 5;
    counts(2) = 10;
    const Fitter::IterationStatistics stats = Fitter::iteration_statistics(counts.view());
    EXPECT_EQ(stats.min, 3);
    EXPECT_EQ(stats.max, 10);
    EXPECT_EQ(stats.mean, 6.0);
    // The population spread: the mean is 6, the squared deviations are 9 + 1 + 16 = 26, and 26 / 3
    // (not 26 / 2) gives a spread of about 2.944.
    EXPECT_EQ(stats.stdev, 2.943920288775949);
    EXPECT_DOUBLE_EQ(stats.stdev, std::sqrt(26.0 / 3.0));

    // A sum beyond the int range still gives the mean.
    counts.fill(2147483647);
    const Fitter::IterationStatistics large = Fitter::iteration_statistics(counts.view());
    EXPECT_EQ(large.mean, 2147483647.0);
    EXPECT_EQ(large.stdev, 0.0);
}

TEST(FitterOutliers, PositionMeritAndConvergenceRules)
{
    // 20 converged spots with merits around -40 and one far below: the threshold separates it.
    const int n = 24;
    ArrayND<double, 2> theta(n, 5);
    ArrayND<double, 1> merit(n);
    ArrayND<bool, 1> converged(n);
    for (int i = 0; i < n; ++i) {
        // Merits cycle through -42 to -38 by i % 5.
        merit(i) = -40 + (i % 5) - 2;
        converged(i) = true;
    }
    merit(3) = -1000;              // merit below the threshold
    theta(5, 0) = 300;             // beyond 3 pixels of 80 nm in x, within 5
    theta(6, 1) = -241;            // beyond 3 pixels in y
    theta(7, 0) = 240;             // on the limit: kept
    converged(8) = false;          // not converged, also left out of the merit statistics
    merit(8) = -1e9;
    theta(9, 1) = 401;             // beyond 5 pixels

    // The reference statistics use the converged spots alone: the mean, the population spread, and
    // a threshold of mean - 3 sd.
    double mean = 0;
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (converged(i)) mean += merit(i), ++count;
    mean /= count;
    double variance = 0;
    for (int i = 0; i < n; ++i)
        if (converged(i)) variance += (merit(i) - mean) * (merit(i) - mean);
    const double sd = std::sqrt(variance / count);
    std::ostringstream line;
    // Printing with cout's precision makes the expected line match the Fitter's text character for
    // character.
    line.precision(std::cout.precision());
    line << "Final merit: mean: " << mean << ", stdev: " << sd << ", outlier threshold: " << mean - 3 * sd << "\n";

    FitParams xy = params_for({FitModelEnum::xy, 0});
    {
        StreamCapture out(std::cout);
        // Under xy: 3 by merit, 5 and 6 beyond 3 pixels (240 nm), 8 by convergence and 9 beyond.
        // Spot 7 at exactly 240 nm is kept, so the limit is a strict comparison.
        EXPECT_EQ(Fitter::select_outliers(xy, theta.view(), merit.view(), converged.view()),
                  (std::vector<int>{3, 5, 6, 8, 9}));
        EXPECT_EQ(out.text(), line.str());
    }
    // 4-entry theta rows are enough for the rules; z models allow 5 pixels.
    FitParams xyz = params_for({FitModelEnum::xyz, 0});
    StreamCapture out(std::cout);
    // Under xyz the limit is 5 pixels (400 nm): 300 and 241 are kept and only 401 is beyond.
    EXPECT_EQ(Fitter::select_outliers(xyz, theta.view(), merit.view(), converged.view()), (std::vector<int>{3, 8, 9}));

    // With no spot converged, every spot is an outlier and the statistics print as zeros.
    converged.fill(false);
    // Range views of the first three rows serve as well as whole arrays.
    EXPECT_EQ(Fitter::select_outliers(xy, theta(Range{0, 3}), merit(Range{0, 3}), converged(Range{0, 3})),
              (std::vector<int>{0, 1, 2}));
    EXPECT_NE(out.text().find("Final merit: mean: 0, stdev: 0, outlier threshold: 0\n"), std::string::npos);
}

// The final-merit line's three numbers.
std::vector<double> merit_line_numbers(const std::string& text)
{
    // Each label missing from the text gives NaN; stod reads the number that follows the label.
    std::vector<double> numbers;
    for (const char* label : {"mean: ", "stdev: ", "threshold: "}) {
        const std::size_t at = text.find(label);
        numbers.push_back(at == std::string::npos ? std::nan("") : std::stod(text.substr(at + std::strlen(label))));
    }
    return numbers;
}

TEST(FitterOutliers, MeritsWhoseSumsOverflowKeepAFiniteThreshold)
{
    // Finite merits whose deviations or squares leave the double range, against the same
    // statistics in long double, whose range holds them.
    struct Case {
        std::vector<double> merits;
        std::vector<int> outliers;
    };
    std::vector<double> ordinary(200);
    // Ordinary merits cycle through -150 to -144.
    for (int i = 0; i < 200; ++i) ordinary[i] = -150 + (i % 7);
    std::vector<double> with_huge = ordinary;
    // The deviation of -1e300 squared overflows double.
    with_huge[17] = -1e300;
    std::vector<double> with_both = with_huge;
    with_both[30] = -2000; // an outlier that the huge one hides: below mean - 3 sd only without it
    const Case cases[] = {
        {with_huge, {17}},
        {with_both, {17}},
        {{1.7e308, -1.7e308, 1.7e308, -1.7e308}, {}},
        {{-1.7e308, -1.7e308, -1.7e308, 1e3, -1.7e308, -1.7e308, -1.7e308, -1.7e308, -1.7e308, -1.7e308, -1.7e308,
          -1.7e308},
         {}},
    };
    const FitParams xy = params_for({FitModelEnum::xy, 0});
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.merits.size());
        ArrayND<double, 2> theta(n, 4);
        ArrayND<double, 1> merit(n);
        ArrayND<bool, 1> converged(n);
        converged.fill(true);
        std::copy(c.merits.begin(), c.merits.end(), merit.begin());
        long double mean = 0;
        for (const double m : c.merits) mean += m;
        mean /= n;
        long double variance = 0;
        for (const double m : c.merits) variance += (m - mean) * (m - mean);
        const long double sd = std::sqrt(variance / n);

        StreamCapture out(std::cout);
        EXPECT_EQ(Fitter::select_outliers(xy, theta.view(), merit.view(), converged.view()), c.outliers);
        const std::vector<double> printed = merit_line_numbers(out.text());
        SCOPED_TRACE(out.text());
        // The printed mean and spread must agree with the long double values to within 1e-5
        // relative.
        EXPECT_NEAR(printed[0], static_cast<double>(mean), 1e-5 * std::fabs(static_cast<double>(mean)));
        EXPECT_NEAR(printed[1], static_cast<double>(sd), 1e-5 * static_cast<double>(sd));
        EXPECT_TRUE(std::isfinite(printed[2]));
        // The threshold must be finite and no higher than mean - 3 sd, clamped at -DBL_MAX.
        // Because the bound is negative, the factor (1 - 1e-5) moves it slightly toward zero,
        // which gives the comparison a small tolerance.
        EXPECT_LE(printed[2], static_cast<double>(std::max(mean - 3 * sd, -1.7976931348623157e308L)) * (1 - 1e-5));
    }
}

TEST(FitterOutliers, AWindowWithAHugePixelIsFlaggedAmongOrdinarySpots)
{
    const FitParams params = params_for({FitModelEnum::xy, 0});
    const int n = 200;
    ArrayND<double, 4> spots = draw_spots(params, random_xy_theta(params, n, 80, 2000, 10, 71), 72);
    // A single huge pixel in spot 17's window centre.
    spots(17, 4, 4, 0) = 1e300;
    std::vector<std::pair<double, double>> positions;
    // Distinct region positions, spaced 5 x 3 pixels.
    for (int i = 0; i < n; ++i) positions.emplace_back(1 + 5 * i, 1 + 3 * i);
    auto fitter = make_fitter_at(params, std::move(spots), positions);
    StreamCapture out(std::cout);
    fitter->init();
    fitter->update();
    const std::vector<int> outliers = fitter->get_outliers();
    const std::string text = out.text();
    // Reading starts at the merit line, because the earlier lines also hold numbers with the same
    // labels.
    const std::vector<double> printed = merit_line_numbers(text.substr(text.find("Final merit:")));
    EXPECT_TRUE(std::isfinite(printed[1]) && std::isfinite(printed[2])) << text;
    EXPECT_NE(std::find(outliers.begin(), outliers.end(), 17), outliers.end());
    // The huge pixel must not spread to flagging more than a few ordinary spots.
    EXPECT_LT(outliers.size(), 5u);
}

TEST(FitterOutliers, UnfittedSpotsAreAllOutliers)
{
    auto fitter = make_fitter(params_for({FitModelEnum::xy, 0}), 3);
    StreamCapture out(std::cout);
    // With no update, no spot has converged, so all three are outliers and the statistics print as
    // zeros.
    EXPECT_EQ(fitter->get_outliers(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(out.text(), "Final merit: mean: 0, stdev: 0, outlier threshold: 0\n");
}

TEST(FitterZeroSpots, InitWarnsUpdateThrowsAndNothingIsAnOutlier)
{
    auto fitter = make_fitter(params_for({FitModelEnum::xy, 0}), 0);
    // No spots: init only warns, update throws, and the outlier list is empty.
    EXPECT_EQ(fitter->num_spots(), 0);
    {
        StreamCapture err(std::cerr);
        StreamCapture out(std::cout);
        fitter->init();
        EXPECT_EQ(err.text(), "no spots found\n");
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_RUNTIME_ERROR(fitter->update(), "Spots are not initialized");
    StreamCapture out(std::cout);
    EXPECT_TRUE(fitter->get_outliers().empty());
    EXPECT_EQ(out.text(), "Final merit: mean: 0, stdev: 0, outlier threshold: 0\n");
}

TEST(FitterThetaViews, FittedColumnsKeepTheRowStride)
{
    auto fitter = make_fitter(params_for({FitModelEnum::xyz_constaberrations, 6}), 4);
    // The fitted columns are a view into theta's own storage.
    const ViewND<double, 2> fitted = fitter->theta_params_only();
    EXPECT_EQ(fitted.data(), fitter->theta().data());
    EXPECT_EQ(fitted.shape(), shape(4, 5));
    // Rows of 11 entries keep stride 11, while the view spans the 5 fitted columns.
    EXPECT_EQ(fitted.strides(), shape(11, 1));

    fitter = make_fitter(params_for({FitModelEnum::xy_azim_pola, 0}), 2);
    // xy_azim_pola has 6 entries, all fitted, so rows are contiguous.
    EXPECT_EQ(fitter->theta_params_only().shape(), shape(2, 6));
    EXPECT_EQ(fitter->theta_params_only().strides(), shape(6, 1));
}

TEST(FitterFlipZ, RefusedWithoutZ)
{
    auto fitter = make_fitter(params_for({FitModelEnum::xy, 0}), 2);
    EXPECT_RUNTIME_ERROR(fitter->flip_z(), "Cannot flip Z: fitmodel 'xy' has no Z");
    fitter = make_fitter(params_for({FitModelEnum::xy_constaberrations, 6}), 2);
    EXPECT_RUNTIME_ERROR(fitter->flip_z(), "Cannot flip Z: fitmodel 'xy_constaberrations' has no Z");
}

TEST(FitterCrlb, RefusesATransposedBoundArray)
{
    auto fitter = make_fitter(params_for({FitModelEnum::xy, 0}), 3);
    ArrayND<double, 2> transposed(3, 4);
    // The bounds must be parameters x spots, 4 x 3 here; a 3 x 4 array fails the size check.
    EXPECT_CHECK_FAILS(fitter->get_fisher_crlb(transposed.view()),
                       "crlb.shape() == shape(_params.FitModel.num_parameters(), num_spots())", "Fitter.cpp",
                       "get_fisher_crlb");
}

TEST(FitterOtfGrid, CellCountAndRefusals)
{
    FitParams params = params_for({FitModelEnum::xy, 0});
    auto fitter = make_fitter(params, 1);
    // The default 10 x 10 grid has 100 cells.
    EXPECT_EQ(fitter->num_otfs(), 100);

    params.OTFGridSizeX = 3;
    params.OTFGridSizeY = 7;
    EXPECT_EQ(make_fitter(params, 1)->num_otfs(), 21);
    // 65536 x 65536 = 2^32 cells does not fit an int and is refused.
    params.OTFGridSizeX = 65536;
    params.OTFGridSizeY = 65536;
    EXPECT_THROW(make_fitter(params, 1)->num_otfs(), std::runtime_error);

    const ArrayND<Complex, 4> otfs(2, 64, 64, 1);
    ArrayND<int, 1> indices(1);
    // Without FlagOTF, setting or updating OTFs is refused before anything else is looked at.
    EXPECT_RUNTIME_ERROR(fitter->set_otfs(otfs.view(), indices.view()),
                         "Cannot set OTFs because OTFs are not enabled (FlagOTF is false)");
    ArrayND<Complex, 4> out_otfs(100, 64, 64, 1);
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    EXPECT_RUNTIME_ERROR(fitter->update_otfs(gammas.view(), ArrayND<Aberration, 1>().view(), out_otfs.view(),
                                             indices.view()),
                         "Cannot update OTFs because OTFs are not enabled (FlagOTF is false)");
}

TEST(FitterOtfGrid, CellIndicesOfRegionPositions)
{
    // 1024 x 1024 frame, 10 x 10 cells of 102 pixels covering pixels 1 to 1020.
    const FitParams params = params_for({FitModelEnum::xy, 0});
    auto fitter = make_fitter_at(params, ArrayND<double, 4>(6, 9, 9, 1),
                                 {{1, 1}, {103, 1}, {1, 103}, {102.99, 205}, {1020, 1020}, {510.5, 918}});
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    ViewND<const double, 1> gamma_view = gammas.view();
    ArrayND<double, 2> coefficients(100, 6);
    ArrayND<int, 1> indices(6);
    // A cell's index is i · grid_size_y + j, with i = floor((x - 1) / 102). For (510.5, 918):
    // 509.5 / 102 gives i = 4 and 917 / 102 gives j = 8, so the cell is 48; (1020, 1020) gives 99.
    fitter->compute_otf_grid_zernike_coefficients(10, 10, gamma_view, coefficients.view(), indices.view());
    const std::vector<int> expected{0, 10, 1, 2, 99, 48};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(indices(i), expected[i]) << i;

    // Non-square grids index cells as i * grid_size_y + j.
    fitter->compute_otf_grid_zernike_coefficients(4, 2, gamma_view, coefficients(Range{0, 8}), indices.view());
    const std::vector<int> expected_4x2{0, 0, 0, 0, 7, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(indices(i), expected_4x2[i]) << i;
}

TEST(FitterOtfGrid, SpotsOutsideTheCellsAreRefused)
{
    // Past the last column, past the last row (which would wrap into the next column's first
    // cell), before the frame.
    const FitParams params = params_for({FitModelEnum::xy, 0});
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    ViewND<const double, 1> gamma_view = gammas.view();
    // 1021 gives floor(1020 / 102) = 10, one past the last cell; x = 0.5 and y = -3 lie before
    // pixel 1.
    for (const auto& position : std::vector<std::pair<double, double>>{{1021, 1}, {1, 1021}, {0.5, 1}, {1, -3}}) {
        auto fitter = make_fitter_at(params, ArrayND<double, 4>(2, 9, 9, 1), {{1, 1}, position});
        ArrayND<double, 2> coefficients(100, 6);
        ArrayND<int, 1> indices(2);
        indices.fill(-7);
        EXPECT_THROW(fitter->compute_otf_grid_zernike_coefficients(10, 10, gamma_view, coefficients.view(),
                                                                   indices.view()),
                     std::runtime_error)
            << position.first << ", " << position.second;
        // A refusal leaves even the first spot's index unwritten.
        EXPECT_EQ(indices(0), -7);
    }
}

TEST(FitterOtfGrid, RefusesGridAndArrayShapesThatDoNotFit)
{
    FitParams params = params_for({FitModelEnum::xy, 0});
    auto fitter = make_fitter(params, 2);
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    ViewND<const double, 1> gamma_view = gammas.view();
    ArrayND<double, 2> coefficients(100, 6);
    ArrayND<int, 1> indices(2);
    // Grid sizes of zero or below are refused.
    EXPECT_THROW(fitter->compute_otf_grid_zernike_coefficients(0, 10, gamma_view, coefficients.view(), indices.view()),
                 std::runtime_error);
    EXPECT_THROW(fitter->compute_otf_grid_zernike_coefficients(10, -1, gamma_view, coefficients.view(), indices.view()),
                 std::runtime_error);
    // The coefficient array must have one row per cell; 99 rows do not match 100 cells.
    EXPECT_CHECK_FAILS(
        fitter->compute_otf_grid_zernike_coefficients(10, 10, gamma_view, coefficients(Range{0, 99}), indices.view()),
        "coefficients.shape() == shape(grid_size_x * grid_size_y, num_aberr)", "Fitter.cpp",
        "compute_otf_grid_zernike_coefficients");
    // There must be one index per spot.
    EXPECT_CHECK_FAILS(
        fitter->compute_otf_grid_zernike_coefficients(10, 10, gamma_view, coefficients.view(), indices(Range{0, 1})),
        "spot_coeff_indices.shape() == shape(num_spots())", "Fitter.cpp", "compute_otf_grid_zernike_coefficients");

    // Cells narrower than one pixel.
    params.imgSizeX = 9;
    fitter = make_fitter(params, 2);
    EXPECT_THROW(fitter->compute_otf_grid_zernike_coefficients(10, 10, gamma_view, coefficients.view(), indices.view()),
                 std::runtime_error);
}

TEST(FitterOtfGrid, CellCoefficientsAreTheFieldAberrationsAtTheCellCentres)
{
    const FitParams params = params_for({FitModelEnum::xy, 0});
    auto fitter = make_fitter(params, 1);
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    ViewND<const double, 1> gamma_view = gammas.view();
    ArrayND<double, 2> coefficients(100, 6);
    ArrayND<int, 1> indices(1);
    fitter->compute_otf_grid_zernike_coefficients(10, 10, gamma_view, coefficients.view(), indices.view());

    // Cell (i, j) of 102 pixels has its centre at ((i + 0.5) * 102 + 0.5) * 2 / 1024 - 1.
    ArrayND<double, 1> xn(100);
    ArrayND<double, 1> yn(100);
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) {
            // For cell 0: (0.5 · 102 + 0.5) · 2 = 103, and 103 / 1024 - 1 = -0.8994140625, as
            // checked below.
            xn(i * 10 + j) = ((i + 0.5) * 102 + 0.5) * 2 / 1024 - 1;
            yn(i * 10 + j) = ((j + 0.5) * 102 + 0.5) * 2 / 1024 - 1;
        }
    EXPECT_EQ(xn(0), -0.8994140625);
    EXPECT_EQ(yn(0), -0.8994140625);
    ArrayND<double, 2> expected(100, 6);
    compute::zernike_coefficients::compute_xy_gamma_legendre(xn, yn, gammas, fitter->aberrations(), expected.view());
    for (int k = 0; k < 100; ++k)
        for (int a = 0; a < 6; ++a) EXPECT_DOUBLE_EQ(coefficients(k, a), expected(k, a)) << k << ", " << a;
    // Cells at different places in the field get different coefficients.
    EXPECT_NE(coefficients(0, 0), coefficients(57, 0));
}

TEST(FitterOtfGrid, UpdateRefusesModelsWithoutSixCoefficientsBeforeAnythingIsWritten)
{
    const std::string remedy = ": give its OTFs with set_otfs, or use ";
    const std::vector<std::pair<FitModelEnum, std::string>> cases{
        {{FitModelEnum::xy, 0}, "fitmodel 'xy' has 0 aberration coefficients, but the OTF grid is computed from 6" +
                                    remedy + "xy_constaberrations with 6 coefficients"},
        {{FitModelEnum::xyz, 0}, "fitmodel 'xyz' has 0 aberration coefficients, but the OTF grid is computed from 6" +
                                     remedy + "xyz_constaberrations with 6 coefficients"},
        {{FitModelEnum::xy_constaberrations, 3},
         "fitmodel 'xy_constaberrations' has 3 aberration coefficients, but the OTF grid is computed from 6" + remedy +
             "xy_constaberrations with 6 coefficients"},
    };
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    for (const auto& [model, text] : cases) {
        FitParams params = params_for(model);
        params.FlagOTF = true;
        params.OTFGridSizeX = params.OTFGridSizeY = 2;
        auto fitter = make_fitter(params, 2);
        ArrayND<Complex, 4> otfs(4, params.Notfx, params.Notfy, params.Notfz);
        // The sentinel fill shows that nothing is written to the OTFs on a refusal.
        otfs.fill(Complex(3, -3));
        ArrayND<int, 1> indices(2);
        // The sentinel also shows that no cell index is written.
        indices.fill(-7);
        StreamCapture out(std::cout);
        EXPECT_RUNTIME_ERROR(fitter->update_otfs(gammas.view(), ArrayND<Aberration, 1>().view(), otfs.view(),
                                                 indices.view()),
                             "Cannot update OTFs because " + text + ", whose OTFs update_otfs computes");
        EXPECT_EQ(out.text(), "") << text;
        EXPECT_EQ(indices(0), -7);
        EXPECT_EQ(indices(1), -7);
        int changed = 0;
        otfs.for_each([&](const Complex& value) { changed += value != Complex(3, -3); });
        EXPECT_EQ(changed, 0) << text;
        // The estimator still holds no OTF.
        fitter->init();
        // The refusal left the estimator without OTF data, so update fails on that.
        EXPECT_RUNTIME_ERROR(fitter->update(), "ParallelEstimator: OTF data not set");
    }
}

TEST(FitterOtfGrid, SetServesXyAndUpdateNeedsOtfsOfTheGridShape)
{
    FitParams params = params_for({FitModelEnum::xy, 0});
    params.FlagOTF = true;
    params.OTFGridSizeX = 2;
    params.OTFGridSizeY = 2;
    auto fitter = make_fitter(params, 2);
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    ArrayND<Complex, 4> otfs(4, params.Notfx, params.Notfy, params.Notfz);
    ArrayND<int, 1> indices(2);

    // The model xy takes OTFs only through set_otfs.
    StreamCapture out(std::cout);
    // xy accepts given OTFs whose cell indices lie within 0 to num_otfs - 1.
    fitter->set_otfs(otfs.view(), indices.view());
    indices(1) = 4;
    // 4 is past the 4 cells and -1 is before them, so both are refused; so is an index view
    // shorter than the 2 spots.
    EXPECT_THROW(fitter->set_otfs(otfs.view(), indices.view()), std::runtime_error);
    indices(1) = -1;
    EXPECT_THROW(fitter->set_otfs(otfs.view(), indices.view()), std::runtime_error);
    indices(1) = 3;
    EXPECT_THROW(fitter->set_otfs(otfs.view(), indices(Range{0, 1})), std::runtime_error);
    const ArrayND<Complex, 4> small(4, 32, 32, 1);
    // The OTF extents must match Notfx, Notfy and Notfz of the configuration.
    EXPECT_RUNTIME_ERROR(fitter->set_otfs(small.view(), indices.view()),
                         "each OTF must have the extents (Notfx, Notfy, Notfz) = (64, 64, 1) of the configuration, "
                         "got (32, 32, 1)");

    params.FitModel = {FitModelEnum::xy_constaberrations, 6};
    fitter = make_fitter(params, 2);
    ArrayND<Complex, 4> wrong(4, params.Notfx, params.Notfy, params.Notfz + 1);
    indices.fill(-5);
    // The cell indices are written before the OTF shape check fails, as the next lines show.
    EXPECT_CHECK_FAILS(fitter->update_otfs(gammas.view(), ArrayND<Aberration, 1>().view(), wrong.view(), indices.view()),
                       "otfs.shape() == shape(num_otfs(), _params.Notfx, _params.Notfy, _params.Notfz)", "Fitter.cpp",
                       "update_otfs");
    // Regions at (1, 1) and (101, 51) of a 1024 x 1024 frame: both in cell 0.
    EXPECT_EQ(indices(0), 0);
    EXPECT_EQ(indices(1), 0);

    // A grid without rows is refused when OTFs are updated.
    params.OTFGridSizeY = 0;
    fitter = make_fitter(params, 2);
    EXPECT_THROW(fitter->update_otfs(gammas.view(), ArrayND<Aberration, 1>().view(), otfs.view(), indices.view()),
                 std::runtime_error);
}

TEST(FitterFieldAberrations, SpotCoefficientsFollowTheNormalisedFieldPosition)
{
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    auto fitter = make_fitter(params_for({FitModelEnum::xyz, 0}), 2);
    // xyz has no aberration coefficients for the six orders to fill.
    EXPECT_RUNTIME_ERROR(fitter->update_zernike_coefficients(gammas.view(), ArrayND<Aberration, 1>().view()),
                         "Fitmodel has 0 aberrations, but 6 aberration orders provided");

    FitParams params = params_for({FitModelEnum::xyz_constaberrations, 6});
    // A 512-pixel frame height, so y is normalised by a different extent than x.
    params.imgSizeY = 512;
    fitter = make_fitter(params, 3);
    const ArrayND<double, 2> result = fitter->update_zernike_coefficients(gammas.view(), ArrayND<Aberration, 1>().view());
    ASSERT_EQ(result.shape(), shape(3, 6));

    // Regions at (1 + 100 i, 1 + 50 i), theta x = y = 0 before any fit.
    ArrayND<double, 1> xn(3);
    ArrayND<double, 1> yn(3);
    for (int i = 0; i < 3; ++i) {
        // The field position is ((start · pixel) · 2) / (frame · pixel) - 1. Spot 1 gives x = 202
        // / 1024 - 1 and y = 102 / 512 - 1.
        xn(i) = ((1 + 100 * i) * 80.0 * 2) / (1024 * 80.0) - 1;
        yn(i) = ((1 + 50 * i) * 80.0 * 2) / (512 * 80.0) - 1;
    }
    ArrayND<double, 2> expected(3, 6);
    compute::zernike_coefficients::compute_xy_gamma_legendre(xn, yn, gammas, fitter->aberrations(), expected.view());
    for (int i = 0; i < 3; ++i) {
        for (int a = 0; a < 6; ++a) {
            EXPECT_DOUBLE_EQ(result(i, a), expected(i, a));
            // The coefficients are also written into theta, after its 5 fitted entries.
            EXPECT_EQ(fitter->theta()(i, 5 + a), result(i, a));
        }
        // The fitted entries stay zero, since no fit has run.
        for (int k = 0; k < 5; ++k) EXPECT_EQ(fitter->theta()(i, k), 0.0);
    }

    const ArrayND<double, 1> x(3);
    const ArrayND<double, 1> y(2);
    // Coordinate arrays of different lengths fail in the array operators.
    EXPECT_CHECK_FAILS(fitter->get_normalized_fov_coordinates(x.view(), y.view()), "lhs.shape() == rhs.shape()",
                       "array/operators.h", "BinaryOperator");
    ArrayND<double, 1> shifted(3);
    // A shift of 40 nm on spot 1 adds to its region start in nm before normalising.
    shifted(1) = 40;
    const ArrayND<double, 2> field = fitter->get_normalized_fov_coordinates(shifted.view(), shifted.view());
    EXPECT_DOUBLE_EQ(field(0, 1), ((101 * 80.0 + 40) * 2) / (1024 * 80.0) - 1);
    EXPECT_DOUBLE_EQ(field(1, 1), ((51 * 80.0 + 40) * 2) / (512 * 80.0) - 1);
}

TEST(FitterFieldAberrations, TwelveGammasAreRefusedBeforeAnythingIsWritten)
{
    const std::string message =
        "gammas must hold at least 13 values (gamma 0 to 12 of the field-dependent aberrations), got 12";
    const ArrayND<double, 1> twelve = gammas_of(std::vector<double>(some_gammas.begin(), some_gammas.end() - 1));
    FitParams params = params_for({FitModelEnum::xyz_constaberrations, 6});
    params.FlagOTF = true;
    params.OTFGridSizeX = params.OTFGridSizeY = 2;
    auto fitter = make_fitter(params, 2);
    StreamCapture out(std::cout);
    EXPECT_RUNTIME_ERROR(fitter->update_zernike_coefficients(twelve.view(), ArrayND<Aberration, 1>().view()), message);
    // A refusal leaves theta untouched.
    EXPECT_EQ(fitter->theta().maximum(-1.0), 0.0);

    ArrayND<Complex, 4> otfs(4, params.Notfx, params.Notfy, params.Notfz);
    ArrayND<int, 1> indices(2);
    indices.fill(-7);
    EXPECT_RUNTIME_ERROR(fitter->update_otfs(twelve.view(), ArrayND<Aberration, 1>().view(), otfs.view(),
                                             indices.view()),
                         message);
    ViewND<const double, 1> twelve_view = twelve.view();
    ArrayND<double, 2> coefficients(4, 6);
    EXPECT_RUNTIME_ERROR(fitter->compute_otf_grid_zernike_coefficients(2, 2, twelve_view, coefficients.view(),
                                                                       indices.view()),
                         message);
    // Neither the OTF update nor the grid computation wrote a cell index before refusing.
    EXPECT_EQ(indices(0), -7);
    EXPECT_EQ(indices(1), -7);
    EXPECT_EQ(out.text(), "");

    // More than 13 are read up to the thirteenth.
    params.FlagOTF = false;
    fitter = make_fitter(params, 2);
    std::vector<double> fourteen = some_gammas;
    // A fourteenth value of 1e300 is ignored: the coefficients are identical.
    fourteen.push_back(1e300);
    const ArrayND<double, 2> first = fitter->update_zernike_coefficients(gammas_of(some_gammas).view(),
                                                                         ArrayND<Aberration, 1>().view());
    const ArrayND<double, 2> second =
        fitter->update_zernike_coefficients(gammas_of(fourteen).view(), ArrayND<Aberration, 1>().view());
    for (int i = 0; i < 2; ++i)
        for (int a = 0; a < 6; ++a) EXPECT_EQ(first(i, a), second(i, a));
}

TEST(FitterPupilMatrix, ConstructionStateOrAberrated)
{
    const FitParams params = params_for({FitModelEnum::xy_constaberrations, 6});
    auto fitter = make_fitter(params, 1);
    // A null pointer returns the pupil matrix as built from the configuration.
    const PupilMatrix plain = fitter->get_pupil_matrix(nullptr);
    const PupilMatrix reference(params, 6);
    ASSERT_EQ(plain.AberratedPupilMatrix.shape(), reference.AberratedPupilMatrix.shape());
    // Every fifth grid point of the first component is compared with a freshly built matrix.
    for (int i = 0; i < params.NPupil; i += 5)
        for (int j = 0; j < params.NPupil; j += 5)
            EXPECT_EQ(plain.AberratedPupilMatrix(i, j, 0, 0), reference.AberratedPupilMatrix(i, j, 0, 0));

    const double coefficients[6] = {30, -20, 10, 15, -5, 25};
    // Given coefficients, the matrix equals one updated with update_aberrations and differs from
    // the plain one.
    const PupilMatrix aberrated = fitter->get_pupil_matrix(coefficients);
    PupilMatrix expected(params, 6);
    expected.update_aberrations(coefficients);
    double difference = 0;
    for (int i = 0; i < params.NPupil; ++i)
        for (int j = 0; j < params.NPupil; ++j) {
            EXPECT_EQ(aberrated.AberratedPupilMatrix(i, j, 1, 2), expected.AberratedPupilMatrix(i, j, 1, 2));
            difference += std::abs(aberrated.AberratedPupilMatrix(i, j, 1, 2) - plain.AberratedPupilMatrix(i, j, 1, 2));
        }
    EXPECT_GT(difference, 0.0);
}

TEST(FitterModeledSpot, RefusesIndicesOutsideTheSpots)
{
    auto fitter = make_fitter(params_for({FitModelEnum::xy, 0}), 2);
    ArrayND<double, 3> mu(9, 9, 1);
    ArrayND<double, 4> dmudtheta(9, 9, 1, 4);
    // A negative index is refused with a runtime_error; index 2 of two spots fails the container's
    // bound check.
    EXPECT_THROW(fitter->get_modeled_spot(-1, mu.view(), dmudtheta.view()), std::runtime_error);
    EXPECT_CHECK_FAILS(fitter->get_modeled_spot(2, mu.view(), dmudtheta.view()), "index < *old_dims",
                       "array/container.h", "call");
}

namespace {

// Spots of the model drawn at random positions within a pixel of their window centres.
std::unique_ptr<Fitter> simulated_fitter(const FitParams& params, int n, std::uint64_t seed,
                                         ArrayND<double, 2>* truth = nullptr)
{
    ArrayND<double, 2> theta = random_xy_theta(params, n, 80, 2000, 10, seed);
    if (params.FitModel.has(FitModelEnum::HAS_Z))
        for (int i = 0; i < n; ++i) theta(i, 2) = -300 + 150 * (i % 5);
    // Noise is drawn with the next seed; the true parameters can be returned for comparison.
    ArrayND<double, 4> spots = draw_spots(params, theta, seed + 1);
    if (truth) *truth = std::move(theta);
    std::vector<std::pair<double, double>> positions;
    // Regions are spaced 60 x 30 pixels, all inside the first OTF cell when the grid has one cell.
    for (int i = 0; i < n; ++i) positions.emplace_back(1 + 60 * i, 1 + 30 * i);
    return make_fitter_at(params, std::move(spots), positions);
}

} // namespace

// A model without z reads one OTF plane whatever Notfz holds: a hand-set Notfz changes
// nothing, where a z model needs every plane.
TEST(FitterOtfGrid, ModelsWithoutZTakeOnePlaneWhateverNotfz)
{
    const ArrayND<double, 1> gammas = gammas_of(some_gammas);
    // Fits five simulated spots with one OTF cell, taking the OTFs as given through set_otfs or
    // computed by update_otfs, and returns the OTFs and the fitted theta.
    const auto fit = [&](FitModelEnum model, int notfz, const ArrayND<Complex, 4>* given) {
        FitParams params = params_for(model);
        params.FlagOTF = true;
        params.OTFGridSizeX = params.OTFGridSizeY = 1;
        params.Notfz = notfz;
        auto fitter = simulated_fitter(params, 5, 23);
        StreamCapture quiet(std::cout);
        // The OTF array always has one plane, which models without z accept whatever Notfz holds.
        ArrayND<Complex, 4> otfs(1, params.Notfx, params.Notfy, 1);
        ArrayND<int, 1> cells(5);
        if (given) {
            otfs.copy_from(*given);
            fitter->set_otfs(otfs.view(), cells.view());
        } else {
            fitter->update_otfs(gammas.view(), ArrayND<Aberration, 1>().view(), otfs.view(), cells.view());
        }
        fitter->init();
        fitter->update();
        return std::make_pair(std::move(otfs), ArrayND<double, 2>(fitter->theta()));
    };
    // Compares bit patterns with memcmp, so even a last-bit difference, a signed zero or a NaN
    // payload counts.
    const auto expect_same_bits = [](const auto& a, const auto& b, const std::string& what) {
        ASSERT_EQ(a.shape(), b.shape()) << what;
        int differing = 0;
        for (int k = 0; k < a.size(); ++k) differing += std::memcmp(a.data() + k, b.data() + k, sizeof(*a.data())) != 0;
        EXPECT_EQ(differing, 0) << what;
    };

    const FitModelEnum constaberrations{FitModelEnum::xy_constaberrations, 6};
    const auto [otfs_1, theta_1] = fit(constaberrations, 1, nullptr);
    const auto [otfs_48, theta_48] = fit(constaberrations, 48, nullptr);
    expect_same_bits(otfs_1, otfs_48, "xy_constaberrations OTFs");
    expect_same_bits(theta_1, theta_48, "xy_constaberrations fits");
    const FitModelEnum xy{FitModelEnum::xy, 0};
    // xy with given OTFs fits identically under Notfz 1 and Notfz 48.
    expect_same_bits(fit(xy, 1, &otfs_1).second, fit(xy, 48, &otfs_1).second, "xy fits");

    FitParams params = params_for({FitModelEnum::xyz, 0});
    params.FlagOTF = true;
    auto fitter = make_fitter(params, 2);
    const ArrayND<int, 1> cells(2);
    // xyz keeps Notfz 48 and refuses a one-plane OTF.
    EXPECT_RUNTIME_ERROR(fitter->set_otfs(otfs_1.view(), cells.view()),
                         "each OTF must have the extents (Notfx, Notfy, Notfz) = (64, 64, 48) of the configuration, "
                         "got (64, 64, 1)");
}

TEST(FitterLocalisation, UpdateRecordsWhatTheEstimatorComputesForEachSpot)
{
    const FitParams params = params_for({FitModelEnum::xy, 0});
    auto fitter = simulated_fitter(params, 5, 11);
    const double* theta_storage = fitter->theta().data();
    // A view taken before init keeps seeing theta, which init and update write in place.
    const ViewND<double, 2> early = fitter->theta_params_only();
    {
        StreamCapture out(std::cout);
        fitter->init();
        // rfind at position 0 tests that the text begins with the prefix.
        EXPECT_EQ(out.text().rfind("Initializing spots..\nInitialize time: ", 0), 0u) << out.text();
    }
    const ArrayND<double, 2> start(fitter->theta());
    std::string text;
    {
        StreamCapture out(std::cout);
        fitter->update();
        text = out.text();
    }
    EXPECT_EQ(fitter->theta().data(), theta_storage);
    // The fit has changed the values seen through the early view.
    EXPECT_NE(early(0, 2), start(0, 2));

    // One spot after the other, on an estimator of its own.
    Estimator estimator(params);
    // The reference fits use the same NiterMax + 1 history slots.
    const int slots = params.NiterMax + 1;
    ArrayND<int, 1> counts(5);
    for (int i = 0; i < 5; ++i) {
        ArrayND<double, 2> thetastore(4, slots);
        ArrayND<double, 3> mu(9, 9, 1);
        ArrayND<double, 4> dmudtheta(9, 9, 1, 4);
        ArrayND<double, 1> merit(slots);
        int numiters = 0;
        bool converged = false;
        // Each spot is fitted again from the Fitter's starting values, one at a time and without
        // OTFs.
        estimator.Localize(fitter->spots()(i), start(i), ViewND<const Complex, 3>(), thetastore.view(), mu.view(),
                           dmudtheta.view(), merit.view(), numiters, converged);
        EXPECT_EQ(fitter->num_iters()(i), numiters);
        EXPECT_EQ(fitter->convergence()(i), converged);
        counts(i) = numiters;
        // The final theta is the last history slot, column NiterMax.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(fitter->theta()(i, k), thetastore(k, params.NiterMax), 1e-6);
        EXPECT_NEAR(early(i, 0), thetastore(0, params.NiterMax), 1e-6);
        for (int s = 0; s < slots; ++s) EXPECT_NEAR(fitter->merit_history()(i, s), merit(s), 1e-6);
        EXPECT_NEAR(fitter->mu()(i, 4, 4, 0), mu(4, 4, 0), 1e-6);
        EXPECT_NEAR(fitter->dmudtheta()(i, 3, 5, 0, 1), dmudtheta(3, 5, 0, 1), 1e-6);
    }
    const Fitter::IterationStatistics stats = Fitter::iteration_statistics(counts.view());
    std::ostringstream lines;
    lines.precision(std::cout.precision());
    // The statistics lines are built from the reference counts with cout's precision, so the text
    // must contain them exactly.
    lines << "Min. num iters: " << stats.min << "\nMax. num iters: " << stats.max << "\nAvg. num iters: " << stats.mean
          << "\nStdev. num iters: " << stats.stdev << "\nLocalization time: ";
    EXPECT_NE(text.find(lines.str()), std::string::npos) << text;
}

TEST(FitterLocalisation, NoIterationsGiveTheZeroSlot)
{
    FitParams params = params_for({FitModelEnum::xy, 0});
    // One history slot and no iterations.
    params.NiterMax = 0;
    auto fitter = simulated_fitter(params, 4, 5);
    StreamCapture out(std::cout);
    fitter->init();
    fitter->update();
    EXPECT_NE(out.text().find("Min. num iters: 0\nMax. num iters: 0\nAvg. num iters: 0\nStdev. num iters: 0\n"),
              std::string::npos);
    EXPECT_EQ(fitter->merit_history().shape(), shape(4, 1));
    for (int i = 0; i < 4; ++i) {
        // With one slot, the rows read back as zeros and no spot converges, so all four are
        // outliers.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(fitter->theta()(i, k), 0.0);
        EXPECT_EQ(fitter->num_iters()(i), 0);
        EXPECT_FALSE(fitter->convergence()(i));
    }
    EXPECT_EQ(fitter->get_outliers(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(FitterLocalisation, FitsEndingOnNonFiniteValuesAreNotConverged)
{
    // Pixels of infinity and 1e308 leave the merit without a finite value.
    const FitParams params = params_for({FitModelEnum::xy, 0});
    ArrayND<double, 4> spots = draw_spots(params, random_xy_theta(params, 6, 80, 2000, 10, 51), 52);
    spots(1, 0, 0, 0) = std::numeric_limits<double>::infinity();
    spots(2, 4, 4, 0) = 1e308;
    // All six regions at (1, 1); only the pixels differ.
    std::vector<std::pair<double, double>> positions(6, {1, 1});
    auto fitter = make_fitter_at(params, std::move(spots), positions);
    std::string text;
    {
        StreamCapture out(std::cout);
        fitter->init();
        fitter->update();
        fitter->get_outliers();
        text = out.text();
    }
    // The final merit sits in slot NiterMax.
    const int last = params.NiterMax;
    EXPECT_FALSE(std::isfinite(fitter->merit_history()(1, last)));
    EXPECT_FALSE(std::isfinite(fitter->merit_history()(2, last)));
    double mean = 0;
    for (int i : {0, 3, 4, 5}) {
        EXPECT_TRUE(fitter->convergence()(i)) << i;
        // The reference mean over the four converged spots.
        mean += fitter->merit_history()(i, last) / 4;
    }
    EXPECT_FALSE(fitter->convergence()(1));
    EXPECT_FALSE(fitter->convergence()(2));
    // The statistics of the outlier rule come from the converged spots alone.
    const std::string line = text.substr(text.find("Final merit: mean: "));
    EXPECT_EQ(line.find("nan"), std::string::npos) << line;
    // The mean is read after the 19 characters of "Final merit: mean: ".
    EXPECT_NEAR(std::stod(line.substr(19)), mean, 1e-6 * std::abs(mean)) << line;
    const std::vector<int> outliers = [&] {
        StreamCapture quiet(std::cout);
        return fitter->get_outliers();
    }();
    // Spots 1 and 2 are outliers through non-convergence; their non-finite merits are not in the
    // statistics.
    EXPECT_EQ(outliers, (std::vector<int>{1, 2}));

    // Coefficients that are not numbers give parameters that are not numbers either.
    const FitParams aberrated = params_for({FitModelEnum::xy_constaberrations, 6});
    fitter = make_fitter_at(aberrated, draw_spots(aberrated, random_xy_theta(aberrated, 2, 80, 2000, 10, 53), 54),
                            {{1, 1}, {1, 1}});
    StreamCapture out(std::cout);
    fitter->init();
    // Thirteen NaN gammas put NaN coefficients into theta, and the fit cannot converge from them.
    fitter->update_zernike_coefficients(gammas_of(std::vector<double>(13, std::nan(""))).view(),
                                        ArrayND<Aberration, 1>().view());
    fitter->update();
    EXPECT_FALSE(fitter->convergence()(0));
    EXPECT_FALSE(fitter->convergence()(1));
}

TEST(FitterLocalisation, PixelsDownToMinusVarfitFitToThePinnedResults)
{
    // Read noise of 1.5 photons rms on a background of 1: pixels below zero, none below -Varfit.
    // Results pinned from the fit without the clamp. FFTW's measured plans can differ from
    // process to process in the last bits, hence 1e-12 relative rather than equality.
    FitParams params = params_for({FitModelEnum::xy, 0});
    // Varfit equals the read-noise variance, 2.25.
    params.Varfit = params.ReadNoiseVariance = 1.5 * 1.5;
    const int n = 3;
    ArrayND<double, 4> spots = draw_spots(params, random_xy_theta(params, n, 80, 2000, 1, 61), 62);
    std::mt19937_64 rng(63);
    std::normal_distribution<double> read_noise(0, 1.5);
    double lowest = 0;
    spots.for_each([&](double& v) {
        v += read_noise(rng);
        lowest = std::min(lowest, v);
    });
    ASSERT_LT(lowest, 0);
    // The lowest pixel lies in [-Varfit, 0), so every pixel stays within the range the test is
    // about.
    ASSERT_GE(lowest, -params.Varfit);
    auto fitter = make_fitter_at(params, std::move(spots), {{1, 1}, {101, 51}, {201, 101}});
    StreamCapture quiet(std::cout);
    fitter->init();
    fitter->update();
    struct Pinned {
        double theta[4];
        double merit;
        int iterations;
    };
    const Pinned pinned[n] = {
        {{0x1.acd6336e922b9p+4, -0x1.e37e4095c5ca1p+4, 0x1.ffee563fd9f0ap+10, 0x1.d3fa876a432d8p-1},
         -0x1.9c1ea84ef41p+7, 5},
        {{-0x1.78536c27b0938p+3, 0x1.eba013e44a70ep+4, 0x1.f597da680bb32p+10, 0x1.370c82c393c9ep+0},
         -0x1.97639aa116d8p+7, 4},
        {{-0x1.ab5ae721a7322p+3, -0x1.1a071010a8e26p+5, 0x1.082348d0a3f83p+11, 0x1.39fcf9801a8d1p-1},
         -0x1.9016fb68315ap+7, 5},
    };
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(fitter->theta()(i, k), pinned[i].theta[k], 1e-12 * std::abs(pinned[i].theta[k])) << k;
        EXPECT_NEAR(fitter->merit_history()(i, params.NiterMax), pinned[i].merit, 1e-12 * std::abs(pinned[i].merit));
        EXPECT_EQ(fitter->num_iters()(i), pinned[i].iterations);
        EXPECT_TRUE(fitter->convergence()(i));
    }
}

TEST(FitterLocalisation, UpdateWithoutInitStartsFromTheZeroVector)
{
    const FitParams params = params_for({FitModelEnum::xy, 0});
    auto fitter = simulated_fitter(params, 3, 21);
    StreamCapture out(std::cout);
    fitter->update();
    Estimator estimator(params);
    ArrayND<double, 2> thetastore(4, params.NiterMax + 1);
    ArrayND<double, 3> mu(9, 9, 1);
    ArrayND<double, 4> dmudtheta(9, 9, 1, 4);
    ArrayND<double, 1> merit(params.NiterMax + 1);
    int numiters = 0;
    // converged starts true, so a match below shows that Localize wrote false or confirmed true.
    bool converged = true;
    // The reference starts from four zeros, matching an update that no init came before.
    estimator.Localize(fitter->spots()(1), ArrayND<double, 1>(4).view(), ViewND<const Complex, 3>(), thetastore.view(),
                       mu.view(), dmudtheta.view(), merit.view(), numiters, converged);
    EXPECT_EQ(fitter->num_iters()(1), numiters);
    EXPECT_EQ(fitter->convergence()(1), converged);
}

TEST(FitterLocalisation, FlipZNegatesZOnly)
{
    // Astigmatism (mode (2, 2), the same over the whole field) makes z visible in a single slice.
    const FitParams params = params_for({FitModelEnum::xyz_constaberrations, 6});
    std::vector<double> astigmatism(13, 0.0);
    // Gamma 4 gives mode (2, 2) a coefficient of 60 over the whole field, as theta(0, 7) confirms
    // below.
    astigmatism[4] = 60;
    ArrayND<double, 2> truth = random_xy_theta(params, 4, 80, 2000, 10, 31);
    for (int i = 0; i < 4; ++i) {
        truth(i, 2) = -300 + 200 * i;
        // Column 7 is 5 fitted entries plus index 2 of the default orders, which is (2, 2).
        truth(i, 7) = 60;
    }
    auto fitter = make_fitter_at(params, draw_spots(params, truth, 32), {{1, 1}, {200, 1}, {1, 200}, {500, 500}});
    StreamCapture out(std::cout);
    fitter->init();
    fitter->update_zernike_coefficients(gammas_of(astigmatism).view(), ArrayND<Aberration, 1>().view());
    EXPECT_EQ(fitter->theta()(0, 7), 60.0);
    fitter->update();
    const ArrayND<double, 2> fitted(fitter->theta());
    // Only column 2 changes sign; the aberration columns stay as they are.
    fitter->flip_z();
    double largest_z = 0;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 11; ++k) EXPECT_EQ(fitter->theta()(i, k), k == 2 ? -fitted(i, k) : fitted(i, k));
        largest_z = std::max(largest_z, std::abs(fitted(i, 2)));
    }
    // At least one |z| above 50 nm, so the sign change is visible.
    EXPECT_GT(largest_z, 50.0);
    // A second flip restores every entry exactly.
    fitter->flip_z();
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 11; ++k) EXPECT_EQ(fitter->theta()(i, k), fitted(i, k));
}

TEST(FitterCrlb, NotANumberUntilAnUpdateHasRunToItsEnd)
{
    auto fitter = simulated_fitter(params_for({FitModelEnum::xy, 0}), 3, 61);
    ArrayND<double, 2> crlb(4, 3);
    const auto all_nan = [](const ArrayND<double, 2>& bounds) {
        return std::all_of(bounds.begin(), bounds.end(), [](double v) { return std::isnan(v); });
    };
    StreamCapture out(std::cout);
    // Before any fit the bounds are all NaN.
    fitter->get_fisher_crlb(crlb.view());
    EXPECT_TRUE(all_nan(crlb)) << "before any fit";
    fitter->init();
    fitter->get_fisher_crlb(crlb.view());
    EXPECT_TRUE(all_nan(crlb)) << "starting values only";
    fitter->update();
    fitter->get_fisher_crlb(crlb.view());
    for (int i = 0; i < 3; ++i) EXPECT_LT(crlb(0, i), 10.0); // nm, for 2000 photons
    // New starting values: the last fit's bounds no longer belong to theta.
    fitter->init();
    fitter->get_fisher_crlb(crlb.view());
    EXPECT_TRUE(all_nan(crlb)) << "init after update";
    fitter->update();
    fitter->get_fisher_crlb(crlb.view());
    EXPECT_LT(crlb(0, 0), 10.0);

    // A run that fails part-way leaves a model that belongs to no fit.
    FitParams params = params_for({FitModelEnum::xy_constaberrations, 6});
    params.FlagOTF = true;
    fitter = make_fitter(params, 2);
    fitter->init();
    // This update fails for want of OTF data, so its bounds stay NaN.
    EXPECT_RUNTIME_ERROR(fitter->update(), "ParallelEstimator: OTF data not set");
    ArrayND<double, 2> two(4, 2);
    fitter->get_fisher_crlb(two.view());
    EXPECT_TRUE(all_nan(two));

    // Without spots there is nothing to bound.
    fitter = make_fitter(params_for({FitModelEnum::xy, 0}), 0);
    ArrayND<double, 2> none(4, 0);
    // Zero spots with a 4 x 0 array is accepted and writes nothing.
    fitter->get_fisher_crlb(none.view());
}

TEST(FitterLocalisation, BoundsComeFromTheLastModelThroughPermutedViews)
{
    const FitParams params = params_for({FitModelEnum::xy, 0});
    auto fitter = simulated_fitter(params, 3, 41);
    StreamCapture out(std::cout);
    fitter->init();
    fitter->update();
    ArrayND<double, 2> crlb(4, 3);
    fitter->get_fisher_crlb(crlb.view());

    // The same arrays rearranged by copying, spot axis last.
    ArrayND<double, 4> mu(9, 9, 1, 3);
    ArrayND<double, 5> dmudtheta(9, 9, 1, 4, 3);
    for (int i = 0; i < 3; ++i)
        for (int x = 0; x < 9; ++x)
            for (int y = 0; y < 9; ++y) {
                mu(x, y, 0, i) = fitter->mu()(i, x, y, 0);
                for (int p = 0; p < 4; ++p) dmudtheta(x, y, 0, p, i) = fitter->dmudtheta()(i, x, y, 0, p);
            }
    ArrayND<double, 2> expected(4, 3);
    // The empty last view passes no extra output.
    compute::getFisherCRLB(params, mu.view(), dmudtheta.view(), expected.view(), ViewND<double, 1>());
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 3; ++i) {
            // Exact equality: the Fitter's bounds come from the same model and derivatives, read
            // through permuted views.
            EXPECT_EQ(crlb(p, i), expected(p, i));
            EXPECT_GT(crlb(p, i), 0.0);
        }
    EXPECT_LT(crlb(0, 0), 10.0);
}

TEST(FitterLocalisation, ModeledSpotIsThePupilModelAtTheCurrentTheta)
{
    FitParams params = params_for({FitModelEnum::xy_constaberrations, 6});
    auto fitter = simulated_fitter(params, 2, 51);
    StreamCapture out(std::cout);
    fitter->init();
    // Spot 1's theta now holds field-dependent coefficients, which the modelled spot must use.
    fitter->update_zernike_coefficients(gammas_of(some_gammas).view(), ArrayND<Aberration, 1>().view());
    ArrayND<double, 3> mu(9, 9, 1);
    ArrayND<double, 4> dmudtheta(9, 9, 1, 4);
    fitter->get_modeled_spot(1, mu.view(), dmudtheta.view());

    Estimator estimator(params);
    ArrayND<double, 3> expected_mu(9, 9, 1);
    ArrayND<double, 4> expected_dmudtheta(9, 9, 1, 4);
    // The reference is the pupil model at the same theta, with no OTF.
    estimator.PoissonRate(SpotParameters::from_theta(params.FitModel, fitter->theta()(1)), expected_mu.view(),
                          expected_dmudtheta.view(), ViewND<const Complex, 3>());
    for (int x = 0; x < 9; ++x)
        for (int y = 0; y < 9; ++y) {
            // Counts agree to within 1e-9 of the centre pixel, and derivatives to within 1e-9.
            EXPECT_NEAR(mu(x, y, 0), expected_mu(x, y, 0), 1e-9 * expected_mu(4, 4, 0));
            EXPECT_NEAR(dmudtheta(x, y, 0, 0), expected_dmudtheta(x, y, 0, 0), 1e-9);
        }
    EXPECT_GT(mu(4, 4, 0), 100.0);
}
