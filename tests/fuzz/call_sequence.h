// SPDX-License-Identifier: MIT
// What the call-sequence targets share: the input read step by step, the check of every
// result against the errno table of zq_scanner.h, and the commands both libraries take.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zq_scanner.h"

namespace zq::fuzz_calls {

// The next byte of the input, 0 past its end.
struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "call invariant failed: %s\n", what);
    std::abort();
}

// The errno table of zq_scanner.h, and what init passes on from the system.
inline bool in_errno_table(int error) {
    switch (error) {
        case EINVAL:
        case ESHUTDOWN:
        case ENODEV:
        case ENOBUFS:
        case ENOMEM:
        case ETIMEDOUT:
        case EPROTO:
        case EBADMSG:
        case EIO:
        case ECANCELED:
        case EDEADLK:
        case ENOTUNIQ:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

// What a serial open passes on from the system beyond the table.
inline bool serial_open_error(int error) {
    switch (error) {
        case ENOENT:
        case EACCES:
        case ENOTTY:
        case EBUSY:
        case ENXIO:
            return true;
        default:
            return false;
    }
}

// Each target's errors beyond the table (the serial open's system errors); none by default.
bool library_error(int error);

inline void check(const char* call, int32_t r) {
    if (r >= 0) return;
    const int error = errno;
    if (r == -1 && (in_errno_table(error) || library_error(error))) return;
    std::fprintf(stderr, "%s returned %d with errno %d (%s)\n", call, r, error,
                 std::strerror(error));
    fail("result");
}

#define ZQ_FUZZ_CALL(expr)                    \
    do {                                      \
        errno = 0;                            \
        zq::fuzz_calls::check(#expr, (expr)); \
    } while (0)

inline constexpr uint8_t k_commands = 9;

// One of the commands both libraries take, `which` below k_commands, with its arguments
// (small buffers, odd values, a null text when `null_text`) read from the input.
inline void command(uint8_t which, bool null_text, reader& in) {
    uint8_t buffer[8] = {};
    switch (which) {
        case 0:
            ZQ_FUZZ_CALL(zq_scanner_decode_start());
            break;
        case 1:
            ZQ_FUZZ_CALL(zq_scanner_get_trigger_mode());
            break;
        case 2:
            ZQ_FUZZ_CALL(zq_scanner_get_prefix(buffer, in.next() % (sizeof buffer + 1)));
            break;
        case 3:
            ZQ_FUZZ_CALL(zq_scanner_get_version(reinterpret_cast<char*>(buffer), in.next() % 4));
            break;
        case 4: {
            uint8_t id[2] = {in.next(), in.next()};
            ZQ_FUZZ_CALL(zq_cmd_get_process(id, buffer, in.next() % (sizeof buffer + 1)));
            break;
        }
        case 5: {
            uint8_t id[2] = {in.next(), in.next()};
            uint8_t data[4] = {in.next(), in.next(), in.next(), in.next()};
            ZQ_FUZZ_CALL(zq_cmd_set_process(id, data, in.next() % 5, in.next() % 2, in.next() % 2));
            break;
        }
        case 6:
            ZQ_FUZZ_CALL(zq_scanner_set_beep_volume(in.next(), 0));
            break;
        case 7:
            ZQ_FUZZ_CALL(zq_scanner_scan_sw(in.next()));
            break;
        case 8:
            ZQ_FUZZ_CALL(zq_scanner_set_prefix(null_text ? nullptr : buffer,
                                               in.next() % (sizeof buffer + 1), 0));
            break;
    }
}

}  // namespace zq::fuzz_calls
