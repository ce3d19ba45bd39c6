// SPDX-License-Identifier: MIT
// The preload object and its launcher, with an unchanged libzq_hidpos application
// (hidpos_probe): through wrappers, and settings across a replug and across runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A state file with a line that is no setting is reported and never overwritten: the
// settings saved meanwhile live as long as the process.
TEST_F(launcher, a_state_file_with_a_bad_line_is_reported_and_left_as_it_is) {
    const std::string state = (dir_ / "hidpos.state").string();
    const std::string text = "numeric 1000 1\nthis is no setting\n";
    std::ofstream(state) << text;
    child_process probe({ZQ_HIDPOS_PROBE, "replug"}, preload_env(state), true);
    const std::string out = probe.read_all();
    EXPECT_EQ(probe.wait(), 0) << out;
    EXPECT_NE(out.find(state + ":2: not a setting: this is no setting"), std::string::npos) << out;
    EXPECT_NE(out.find("trigger 2 light 0\n"), std::string::npos) << out;  // kept in the process
    std::ifstream in(state);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, text);
}

#if defined(ZQ_LAUNCHER_TESTS)
struct wrapper_case {
    const char* name;
    std::vector<std::string> wrapper;  // put between the launcher and the probe
};

void PrintTo(const wrapper_case& c, std::ostream* os) {
    *os << c.name;
}

class launcher_wrappers : public launcher, public ::testing::WithParamInterface<wrapper_case> {
  protected:
    // The wrapper's program when it is not installed here.
    std::string missing_wrapper() const {
        const auto& wrapper = GetParam().wrapper;
        if (!wrapper.empty() && wrapper[0].front() == '/' && !fs::exists(wrapper[0]))
            return wrapper[0];
        return {};
    }
    // The launcher running the probe in `mode` through the case's wrapper; SCRIPT stands for
    // a shell script that runs its arguments as a child process and passes its status on.
    std::vector<std::string> wrapped_probe(const char* mode) {
        const fs::path script = dir_ / "wrapper.sh";
        std::ofstream(script) << "#!/bin/sh\n\"$@\"\nstatus=$?\nexit $status\n";
        fs::permissions(script, fs::perms::owner_all);
        std::vector<std::string> args = {"/bin/sh", ZQ_LAUNCHER};
        for (const auto& w : GetParam().wrapper)
            args.push_back(w == "SCRIPT" ? script.string() : w);
        args.insert(args.end(), {ZQ_HIDPOS_PROBE, mode});
        return args;
    }
};

TEST_P(launcher_wrappers, the_application_finds_the_scanner_through_the_wrapper) {
    if (const auto missing = missing_wrapper(); !missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    child_process run(wrapped_probe("scan"),
                      {"ZQ_VIRTUAL_HIDRAW_LIB=" + std::string(ZQ_VIRTUAL_HIDRAW)}, true);
    std::string first, holder;
    ASSERT_TRUE(run.read_line(first));
    EXPECT_EQ(first.rfind("virtual scanner 9901:0305 on /dev/hidraw0 for ", 0), 0u) << first;
    ASSERT_TRUE(run.read_line(holder));
    EXPECT_NE(holder.find("the virtual scanner lives in pid "), std::string::npos) << holder;
    EXPECT_EQ(run.read_all(), "state 1\nbarcode 3 ABC\nstate 0\n");
    EXPECT_EQ(run.wait(), 0);
}

// The pid the launcher's tree prints is the one whose signals unplug and plug the scanner,
// also when a wrapper runs the application as its child.
TEST_P(launcher_wrappers, the_printed_pid_is_the_process_that_holds_the_scanner) {
    if (const auto missing = missing_wrapper(); !missing.empty())
        GTEST_SKIP() << missing << " is not installed";
    child_process run(wrapped_probe("wait_replug"),
                      {"ZQ_VIRTUAL_HIDRAW_LIB=" + std::string(ZQ_VIRTUAL_HIDRAW)}, true);
    const std::string told = run.read_until("plugs it in again\n");
    const std::string marker = "the virtual scanner lives in pid ";
    const size_t at = told.find(marker);
    ASSERT_NE(at, std::string::npos) << told;
    const pid_t holder = static_cast<pid_t>(std::stol(told.substr(at + marker.size())));
    EXPECT_NE(told.find("(zq_hidpos_prob"), std::string::npos) << told;
    std::string line;
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "state 1");
    ASSERT_EQ(kill(holder, SIGUSR1), 0);
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "state 0");
    ASSERT_EQ(kill(holder, SIGUSR2), 0);
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "state 1");
    EXPECT_EQ(run.wait(), 0);
}

// With a control FIFO the scanner is unplugged and plugged through it, and the
// application's own SIGUSR1 handler stays in place.
TEST_F(launcher, a_control_fifo_drives_the_scanner_and_leaves_the_signals_alone) {
    const std::string control = (dir_ / "control").string();
    child_process run({"/bin/sh", ZQ_LAUNCHER, "/bin/sh", "-c", "\"$0\" \"$@\"; exit $?",
                       ZQ_HIDPOS_PROBE, "own_signal"},
                      {"ZQ_VIRTUAL_HIDRAW_LIB=" + std::string(ZQ_VIRTUAL_HIDRAW),
                       "ZQ_VIRTUAL_SCANNER_CONTROL=" + control},
                      true);
    const std::string told = run.read_until("own SIGUSR1 ");
    EXPECT_NE(told.find("echo unplug > " + control + " unplugs it"), std::string::npos) << told;
    EXPECT_NE(told.find("state 1\n"), std::string::npos) << told;
    std::string line;
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "1");  // the probe's own handler ran
    ASSERT_TRUE(fs::is_fifo(control));
    // Written in two pieces, with blanks and a line that is no command between them.
    std::ofstream(control) << "  unplug \nnonsense\n";
    ASSERT_TRUE(run.read_line(line));
    EXPECT_EQ(line, "state 0");
    std::ofstream(control) << "plug\n";
    const std::string rest = run.read_all();
    EXPECT_NE(rest.find("\"nonsense\" is neither"), std::string::npos) << rest;
    EXPECT_NE(rest.find("state 1\n"), std::string::npos) << rest;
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
