// SPDX-License-Identifier: MIT
// The core's receive step on an arbitrary byte stream, fed in arbitrary reads, with time
// passing between them and reply waits armed at arbitrary points. Each step is checked
// against what a user needs from it:
//  - a good frame at the front is consumed whole and nothing else; a barcode frame is
//    handed on once with its exact bytes and acknowledged once; a heartbeat that asks for
//    an ACK gets one; nothing else is sent;
//  - a byte at the front that begins no frame that could still arrive (noise, a bad check
//    byte, a length that can never fit the accumulation window) is dropped at once, one
//    byte only;
//  - a frame that may still be arriving is held while its bytes keep coming: never once no
//    byte has come for its idle limit, nor past its cap, counted from the step that first
//    found it incomplete; then its first byte is dropped;
//  - a frame that may still be arriving loses its first byte at once when a complete frame
//    with a good check byte lies behind it among the bytes fetched;
//  - the bytes held stay within the window and are exactly those fetched and not consumed;
//  - an armed wait gets the first answer of its kind consumed after it was armed, with
//    that answer's bytes, whatever comes behind it, and nothing before.
// At the end, with time passing, everything is consumed, and every barcode frame put into
// the stream whose bytes no earlier frame consumed has been delivered exactly once, unless
// it stopped growing or a good frame inside its bytes was whole before it.
//
// The core reads the monotonic clock; this program supplies it (see clock_gettime below),
// so time moves only when the input says so.
//
// Input: operations, each an opcode byte and its operands (see run_operation).
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "include/zq_protocol.h"
#include "protocol/sc_reply.h"
#include "tests/support/memory_transport.h"

// ---- the clock ----------------------------------------------------------------------------

namespace {
std::atomic<bool> s_fake_clock{false};
std::atomic<int64_t> s_now_ns{1'000'000'000'000};
}  // namespace

// While the harness runs the core, the monotonic clock reads the harness's time.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id,
                                                                    struct timespec* tp) {
    if (id == CLOCK_MONOTONIC && s_fake_clock.load(std::memory_order_relaxed)) {
        const int64_t ns = s_now_ns.load(std::memory_order_relaxed);
        tp->tv_sec = ns / 1'000'000'000;
        tp->tv_nsec = ns % 1'000'000'000;
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, id, tp));
}

namespace {

using zq::memory_transport::fetched;
using zq::memory_transport::sent_frames;
using zq::memory_transport::stream;

constexpr uint32_t k_window = 65536;
constexpr uint32_t k_head = 8;
const std::vector<uint8_t> k_ack = {0x99, 0xDD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x4C};

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "receive invariant failed: %s\n", what);
    std::abort();
}

int64_t now_ms() {
    return s_now_ns.load() / 1'000'000;
}

void advance_ms(int64_t ms) {
    s_now_ns.fetch_add(ms * 1'000'000);
}

// Runs core code on the harness's clock.
struct fake_clock_scope {
    fake_clock_scope() { s_fake_clock.store(true); }
    ~fake_clock_scope() { s_fake_clock.store(false); }
};

// ---- what the core hands on -------------------------------------------------------------

struct decoded {
    uint8_t type;
    std::vector<uint8_t> data;
    bool terminated;
};
std::vector<decoded> s_decoded;

int32_t on_decode(uint8_t type, uint8_t* data, int32_t length) {
    check(length >= 0, "decoded length");
    s_decoded.push_back({type, std::vector<uint8_t>(data, data + length), data[length] == 0});
    return 0;
}

// ---- a frame at the front, as the user sees the stream ---------------------------------

enum class front { complete, drop, incomplete };

struct look {
    front kind;
    uint32_t frame_len;  // declared length once the head is whole, else 0
};

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

look look_at(const uint8_t* b, size_t n) {
    if (b[0] != 0x99 || (n >= 2 && b[1] != 0xDD)) return {front::drop, 0};
    if (n < k_head) return {front::incomplete, 0};
    const uint32_t len = be32(b + 4);
    if (len < k_head || uint64_t{len} + 1 > k_window) return {front::drop, 0};
    if (len >= n) return {front::incomplete, len};
    uint8_t x = 0;
    for (uint32_t i = 0; i < len; ++i) x ^= b[i];
    if (x != b[len]) return {front::drop, 0};
    return {front::complete, len};
}

std::vector<uint8_t> frame(uint8_t type, uint8_t save, const uint8_t* payload, size_t n) {
    std::vector<uint8_t> f = {0x99, 0xDD, save, type};
    const uint32_t len = static_cast<uint32_t>(n + k_head);
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(len >> shift));
    f.insert(f.end(), payload, payload + n);
    uint8_t x = 0;
    for (uint8_t b : f) x ^= b;
    f.push_back(x);
    return f;
}

