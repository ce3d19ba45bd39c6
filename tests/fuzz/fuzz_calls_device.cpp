// SPDX-License-Identifier: MIT
// libzq_device's calls in any order on several handles at once, against virtual scanners on
// real pseudo-terminals, on the default context, a threaded one or a driven one (the first
// input byte chooses): opens (good, and with bad paths and line settings), closes, the
// blocking commands with small buffers and odd values, submitted commands (any command
// number, odd values, with or without a completion callback) and their cancels, the
// handle's time-outs, dispatches, a context freed and made again with handles open on it,
// null handles, barcodes and silence from the scanners, and lists. Each input is then a
// short sequence of such steps, one byte (and its argument bytes) per step. Handles opened
// by a good open answer within 150 ms or time out (a step may change that, up to 255 ms),
// so that a silent scanner costs little.
//
// Invariants: every call returns a value, or -1 with an errno that the table of zq_device.h
// names (or the system's error of the serial open); an open gives a handle or null with
// errno set; a submit gives an id or 0 with errno set; dispatch works on a driven context
// and is refused (EINVAL) on any other; the close of an open handle and the free of a
// context return 0. Every submitted command with a completion callback completes exactly
// once, with a result and an errno of the table, by the time its handle's close (or its
// context's free) has returned, and no callback of the handle runs after that (the handle's
// user data is freed then: a late callback is a use after free); no crash, no hang.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "call_sequence.h"
#include "pty_link.h"
#include "zq_device.h"

namespace zq::fuzz_calls {

bool library_error(int error) {
    return serial_open_error(error);
}

}  // namespace zq::fuzz_calls

