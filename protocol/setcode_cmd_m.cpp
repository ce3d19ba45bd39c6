// SPDX-License-Identifier: MIT
// Frame builder and parser, and inbound dispatch: the members of a protocol session.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/zq_debug.h"
#include "include/zq_protocol.h"
#include "protocol/sc_link.h"
#include "protocol/sc_reply.h"
#include "protocol/sc_session.h"

namespace zq {
namespace {

constexpr uint8_t k_head0 = k_frame_head0;
constexpr uint8_t k_head1 = 0xDD;
constexpr uint32_t k_head_len = k_frame_head_len;
constexpr uint32_t k_frame_buf = 4096;
constexpr uint32_t k_max_payload = k_frame_buf - k_head_len - 1;  // 4087

// Eight bytes at a time, then the rest: every frame received is checked whole.
uint8_t _sc_xor(const uint8_t* bytes, uint32_t count) {
    uint64_t words = 0;
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, sizeof w);
        words ^= w;
    }
    words ^= words >> 32;
    words ^= words >> 16;
    words ^= words >> 8;
    auto x = static_cast<uint8_t>(words);
    for (; i < count; ++i) x ^= bytes[i];
    return x;
}

uint32_t read_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The builder's arguments: a payload for its length, one that fits the frame buffer, and a
// command type below 255.
bool frame_arguments_ok(uint32_t cmd_type, const uint8_t* payload, uint32_t payload_len) {
    return (payload_len == 0 || payload != nullptr) && payload_len <= k_max_payload &&
           cmd_type < 255;
}

}  // namespace

scan_result peek_frame(const uint8_t* bytes, uint32_t count, uint32_t window) {
    if (bytes == nullptr || count == 0) return {frame_scan::noise, 0};
    if (bytes[0] != k_head0 || (count >= 2 && bytes[1] != k_head1)) return {frame_scan::noise, 0};
    if (count < k_head_len) return {frame_scan::incomplete, 0};
    const uint32_t frame_len = read_be32(bytes + 4);
    // A frame length below 8 would put the check byte inside the head; one that the
    // window (or a signed result) cannot carry can never be received whole.
    if (frame_len < k_head_len || frame_len >= INT32_MAX) return {frame_scan::noise, 0};
    if (uint64_t{frame_len} + 1 > window) return {frame_scan::noise, 0};
    if (frame_len >= count) return {frame_scan::incomplete, frame_len};
    if (_sc_xor(bytes, frame_len) != bytes[frame_len]) return {frame_scan::bad_check, frame_len};
    return {frame_scan::complete, frame_len};
}

int32_t sc_session::init() {
    s_tScCont.fDecodeDataFun.store(nullptr);
    replies_.clear_stored_reply();
    return 0;
}

int32_t sc_session::decode_data_fun_register(setcode_decode_data_fun_t function) {
    if (function == nullptr) return -1;
    s_tScCont.fDecodeDataFun.store(function);
    return 0;
}

void sc_session::set_barcode_owner(barcode_owner owner) {
    auto held = owner ? std::make_shared<const barcode_owner>(std::move(owner)) : nullptr;
    std::lock_guard lock(owner_lock_);
    owner_ = std::move(held);
}

int32_t sc_session::send_decode_ack() {
    return send(SC_CMD_ACK, 0, nullptr, 0);
}

int32_t write_frame(frame_link& link, uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                    uint32_t payload_len) {
    if (!frame_arguments_ok(cmd_type, payload, payload_len)) return -1;
    uint8_t frame[k_frame_buf] = {};
    const uint32_t frame_len = payload_len + k_head_len;
    frame[0] = k_head0;
    frame[1] = k_head1;
    frame[2] = save_flag;
    frame[3] = static_cast<uint8_t>(cmd_type);
    frame[4] = static_cast<uint8_t>(frame_len >> 24);
    frame[5] = static_cast<uint8_t>(frame_len >> 16);
    frame[6] = static_cast<uint8_t>(frame_len >> 8);
    frame[7] = static_cast<uint8_t>(frame_len);
    if (payload_len != 0) std::memcpy(frame + k_head_len, payload, payload_len);
    frame[frame_len] = _sc_xor(frame, frame_len);
    debug::frame("->", frame, frame_len + 1);
    const int32_t r = link.send(frame, frame_len + 1);
    if (r < 0) debug::print(debug::k_events, "frame of type %u not written", cmd_type);
    return r;
}