// ---- the state of one run ------------------------------------------------------------

struct armed_wait {
    std::unique_ptr<zq::reply::waiter> w;
    std::unique_ptr<uint8_t[]> buffer;  // exactly `capacity` bytes
    uint32_t capacity = 0;
    int32_t answer;  // SC_CMD_ACK (matched by a NACK too) or SC_CMD_SET
    bool answered = false;
};

struct run_state {
    size_t pos = 0;                                   // bytes consumed from the stream
    std::optional<int64_t> partial_since;             // when the front was first found incomplete
    int64_t partial_grew = 0;                         // when bytes last came while it was
    std::vector<size_t> embedded;                     // starts of the barcode frames put in
    std::vector<std::pair<size_t, size_t>> consumed;  // good frames: start, size
    std::vector<size_t> expired;    // first bytes of partial frames dropped after their time
    std::vector<size_t> overtaken;  // ... dropped for a good frame behind them
    std::optional<armed_wait> wait;
    // For each stream offset i, the smallest end (offset past its check byte) of a good
    // frame starting at i or later; SIZE_MAX for none. Kept for `good_for_size` bytes.
    std::vector<size_t> good_end_from;
    size_t good_for_size = SIZE_MAX;
};

// Brings good_end_from up to the stream as it is now.
void index_good_frames(run_state& s) {
    const auto b = stream();
    if (s.good_for_size == b.size()) return;
    std::vector<uint8_t> prefix(b.size() + 1, 0);  // prefix[i]: XOR of the first i bytes
    for (size_t i = 0; i < b.size(); ++i) prefix[i + 1] = prefix[i] ^ b[i];
    s.good_end_from.assign(b.size() + 1, SIZE_MAX);
    for (size_t i = b.size(); i-- > 0;) {
        size_t end = SIZE_MAX;
        if (b.size() - i >= k_head + 1 && b[i] == 0x99 && b[i + 1] == 0xDD) {
            const uint32_t len = be32(b.data() + i + 4);
            if (len >= k_head && uint64_t{len} + 1 <= k_window && i + len < b.size() &&
                (prefix[i + len] ^ prefix[i]) == b[i + len])
                end = i + len + 1;
        }
        s.good_end_from[i] = std::min(end, s.good_end_from[i + 1]);
    }
    s.good_for_size = b.size();
}

// Whether a good frame lies whole among the fetched bytes behind the front at `pos`.
bool good_frame_behind(run_state& s, size_t pos, size_t have) {
    index_good_frames(s);
    return s.good_end_from[pos + 1] <= have;
}

void close_wait(run_state& s) {
    if (!s.wait) return;
    zq::memory_transport::replies().close(*s.wait->w);
    s.wait.reset();
}

// The armed wait after a frame of `type` with `payload` was consumed.
void check_wait(run_state& s, uint8_t type, const uint8_t* payload, uint32_t n, bool dispatched) {
    if (!s.wait || s.wait->answered) return;
    armed_wait& a = *s.wait;
    const bool answers =
        dispatched && ((a.answer == SC_CMD_ACK && (type == SC_CMD_ACK || type == SC_CMD_NACK)) ||
                       (a.answer == SC_CMD_SET && type == SC_CMD_SET));
    if (!answers) {
        check(!a.w->done, "a wait ends only with its answer");
        return;
    }
    a.answered = true;
    check(a.w->done, "the first answer of its kind ends the wait");
    if (type == SC_CMD_NACK) {
        check(a.w->why == zq::reply::failure::refused, "a NACK refuses");
        return;
    }
    check(a.w->why == zq::reply::failure::none, "the answer is a success");
    const uint32_t kept = std::min(a.capacity, n);
    check(a.w->length == kept, "the answer's length, cut to the buffer");
    check(kept == 0 || std::memcmp(a.buffer.get(), payload, kept) == 0, "the answer's bytes");
}

