// SPDX-License-Identifier: MIT
// The programs in examples/, as an application developer gets them: the build is
// installed into a fresh prefix, the examples are built against it with CMake, and each
// runs against the virtual scanner the tree brings along.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace zq::test {
namespace {

namespace fs = std::filesystem;

// Installs the build into a temporary prefix, builds the example programs against it once for the
// whole suite, then runs them as child processes and checks the lines they print and their exit
// status. The suite's set-up keeps its outcome in two static members, and each test's own set-up
// checks it before a program is started. A serial scanner is started before its example, because
// its first output line is the path the example has to open; USB examples run through a launcher
// script instead. Scanners repeat their barcode while decoding, so the tests skip or count such
// lines rather than expect a fixed sequence. Paths and flags reach the shell in single quotes, so
// they must not contain one.
std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// Appends `options` to the sanitizer options variable `name` of the test's environment.
std::string sanitizer_options(const char* name, const std::string& options) {
    // A value already in the environment is kept in front: "a=1" becomes "NAME=a=1:" and then the
    // options. With the variable unset there is no colon.
    const char* current = std::getenv(name);
    return std::string(name) + "=" + (current != nullptr ? std::string(current) + ":" : "") +
           options;
}

class examples : public ::testing::Test {
  protected:
    // Runs once before the first test, since installing and building for every test would repeat
    // the same slow work. A failure is only recorded in ok_ here; SetUp turns it into a failure of
    // each test.
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directories.
        root_ =
            new fs::path(fs::temp_directory_path() / ("zq_examples_" + std::to_string(getpid())));
        fs::create_directories(*root_);
        const std::string prefix = (*root_ / "zq").string();
        const std::string build = (*root_ / "build").string();
        const std::string flags = ZQ_SANITIZE_FLAGS;
        // A C program linked against a sanitized C++ library needs the sanitizers' C++
        // runtime too: the C++ driver links it.
        const std::string c_link =
            flags.empty() ? std::string()
                          : " -DCMAKE_C_LINK_EXECUTABLE=" +
                                quoted(std::string(ZQ_CXX) +
                                       " <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> <OBJECTS>"
                                       " -o <TARGET> <LINK_LIBRARIES>");
        // Each command starts the log afresh. As the chain below stops at the first failure, the
        // log then holds the output of the command that failed.
        const std::string quiet = " >" + quoted((*root_ / "log").string()) + " 2>&1";
        // Install, configure and build depend on each other in this order, and && skips the rest
        // after a non-zero status. The examples get the compilers and sanitizer flags named by the
        // build's macros, so that they match the installed libraries.
        ok_ = std::system((quoted(ZQ_CMAKE) + " --install " + quoted(ZQ_BUILD_DIR) + " --prefix " +
                           quoted(prefix) + quiet)
                              .c_str()) == 0 &&
              std::system((quoted(ZQ_CMAKE) + " -S " + quoted(ZQ_EXAMPLES_DIR) + " -B " +
                           quoted(build) + " -DCMAKE_PREFIX_PATH=" + quoted(prefix) +
                           " -DCMAKE_C_COMPILER=" + quoted(ZQ_CC) + " -DCMAKE_CXX_COMPILER=" +
                           quoted(ZQ_CXX) + " -DCMAKE_C_FLAGS=" + quoted(flags) +
                           " -DCMAKE_CXX_FLAGS=" + quoted(flags) +
                           " -DCMAKE_EXE_LINKER_FLAGS=" + quoted(flags) + c_link + quiet)
                              .c_str()) == 0 &&
              std::system((quoted(ZQ_CMAKE) + " --build " + quoted(build) + quiet).c_str()) == 0;
    }
    static void TearDownTestSuite() {
        if (ok_) fs::remove_all(*root_);  // else kept for its log
        delete root_;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test tries to run
        // a program that was not built.
        ASSERT_TRUE(ok_) << "installing the tree or building the examples failed; see "
                         << (*root_ / "log");
    }
    static std::string tree(const std::string& path) { return (*root_ / "zq" / path).string(); }
    static std::string example(const std::string& name) {
        return (*root_ / "build" / name).string();
    }
    static std::vector<std::string> env() {
        // The examples load sanitized libraries in ways that can fail ASan's check that its
        // runtime comes first, so that check is turned off for the child processes.
        return {sanitizer_options("ASAN_OPTIONS", "verify_asan_link_order=0")};
    }
    // The next line that is not a barcode, or the expected barcode: barcodes keep coming
    // while decoding is on.
    static void expect_line(child_process& p, const std::string& expected) {
        std::string line;
        // With "done" expected, the lines "barcode type 3: ABC" and "done" pass: the first is
        // skipped, the second compared. Any other line ends the loop and fails the comparison.
        // Lines that begin with "scanner 1 barcode" are not skipped, so the tests with numbered
        // scanners read in loops of their own.
        do {
            ASSERT_TRUE(p.read_line(line)) << "no line " << expected;
        } while (line != expected && line.rfind("barcode ", 0) == 0);
        EXPECT_EQ(line, expected);
    }

