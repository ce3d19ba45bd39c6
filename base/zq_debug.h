// SPDX-License-Identifier: MIT
// The libraries' debug log: off unless the environment or the application asks for it.
//
// ZQ_DEBUG=1 logs errors and connection events, ZQ_DEBUG=2 also every frame in hex, both
// directions. The variable is read by zq_scanner_init (libzq_device: by each open) unless
// the application set a level (set_level); a value that is not a number is reported once
// on stderr and leaves the log off. Each message is one line,
// "<library>[<thread>] <ms> ms: <text>", where <ms> is the monotonic clock in milliseconds.
// It goes to stderr, or to the sink the application set (set_sink). A context may have a
// log of its own (own_log: a level, a sink, or both), which the lines made inside its
// scope (log_scope) follow; what it leaves unset is the process's. When the log is off and
// no own log has a level, a call costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zq::debug {

inline constexpr int k_events = 1;  // errors, connection events, NACKs, time-outs, resyncs
inline constexpr int k_frames = 2;  // every frame, in hex, and every kernel message

namespace detail {
extern std::atomic<int> s_level;
extern std::atomic<bool> s_own_levels;  // an own_log has had a level of its own
bool enabled_here(int level);           // by the level of the calling thread's scope
}  // namespace detail

// Names the library on every line, and reads ZQ_DEBUG unless set_level was called.
void configure(const char* library);
// Names the library on every line, reading nothing.
void name_library(const char* library);
// Sets the level from now on (0 off); ZQ_DEBUG is no longer read.
void set_level(int level);

inline bool enabled(int level) {
    if (detail::s_own_levels.load(std::memory_order_relaxed)) return detail::enabled_here(level);
    return detail::s_level.load(std::memory_order_relaxed) >= level;
}

// Where lines go instead of stderr: `sink(level, library, text, user)` with the line
// without its newline. Null: stderr again. Once set_sink has returned, the sink it
// replaced is not called any more, except by a call running on the calling thread (a sink
// that replaces itself). Lines made on a thread while it runs the sink go to stderr.
using sink_fn = void (*)(int32_t level, const char* library, const char* text, void* user);
void set_sink(sink_fn sink, void* user);

struct sink_slot;

// A log of its own: a level and a sink that the lines made inside a log_scope of it take
// instead of the process's; a level of -1 or a null sink leaves that part the process's.
// set_sink follows the rules of the process's set_sink. It must outlive every scope of it.
class own_log {
  public:
    own_log();
    ~own_log();
    own_log(const own_log&) = delete;
    own_log& operator=(const own_log&) = delete;

    void set_level(int level);  // -1: the process's again
    int level() const { return level_.load(std::memory_order_relaxed); }
    void set_sink(sink_fn sink, void* user);

  private:
    friend struct log_access;
    std::atomic<int> level_{-1};
    std::unique_ptr<sink_slot> sink_;
};

// Lines made on this thread while it lives follow `log` (null: the process's). Scopes nest:
// the innermost holds.
class log_scope {
  public:
    explicit log_scope(const own_log* log);
    ~log_scope();
    log_scope(const log_scope&) = delete;
    log_scope& operator=(const log_scope&) = delete;

  private:
    const own_log* outer_;
};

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
