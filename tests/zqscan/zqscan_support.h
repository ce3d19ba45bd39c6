// SPDX-License-Identifier: MIT
// What the zqscan tests share: running zqscan to its end, the virtual scanners' programs
// and environments, and a fixture with a directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace zq::test {

namespace fs = std::filesystem;

inline constexpr int k_usage = 2;
inline constexpr int k_no_scanner = 3;
inline constexpr int k_command_failed = 4;
inline constexpr int k_timed_out = 5;

struct run_result {
    int code;
    std::string out;
};

// Runs zqscan to its end; standard error is read along with standard output unless the
// test parses standard output alone.
inline run_result zqscan(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}, bool with_stderr = true) {
    std::vector<std::string> argv = {ZQSCAN};
    argv.insert(argv.end(), args.begin(), args.end());
    child_process p(argv, env, with_stderr);
    run_result r;
    r.out = p.read_all();
    r.code = p.wait();
    return r;
}

inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool plain_ascii(const std::string& s) {
    for (const char c : s) {
        if (c != '\n' &&
            (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E))
            return false;
    }
    return true;
}

// The environment of a program that gets the virtual HID-POS scanner on /dev/hidraw0
// (`scanner` false: the virtual hidraw layer without a scanner).
inline std::vector<std::string> hidpos_env(const std::string& state_file, bool scanner = true) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + ZQ_VIRTUAL_HIDRAW,
        std::string("ZQ_VIRTUAL_SCANNER=") + (scanner ? "1" : "0"),
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0",
    };
    if (!state_file.empty()) env.push_back("ZQ_VIRTUAL_SCANNER_STATE=" + state_file);
    return env;
}

// zq_virtual_scanner --pty with `options`, and the path it prints.
class serial_scanner {
  public:
    explicit serial_scanner(std::vector<std::string> options, bool quiet = true) {
        std::vector<std::string> argv = {ZQ_VIRTUAL_SCANNER_PROGRAM, "--pty", "--interval", "0"};
        if (quiet) argv.push_back("--quiet");
        program_ =
            std::make_unique<child_process>(argv + options, std::vector<std::string>{}, !quiet);
        EXPECT_TRUE(program_->read_line(path_));
        EXPECT_EQ(path_.rfind("/dev/pts/", 0), 0u) << path_;
    }
    ~serial_scanner() {
        program_->signal(SIGTERM);
        EXPECT_EQ(program_->wait(), 0);
    }
    child_process& program() { return *program_; }
    const std::string& path() const { return path_; }

  private:
    std::unique_ptr<child_process> program_;
    std::string path_;
};

class zqscan_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zqscan_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string state_file() const { return (dir_ / "hidpos.state").string(); }
    fs::path dir_;
};

}  // namespace zq::test
