// The protocol state of one scanner: its dispatcher context, its reply exchange and the link
// its frames are written to. Nothing of one session reaches another.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/zq_protocol.h"
#include "protocol/sc_link.h"
#include "protocol/sc_reply.h"

namespace zq {

// The dispatcher context: the decode-data function. The reply wait lives in the reply
// exchange.
struct sc_cont_t {
    std::atomic<setcode_decode_data_fun_t> fDecodeDataFun{nullptr};
    // The function, if any, whose owner acknowledges the barcodes handed to it itself.
    std::atomic<setcode_decode_data_fun_t> fAckingDecodeFun{nullptr};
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

    // Barcodes handed to `fun`, while it is the registered decode-data function, are not
    // acknowledged by the dispatcher: `fun`'s owner sends each ACK with send_decode_ack
    // once the application has had the barcode, and none for a barcode it could not take,
    // so the scanner keeps (and sends again) what the application never got. Null: the
    // dispatcher acknowledges every barcode.
    void set_decode_ack_owner(setcode_decode_data_fun_t fun);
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
};

// The library's one session until the core owns its own: never destroyed, so threads still
// running at process exit may go on using it.
sc_session& default_session();

}  // namespace zq
