// SPDX-License-Identifier: MIT
// libzq_device contexts, in both modes, against virtual scanners (serial ones on
// pseudo-terminals, HID-POS ones on virtual hidraw nodes): many handles on one loop, each
// hearing its own; a silent scanner beside a prompt one; submitted commands, their
// completions, time-outs and cancels; closes and frees with commands in flight; the
// arguments refused.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
using clock_type = std::chrono::steady_clock;
constexpr auto k_deadline = 10s;
// Long enough never to end a command within a test: what has not completed is still
// waiting on the scanner.
constexpr uint32_t k_never_ms = 60000;

constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;
constexpr uint16_t k_trigger_mode = 0x1000;
constexpr uint16_t k_beep_volume = 0x1010;
constexpr uint16_t k_prefix = 0x0800;

std::string errno_name(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

std::string this_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

std::string comm_of(const std::string& task) {
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The process's threads whose names begin with "zq_" (the library's), by name, and how
// many threads there are in all. The main thread bears the program's name ("zq_device_..."),
// and so does a thread it starts until that names itself: such are not the library's.
struct thread_census {
    std::map<std::string, int> library_by_name;
    int total = 0;

    static thread_census now() {
        static const std::string program = comm_of(std::to_string(::getpid()));
        thread_census c;
        DIR* dir = opendir("/proc/self/task");
        while (dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (!std::getline(comm, name)) continue;  // ended meanwhile
            ++c.total;
            if (name.rfind("zq_", 0) == 0 && name != program) ++c.library_by_name[name];
        }
        if (dir != nullptr) closedir(dir);
        return c;
    }
    int named(const std::string& name) const {
        const auto it = library_by_name.find(name);
        return it == library_by_name.end() ? 0 : it->second;
    }
    int library() const {
        int n = 0;
        for (const auto& [name, count] : library_by_name) n += count;
        return n;
    }
};

// Waits until `settled` holds (a joined thread may linger a moment in /proc, and a new one
// names itself a moment after it starts) and returns the census then.
thread_census census_when(const std::function<bool(const thread_census&)>& settled) {
    thread_census c = thread_census::now();
    for (auto until = clock_type::now() + k_deadline; !settled(c) && clock_type::now() < until;) {
        std::this_thread::sleep_for(5ms);
        c = thread_census::now();
    }
    return c;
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

// What every handle of a test heard, in the order heard across handles.
struct journal {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> order;  // "<handle> <event>"

    void note(const std::string& what) {
        {
            std::lock_guard lock(mu);
            order.push_back(what);
        }
        changed.notify_all();
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mu);
        return order;
    }
    void clear() {
        std::lock_guard lock(mu);
        order.clear();
    }
};

struct completion_record {
    uint64_t id;
    int32_t command;
    int32_t result;
    int32_t error;
    std::vector<uint8_t> data;
    void* cookie;
};

// One handle's callbacks; the user data given at its open points here. Guarded by the
// journal's lock.
struct handle_log {
    journal* j = nullptr;
    std::string name;
    zqd_device* device = nullptr;  // as the open returned it
    std::vector<std::string> barcodes;
    std::vector<uint8_t> states;
    std::vector<completion_record> done;
    std::vector<zqd_device*> handed;  // the handle each callback was handed
    // Where each barcode and completion callback ran.
    std::vector<std::pair<std::thread::id, std::string>> threads;
    std::atomic<bool> close_returned{false};
    int after_close = 0;                          // callbacks that ran once the close had returned
    std::function<void(zqd_device*)> on_barcode;  // runs first, without the lock

    template <typename F>
    void record(zqd_device* device, const std::string& what, bool note_thread, F&& add) {
        {
            std::lock_guard lock(j->mu);
            if (close_returned) ++after_close;
            add();
            handed.push_back(device);
            if (note_thread) threads.emplace_back(std::this_thread::get_id(), this_thread_name());
            j->order.push_back(name + " " + what);
        }
        j->changed.notify_all();
    }
    std::optional<completion_record> completion(uint64_t id) const {
        for (const auto& c : done)
            if (c.id == id) return c;
        return std::nullopt;
    }
};

int32_t on_decode(zqd_device* device, void* user, uint8_t, uint8_t* data, int32_t length) {
    auto* h = static_cast<handle_log*>(user);
    if (h->on_barcode) h->on_barcode(device);
    std::string text(reinterpret_cast<char*>(data), static_cast<size_t>(length));
    h->record(device, "barcode " + text, true, [&] { h->barcodes.push_back(text); });
    return 0;
}

void on_state(zqd_device* device, void* user, uint8_t state) {
    auto* h = static_cast<handle_log*>(user);
    h->record(device, "state " + std::to_string(state), false, [&] { h->states.push_back(state); });
}

void on_done(zqd_device* device, void* user, const zqd_completion* c) {
    auto* h = static_cast<handle_log*>(user);
    std::string what = "done " + std::to_string(c->result);
    if (c->error != 0) what += " " + errno_name(c->error);
    h->record(device, what, true, [&] {
        completion_record r{c->id, c->command, c->result, c->error, {}, c->cookie};
        if (c->data != nullptr) r.data.assign(c->data, c->data + c->length);
        h->done.push_back(std::move(r));
    });
}

zqd_request request_of(int32_t command, int64_t value = 0) {
    zqd_request r{};
    r.command = command;
    r.value = value;
    return r;
}

// The one-byte value of each beep volume set the scanner received, in order.
std::vector<int> beep_volumes_received(const zq::vs::virtual_scanner& s) {
    std::vector<int> values;
    for (const auto& f : s.frames()) {
        if (f.type == zq::vs::wire::SC_CMD_SET && f.payload.size() == 4 && f.payload[0] == 0x00 &&
            f.payload[1] == 0x10 && f.payload[2] == 0x10)
            values.push_back(f.payload[3]);
    }
    return values;
}

struct serial_peer {
    zq::vs::pty_link link;
    handle_log log;
    zq::vs::virtual_scanner& scanner() { return link.scanner(); }
};

struct hid_peer {
    std::unique_ptr<zq::vs::hid_report_link> link;
    handle_log log;
};

// A test on one context of each mode, with its virtual scanners. The context is freed
// before the scanners and logs go, so a handle a test left open still has its log when the
// free closes it.
class context_modes : public ::testing::TestWithParam<int32_t> {
  protected:
    void SetUp() override {
        zq::vh::reset();
        ctx_ = zqd_context_new(GetParam());
        ASSERT_NE(ctx_, nullptr) << zqd_strerror(errno);
    }
    void TearDown() override {
        if (ctx_ != nullptr) {
            EXPECT_EQ(zqd_context_free(ctx_), 0);
        }
        ctx_ = nullptr;
        serial_.clear();
        hid_.clear();
        zq::vh::reset();
    }
    bool driven() const { return GetParam() == ZQD_CONTEXT_DRIVEN; }

    serial_peer& add_serial(const std::string& name) {
        serial_.emplace_back();
        serial_.back().log.j = &journal_;
        serial_.back().log.name = name;
        return serial_.back();
    }
    zqd_device* open(serial_peer& p, zqd_context* on = nullptr) {
        p.log.device =
            zqd_context_open_serial(on != nullptr ? on : ctx_, p.link.slave_path().c_str(), nullptr,
                                    on_decode, on_state, &p.log);
        EXPECT_NE(p.log.device, nullptr) << p.log.name << ": " << zqd_strerror(errno);
        return p.log.device;
    }
    serial_peer& open_serial(const std::string& name) {
        serial_peer& p = add_serial(name);
        open(p);
        return p;
    }
    // A virtual HID-POS scanner with serial number `name`, attached on /dev/hidraw<node>.
    hid_peer& plug_hid(int node, const std::string& name) {
        zq::vh::plug_options o;
        o.emit_uevents = false;
        o.uniq = name;
        const int fd = zq::vh::plug(node, k_vid, k_pid, zq::vh::bus_usb, o);
        EXPECT_GE(fd, 0);
        hid_.emplace_back();
        hid_.back().link = std::make_unique<zq::vs::hid_report_link>(fd);
        hid_.back().log.j = &journal_;
        hid_.back().log.name = name;
        return hid_.back();
    }
    zqd_device* open(hid_peer& p) {
        p.log.device =
            zqd_context_open_hidpos(ctx_, p.log.name.c_str(), on_decode, on_state, &p.log);
        EXPECT_NE(p.log.device, nullptr) << p.log.name << ": " << zqd_strerror(errno);
        return p.log.device;
    }

    uint64_t submit(handle_log& h, const zqd_request& r, void* cookie = nullptr) {
        errno = 0;
        const uint64_t id = zqd_submit(h.device, &r, on_done, cookie);
        EXPECT_NE(id, 0u) << h.name << ": " << zqd_strerror(errno);
        return id;
    }

    // Waits until `done` holds (checked with the journal's lock held). Driven: this thread
    // polls the context's descriptor and dispatches whenever it is readable; threaded: the
    // library's threads deliver. False when it did not hold by the deadline.
    bool wait(const std::function<bool()>& done) {
        const auto until = clock_type::now() + k_deadline;
        std::unique_lock lock(journal_.mu);
        while (!done()) {
            if (clock_type::now() >= until) return false;
            if (!driven()) {
                journal_.changed.wait_for(lock, 10ms);
                continue;
            }
            lock.unlock();
            pollfd p{zqd_context_get_fd(ctx_), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                EXPECT_GE(zqd_context_dispatch(ctx_, 0), 0) << zqd_strerror(errno);
            }
            lock.lock();
        }
        return true;
    }
    bool wait_done(handle_log& h, size_t n) {
        return wait([&] { return h.done.size() >= n; });
    }
    bool wait_frames(zq::vs::virtual_scanner& s, size_t n) {
        return wait([&] { return s.frames().size() >= n; });
    }
    // What the handle heard so far, read under the journal's lock.
    template <typename F>
    auto read(F&& f) {
        std::lock_guard lock(journal_.mu);
        return f();
    }

    zqd_context* ctx_ = nullptr;
    journal journal_;
    std::list<serial_peer> serial_;
    std::list<hid_peer> hid_;
};

INSTANTIATE_TEST_SUITE_P(modes, context_modes,
                         ::testing::Values(ZQD_CONTEXT_THREADED, ZQD_CONTEXT_DRIVEN),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == ZQD_CONTEXT_DRIVEN ? "driven" : "threaded";
                         });

