// SPDX-License-Identifier: MIT
// The protocol state of one scanner: its dispatcher context, its reply exchange and the link
// its frames are written to. Nothing of one session reaches another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "include/zq_protocol.h"
#include "protocol/sc_link.h"
#include "protocol/sc_reply.h"

namespace zq {

// The dispatcher context: the decode-data function. The reply wait lives in the reply
// exchange.
struct sc_cont_t {
    std::atomic<setcode_decode_data_fun_t> fDecodeDataFun{nullptr};
};

// Every member function may be called from any thread. The link must outlive the session.
class sc_session {
  public:
    explicit sc_session(frame_link& link) : link_(link) {}
    sc_session(const sc_session&) = delete;
    sc_session& operator=(const sc_session&) = delete;

    reply_exchange& replies() { return replies_; }

    // Clears the dispatcher context (drops the decode-data function) and the stored reply;
    // returns 0.
    int32_t init();
    // 0; -1 for null (the previous function stays).
    int32_t decode_data_fun_register(setcode_decode_data_fun_t function);
    // The registered decode-data function, or null.
    setcode_decode_data_fun_t decode_data_fun() const { return s_tScCont.fDecodeDataFun.load(); }

    // Who takes the barcodes while no decode-data function is registered: the scanner
    // object that owns the session. It acknowledges each itself with send_decode_ack once
    // the application has had it, and none it could not take (`owner` returns false), so
    // the scanner keeps (and sends again) what the application never got. Null: nobody;
    // the dispatcher then acknowledges every barcode, as it does those it hands to a
    // registered decode-data function.
    using barcode_owner = std::function<bool(uint8_t type, const uint8_t* data, int32_t length)>;
    void set_barcode_owner(barcode_owner owner);
    int32_t send_decode_ack();

    // Builds one frame and writes it; the link's result (-1 when the frame was not
    // written whole), or -1 for a refused argument.
    int32_t send_frame(uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                       uint32_t payload_len);
    // peek_frame, and a good frame is dispatched.
    scan_result scan_frame(uint8_t* bytes, uint32_t count, uint32_t window);

    // The exported protocol calls (include/zq_protocol.h), in the same order there.
    // send_frame whose link failures are not the result: 0 when handed over, -1 refused.
    int32_t send(uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                 uint32_t payload_len);
    // L + 1 after dispatching a good frame, 9 for a bad check byte, 0 when no frame begins
    // at bytes[0], -1 while a frame may still be arriving.
    int32_t process(uint8_t* bytes, uint32_t count);
    // Dispatches one verified frame of frame length L (>= 8, L + 1 bytes readable).
    int32_t manage(uint8_t* frame, uint32_t frame_len);
    // The exported wait: the payload bytes copied (0 when capacity is 0), or -1.
    int32_t wait_reply(int32_t cmd_type, uint8_t* dst, uint32_t capacity, uint32_t timeout_ms);
    uint8_t* wait_reply_data();
    int32_t wait_reply_len();
    int32_t is_busying() const { return 0; }

  private:
    frame_link& link_;
    reply_exchange replies_;
    sc_cont_t s_tScCont;
    std::mutex owner_lock_;
    std::shared_ptr<const barcode_owner> owner_;
};

}  // namespace zq
