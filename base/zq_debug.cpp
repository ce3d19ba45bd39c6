// The debug log: one line per message on stderr, written with a single write.
#include "base/zq_debug.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zq::debug {
namespace detail {
std::atomic<int> s_level{0};
}  // namespace detail

namespace {

constexpr size_t k_line_max = 512;
std::atomic<const char*> s_library{"zq"};

// "<library>[<thread>]: " at the front of `line`; returns its length.
size_t prefix(char* line, size_t size) {
    char thread[16] = "?";
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    const int n = std::snprintf(line, size, "%s[%s]: ", s_library.load(), thread);
    return n > 0 ? std::min(static_cast<size_t>(n), size - 1) : 0;
}

void emit(char* line, size_t length) {
    line[length++] = '\n';
    const ssize_t r = ::write(STDERR_FILENO, line, length);
    (void)r;  // nowhere to report a failing stderr
}

}  // namespace

void configure(const char* library) {
    s_library.store(library);
    const char* value = std::getenv("ZQ_DEBUG");
    int level = 0;
    if (value != nullptr && value[0] >= '0' && value[0] <= '9') level = std::atoi(value);
    detail::s_level.store(level, std::memory_order_relaxed);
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
    emit(line, n);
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
    emit(line, std::min(n, k_line_max - 1));
}

}  // namespace zq::debug