// ---- many handles on one context ------------------------------------------------------

// Six serial and two HID-POS scanners on one context: interleaved barcodes each reach their
// own handle, with its user data and its handle, in order. Driven, every callback runs on
// the thread that dispatches, and serial handles cost no thread at all; threaded, the
// context's loop and callback threads are at most 3 whatever the number of handles, and
// none are left once the last handle is closed.
TEST_P(context_modes, many_handles_on_one_context_each_hear_their_own) {
    constexpr int k_serial = 6, k_hid = 2, k_rounds = 12;
    std::vector<handle_log*> logs;
    std::vector<zq::vs::virtual_scanner*> scanners;
    std::vector<serial_peer*> serial;
    for (int i = 0; i < k_serial; ++i) serial.push_back(&add_serial("s" + std::to_string(i)));
    std::vector<hid_peer*> hid;
    for (int i = 0; i < k_hid; ++i) hid.push_back(&plug_hid(i, "H" + std::to_string(i)));
    const thread_census before =
        census_when([](const thread_census& c) { return c.library() == 0; });
    ASSERT_EQ(before.library(), 0);
    // The context's own threads: its loop and its callback threads.
    const auto loop_threads = [&](const thread_census& c) {
        return c.named("zq_loop") + c.named("zq_callback");
    };
    // Serial handles only: the threads added since `before` are the context's own (driven:
    // none; threaded: its loop and at most two more), and there is no other.
    const auto settled_serial = [&](const thread_census& c) {
        const int added = c.library() - before.library();
        const bool bounded = driven() ? added == 0 : c.named("zq_loop") == 1 && added <= 3;
        return bounded && c.total - before.total == added;
    };

    for (int i = 0; i < k_serial; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(open(*serial[i]), nullptr);
        logs.push_back(&serial[i]->log);
        scanners.push_back(&serial[i]->scanner());
        if (i != 0 && i != k_serial - 1) continue;
        // After the first handle and after the last: the same threads.
        const thread_census c = driven() ? thread_census::now() : census_when(settled_serial);
        EXPECT_EQ(c.library() - before.library(), driven() ? 0 : loop_threads(c));
        EXPECT_EQ(c.total - before.total, c.library() - before.library());
        if (driven()) {
            EXPECT_EQ(c.total, before.total);
        } else {
            EXPECT_EQ(c.named("zq_loop"), 1);
            EXPECT_LE(loop_threads(c), 3);
        }
    }
    for (hid_peer* h : hid) {
        ASSERT_NE(open(*h), nullptr);
        logs.push_back(&h->log);
        scanners.push_back(&h->link->scanner());
    }
    for (handle_log* log : logs)
        EXPECT_EQ(read([&] { return log->states; }), std::vector<uint8_t>{1}) << log->name;
    journal_.clear();

    for (int round = 0; round < k_rounds; ++round)
        for (size_t i = 0; i < scanners.size(); ++i)
            scanners[i]->send_decode(3, logs[i]->name + "-" + std::to_string(round));
    ASSERT_TRUE(wait([&] {
        for (handle_log* log : logs)
            if (log->barcodes.size() < k_rounds) return false;
        return true;
    }));

    const auto self = std::this_thread::get_id();
    for (handle_log* log : logs) {
        SCOPED_TRACE(log->name);
        std::lock_guard lock(journal_.mu);
        ASSERT_EQ(log->barcodes.size(), size_t{k_rounds});
        for (int round = 0; round < k_rounds; ++round)
            EXPECT_EQ(log->barcodes[round], log->name + "-" + std::to_string(round));
        for (zqd_device* d : log->handed) EXPECT_EQ(d, log->device);
        for (const auto& [id, name] : log->threads) {
            if (driven()) {
                EXPECT_EQ(id, self) << name;
            } else {
                // One of the context's threads (they take turns at the loop).
                EXPECT_NE(id, self);
                EXPECT_TRUE(name == "zq_callback" || name == "zq_loop") << name;
            }
        }
    }

    // Every barcode was delivered; the context is idle again with the threads it had: the
    // HID-POS handles read their nodes and the hot-plug messages on its loop too.
    const thread_census idle = census_when([&](const thread_census& c) {
        const int added = c.library() - before.library();
        return added == (driven() ? 0 : loop_threads(c)) && (driven() || loop_threads(c) <= 3) &&
               c.total - before.total == added;
    });
    EXPECT_EQ(idle.named("zq_listen"), 0);
    EXPECT_EQ(idle.named("zq_hotplug"), 0);
    if (driven()) {
        EXPECT_EQ(loop_threads(idle), 0);
    } else {
        EXPECT_EQ(idle.named("zq_loop"), 1);
        EXPECT_LE(loop_threads(idle), 3);
    }
    EXPECT_EQ(idle.library() - before.library(), loop_threads(idle));
    EXPECT_EQ(idle.total - before.total, idle.library() - before.library());

    for (handle_log* log : logs) {
        EXPECT_EQ(zqd_close(log->device), 0);
        log->device = nullptr;
        EXPECT_EQ(read([&] { return log->states; }), (std::vector<uint8_t>{1, 0})) << log->name;
    }
    const thread_census after = census_when([&](const thread_census& c) {
        return c.library() == before.library() && c.total == before.total;
    });
    EXPECT_EQ(after.library(), before.library());
    EXPECT_EQ(after.total, before.total);
}