    // Made in SetUpTestSuite and deleted in TearDownTestSuite; static because every test gets a
    // new fixture object but shares the one build.
    static fs::path* root_;
    // Stays false until all three commands have returned 0.
    static bool ok_;
};

fs::path* examples::root_ = nullptr;
bool examples::ok_ = false;

TEST_F(examples, hidpos_scan_prints_barcodes_sets_a_setting_and_follows_a_replug) {
    child_process p(
        {"/bin/sh", tree("bin/zq_run_with_virtual_scanner"), example("hidpos_scan"), "0", "2"},
        env());
    std::string line;
    ASSERT_TRUE(p.read_line(line));
    // rfind with position 0 tests for a prefix, so the text after the bracket may vary.
    EXPECT_EQ(line.rfind("libzq_hidpos 1.0.3[", 0), 0u) << line;
    expect_line(p, "scanner connected");
    expect_line(p, "trigger mode: 0");
    expect_line(p, "trigger mode set to 2 (saved)");
    expect_line(p, "barcode type 3: ABC");

    // The launcher's shell became the example, so its pid is the example's.
    p.signal(SIGUSR1);
    // Waiting for this line before the next signal keeps the unplug and the replug apart; sent
    // together, they could be handled in either order.
    expect_line(p, "scanner unplugged");
    p.signal(SIGUSR2);
    expect_line(p, "scanner connected");
    expect_line(p, "barcode type 3: ABC");

    // Ending while connected also reports the scanner as unplugged, so that line comes before
    // "done".
    p.signal(SIGINT);
    expect_line(p, "scanner unplugged");
    expect_line(p, "done");
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(examples, uart_scan_prints_barcodes_and_sets_a_setting_on_the_virtual_serial_scanner) {
    child_process scanner({tree("bin/zq_virtual_scanner"), "--pty", "--quiet", "--interval", "200"},
                          env());
    std::string path;
    // The path exists only once the scanner has opened its terminal, so this read also makes the
    // example wait for it.
    ASSERT_TRUE(scanner.read_line(path));
    child_process p({example("uart_scan"), path, "0", "2"}, env());
    std::string line;
    ASSERT_TRUE(p.read_line(line));
    EXPECT_EQ(line.rfind("libzq_uart 1.0.5[", 0), 0u) << line;
    expect_line(p, "port open");
    expect_line(p, "trigger mode: 0");
    expect_line(p, "trigger mode set to 2 (saved)");
    expect_line(p, "barcode type 3: ABC");
    // The typed line comes back as a barcode without its newline. The scanner's own ABC barcodes
    // may arrive before it, and expect_line skips them.
    scanner.send("typed on the scanner\n");
    expect_line(p, "barcode type 3: typed on the scanner");

    p.signal(SIGINT);
    expect_line(p, "port closed");
    expect_line(p, "done");
    EXPECT_EQ(p.wait(), 0);
    // The scanner is stopped only after the example has closed the port and exited, so the example
    // never sees its line go away.
    scanner.signal(SIGTERM);
    EXPECT_EQ(scanner.wait(), 0);
}

TEST_F(examples, device_scan_prints_the_barcodes_of_two_serial_scanners_each_with_its_number) {
    child_process first({tree("bin/zq_virtual_scanner"), "--pty", "--quiet", "--interval", "200",
                         "--barcode", "FIRST"},
                        env());
    child_process second({tree("bin/zq_virtual_scanner"), "--pty", "--quiet", "--interval", "200",
                          "--barcode", "SECOND"},
                         env());
    std::string path1, path2;
    ASSERT_TRUE(first.read_line(path1));
    ASSERT_TRUE(second.read_line(path2));
    child_process p({example("device_scan"), path1, path2}, env());
    bool seen[2] = {false, false};
    bool trigger_set[2] = {false, false};
    std::string line;
    // The flags are tested before the read, so once both barcodes are in, the loop does not wait
    // for another line. The trigger mode lines are collected on the way and must therefore come
    // before the later of the two barcodes. If the output ends early, the loop ends too and the
    // checks below fail.
    while (!(seen[0] && seen[1]) && p.read_line(line)) {
        if (line == "scanner 1 barcode type 3: FIRST") seen[0] = true;
        if (line == "scanner 2 barcode type 3: SECOND") seen[1] = true;
        if (line == "scanner 1 trigger mode 1") trigger_set[0] = true;
        if (line == "scanner 2 trigger mode 2") trigger_set[1] = true;
        EXPECT_NE(line, "scanner 1 barcode type 3: SECOND");
        EXPECT_NE(line, "scanner 2 barcode type 3: FIRST");
    }
    EXPECT_TRUE(seen[0] && seen[1]);
    EXPECT_TRUE(trigger_set[0] && trigger_set[1]);
    p.signal(SIGINT);
    // Barcodes printed before the signal took effect may still be waiting to be read, so
    // everything up to "done" is passed over.
    do {
        ASSERT_TRUE(p.read_line(line));
    } while (line != "done");
    EXPECT_EQ(p.wait(), 0);
    for (child_process* scanner : {&first, &second}) {
        scanner->signal(SIGTERM);
        EXPECT_EQ(scanner->wait(), 0);
    }
}

// poll_scan and glib_scan: a driven context on one thread, from a poll() loop and from a
// GLib main loop. Two scanners send their own barcode while decoding is on (so the
// submitted decode start took effect) and the barcodes typed on them: each comes once,
// with its scanner's number. Each example ends when its standard input ends, at its time
// limit, or on SIGINT, and closes both handles.
TEST_F(examples, driven_examples_print_each_barcode_of_two_scanners_once_with_its_number) {
    std::vector<std::string> programs = {"poll_scan"};
    // glib_scan is run only where the build says that the GLib examples are enabled.
    if (ZQ_EXAMPLES_GLIB) programs.push_back("glib_scan");
    const std::vector<std::string> typed[2] = {{"one-1", "one-2", "one-3"},
                                               {"two-1", "two-2", "two-3"}};
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        ASSERT_TRUE(fs::exists(example(program))) << example(program) << " was not built";
        // New scanners, not decoding until the example starts them.
        child_process first({tree("bin/zq_virtual_scanner"), "--pty", "--quiet", "--interval",
                             "200", "--barcode", "FIRST"},
                            env());
        child_process second({tree("bin/zq_virtual_scanner"), "--pty", "--quiet", "--interval",
                              "200", "--barcode", "SECOND"},
                             env());
        std::string path1, path2;
        ASSERT_TRUE(first.read_line(path1));
        ASSERT_TRUE(second.read_line(path2));
        // The order of the paths gives the numbers: the scanner at path1 is scanner 1.
        child_process p({example(program), path1, path2}, env());
        // Both connected, decoding, and sending their own barcodes.
        std::map<std::string, int> seen;
        const auto barcode = [](int scanner, const std::string& data) {
            return "scanner " + std::to_string(scanner) + " barcode type 3: " + data;
        };
        // These lines may come in any order, since the two scanners run independently; only their
        // presence is awaited.
        const std::vector<std::string> started = {"scanner 1 connected", "scanner 2 connected",
                                                  "scanner 1 decoding",  "scanner 2 decoding",
                                                  barcode(1, "FIRST"),   barcode(2, "SECOND")};
        // count leaves the map unchanged, whereas seen[l] would add an entry for each line not yet
        // printed.
        const auto all_seen = [&](const std::vector<std::string>& lines) {
            return std::all_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return seen.count(l) != 0; });
        };
        std::string line;
        while (!all_seen(started) && p.read_line(line)) ++seen[line];
        ASSERT_TRUE(all_seen(started));
        // Sent only after both scanners are decoding, since a barcode typed earlier could be lost
        // or come before the example listens.
        first.send("one-1\none-2\none-3\n");
        second.send("two-1\ntwo-2\ntwo-3\n");
        std::vector<std::string> typed_lines;
        for (int s = 0; s < 2; ++s)
            for (const std::string& data : typed[s]) typed_lines.push_back(barcode(s + 1, data));
        while (!all_seen(typed_lines) && p.read_line(line)) ++seen[line];
        // Ended by the end of its input: what it printed until then, then "done".
        p.close_input();
        std::string last;
        // Counting goes on to the end of the output, so a barcode printed a second time late on is
        // still noticed.
        while (p.read_line(line)) {
            ++seen[line];
            last = line;
        }
        EXPECT_EQ(last, "done");
        EXPECT_EQ(p.wait(), 0);
        for (int s = 0; s < 2; ++s) {
            for (const std::string& data : typed[s]) {
                // Scanner s + 1 must have printed its text exactly once, and 2 - s is the other
                // scanner: for s = 0 these are 1 and 2, for s = 1 they are 2 and 1. A line that
                // never came reads as 0 from the map.
                EXPECT_EQ(seen[barcode(s + 1, data)], 1) << barcode(s + 1, data);
                EXPECT_EQ(seen[barcode(2 - s, data)], 0) << barcode(2 - s, data);
            }
        }
        EXPECT_EQ(seen[barcode(1, "SECOND")] + seen[barcode(2, "FIRST")], 0);
        for (const char* once :
             {"scanner 1 connected", "scanner 2 connected", "scanner 1 decoding",
              "scanner 2 decoding", "scanner 1 disconnected", "scanner 2 disconnected"}) {
            EXPECT_EQ(seen[once], 1) << once;
        }

        // At its time limit, and on SIGINT, with its input still open.
        child_process timed({example(program), "-t", "0.5", path1, path2}, env());
        std::string out = timed.read_all();
        EXPECT_NE(out.find("scanner 2 connected\n"), std::string::npos) << out;
        // "done\n" is five characters long. The min keeps the start position from wrapping below
        // zero when the output is shorter, which would make substr throw instead of failing the
        // check.
        EXPECT_EQ(out.substr(out.size() - std::min<size_t>(out.size(), 5)), "done\n") << out;
        EXPECT_EQ(timed.wait(), 0);
        child_process interrupted({example(program), path1, path2}, env());
        // Running its loop: a decode start has completed.
        do {
            ASSERT_TRUE(interrupted.read_line(line));
        } while (line.find(" decoding") == std::string::npos);
        // A signal sent before the program has set up its handling could end it without the
        // closing lines, hence the wait for a decoding line above.
        interrupted.signal(SIGINT);
        // Holds only what follows the lines already read, which is where the disconnect lines
        // belong.
        out = interrupted.read_all();
        EXPECT_NE(out.find("scanner 1 disconnected\n"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - std::min<size_t>(out.size(), 5)), "done\n") << out;
        EXPECT_EQ(interrupted.wait(), 0);
        for (child_process* scanner : {&first, &second}) {
            scanner->signal(SIGTERM);
            EXPECT_EQ(scanner->wait(), 0);
        }
    }
}

