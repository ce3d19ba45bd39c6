// libzq_device against several virtual serial scanners in one process, each on its own
// pseudo-terminal: each handle's barcodes, settings and line changes stay with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_link.h"
#include "virtual_scanner.h"
#include "zq_device.h"

namespace {

using namespace std::chrono_literals;
constexpr auto k_deadline = 10s;

// What one handle's callbacks heard; the user data given at open points here.
struct heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> barcodes;
    std::vector<uint8_t> states;
    std::vector<zqd_device*> devices;  // the handle each callback was handed
    std::atomic<int> running{0};       // callbacks running now
    std::function<void(zqd_device*)> on_barcode;

    static int32_t decode(zqd_device* device, void* user, uint8_t, uint8_t* data, int32_t length) {
        auto* h = static_cast<heard*>(user);
        ++h->running;
        if (h->on_barcode) h->on_barcode(device);
        {
            std::lock_guard lock(h->mutex);
            h->barcodes.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(length));
            h->devices.push_back(device);
        }
        --h->running;
        h->changed.notify_all();
        return 0;
    }
    static void state(zqd_device* device, void* user, uint8_t value) {
        auto* h = static_cast<heard*>(user);
        {
            std::lock_guard lock(h->mutex);
            h->states.push_back(value);
            h->devices.push_back(device);
        }
        h->changed.notify_all();
    }
    bool wait_barcodes(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, k_deadline, [&] { return barcodes.size() >= n; });
    }
    bool wait_states(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, k_deadline, [&] { return states.size() >= n; });
    }
    std::vector<std::string> barcodes_now() {
        std::lock_guard lock(mutex);
        return barcodes;
    }
    std::vector<uint8_t> states_now() {
        std::lock_guard lock(mutex);
        return states;
    }
};

// One virtual serial scanner and its handle.
struct serial_scanner {
    zq::vs::pty_link link;
    heard callbacks;
    zqd_device* device = nullptr;

    bool open(const zqd_serial_params* params = nullptr) {
        device = zqd_open_serial(link.slave_path().c_str(), params, heard::decode, heard::state,
                                 &callbacks);
        return device != nullptr;
    }
    ~serial_scanner() {
        if (device != nullptr) zqd_close(device);
    }
};