// ---- a silent scanner beside a prompt one ---------------------------------------------

// A get waits on a silent scanner: on the same context the prompt scanner's submitted get
// completes, its barcode arrives and a blocking get returns meanwhile; the silent one's get
// completes (ETIMEDOUT) only after all of them.
TEST_P(context_modes, a_silent_scanner_holds_up_nothing_of_a_prompt_one) {
    serial_peer& silent = open_serial("silent");
    serial_peer& prompt = open_serial("prompt");
    ASSERT_NE(silent.log.device, nullptr);
    ASSERT_NE(prompt.log.device, nullptr);
    silent.scanner().set_ack_mode(zq::vs::ack_mode::silent);
    silent.scanner().set_get_mode(zq::vs::get_mode::silent);
    prompt.scanner().set_numeric(k_trigger_mode, 3);
    ASSERT_EQ(zqd_set_timeouts(silent.log.device, 1000, 1000), 0);
    journal_.clear();

    ASSERT_NE(submit(silent.log, request_of(ZQD_CMD_GET_TRIGGER_MODE)), 0u);
    ASSERT_TRUE(wait_frames(silent.scanner(), 1));  // on the wire, and not answered
    ASSERT_NE(submit(prompt.log, request_of(ZQD_CMD_GET_TRIGGER_MODE)), 0u);
    ASSERT_TRUE(wait_done(prompt.log, 1));
    prompt.scanner().send_decode(3, "P");
    ASSERT_TRUE(wait([&] { return !prompt.log.barcodes.empty(); }));
    EXPECT_EQ(zqd_get_trigger_mode(prompt.log.device), 3);
    journal_.note("prompt blocking get 3");
    ASSERT_TRUE(wait_done(silent.log, 1));
    EXPECT_EQ(journal_.now(),
              (std::vector<std::string>{"prompt done 3", "prompt barcode P",
                                        "prompt blocking get 3", "silent done -1 ETIMEDOUT"}));
}

