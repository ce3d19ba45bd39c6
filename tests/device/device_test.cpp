// libzq_device against several virtual scanners in one process, HID-POS ones on virtual
// hidraw nodes and serial ones on pseudo-terminals: each handle's barcodes, settings and
// connection changes stay with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid_report_link.h"
#include "pty_link.h"
#include "virtual_hidraw.h"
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
        h->changed.notify_all();
        --h->running;  // last: nothing of `h` is touched once it reads 0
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
    // A callback that closes its own handle (set before the handle's threads start).
    s.callbacks.on_barcode = [](zqd_device* device) { EXPECT_EQ(zqd_close(device), 0); };
    ASSERT_TRUE(s.open());
    s.link.scanner().send_decode(3, "BYE");
    ASSERT_TRUE(s.callbacks.wait_barcodes(1));
    s.device = nullptr;  // closed by its callback
    // The application may let go of the callback's data once the callback has returned.
    for (auto until = std::chrono::steady_clock::now() + k_deadline;
         s.callbacks.running != 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.callbacks.running, 0);
    // A slow callback: close from another thread returns only once it has ended.
    serial_scanner t;
    std::atomic<bool> release{false};
    t.callbacks.on_barcode = [&](zqd_device*) {
        while (!release) std::this_thread::sleep_for(1ms);
    };
    ASSERT_TRUE(t.open());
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

// ---- HID-POS handles, beside serial ones ----------------------------------------------

constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;

// Returns once the hot-plug threads have handled every message sent before the call.
bool sync_hotplug() {
    zq::vh::emit_uevent(zq::vh::kernel_uevent("change", "/devices/virtual/misc/zq_sync", "misc"));
    return zq::vh::wait_delivered(k_deadline);
}

class device_hidpos : public ::testing::Test {
  protected:
    void SetUp() override { zq::vh::reset(); }
    void TearDown() override {
        for (auto& h : handles_)
            if (h.device != nullptr) zqd_close(h.device);
        handles_.clear();
        links_.clear();
        zq::vh::reset();
    }
    // A virtual HID-POS scanner with this serial number on /dev/hidraw<node>.
    zq::vs::hid_report_link& plug(int node, const std::string& serial, bool emit_uevents,
                                  unsigned usb_port = 0) {
        zq::vh::plug_options o;
        o.emit_uevents = emit_uevents;
        o.usb_port = usb_port;
        o.uniq = serial;
        const int fd = zq::vh::plug(node, k_vid, k_pid, zq::vh::bus_usb, o);
        EXPECT_GE(fd, 0);
        links_.push_back(std::make_unique<zq::vs::hid_report_link>(fd));
        return *links_.back();
    }
    struct handle {
        heard callbacks;
        zqd_device* device = nullptr;
    };
    handle& open_hidpos(const char* name) {
        handles_.emplace_back();
        handle& h = handles_.back();
        h.device = zqd_open_hidpos(name, heard::decode, heard::state, &h.callbacks);
        EXPECT_NE(h.device, nullptr) << zqd_strerror(errno);
        return h;
    }

    std::list<handle> handles_;
    std::vector<std::unique_ptr<zq::vs::hid_report_link>> links_;
};

