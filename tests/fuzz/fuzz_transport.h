// A transport in memory for the fuzz targets that drive the core: the receive step fetches
// the bytes fed so far, at most `max_read` per step, and every frame the core writes is
// recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq::fuzz {

// A partial frame of `frame_len` (0 while its head is incomplete) waits this long.
uint32_t partial_frame_ms(uint32_t frame_len);

// Forgets everything fed and fetched.
void reset_stream();
// Appends bytes to what the receive steps fetch.
void feed(const uint8_t* data, size_t size);
void set_max_read(uint32_t max_read);
const std::vector<uint8_t>& stream();  // everything fed
size_t fetched();                      // bytes the receive steps have fetched so far

// Frames written by the core since the last clear, one entry per write.
const std::vector<std::vector<uint8_t>>& sent_frames();
void clear_sent();

}  // namespace zq::fuzz