// ---- submitted commands -----------------------------------------------------------------

const uint8_t k_text[] = "ZQ-PREFIX-0123";
constexpr uint32_t k_text_len = sizeof k_text - 1;

// A submitted command completes with what its blocking call returns (a number, bytes, a
// set's 0), with its id, its command and the cookie it was given.
TEST_P(context_modes, a_submitted_command_completes_with_what_the_blocking_call_returns) {
    serial_peer& p = open_serial("p");
    ASSERT_NE(p.log.device, nullptr);
    p.scanner().set_numeric(k_trigger_mode, 4);

    struct same_case {
        const char* name;
        zqd_request request;
        int32_t (*blocking)(zqd_device*, std::vector<uint8_t>& bytes);
        int32_t result;
        std::vector<uint8_t> bytes;  // a get of bytes gives these back
        // A set: checks that the scanner holds what it set, and clears that for the
        // blocking call (the gets that follow read back what that one set).
        void (*stored)(zq::vs::virtual_scanner&) = nullptr;
    };
    const std::vector<uint8_t> text(k_text, k_text + k_text_len);
    zqd_request set_prefix = request_of(ZQD_CMD_SET_PREFIX);
    set_prefix.data = k_text;
    set_prefix.length = k_text_len;
    zqd_request get_prefix = request_of(ZQD_CMD_GET_PREFIX);
    get_prefix.length = 64;
    zqd_request get_prefix_cut = get_prefix;
    get_prefix_cut.length = 5;
    zqd_request get_raw = request_of(ZQD_CMD_CMD_GET_PROCESS);
    get_raw.param_id[0] = 0x10;
    get_raw.param_id[1] = 0x00;
    get_raw.length = 4;
    const same_case cases[] = {
        {"get_trigger_mode",
         request_of(ZQD_CMD_GET_TRIGGER_MODE),
         [](zqd_device* d, std::vector<uint8_t>&) { return zqd_get_trigger_mode(d); },
         4,
         {}},
        {"set_beep_volume",
         request_of(ZQD_CMD_SET_BEEP_VOLUME, 35),
         [](zqd_device* d, std::vector<uint8_t>&) { return zqd_set_beep_volume(d, 35, 0); },
         0,
         {},
         [](zq::vs::virtual_scanner& s) {
             EXPECT_EQ(s.numeric(k_beep_volume), 35u);
             s.set_numeric(k_beep_volume, 0);
         }},
        {"get_beep_volume",
         request_of(ZQD_CMD_GET_BEEP_VOLUME),
         [](zqd_device* d, std::vector<uint8_t>&) { return zqd_get_beep_volume(d); },
         35,
         {}},
        {"set_prefix",
         set_prefix,
         [](zqd_device* d, std::vector<uint8_t>&) {
             std::vector<uint8_t> copy(k_text, k_text + k_text_len);
             return zqd_set_prefix(d, copy.data(), k_text_len, 0);
         },
         0,
         {},
         [](zq::vs::virtual_scanner& s) {
             EXPECT_EQ(s.data(k_prefix), std::vector<uint8_t>(k_text, k_text + k_text_len));
             s.set_data(k_prefix, {});
         }},
        {"get_prefix", get_prefix,
         [](zqd_device* d, std::vector<uint8_t>& b) {
             b.assign(64, 0);
             return zqd_get_prefix(d, b.data(), 64);
         },
         static_cast<int32_t>(k_text_len), text},
        {"get_prefix, cut",
         get_prefix_cut,
         [](zqd_device* d, std::vector<uint8_t>& b) {
             b.assign(5, 0);
             return zqd_get_prefix(d, b.data(), 5);
         },
         5,
         {text.begin(), text.begin() + 5}},
        {"cmd_get_process of the trigger mode",
         get_raw,
         [](zqd_device* d, std::vector<uint8_t>& b) {
             uint8_t id[2] = {0x10, 0x00};
             b.assign(4, 0xEE);
             return zqd_cmd_get_process(d, id, b.data(), 4);
         },
         4,
         {4, 0, 0, 0}},
    };
    std::set<uint64_t> ids;
    for (const same_case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = read([&] { return p.log.done.size(); });
        const uint64_t id = submit(p.log, c.request, const_cast<same_case*>(&c));
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second) << id;
        ASSERT_TRUE(wait_done(p.log, before + 1));
        const completion_record done = read([&] { return p.log.done.back(); });
        EXPECT_EQ(done.id, id);
        EXPECT_EQ(done.command, c.request.command);
        EXPECT_EQ(done.cookie, &c);
        EXPECT_EQ(done.result, c.result);
        EXPECT_EQ(done.error, 0) << zqd_strerror(done.error);
        EXPECT_EQ(done.data, c.bytes);
        if (c.stored != nullptr) c.stored(p.scanner());

        std::vector<uint8_t> bytes;
        EXPECT_EQ(c.blocking(p.log.device, bytes), c.result) << zqd_strerror(errno);
        bytes.resize(c.bytes.size());
        EXPECT_EQ(bytes, c.bytes);
    }
    EXPECT_EQ(p.scanner().numeric(k_beep_volume), 35u);
    EXPECT_EQ(p.scanner().data(k_prefix), text);
}