TEST(device_serial, two_handles_keep_their_barcodes_settings_and_line_apart) {
    serial_scanner one, two;
    ASSERT_TRUE(one.open());
    ASSERT_TRUE(two.open());
    EXPECT_EQ(one.callbacks.states_now(), std::vector<uint8_t>{1});  // on the opener's thread
    EXPECT_EQ(two.callbacks.states_now(), std::vector<uint8_t>{1});

    // Interleaved barcodes each reach their own handle's callback, with its user data and
    // its handle.
    for (int i = 0; i < 20; ++i) {
        one.link.scanner().send_decode(3, "one-" + std::to_string(i));
        two.link.scanner().send_decode(3, "two-" + std::to_string(i));
    }
    ASSERT_TRUE(one.callbacks.wait_barcodes(20));
    ASSERT_TRUE(two.callbacks.wait_barcodes(20));
    const auto got_one = one.callbacks.barcodes_now();
    const auto got_two = two.callbacks.barcodes_now();
    ASSERT_EQ(got_one.size(), 20u);
    ASSERT_EQ(got_two.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(got_one[i], "one-" + std::to_string(i));
        EXPECT_EQ(got_two[i], "two-" + std::to_string(i));
    }
    {
        std::lock_guard lock(one.callbacks.mutex);
        for (zqd_device* d : one.callbacks.devices) EXPECT_EQ(d, one.device);
    }

    // Settings go to their own scanner.
    ASSERT_EQ(zqd_set_trigger_mode(one.device, 2, 0), 0);
    ASSERT_EQ(zqd_set_trigger_mode(two.device, 3, 0), 0);
    EXPECT_EQ(zqd_get_trigger_mode(one.device), 2);
    EXPECT_EQ(zqd_get_trigger_mode(two.device), 3);

    // One line lost: only its handle hears 0 and refuses commands.
    one.link.hang_up();
    ASSERT_TRUE(one.callbacks.wait_states(2));
    EXPECT_EQ(one.callbacks.states_now(), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(zqd_decode_start(one.device), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(zqd_decode_start(two.device), 0);
    EXPECT_EQ(two.callbacks.states_now(), std::vector<uint8_t>{1});
}

TEST(device_serial, close_waits_for_a_running_callback_and_may_be_called_from_one) {
    serial_scanner s;
    ASSERT_TRUE(s.open());
    // A callback that closes its own handle.
    s.callbacks.on_barcode = [](zqd_device* device) { EXPECT_EQ(zqd_close(device), 0); };
    s.link.scanner().send_decode(3, "BYE");
    ASSERT_TRUE(s.callbacks.wait_barcodes(1));
    s.device = nullptr;  // closed by its callback
    // A slow callback: close from another thread returns only once it has ended.
    serial_scanner t;
    ASSERT_TRUE(t.open());
    std::atomic<bool> release{false};
    t.callbacks.on_barcode = [&](zqd_device*) {
        while (!release) std::this_thread::sleep_for(1ms);
    };
    t.link.scanner().send_decode(3, "SLOW");
    const auto until = std::chrono::steady_clock::now() + k_deadline;
    while (t.callbacks.running == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(t.callbacks.running, 1);
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        release = true;
    });
    EXPECT_EQ(zqd_close(t.device), 0);
    EXPECT_EQ(t.callbacks.running, 0);
    t.device = nullptr;
    releaser.join();
}

TEST(device_serial, opens_a_long_path_at_any_speed_and_refuses_bad_arguments) {
    serial_scanner s;
    // A link name far beyond the 31 characters of the existing open record.
    const std::string dir = ::testing::TempDir() + "zq-device-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string link = dir + "/usb-ZQ_Scanner_Presentation_0123456789ABCDEF-if00-port0";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(s.link.slave_path(), link);
    ASSERT_GT(link.size(), 31u);
    const zqd_serial_params fast{230400, 8, 1, 'N', 0, 0};
    zqd_device* d = zqd_open_serial(link.c_str(), &fast, heard::decode, heard::state, &s.callbacks);
    ASSERT_NE(d, nullptr) << zqd_strerror(errno);
    char path[512] = {};
    EXPECT_EQ(zqd_get_path(d, path, sizeof path), static_cast<int32_t>(link.size()));
    EXPECT_EQ(std::string(path), link);
    s.link.scanner().send_decode(3, "FAST");
    ASSERT_TRUE(s.callbacks.wait_barcodes(1));
    EXPECT_EQ(zqd_decode_start(d), 0);
    EXPECT_EQ(zqd_close(d), 0);
    std::filesystem::remove_all(dir);

    struct bad_case {
        const char* path;
        zqd_serial_params params;
    };
    const std::string pty = s.link.slave_path();
    for (const bad_case& c :
         {bad_case{"", {115200, 8, 1, 'N', 0, -1}}, bad_case{pty.c_str(), {0, 8, 1, 'N', 0, -1}},
          bad_case{pty.c_str(), {115200, 9, 1, 'N', 0, -1}},
          bad_case{pty.c_str(), {115200, 8, 3, 'N', 0, -1}},
          bad_case{pty.c_str(), {115200, 8, 1, 'X', 0, -1}},
          bad_case{pty.c_str(), {115200, 8, 1, 'N', 3, -1}},
          bad_case{"/dev/zq-no-such-port", {115200, 8, 1, 'N', 0, -1}}}) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(zqd_open_serial(c.path, &c.params, nullptr, nullptr, nullptr), nullptr);
        EXPECT_NE(errno, 0);
    }
    EXPECT_EQ(zqd_open_serial(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zqd_close(nullptr), -1);
    EXPECT_STREQ(zqd_strerror(ETIMEDOUT), "ETIMEDOUT: the scanner did not answer in time");
}

TEST(device_serial, a_null_handle_is_refused_and_the_version_needs_no_scanner) {
    serial_scanner s;
    ASSERT_TRUE(s.open());
    EXPECT_EQ(zqd_decode_start(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    char version[32] = {};
    EXPECT_GT(zqd_get_version(s.device, version, sizeof version), 0);
}

}  // namespace