TEST_F(device_hidpos, two_usb_and_two_serial_scanners_each_reach_their_own_handle) {
    auto& a1 = plug(0, "A1", false);
    auto& b2 = plug(1, "B2", false);
    handle& ha = open_hidpos("A1");
    handle& hb = open_hidpos("B2");
    ASSERT_TRUE(ha.callbacks.wait_states(1));
    ASSERT_TRUE(hb.callbacks.wait_states(1));
    serial_scanner s1, s2;
    ASSERT_TRUE(s1.open());
    ASSERT_TRUE(s2.open());

    for (int i = 0; i < 10; ++i) {
        a1.scanner().send_decode(3, "a1-" + std::to_string(i));
        s1.link.scanner().send_decode(3, "s1-" + std::to_string(i));
        b2.scanner().send_decode(3, "b2-" + std::to_string(i));
        s2.link.scanner().send_decode(3, "s2-" + std::to_string(i));
    }
    struct expectation {
        heard* h;
        const char* prefix;
    };
    for (const expectation& e :
         {expectation{&ha.callbacks, "a1-"}, expectation{&hb.callbacks, "b2-"},
          expectation{&s1.callbacks, "s1-"}, expectation{&s2.callbacks, "s2-"}}) {
        SCOPED_TRACE(e.prefix);
        ASSERT_TRUE(e.h->wait_barcodes(10));
        const auto got = e.h->barcodes_now();
        ASSERT_EQ(got.size(), 10u);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], e.prefix + std::to_string(i));
    }

    // Settings per scanner.
    ASSERT_EQ(zqd_set_trigger_mode(ha.device, 2, 0), 0);
    ASSERT_EQ(zqd_set_trigger_mode(hb.device, 3, 0), 0);
    EXPECT_EQ(zqd_get_trigger_mode(ha.device), 2);
    EXPECT_EQ(zqd_get_trigger_mode(hb.device), 3);
    EXPECT_EQ(a1.scanner().numeric(0x1000), 2u);
    EXPECT_EQ(b2.scanner().numeric(0x1000), 3u);

    // A1 unplugged: only its handle hears of it; back on another node and USB port, the same
    // handle adopts it again, and its barcodes reach that handle.
    ASSERT_TRUE(zq::vh::unplug(0));
    ASSERT_TRUE(ha.callbacks.wait_states(2));
    EXPECT_EQ(ha.callbacks.states_now(), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(zqd_decode_start(ha.device), -1);
    auto& a1_back = plug(5, "A1", true, 12);
    ASSERT_TRUE(sync_hotplug());
    ASSERT_TRUE(ha.callbacks.wait_states(3));
    EXPECT_EQ(ha.callbacks.states_now(), (std::vector<uint8_t>{1, 0, 1}));
    a1_back.scanner().send_decode(3, "a1-back");
    ASSERT_TRUE(ha.callbacks.wait_barcodes(11));
    EXPECT_EQ(ha.callbacks.barcodes_now().back(), "a1-back");
    EXPECT_EQ(hb.callbacks.states_now(), std::vector<uint8_t>{1});
    EXPECT_EQ(s1.callbacks.states_now(), std::vector<uint8_t>{1});
}

TEST_F(device_hidpos, the_list_names_each_scanner_and_an_unnamed_open_never_shares_one) {
    plug(0, "A1", false);
    plug(3, "B2", false);
    zqd_info list[64] = {};
    const int32_t n = zqd_list(list, 64);
    ASSERT_GE(n, 2);
    std::vector<std::string> hid;
    for (int32_t i = 0; i < std::min<int32_t>(n, 64); ++i) {
        if (list[i].kind != ZQD_KIND_HIDPOS) continue;
        hid.push_back(std::string(list[i].path) + " " + list[i].serial_number);
        EXPECT_EQ(list[i].vendor_id, k_vid);
        EXPECT_EQ(list[i].product_id, k_pid);
        EXPECT_STRNE(list[i].location, "");
        EXPECT_STRNE(list[i].product, "");
    }
    EXPECT_EQ(hid, (std::vector<std::string>{"/dev/hidraw0 A1", "/dev/hidraw3 B2"}));
    EXPECT_EQ(zqd_list(nullptr, 0), n);
    EXPECT_EQ(zqd_list(nullptr, 1), -1);

    // Without a name the first free scanner is taken; a second takes the other one.
    handle& first = open_hidpos(nullptr);
    handle& second = open_hidpos("");
    ASSERT_TRUE(first.callbacks.wait_states(1));
    ASSERT_TRUE(second.callbacks.wait_states(1));
    ASSERT_EQ(zqd_set_trigger_mode(first.device, 4, 0), 0);
    ASSERT_EQ(zqd_set_trigger_mode(second.device, 5, 0), 0);
    const uint32_t a1 = links_[0]->scanner().numeric(0x1000);
    const uint32_t b2 = links_[1]->scanner().numeric(0x1000);
    EXPECT_TRUE((a1 == 4 && b2 == 5) || (a1 == 5 && b2 == 4)) << a1 << " " << b2;
    // By path: that node only, and not while another handle holds it.
    handle& by_path = open_hidpos("/dev/hidraw3");
    EXPECT_EQ(zqd_decode_start(by_path.device), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