// Silent scanners on one context: commands time out by the handle's ACK time-out (a set),
// its reply time-out (a get) and their own, each made short (300 ms) after the handle's were
// set long, with 0 keeping the other. All of them time out before a command given 650 ms of
// its own on another handle, submitted last (the timers of one loop run in the order they
// are due; the defaults, 800 and 1000 ms, would come after it), while a command with only
// long time-outs still waits until it is cancelled.
TEST_P(context_modes, a_command_times_out_by_the_handles_time_out_or_its_own) {
    struct timeout_case {
        const char* name;
        uint32_t ack_ms, reply_ms;  // the handle's, after k_never_ms for both
        zqd_request request;
        serial_peer* peer = nullptr;
        uint64_t id = 0;
    };
    zqd_request own = request_of(ZQD_CMD_GET_TRIGGER_MODE);
    own.timeout_ms = 300;
    zqd_request later = request_of(ZQD_CMD_SET_BEEP_VOLUME, 30);
    later.timeout_ms = 650;
    timeout_case cases[] = {
        {"ack", 300, 0, request_of(ZQD_CMD_SET_BEEP_VOLUME, 20)},
        {"reply", 0, 300, request_of(ZQD_CMD_GET_TRIGGER_MODE)},
        {"own", 0, 0, own},
        {"later", 0, 0, later},  // last
    };
    serial_peer& waits = open_serial("waits");
    ASSERT_NE(waits.log.device, nullptr);
    for (timeout_case& c : cases) {
        c.peer = &open_serial(c.name);
        ASSERT_NE(c.peer->log.device, nullptr);
    }
    for (serial_peer& p : serial_) {
        p.scanner().set_ack_mode(zq::vs::ack_mode::silent);
        p.scanner().set_get_mode(zq::vs::get_mode::silent);
    }
    ASSERT_EQ(zqd_set_timeouts(waits.log.device, k_never_ms, k_never_ms), 0);
    const uint64_t waiting = submit(waits.log, request_of(ZQD_CMD_GET_TRIGGER_MODE));
    ASSERT_TRUE(wait_frames(waits.scanner(), 1));
    journal_.clear();
    for (timeout_case& c : cases) {
        ASSERT_EQ(zqd_set_timeouts(c.peer->log.device, k_never_ms, k_never_ms), 0);
        ASSERT_EQ(zqd_set_timeouts(c.peer->log.device, c.ack_ms, c.reply_ms), 0);
        c.id = submit(c.peer->log, c.request);
    }
    for (timeout_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_done(c.peer->log, 1));
        const completion_record done = read([&] { return c.peer->log.done.front(); });
        EXPECT_EQ(done.id, c.id);
        EXPECT_EQ(done.result, -1);
        EXPECT_EQ(done.error, ETIMEDOUT) << zqd_strerror(done.error);
    }
    const auto order = journal_.now();
    ASSERT_EQ(order.size(), std::size(cases));
    EXPECT_EQ(order.back(), "later done -1 ETIMEDOUT");
    // A blocking command follows the handle's time-out too.
    EXPECT_EQ(zqd_set_beep_volume(cases[0].peer->log.device, 21, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT) << zqd_strerror(errno);
    EXPECT_TRUE(read([&] { return waits.log.done.empty(); }));

    ASSERT_EQ(zqd_cancel(waits.log.device, waiting), 0);
    ASSERT_TRUE(wait_done(waits.log, 1));
    const completion_record done = read([&] { return waits.log.done.front(); });
    EXPECT_EQ(done.id, waiting);
    EXPECT_EQ(done.result, -1);
    EXPECT_EQ(done.error, ECANCELED) << zqd_strerror(done.error);
}

