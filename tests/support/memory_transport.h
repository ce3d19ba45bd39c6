// SPDX-License-Identifier: MIT
// The core without a device, for the fuzz targets and the benchmarks that drive it: the
// library's one scanner on a transport that serves bytes from memory (at most `max_read` per
// receive step) and records every frame the core writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hal/zq_transport.h"
#include "protocol/sc_reply.h"

namespace zq::memory_transport {

// The limits of a partial frame of `frame_len` (0 while its head is incomplete).
partial_frame_limits partial_frame_ms(uint32_t frame_len);

// One receive step of the library's receive buffer: fetches up to the buffer's room (at
// most `max_read`) from memory, then looks at the front once. The bytes left, 0 when the
// buffer is empty, -1 while a partial frame waits.
int32_t receive_step();
// Empties the receive buffer.
void reset_receive();
// The reply exchange of the library's one scanner.
reply_exchange& replies();

// Forgets everything fed, served and fetched.
void reset_stream();
// Appends a copy of the bytes to what the receive steps fetch.
void feed(const uint8_t* data, size_t size);
// From now on the receive steps fetch these bytes in place, and nothing else: they must
// outlive the steps. Forgets what was fed.
void serve(const uint8_t* data, size_t size);
void set_max_read(uint32_t max_read);  // at least 1
std::span<const uint8_t> stream();     // everything fed or served
size_t fetched();                      // bytes the receive steps have fetched so far

// Frames written by the core since the last clear, one entry per write, while recording
// (the default).
void set_recording(bool on);
const std::vector<std::vector<uint8_t>>& sent_frames();
void clear_sent();

}  // namespace zq::memory_transport
