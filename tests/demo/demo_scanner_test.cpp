// SPDX-License-Identifier: MIT
// zq_windows_hidpos with the real libzq_hidpos, run from its directory in the build tree
// against the virtual scanner on a virtual /dev/hidraw0 (the zq_virtual_hidraw preload).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "demo_process.h"
#include "demo_texts.h"
#include "virtual_scanner.h"
#include "zq_hidpos.h"

namespace zq::demo_test {
namespace {

const std::string k_connected = "scanner usb hidpos state:1\r\n";
const std::string k_disconnected = "scanner usb hidpos state:0\r\n";
const std::string k_scan_time_prompt = "Please enter the duration of a single scan(0-65536)\r\n";
const std::string k_volume_prompt = "Please enter the volume level of the prompt tone(0-100):\r\n";
const std::string k_gap_prompt =
    "Please enter the time between heartbeat intervals(0-2147483648):\r\n";
const std::string k_wait_ack_prompt =
    "Please enter the time for the heartbeat to wait for a response(0-2147483648):\r\n";
const std::string k_beep_prompt = "Please enter the beep type(0-20):\r\n";
const std::string k_short_line = "Cmd Length Is No Enough\r\n";

// The banner with the version the library itself reports.
std::string banner() {
    char version[64] = {};
    zq_scanner_get_version(version, sizeof version);
    return std::string("windows zq usb hidpos demo ver:") + version + "\r\n";
}

// Appends `options` to the sanitizer options variable `name` of the test's environment.
std::string sanitizer_options(const char* name, const std::string& options) {
    const char* current = std::getenv(name);
    return std::string(name) + "=" + (current != nullptr ? std::string(current) + ":" : "") +
           options;
}

// The demo under the preload, with or without the virtual scanner attached at start.
// In sanitizer builds the preloaded object comes before the runtime in the load order,
// which a dynamically linked ASan runtime would otherwise refuse.
std::vector<std::string> virtual_env(bool scanner_attached) {
    return {
        std::string("LD_PRELOAD=") + ZQ_VIRTUAL_HIDRAW,
        std::string("ZQ_VIRTUAL_SCANNER=") + (scanner_attached ? "1" : "0"),
        sanitizer_options("ASAN_OPTIONS", "verify_asan_link_order=0"),
    };
}

// A data value as the virtual scanner holds it by default.
std::string default_data(uint16_t id) {
    vs::virtual_scanner scanner([](const uint8_t*, size_t) {});
    const vs::bytes value = scanner.data(id);
    return std::string(value.begin(), value.end());
}

// Starts the demo with the scanner attached and reads the start-up output.
void start_attached(demo_process& demo) {
    const std::string start_up = banner() + k_connected + k_short_menu;
    ASSERT_EQ(demo.read(start_up.size()), start_up);
}

TEST(demo_scanner, start_up_with_the_scanner_attached_reports_it_before_the_menu) {
    demo_process demo(ZQ_DEMO_BINARY, ZQ_DEMO_RUN_DIR, virtual_env(true));
    start_attached(demo);
    // The full menu under each of its keys; the end of input quits.
    run_steps(demo, {{"?", k_full_menu}, {"m\n", k_full_menu}, {"M", k_full_menu}});
    demo.close_input();
    EXPECT_EQ(demo.read_all(), "quit\r\n");
    EXPECT_EQ(demo.wait(), 0);
}

TEST(demo_scanner, start_up_without_a_scanner_shows_the_menu_and_queries_fail) {
    demo_process demo(ZQ_DEMO_BINARY, ZQ_DEMO_RUN_DIR, virtual_env(false));
    run_steps(demo, {
                        {"", banner() + k_short_menu},
                        {"g\n", "zq_scanner_get_trigger_mode:-1\r\n"},
                        {"a\n", "zq_scanner_decode_start fail!!!\r\n"},
                        {"q", "quit\r\n"},
                    });
    EXPECT_EQ(demo.read_all(), "");
    EXPECT_EQ(demo.wait(), 0);
}

TEST(demo_scanner, every_kind_of_row_round_trips_through_the_scanner) {
    demo_process demo(ZQ_DEMO_BINARY, ZQ_DEMO_RUN_DIR, virtual_env(true));
    start_attached(demo);
    const std::string letters = "ABCDEFGHIJKLMNOP";
    std::string letters_hex;
    std::string letters_dump;
    for (const char c : letters) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(c));
        letters_hex += pair;
        letters_dump += std::string(pair) + " ";
    }
    run_steps(
        demo,
        {
            // Prefix and suffix queries before any text was set pass capacity 0.
            {"p\n", "zq_scanner_get_prefix_length:-1\r\n"},
            {"u\n", "zq_scanner_get_suffix_length:-1\r\n"},
            // Two-digit sets and their queries; letters work in both cases.
            {"f21\n", "2,1\r\n"},
            {"g\n", "zq_scanner_get_trigger_mode:2\r\n"},
            {"H20\n", "2,0\r\n"},
            {"i\n", "zq_scanner_get_light_state:2\r\n"},
            {"j11\n", "1,1\r\n"},
            {"K\n", "zq_scanner_get_focus_state:1\r\n"},
            {"l10\n", "1,0\r\n"},
            {"n\n", "zq_scanner_get_prefix_function_state:1\r\n"},
            {"r11\n", "1,1\r\n"},
            {"s\n", "zq_scanner_get_suffix_function_state:1\r\n"},
            {"z20\n", "2,0\r\n"},
            {"0\n", "zq_scanner_get_heartbreat_type:2\r\n"},
            {"711\n", "1,1\r\n"},
            // The line break taken as the value digit: 10 - 48 wraps to 218.
            {"f\n0", "218,0\r\n"},
            {"g\n", "zq_scanner_get_trigger_mode:218\r\n"},
            // Number sets: the number, then (after any blanks and line breaks) the save digit.
            {"v100\n1", k_scan_time_prompt + "100,1\r\n"},
            {"w\n", "zq_scanner_get_once_scan_time:100\r\n"},
            {"v40000\n \n0", k_scan_time_prompt + "40000,0\r\n"},
            {"w\n", "zq_scanner_get_once_scan_time:40000\r\n"},
            {"x50\n1", k_volume_prompt + "50,1\r\n"},
            {"y\n", "zq_scanner_get_beep_volume:50\r\n"},
            {"x-1\n1", k_volume_prompt + "255,1\r\n" + "zq_scanner_set_beep_volume fail!!!\r\n"},
            {"y\n", "zq_scanner_get_beep_volume:50\r\n"},
            {"13000\n1", k_gap_prompt + "3000,1\r\n"},
            {"2\n", "zq_scanner_get_heartbeat_gap_time:3000\r\n"},
            {"3500\n0", k_wait_ack_prompt + "500,0\r\n"},
            {"4\n", "zq_scanner_get_heartbeat_wait_ack_time:500\r\n"},
            // Save digit only: the text is ABC or CBA, and the queries pass its length.
            {"o1", ""},
            {"p\n", "zq_scanner_get_prefix_length:3\r\n"},
            {"T0", ""},
            {"u\n", "zq_scanner_get_suffix_length:3\r\n"},
            // Queries and actions without input.
            {"5\n", "zq_scanner_reset:0\r\n"},
            {"d\n", default_data(vs::wire::version_info_id) + "\r\n"},
            {"E\n", default_data(vs::wire::product_info_id) + "\r\n"},
            {"61\n", "1\r\n"},
            {"85\n", k_beep_prompt},
            // Keys without a row are ignored.
            {"9 ~\t\n", ""},
            // Raw set and get: the menu's example, numeric 10 15 = 1, read back least
            // significant byte first.
            {"#1015010101\n", ""},
            {"*1015\n", "STRING:\r\n\x01\r\n-------------------------\r\nHEX:\r\n01 00 00 00 \r\n"},
            // A data parameter of 16 bytes: one full line of hex, then the closing break.
            {"#0810" + letters_hex + "0101\n", ""},
            {"*0810\n", "STRING:\r\n" + letters + "\r\n-------------------------\r\nHEX:\r\n" +
                            letters_dump + "\r\n\r\n"},
            // A pair that is not two hexadecimal digits gives 0 and leaves its neighbours
            // alone: no blank is skipped, no sign taken.
            {"#0810"
             "41"
             "  "
             "42"
             "0101\n",
             ""},
            {"*0810\n", "STRING:\r\nA\r\n-------------------------\r\nHEX:\r\n41 00 42 \r\n"},
            {"#0810"
             "41"
             " -"
             "42"
             "1F"
             "0101\n",
             ""},
            {"*0810\n", "STRING:\r\nA\r\n-------------------------\r\nHEX:\r\n41 00 42 1F \r\n"},
            // A pair that begins with a hexadecimal digit reads as "%2x" reads it: the
            // digit alone when the second character is none.
            {"#0810"
             "4"
             "x"
             "-1"
             "0b"
             "0101\n",
             ""},
            {"*0810\n", "STRING:\r\n\x04\r\n-------------------------\r\nHEX:\r\n04 00 0B \r\n"},
            {"#0810"
             "1G"
             "1 "
             "A1"
             "0101\n",
             ""},
            {"*0810\n",
             "STRING:\r\n\x01\x01\xA1\r\n-------------------------\r\nHEX:\r\n01 "
             "01 A1 \r\n"},
            // Lines too short to hold a command.
            {"#101501010\n", k_short_line},
            {"*101\n", k_short_line},
            {"q", "quit\r\n"},
        });
    EXPECT_EQ(demo.read_all(), "");
    EXPECT_EQ(demo.wait(), 0);
}