// Four sets queued on a silent scanner: cancelling the last two completes them at once
// (ECANCELED) and their frames are never written; the one on the wire and then the next
// are cancelled in turn. Another cancel of any of them, or of an id never given, is refused
// (ENOENT); the next command goes out after the first two.
TEST_P(context_modes, a_cancelled_command_completes_and_a_queued_one_is_never_written) {
    serial_peer& p = open_serial("p");
    ASSERT_NE(p.log.device, nullptr);
    p.scanner().set_ack_mode(zq::vs::ack_mode::silent);
    ASSERT_EQ(zqd_set_timeouts(p.log.device, k_never_ms, k_never_ms), 0);
    std::vector<uint64_t> ids;
    int cookies[4] = {};
    for (int i = 0; i < 4; ++i)
        ids.push_back(submit(p.log, request_of(ZQD_CMD_SET_BEEP_VOLUME, 11 + i), &cookies[i]));
    ASSERT_TRUE(wait_frames(p.scanner(), 1));

    const auto expect_cancelled = [&](size_t i) {
        SCOPED_TRACE(i);
        const auto done = read([&] { return p.log.completion(ids[i]); });
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->result, -1);
        EXPECT_EQ(done->error, ECANCELED) << zqd_strerror(done->error);
        EXPECT_EQ(done->command, ZQD_CMD_SET_BEEP_VOLUME);
        EXPECT_EQ(done->cookie, &cookies[i]);
    };
    EXPECT_EQ(zqd_cancel(p.log.device, ids[3]), 0);
    EXPECT_EQ(zqd_cancel(p.log.device, ids[2]), 0);
    ASSERT_TRUE(wait_done(p.log, 2));
    expect_cancelled(3);
    expect_cancelled(2);
    EXPECT_EQ(read([&] { return p.log.done.size(); }), 2u);  // the first two still wait

    EXPECT_EQ(zqd_cancel(p.log.device, ids[0]), 0);  // its frame is on the wire
    ASSERT_TRUE(wait_done(p.log, 3));
    expect_cancelled(0);
    ASSERT_TRUE(wait_frames(p.scanner(), 2));
    EXPECT_EQ(zqd_cancel(p.log.device, ids[1]), 0);
    ASSERT_TRUE(wait_done(p.log, 4));
    expect_cancelled(1);

    for (const uint64_t id : {ids[0], ids[1], ids[2], ids[3], uint64_t{0}, ids[3] + 1000}) {
        SCOPED_TRACE(id);
        errno = 0;
        EXPECT_EQ(zqd_cancel(p.log.device, id), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    errno = 0;
    EXPECT_EQ(zqd_cancel(nullptr, ids[0]), -1);
    EXPECT_EQ(errno, EINVAL);

    p.scanner().set_ack_mode(zq::vs::ack_mode::ack);
    EXPECT_EQ(zqd_set_beep_volume(p.log.device, 50, 0), 0) << zqd_strerror(errno);
    EXPECT_EQ(beep_volumes_received(p.scanner()), (std::vector<int>{11, 12, 50}));
    EXPECT_EQ(read([&] { return p.log.done.size(); }), 4u);
}

// A close with commands in flight (one on the wire, the rest queued): every one has
// completed (ECANCELED), and the handle has heard 0, by the time the close returns; no
// callback of it runs after that, while the context goes on serving another handle.
TEST_P(context_modes, a_close_completes_every_command_in_flight_before_it_returns) {
    serial_peer& p = open_serial("closed");
    serial_peer& other = open_serial("other");
    ASSERT_NE(p.log.device, nullptr);
    ASSERT_NE(other.log.device, nullptr);
    p.scanner().set_ack_mode(zq::vs::ack_mode::silent);
    p.scanner().set_get_mode(zq::vs::get_mode::silent);
    ASSERT_EQ(zqd_set_timeouts(p.log.device, k_never_ms, k_never_ms), 0);
    zqd_request get_prefix = request_of(ZQD_CMD_GET_PREFIX);
    get_prefix.length = 16;
    zqd_request set_prefix = request_of(ZQD_CMD_SET_PREFIX);
    set_prefix.data = k_text;
    set_prefix.length = k_text_len;
    const zqd_request requests[] = {request_of(ZQD_CMD_GET_TRIGGER_MODE),
                                    request_of(ZQD_CMD_SET_BEEP_VOLUME, 9), get_prefix,
                                    request_of(ZQD_CMD_DECODE_START), set_prefix};
    std::vector<uint64_t> ids;
    for (const zqd_request& r : requests) ids.push_back(submit(p.log, r));
    // One without a completion callback: it is cancelled too, and tells nobody.
    const zqd_request silent_one = request_of(ZQD_CMD_GET_BEEP_VOLUME);
    EXPECT_NE(zqd_submit(p.log.device, &silent_one, nullptr, nullptr), 0u);
    ASSERT_TRUE(wait_frames(p.scanner(), 1));

    ASSERT_EQ(zqd_close(p.log.device), 0);
    p.log.close_returned = true;
    {
        std::lock_guard lock(journal_.mu);
        ASSERT_EQ(p.log.done.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p.log.done[i].id, ids[i]);
            EXPECT_EQ(p.log.done[i].command, requests[i].command);
            EXPECT_EQ(p.log.done[i].result, -1);
            EXPECT_EQ(p.log.done[i].error, ECANCELED) << zqd_strerror(p.log.done[i].error);
        }
        EXPECT_EQ(p.log.states, (std::vector<uint8_t>{1, 0}));
    }
    // The context goes on: the other handle's command and barcode, and whatever else the
    // loop had, are delivered; nothing more of the closed handle.
    p.scanner().send_decode(3, "AFTER");
    other.scanner().send_decode(3, "OTHER");
    EXPECT_EQ(zqd_set_trigger_mode(other.log.device, 2, 0), 0);
    ASSERT_NE(submit(other.log, request_of(ZQD_CMD_GET_TRIGGER_MODE)), 0u);
    ASSERT_TRUE(wait([&] { return !other.log.done.empty() && !other.log.barcodes.empty(); }));
    EXPECT_EQ(read([&] { return other.log.done.front().result; }), 2);
    std::lock_guard lock(journal_.mu);
    EXPECT_EQ(p.log.after_close, 0);
    EXPECT_EQ(p.log.done.size(), ids.size());
    EXPECT_TRUE(p.log.barcodes.empty());
}

