// SPDX-License-Identifier: MIT
// The debug log: one line per message, written with a single write on stderr or handed
// whole to the application's sink.
#include "base/zq_debug.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace zq::debug {
namespace detail {
std::atomic<int> s_level{0};
std::atomic<bool> s_own_levels{false};
}  // namespace detail

namespace {

constexpr size_t k_line_max = 512;
std::atomic<const char*> s_library{"zq"};
std::atomic<bool> s_level_set{false};       // set_level was called: ZQ_DEBUG is not read
std::atomic<bool> s_bad_value_told{false};  // an unknown ZQ_DEBUG was reported

thread_local const char* t_command = nullptr;

// A sink the application set. Each one set is a `sink` object; a line being handed to it
// counts in its `calls`, and set() waits for the replaced one's calls to end.
struct sink {
    sink_fn fn = nullptr;
    void* user = nullptr;
    uint32_t calls = 0;  // its slot's lock
};

thread_local const sink* t_in_sink = nullptr;  // the sink this thread is calling
thread_local const own_log* t_log = nullptr;   // the own log of this thread's scope

}  // namespace

// Where one log's lines go: the process's, or an own_log's.
struct sink_slot {
    std::mutex lock;
    std::condition_variable idle;
    std::shared_ptr<sink> current;  // lock; null: none
    std::atomic<bool> has{false};   // current is set (read without the lock)

    void set(sink_fn fn, void* user) {
        std::shared_ptr<sink> next;
        if (fn != nullptr) {
            next = std::make_shared<sink>();
            next->fn = fn;
            next->user = user;
        }
        std::unique_lock held(lock);
        std::shared_ptr<sink> old = std::move(current);
        current = std::move(next);
        has.store(current != nullptr, std::memory_order_release);
        if (!old) return;
        // A sink replacing itself from its own call cannot wait for that call.
        const uint32_t own = t_in_sink == old.get() ? 1 : 0;
        idle.wait(held, [&] { return old->calls == own; });
    }

    // Hands the line to the sink; false when there is none. `line` ends with its 0.
    bool call(int level, const char* library, const char* line) {
        if (!has.load(std::memory_order_acquire)) return false;
        std::shared_ptr<sink> target;
        {
            std::lock_guard held(lock);
            target = current;
            if (target) ++target->calls;
        }
        if (!target) return false;
        t_in_sink = target.get();
        target->fn(level, library, line, target->user);
        t_in_sink = nullptr;
        std::lock_guard held(lock);
        if (--target->calls == 0) idle.notify_all();
        return true;
    }
};

struct log_access {
    static sink_slot* slot(const own_log* log) {
        return log != nullptr ? log->sink_.get() : nullptr;
    }
};

namespace {

// The process's sink; never destroyed, as lines may be made while the process exits.
sink_slot& process_sink() {
    static sink_slot* const slot = new sink_slot;
    return *slot;
}

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// "<library>[<thread>] <ms> ms: " at the front of `line`; returns its length.
size_t prefix(char* line, size_t size) {
    char thread[16] = "?";
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    const int n = std::snprintf(line, size, "%s[%s] %llu ms: ", s_library.load(), thread,
                                static_cast<unsigned long long>(now_ms()));
    return n > 0 ? std::min(static_cast<size_t>(n), size - 1) : 0;
}

void to_stderr(char* line, size_t length) {
    line[length++] = '\n';
    const ssize_t r = ::write(STDERR_FILENO, line, length);
    (void)r;  // nowhere to report a failing stderr
}

// Hands the line to the sink of the thread's own log, or else the process's, or writes it
// to stderr. `line` has room for one more byte.
void emit(int level, char* line, size_t length) {
    if (t_in_sink == nullptr) {
        line[length] = '\0';
        sink_slot* own = log_access::slot(t_log);
        if (own != nullptr && own->call(level, s_library.load(), line)) return;
        if (process_sink().call(level, s_library.load(), line)) return;
    }
    to_stderr(line, length);
}

// A level from ZQ_DEBUG: a decimal number; -1 for anything else.
int parse_level(const char* value) {
    if (value[0] == '\0' || std::strlen(value) > 6) return -1;
    for (const char* c = value; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return -1;
    return std::atoi(value);
}

}  // namespace

void configure(const char* library) {
    s_library.store(library);
    if (s_level_set.load()) return;
    const char* value = std::getenv("ZQ_DEBUG");
    int level = 0;
    if (value != nullptr && value[0] != '\0') {
        level = parse_level(value);
        if (level < 0) {
            level = 0;
            if (!s_bad_value_told.exchange(true)) {
                char line[k_line_max + 1];
                const int n = std::snprintf(line, k_line_max,
                                            "%s: ZQ_DEBUG=\"%.64s\" is not a log level (0 off, 1 "
                                            "events, 2 frames): the log stays off",
                                            library, value);
                if (n > 0) to_stderr(line, std::min(static_cast<size_t>(n), k_line_max - 1));
            }
        }
    }
    detail::s_level.store(level, std::memory_order_relaxed);
}

void name_library(const char* library) {
    s_library.store(library);
}

void set_level(int level) {
    s_level_set.store(true);
    detail::s_level.store(level, std::memory_order_relaxed);
}

void set_sink(sink_fn fn, void* user) {
    process_sink().set(fn, user);
}

own_log::own_log() : sink_(std::make_unique<sink_slot>()) {}

own_log::~own_log() = default;

void own_log::set_level(int level) {
    if (level >= 0) detail::s_own_levels.store(true, std::memory_order_relaxed);
    level_.store(level, std::memory_order_relaxed);
}

void own_log::set_sink(sink_fn fn, void* user) {
    sink_->set(fn, user);
}

log_scope::log_scope(const own_log* log) : outer_(t_log) {
    t_log = log;
}

log_scope::~log_scope() {
    t_log = outer_;
}

bool detail::enabled_here(int level) {
    const own_log* log = t_log;
    const int own = log != nullptr ? log->level() : -1;
    return (own >= 0 ? own : s_level.load(std::memory_order_relaxed)) >= level;
}

void print(int level, const char* format, ...) {
    if (!enabled(level)) return;
    char line[k_line_max + 1];
    size_t n = prefix(line, k_line_max);
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(line + n, k_line_max - n, format, args);
    va_end(args);
    if (m > 0) n = std::min(n + static_cast<size_t>(m), k_line_max - 1);
    emit(level, line, n);
}

void frame(const char* direction, const uint8_t* bytes, uint32_t length) {
    if (!enabled(k_frames)) return;
    char line[k_line_max + 1];
    size_t n = prefix(line, k_line_max);
    const int m = std::snprintf(line + n, k_line_max - n, "%s %u bytes:", direction, length);
    if (m > 0) n = std::min(n + static_cast<size_t>(m), k_line_max - 1);
    // As many bytes as fit on one line; a long frame ends with "...".
    uint32_t i = 0;
    for (; i < length && n + 8 < k_line_max; ++i)
        n += static_cast<size_t>(std::snprintf(line + n, k_line_max - n, " %02X", bytes[i]));
    if (i < length) n += static_cast<size_t>(std::snprintf(line + n, k_line_max - n, " ..."));
    emit(k_frames, line, std::min(n, k_line_max - 1));
}

command_name::command_name(const char* name) : outer_(t_command) {
    t_command = name;
}

command_name::~command_name() {
    t_command = outer_;
}

const char* current_command() {
    return t_command != nullptr ? t_command : "";
}

}  // namespace zq::debug
