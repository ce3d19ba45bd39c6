// SPDX-License-Identifier: MIT
// The libraries' debug log: off unless the environment or the application asks for it.
//
// ZQ_DEBUG=1 logs errors and connection events, ZQ_DEBUG=2 also every frame in hex, both
// directions. The variable is read by zq_scanner_init (libzq_device: by each open) unless
// the application set a level (set_level); a value that is not a number is reported once
// on stderr and leaves the log off. Each message is one line,
// "<library>[<thread>] <ms> ms: <text>", where <ms> is the monotonic clock in milliseconds.
// It goes to stderr, or to the sink the application set (set_sink). When the log is off a
// call costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>

namespace zq::debug {

inline constexpr int k_events = 1;  // errors, connection events, NACKs, time-outs, resyncs
inline constexpr int k_frames = 2;  // every frame, in hex, and every kernel message

namespace detail {
extern std::atomic<int> s_level;
}

// Names the library on every line, and reads ZQ_DEBUG unless set_level was called.
void configure(const char* library);
// Names the library on every line, reading nothing.
void name_library(const char* library);
// Sets the level from now on (0 off); ZQ_DEBUG is no longer read.
void set_level(int level);

inline bool enabled(int level) {
    return detail::s_level.load(std::memory_order_relaxed) >= level;
}

// Where lines go instead of stderr: `sink(level, library, text, user)` with the line
// without its newline. Null: stderr again. Once set_sink has returned, the sink it
// replaced is not called any more, except by a call running on the calling thread (a sink
// that replaces itself). Lines made on a thread while it runs the sink go to stderr.
using sink_fn = void (*)(int32_t level, const char* library, const char* text, void* user);
void set_sink(sink_fn sink, void* user);

// One line at `level` (printf format).
void print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One frame at k_frames: `direction` is "->" (to the scanner) or "<-".
void frame(const char* direction, const uint8_t* bytes, uint32_t length);

// Names the command the calling thread runs, for the log lines of its failures.
class command_name {
  public:
    explicit command_name(const char* name);
    ~command_name();
    command_name(const command_name&) = delete;
    command_name& operator=(const command_name&) = delete;

  private:
    const char* outer_;
};
// The command the calling thread runs ("" outside one).
const char* current_command();

}  // namespace zq::debug
