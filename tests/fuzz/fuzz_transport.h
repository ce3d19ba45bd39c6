// A transport in memory for the fuzz targets that drive the core: the receive step fetches
// the bytes served to it, in reads of the sizes asked for, and every frame the core sends
// is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq::fuzz {

// The next receive steps fetch these bytes (which must outlive them), at most
// `max_read` per step.
void serve(const uint8_t* data, size_t size, uint32_t max_read);
size_t served_left();
// Frames sent by the core since the last clear, one entry per send.
const std::vector<std::vector<uint8_t>>& sent_frames();
void clear_sent();

}  // namespace zq::fuzz
