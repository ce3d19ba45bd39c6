// SPDX-License-Identifier: MIT
// Descriptor listener: the exported table of up to ten descriptors, each watched by one
// default zq::event_loop (base/event_loop.h) that calls the reader registered for it when
// it is readable or in error.
//
// The table keeps what the exported calls promise (order of addition, the highest
// descriptor, a serial per addition, muted and held entries); each entry with a reader
// is also an entry of the loop, whose handler looks the reader up in the table by serial.
// Adding or removing a descriptor makes the loop rebuild its poll set at once; closing
// stops the loop's thread and joins it.
//
// Locks: the table's lock is never held while a reader runs, nor while the loop is asked
// to remove an entry (which waits for its running handler), so readers may remove (or
// add) descriptors. The thread lock serialises starting and stopping; the listener thread
// never takes it.
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/event_loop.h"
#include "hal/hid/hal_listen_internal.h"
#include "include/zq_hal_hid.h"

pthread_t thread_listen;

namespace zq::listen {
namespace {

constexpr short k_dead_events = POLLERR | POLLHUP | POLLNVAL;

class listener {
  public:
    table_view snapshot() {
        std::lock_guard lock(table_lock_);
        table_view view{};
        view.count = count_;
        view.fd_max = fd_max_;
        for (int i = 0; i < count_; ++i) view.entries[i] = table_[i].e;
        return view;
    }

    bool hold(int32_t fd, bool held) {
        std::lock_guard lock(table_lock_);
        for (int i = 0; i < count_; ++i) {
            slot& s = table_[i];
            if (s.e.fd != fd) continue;
            s.e.held = held;
            // Released: the running poll takes the descriptor back at once.
            if (s.loop_id > 0) loop_.set_events(s.loop_id, held ? 0 : POLLIN);
            return true;
        }
        return false;
    }

    int32_t init() {
        if (loop_.on_loop_thread()) return 0;  // the listener runs: it is the caller
        std::lock_guard thread_lock(thread_lock_);
        return ensure_running_locked();
    }

    int32_t close() {
        if (loop_.on_loop_thread()) {
            // Called from a reader: the thread cannot join itself. It ends after the
            // reader returns; the next start joins it.
            loop_.stop();
            clear();
            return 0;
        }
        std::lock_guard thread_lock(thread_lock_);
        loop_.stop();
        clear();
        return 0;
    }

    int32_t add(int32_t fd, listen_fun_t function, void* param) {
        if (fd < 0) return -1;
        {
            std::lock_guard lock(table_lock_);
            if (count_ >= k_max_entries) return -1;
            const uint64_t serial = next_serial_++;
            int64_t loop_id = 0;
            // An entry without a reader is kept in the table but not polled: it would only
            // make poll return at once forever.
            if (function != nullptr) {
                loop_id = loop_.add(fd, POLLIN,
                                    [this, serial](short revents) { serve(serial, revents); });
                if (loop_id < 0) return -1;
            }
            table_[count_++] = slot{entry{fd, function, param, serial, false, false}, loop_id};
            if (fd > fd_max_) fd_max_ = fd;
        }
        // Re-arms the listener: the loop was woken by the addition, or is started now.
        if (loop_.on_loop_thread()) return 0;
        std::lock_guard thread_lock(thread_lock_);
        return ensure_running_locked();
    }

    int32_t remove(int32_t fd) {
        if (fd < 0) return -1;
        int64_t loop_id = 0;
        {
            std::lock_guard lock(table_lock_);
            int at = -1;
            for (int i = 0; i < count_; ++i) {
                if (table_[i].e.fd == fd) {
                    at = i;
                    break;
                }
            }
            if (at < 0) return -1;
            loop_id = table_[at].loop_id;
            std::move(table_.begin() + at + 1, table_.begin() + count_, table_.begin() + at);
            table_[--count_] = slot{};
            fd_max_ = 0;
            for (int i = 0; i < count_; ++i) fd_max_ = std::max(fd_max_, table_[i].e.fd);
        }
        // The running poll drops the descriptor now, so the listener holds no reference to
        // a file that its owner is about to close.
        if (loop_id > 0) loop_.remove(loop_id);
        return 0;
    }

    pthread_t handle() { return loop_.native_handle(); }

  private:
    struct slot {
        entry e{-1, nullptr, nullptr, 0, false, false};
        int64_t loop_id = 0;  // its entry in the loop, 0 when it has no reader
    };

    // The loop's handler of the table entry of `serial`.
    void serve(uint64_t serial, short revents) {
        listen_fun_t fun = nullptr;
        void* param = nullptr;
        {
            std::lock_guard lock(table_lock_);
            const int at = find_serial_locked(serial);
            if (at < 0) return;  // removed since the poll set was built
            fun = table_[at].e.fun;
            param = table_[at].e.param;
        }
        fun(param);
        if ((revents & k_dead_events) != 0) {
            // The reader was told of a hang-up or error and left the entry in place: the
            // loop stops polling it, or the thread would spin on it.
            std::lock_guard lock(table_lock_);
            const int at = find_serial_locked(serial);
            if (at >= 0) table_[at].e.muted = true;
        }
    }

    int find_serial_locked(uint64_t serial) const {
        for (int i = 0; i < count_; ++i) {
            if (table_[i].e.serial == serial) return i;
        }
        return -1;
    }

    // Empties the table and the loop's entries. The loop has stopped, or this is its thread.
    void clear() {
        std::vector<int64_t> ids;
        {
            std::lock_guard lock(table_lock_);
            for (int i = 0; i < count_; ++i) {
                if (table_[i].loop_id > 0) ids.push_back(table_[i].loop_id);
                table_[i] = slot{};
            }
            count_ = 0;
            fd_max_ = 0;
        }
        for (const int64_t id : ids) loop_.remove(id);
    }

    // Makes sure the loop runs and watches the current table. Caller holds thread_lock_.
    // 0 or the thread library's error number.
    int32_t ensure_running_locked() {
        if (loop_.running()) {
            loop_.wake();
            return 0;
        }
        const int error = loop_.start("zq_listen");
        if (error == 0) thread_listen = loop_.native_handle();
        return error;
    }

    std::mutex table_lock_;  // table_, count_, fd_max_, next_serial_
    std::array<slot, k_max_entries> table_{};
    int count_ = 0;       // entries 0 .. count_ - 1 are in use, in the order they were added
    int32_t fd_max_ = 0;  // highest descriptor in use, 0 when the table is empty
    uint64_t next_serial_ = 1;

    std::mutex thread_lock_;
    event_loop loop_;
};

// Never destroyed: a process may end without hal_listen_close (or after a reader closed
// the listener, which leaves the thread to be joined by the next start), and its exit
// must not join or terminate the thread under a reader.
listener& s_tListener = *new listener;

}  // namespace

table_view snapshot() {
    return s_tListener.snapshot();
}

bool hold(int32_t fd, bool held) {
    return s_tListener.hold(fd, held);
}

}  // namespace zq::listen

extern "C" {

int32_t hal_listen_init(void) {
    return zq::listen::s_tListener.init();
}

int32_t hal_listen_close(void) {
    return zq::listen::s_tListener.close();
}

int32_t hal_add_listen_dev(int32_t fd, listen_fun_t function, void* param) {
    return zq::listen::s_tListener.add(fd, function, param);
}

int32_t hal_sub_listen_dev(int32_t fd) {
    return zq::listen::s_tListener.remove(fd);
}

}  // extern "C"
