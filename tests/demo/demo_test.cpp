// SPDX-License-Identifier: MIT
// zq_windows_hidpos without a usable library: the library missing from the tree, and a
// stand-in library that has only a few of the entries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "demo_process.h"
#include "demo_texts.h"

namespace zq::demo_test {
namespace {

const std::string k_load_line = "open dll error error code: ";
const std::string k_scan_time_prompt = "Please enter the duration of a single scan(0-65536)\r\n";

// An empty delivered tree: the demo's run directory, with no lib/ three levels up.
class empty_tree {
  public:
    empty_tree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq_demo_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        std::filesystem::create_directories(run_dir());
    }
    ~empty_tree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string run_dir() const { return (root_ / "demo" / "linux" / "x64").string(); }

  private:
    std::filesystem::path root_;
};

// Splits off the first line (with its CR LF) of `text`.
std::string take_line(std::string& text) {
    const auto end = text.find("\r\n");
    const std::size_t size = end == std::string::npos ? text.size() : end + 2;
    std::string line = text.substr(0, size);
    text.erase(0, size);
    return line;
}

TEST(demo_without_library, prints_the_load_failure_and_every_lookup_then_ends_with_code_1) {
    empty_tree tree;
    demo_process demo(ZQ_DEMO_BINARY, tree.run_dir());
    std::string out = demo.read_all();
    EXPECT_EQ(demo.wait(), 1);

    // The loader's own text stands where a platform would give an error number.
    const std::string load = take_line(out);
    ASSERT_EQ(load.rfind(k_load_line, 0), 0u) << load;
    EXPECT_NE(load.find("../../../lib/libzq_hidpos.so"), std::string::npos) << load;
    for (const auto& e : k_entry_lines) {
        EXPECT_EQ(take_line(out), std::string(e.prefix) + "library not loaded\r\n");
    }
    // Start-up goes on; calls through entries that are not bound fail, and the first
    // registration failing ends the demo.
    EXPECT_EQ(out, not_bound("zq_scanner_get_version") + "windows zq usb hidpos demo ver:\r\n" +
                       not_bound("zq_scanner_decode_data_fun_register") +
                       "zq_scanner_decode_data_fun_register fail!!!\r\n");
}

// The entries the stand-in library has.
const std::set<std::string> k_stub_entries = {
    "zq_scanner_init",
    "zq_scanner_get_version",
    "zq_scanner_decode_data_fun_register",
    "zq_scanner_comm_state_fun_register",
    "zq_scanner_decode_start",
    "zq_cmd_get_process",
};

// Reads the start-up output up to the short menu, checking each missing entry's line.
void expect_stub_start_up(demo_process& demo) {
    for (const auto& e : k_entry_lines) {
        if (k_stub_entries.count(e.name) != 0) continue;
        const std::string line = demo.read_until("\r\n");
        EXPECT_EQ(line.rfind(e.prefix, 0), 0u) << line;
        const std::string tail = std::string("undefined symbol: ") + e.name + "\r\n";
        EXPECT_TRUE(line.size() > tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
    }
    const std::string banner = "windows zq usb hidpos demo ver:stub\r\n";
    EXPECT_EQ(demo.read(banner.size()), banner);
}

TEST(demo_with_partial_library, reports_missing_entries_and_refuses_their_keys) {
    demo_process demo(ZQ_DEMO_BINARY, ZQ_STUB_RUN_DIR);
    expect_stub_start_up(demo);
    const std::string long_line(128, '1');
    const std::string longest_line(127, '1');
    run_steps(demo, {
                        {"", k_short_menu},
                        {"a\n", "zq_scanner_decode_start fail!!!\r\n"},
                        {"G\n", not_bound("zq_scanner_get_trigger_mode")},
                        {"f01\n", "0,1\r\n" + not_bound("zq_scanner_set_trigger_mode")},
                        {"v7\n1", k_scan_time_prompt + "7,1\r\n" +
                                      not_bound("zq_scanner_set_once_scan_time")},
                        {"o1", not_bound("zq_scanner_set_prefix")},
                        {"9 ~\t\n", ""},
                        // A raw get answered with no bytes: both blocks empty.
                        {"*0800\n", "STRING:\r\n\r\n-------------------------\r\nHEX:\r\n\r\n"},
                        // Lines of up to 127 characters are raw commands, longer ones are
                        // refused whole, their characters never taken for keys.
                        {"#" + longest_line + "\n", not_bound("zq_cmd_set_process")},
                        {"#" + longest_line + "\r\n", not_bound("zq_cmd_set_process")},
                        {"#" + long_line + "\n", "Cmd Length Is No Enough\r\n"},
                        {"*" + long_line + "\r\n", "Cmd Length Is No Enough\r\n"},
                        {"q", "quit\r\n"},
                    });
    EXPECT_EQ(demo.read_all(), "");
    EXPECT_EQ(demo.wait(), 0);
}

struct start_up_failure {
    const char* name;
    const char* env;
    std::string output;
};
void PrintTo(const start_up_failure& p, std::ostream* os) {
    *os << p.name;
}

class demo_start_up_failure : public testing::TestWithParam<start_up_failure> {};

TEST_P(demo_start_up_failure, prints_its_message_and_ends_with_code_1) {
    demo_process demo(ZQ_DEMO_BINARY, ZQ_STUB_RUN_DIR, {GetParam().env});
    expect_stub_start_up(demo);
    EXPECT_EQ(demo.read(GetParam().output.size()), GetParam().output);
    demo.send("x");  // only the init failure waits for a character
    EXPECT_EQ(demo.read_all(), "");
    EXPECT_EQ(demo.wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    stub, demo_start_up_failure,
    testing::Values(start_up_failure{"decode_register", "ZQ_STUB_DECODE_REGISTER_RESULT=-1",
                                     "zq_scanner_decode_data_fun_register fail!!!\r\n"},
                    start_up_failure{"comm_register", "ZQ_STUB_COMM_REGISTER_RESULT=-1",
                                     "zq_scanner_comm_state_fun_register fail!!!\r\n"},
                    start_up_failure{"init", "ZQ_STUB_INIT_RESULT=-1",
                                     "zq_scanner_init fail!!!\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of input quits as q does. A row still reading its input is dropped unsent; a
// raw command line cut short by the end still counts.
struct end_of_input {
    const char* name;
    std::string keys;
    std::string output;
};
void PrintTo(const end_of_input& p, std::ostream* os) {
    *os << p.name;
}

class demo_end_of_input : public testing::TestWithParam<end_of_input> {};

TEST_P(demo_end_of_input, quits_with_code_0) {
    demo_process demo(ZQ_DEMO_BINARY, ZQ_STUB_RUN_DIR);
    expect_stub_start_up(demo);
    EXPECT_EQ(demo.read(k_short_menu.size()), k_short_menu);
    demo.send(GetParam().keys);
    demo.close_input();
    EXPECT_EQ(demo.read_all(), GetParam().output);
    EXPECT_EQ(demo.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    stub, demo_end_of_input,
    testing::Values(
        end_of_input{"at_a_key", "", "quit\r\n"},
        end_of_input{"before_the_save_digit", "f0", "quit\r\n"},
        end_of_input{"before_the_number", "v", k_scan_time_prompt + "quit\r\n"},
        end_of_input{"before_the_save_digit_of_a_number", "v12", k_scan_time_prompt + "quit\r\n"},
        end_of_input{"before_a_raw_line", "#", "quit\r\n"},
        end_of_input{"in_a_short_raw_line", "#101", "Cmd Length Is No Enough\r\nquit\r\n"},
        end_of_input{"in_a_raw_get_line", "*0800",
                     "STRING:\r\n\r\n-------------------------\r\nHEX:\r\n\r\nquit\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::demo_test
