// SPDX-License-Identifier: MIT
// Byte flow FIFO over caller-supplied storage.
//
// One writer, one reader and an occasional emptying call may run on three threads at
// once. Every operation takes a short lock; the control block itself stays a plain C
// struct, so the lock lives beside it, picked by the block's address. Timed reads sleep
// without holding it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "include/zq_base.h"

namespace zq {
namespace {

// Moves bytes between a writer and a reader through a ring whose state is two indices and a free
// count. The exported calls check their arguments, take the block's mutex and clamp the length,
// and the ring helpers then copy and advance. The free count tells full from empty, since the
// indices are equal in both cases. The mutexes are not recursive, so the timed read calls the
// plain read with no lock held.
std::mutex& fifo_lock(const bf_fifo_flow_t* fifo) {
    static std::array<std::mutex, 16> locks;
    const auto address = reinterpret_cast<std::uintptr_t>(fifo);
    // Dividing by the alignment drops address bits that are the same for every aligned block. Two
    // blocks may share a mutex, so never hold the locks of two at once.
    return locks[(address / alignof(bf_fifo_flow_t)) % locks.size()];
}

// Relaxed order is enough for this flag: it publishes no data, and the ring's bytes are ordered by
// the mutex.
std::atomic_ref<uint8_t> break_flag(bf_fifo_flow_t* fifo) {
    return std::atomic_ref(fifo->ucBreak);
}

// Copies `n` bytes into the ring at the write index; the caller checked the room.
void ring_put(bf_fifo_flow_t* fifo, const uint8_t* src, uint32_t n) {
    // With capacity 8, write index 6 and n 5, two bytes go to 6 and 7, three to 0 to 2, and the
    // index becomes 3.
    const uint32_t first = std::min(n, fifo->uiCapacity - fifo->uiWriteIdx);
    std::memcpy(fifo->pucBuf + fifo->uiWriteIdx, src, first);
    std::memcpy(fifo->pucBuf, src + first, n - first);
    fifo->uiWriteIdx = (fifo->uiWriteIdx + n) % fifo->uiCapacity;
    fifo->uiFreeLen -= n;
}

void ring_take(bf_fifo_flow_t* fifo, uint8_t* dst, uint32_t n) {
    const uint32_t first = std::min(n, fifo->uiCapacity - fifo->uiReadIdx);
    std::memcpy(dst, fifo->pucBuf + fifo->uiReadIdx, first);
    std::memcpy(dst + first, fifo->pucBuf, n - first);
    fifo->uiReadIdx = (fifo->uiReadIdx + n) % fifo->uiCapacity;
    fifo->uiFreeLen += n;
}

// Keeps the ring helpers from a null buffer and from a modulo by zero.
bool usable(const bf_fifo_flow_t* fifo) {
    return fifo->pucBuf != nullptr && fifo->uiCapacity != 0;
}

}  // namespace
}  // namespace zq

using zq::fifo_lock;

extern "C" {

int32_t bf_fifo_flow_init(bf_fifo_flow_t* fifo, uint8_t* storage, uint32_t capacity) {
    if (fifo == nullptr || storage == nullptr || capacity == 0) return -1;
    std::lock_guard lock(fifo_lock(fifo));
    fifo->pucBuf = storage;
    fifo->uiCapacity = capacity;
    fifo->uiReadIdx = 0;
    fifo->uiWriteIdx = 0;
    fifo->uiFreeLen = capacity;
    return 0;
}

void bf_fifo_flow_set_empty(bf_fifo_flow_t* fifo) {
    if (fifo == nullptr) return;
    std::lock_guard lock(fifo_lock(fifo));
    fifo->uiReadIdx = 0;
    fifo->uiWriteIdx = 0;
    fifo->uiFreeLen = fifo->uiCapacity;
}

int32_t bf_fifo_flow_get_free_len(bf_fifo_flow_t* fifo) {
    if (fifo == nullptr) return 0;
    std::lock_guard lock(fifo_lock(fifo));
    return static_cast<int32_t>(fifo->uiFreeLen);
}

int32_t bf_fifo_flow_get_data_len(bf_fifo_flow_t* fifo) {
    if (fifo == nullptr) return 0;
    std::lock_guard lock(fifo_lock(fifo));
    return static_cast<int32_t>(fifo->uiCapacity - fifo->uiFreeLen);
}

int32_t bf_fifo_flow_in(bf_fifo_flow_t* fifo, uint8_t byte) {
    return bf_fifo_flow_write(fifo, &byte, 1);
}

int32_t bf_fifo_flow_write(bf_fifo_flow_t* fifo, const uint8_t* src, uint32_t length) {
    if (fifo == nullptr || src == nullptr || length == 0) return 0;
    std::lock_guard lock(fifo_lock(fifo));
    if (!zq::usable(fifo)) return 0;
    // Unread bytes are never overwritten: a full ring gives n = 0, and a short count tells the
    // caller what was left out.
    const uint32_t n = std::min(length, fifo->uiFreeLen);
    zq::ring_put(fifo, src, n);
    return static_cast<int32_t>(n);
}

int32_t bf_fifo_flow_read(bf_fifo_flow_t* fifo, uint8_t* dst, uint32_t length) {
    if (fifo == nullptr || dst == nullptr || length == 0) return 0;
    std::lock_guard lock(fifo_lock(fifo));
    if (!zq::usable(fifo)) return 0;
    const uint32_t n = std::min(length, fifo->uiCapacity - fifo->uiFreeLen);
    zq::ring_take(fifo, dst, n);
    return static_cast<int32_t>(n);
}

int32_t bf_fifo_flow_read_timeout(bf_fifo_flow_t* fifo, uint8_t* dst, uint32_t length,
                                  uint16_t timeout) {
    if (fifo == nullptr || dst == nullptr || length == 0) return 0;
    // Clears a break left from earlier, so only one raised after this point ends the read.
    zq::break_flag(fifo).store(0, std::memory_order_relaxed);
    uint32_t total = 0;
    uint32_t counter = 0;  // half-milliseconds; 32 bits so that 65535 cannot wrap
    for (;;) {
        total += static_cast<uint32_t>(bf_fifo_flow_read(fifo, dst + total, length - total));
        if (total >= length) return static_cast<int32_t>(total);
        // Tested after the read, so bytes already waiting are delivered even when a break is
        // pending.
        if (zq::break_flag(fifo).load(std::memory_order_relaxed) == 1)
            return static_cast<int32_t>(total);
        if (timeout != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // One sleep of 1 ms counts as two: a timeout of 5 ends after three sleeps (2, 4, 6),
            // and 0 returns after a single pass.
            counter += 2;
        }
        if (counter >= timeout) return static_cast<int32_t>(total);
    }
}

void bf_fifo_flow_read_break(bf_fifo_flow_t* fifo) {
    if (fifo == nullptr) return;
    zq::break_flag(fifo).store(1, std::memory_order_relaxed);
}

}  // extern "C"