TEST_F(examples, both_scan_uses_both_libraries_loaded_with_rtld_local) {
    child_process scanner({tree("bin/zq_virtual_scanner"), "--pty", "--quiet", "--interval", "200"},
                          env());
    std::string path;
    ASSERT_TRUE(scanner.read_line(path));
    // The launcher provides the USB scanner, while the serial scanner is the separate process
    // whose path is passed on.
    child_process p(
        {"/bin/sh", tree("bin/zq_run_with_virtual_scanner"), example("both_scan"), path}, env());
    std::string line;
    ASSERT_TRUE(p.read_line(line));
    EXPECT_EQ(line.rfind("libzq_hidpos 1.0.3[", 0), 0u) << line;
    ASSERT_TRUE(p.read_line(line));
    EXPECT_EQ(line.rfind("libzq_uart 1.0.5[", 0), 0u) << line;
    expect_line(p, "serial port open");
    std::string barcode;
    // The two libraries deliver independently, so any number of USB barcodes may come before the
    // first serial one.
    do {
        ASSERT_TRUE(p.read_line(barcode));
    } while (barcode.rfind("usb barcode ", 0) == 0);
    EXPECT_EQ(barcode, "serial barcode type 3: ABC");
    // Barcodes of both kinds may still follow. The program is sent no signal here, so it has to
    // reach "done" and exit by itself.
    do {
        ASSERT_TRUE(p.read_line(line));
    } while (line.rfind("usb barcode ", 0) == 0 || line.rfind("serial barcode ", 0) == 0);
    EXPECT_EQ(line, "done");
    EXPECT_EQ(p.wait(), 0);
    scanner.signal(SIGTERM);
    EXPECT_EQ(scanner.wait(), 0);
}

}  // namespace
}  // namespace zq::test
