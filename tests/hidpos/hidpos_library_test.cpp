// SPDX-License-Identifier: MIT
// libzq_hidpos end to end through its public API, on virtual hidraw nodes answered by
// the virtual scanner: connection set-up, hot-plug, decoding, deinit.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callback_log.h"
#include "hid_rig.h"
#include "zq_hal_hid.h"
#include "zq_hidpos.h"

namespace zq::test {
namespace {

using namespace std::chrono_literals;
namespace wire = zq::vs::wire;

const std::vector<uint8_t> k_setup_payload = {0x00, 0x10, 0x38, 0x00, 0x00, 0x00, 0x01,
                                              0x10, 0x23, 0x00, 0x00, 0x00, 0x01};
const std::vector<uint8_t> k_setup_frame = {0x99, 0xDD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x15,
                                            0x00, 0x10, 0x38, 0x00, 0x00, 0x00, 0x01, 0x10,
                                            0x23, 0x00, 0x00, 0x00, 0x01, 0x49};

class hidpos_library : public hidpos_session {
  protected:
    // The set-up frame was the first thing written to the scanner, as one report.
    static void expect_setup_report(const zq::vs::hid_report_link& link) {
        const auto reports = link.reports();
        ASSERT_FALSE(reports.empty());
        zq::vs::hid_report_link::report expected{};
        expected[0] = 0x09;
        expected[1] = static_cast<uint8_t>(k_setup_frame.size());
        std::copy(k_setup_frame.begin(), k_setup_frame.end(), expected.begin() + 2);
        EXPECT_EQ(reports[0], expected);
    }
};

TEST_F(hidpos_library, attached_scanner_gets_the_set_up_before_init_returns) {
    auto& link = plug(0, false);
    ASSERT_EQ(zq_scanner_init(), 0);
    // All of this happened inside zq_scanner_init.
    EXPECT_EQ(log().states(), std::vector<uint8_t>{1});
    expect_setup_report(link);
    const auto frames = link.scanner().frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type, wire::SC_CMD_SET);
    EXPECT_EQ(frames[0].save, 0);
    EXPECT_EQ(frames[0].payload, k_setup_payload);
    EXPECT_EQ(link.scanner().numeric(0x1038), 1u);
    EXPECT_EQ(link.scanner().numeric(0x1023), 1u);
}

TEST_F(hidpos_library, silent_scanner_is_reported_after_the_ack_wait_ends) {
    auto& link = plug(0, false);
    link.scanner().set_ack_mode(zq::vs::ack_mode::silent);
    ASSERT_EQ(zq_scanner_init(), 0);
    EXPECT_EQ(log().states(), std::vector<uint8_t>{1});
    expect_setup_report(link);
}

TEST_F(hidpos_library, commands_work_from_the_connection_callback) {
    // An application that asks the scanner something as soon as it is connected.
    std::vector<int32_t> results;
    log().set_state_action([&](uint8_t state) {
        if (state == 1) results.push_back(zq_scanner_get_trigger_mode());
    });
    auto& link = plug(0, false);
    link.scanner().set_numeric(0x1000, 2);
    ASSERT_EQ(zq_scanner_init(), 0);
    ASSERT_EQ(results, std::vector<int32_t>{2});
}

TEST_F(hidpos_library, plug_unplug_and_replug_after_init) {
    ASSERT_EQ(zq_scanner_init(), 0);
    EXPECT_TRUE(log().states().empty());
    for (int cycle = 1; cycle <= 2; ++cycle) {
        auto& link = plug(2);
        ASSERT_TRUE(log().wait_states(2 * cycle - 1));
        ASSERT_TRUE(sync_hotplug());
        expect_setup_report(link);
        EXPECT_EQ(zq_scanner_decode_start(), 0);
        ASSERT_TRUE(zq::vh::unplug(2));
        ASSERT_TRUE(log().wait_states(2 * cycle));
        ASSERT_TRUE(sync_hotplug());
        session_->release_links();
    }
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0, 1, 0}));
}

TEST_F(hidpos_library, unplug_drops_apartial_frame) {
    ASSERT_EQ(zq_scanner_init(), 0);
    auto& first = plug(1);
    ASSERT_TRUE(log().wait_states(1));
    ASSERT_TRUE(sync_hotplug());  // the plug's messages are not pending any more
    // The head of a barcode frame of 0x30 bytes, then the scanner is gone.
    first.scanner().send_raw({0x99, 0xDD, 0x00, 0x06, 0x00, 0x00, 0x00, 0x30, 0x03, 0x41});
    ASSERT_TRUE(zq::vh::unplug(1));
    ASSERT_TRUE(log().wait_states(2));
    ASSERT_TRUE(sync_hotplug());
    auto& second = plug(1);
    ASSERT_TRUE(log().wait_states(3));
    second.scanner().send_decode(3, "XYZ");
    ASSERT_TRUE(log().wait_decodes(1));
    ASSERT_TRUE(second.scanner().wait_frames(2, k_deadline));  // set-up, then the ACK
    const auto decodes = log().decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0].type, 3);
    EXPECT_EQ(decodes[0].data, std::string("XYZ", 4));
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0, 1}));
}

