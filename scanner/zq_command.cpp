// The command exchange: the send queue, the command channel and the waits for answers.
//
// One command is in flight at a time (the command channel), and commands are served in
// the order they were issued. A command opens its wait in the reply exchange, then queues
// its frame with the wait's ticket; the send thread arms the wait when it writes the
// frame, so the answer is matched to that frame and nothing else.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "include/zq_protocol.h"
#include "protocol/sc_reply.h"
#include "scanner/zq_command_queue.h"
#include "scanner/zq_library.h"
#include "scanner/zq_scanner_core.h"

namespace zq {
namespace {

// The command channel: first come, first served. A thread takes a number and is served
// when its number comes up; the thread being served may take the channel again (a
// setting and its follow-up hold it across the commands inside).
class command_channel {
  public:
    void lock() {
        std::unique_lock guard(mutex_);
        const auto self = std::this_thread::get_id();
        if (depth_ != 0 && holder_ == self) {
            ++depth_;
            return;
        }
        const uint64_t number = next_++;
        turn_.wait(guard, [&] { return serving_ == number; });
        holder_ = self;
        depth_ = 1;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            if (--depth_ != 0) return;
            holder_ = std::thread::id{};
            ++serving_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;     // the number the next thread takes
    uint64_t serving_ = 0;  // the number whose thread holds the channel (or is next to)
    std::thread::id holder_;
    uint32_t depth_ = 0;
};

// Never destroyed: a callback may still issue a command while the process exits.
command_channel& s_command_lock = *new command_channel();

int errno_for(reply::failure why) {
    switch (why) {
        case reply::failure::refused:
            return EPROTO;
        case reply::failure::timed_out:
            return ETIMEDOUT;
        case reply::failure::not_sent:
            return EIO;
        case reply::failure::lost:
            return ENODEV;
        case reply::failure::ended:
            return ECANCELED;
        case reply::failure::none:
            break;
    }
    return EIO;
}

int32_t exchange_locked(reply::waiter& w, uint8_t cmd_type, uint8_t save_flag,
                        const uint8_t* payload, uint32_t length, int32_t awaited, uint8_t* reply,
                        uint32_t capacity, uint32_t timeout_ms) {
    reply::open(w, awaited, reply, capacity, timeout_ms);
    if (queue_command(cmd_type, save_flag, payload, length, w.ticket) != 0) {
        const int error = errno;  // queue_command's reason
        reply::close(w);
        return refuse(error);
    }
    const int32_t r = reply::wait(w);
    return r < 0 ? refuse(errno_for(w.why)) : r;
}

// Every command passes here, so no exception (no memory, a lock that cannot be taken)
// leaves a command: it fails with -1, and its wait is never left registered.
int32_t exchange(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload, uint32_t length,
                 int32_t awaited, uint8_t* reply, uint32_t capacity, uint32_t timeout_ms) {
    reply::waiter w;
    try {
        std::lock_guard lock(s_command_lock);
        return exchange_locked(w, cmd_type, save_flag, payload, length, awaited, reply, capacity,
                               timeout_ms);
    } catch (const std::bad_alloc&) {
        reply::close(w);
        return refuse(ENOMEM);
    } catch (...) {
        reply::close(w);
        return refuse(EIO);
    }
}

}  // namespace

int32_t _zs_send_cmd_list(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                          uint32_t length) {
    try {
        // Served in turn like every command, though nobody waits for its answer.
        std::lock_guard lock(s_command_lock);
        return queue_command(cmd_type, save_flag, payload, length, 0);
    } catch (...) {
        return refuse(ENOMEM);
    }
}

int32_t command_with_ack(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                         uint32_t length) {
    const int32_t r = exchange(cmd_type, save_flag, payload, length, SC_CMD_ACK, nullptr, 0,
                               reply::k_ack_timeout_ms);
    return r < 0 ? -1 : 0;
}

int32_t command_get_param(const uint8_t* key, uint8_t* area, uint32_t area_size) {
    constexpr uint32_t k_key_len = 3;
    constexpr uint32_t k_reply_cap = 1024;
    if (key == nullptr || area == nullptr) return refuse(EINVAL);
    uint8_t reply[k_reply_cap] = {};
    const int32_t n = exchange(SC_CMD_GET, 0, key, k_key_len, SC_CMD_SET, reply, sizeof reply,
                               reply::k_param_timeout_ms);
    if (n < 0) return -1;
    // The reply repeats the key asked for and carries at least one value byte.
    if (static_cast<uint32_t>(n) <= k_key_len || std::memcmp(reply, key, k_key_len) != 0)
        return refuse(EBADMSG);
    const uint32_t value_len = std::min(static_cast<uint32_t>(n) - k_key_len, area_size);
    std::memcpy(area, reply + k_key_len, value_len);
    return static_cast<int32_t>(value_len);
}

command_lock::command_lock() {
    s_command_lock.lock();
}
command_lock::~command_lock() {
    s_command_lock.unlock();
}

}  // namespace zq
