// Frame builder and parser, inbound dispatch and the reply wait.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "include/zq_protocol.h"
#include "protocol/setcode_cmd_wait.h"
#include "scanner/zq_library.h"

namespace zq {
namespace {

constexpr uint8_t k_head0 = 0x99;
constexpr uint8_t k_head1 = 0xDD;
constexpr uint32_t k_head_len = 8;
constexpr uint32_t k_frame_buf = 4096;
constexpr uint32_t k_max_payload = k_frame_buf - k_head_len - 1;  // 4087
constexpr uint32_t k_reply_cap = 4096;
constexpr int32_t k_state_idle = 255;

// The protocol context: the decode-data function, and the one reply wait shared by the
// waiting command and the receive thread. The state, payload and length change together
// under `lock`, so a waiter that sees 255 finds the payload of the frame that set it.
struct sc_cont_t {
    std::atomic<setcode_decode_data_fun_t> fDecodeDataFun{nullptr};
    std::mutex lock;
    int32_t iWaitState = k_state_idle;
    // A NACK ended the ACK wait (the state reads 1). Later frames leave it failed: a
    // second NACK must not turn into the awaited arrival.
    bool isNackReceived = false;
    uint8_t ucReplyData[k_reply_cap] = {};
    uint32_t uiReplyLen = 0;
};

sc_cont_t s_tScCont;

uint8_t _sc_xor(const uint8_t* bytes, uint32_t count) {
    uint8_t x = 0;
    for (uint32_t i = 0; i < count; ++i) x ^= bytes[i];
    return x;
}

int32_t _sc_send(const uint8_t* bytes, uint32_t count) {
    return transport::send(bytes, count);
}

int32_t _sc_cmd_c_send_ack() {
    return setcode_cmd_cmd_c_send(SC_CMD_ACK, 0, nullptr, 0);
}

[[maybe_unused]] int32_t _sc_cmd_c_send_nack(uint32_t code) {
    const uint8_t reason = static_cast<uint8_t>(code);
    return setcode_cmd_cmd_c_send(SC_CMD_NACK, 0, &reason, 1);
}

uint32_t read_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void reply_wait_arm(int32_t cmd_type) {
    std::lock_guard lock(s_tScCont.lock);
    s_tScCont.uiReplyLen = 0;
    s_tScCont.iWaitState = cmd_type;
    s_tScCont.isNackReceived = false;
}

void reply_wait_cancel() {
    std::lock_guard lock(s_tScCont.lock);
    s_tScCont.iWaitState = k_state_idle;
    s_tScCont.isNackReceived = false;
}

int32_t reply_wait_poll(uint8_t* dst, uint32_t capacity, uint32_t timeout_ms) {
    if (capacity != 0 && dst == nullptr) {
        reply_wait_cancel();
        return -1;
    }
    // The state is looked at before each sleep: timeout / poll period passes, rounded up.
    const uint64_t period = k_library.reply_poll_ms;
    const uint64_t passes = (uint64_t{timeout_ms} * 1000 + period * 1000 - 1) / (period * 1000);
    for (uint64_t pass = 0; pass < passes; ++pass) {
        {
            std::lock_guard lock(s_tScCont.lock);
            if (s_tScCont.iWaitState == k_state_idle) {
                if (capacity == 0) return 0;
                const uint32_t n = std::min(capacity, s_tScCont.uiReplyLen);
                std::memcpy(dst, s_tScCont.ucReplyData, n);
                return static_cast<int32_t>(n);
            }
            if (s_tScCont.iWaitState == SC_CMD_NACK) {
                s_tScCont.iWaitState = k_state_idle;
                s_tScCont.isNackReceived = false;
                return -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(period));
    }
    reply_wait_cancel();
    return -1;
}

}  // namespace zq

using zq::s_tScCont;

extern "C" {

int32_t setcode_cmd_init(void) {
    std::lock_guard lock(s_tScCont.lock);
    s_tScCont.fDecodeDataFun.store(nullptr);
    std::memset(s_tScCont.ucReplyData, 0, sizeof s_tScCont.ucReplyData);
    s_tScCont.uiReplyLen = 0;
    s_tScCont.iWaitState = zq::k_state_idle;
    s_tScCont.isNackReceived = false;
    return 0;
}

int32_t setcode_cmd_decode_data_fun_register(setcode_decode_data_fun_t function) {
    if (function == nullptr) return -1;
    s_tScCont.fDecodeDataFun.store(function);
    return 0;
}

int32_t setcode_cmd_cmd_c_send(uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                               uint32_t payload_len) {
    if (payload_len != 0 && payload == nullptr) return -1;
    if (payload_len > zq::k_max_payload) return -1;
    if (cmd_type >= 255) return -1;
    uint8_t frame[zq::k_frame_buf] = {};
    const uint32_t frame_len = payload_len + zq::k_head_len;
    frame[0] = zq::k_head0;
    frame[1] = zq::k_head1;
    frame[2] = save_flag;
    frame[3] = static_cast<uint8_t>(cmd_type);
    frame[4] = static_cast<uint8_t>(frame_len >> 24);
    frame[5] = static_cast<uint8_t>(frame_len >> 16);
    frame[6] = static_cast<uint8_t>(frame_len >> 8);
    frame[7] = static_cast<uint8_t>(frame_len);
    if (payload_len != 0) std::memcpy(frame + zq::k_head_len, payload, payload_len);
    frame[frame_len] = zq::_sc_xor(frame, frame_len);
    zq::_sc_send(frame, frame_len + 1);  // transport failures show up as a missing reply
    return 0;
}

int32_t setcode_cmd_cmd_c_process(uint8_t* bytes, uint32_t count) {
    if (bytes == nullptr || count == 0) return 0;
    if (count <= zq::k_head_len) {
        if (bytes[0] != zq::k_head0 || (count >= 2 && bytes[1] != zq::k_head1)) return 0;
        return -1;
    }
    if (bytes[0] != zq::k_head0 || bytes[1] != zq::k_head1) return 0;
    const uint32_t frame_len = zq::read_be32(bytes + 4);
    if (frame_len >= count) return -1;  // the check byte has not arrived yet
    // A frame length below 8 would put the check byte inside the head: not a frame, so
    // the caller drops one byte and looks again. (A length that the result cannot carry
    // is treated the same way.)
    if (frame_len < zq::k_head_len || frame_len >= INT32_MAX) return 0;
    if (zq::_sc_xor(bytes, frame_len) != bytes[frame_len]) return 9;
    setcode_cmd_cmd_c_manage(bytes, frame_len);
    return static_cast<int32_t>(frame_len + 1);
}

int32_t setcode_cmd_cmd_c_manage(uint8_t* frame, uint32_t frame_len) {
    if (frame == nullptr || frame_len < zq::k_head_len) return -1;
    const uint8_t type = frame[3];
    const uint32_t n = frame_len - zq::k_head_len;
    uint8_t* payload = frame + zq::k_head_len;
    bool ack_owed = false;

    if (type == SC_CMD_DECODE_DATA) {
        // The check byte's place becomes the data's terminating 0.
        payload[n] = 0x00;
        // An empty payload has no type byte and no data: it is acknowledged and stored like
        // any frame but not handed to the application.
        const auto fun = s_tScCont.fDecodeDataFun.load();
        if (fun != nullptr && n >= 1) fun(payload[0], payload + 1, static_cast<int32_t>(n - 1));
        ack_owed = true;
    } else if (type == SC_CMD_HEARTBEAT) {
        if (n != 1) return -1;
        ack_owed = (payload[0] & 0x01) != 0;
    }

    {
        std::lock_guard lock(s_tScCont.lock);
        s_tScCont.uiReplyLen = std::min(n, zq::k_reply_cap);
        std::memcpy(s_tScCont.ucReplyData, payload, s_tScCont.uiReplyLen);
        if (s_tScCont.isNackReceived) {
            // The wait has failed already; the waiter's next look reports it.
        } else if (type == s_tScCont.iWaitState) {
            s_tScCont.iWaitState = zq::k_state_idle;
        } else if (s_tScCont.iWaitState == SC_CMD_ACK && type == SC_CMD_NACK) {
            s_tScCont.iWaitState = SC_CMD_NACK;
            s_tScCont.isNackReceived = true;
        }
    }

    if (ack_owed) zq::_sc_cmd_c_send_ack();
    return 0;
}

int32_t setcode_cmd_cmd_c_wait_reply(int32_t cmd_type, uint8_t* dst, uint32_t capacity,
                                     uint32_t timeout_ms) {
    if (capacity != 0 && dst == nullptr) return -1;
    zq::reply_wait_arm(cmd_type);
    return zq::reply_wait_poll(dst, capacity, timeout_ms);
}

uint8_t* setcode_cmd_cmd_c_get_wait_reply_data(void) {
    return s_tScCont.ucReplyData;
}

int32_t setcode_cmd_cmd_c_get_wait_reply_len(void) {
    std::lock_guard lock(s_tScCont.lock);
    return static_cast<int32_t>(s_tScCont.uiReplyLen);
}

int32_t setcode_cmd_cmd_c_is_busying(void) {
    return 0;
}

}  // extern "C"
