// SPDX-License-Identifier: MIT
// libzq_device against several virtual scanners in one process, HID-POS ones on virtual
// hidraw nodes and serial ones on pseudo-terminals: each handle's barcodes, settings and
// connection changes stay with it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid_report_link.h"
#include "pty_link.h"
#include "virtual_hidraw.h"
#include "virtual_scanner.h"
#include "wire_frames.h"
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
    std::function<void(zqd_device*, uint8_t)> on_state;  // called before the state is noted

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
        if (h->on_state) h->on_state(device, value);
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

// The open's own connection report runs on the opener's thread before the application has
// the handle: a close from it is refused (EDEADLK) and the open returns a working handle.
void close_from_the_opens_report_is_refused(heard& callbacks, int& close_result, int& close_errno) {
    callbacks.on_state = [&](zqd_device* device, uint8_t value) {
        if (value != 1 || close_result != 1) return;
        close_result = zqd_close(device);
        close_errno = errno;
    };
}

TEST(device_serial, a_close_from_the_opens_own_report_is_refused) {
    serial_scanner s;
    int close_result = 1, close_errno = 0;
    close_from_the_opens_report_is_refused(s.callbacks, close_result, close_errno);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(close_result, -1);
    EXPECT_EQ(close_errno, EDEADLK);
    ASSERT_EQ(zqd_set_trigger_mode(s.device, 2, 0), 0);
    EXPECT_EQ(zqd_get_trigger_mode(s.device), 2);
    EXPECT_EQ(zqd_close(s.device), 0);
    s.device = nullptr;
    EXPECT_EQ(s.callbacks.states_now(), (std::vector<uint8_t>{1, 0}));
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

// Whether the terminal at `path` is in exclusive mode; -1 when that cannot be read.
int exclusive_mode_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int excl = -1;
    if (::ioctl(fd, TIOCGEXCL, &excl) != 0) excl = -1;
    ::close(fd);
    return excl;
}

TEST(device_serial, a_port_is_held_by_one_handle_at_a_time_by_any_path) {
    serial_scanner s;
    const std::string dir = ::testing::TempDir() + "zq-held-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string link = dir + "/usb-ZQ_Scanner_HELD-if00-port0";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(s.link.slave_path(), link);

    ASSERT_TRUE(s.open());
    EXPECT_EQ(exclusive_mode_of(s.link.slave_path()), 1);
    for (const std::string& path : {s.link.slave_path(), link}) {
        SCOPED_TRACE(path);
        heard other;
        errno = 0;
        zqd_device* second =
            zqd_open_serial(path.c_str(), nullptr, heard::decode, heard::state, &other);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(errno, EBUSY);
        if (second != nullptr) zqd_close(second);
        EXPECT_TRUE(other.states_now().empty());
    }
    // The handle that holds the port kept its line and reads it alone.
    s.link.scanner().send_decode(3, "HELD");
    ASSERT_TRUE(s.callbacks.wait_barcodes(1));
    EXPECT_EQ(zqd_set_beep_volume(s.device, 30, 0), 0);
    EXPECT_EQ(s.callbacks.states_now(), std::vector<uint8_t>{1});

    // Once closed, the port is free, by the other path too.
    ASSERT_EQ(zqd_close(s.device), 0);
    s.device = nullptr;
    EXPECT_EQ(exclusive_mode_of(s.link.slave_path()), 0);
    heard next;
    zqd_device* d = zqd_open_serial(link.c_str(), nullptr, heard::decode, heard::state, &next);
    ASSERT_NE(d, nullptr) << zqd_strerror(errno);
    s.link.scanner().send_decode(3, "NEXT");
    ASSERT_TRUE(next.wait_barcodes(1));
    EXPECT_EQ(next.barcodes_now(), std::vector<std::string>{"NEXT"});
    EXPECT_EQ(zqd_close(d), 0);
    EXPECT_EQ(exclusive_mode_of(s.link.slave_path()), 0);
    std::filesystem::remove_all(dir);
}

// Each open sets the whole line it asks for, whatever an earlier handle on the port left: a
// speed set as a number among it.
TEST(device_serial, each_open_sets_its_speed_after_one_at_a_speed_of_its_own) {
    serial_scanner s;
    const zqd_serial_params odd_speed{12345, 8, 1, 'N', 0, -1};
    ASSERT_TRUE(s.open(&odd_speed)) << zqd_strerror(errno);
    ASSERT_EQ(zqd_close(s.device), 0);
    s.device = nullptr;
    for (const uint32_t baud : {115200u, 9600u, 12345u, 230400u, 57600u}) {
        SCOPED_TRACE(baud);
        const zqd_serial_params params{baud, 8, 1, 'N', 0, -1};
        ASSERT_TRUE(s.open(&params)) << zqd_strerror(errno);
        EXPECT_EQ(zqd_set_beep_volume(s.device, 40, 0), 0);
        ASSERT_EQ(zqd_close(s.device), 0);
        s.device = nullptr;
    }
}