// A blocking command waits on another thread (driven: that thread dispatches meanwhile)
// when the handle is closed: it fails at once with ECANCELED, long before its time-out.
TEST_P(context_modes, a_blocking_command_on_another_thread_fails_when_the_handle_closes) {
    serial_peer& p = open_serial("p");
    ASSERT_NE(p.log.device, nullptr);
    p.scanner().set_get_mode(zq::vs::get_mode::silent);
    ASSERT_EQ(zqd_set_timeouts(p.log.device, k_never_ms, k_never_ms), 0);
    std::mutex mu;
    std::condition_variable returned;
    bool has_returned = false;
    int32_t result = 0;
    int error = 0;
    zqd_device* const device = p.log.device;
    std::thread caller([&] {
        const int32_t r = zqd_get_trigger_mode(device);
        const int e = errno;
        std::lock_guard lock(mu);
        result = r;
        error = e;
        has_returned = true;
        returned.notify_all();
    });
    // Its frame is on the wire (written by the loop, or in the driven mode by the caller's
    // own dispatch: this thread dispatches nothing here).
    ASSERT_TRUE(p.scanner().wait_frames(1, k_deadline));
    EXPECT_EQ(zqd_close(device), 0);
    p.log.device = nullptr;
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(returned.wait_for(lock, k_deadline, [&] { return has_returned; }))
            << "the blocking command still waits after the close";
    }
    caller.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECANCELED) << zqd_strerror(error);
    EXPECT_EQ(read([&] { return p.log.states; }), (std::vector<uint8_t>{1, 0}));
}

// ---- arguments ----------------------------------------------------------------------------

