// SPDX-License-Identifier: MIT
// The exported protocol calls of include/zq_protocol.h, each on the session of the
// library's one scanner.
#include "include/zq_protocol.h"
#include "scanner/api/zq_default_scanner.h"

namespace {

// Looks the session up again on each call instead of caching the reference, so these exports and
// the zq_scanner_* ones work on the same library_scanner() object.
zq::sc_session& default_session() {
    return zq::library_scanner().session();
}

}  // namespace

extern "C" {

int32_t setcode_cmd_init(void) {
    return default_session().init();
}

int32_t setcode_cmd_decode_data_fun_register(setcode_decode_data_fun_t function) {
    return default_session().decode_data_fun_register(function);
}

// The session's result goes back unchanged. cmd_type is unsigned here but signed in the wait call
// below, so a caller that uses one variable for both converts it once.
int32_t setcode_cmd_cmd_c_send(uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                               uint32_t payload_len) {
    return default_session().send(cmd_type, save_flag, payload, payload_len);
}

int32_t setcode_cmd_cmd_c_process(uint8_t* bytes, uint32_t count) {
    return default_session().process(bytes, count);
}

int32_t setcode_cmd_cmd_c_manage(uint8_t* frame, uint32_t frame_len) {
    return default_session().manage(frame, frame_len);
}

int32_t setcode_cmd_cmd_c_wait_reply(int32_t cmd_type, uint8_t* dst, uint32_t capacity,
                                     uint32_t timeout_ms) {
    return default_session().wait_reply(cmd_type, dst, capacity, timeout_ms);
}

// The data and their length come from two separate calls, and nothing here holds the session
// between them, so another reply may arrive in between.
uint8_t* setcode_cmd_cmd_c_get_wait_reply_data(void) {
    return default_session().wait_reply_data();
}

int32_t setcode_cmd_cmd_c_get_wait_reply_len(void) {
    return default_session().wait_reply_len();
}

int32_t setcode_cmd_cmd_c_is_busying(void) {
    return default_session().is_busying();
}

}  // extern "C"