// A line that the port's driver does not hold once set (a pseudo-terminal keeps 8 data bits
// and no parity) is refused, and the handle is not opened.
TEST(device_serial, a_line_the_port_does_not_hold_is_refused) {
    serial_scanner s;
    const zqd_serial_params lines[] = {{115200, 7, 1, 'N', 0, -1},
                                       {115200, 8, 1, 'E', 0, -1},
                                       {9600, 8, 2, 'O', 1, -1},
                                       {9600, 5, 1, 'N', 2, -1}};
    for (const auto& params : lines) {
        SCOPED_TRACE(std::to_string(params.data_bits) + params.parity);
        errno = 0;
        EXPECT_FALSE(s.open(&params));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(exclusive_mode_of(s.link.slave_path()), 0);
    }
    EXPECT_TRUE(s.callbacks.states_now().empty());
    ASSERT_TRUE(s.open());
    EXPECT_EQ(zqd_decode_start(s.device), 0);
}

// Frames queued back to back (sets whose answers nobody waits for) all reach the scanner, in
// the order they were queued, each after its own wake byte and the pause the handle was
// opened with: none, one of its own, or the default 50 ms.
TEST(device_serial, back_to_back_frames_each_follow_a_wake_byte_and_the_asked_pause) {
    const struct {
        int32_t wake_ms;
        std::chrono::milliseconds at_least;  // the scanner's clock may see a little less
    } cases[] = {{0, 0ms}, {20, 12ms}, {-1, 30ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wake_ms);
        serial_scanner s;
        const zqd_serial_params params{115200, 8, 1, 'N', 0, c.wake_ms};
        ASSERT_TRUE(s.open(&params));
        s.link.scanner().clear_log();
        constexpr int k_frames = 5;
        zq::test::wire_bytes expected;
        uint8_t id[2] = {0x10, 0x00};
        for (int i = 0; i < k_frames; ++i) {
            uint8_t value = static_cast<uint8_t>(i);
            ASSERT_EQ(zqd_cmd_set_process(s.device, id, &value, 1, 0, 0), 0);
            expected.push_back(0x00);
            const auto f = zq::test::wire_frame(0, 0x03, {0x00, 0x10, 0x00, value});
            expected.insert(expected.end(), f.begin(), f.end());
        }
        ASSERT_TRUE(s.link.scanner().wait_frames(k_frames, k_deadline));
        const auto raw = s.link.scanner().raw_log();
        zq::test::wire_bytes got;
        for (const auto& [at, b] : raw) got.push_back(b);
        ASSERT_EQ(got, expected);
        const size_t frame_size = expected.size() / k_frames;
        for (size_t start = 0; start < raw.size(); start += frame_size) {
            EXPECT_GE(raw[start + 1].first - raw[start].first, c.at_least) << start;
        }
        EXPECT_EQ(s.link.scanner().numeric(0x1000), uint32_t{k_frames - 1});
    }
}

// A serial handle sends a prefix or suffix whole, as the scanner stores it, and reads it
// back whole (libzq_uart sends no more than 10 bytes of it); one too long for a command's
// payload is refused, not cut.
TEST(device_serial, a_prefix_or_suffix_longer_than_ten_bytes_is_set_and_read_back_whole) {
    serial_scanner s;
    ASSERT_TRUE(s.open());
    const struct {
        const char* name;
        int32_t (*set)(zqd_device*, uint8_t*, uint8_t, uint8_t);
        int32_t (*get)(zqd_device*, uint8_t*, uint8_t);
        uint16_t id;
        size_t length;
        int32_t result;
    } cases[] = {{"prefix", zqd_set_prefix, zqd_get_prefix, 0x0800, 11, 0},
                 {"suffix", zqd_set_suffix, zqd_get_suffix, 0x0801, 40, 0},
                 {"prefix", zqd_set_prefix, zqd_get_prefix, 0x0800, 125, 0},
                 {"suffix", zqd_set_suffix, zqd_get_suffix, 0x0801, 126, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.length));
        const auto held = s.link.scanner().data(c.id);
        std::vector<uint8_t> text(c.length);
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('A' + i % 26);
        errno = 0;
        ASSERT_EQ(c.set(s.device, text.data(), static_cast<uint8_t>(c.length), 0), c.result);
        const auto& stored = c.result == 0 ? text : held;
        if (c.result != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(s.link.scanner().data(c.id), stored);
        std::vector<uint8_t> back(255);
        ASSERT_EQ(c.get(s.device, back.data(), 255), static_cast<int32_t>(stored.size()));
        back.resize(stored.size());
        EXPECT_EQ(back, stored);
    }
}

TEST(device_serial, a_handle_names_the_port_it_was_opened_on) {
    serial_scanner s;
    ASSERT_TRUE(s.open());
    zqd_info info{};
    ASSERT_EQ(zqd_get_info(s.device, &info), 1);
    EXPECT_EQ(info.kind, ZQD_KIND_SERIAL);
    EXPECT_EQ(info.path, s.link.slave_path());
}

