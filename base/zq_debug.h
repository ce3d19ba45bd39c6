// The libraries' debug log: off unless the environment asks for it.
//
// ZQ_DEBUG=1 prints errors and connection events, ZQ_DEBUG=2 also every frame in hex,
// both directions. The variable is read by zq_scanner_init; each message is one line
// on stderr: "<library>[<thread>]: <text>". When the log is off a call costs one
// relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>

namespace zq::debug {

inline constexpr int k_events = 1;  // errors, connection events, NACKs, time-outs, resyncs
inline constexpr int k_frames = 2;  // every frame, in hex

namespace detail {
extern std::atomic<int> s_level;
}

// Reads ZQ_DEBUG; `library` prefixes every line.
void configure(const char* library);

inline bool enabled(int level) {
    return detail::s_level.load(std::memory_order_relaxed) >= level;
}

// One line at `level` (printf format).
void print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One frame at k_frames: `direction` is "->" (to the scanner) or "<-".
void frame(const char* direction, const uint8_t* bytes, uint32_t length);

}  // namespace zq::debug