// Bad requests are refused at once (0, EINVAL), write nothing and never complete; a good
// one after them is the only one that does.
TEST_P(context_modes, a_bad_request_is_refused_at_once_and_never_completes) {
    serial_peer& p = open_serial("p");
    ASSERT_NE(p.log.device, nullptr);
    struct bad_case {
        const char* name;
        zqd_request request;
    };
    zqd_request prefix_without_data = request_of(ZQD_CMD_SET_PREFIX);
    prefix_without_data.length = 4;
    zqd_request prefix_too_long = request_of(ZQD_CMD_SET_PREFIX);
    const std::vector<uint8_t> long_text(126, 'L');
    prefix_too_long.data = long_text.data();
    prefix_too_long.length = static_cast<uint32_t>(long_text.size());
    zqd_request get_nothing = request_of(ZQD_CMD_GET_PREFIX);  // length 0
    const bad_case cases[] = {
        {"command 0", request_of(0)},
        {"command 999", request_of(999)},
        {"one past the last command", request_of(ZQD_CMD_COUNT_)},
        {"a negative command", request_of(-1)},
        {"set_beep_volume 300", request_of(ZQD_CMD_SET_BEEP_VOLUME, 300)},
        {"set_beep_volume 101", request_of(ZQD_CMD_SET_BEEP_VOLUME, 101)},
        {"set_beep_volume -1", request_of(ZQD_CMD_SET_BEEP_VOLUME, -1)},
        {"set_light_state 3", request_of(ZQD_CMD_SET_LIGHT_STATE, 3)},
        {"set_once_scan_time 65536", request_of(ZQD_CMD_SET_ONCE_SCAN_TIME, 65536)},
        {"set_prefix without data", prefix_without_data},
        {"set_prefix of 126 bytes", prefix_too_long},
        {"get_prefix of 0 bytes", get_nothing},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(zqd_submit(p.log.device, &c.request, on_done, nullptr), 0u);
        EXPECT_EQ(errno, EINVAL) << zqd_strerror(errno);
    }
    const zqd_request good = request_of(ZQD_CMD_GET_TRIGGER_MODE);
    errno = 0;
    EXPECT_EQ(zqd_submit(nullptr, &good, on_done, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zqd_submit(p.log.device, nullptr, on_done, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zqd_set_timeouts(nullptr, 100, 100), -1);
    EXPECT_EQ(errno, EINVAL);

    const uint64_t id = submit(p.log, good);
    ASSERT_TRUE(wait_done(p.log, 1));
    std::lock_guard lock(journal_.mu);
    ASSERT_EQ(p.log.done.size(), 1u);
    EXPECT_EQ(p.log.done[0].id, id);
    EXPECT_EQ(p.scanner().frames().size(), 1u);
}

TEST(context_arguments, bad_modes_null_contexts_and_dispatch_on_a_threaded_one_are_refused) {
    for (const int32_t mode : {7, 2, -1, INT32_MIN}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(zqd_context_new(mode), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    struct null_case {
        const char* name;
        int32_t (*call)();
    };
    for (const null_case& c : {
             null_case{"zqd_context_free", [] { return zqd_context_free(nullptr); }},
             null_case{"zqd_context_get_fd", [] { return zqd_context_get_fd(nullptr); }},
             null_case{"zqd_context_dispatch", [] { return zqd_context_dispatch(nullptr, 0); }},
         }) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    zqd_context* threaded = zqd_context_new(ZQD_CONTEXT_THREADED);
    ASSERT_NE(threaded, nullptr);
    EXPECT_GE(zqd_context_get_fd(threaded), 0);
    errno = 0;
    EXPECT_EQ(zqd_context_dispatch(threaded, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zqd_context_free(threaded), 0);

    zqd_context* driven = zqd_context_new(ZQD_CONTEXT_DRIVEN);
    ASSERT_NE(driven, nullptr);
    const int32_t fd = zqd_context_get_fd(driven);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(zqd_context_dispatch(driven, 0), 0);  // nothing to do
    EXPECT_EQ(zqd_context_get_fd(driven), fd);
    EXPECT_EQ(zqd_context_free(driven), 0);
}

// Driven, with nobody dispatching: blocking commands from this thread run the loop while
// they wait, and return what the scanner answered.
TEST(context_driven, a_blocking_command_dispatches_while_it_waits) {
    zq::vs::pty_link link;
    journal j;
    handle_log log;
    log.j = &j;
    log.name = "p";
    zqd_context* ctx = zqd_context_new(ZQD_CONTEXT_DRIVEN);
    ASSERT_NE(ctx, nullptr);
    zqd_device* d =
        zqd_context_open_serial(ctx, link.slave_path().c_str(), nullptr, on_decode, on_state, &log);
    ASSERT_NE(d, nullptr) << zqd_strerror(errno);
    EXPECT_EQ(zqd_set_trigger_mode(d, 2, 0), 0) << zqd_strerror(errno);
    EXPECT_EQ(zqd_get_trigger_mode(d), 2) << zqd_strerror(errno);
    std::vector<uint8_t> text(k_text, k_text + k_text_len);
    EXPECT_EQ(zqd_set_prefix(d, text.data(), k_text_len, 0), 0);
    uint8_t back[32] = {};
    ASSERT_EQ(zqd_get_prefix(d, back, sizeof back), static_cast<int32_t>(k_text_len));
    EXPECT_EQ(std::vector<uint8_t>(back, back + k_text_len), text);
    EXPECT_EQ(link.scanner().numeric(k_trigger_mode), 2u);
    EXPECT_EQ(zqd_close(d), 0);
    EXPECT_EQ(zqd_context_free(ctx), 0);
    EXPECT_EQ(j.now(), (std::vector<std::string>{"p state 1", "p state 0"}));
}

// ---- freeing a context -------------------------------------------------------------------

// Freeing a context closes the handles still open on it: each hears 0, a command in
// flight completes (ECANCELED), the ports and the HID-POS node are let go (another context
// takes them), and the context's threads end. A free from one of its callbacks is refused.
TEST_P(context_modes, freeing_a_context_closes_its_handles) {
    serial_peer& prompt = add_serial("prompt");
    serial_peer& silent = add_serial("silent");
    hid_peer& hid = plug_hid(0, "F1");
    std::atomic<int32_t> free_result{0};
    std::atomic<int> free_errno{0};
    prompt.log.on_barcode = [&](zqd_device*) {
        free_result = zqd_context_free(ctx_);
        free_errno = errno;
    };
    const thread_census before =
        census_when([](const thread_census& c) { return c.library() == 0; });
    ASSERT_NE(open(prompt), nullptr);
    ASSERT_NE(open(silent), nullptr);
    ASSERT_NE(open(hid), nullptr);
    silent.scanner().set_get_mode(zq::vs::get_mode::silent);
    ASSERT_EQ(zqd_set_timeouts(silent.log.device, k_never_ms, k_never_ms), 0);
    const uint64_t in_flight = submit(silent.log, request_of(ZQD_CMD_GET_TRIGGER_MODE));
    ASSERT_TRUE(wait_frames(silent.scanner(), 1));

    prompt.scanner().send_decode(3, "FREE");
    ASSERT_TRUE(wait([&] { return !prompt.log.barcodes.empty(); }));
    EXPECT_EQ(free_result, -1);
    EXPECT_EQ(free_errno, EDEADLK);

    ASSERT_EQ(zqd_context_free(ctx_), 0);
    ctx_ = nullptr;
    {
        std::lock_guard lock(journal_.mu);
        for (handle_log* log : {&prompt.log, &silent.log, &hid.log})
            EXPECT_EQ(log->states, (std::vector<uint8_t>{1, 0})) << log->name;
        ASSERT_EQ(silent.log.done.size(), 1u);
        EXPECT_EQ(silent.log.done[0].id, in_flight);
        EXPECT_EQ(silent.log.done[0].error, ECANCELED) << zqd_strerror(silent.log.done[0].error);
    }
    for (serial_peer* p : {&prompt, &silent}) {
        SCOPED_TRACE(p->log.name);
        EXPECT_EQ(exclusive_mode_of(p->link.slave_path()), 0);
        handle_log again;
        again.j = &journal_;
        again.name = p->log.name + " again";
        zqd_device* d =
            zqd_open_serial(p->link.slave_path().c_str(), nullptr, on_decode, on_state, &again);
        ASSERT_NE(d, nullptr) << zqd_strerror(errno);
        EXPECT_EQ(zqd_close(d), 0);
    }
    handle_log again;
    again.j = &journal_;
    again.name = "F1 again";
    zqd_device* d = zqd_open_hidpos("F1", on_decode, on_state, &again);
    ASSERT_NE(d, nullptr) << zqd_strerror(errno);
    EXPECT_EQ(read([&] { return again.states; }), std::vector<uint8_t>{1});  // adopted at once
    EXPECT_EQ(zqd_close(d), 0);
    const thread_census after = census_when([&](const thread_census& c) {
        return c.library() == before.library() && c.total == before.total;
    });
    EXPECT_EQ(after.library(), before.library());
    EXPECT_EQ(after.total, before.total);
}

}  // namespace