// One receive step, checked. False when a frame is held.
bool step(run_state& s) {
    s_decoded.clear();
    zq::memory_transport::clear_sent();
    const size_t pos = s.pos;
    const size_t had = fetched();
    int32_t r;
    {
        fake_clock_scope scope;
        r = zq::memory_transport::receive_step();
    }
    const size_t have = fetched();
    check(have >= pos, "consumed no byte that was not fetched");
    check(have - pos <= k_window, "the buffer stays within the window");
    const auto b = stream();
    if (have == pos) {
        check(r == 0, "an empty buffer reads 0");
        check(s_decoded.empty() && sent_frames().empty(), "nothing from nothing");
        s.partial_since.reset();
        return true;
    }
    const look l = look_at(b.data() + pos, have - pos);
    size_t consumed = 1;
    if (l.kind == front::incomplete && l.frame_len != 0 && good_frame_behind(s, pos, have)) {
        s.overtaken.push_back(pos);
    } else if (l.kind == front::incomplete) {
        if (!s.partial_since) {
            s.partial_since = now_ms();
            s.partial_grew = now_ms();
        } else if (have > had) {
            s.partial_grew = now_ms();
        }
        const auto limits = zq::memory_transport::partial_frame_ms(l.frame_len);
        if (now_ms() < *s.partial_since + limits.cap_ms &&
            now_ms() < s.partial_grew + limits.idle_ms) {
            check(r == -1, "a frame still growing is held within its idle limit and cap");
            check(s_decoded.empty() && sent_frames().empty(), "nothing from a partial frame");
            return false;
        }
        s.expired.push_back(pos);
    }
    s.partial_since.reset();
    if (l.kind == front::complete) {
        consumed = l.frame_len + 1;
        s.consumed.emplace_back(pos, consumed);
    }
    s.pos = pos + consumed;
    check(r >= 0, "only a frame that may still arrive is held");
    check(static_cast<size_t>(r) == have - s.pos, "the bytes left are those not consumed");

    // What the consumed frame hands on.
    std::vector<std::vector<uint8_t>> sends;
    std::vector<decoded> expected_decoded;
    bool dispatched = false;
    uint8_t type = 0;
    const uint8_t* payload = nullptr;
    uint32_t n = 0;
    if (l.kind == front::complete) {
        type = b[pos + 3];
        payload = b.data() + pos + k_head;
        n = l.frame_len - k_head;
        dispatched = true;
        if (type == SC_CMD_DECODE_DATA) {
            if (n >= 1) {
                expected_decoded.push_back(
                    {payload[0], std::vector<uint8_t>(payload + 1, payload + n), true});
            }
            sends.push_back(k_ack);
        } else if (type == SC_CMD_HEARTBEAT) {
            dispatched = n == 1;
            if (n == 1 && (payload[0] & 1) != 0) sends.push_back(k_ack);
        }
    }
    check(s_decoded.size() == expected_decoded.size(), "a barcode is handed on once");
    for (size_t i = 0; i < expected_decoded.size(); ++i) {
        check(s_decoded[i].type == expected_decoded[i].type, "the barcode's type byte");
        check(s_decoded[i].data == expected_decoded[i].data, "the barcode's exact bytes");
        check(s_decoded[i].terminated, "the barcode's bytes end with a 0");
    }
    check(sent_frames() == sends, "each owed ACK is sent once, and nothing else");
    if (dispatched) {
        const uint32_t stored = std::min<uint32_t>(n, zq::reply::k_stored_reply_cap);
        check(static_cast<uint32_t>(setcode_cmd_cmd_c_get_wait_reply_len()) == stored,
              "the stored reply's length");
        check(stored == 0 ||
                  std::memcmp(setcode_cmd_cmd_c_get_wait_reply_data(), payload, stored) == 0,
              "the stored reply's bytes");
    }
    check_wait(s, type, payload, n, dispatched);
    return true;
}

// Steps until everything fed is fetched and the buffer is empty, or a frame is held with
// nothing more to fetch. Each step consumes or fetches a byte until then.
void run_steps(run_state& s) {
    for (size_t i = 0; i <= 2 * stream().size() + 2; ++i) {
        const bool moved = step(s);
        if (fetched() < stream().size()) continue;
        if (!moved || s.pos == fetched()) return;
    }
    check(false, "the receive steps come to rest");
}

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    const uint8_t* bytes(size_t& n) {
        n = std::min(n, size - at);
        const uint8_t* p = data + at;
        at += n;
        return p;
    }
};