int32_t sc_session::send_frame(uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                               uint32_t payload_len) {
    return write_frame(link_, cmd_type, save_flag, payload, payload_len);
}

scan_result sc_session::scan_frame(uint8_t* bytes, uint32_t count, uint32_t window) {
    const scan_result r = peek_frame(bytes, count, window);
    if (r.kind != frame_scan::complete) return r;
    debug::frame("<-", bytes, r.frame_len + 1);
    manage(bytes, r.frame_len);
    return r;
}

int32_t sc_session::send(uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                         uint32_t payload_len) {
    if (!frame_arguments_ok(cmd_type, payload, payload_len)) return -1;
    // Link failures are not this function's result: callers that need to know use the
    // builder underneath.
    (void)send_frame(cmd_type, save_flag, payload, payload_len);
    return 0;
}

int32_t sc_session::process(uint8_t* bytes, uint32_t count) {
    if (bytes == nullptr || count == 0) return 0;
    if (count <= k_head_len) {
        if (bytes[0] != k_head0 || (count >= 2 && bytes[1] != k_head1)) return 0;
        return -1;
    }
    if (bytes[0] != k_head0 || bytes[1] != k_head1) return 0;
    const uint32_t frame_len = read_be32(bytes + 4);
    if (frame_len >= count) return -1;  // the check byte has not arrived yet
    // Here every length the buffer can hold is looked at (no window applies).
    const auto r = scan_frame(bytes, count, UINT32_MAX);
    switch (r.kind) {
        case frame_scan::complete:
            return static_cast<int32_t>(r.frame_len + 1);
        case frame_scan::bad_check:
            return 9;
        case frame_scan::incomplete:
            return -1;
        case frame_scan::noise:
            break;
    }
    return 0;
}

int32_t sc_session::manage(uint8_t* frame, uint32_t frame_len) {
    if (frame == nullptr || frame_len < k_head_len) return -1;
    const uint8_t type = frame[3];
    const uint32_t n = frame_len - k_head_len;
    uint8_t* payload = frame + k_head_len;
    bool ack_owed = false;

    if (type == SC_CMD_DECODE_DATA) {
        // The check byte's place becomes the data's terminating 0.
        payload[n] = 0x00;
        // An empty payload has no type byte and no data: it is acknowledged and stored like
        // any frame but not handed to the application.
        const auto fun = s_tScCont.fDecodeDataFun.load();
        std::shared_ptr<const barcode_owner> owner;
        if (fun == nullptr) {
            std::lock_guard lock(owner_lock_);
            owner = owner_;
        }
        ack_owed = true;
        if (n >= 1 && fun != nullptr) {
            fun(payload[0], payload + 1, static_cast<int32_t>(n - 1));
        } else if (n >= 1 && owner) {
            // The owner acknowledges a barcode once the application has had it (and never
            // one it could not take).
            (*owner)(payload[0], payload + 1, static_cast<int32_t>(n - 1));
            ack_owed = false;
        }
    } else if (type == SC_CMD_HEARTBEAT) {
        if (n != 1) return -1;
        ack_owed = (payload[0] & 0x01) != 0;
    }

    replies_.dispatch(type, payload, n);
    if (ack_owed) send(SC_CMD_ACK, 0, nullptr, 0);
    return 0;
}

int32_t sc_session::wait_reply(int32_t cmd_type, uint8_t* dst, uint32_t capacity,
                               uint32_t timeout_ms) {
    if (capacity != 0 && dst == nullptr) return -1;
    reply::waiter w;
    try {
        replies_.open_direct(w, cmd_type, dst, capacity, timeout_ms);
        return replies_.wait(w);
    } catch (...) {
        replies_.close(w);  // no exception leaves the library
        return -1;
    }
}

uint8_t* sc_session::wait_reply_data() {
    return replies_.stored_reply();
}

int32_t sc_session::wait_reply_len() {
    return static_cast<int32_t>(replies_.stored_reply_len());
}

}  // namespace zq
