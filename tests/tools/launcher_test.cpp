// The preload object and its launcher, with an unchanged libzq_hidpos application
// (hidpos_probe): through wrappers, and settings across a replug and across runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"

namespace zq::test {
namespace {

namespace fs = std::filesystem;

// Appends `options` to the sanitizer options variable `name` of the test's environment.
std::string sanitizer_options(const char* name, const std::string& options) {
    const char* current = std::getenv(name);
    return std::string(name) + "=" + (current != nullptr ? std::string(current) + ":" : "") +
           options;
}

// The probe under the preload object, without the launcher (works in every build: in
// sanitizer builds the preloaded object comes before the runtime in the load order).
std::vector<std::string> preload_env(const std::string& state_file = "") {
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + ZQ_VIRTUAL_HIDRAW,
        "ZQ_VIRTUAL_SCANNER=1",
        sanitizer_options("ASAN_OPTIONS", "verify_asan_link_order=0"),
    };
    if (!state_file.empty()) env.push_back("ZQ_VIRTUAL_SCANNER_STATE=" + state_file);
    return env;
}

class launcher : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zq_launcher_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(launcher, saved_settings_survive_a_replug_and_unsaved_ones_do_not) {
    child_process probe({ZQ_HIDPOS_PROBE, "replug"}, preload_env());
    EXPECT_EQ(probe.read_all(), "state 1\nstate 0\nstate 1\ntrigger 2 light 0\nstate 0\n");
    EXPECT_EQ(probe.wait(), 0);
}

TEST_F(launcher, saved_settings_outlast_the_process_in_the_state_file) {
    const std::string state = (dir_ / "hidpos.state").string();
    {
        child_process probe({ZQ_HIDPOS_PROBE, "replug"}, preload_env(state));
        EXPECT_NE(probe.read_all().find("trigger 2 light 0\n"), std::string::npos);
        EXPECT_EQ(probe.wait(), 0);
    }
    child_process probe({ZQ_HIDPOS_PROBE, "get"}, preload_env(state));
    EXPECT_EQ(probe.read_all(), "state 1\ntrigger 2 light 0\nstate 0\n");
    EXPECT_EQ(probe.wait(), 0);
}

#if defined(ZQ_LAUNCHER_TESTS)
struct wrapper_case {
    const char* name;
    std::vector<std::string> wrapper;  // put between the launcher and the probe
};

void PrintTo(const wrapper_case& c, std::ostream* os) {
    *os << c.name;
}

class launcher_wrappers : public launcher, public ::testing::WithParamInterface<wrapper_case> {};

TEST_P(launcher_wrappers, the_application_finds_the_scanner_through_the_wrapper) {
    const auto& wrapper = GetParam().wrapper;
    if (!wrapper.empty() && wrapper[0].front() == '/' && !fs::exists(wrapper[0])) {
        GTEST_SKIP() << wrapper[0] << " is not installed";
    }
    std::vector<std::string> args = {"/bin/sh", ZQ_LAUNCHER};
    for (const auto& w : wrapper) {
        args.push_back(w == "SCRIPT" ? (dir_ / "wrapper.sh").string() : w);
    }
    args.insert(args.end(), {ZQ_HIDPOS_PROBE, "scan"});
    // A shell script that runs its arguments as a child process and passes its status on.
    const fs::path script = dir_ / "wrapper.sh";
    std::ofstream(script) << "#!/bin/sh\n\"$@\"\nstatus=$?\nexit $status\n";
    fs::permissions(script, fs::perms::owner_all);

    child_process run(args, {"ZQ_VIRTUAL_HIDRAW_LIB=" + std::string(ZQ_VIRTUAL_HIDRAW)}, true);
    std::string first;
    ASSERT_TRUE(run.read_line(first));
    EXPECT_EQ(first.rfind("virtual scanner 9901:0305 on /dev/hidraw0 for ", 0), 0u) << first;
    EXPECT_EQ(run.read_all(), "state 1\nbarcode 3 ABC\nstate 0\n");
    EXPECT_EQ(run.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    wrappers, launcher_wrappers,
    ::testing::Values(wrapper_case{"none", {}}, wrapper_case{"env", {"/usr/bin/env", "ZQ_X=1"}},
                      // sh runs the program as a child: "; exit" keeps it from exec'ing.
                      wrapper_case{"sh_c", {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"}},
                      wrapper_case{"script", {"SCRIPT"}},
                      wrapper_case{"strace", {"/usr/bin/strace", "-f", "-o", "/dev/null"}},
                      wrapper_case{"env_then_script", {"/usr/bin/env", "SCRIPT"}}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace zq::test