// A 4 KiB barcode from a scanner that sends one report every 10 ms: the frame keeps
// growing, so it is delivered whole however long it takes.
TEST_F(hidpos_library, long_barcode_in_paced_reports_is_delivered_whole) {
    auto& link = plug(0, false);
    ASSERT_TRUE(session_->init_connected(link));
    std::vector<uint8_t> payload = {3};
    while (payload.size() + 9 < 4096)
        payload.push_back(static_cast<uint8_t>('0' + payload.size() % 64));
    const auto frame = frame_bytes(wire::SC_CMD_DECODE_DATA, payload);
    ASSERT_EQ(frame.size(), 4096u);
    const size_t chunk = zq::vs::hid_report_link::max_input_payload;
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0, k = 0; at < frame.size(); at += chunk, ++k) {
        std::this_thread::sleep_until(start + k * 10ms);
        const size_t end = std::min(frame.size(), at + chunk);
        link.scanner().send_raw(std::vector<uint8_t>(frame.begin() + static_cast<long>(at),
                                                     frame.begin() + static_cast<long>(end)));
    }
    ASSERT_TRUE(log().wait_decodes(1));
    const auto decodes = log().decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0].type, 3);
    EXPECT_EQ(decodes[0].data, std::string(payload.begin() + 1, payload.end()) + '\0');
}

TEST_F(hidpos_library, decode_start_and_barcode_over_reports) {
    auto& link = plug(0, false);
    ASSERT_EQ(zq_scanner_init(), 0);
    link.clear_reports();
    link.scanner().clear_log();
    ASSERT_EQ(zq_scanner_decode_start(), 0);
    EXPECT_TRUE(link.scanner().decoding());
    EXPECT_EQ(report_stream(link.reports()), frame_bytes(wire::SC_CMD_DECODE_START, {}));

    link.set_chunk(5);  // the barcode's frame arrives in several reports
    const std::string barcode = "0123456789-barcode-over-several-reports";
    link.scanner().send_decode(3, barcode);
    ASSERT_TRUE(log().wait_decodes(1));
    const auto decodes = log().decodes();
    EXPECT_EQ(decodes[0].type, 3);
    EXPECT_EQ(decodes[0].length, static_cast<int32_t>(barcode.size()));
    EXPECT_EQ(decodes[0].data, barcode + '\0');
    // The library acknowledged the barcode.
    ASSERT_TRUE(link.scanner().wait_frames(2, k_deadline));
    EXPECT_EQ(link.scanner().frames()[1].type, wire::SC_CMD_ACK);
    ASSERT_EQ(zq_scanner_decode_stop(), 0);
    EXPECT_FALSE(link.scanner().decoding());
}

// The application's callback stalls on the first barcode until the library has stopped
// reading: the callback queue fills, then the reading thread waits for room in it, and the
// reports wait in the node while the scanner goes on sending. Every barcode still arrives
// once and in order.
std::atomic<bool> s_stall_next{false};
std::atomic<bool> s_node_was_full{false};
std::atomic<zq::vs::hid_report_link*> s_burst_link{nullptr};