std::string barcode_line(int counter) {
    char line[64];
    std::snprintf(line, sizeof line, "[%03d][03]len:3,data:ABC\r\n", counter);
    return line;
}

// Reads lines up to `last`; every line before it must be the next barcode, counting on from
// `counter`. Returns how many barcodes came.
int barcodes_before(demo_process& demo, const std::string& last, int counter) {
    for (int count = 0;; ++count) {
        const std::string line = demo.read_until("\r\n");
        if (line == last || line.empty()) {
            EXPECT_EQ(line, last);
            return count;
        }
        EXPECT_EQ(line, barcode_line(counter + count));
    }
}

TEST(demo_scanner, barcodes_print_with_their_count_type_length_and_text) {
    demo_process demo(ZQ_DEMO_BINARY, ZQ_DEMO_RUN_DIR, virtual_env(true));
    start_attached(demo);
    run_steps(demo, {{"a\n", "start\r\n"}});
    EXPECT_EQ(demo.read_until("\r\n"), "[001][03]len:3,data:ABC\r\n");
    // Barcodes already on their way when decoding stops print before "stop".
    demo.send("b\n");
    int counter = 2;
    counter += barcodes_before(demo, "stop\r\n", counter);
    // Decoding without a time limit sends barcodes the same way; the count goes on.
    run_steps(demo, {{"c\n", "no time start\r\n"}});
    EXPECT_EQ(demo.read_until("\r\n"), barcode_line(counter++));
    demo.send("B\n");
    counter += barcodes_before(demo, "stop\r\n", counter);
    demo.send("q");
    barcodes_before(demo, "quit\r\n", counter);
    EXPECT_EQ(demo.wait(), 0);
}

