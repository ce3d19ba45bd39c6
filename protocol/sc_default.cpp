// The library's one protocol session, over the transport's link::send, and the free
// functions that forward to it for the callers not handed a session yet.
#include "include/zq_protocol.h"
#include "protocol/sc_link.h"
#include "protocol/sc_reply.h"
#include "protocol/sc_session.h"

namespace zq {
namespace {

class transport_link final : public frame_link {
  public:
    int32_t send(const uint8_t* data, uint32_t length) override { return link::send(data, length); }
};

struct default_state {
    transport_link link;
    sc_session session{link};
};

}  // namespace

sc_session& default_session() {
    // Made on first use (whatever the order units start in) and never destroyed: library
    // threads and the application's callbacks may still use it while the process exits.
    static default_state* const s_default = new default_state;
    return s_default->session;
}

scan_result scan_frame(uint8_t* bytes, uint32_t count, uint32_t window) {
    return default_session().scan_frame(bytes, count, window);
}

int32_t send_frame(uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                   uint32_t payload_len) {
    return default_session().send_frame(cmd_type, save_flag, payload, payload_len);
}

void set_decode_ack_owner(setcode_decode_data_fun_t fun) {
    default_session().set_decode_ack_owner(fun);
}

int32_t send_decode_ack() {
    return default_session().send_decode_ack();
}

namespace reply {

void open(waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity, uint32_t timeout_ms) {
    default_session().replies().open(w, awaited, dst, capacity, timeout_ms);
}

void open_direct(waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity, uint32_t timeout_ms) {
    default_session().replies().open_direct(w, awaited, dst, capacity, timeout_ms);
}

int32_t wait(waiter& w) {
    return default_session().replies().wait(w);
}

void close(waiter& w) {
    default_session().replies().close(w);
}

bool ended(uint64_t ticket) {
    return default_session().replies().ended(ticket);
}

uint32_t hold_ms() {
    return default_session().replies().hold_ms();
}

uint64_t expect(uint8_t frame_type, uint64_t ticket) {
    return default_session().replies().expect(frame_type, ticket);
}

void sent(uint64_t entry, bool written) {
    default_session().replies().sent(entry, written);
}

void drop(uint64_t ticket) {
    default_session().replies().drop(ticket);
}

void dispatch(uint8_t type, const uint8_t* payload, uint32_t length) {
    default_session().replies().dispatch(type, payload, length);
}

void forget_owed() {
    default_session().replies().forget_owed();
}

void end_generation() {
    default_session().replies().end_generation();
}

void set_poll_period(uint32_t period_ms) {
    default_session().replies().set_poll_period(period_ms);
}

uint8_t* stored_reply() {
    return default_session().replies().stored_reply();
}

uint32_t stored_reply_len() {
    return default_session().replies().stored_reply_len();
}

void clear_stored_reply() {
    default_session().replies().clear_stored_reply();
}

}  // namespace reply
}  // namespace zq
