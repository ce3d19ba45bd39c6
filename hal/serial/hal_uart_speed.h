// SPDX-License-Identifier: MIT
// A serial line's speed in bits per second, at any value the driver takes: read and set
// through the kernel's termios2 (BOTHER), apart from the C library's termios.
#pragma once

#include <cstdint>

namespace zq {

// The input and output speeds of a line, in bits per second.
struct line_rates {
    int32_t input = 0;
    int32_t output = 0;
};

// The control flags `cflag` with both speeds set to the termios B constant `constant`: the
// output and the input speed field (the input one above IBSHIFT, which the C library's
// cfsetispeed leaves alone) take the constant, whatever they held before, a speed set as a
// number (BOTHER) among them.
uint32_t with_both_speeds(uint32_t cflag, uint32_t constant);

// The speeds the driver holds for the terminal `fd`; false (and errno) when they cannot be
// read.
bool read_line_rates(int fd, line_rates* rates);

// Sets the input and output speeds of the terminal `fd` as numbers (BOTHER), leaving its
// other settings as they are, and reads them back. 0 when the driver now holds exactly
// `rates`; -1 with errno EINVAL when a rate is not above 0, the driver refused it or holds
// another speed (then the speeds may have changed: the caller puts back what it had).
int set_line_rates(int fd, const line_rates& rates);

}  // namespace zq
