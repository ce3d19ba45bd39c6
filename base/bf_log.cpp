// SPDX-License-Identifier: MIT
// Log facade: the libraries print nothing. The entry points stay for applications that
// call them.
#include "include/zq_base.h"

extern "C" {

int32_t bf_printf(const char*, ...) {
    return 0;
}
int32_t bf_c2h_printf(const uint8_t*, uint32_t) {
    return 0;
}
int32_t bf_w2h_printf(const uint16_t*, uint32_t) {
    return 0;
}
void bf_printf_str(const char*) {}
void bf_printf_hex(uint32_t) {}
void bf_printf_dec(int32_t) {}

}  // extern "C"
