// SPDX-License-Identifier: MIT
// Descriptor listener, inside the library: a copy of the table as the listener thread
// sees it when it builds its poll set, and the hold a reader puts on its descriptor.
#pragma once

#include <array>
#include <cstdint>

#include "include/zq_hal_hid.h"

namespace zq::listen {

inline constexpr int k_max_entries = 10;

struct entry {
    int32_t fd;
    listen_fun_t fun;
    void* param;
    uint64_t serial;  // unique per addition, so a re-added descriptor is a new entry
    bool muted;       // hung up and not removed by its reader: no longer polled
    bool held;        // held by its reader (see hold()): not polled until released
};

struct table_view {
    std::array<entry, k_max_entries> entries;
    int count;       // entries 0 .. count - 1 are in use, in the order they were added
    int32_t fd_max;  // highest descriptor in use, 0 when the table is empty
};

// The table as it is now, taken under its lock.
table_view snapshot();

// A reader that cannot take more now holds its descriptor (held = true): the listener
// stops polling it, so the data wait where they are, until the reader's side releases it
// (held = false). Acts on the first entry for fd; false when there is none.
bool hold(int32_t fd, bool held);

}  // namespace zq::listen
