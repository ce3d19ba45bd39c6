// SPDX-License-Identifier: MIT
// libzq_device's debug log routed to the application: what a log callback hears about
// time-outs, NACKs, refused arguments, lost lines and scanners not found, the level that
// filters it, callbacks replaced while other threads log, the logs of contexts of their
// own, and an unknown ZQ_DEBUG value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "hid_report_link.h"
#include "pty_link.h"
#include "virtual_hidraw.h"
#include "virtual_scanner.h"
#include "zq_device.h"

namespace {

using namespace std::chrono_literals;

// Every line a log callback heard.
struct log_lines {
    // The text is copied into strings, so a line can be read after the callback has returned.
    struct line {
        int32_t level;
        std::string library, text;
    };
    std::mutex mutex;
    std::vector<line> lines;

    // Runs on whichever thread logs, hence the lock; user must be the log_lines registered with
    // the callback.
    static void callback(int32_t level, const char* library, const char* text, void* user) {
        auto* l = static_cast<log_lines*>(user);
        std::lock_guard lock(l->mutex);
        l->lines.push_back({level, library, text});
    }
    // The first line holding `part` (with its level), or an empty text.
    line find(std::string_view part) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.text.find(part) != std::string::npos) return l;
        // The empty line has level 0, so a check for level 1 on the result of find also fails when
        // the text was not heard at all.
        return {};
    }
    // Waits for a line holding `part`.
    line wait_for(std::string_view part) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            // The search comes before the deadline check, so there is at least one look, and a
            // wait that runs out returns the empty line instead of failing by itself.
            line l = find(part);
            if (!l.text.empty() || std::chrono::steady_clock::now() > deadline) return l;
            // find has released the mutex by now, so the logging threads can add lines during the
            // sleep.
            std::this_thread::sleep_for(5ms);
        }
    }
    // One string of level and text per line, printed by failing checks to show what was heard
    // instead.
    std::string all() {
        std::lock_guard lock(mutex);
        std::string text;
        for (const auto& l : lines) text += std::to_string(l.level) + " " + l.text + "\n";
        return text;
    }
};

