// What the rest of libzq_hidpos calls in the HID-POS transport besides its exported
// functions: the same shape as the serial transport's uart_send.
#pragma once

#include <cstdint>

namespace zq::hid {

// Writes one frame as HID reports. The frame's length, or -1 when no scanner is attached
// or a report could not be written whole.
int32_t hid_send(const uint8_t* data, uint32_t length);

}  // namespace zq::hid
