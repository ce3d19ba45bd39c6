// SPDX-License-Identifier: MIT
// A stand-in for libzq_hidpos with a handful of its entries, for the demo's binding tests:
// the demo finds the rest missing. Results come from the environment, so one build covers
// the start-up failures:
//   ZQ_STUB_DECODE_REGISTER_RESULT, ZQ_STUB_COMM_REGISTER_RESULT, ZQ_STUB_INIT_RESULT
//   (default 0). zq_scanner_decode_start always fails; zq_cmd_get_process answers with
//   no bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zq_scanner.h"

namespace {

int32_t result_from(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? static_cast<int32_t>(std::strtol(value, nullptr, 10)) : 0;
}

}  // namespace

extern "C" {

int32_t zq_scanner_init(void) {
    return result_from("ZQ_STUB_INIT_RESULT");
}

int32_t zq_scanner_get_version(char* buffer, uint8_t length) {
    if (buffer == nullptr || length == 0) return -1;
    const int n = std::snprintf(buffer, length, "stub");
    return n < length ? n : length - 1;
}

int32_t zq_scanner_decode_data_fun_register(decode_data_cb_t) {
    return result_from("ZQ_STUB_DECODE_REGISTER_RESULT");
}

int32_t zq_scanner_comm_state_fun_register(comm_state_cb_t) {
    return result_from("ZQ_STUB_COMM_REGISTER_RESULT");
}

int32_t zq_scanner_decode_start(void) {
    return -1;
}

int32_t zq_cmd_get_process(uint8_t*, uint8_t*, uint16_t) {
    return 0;
}

}  // extern "C"
