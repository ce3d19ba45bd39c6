// The serial driver's send path for the library's own callers (const data).
#pragma once

#include <cstdint>

namespace zq {

// Writes all bytes (completing partial writes) and waits until they have left the port,
// within a deadline. 0; -1 for null, no bytes or no open port.
int32_t uart_send(const uint8_t* data, uint32_t length);

}  // namespace zq