int32_t stall_until_node_full(uint8_t type, uint8_t* data, int32_t length) {
    if (s_stall_next.exchange(false)) {
        const auto deadline = std::chrono::steady_clock::now() + k_deadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (s_burst_link.load()->node_was_full()) {
                s_node_was_full = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    return callback_log::on_decode(type, data, length);
}

TEST_F(hidpos_library, burst_beyond_what_the_library_holds_loses_nothing) {
    auto& link = plug(0, false);
    s_burst_link = &link;
    s_stall_next = true;
    s_node_was_full = false;
    ASSERT_EQ(zq_scanner_decode_data_fun_register(stall_until_node_full), 0);
    ASSERT_EQ(zq_scanner_init(), 0);
    // 5000 frames of 50 bytes: more than the callback queue, the receive buffer and the
    // node hold together.
    constexpr int k_barcodes = 5000;
    std::vector<std::string> sent;
    for (int i = 0; i < k_barcodes; ++i) {
        sent.push_back("burst-" + std::to_string(100000 + i) + std::string(28, 'x'));
    }
    std::thread scanner([&] {
        for (const auto& barcode : sent) link.scanner().send_decode(3, barcode);
    });
    const bool all = log().wait_decodes(k_barcodes, 60s);
    scanner.join();
    EXPECT_TRUE(s_node_was_full);
    ASSERT_TRUE(all) << log().decodes().size() << " of " << k_barcodes;
    const auto decodes = log().decodes();
    ASSERT_EQ(decodes.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(decodes[i].data, sent[i] + '\0') << "barcode " << i;
    }
    // Every barcode was acknowledged: the set-up, then one ACK each.
    EXPECT_TRUE(link.scanner().wait_frames(1 + k_barcodes, k_deadline));
    // The callback thread may still be returning from the last barcode; a new library
    // state joins it, so the process ends with every thread joined.
    ASSERT_EQ(zq_scanner_deinit(), 0);
    ASSERT_EQ(zq_scanner_init(), 0);
}

TEST_F(hidpos_library, commands_fail_without_scanner) {
    ASSERT_EQ(zq_scanner_init(), 0);
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    EXPECT_EQ(zq_scanner_get_trigger_mode(), -1);
}

TEST_F(hidpos_library, read_error_on_the_node_disconnects_once) {
    auto& link = plug(0, false);
    ASSERT_EQ(zq_scanner_init(), 0);
    (void)link;
    ASSERT_TRUE(zq::vh::hang_up(0));
    ASSERT_TRUE(log().wait_states(2));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(hidpos_library, deinit_while_connected_reports_zero_once) {
    plug(0, false);
    ASSERT_EQ(zq_scanner_init(), 0);
    ASSERT_EQ(zq_scanner_deinit(), 0);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
    ASSERT_EQ(zq_scanner_deinit(), 0);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(hidpos_library, init_deinit_init_cycles) {
    auto& link = plug(0, false);
    std::vector<uint8_t> expected;
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(zq_scanner_init(), 0);
        ASSERT_EQ(zq_scanner_init(), 0);  // a second init changes nothing
        expected.push_back(1);
        EXPECT_EQ(log().states(), expected);
        EXPECT_EQ(zq_scanner_decode_start(), 0);
        EXPECT_EQ(zq::vh::monitor_count(), 1);
        ASSERT_EQ(zq_scanner_deinit(), 0);
        expected.push_back(0);
        EXPECT_EQ(log().states(), expected);
        EXPECT_EQ(zq::vh::monitor_count(), 0);
    }
    EXPECT_EQ(link.scanner().numeric(0x1038), 1u);
}

TEST_F(hidpos_library, version_text_needs_no_scanner) {
    char text[16] = {};
    EXPECT_EQ(zq_scanner_get_version(text, sizeof text), 8);
    EXPECT_STREQ(text, "1.0.3[0]");
}

// The library's threads that run now (their names start with "zq_").
int library_threads() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("zq_", 0) == 0) ++count;
    }
    if (dir) closedir(dir);
    return count;
}

// The lowest descriptor number free now.
int lowest_free_fd() {
    const int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

// With room for ever more descriptors, init meets each part that needs one (the listener's
// and the hot-plug monitor's wake descriptors among them) unable to start, then succeeds.
// Each failure returns -1 with the system's error and leaves nothing running.
TEST_F(hidpos_library, init_fails_whole_when_a_part_cannot_start) {
    // UBSan (built with ASan here) checks dynamic types through a pipe of its own, which
    // the tight limits below leave no descriptor for: it reports valid objects as bad.
    // g++ says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour checker needs spare descriptors";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the undefined-behaviour checker needs spare descriptors";
#endif
#endif
    auto& link = plug(0, false);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int threads = library_threads();
    int failures = 0;
    bool succeeded = false;
    for (int room = 0; room < 16 && !succeeded; ++room) {
        SCOPED_TRACE(room);
        const int free_fd = lowest_free_fd();
        ASSERT_GE(free_fd, 0);
        rlimit tight{static_cast<rlim_t>(free_fd + room), old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        errno = 0;
        const int32_t r = zq_scanner_init();
        const int error = errno;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        if (r == 0) {
            succeeded = true;
            break;
        }
        ++failures;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(error, EMFILE);
        EXPECT_EQ(library_threads(), threads);
        EXPECT_EQ(lowest_free_fd(), free_fd);
        EXPECT_EQ(zq_scanner_decode_start(), -1);
        EXPECT_TRUE(log().states().empty());
    }
    EXPECT_GE(failures, 2);  // at least the listener and the hot-plug monitor
    ASSERT_TRUE(succeeded);
    ASSERT_TRUE(log().wait_states(1));
    EXPECT_EQ(log().states(), std::vector<uint8_t>{1});
    EXPECT_TRUE(link.scanner().wait_frames(1, k_deadline));
    EXPECT_EQ(zq_scanner_decode_start(), 0);
}

TEST_F(hidpos_library, a_successful_init_leaves_errno_alone) {
    for (const bool attached : {false, true}) {
        SCOPED_TRACE(attached);
        if (attached) plug(3, false);
        errno = EDOM;
        ASSERT_EQ(zq_scanner_init(), 0);
        EXPECT_EQ(errno, EDOM);
        errno = EDOM;
        ASSERT_EQ(zq_scanner_deinit(), 0);
    }
}

}  // namespace
}  // namespace zq::test
