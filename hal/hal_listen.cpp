// Descriptor listener: one thread that polls a table of up to ten descriptors and calls
// the reader registered for each one that is readable or in error.
//
// The thread sleeps in poll() on the table's descriptors plus an eventfd. Adding or
// removing a descriptor writes the eventfd, so the thread rebuilds its poll set at once
// instead of being restarted. Closing asks the thread to stop, wakes it and joins it.
//
// Locks: s_tListenLock guards the table and is never held while a reader runs, so readers
// may remove (or add) descriptors. s_tListenThreadLock serialises starting and stopping
// the thread; the listener thread never takes it.
//
// The thread is a zq::stoppable_thread: its wake eventfd is always in the poll set, is
// written to re-arm as well as to stop, and is closed once the thread has been joined.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>

#include "base/stoppable_thread.h"
#include "hal/hal_listen_internal.h"
#include "include/zq_hal_hid.h"

pthread_t thread_listen;

namespace zq::listen {
namespace {

constexpr short k_dead_events = POLLERR | POLLHUP | POLLNVAL;

// ---- the table (guarded by s_tListenLock) -------------------------------------------
std::mutex s_tListenLock;
listen_dev_t s_tAddListenDevice[k_max_entries];
int8_t s_ucListenDeviceIndex = -1;  // index of the last entry in use, -1 = empty
int32_t s_iListenFdMax = 0;         // highest descriptor in use (any size: poll has no limit)
uint64_t s_ulListenSerial[k_max_entries];
bool s_isListenMuted[k_max_entries];
bool s_isListenHeld[k_max_entries];  // its reader has no room now: not polled until released
uint64_t s_ulListenNextSerial = 1;

// ---- the thread (guarded by s_tListenThreadLock) ------------------------------------
std::mutex s_tListenThreadLock;
// Never destroyed: a process may end without hal_listen_close (or after a reader closed
// the listener, which leaves the thread to be joined by the next start), and its exit
// must not terminate it over a joinable thread. Its handle is also in thread_listen.
stoppable_thread& s_tListenThread = *new stoppable_thread;
std::atomic<bool> s_isListenExited{false};  // the thread ended on its own (poll failed)
thread_local bool t_isListenThread = false;

int _hal_listen_find_serial_locked(uint64_t serial) {
    for (int i = 0; i <= s_ucListenDeviceIndex; ++i) {
        if (s_ulListenSerial[i] == serial) return i;
    }
    return -1;
}

void _hal_listen_clear_locked() {
    for (int i = 0; i < k_max_entries; ++i) {
        s_tAddListenDevice[i] = listen_dev_t{-1, nullptr, nullptr};
        s_ulListenSerial[i] = 0;
        s_isListenMuted[i] = false;
        s_isListenHeld[i] = false;
    }
    s_ucListenDeviceIndex = -1;
    s_iListenFdMax = 0;
}

// Body of the listener thread.
void _hal_listen_files(const stoppable_thread& self) {
    t_isListenThread = true;

    std::array<pollfd, k_max_entries + 1> fds{};
    std::array<uint64_t, k_max_entries> serials{};
    const int wake_fd = self.wake_fd();

    while (!self.stop_requested()) {
        int n = 0;
        {
            std::lock_guard lock(s_tListenLock);
            n = s_ucListenDeviceIndex + 1;
            for (int i = 0; i < n; ++i) {
                const listen_dev_t& dev = s_tAddListenDevice[i];
                // An entry without a reader, one that hung up and was left in the table,
                // or one whose reader holds it, is not polled: it would only make poll
                // return at once forever.
                const bool watch =
                    dev.fListenFun != nullptr && !s_isListenMuted[i] && !s_isListenHeld[i];
                fds[i + 1] = pollfd{watch ? dev.iFd : -1, POLLIN, 0};
                serials[i] = s_ulListenSerial[i];
            }
        }
        fds[0] = pollfd{wake_fd, POLLIN, 0};

        const int ready = poll(fds.data(), static_cast<nfds_t>(n + 1), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) self.drain_wake();
        for (int i = 0; i < n; ++i) {
            if (self.stop_requested()) break;
            const short revents = fds[i + 1].revents;
            if (revents == 0) continue;
            listen_fun_t fun = nullptr;
            void* param = nullptr;
            {
                std::lock_guard lock(s_tListenLock);
                const int at = _hal_listen_find_serial_locked(serials[i]);
                if (at < 0) continue;  // removed since the poll set was built
                fun = s_tAddListenDevice[at].fListenFun;
                param = s_tAddListenDevice[at].pListenParam;
            }
            if (fun == nullptr) continue;
            fun(param);
            if ((revents & k_dead_events) != 0) {
                // The reader was told of a hang-up or error and left the entry in place:
                // stop polling it, or the thread would spin on it.
                std::lock_guard lock(s_tListenLock);
                const int at = _hal_listen_find_serial_locked(serials[i]);
                if (at >= 0) s_isListenMuted[at] = true;
            }
        }
    }
    s_isListenExited.store(true, std::memory_order_release);
}

// Joins a thread that has ended or was asked to stop. Caller holds s_tListenThreadLock.
void _hal_listen_join_locked() {
    s_tListenThread.stop_and_join();
}

// Makes sure a listener thread is running and watching the current table.
// Caller holds s_tListenThreadLock. 0 or the thread library's error number.
int32_t _hal_listen_ensure_running_locked() {
    if (s_tListenThread.running() && !s_isListenExited.load(std::memory_order_acquire) &&
        !s_tListenThread.stop_requested()) {
        s_tListenThread.wake();
        return 0;
    }
    _hal_listen_join_locked();
    s_isListenExited.store(false, std::memory_order_relaxed);
    try {
        s_tListenThread.start("zq_listen", _hal_listen_files);
    } catch (const std::system_error& e) {
        return e.code().value();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    thread_listen = s_tListenThread.native_handle();
    return 0;
}

// Re-arms the listener after the table changed: wakes the running thread, or starts one
// when none runs. From a reader (on the listener thread itself) only the wake is possible.
int32_t _hal_listen_reset() {
    if (t_isListenThread) {
        s_tListenThread.wake();
        return 0;
    }
    std::lock_guard thread_lock(s_tListenThreadLock);
    return _hal_listen_ensure_running_locked();
}

}  // namespace

table_view snapshot() {
    std::lock_guard lock(s_tListenLock);
    table_view view{};
    view.count = s_ucListenDeviceIndex + 1;
    view.fd_max = s_iListenFdMax;
    for (int i = 0; i < view.count; ++i) {
        const listen_dev_t& dev = s_tAddListenDevice[i];
        view.entries[i] = entry{dev.iFd,
                                dev.fListenFun,
                                dev.pListenParam,
                                s_ulListenSerial[i],
                                s_isListenMuted[i],
                                s_isListenHeld[i]};
    }
    return view;
}

bool hold(int32_t fd, bool held) {
    std::lock_guard lock(s_tListenLock);
    for (int i = 0; i <= s_ucListenDeviceIndex; ++i) {
        if (s_tAddListenDevice[i].iFd != fd) continue;
        s_isListenHeld[i] = held;
        // Released: the running poll takes the descriptor back at once.
        if (!held) s_tListenThread.wake();
        return true;
    }
    return false;
}

}  // namespace zq::listen

using namespace zq::listen;

extern "C" {

int32_t hal_listen_init(void) {
    if (t_isListenThread) return 0;  // the listener runs: it is the caller
    std::lock_guard thread_lock(s_tListenThreadLock);
    return _hal_listen_ensure_running_locked();
}

int32_t hal_listen_close(void) {
    if (t_isListenThread) {
        // Called from a reader: the thread cannot join itself. It ends after the reader
        // returns; the next start joins it.
        s_tListenThread.request_stop();
        std::lock_guard lock(s_tListenLock);
        _hal_listen_clear_locked();
        return 0;
    }
    std::lock_guard thread_lock(s_tListenThreadLock);
    _hal_listen_join_locked();
    std::lock_guard lock(s_tListenLock);
    _hal_listen_clear_locked();
    return 0;
}

int32_t hal_add_listen_dev(int32_t fd, listen_fun_t function, void* param) {
    if (fd < 0) return -1;
    {
        std::lock_guard lock(s_tListenLock);
        if (s_ucListenDeviceIndex >= k_max_entries - 1) return -1;
        ++s_ucListenDeviceIndex;
        s_tAddListenDevice[s_ucListenDeviceIndex] = listen_dev_t{fd, function, param};
        s_ulListenSerial[s_ucListenDeviceIndex] = s_ulListenNextSerial++;
        s_isListenMuted[s_ucListenDeviceIndex] = false;
        s_isListenHeld[s_ucListenDeviceIndex] = false;
        if (fd > s_iListenFdMax) s_iListenFdMax = fd;
    }
    return _hal_listen_reset();
}

int32_t hal_sub_listen_dev(int32_t fd) {
    if (fd < 0) return -1;
    std::lock_guard lock(s_tListenLock);
    int at = -1;
    for (int i = 0; i <= s_ucListenDeviceIndex; ++i) {
        if (s_tAddListenDevice[i].iFd == fd) {
            at = i;
            break;
        }
    }
    if (at < 0) return -1;
    for (int i = at; i < s_ucListenDeviceIndex; ++i) {
        s_tAddListenDevice[i] = s_tAddListenDevice[i + 1];
        s_ulListenSerial[i] = s_ulListenSerial[i + 1];
        s_isListenMuted[i] = s_isListenMuted[i + 1];
        s_isListenHeld[i] = s_isListenHeld[i + 1];
    }
    s_tAddListenDevice[s_ucListenDeviceIndex] = listen_dev_t{-1, nullptr, nullptr};
    s_ulListenSerial[s_ucListenDeviceIndex] = 0;
    s_isListenMuted[s_ucListenDeviceIndex] = false;
    s_isListenHeld[s_ucListenDeviceIndex] = false;
    --s_ucListenDeviceIndex;

    if (s_ucListenDeviceIndex < 0) {
        s_iListenFdMax = 0;
    } else if (fd == s_iListenFdMax) {
        s_iListenFdMax = 0;
        for (int i = 0; i <= s_ucListenDeviceIndex; ++i) {
            s_iListenFdMax = std::max(s_iListenFdMax, s_tAddListenDevice[i].iFd);
        }
    }
    // Let a running poll drop the descriptor now, so the listener holds no reference to a
    // file that its owner is about to close.
    s_tListenThread.wake();
    return 0;
}

}  // extern "C"