namespace {

using zq::fuzz_calls::fail;
using zq::fuzz_calls::reader;
#define CALL ZQ_FUZZ_CALL

constexpr size_t k_max_steps = 12;
constexpr size_t k_slots = 3;
constexpr int k_default_context = 0;  // the first byte % 3: 0, or 1 + ZQD_CONTEXT_*

// One open handle: its user data, freed as soon as its close has returned.
struct opened {
    std::mutex mu;
    std::set<uint64_t> waiting;  // submitted with a completion callback, not completed yet
    std::set<uint64_t> early;    // completed before their submit had returned
    uint64_t last_id = 0;        // the fuzzing thread's own
    int heard = 0;
};

int32_t on_decode(zqd_device*, void* user, uint8_t, uint8_t*, int32_t) {
    auto* o = static_cast<opened*>(user);
    std::lock_guard lock(o->mu);
    ++o->heard;
    return 0;
}

void on_state(zqd_device*, void* user, uint8_t) {
    auto* o = static_cast<opened*>(user);
    std::lock_guard lock(o->mu);
    ++o->heard;
}

void on_done(zqd_device*, void* user, const zqd_completion* done) {
    auto* o = static_cast<opened*>(user);
    if (done->cookie != o) fail("a completion with another cookie");
    if (done->result >= 0 ? done->error != 0
                          : done->result != -1 || !zq::fuzz_calls::in_errno_table(done->error))
        fail("a completion's result and errno");
    if ((done->data != nullptr) != (done->length != 0)) fail("a completion's data");
    std::lock_guard lock(o->mu);
    if (o->waiting.erase(done->id) == 1) return;
    // Its submit has not returned yet (the library's threads were quicker), or it completes
    // a second time: the close finds it left over either way.
    if (!o->early.insert(done->id).second) fail("a command completed twice");
}

// One line per slot for the whole run.
zq::vs::pty_link& line(size_t slot) {
    static zq::vs::pty_link* lines = new zq::vs::pty_link[k_slots];
    return lines[slot];
}

int s_mode = k_default_context;
zqd_context* s_context = nullptr;  // null: the default context
zqd_device* s_devices[k_slots] = {};
std::unique_ptr<opened> s_opened[k_slots];

bool driven() {
    return s_mode == 1 + ZQD_CONTEXT_DRIVEN;
}

void begin_context(int mode) {
    s_mode = mode;
    if (mode == k_default_context) return;
    s_context = zqd_context_new(mode - 1);
    if (s_context == nullptr) fail("zqd_context_new");
}

// Every command submitted with a completion callback on the slot's handle has completed:
// its user data goes.
void forget_slot(size_t slot) {
    {
        std::lock_guard lock(s_opened[slot]->mu);
        if (!s_opened[slot]->waiting.empty() || !s_opened[slot]->early.empty())
            fail("a submitted command did not complete once by the close");
    }
    s_opened[slot].reset();
    s_devices[slot] = nullptr;
}

void close_slot(size_t slot) {
    if (s_devices[slot] == nullptr) return;
    errno = 0;
    if (zqd_close(s_devices[slot]) != 0) fail("zqd_close of an open handle");
    forget_slot(slot);
}

// The context freed with the handles still open on it (the default one: each closed).
void end_context() {
    if (s_context == nullptr) {
        for (size_t slot = 0; slot < k_slots; ++slot) close_slot(slot);
        return;
    }
    if (zqd_context_free(s_context) != 0) fail("zqd_context_free");
    s_context = nullptr;
    for (size_t slot = 0; slot < k_slots; ++slot)
        if (s_devices[slot] != nullptr) forget_slot(slot);
}

void open_slot(size_t slot, reader& in, bool good) {
    if (s_devices[slot] != nullptr) return;
    std::string path = line(slot).slave_path();
    zqd_serial_params p{115200, 8, 1, 'N', 0, static_cast<int32_t>(in.next() % 3) - 1};
    if (!good) {
        switch (in.next() % 7) {
            case 0:
                path = "";
                break;
            case 1:
                path = "/dev/null";
                break;
            case 2:
                path = "/dev/zq-no-such-port/" + std::string(300, 'x');
                break;
            case 3:
                p.baud = in.next() % 2 == 0 ? 0 : 0x80000000u;
                break;
            case 4:
                p.data_bits = in.next();
                break;
            case 5:
                p.parity = static_cast<char>(in.next());
                break;
            case 6:
                p.stop_bits = in.next();
                break;
        }
    }
    auto user = std::make_unique<opened>();
    const zqd_serial_params* params = in.next() % 4 == 0 ? nullptr : &p;
    errno = 0;
    zqd_device* d = s_mode == k_default_context
                        ? zqd_open_serial(path.c_str(), params, on_decode, on_state, user.get())
                        : zqd_context_open_serial(s_context, path.c_str(), params, on_decode,
                                                  on_state, user.get());
    if (d == nullptr) {
        zq::fuzz_calls::check("zqd_open_serial", -1);
        return;
    }
    s_devices[slot] = d;
    s_opened[slot] = std::move(user);
    if (zqd_set_timeouts(d, 150, 150) != 0) fail("zqd_set_timeouts on an open handle");
}

void command(zqd_device* d, reader& in) {
    uint8_t buffer[8] = {};
    switch (in.next() % 8) {
        case 0:
            CALL(zqd_decode_start(d));
            break;
        case 1:
            CALL(zqd_get_trigger_mode(d));
            break;
        case 2:
            CALL(zqd_set_trigger_mode(d, in.next(), in.next() % 2));
            break;
        case 3:
            CALL(zqd_get_prefix(d, buffer, in.next() % (sizeof buffer + 1)));
            break;
        case 4:
            CALL(zqd_get_version(d, reinterpret_cast<char*>(buffer), in.next() % 4));
            break;
        case 5: {
            uint8_t id[2] = {in.next(), in.next()};
            CALL(zqd_cmd_get_process(d, id, buffer, in.next() % (sizeof buffer + 1)));
            break;
        }
        case 6:
            CALL(zqd_set_prefix(d, in.next() % 2 ? nullptr : buffer,
                                in.next() % (sizeof buffer + 1), 0));
            break;
        case 7: {
            char path[8] = {};
            CALL(zqd_get_path(d, in.next() % 2 ? nullptr : path, in.next() % (sizeof path + 1)));
            break;
        }
    }
}

// A command's value: a small number, or one at or past the edge of an argument's range.
int64_t value_of(uint8_t b) {
    static constexpr int64_t k_odd[] = {-1,    255,       256,       300,      65535,
                                        65536, INT32_MAX, INT32_MIN, INT64_MAX};
    return b < 200 ? b : k_odd[(b - 200) % std::size(k_odd)];
}

// A submitted command: any command number (0 and one past the last among them), a value,
// flags (bit 0 save, 1 wait_ack, 2 no data, 3 the handle's time-out, 4 no completion
// callback), the parameter ID, a length up to the data's and, unless bit 3, its own
// time-out.
void submit(size_t slot, reader& in) {
    static const uint8_t k_data[16] = {'F', 'Z', '-', 'D', 'A', 'T', 'A', '-',
                                       '0', '1', '2', '3', '4', '5', '6', '7'};
    zqd_request r{};
    r.command = in.next() % (ZQD_CMD_COUNT_ + 1);
    r.value = value_of(in.next());
    const uint8_t flags = in.next();
    r.save = flags & 1;
    r.wait_ack = (flags >> 1) & 1;
    r.param_id[0] = in.next();
    r.param_id[1] = in.next();
    r.data = flags & 4 ? nullptr : k_data;
    r.length = in.next() % (sizeof k_data + 1);
    r.timeout_ms = flags & 8 ? 0 : in.next();
    const bool tells = (flags & 16) == 0;
    zqd_device* const d = s_devices[slot];
    opened* const o = s_opened[slot].get();
    errno = 0;
    const uint64_t id = zqd_submit(d, &r, tells ? on_done : nullptr, o);
    if (id == 0) {
        zq::fuzz_calls::check("zqd_submit", -1);
        return;
    }
    if (d == nullptr) fail("zqd_submit on a null handle");
    o->last_id = id;
    if (!tells) return;
    std::lock_guard lock(o->mu);
    if (o->early.erase(id) == 0 && !o->waiting.insert(id).second) fail("an id given twice");
}

void cancel(size_t slot, reader& in) {
    const uint8_t b = in.next();
    const uint64_t last = s_opened[slot] ? s_opened[slot]->last_id : 0;
    const uint64_t id = b & 1 ? last - (b >> 1) % 3 : b >> 1;
    errno = 0;
    const int32_t r = zqd_cancel(s_devices[slot], id);
    if (r == 0 || (r == -1 && (errno == ENOENT || errno == EINVAL || errno == ESHUTDOWN))) return;
    fail("zqd_cancel");
}

void dispatch(reader& in) {
    errno = 0;
    const int32_t r = zqd_context_dispatch(s_context, in.next() % 2 ? 0 : 5);
    if (driven() ? r < 0 : r != -1 || errno != EINVAL) fail("zqd_context_dispatch");
}

void step(reader& in) {
    const uint8_t op = in.next();
    const size_t slot = (op >> 4) % k_slots;
    if ((op & 8) == 0) {
        switch (op % 8) {
            case 0:
                open_slot(slot, in, true);
                break;
            case 1:
                open_slot(slot, in, false);
                break;
            case 2:
                close_slot(slot);
                break;
            case 3:
            case 4:
                command(s_devices[slot], in);  // a null handle too
                break;
            case 5:
                line(slot).scanner().send_decode(3, "FZ");
                break;
            case 6: {
                zqd_info list[2] = {};
                CALL(zqd_list(in.next() % 2 ? list : nullptr, in.next() % 3));
                break;
            }
            case 7:
                if (zqd_strerror(in.next()) == nullptr) fail("strerror");
                break;
        }
        return;
    }
    switch (op % 8) {
        case 0:
        case 1:
            submit(slot, in);
            break;
        case 2:
            cancel(slot, in);
            break;
        case 3:
            dispatch(in);
            break;
        case 4:
            CALL(zqd_set_timeouts(s_devices[slot], in.next(), in.next()));
            break;
        case 5: {
            const bool silent = in.next() % 2 == 0;
            line(slot).scanner().set_ack_mode(silent ? zq::vs::ack_mode::silent
                                                     : zq::vs::ack_mode::ack);
            line(slot).scanner().set_get_mode(silent ? zq::vs::get_mode::silent
                                                     : zq::vs::get_mode::answer);
            break;
        }
        case 6:
            if (s_context != nullptr && zqd_context_get_fd(s_context) < 0) fail("get_fd");
            break;
        case 7: {
            // The context freed with its handles open, and a new one of the same mode.
            const int mode = s_mode;
            end_context();
            begin_context(mode);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    begin_context(in.next() % 3);
    for (size_t n = 0; n < k_max_steps && in.more(); ++n) step(in);
    // Each input starts from the same state: no handle open, every scanner answering.
    end_context();
    for (size_t slot = 0; slot < k_slots; ++slot) {
        line(slot).scanner().set_ack_mode(zq::vs::ack_mode::ack);
        line(slot).scanner().set_get_mode(zq::vs::get_mode::answer);
    }
    return 0;
}