// Operations (opcode % 8):
//  0 n bytes        noise, as given
//  1 save n bytes   a barcode frame with that payload (n + 1 bytes: type byte + data)
//  2 kind n bytes   another frame: ACK, NACK, SET, GET, heartbeat or any type
//  3 m              receive steps, reads of at most 1 + m * 4 bytes
//  4 t              t * 4 ms pass
//  5 kind cap       a wait armed for the answer to a written GET (kind odd) or SET
//  6 four bytes     a frame head with that declared length (its body may follow as noise)
//  7 t              t % 8 ms pass
void run_operation(run_state& s, reader& in) {
    const uint8_t op = in.byte() % 8;
    switch (op) {
        case 0: {
            size_t n = in.byte();
            const uint8_t* p = in.bytes(n);
            zq::memory_transport::feed(p, n);
            break;
        }
        case 1: {
            const uint8_t save = in.byte();
            size_t n = size_t{in.byte()} + 1;
            const uint8_t* p = in.bytes(n);
            const auto f = frame(SC_CMD_DECODE_DATA, save, p, n);
            s.embedded.push_back(stream().size());
            zq::memory_transport::feed(f.data(), f.size());
            break;
        }
        case 2: {
            static constexpr uint8_t k_types[] = {SC_CMD_ACK, SC_CMD_NACK, SC_CMD_SET, SC_CMD_GET,
                                                  SC_CMD_HEARTBEAT};
            const uint8_t kind = in.byte();
            const uint8_t type = kind < 5 * 40 ? k_types[kind % 5] : kind;
            size_t n = in.byte() % 24;
            const uint8_t* p = in.bytes(n);
            const auto f = frame(type, 0, p, n);
            zq::memory_transport::feed(f.data(), f.size());
            break;
        }
        case 3:
            zq::memory_transport::set_max_read(1 + uint32_t{in.byte()} * 4);
            run_steps(s);
            break;
        case 4:
            advance_ms(int64_t{in.byte()} * 4);
            break;
        case 5: {
            const uint8_t kind = in.byte();
            const uint32_t capacity = in.byte() % 40;
            if (s.wait && !s.wait->answered) break;  // one wait at a time
            close_wait(s);
            armed_wait a;
            a.w = std::make_unique<zq::reply::waiter>();
            a.capacity = capacity;
            a.buffer = std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity);
            const bool get = (kind & 1) != 0;
            a.answer = get ? SC_CMD_SET : SC_CMD_ACK;
            fake_clock_scope scope;
            zq::memory_transport::replies().open(
                *a.w, a.answer, capacity == 0 ? nullptr : a.buffer.get(), capacity,
                get ? zq::reply::k_param_timeout_ms : zq::reply::k_ack_timeout_ms);
            // The command's frame is written now.
            const uint64_t entry =
                zq::memory_transport::replies().expect(get ? SC_CMD_GET : SC_CMD_SET, a.w->ticket);
            zq::memory_transport::replies().sent(entry, true);
            s.wait = std::move(a);
            break;
        }
        case 6: {
            uint8_t head[8] = {0x99, 0xDD, 0x00, SC_CMD_DECODE_DATA};
            for (int i = 4; i < 8; ++i) head[i] = in.byte();
            zq::memory_transport::feed(head, sizeof head);
            break;
        }
        default:
            advance_ms(in.byte() % 8);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setcode_cmd_init();
    setcode_cmd_decode_data_fun_register(on_decode);
    // The core's clock must be the harness's.
    s_fake_clock.store(true);
    const auto a = std::chrono::steady_clock::now();
    advance_ms(1000);
    const auto b = std::chrono::steady_clock::now();
    s_fake_clock.store(false);
    check(b - a == std::chrono::milliseconds(1000), "the core's clock is the harness's");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zq::memory_transport::reset_receive();
    zq::memory_transport::reset_stream();
    zq::memory_transport::set_max_read(1);
    run_state s;
    reader in{data, size};
    while (in.at < in.size) run_operation(s, in);

    // The end: everything is fetched; time passes until nothing is held.
    zq::memory_transport::set_max_read(4096);
    run_steps(s);
    for (size_t i = 0; i <= stream().size() + 1 && s.pos < stream().size(); ++i) {
        advance_ms(zq::memory_transport::partial_frame_ms(k_window).cap_ms + 1);
        run_steps(s);
    }
    check(s.pos == stream().size(), "with time, every byte is consumed");
    step(s);  // an empty buffer reads 0

    // Every barcode frame put in is delivered exactly once, unless an earlier frame
    // consumed its bytes, its bytes stopped coming, or a good frame inside it was whole
    // before it.
    for (size_t start : s.embedded) {
        int delivered = 0;
        bool covered = false;
        for (const auto& [at, length] : s.consumed) {
            if (at == start) ++delivered;
            if (at < start && start < at + length) covered = true;
        }
        const auto listed = [start](const std::vector<size_t>& v) {
            return std::find(v.begin(), v.end(), start) != v.end() ? 1 : 0;
        };
        check(delivered + (covered ? 1 : 0) + listed(s.expired) + listed(s.overtaken) == 1,
              "each barcode frame: delivered once, inside an earlier frame, stalled or "
              "overtaken");
    }
    close_wait(s);
    return 0;
}