// A person unplugs the virtual scanner with kill -USR1 <pid> and plugs it in again with
// kill -USR2 <pid>. The test addresses the signals to the library's hot-plug thread: a
// sanitizer runtime runs a signal handler only when the receiving thread is in one of its
// interceptors (the hot-plug thread waits in poll), not while it waits inside stdio, as
// the demo's main thread does.
TEST(demo_scanner, unplug_and_replug_print_the_state_lines) {
    demo_process demo(ZQ_DEMO_BINARY, ZQ_DEMO_RUN_DIR, virtual_env(true));
    start_attached(demo);
    ASSERT_TRUE(demo.signal_thread("zq_hotplug", SIGUSR1));
    EXPECT_EQ(demo.read(k_disconnected.size()), k_disconnected);
    run_steps(demo, {{"g\n", "zq_scanner_get_trigger_mode:-1\r\n"}});
    ASSERT_TRUE(demo.signal_thread("zq_hotplug", SIGUSR2));
    EXPECT_EQ(demo.read(k_connected.size()), k_connected);
    run_steps(
        demo,
        {{"f31\n", "3,1\r\n"}, {"g\n", "zq_scanner_get_trigger_mode:3\r\n"}, {"Q", "quit\r\n"}});
    EXPECT_EQ(demo.wait(), 0);
}

}  // namespace
}  // namespace zq::demo_test
