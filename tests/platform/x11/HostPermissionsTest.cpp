/*
 * Checks that probeHostPermissions() derives its two answers from the X server that DISPLAY names.
 * Each test starts an Xvfb, points DISPLAY at it through a DisplayVariable and compares the
 * probe's result. The environment is shared by the whole process, so the variable is put back
 * before the next test. The parameterised cases take one extension away at a time, and the others
 * cover a missing server and repeated probing.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "platform/HostPermissions.h"

namespace platform {

// GoogleTest finds this by the namespace of its argument, so it has to stay in platform, outside
// the unnamed namespace.
void PrintTo(const HostPermissions& permissions, std::ostream* out) {
    *out << "screen recording " << permissions.screenRecording << ", accessibility "
         << permissions.accessibility;
}

namespace {

// DISPLAY as the probe reads it, restored when the object goes.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::optional<std::string>& value) {
        // The value is copied into a string because the setenv() below may invalidate the pointer
        // getenv() returned.
        if (const char* old = getenv("DISPLAY"))
            old_ = old;
        if (value)
            setenv("DISPLAY", value->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    ~DisplayVariable() {
        if (old_)
            setenv("DISPLAY", old_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    DisplayVariable(const DisplayVariable&) = delete;
    DisplayVariable& operator=(const DisplayVariable&) = delete;

private:
    // Empty when DISPLAY was unset before, in which case the destructor unsets it again.
    std::optional<std::string> old_;
};

struct ServerCase {
    const char* name;
    std::vector<std::string> xvfbArguments;
    HostPermissions expected;
};

void PrintTo(const ServerCase& c, std::ostream* out) {
    *out << c.name;
}

class HostPermissionsOfAServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(HostPermissionsOfAServer, FollowTheExtensionsItOffers) {
    support::ScratchFolder folder;
    const support::XvfbDisplay xvfb(folder, "1280x720x24", support::DisplayNumber::LowestFree,
                                    GetParam().xvfbArguments);
    // Declared after the server, so DISPLAY is restored before the server it names is ended.
    const DisplayVariable display(xvfb.name());
    EXPECT_EQ(probeHostPermissions(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    HostPermissions, HostPermissionsOfAServer,
    ::testing::Values(
        ServerCase{"AllExtensions", {}, {.screenRecording = true, .accessibility = true}},
        ServerCase{"WithoutXTest",
                   {"-extension", "XTEST"},
                   {.screenRecording = true, .accessibility = false}},
        ServerCase{"WithoutSharedMemory",
                   {"-extension", "MIT-SHM"},
                   {.screenRecording = false, .accessibility = true}},
        ServerCase{"WithoutDamage",
                   {"-extension", "DAMAGE"},
                   {.screenRecording = false, .accessibility = true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostPermissions, WithoutAnXServerNothingIsGranted) {
    std::string gone;
    {
        support::ScratchFolder folder;
        // The number must not be handed out again, or the name kept in `gone` could reach another
        // test's server.
        const support::XvfbDisplay xvfb(folder, "1280x720x24",
                                        support::DisplayNumber::NotReusedAfterwards);
        gone = xvfb.name();
    }
    // Two ways to have no server: a name whose server has ended, and no DISPLAY at all.
    for (const auto& name : {std::optional(gone), std::optional<std::string>()}) {
        const DisplayVariable display(name);
        EXPECT_EQ(probeHostPermissions(), HostPermissions{}) << name.value_or("no DISPLAY");
    }
}

// A server takes a few hundred clients at most, so probes that left their connections open
// would soon find no X server.
TEST(HostPermissions, ProbingAgainAndAgainLeavesNoConnectionOpen) {
    support::ScratchFolder folder;
    const support::XvfbDisplay xvfb(folder, "1280x720x24");
    const DisplayVariable display(xvfb.name());
    // 300 probes exceed the X server's usual default of 256 clients. The assertion ends the loop
    // at the first probe that fails.
    for (int probe = 0; probe < 300; ++probe)
        ASSERT_EQ(probeHostPermissions(), (HostPermissions{true, true})) << "probe " << probe;
}

}  // namespace
}  // namespace platform