// Each test routes the log to its own lines at level 1 and back to stderr, off, at the end.
class device_log : public ::testing::Test {
  protected:
    // The callback is set before the level is raised, so the first lines at level 1 already go to
    // log_ and not to stderr.
    void SetUp() override {
        zq::vh::reset();
        ASSERT_EQ(zqd_set_log_callback(log_lines::callback, &log_), 0);
        ASSERT_EQ(zqd_set_log_level(1), 0);
    }
    // The order matters. The handle is closed while log_ can still hear it, the level drops to 0
    // before the callback is cleared so nothing spills to stderr, and the callback is gone before
    // log_ is destroyed. The report links go before the virtual nodes they were built on are
    // reset.
    void TearDown() override {
        if (device_ != nullptr) zqd_close(device_);
        zqd_set_log_level(0);
        zqd_set_log_callback(nullptr, nullptr);
        links_.clear();
        zq::vh::reset();
    }
    // Keeps the handle in device_ for TearDown to close. A second call in one test would overwrite
    // the first handle, which would then stay open.
    zqd_device* open_serial() {
        device_ = zqd_open_serial(link_.slave_path().c_str(), nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(device_, nullptr) << zqd_strerror(errno);
        return device_;
    }

    log_lines log_;
    zq::vs::pty_link link_;
    zqd_device* device_ = nullptr;
    // Holds the scanner ends of plugged nodes, so they stay alive until TearDown and not just to
    // the end of a block.
    std::vector<std::unique_ptr<zq::vs::hid_report_link>> links_;
};

TEST_F(device_log, a_failed_command_is_named_next_to_its_frame_type_on_a_timed_line) {
    struct failure_case {
        const char* name;
        zq::vs::ack_mode mode;
        std::function<int32_t(zqd_device*)> call;
        int error;
        const char* line;
    };
    // Volume 7 is within the accepted range, so that command really goes out and the error comes
    // from the scanner's NACK, not from the argument check.
    const failure_case cases[] = {
        {"time-out", zq::vs::ack_mode::silent, zqd_decode_start, ETIMEDOUT,
         "decode_start (frame type 0x04): no answer in time"},
        {"NACK", zq::vs::ack_mode::nack, [](zqd_device* d) { return zqd_set_beep_volume(d, 7, 0); },
         EPROTO, "set_beep_volume (frame type 0x03): refused by the scanner (NACK)"},
    };
    ASSERT_NE(open_serial(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the call, because the mode decides how the scanner treats the frame that the
        // call sends.
        link_.scanner().set_ack_mode(c.mode);
        errno = 0;
        EXPECT_EQ(c.call(device_), -1);
        EXPECT_EQ(errno, c.error);
        const auto l = log_.wait_for(c.line);
        ASSERT_FALSE(l.text.empty()) << log_.all();
        EXPECT_EQ(l.level, 1);
        EXPECT_EQ(l.library, "zq_device");
        // "zq_device[<thread>] <ms> ms: <text>", without a newline.
        EXPECT_EQ(l.text.rfind("zq_device[", 0), 0u) << l.text;
        const size_t ms = l.text.find(" ms: ");
        ASSERT_NE(ms, std::string::npos) << l.text;
        // Takes the number just before " ms: ". In "zq_device[7] 12 ms: x" ms is 15, the search
        // back from 14 finds the space at 12, number becomes 13 and the substring is the two
        // characters "12".
        const size_t number = l.text.rfind(' ', ms - 1) + 1;
        EXPECT_GT(std::stoull(l.text.substr(number, ms - number)), 0u) << l.text;
        EXPECT_EQ(l.text.find('\n'), std::string::npos) << l.text;
    }
    // The scanner answers again before TearDown closes the handle.
    link_.scanner().set_ack_mode(zq::vs::ack_mode::ack);
}

TEST_F(device_log, a_refused_argument_is_named_with_its_value) {
    ASSERT_NE(open_serial(), nullptr);
    struct refusal {
        std::function<int32_t()> call;
        const char* line;
    };
    uint8_t key[2] = {0xEE, 0x01};
    uint8_t byte = 0;
    // Lines name the command and the offending value, here 101 against a limit of 100 or the two
    // key bytes in hex. With a null handle the expected text has no command name. The open returns
    // a pointer, so its lambda turns null into -1 to fit the shared check.
    const refusal cases[] = {
        {[&] { return zqd_set_beep_volume(device_, 101, 0); },
         "set_beep_volume: argument refused (EINVAL): volume 101 above 100"},
        {[&] { return zqd_set_light_state(device_, 3, 0); },
         "set_light_state: argument refused (EINVAL): state 3"},
        {[&] { return zqd_cmd_set_process(device_, key, &byte, 1, 0, 1); },
         "cmd_set_process: argument refused (EINVAL): parameter EE 01"},
        {[&] { return zqd_get_prefix(device_, nullptr, 4); },
         "get_prefix: argument refused (EINVAL): buffer null, length 4"},
        {[&] { return zqd_decode_start(nullptr); },
         "argument refused (EINVAL): the handle is null"},
        {[&] { return zqd_open_serial(nullptr, nullptr, nullptr, nullptr, nullptr) ? 0 : -1; },
         "zqd_open_serial: argument refused (EINVAL): path null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared for each case, so an EINVAL left by the previous one cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EINVAL);
        // Searched without waiting: the refusal has to be in the log by the time the call returns.
        EXPECT_EQ(log_.find(c.line).level, 1) << log_.all();
    }
}

TEST_F(device_log, a_serial_open_refused_by_the_port_names_why) {
    const std::string pty = link_.slave_path();
    struct refusal {
        zqd_serial_params params;
        bool held_already;
        int error;
        std::string line;
    };
    // The first two cases ask for one unsupported setting each, 7 data bits or even parity. The
    // third asks for 8 and none, which leaves the held port as the reason for the refusal.
    const refusal cases[] = {
        {{115200, 7, 1, 'N', 0, -1}, false, EINVAL, "7 data bits asked, 8 held"},
        {{115200, 8, 1, 'E', 0, -1}, false, EINVAL, "parity even asked, none held"},
        {{115200, 8, 1, 'N', 0, -1},
         true,
         EBUSY,
         pty + ": the port is held by another handle of this process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The handle opened here stays open until TearDown, so this case has to come last; a later
        // one would find the port held as well.
        if (c.held_already) {
            ASSERT_NE(open_serial(), nullptr);
        }
        errno = 0;
        EXPECT_EQ(zqd_open_serial(pty.c_str(), &c.params, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(log_.find(c.line).level, 1) << log_.all();
    }
}

TEST_F(device_log, a_lost_serial_line_says_why) {
    ASSERT_NE(open_serial(), nullptr);
    link_.hang_up();
    // The hang-up is not tied to a call on the handle, so the test waits for the line to turn up.
    const auto l = log_.wait_for(link_.slave_path() + ": line lost: ");
    ASSERT_FALSE(l.text.empty()) << log_.all();
    EXPECT_EQ(l.level, 1);
}

TEST_F(device_log, no_scanner_found_names_the_nodes_looked_at_and_a_lost_node_is_told) {
    // Another device on hidraw0: the open waits, and the log says why nothing was adopted.
    ASSERT_GE(zq::vh::plug(0, 0x1234, 0x5678, zq::vh::bus_usb), 0);
    // The open succeeds without a scanner: a handle comes back and goes on looking, which the
    // second plug relies on.
    device_ = zqd_open_hidpos(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(device_, nullptr);
    EXPECT_EQ(log_.find("/dev/hidraw0 is 1234:5678, not the scanner (9901:0305)").level, 1)
        << log_.all();
    // The counts follow from the single node plugged so far: 1 looked at, 0 gone, 1 rejected for
    // its ids.
    EXPECT_EQ(log_.find("no scanner (9901:0305) found among the 1 hidraw nodes: 0 gone, 1 "
                        "rejected")
                  .level,
              1)
        << log_.all();

    // This node has the ids the log named as the scanner's, so the waiting handle can take it.
    const int fd = zq::vh::plug(1, 0x9901, 0x0305, zq::vh::bus_usb);
    ASSERT_GE(fd, 0);
    links_.push_back(std::make_unique<zq::vs::hid_report_link>(fd));
    // Adoption must be seen before the hang-up; otherwise the node could vanish before the handle
    // held it, and there would be no loss to report.
    ASSERT_FALSE(log_.wait_for("adopted /dev/hidraw1").text.empty()) << log_.all();
    ASSERT_TRUE(zq::vh::hang_up(1));
    EXPECT_EQ(log_.wait_for("the scanner's node was lost: ").level, 1) << log_.all();
}

TEST_F(device_log, the_level_filters_lines_and_ignored_kernel_messages_need_level_2) {
    // A HID-POS handle listens to the kernel's messages.
    const std::unique_ptr<zqd_device, int32_t (*)(zqd_device*)> hid(
        zqd_open_hidpos(nullptr, nullptr, nullptr, nullptr), zqd_close);
    // hid is closed when the test body ends, which is before TearDown clears the callback.
    ASSERT_NE(hid, nullptr);
    ASSERT_NE(open_serial(), nullptr);
    struct level_case {
        int32_t level;
        bool events, frames;
    };
    // Each level adds to the one below: 0 is silent, 1 lets the refused argument through, 2 adds
    // sent frames and ignored kernel messages.
    const level_case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}};
    static constexpr char k_uevent[] =
        "add@/devices/virtual/net/lo\0ACTION=add\0DEVPATH=/devices/virtual/net/lo\0"
        "SUBSYSTEM=net\0SEQNUM=7";
    // The fields are separated by NULs, so the length is given outright; built from the pointer
    // alone, the string would end after "add@/devices/virtual/net/lo". The minus one drops only
    // the literal's own terminator.
    const std::string uevent(k_uevent, sizeof k_uevent - 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(zqd_set_log_level(c.level), 0);
        {
            // Other threads may be logging through the callback, so the lines of the previous
            // level are cleared under its mutex.
            std::lock_guard lock(log_.mutex);
            log_.lines.clear();
        }
        // One trigger for each kind of line: a refused argument, a frame sent, and a kernel
        // message about a device that is not a scanner.
        EXPECT_EQ(zqd_set_beep_volume(device_, 101, 0), -1);
        EXPECT_EQ(zqd_decode_start(device_), 0);
        zq::vh::emit_uevent(uevent);
        ASSERT_TRUE(zq::vh::wait_delivered(10s));
        // The hot-plug thread has read the message; once it has read one more, it has
        // handled (and logged) the first.
        zq::vh::emit_uevent(
            zq::vh::kernel_uevent("change", "/devices/virtual/misc/zq_sync", "misc"));
        ASSERT_TRUE(zq::vh::wait_delivered(10s));
        // Found must equal expected, so a line that slips through at too low a level fails just
        // like a missing one.
        EXPECT_EQ(!log_.find("volume 101 above 100").text.empty(), c.events) << log_.all();
        EXPECT_EQ(!log_.find("-> 9 bytes: 99 DD 00 04").text.empty(), c.frames) << log_.all();
        EXPECT_EQ(!log_.find("uevent add@/devices/virtual/net/lo: ignored").text.empty(), c.frames)
            << log_.all();
        if (c.frames) {
            EXPECT_EQ(log_.find("-> 9 bytes").level, 2);
        }
    }
    // One above the highest level, refused instead of being clamped to 2.
    EXPECT_EQ(zqd_set_log_level(3), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A context with a log of its own; closed (its handles first) at the end.
struct logged_context {
    // lines is declared after context but both are built before this body runs, so its address is
    // valid when it is registered.
    explicit logged_context(int32_t mode) : context(zqd_context_new(mode)) {
        EXPECT_NE(context, nullptr);
        EXPECT_EQ(zqd_context_set_log_callback(context, log_lines::callback, &lines), 0);
    }
    // Runs before the members are destroyed, so lines can still take what is logged while the
    // context closes its handles.
    ~logged_context() { zqd_context_free(context); }
    // The handle belongs to the context and is closed with it; callers must not use it after the
    // logged_context is gone.
    zqd_device* open(const zq::vs::pty_link& link) const {
        zqd_device* d = zqd_context_open_serial(context, link.slave_path().c_str(), nullptr,
                                                nullptr, nullptr, nullptr);
        EXPECT_NE(d, nullptr) << zqd_strerror(errno);
        return d;
    }
    zqd_context* const context;
    log_lines lines;
};

// Each context's lines, made by calls on it, on its threads or inside its dispatch, reach
// its own callback and no other; the default context's reach the process's.
TEST_F(device_log, a_context_with_a_log_of_its_own_keeps_its_lines_to_itself) {
    logged_context threaded(ZQD_CONTEXT_THREADED);
    logged_context driven(ZQD_CONTEXT_DRIVEN);
    zq::vs::pty_link threaded_link, driven_link;
    zqd_device* const on_threaded = threaded.open(threaded_link);
    zqd_device* const on_driven = driven.open(driven_link);
    ASSERT_NE(open_serial(), nullptr);
    ASSERT_TRUE(on_threaded != nullptr && on_driven != nullptr);

    struct target {
        const char* name;
        zqd_device* device;
        log_lines* lines;
        int32_t volume;  // refused, and named in the line
    };
    // Every volume is above 100 and differs from the others, so the number in a line tells which
    // handle caused it.
    const target targets[] = {{"default", device_, &log_, 101},
                              {"threaded", on_threaded, &threaded.lines, 102},
                              {"driven", on_driven, &driven.lines, 103}};
    // All three calls are made before the first search, so a line that went to the wrong log is
    // already there to be found.
    for (const auto& t : targets) EXPECT_EQ(zqd_set_beep_volume(t.device, t.volume, 0), -1);
    for (const auto& t : targets) {
        SCOPED_TRACE(t.name);
        for (const auto& other : targets) {
            const std::string line = "volume " + std::to_string(other.volume) + " above 100";
            // Nine pairs are checked and three should match: each log holds its own volume and
            // neither of the other two.
            EXPECT_EQ(!t.lines->find(line).text.empty(), &other == &t) << t.lines->all();
        }
    }

    // Made on the threaded context's own thread: the line it had lost.
    threaded_link.hang_up();
    EXPECT_FALSE(threaded.lines.wait_for(": line lost: ").text.empty()) << threaded.lines.all();
    // Made inside the driven context's loop, while a blocking command dispatches it.
    driven_link.scanner().set_ack_mode(zq::vs::ack_mode::silent);
    // Short time-outs, so that the command to the silent scanner fails quickly.
    ASSERT_EQ(zqd_set_timeouts(on_driven, 50, 50), 0);
    EXPECT_EQ(zqd_decode_start(on_driven), -1);
    // No wait is needed: the blocking command runs the loop itself, so the line was logged before
    // it returned.
    EXPECT_EQ(driven.lines.find("decode_start (frame type 0x04): no answer in time").level, 1)
        << driven.lines.all();
    // Checked after both contexts have logged their failures; earlier, an empty result would prove
    // nothing.
    EXPECT_TRUE(log_.find(": line lost: ").text.empty()) << log_.all();
    EXPECT_TRUE(log_.find("no answer in time").text.empty()) << log_.all();

    // Its callback cleared, the context's lines go to the process's again.
    ASSERT_EQ(zqd_context_set_log_callback(driven.context, nullptr, nullptr), 0);
    EXPECT_EQ(zqd_set_beep_volume(on_driven, 104, 0), -1);
    EXPECT_EQ(log_.find("volume 104 above 100").level, 1) << log_.all();
    // 104 has not been used before, so finding it only in log_ shows that the route changed.
    EXPECT_TRUE(driven.lines.find("volume 104").text.empty());
}

TEST_F(device_log, a_context_level_holds_for_its_lines_and_minus_one_follows_the_process) {
    logged_context context(ZQD_CONTEXT_THREADED);
    zq::vs::pty_link link;
    zqd_device* const on_context = context.open(link);
    ASSERT_NE(on_context, nullptr);
    ASSERT_NE(open_serial(), nullptr);
    struct level_case {
        int32_t process, own;
        bool events, frames;  // heard from the context's handle
    };
    // A context level of its own wins in both directions: {0, 2} logs all although the process is
    // off, {2, 0} stays silent although the process logs frames. With {1, -1} the process's 1
    // applies, so events are heard and frames are not.
    const level_case cases[] = {
        {0, 2, true, true}, {2, 0, false, false}, {1, -1, true, false}, {0, 1, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "process " << c.process << ", own " << c.own);
        ASSERT_EQ(zqd_set_log_level(c.process), 0);
        ASSERT_EQ(zqd_context_set_log_level(context.context, c.own), 0);
        // Both logs are emptied, so each case sees only the lines of its own two levels.
        for (log_lines* l : {&log_, &context.lines}) {
            std::lock_guard lock(l->mutex);
            l->lines.clear();
        }
        // The same two calls go to both handles, so a difference between the logs comes from the
        // levels alone.
        for (zqd_device* d : {device_, on_context}) {
            EXPECT_EQ(zqd_set_beep_volume(d, 101, 0), -1);
            EXPECT_EQ(zqd_decode_start(d), 0);
        }
        EXPECT_EQ(!context.lines.find("volume 101 above 100").text.empty(), c.events)
            << context.lines.all();
        EXPECT_EQ(!context.lines.find("-> 9 bytes: 99 DD 00 04").text.empty(), c.frames)
            << context.lines.all();
        // The default context's handle follows the process's level alone.
        EXPECT_EQ(!log_.find("volume 101 above 100").text.empty(), c.process >= 1) << log_.all();
        EXPECT_EQ(!log_.find("-> 9 bytes: 99 DD 00 04").text.empty(), c.process >= 2) << log_.all();
    }
    struct refusal {
        zqd_context* context;
        int32_t level;
    };
    // 3 and -2 lie just outside the accepted range of -1 to 2; the last case has a valid level, so
    // only the null context can be refused.
    for (const refusal r :
         {refusal{context.context, 3}, refusal{context.context, -2}, refusal{nullptr, 1}}) {
        errno = 0;
        EXPECT_EQ(zqd_context_set_log_level(r.context, r.level), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(zqd_context_set_log_callback(nullptr, log_lines::callback, &log_), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Callbacks replaced and cleared while four threads log, the process's and a context's:
// once set has returned, the callback it replaced is never called.
TEST_F(device_log, a_replaced_callback_is_not_called_once_set_returns) {
    // A sink counts the lines it hears and, once retired, reports further calls to the counter
    // that late points to. That counter is shared by the sinks of one route.
    struct sink {
        std::atomic<bool> retired{false};
        std::atomic<int> lines{0};
        std::atomic<int>* late = nullptr;
        static void callback(int32_t, const char*, const char*, void* user) {
            auto* s = static_cast<sink*>(user);
            // retired is set only after the replacing call has returned, so seeing it true here
            // means this call came too late.
            if (s->retired.load()) ++*s->late;
            s->lines.fetch_add(1);
        }
    };
    ASSERT_NE(open_serial(), nullptr);
    logged_context context(ZQD_CONTEXT_THREADED);
    zq::vs::pty_link context_link;
    zqd_device* const on_context = context.open(context_link);
    ASSERT_NE(on_context, nullptr);
    struct route {
        const char* name;
        zqd_device* device;
        std::function<int32_t(zqd_log_cb_t, void*)> set_callback;
        std::function<int32_t(int32_t)> set_level;
    };
    zqd_context* const ctx = context.context;
    // Both routes take the same shape, so one loop tests the process's setters and the context's;
    // the lambdas bind the context.
    const route routes[] = {
        {"process", device_, zqd_set_log_callback, zqd_set_log_level},
        {"context", on_context,
         [ctx](zqd_log_cb_t cb, void* user) { return zqd_context_set_log_callback(ctx, cb, user); },
         [ctx](int32_t level) { return zqd_context_set_log_level(ctx, level); }},
    };
    // Lines that passed the level just before a round turned the log off go to stderr.
    const int saved_stderr = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    // Descriptor 2 now refers to /dev/null by itself, so null_fd can be closed straight away.
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
    for (const auto& r : routes) {
        SCOPED_TRACE(r.name);
        std::atomic<int> late{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> loggers;
        for (int i = 0; i < 4; ++i) {
            // The threads use r, stop and the route's callbacks by reference, so they are joined
            // before this pass of the loop ends.
            loggers.emplace_back([&] {
                while (!stop.load()) zqd_set_beep_volume(r.device, 200, 0);  // one line each
            });
        }
        // Retired sinks are kept until the route is done, so a late call still finds a live object
        // and is counted instead of touching freed memory.
        std::vector<std::unique_ptr<sink>> sinks;
        sink* current = nullptr;
        for (int round = 0; round < 300; ++round) {
            sink* next = nullptr;
            // Rounds 0 and 1 install a new sink, round 2 clears, and so on: 300 rounds give 200
            // sinks and 100 clears. Both replacing one callback by another and removing one are
            // therefore covered.
            if (round % 3 != 2) {
                sinks.push_back(std::make_unique<sink>());
                next = sinks.back().get();
                next->late = &late;
                // The callback goes in before the level goes up, the reverse of the clearing
                // rounds, so logging is not switched on without a sink.
                ASSERT_EQ(r.set_callback(sink::callback, next), 0);
                ASSERT_EQ(r.set_level(1), 0);
            } else {  // every third round: cleared, with the log off (stderr stays quiet)
                ASSERT_EQ(r.set_level(0), 0);
                ASSERT_EQ(r.set_callback(nullptr, nullptr), 0);
            }
            // Must follow the set call. Marked earlier, the old sink would count calls that were
            // still allowed while the replacement was under way.
            if (current != nullptr) current->retired.store(true);
            current = next;
            // Gives the four threads time to log through the current callback before it is
            // replaced.
            std::this_thread::sleep_for(1ms);
        }
        // Cleared while the threads still run, so the final removal meets live logging calls as
        // well.
        ASSERT_EQ(r.set_callback(nullptr, nullptr), 0);
        if (current != nullptr) current->retired.store(true);
        stop.store(true);
        for (auto& t : loggers) t.join();
        EXPECT_EQ(late.load(), 0);
        // Guards against an empty success: late would also be 0 if no sink had ever been called.
        int heard = 0;
        for (const auto& s : sinks) heard += s->lines.load() > 0 ? 1 : 0;
        EXPECT_GT(heard, 0);
    }
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
}

// Run by the next test as a child with ZQ_DEBUG set to something that is not a level.
TEST(device_log_child, opens_twice_with_the_environment_as_given) {
    // In a normal run of the whole program the variable is unset and the test is skipped; only the
    // child process gets it.
    if (std::getenv("ZQ_LOG_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by the next test";
    // The path does not exist, so both opens fail. Two are made so that a warning given on each
    // open would show up twice.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(zqd_open_serial("/nonexistent/tty", nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(device_log_environment, an_unknown_zq_debug_value_is_reported_once) {
    // readlink adds no terminator, so the buffer is zeroed and one byte is held back from the
    // size.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The program starts itself again, so the variable is in the environment from the start and
    // the log state of this process plays no part.
    zq::test::child_process child({self, "--gtest_filter=device_log_child.*"},
                                  {"ZQ_DEBUG=yes", "ZQ_LOG_TEST_CHILD=1"}, true);
    const std::string out = child.read_all();
    EXPECT_EQ(child.wait(), 0) << out;
    const std::string told = "ZQ_DEBUG=\"yes\" is not a log level";
    const size_t first = out.find(told);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching on from one past the first match finds a second copy if there is one; none may
    // exist.
    EXPECT_EQ(out.find(told, first + 1), std::string::npos) << out;
}

}  // namespace