// A serial handle counts a command's time-out from when its frame is about to be written,
// not from when it was queued, as libzq_uart does: a set queued behind 30 frames sent
// without waiting (each after its 50 ms wake pause, well past the 800 ms time-out in all)
// is still written and answered, after them.
TEST(device_serial, a_command_queued_behind_unwaited_frames_is_still_carried_out) {
    serial_scanner s;
    ASSERT_TRUE(s.open());
    constexpr int k_unwaited = 30;
    uint8_t id[2] = {0x10, 0x00};
    for (int i = 0; i < k_unwaited; ++i) {
        uint8_t value = static_cast<uint8_t>(i);
        ASSERT_EQ(zqd_cmd_set_process(s.device, id, &value, 1, 0, 0), 0);
    }
    errno = 0;
    EXPECT_EQ(zqd_set_trigger_mode(s.device, 200, 0), 0) << std::strerror(errno);
    EXPECT_EQ(s.link.scanner().numeric(0x1000), 200u);
    EXPECT_EQ(zqd_get_trigger_mode(s.device), 200);
}

TEST(device_serial, a_null_handle_is_refused_and_the_version_needs_no_scanner) {
    serial_scanner s;
    ASSERT_TRUE(s.open());
    EXPECT_EQ(zqd_decode_start(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // The library's own version, the header's, with a handle or without one.
    EXPECT_STREQ(zqd_library_version(), ZQ_DEVICE_VERSION_STRING);
    EXPECT_EQ(zqd_library_version(), zqd_library_version());
    const std::string expected = ZQ_DEVICE_VERSION_STRING "[0]";
    for (zqd_device* device : {s.device, static_cast<zqd_device*>(nullptr)}) {
        char version[32] = {};
        EXPECT_EQ(zqd_get_version(device, version, sizeof version),
                  static_cast<int32_t>(expected.size()));
        EXPECT_EQ(version, expected);
    }
    char cut[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(zqd_get_version(nullptr, cut, 4), 2);  // length - 2 characters and the 0
    EXPECT_STREQ(cut, expected.substr(0, 2).c_str());
    EXPECT_EQ(zqd_get_version(nullptr, nullptr, 8), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Every errno value a call passes on is named: the API's own with their texts, any other
// with the system's, in one form; each text is one constant, the same on every thread.
// The command table names every command: each number up to ZQD_CMD_COUNT_ has a name, that
// name is an exported blocking function, and the numbers past it have none.
TEST(device_commands, every_command_number_names_an_exported_function) {
    void* lib = dlopen("libzq_device.so.2", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<std::string> names;
    for (int32_t c = 1; c < ZQD_CMD_COUNT_; ++c) {
        const char* name = zqd_command_name(c);
        ASSERT_NE(name, nullptr) << c;
        names.emplace_back(name);
        EXPECT_NE(dlsym(lib, ("zqd_" + names.back()).c_str()), nullptr) << name;
    }
    for (const int32_t none : {0, -1, static_cast<int32_t>(ZQD_CMD_COUNT_), 1000})
        EXPECT_EQ(zqd_command_name(none), nullptr) << none;
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(names.front(), "decode_start");
    EXPECT_EQ(names.back(), "cmd_get_process");
    dlclose(lib);
}

TEST(device_errors, every_errno_value_is_named_with_a_text_that_stays) {
    struct named_case {
        int32_t error;
        const char* text;
    };
    for (const named_case& c : {
             named_case{0, "0: success"},
             named_case{ETIMEDOUT, "ETIMEDOUT: the scanner did not answer in time"},
             named_case{EISDIR, "EISDIR: is a directory"},
             named_case{ENAMETOOLONG, "ENAMETOOLONG: file name too long"},
             named_case{EPERM, "EPERM: operation not permitted"},
             named_case{ENOTDIR, "ENOTDIR: not a directory"},
             named_case{ELOOP, "ELOOP: too many levels of symbolic links"},
             named_case{EROFS, "EROFS: read-only file system"},
             named_case{ENFILE, "ENFILE: too many open files in system"},
             named_case{EMSGSIZE, "EMSGSIZE: message too long"},
             named_case{EHWPOISON, "EHWPOISON: memory page has hardware error"},
             named_case{-1, "unknown error"},
             named_case{4096, "unknown error"},
             named_case{INT32_MAX, "unknown error"},
         }) {
        SCOPED_TRACE(c.error);
        const char* text = zqd_strerror(c.error);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(zqd_strerror(c.error), text);
        const char* elsewhere = nullptr;
        std::thread([&] { elsewhere = zqd_strerror(c.error); }).join();
        EXPECT_EQ(elsewhere, text);
    }
    // A system error as an open passes it on: a directory is no serial port.
    errno = 0;
    EXPECT_EQ(zqd_open_serial("/", nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_STREQ(zqd_strerror(errno), "EISDIR: is a directory");
}

// Threads wait in commands on a silent scanner (one command on the wire, the others queued
// behind it) when another thread closes the handle: each returns -1 at once, ECANCELED
// while it waited or ESHUTDOWN once the handle was closed, and none times out or touches
// what the close released. Later calls on the closed handle are refused the same way.
TEST(device_serial, a_close_fails_the_commands_that_wait_on_the_handle) {
    constexpr int k_callers = 6;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        serial_scanner s;
        ASSERT_TRUE(s.open());
        s.link.scanner().set_ack_mode(zq::vs::ack_mode::silent);
        s.link.scanner().set_get_mode(zq::vs::get_mode::silent);
        zqd_device* const device = s.device;
        std::atomic<bool> closing{false};
        std::vector<int> errors(k_callers, 0);
        std::vector<std::thread> callers;
        for (int i = 0; i < k_callers; ++i) {
            callers.emplace_back([&, i] {
                uint8_t prefix[16] = {};
                for (;;) {
                    errno = 0;
                    const int32_t r = i % 3 == 0   ? zqd_get_trigger_mode(device)
                                      : i % 3 == 1 ? zqd_decode_start(device)
                                                   : zqd_get_prefix(device, prefix, sizeof prefix);
                    // Only a command that timed out before the close began goes on.
                    if (r == -1 && (errno != ETIMEDOUT || closing)) {
                        errors[i] = errno;
                        return;
                    }
                }
            });
        }
        ASSERT_TRUE(s.link.scanner().wait_frames(1, k_deadline));
        closing = true;
        EXPECT_EQ(zqd_close(device), 0);
        s.device = nullptr;
        for (auto& t : callers) t.join();
        for (int i = 0; i < k_callers; ++i)
            EXPECT_TRUE(errors[i] == ECANCELED || errors[i] == ESHUTDOWN)
                << i << ": " << zqd_strerror(errors[i]);
        EXPECT_EQ(s.callbacks.states_now(), (std::vector<uint8_t>{1, 0}));
        EXPECT_EQ(zqd_get_trigger_mode(device), -1);
        EXPECT_EQ(errno, ESHUTDOWN);
        char path[64];
        EXPECT_EQ(zqd_get_path(device, path, sizeof path), -1);
        EXPECT_EQ(zqd_close(device), -1);
        EXPECT_EQ(errno, ESHUTDOWN);
    }
}

// ---- HID-POS handles, beside serial ones ----------------------------------------------

// The process's threads by name (/proc/self/task/*/comm), and how many there are in all.
struct thread_census {
    std::map<std::string, int> by_name;
    int total = 0;

    static thread_census now() {
        thread_census c;
        DIR* dir = opendir("/proc/self/task");
        while (dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (!std::getline(comm, name)) continue;  // ended meanwhile
            ++c.by_name[name];
            ++c.total;
        }
        if (dir != nullptr) closedir(dir);
        return c;
    }
    int named(const std::string& name) const {
        const auto it = by_name.find(name);
        return it == by_name.end() ? 0 : it->second;
    }
    // Threads with the names of the library's threads.
    int library() const {
        return named("zq_listen") + named("zq_hotplug") + named("zq_loop") + named("zq_callback");
    }
};

// Waits until the process has `total` threads, `named` of them with the names of the
// HID-POS handles' threads (a joined thread may linger in /proc, and a new one takes its
// name a moment after it starts), and returns the census then.
thread_census census_when(int total, int named) {
    const auto settled = [&](const thread_census& c) {
        return c.total == total && c.library() == named;
    };
    thread_census c = thread_census::now();
    for (auto until = std::chrono::steady_clock::now() + k_deadline;
         !settled(c) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
        c = thread_census::now();
    }
    return c;
}

// Two callbacks close each other's handles at the same moment (each waits, inside its
// callback, until the other is in its own): neither close waits for the other callback,
// which is closing too, so both return; each handle hears 0 once and runs no callback
// after that, and every thread of both handles ends.
TEST(device_serial, two_callbacks_that_close_each_others_handles_both_return) {
    serial_scanner a, b;
    const thread_census before = thread_census::now();  // the virtual scanners' threads
    std::atomic<zqd_device*> device_a{nullptr}, device_b{nullptr};
    std::atomic<int> inside{0};
    std::atomic<int> closed_a{1}, closed_b{1};
    const auto meet = [&] {
        ++inside;
        for (auto until = std::chrono::steady_clock::now() + k_deadline;
             inside < 2 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
    };
    a.callbacks.on_barcode = [&](zqd_device*) {
        meet();
        closed_b = zqd_close(device_b);
    };
    b.callbacks.on_barcode = [&](zqd_device*) {
        meet();
        closed_a = zqd_close(device_a);
    };
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    device_a = a.device;
    device_b = b.device;
    a.link.scanner().send_decode(3, "A");
    b.link.scanner().send_decode(3, "B");
    ASSERT_TRUE(a.callbacks.wait_barcodes(1));
    ASSERT_TRUE(b.callbacks.wait_barcodes(1));
    a.device = b.device = nullptr;  // closed by the callbacks
    EXPECT_EQ(inside, 2);
    EXPECT_EQ(closed_a, 0);
    EXPECT_EQ(closed_b, 0);
    for (serial_scanner* s : {&a, &b}) {
        for (auto until = std::chrono::steady_clock::now() + k_deadline;
             s->callbacks.running != 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(s->callbacks.running, 0);
        EXPECT_EQ(s->callbacks.states_now(), (std::vector<uint8_t>{1, 0}));
        EXPECT_EQ(s->callbacks.barcodes_now().size(), 1u);
    }
    EXPECT_EQ(census_when(before.total, before.library()).total, before.total);
}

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
                                  unsigned usb_port = 0, unsigned hid_seq = 0) {
        zq::vh::plug_options o;
        o.emit_uevents = emit_uevents;
        o.usb_port = usb_port;
        o.hid_seq = hid_seq;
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

// A handle tells which scanner it holds now: the one an unnamed open adopted, its node as it
// moves across unplug and replug, nothing while it is away, and a refusal once closed.
TEST_F(device_hidpos, a_handle_names_the_scanner_it_holds_now) {
    plug(0, "A1", false);
    plug(4, "B2", false, 3);
    handle& first = open_hidpos(nullptr);
    handle& second = open_hidpos(nullptr);
    ASSERT_TRUE(first.callbacks.wait_states(1));
    ASSERT_TRUE(second.callbacks.wait_states(1));
    zqd_info a{}, b{};
    ASSERT_EQ(zqd_get_info(first.device, &a), 1);
    ASSERT_EQ(zqd_get_info(second.device, &b), 1);
    EXPECT_EQ(a.kind, ZQD_KIND_HIDPOS);
    EXPECT_EQ(a.vendor_id, k_vid);
    EXPECT_STRNE(a.location, "");
    // Each names its own scanner, and a command reaches the one it names.
    const std::string names =
        std::string(a.path) + " " + a.serial_number + ", " + b.path + " " + b.serial_number;
    EXPECT_TRUE(names == "/dev/hidraw0 A1, /dev/hidraw4 B2" ||
                names == "/dev/hidraw4 B2, /dev/hidraw0 A1")
        << names;
    ASSERT_EQ(zqd_set_trigger_mode(first.device, 6, 0), 0);
    const size_t first_link = std::string(a.serial_number) == "A1" ? 0 : 1;
    EXPECT_EQ(links_[first_link]->scanner().numeric(0x1000), 6u);

    const int node = first_link == 0 ? 0 : 4;
    ASSERT_TRUE(zq::vh::unplug(node));
    ASSERT_TRUE(first.callbacks.wait_states(2));
    zqd_info away{};
    away.kind = 99;
    std::strcpy(away.path, "stale");
    EXPECT_EQ(zqd_get_info(first.device, &away), 0);
    EXPECT_EQ(away.kind, ZQD_KIND_HIDPOS);
    EXPECT_STREQ(away.path, "");
    EXPECT_STREQ(away.serial_number, "");

    plug(9, a.serial_number, true, 11);
    ASSERT_TRUE(sync_hotplug());
    ASSERT_TRUE(first.callbacks.wait_states(3));
    zqd_info back{};
    ASSERT_EQ(zqd_get_info(first.device, &back), 1);
    EXPECT_STREQ(back.path, "/dev/hidraw9");
    EXPECT_STREQ(back.serial_number, a.serial_number);

    EXPECT_EQ(zqd_get_info(first.device, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zqd_get_info(nullptr, &back), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(zqd_close(first.device), 0);
    EXPECT_EQ(zqd_get_info(first.device, &back), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    first.device = nullptr;
}

// Scanners on any hidraw node (a till's touch screen, keyboards and card readers take the
// low numbers): listed, adopted by an open when attached already, and adopted when plugged
// later; each listed with the strings of its USB device, and one that is not on USB with
// the kernel's name of its HID device.
TEST_F(device_hidpos, scanners_on_any_hidraw_node_are_listed_with_their_usb_strings_and_opened) {
    zq::vh::plug_options usb;
    usb.emit_uevents = false;
    usb.uniq = "H25";
    usb.name = "Maker Product 7";
    usb.usb_manufacturer = "Maker";
    usb.usb_product = "Product 7";
    const int fd = zq::vh::plug(25, k_vid, k_pid, zq::vh::bus_usb, usb);
    ASSERT_GE(fd, 0);
    links_.push_back(std::make_unique<zq::vs::hid_report_link>(fd));
    zq::vh::plug_options bt;
    bt.emit_uevents = false;
    bt.uniq = "B3";
    bt.name = "Wireless Scanner";
    ASSERT_GE(zq::vh::plug(3, k_vid, k_pid, zq::vh::bus_bluetooth, bt), 0);

    zqd_info list[64] = {};
    const int32_t n = zqd_list(list, 64);
    std::vector<std::string> hid;
    for (int32_t i = 0; i < std::min<int32_t>(n, 64); ++i) {
        if (list[i].kind != ZQD_KIND_HIDPOS) continue;
        hid.push_back(std::string(list[i].path) + " " + list[i].serial_number + " [" +
                      list[i].manufacturer + "] [" + list[i].product + "]");
    }
    EXPECT_EQ(hid, (std::vector<std::string>{"/dev/hidraw3 B3 [] [Wireless Scanner]",
                                             "/dev/hidraw25 H25 [Maker] [Product 7]"}));

    // Attached already: an open by serial number takes it at once.
    handle& h = open_hidpos("H25");
    ASSERT_TRUE(h.callbacks.wait_states(1));
    EXPECT_EQ(zqd_set_trigger_mode(h.device, 2, 0), 0);
    EXPECT_EQ(links_[0]->scanner().numeric(0x1000), 2u);
    // Plugged later, on a node far beyond: the waiting handle adopts it.
    handle& later = open_hidpos("L77");
    plug(77, "L77", true);
    ASSERT_TRUE(later.callbacks.wait_states(1));
    EXPECT_EQ(zqd_decode_start(later.device), 0);
}

// The header's cost: open handles of the default context share its loop thread (which reads
// every node and the one uevent socket) and its two callback threads, whatever their
// number; none are left once the last is closed.
TEST_F(device_hidpos, open_handles_share_one_loop_thread_and_one_uevent_socket) {
    const std::vector<std::string> serials = {"T1", "T2", "T3", "T4"};
    for (size_t i = 0; i < serials.size(); ++i) plug(static_cast<int>(i), serials[i], false);
    const thread_census before = thread_census::now();
    for (size_t n = 1; n <= serials.size(); ++n) {
        SCOPED_TRACE(n);
        handle& h = open_hidpos(serials[n - 1].c_str());
        ASSERT_TRUE(h.callbacks.wait_states(1));
        const thread_census after = census_when(before.total + 3, before.library() + 3);
        EXPECT_EQ(after.total, before.total + 3);
        EXPECT_EQ(after.named("zq_loop"), before.named("zq_loop") + 1);
        EXPECT_EQ(after.named("zq_callback"), before.named("zq_callback") + 2);
        EXPECT_EQ(after.named("zq_listen"), before.named("zq_listen"));
        EXPECT_EQ(after.named("zq_hotplug"), before.named("zq_hotplug"));
        EXPECT_EQ(zq::vh::monitor_count(), 1);
    }
    // Every handle still reads its own scanner on the shared loop.
    for (size_t i = 0; i < serials.size(); ++i) links_[i]->scanner().send_decode(3, serials[i]);
    size_t i = 0;
    for (handle& h : handles_) {
        ASSERT_TRUE(h.callbacks.wait_barcodes(1));
        EXPECT_EQ(h.callbacks.barcodes_now(), std::vector<std::string>{serials[i++]});
    }
    for (handle& h : handles_) {
        EXPECT_EQ(zqd_close(h.device), 0);
        h.device = nullptr;
    }
    EXPECT_EQ(census_when(before.total, before.library()).total, before.total);
    EXPECT_EQ(zq::vh::monitor_count(), 0);
}

// Each scanner unplugged in turn: only its own handle hears 0; plugged back on another node
// and port, the same handle hears 1 and has its barcodes again.
TEST_F(device_hidpos, an_unplugged_scanner_comes_back_to_its_own_handle_only) {
    const std::vector<std::string> serials = {"U1", "U2", "U3"};
    std::vector<handle*> opened;
    for (size_t i = 0; i < serials.size(); ++i) {
        plug(static_cast<int>(i), serials[i], false);
        opened.push_back(&open_hidpos(serials[i].c_str()));
        ASSERT_TRUE(opened.back()->callbacks.wait_states(1));
    }
    for (size_t i = 0; i < serials.size(); ++i) {
        SCOPED_TRACE(serials[i]);
        ASSERT_TRUE(zq::vh::unplug(static_cast<int>(i)));
        ASSERT_TRUE(opened[i]->callbacks.wait_states(2));
        auto& back = plug(static_cast<int>(10 + i), serials[i], true, 20 + i);
        ASSERT_TRUE(sync_hotplug());
        ASSERT_TRUE(opened[i]->callbacks.wait_states(3));
        back.scanner().send_decode(3, serials[i] + "-back");
        ASSERT_TRUE(opened[i]->callbacks.wait_barcodes(1));
        EXPECT_EQ(opened[i]->callbacks.barcodes_now().back(), serials[i] + "-back");
        for (size_t j = 0; j < serials.size(); ++j) {
            const std::vector<uint8_t> expected =
                j <= i ? std::vector<uint8_t>{1, 0, 1} : std::vector<uint8_t>{1};
            EXPECT_EQ(opened[j]->callbacks.states_now(), expected) << serials[j];
        }
    }
}

// The scanner comes back on the same node number while the old node's remove message is
// still to be handled (the socket overflowed, so a scan found the new node first): that
// message is of the node that left, and leaves the one that came back alone. Only the
// node that really goes is released.
TEST_F(device_hidpos, a_stale_remove_message_leaves_the_scanner_that_came_back_alone) {
    constexpr unsigned k_port = 7, k_old_seq = 4, k_new_seq = 5;
    plug(3, "R1", false, k_port, k_old_seq);
    handle& h = open_hidpos("R1");
    ASSERT_TRUE(h.callbacks.wait_states(1));
    ASSERT_TRUE(zq::vh::unplug(3, false));  // its node hangs up; the messages come later
    ASSERT_TRUE(h.callbacks.wait_states(2));
    auto& back = plug(3, "R1", false, k_port, k_new_seq);
    zq::vh::uevent_options lost;
    lost.lost = true;
    zq::vh::emit_uevent(zq::vh::kernel_uevent("add", "/devices/virtual/misc/zq_lost", "misc"),
                        lost);
    ASSERT_TRUE(h.callbacks.wait_states(3));
    using zq::vh::hidraw_devpath;
    using zq::vh::kernel_uevent;
    zq::vh::emit_uevent(kernel_uevent(
        "remove", hidraw_devpath(3, k_vid, k_pid, zq::vh::bus_usb, k_port, k_old_seq), "hidraw"));
    zq::vh::emit_uevent(kernel_uevent(
        "add", hidraw_devpath(3, k_vid, k_pid, zq::vh::bus_usb, k_port, k_new_seq), "hidraw"));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(h.callbacks.states_now(), (std::vector<uint8_t>{1, 0, 1}));
    back.scanner().send_decode(3, "BACK");
    ASSERT_TRUE(h.callbacks.wait_barcodes(1));
    EXPECT_EQ(h.callbacks.barcodes_now(), std::vector<std::string>{"BACK"});
    ASSERT_TRUE(zq::vh::unplug(3));
    ASSERT_TRUE(h.callbacks.wait_states(4));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(h.callbacks.states_now(), (std::vector<uint8_t>{1, 0, 1, 0}));
}

// Handles closed in any order, from other threads and from their own callbacks, while the
// hot-plug thread is busy with the messages of a scanner plugged and unplugged over and
// over: every close returns, each handle last hears 0, and no thread is left.
TEST_F(device_hidpos, handles_close_from_threads_and_callbacks_while_uevents_arrive) {
    constexpr int k_handles = 6;
    for (int i = 0; i < k_handles; ++i) plug(i, std::string("C").append(std::to_string(i)), false);
    const thread_census before = thread_census::now();
    std::vector<handle*> opened;
    for (int i = 0; i < k_handles; ++i) {
        const std::string serial = std::string("C").append(std::to_string(i));
        handles_.emplace_back();
        handle& h = handles_.back();
        // Odd handles close themselves from their first barcode's callback.
        if (i % 2 == 1) h.callbacks.on_barcode = [](zqd_device* d) { EXPECT_EQ(zqd_close(d), 0); };
        h.device = zqd_open_hidpos(serial.c_str(), heard::decode, heard::state, &h.callbacks);
        ASSERT_NE(h.device, nullptr);
        ASSERT_TRUE(h.callbacks.wait_states(1));
        opened.push_back(&h);
    }
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // A scanner nobody asked for comes and goes; every handle's match rule sees it.
        for (int round = 0; !stop; ++round) {
            const int fd = zq::vh::plug(15, k_vid, k_pid, zq::vh::bus_usb, {});
            if (fd >= 0) close(fd);
            zq::vh::unplug(15);
        }
    });
    for (int i = 1; i < k_handles; i += 2) links_[i]->scanner().send_decode(3, "bye");
    std::vector<std::thread> closers;
    for (int i = k_handles - 2; i >= 0; i -= 2)
        closers.emplace_back([h = opened[i]] { EXPECT_EQ(zqd_close(h->device), 0); });
    for (auto& t : closers) t.join();
    for (int i = 1; i < k_handles; i += 2) ASSERT_TRUE(opened[i]->callbacks.wait_barcodes(1));
    stop = true;
    churn.join();
    for (handle* h : opened) {
        // A self-closed handle's data may go once its callback has returned.
        for (auto until = std::chrono::steady_clock::now() + k_deadline;
             h->callbacks.running != 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(h->callbacks.running, 0);
        ASSERT_TRUE(h->callbacks.wait_states(2));
        EXPECT_EQ(h->callbacks.states_now(), (std::vector<uint8_t>{1, 0}));
        h->device = nullptr;
    }
    EXPECT_EQ(census_when(before.total, before.library()).total, before.total);
    EXPECT_EQ(zq::vh::monitor_count(), 0);
}

// What the handles heard, in the order they heard it, across handles.
struct event_order {
    std::mutex mutex;
    std::vector<std::string> events;
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        events.push_back(what);
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// A scanner that never answers its connection set-up holds up no other: while its handle
// waits for the set-up's answer, another scanner is plugged, adopted and delivers a
// barcode; the silent one's handle hears 1 only once its set-up has given up.
TEST_F(device_hidpos, a_scanner_silent_in_its_set_up_holds_up_no_other) {
    constexpr unsigned k_port = 9, k_seq = 3;
    event_order order;
    handles_.emplace_back();
    handle& silent = handles_.back();
    silent.callbacks.on_state = [&](zqd_device*, uint8_t v) {
        order.note("S" + std::to_string(v));
    };
    silent.device = zqd_open_hidpos("S1", heard::decode, heard::state, &silent.callbacks);
    ASSERT_NE(silent.device, nullptr);
    handles_.emplace_back();
    handle& prompt = handles_.back();
    prompt.callbacks.on_state = [&](zqd_device*, uint8_t v) {
        order.note("P" + std::to_string(v));
    };
    prompt.callbacks.on_barcode = [&](zqd_device*) { order.note("P barcode"); };
    prompt.device = zqd_open_hidpos("P2", heard::decode, heard::state, &prompt.callbacks);
    ASSERT_NE(prompt.device, nullptr);

    // Told of only once it is silent, so its set-up is never answered.
    auto& s = plug(0, "S1", false, k_port, k_seq);
    s.scanner().set_ack_mode(zq::vs::ack_mode::silent);
    zq::vh::emit_uevent(zq::vh::kernel_uevent(
        "add", zq::vh::hidraw_devpath(0, k_vid, k_pid, zq::vh::bus_usb, k_port, k_seq), "hidraw"));
    auto& p = plug(1, "P2", true);
    ASSERT_TRUE(prompt.callbacks.wait_states(1));
    p.scanner().send_decode(3, "PROMPT");
    ASSERT_TRUE(prompt.callbacks.wait_barcodes(1));
    ASSERT_TRUE(silent.callbacks.wait_states(1));
    EXPECT_EQ(order.now(), (std::vector<std::string>{"P1", "P barcode", "S1"}));
    EXPECT_EQ(prompt.callbacks.barcodes_now(), std::vector<std::string>{"PROMPT"});
    for (handle* h : {&silent, &prompt}) {  // while `order` is there for their last reports
        EXPECT_EQ(zqd_close(h->device), 0);
        h->device = nullptr;
    }
}

// A node announced while it cannot be opened holds up no other scanner's adoption: one
// that is not there yet is tried again meanwhile (and adopted once it is there), one whose
// remove message has been read is not tried again.
TEST_F(device_hidpos, a_node_that_cannot_be_opened_when_announced_holds_up_no_other) {
    constexpr unsigned k_port = 11, k_seq = 6;
    const std::string devpath =
        zq::vh::hidraw_devpath(7, k_vid, k_pid, zq::vh::bus_usb, k_port, k_seq);
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed before its add message was read" : "not there yet");
        handle& late = open_hidpos("L7");
        handle& prompt = open_hidpos("P2");
        zq::vh::clear_dev_open_log();
        zq::vh::emit_uevent(zq::vh::kernel_uevent("add", devpath, "hidraw"));
        if (removed) zq::vh::emit_uevent(zq::vh::kernel_uevent("remove", devpath, "hidraw"));
        auto& p = plug(1, "P2", true);
        ASSERT_TRUE(prompt.callbacks.wait_states(1));
        p.scanner().send_decode(3, "PROMPT");
        ASSERT_TRUE(prompt.callbacks.wait_barcodes(1));
        if (removed) {
            ASSERT_TRUE(sync_hotplug());
            const auto log = zq::vh::dev_open_log();
            // Each of the two waiting handles tried it when it was announced, and no more.
            EXPECT_LE(std::count(log.begin(), log.end(), "/dev/hidraw7"), 2);
            EXPECT_TRUE(late.callbacks.states_now().empty());
        } else {
            // Its retry still runs: the node that turns up now is adopted without a message.
            plug(7, "L7", false, k_port, k_seq).scanner().send_decode(3, "LATE");
            ASSERT_TRUE(late.callbacks.wait_barcodes(1));
            EXPECT_EQ(late.callbacks.states_now(), std::vector<uint8_t>{1});
        }
        for (handle* h : {&late, &prompt}) {
            EXPECT_EQ(zqd_close(h->device), 0);
            h->device = nullptr;
        }
        links_.clear();
        zq::vh::reset();
    }
}

TEST_F(device_hidpos, a_close_from_the_opens_own_report_is_refused) {
    auto& link = plug(0, "A1", false);
    handles_.emplace_back();
    handle& h = handles_.back();
    int close_result = 1, close_errno = 0;
    close_from_the_opens_report_is_refused(h.callbacks, close_result, close_errno);
    h.device = zqd_open_hidpos("A1", heard::decode, heard::state, &h.callbacks);
    ASSERT_NE(h.device, nullptr);
    ASSERT_TRUE(h.callbacks.wait_states(1));
    EXPECT_EQ(close_result, -1);
    EXPECT_EQ(close_errno, EDEADLK);
    link.scanner().send_decode(3, "STILL-OPEN");
    ASSERT_TRUE(h.callbacks.wait_barcodes(1));
    EXPECT_EQ(zqd_close(h.device), 0);
    h.device = nullptr;
    EXPECT_EQ(h.callbacks.states_now(), (std::vector<uint8_t>{1, 0}));
}

// A barcode waiting on the node is delivered on the callback thread while the open still
// runs; a close from it ends the handle, and the open says so instead of handing it out.
TEST_F(device_hidpos, a_close_from_a_callback_before_the_open_returns_ends_the_handle) {
    auto& link = plug(0, "A1", false);
    link.scanner().send_decode(3, "EARLY");
    handles_.emplace_back();
    handle& h = handles_.back();
    std::atomic<int> close_result{1};
    h.callbacks.on_barcode = [&](zqd_device* device) { close_result = zqd_close(device); };
    h.device = zqd_open_hidpos("A1", heard::decode, heard::state, &h.callbacks);
    const int open_errno = errno;
    ASSERT_TRUE(h.callbacks.wait_barcodes(1));
    EXPECT_EQ(close_result, 0);
    // Closed by its callback either way: it reports 0 and runs no more. An open that was
    // still running says so; one that had returned handed out a handle that is closed now.
    ASSERT_TRUE(h.callbacks.wait_states(2));
    EXPECT_EQ(h.callbacks.states_now(), (std::vector<uint8_t>{1, 0}));
    if (h.device == nullptr) {
        EXPECT_EQ(open_errno, ECANCELED);
    }
    h.device = nullptr;
}

}  // namespace
