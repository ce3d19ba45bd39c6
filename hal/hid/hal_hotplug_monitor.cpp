// SPDX-License-Identifier: MIT
// The hot-plug monitor: the thread that reads the kernel's uevent socket and hands the
// rules' decisions on to every subscriber, and the wake descriptor that interrupts it.
//
// Descriptors: the socket belongs to the thread, which closes it when it ends; the wake
// eventfd belongs to the thread's zq::stoppable_thread, which keeps a late wake() from
// writing it while it is being closed.
#include "hal/hid/hal_hotplug_monitor.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "base/stoppable_thread.h"
#include "base/unique_fd.h"
#include "base/zq_debug.h"
#include "hal/hal_uevent_socket.h"
#include "hal/hid/hal_uevent_rules.h"

namespace zq::hid {
namespace {

constexpr int k_socket_retry_ms = 1000;
constexpr int k_hosted_batch = 64;  // messages read in one round of a host's loop

}  // namespace

template <typename Call>
void hotplug_monitor::each(Call&& call) {
    int64_t last = 0;
    for (;;) {
        std::shared_ptr<hotplug_events> events;
        {
            std::lock_guard lock(lock_);
            // Ids ascend: the next subscriber after the last one called (also one added
            // meanwhile; one removed meanwhile is not called any more).
            for (const subscriber& s : subscribers_) {
                if (s.id > last) {
                    last = s.id;
                    events = s.events;
                    break;
                }
            }
            if (!events) return;
            running_id_ = last;
        }
        call(*events);
        events.reset();  // before unsubscribe() may return: its state is its owner's again
        {
            std::lock_guard lock(lock_);
            running_id_ = 0;
            leaving_id_ = 0;
        }
        done_.notify_all();
    }
}

void hotplug_monitor::wake_all() {
    each([](hotplug_events& e) { e.on_wake(); });
}

int64_t hotplug_monitor::subscribe(hotplug_events events) {
    try {
        auto shared = std::make_shared<hotplug_events>(std::move(events));
        std::lock_guard lock(lock_);
        const int64_t id = next_id_++;
        subscribers_.push_back(subscriber{id, std::move(shared)});
        return id;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

void hotplug_monitor::wake() {
    if (dispatcher* host = host_.load()) {
        // Runs on the host's next round, if the monitor is still hosted then.
        host->post([this, host] {
            if (host_.load() != host) return;
            wake_all();
        });
        return;
    }
    thread_.wake();
}

void hotplug_monitor::unsubscribe(int64_t id) {
    std::shared_ptr<hotplug_events> events;  // released after the lock
    std::unique_lock lock(lock_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if (it->id == id) {
            events = std::move(it->events);
            subscribers_.erase(it);
            break;
        }
    }
    // Hosted, a function of it runs only on this thread (the host's lock is held here).
    if (running_id_ != id || thread_.on_own_thread() || host_.load() != nullptr) return;
    // Its function runs now: a pause in it ends early, and it is waited for.
    leaving_id_ = id;
    thread_.wake();
    done_.wait(lock, [&] { return running_id_ != id; });
}

void hotplug_monitor::wake_in(int ms) {
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (host_.load() != nullptr) return host_wake_at(at);
    {
        std::lock_guard lock(lock_);
        if (at >= wake_at_) return;
        wake_at_ = at;
    }
    // Its own thread looks at the time before it next polls.
    if (!thread_.on_own_thread()) thread_.wake();
}

// The poll's time-out: `idle_ms` (-1 for none), or less when a timed wake-up is due sooner.
// A wake-up that is due is taken off.
int hotplug_monitor::poll_timeout(int idle_ms) {
    std::lock_guard lock(lock_);
    if (wake_at_ == std::chrono::steady_clock::time_point::max()) return idle_ms;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(wake_at_ - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
        wake_at_ = std::chrono::steady_clock::time_point::max();
        return 0;
    }
    return idle_ms < 0 ? static_cast<int>(left) : std::min(idle_ms, static_cast<int>(left));
}

bool hotplug_monitor::pause(int ms) {
    if (host_.load() != nullptr) return false;  // nothing on a host waits
    if (!thread_.pause(ms)) return false;
    std::lock_guard lock(lock_);
    return running_id_ == 0 || leaving_id_ != running_id_;
}

// One message from the socket. False when there is nothing more to read for now.
bool hotplug_monitor::receive_one(int sock, char* buf, size_t size) {
    uevent_message m{};
    switch (receive_uevent(sock, buf, size, &m)) {
        case uevent_receive::none:
            return false;  // EAGAIN, or an error that the next poll reports again
        case uevent_receive::lost_messages:
            // The kernel dropped messages: what they said must be found out again.
            debug::print(debug::k_events, "uevents were lost: looking for the scanner again");
            each([](hotplug_events& e) { e.on_resync(); });
            return true;
        case uevent_receive::message:
            break;
    }
    const uevent_decision decision = decide_uevent(m, vid_, pid_);
    // Messages acted on are events; the many ignored ones only with the frames.
    const int level = decision.action == uevent_action::ignore ? debug::k_frames : debug::k_events;
    if (debug::enabled(level)) {
        // The message's header: "action@devpath", up to its first 0 byte.
        const int header = static_cast<int>(strnlen(buf, std::min<size_t>(m.length, 160)));
        static constexpr const char* k_names[] = {"ignored", "adopt", "release", "rescan"};
        debug::print(level, "uevent %.*s: %s%s%s", header, buf,
                     k_names[static_cast<int>(decision.action)],
                     decision.action == uevent_action::ignore ? ", " : "", decision.why);
    }
    switch (decision.action) {
        case uevent_action::adopt: {
            char path[k_node_name_size + 8] = {};
            std::snprintf(path, sizeof path, "/dev/%s", decision.node);
            each([&](hotplug_events& e) { e.on_add(path); });
            break;
        }
        case uevent_action::release:
            each([&](hotplug_events& e) { e.on_remove(decision.node); });
            break;
        case uevent_action::rescan:
            each([](hotplug_events& e) { e.on_resync(); });
            break;
        case uevent_action::ignore:
            break;
    }
    return true;
}

// Body of the monitor's thread. It owns the socket (invalid when it could not be set up
// yet) and closes it when it ends.
void hotplug_monitor::run(const stoppable_thread& self, unique_fd sock) {
    char buf[k_uevent_size] = {};

    while (!self.stop_requested()) {
        pollfd fds[2] = {{self.wake_fd(), POLLIN, 0}, {sock.get(), POLLIN, 0}};
        const int ready = poll(fds, 2, poll_timeout(sock.valid() ? -1 : k_socket_retry_ms));
        if (ready < 0 && errno != EINTR) {
            if (!self.pause(k_socket_retry_ms)) break;
            continue;
        }
        if (ready > 0 && fds[0].revents != 0) self.drain_wake();
        if (self.stop_requested()) break;
        wake_all();

        if (!sock.valid()) {
            // No socket yet: try again, and look for what was missed meanwhile.
            sock = open_uevent_socket();
            if (sock.valid()) each([](hotplug_events& e) { e.on_resync(); });
            continue;
        }
        if (ready > 0 && fds[1].revents != 0) {
            while (!self.stop_requested() && receive_one(sock.get(), buf, sizeof buf)) {
                wake_all();
            }
        }
    }
}

void hotplug_monitor::stop() {
    if (dispatcher* host = host_.exchange(nullptr)) {
        if (host_watch_ != 0) host->unwatch(host_watch_);
        if (host_retry_ != 0) host->cancel_timer(host_retry_);
        if (host_wake_ != 0) host->cancel_timer(host_wake_);
        host_watch_ = host_retry_ = host_wake_ = 0;
        host_wake_at_ = std::chrono::steady_clock::time_point::max();
        host_sock_.reset();
        return;
    }
    thread_.stop_and_join();
}

int32_t hotplug_monitor::start_hosted(dispatcher& host, uint16_t vid, uint16_t pid) {
    if (running()) return 0;
    vid_ = vid;
    pid_ = pid;
    host_.store(&host);
    host_socket();
    return 0;
}

// A socket that cannot be set up now is tried again every second.
void hotplug_monitor::host_socket() {
    dispatcher* const host = host_.load();
    host_retry_ = 0;
    host_sock_ = open_uevent_socket();
    if (host_sock_.valid()) {
        host_watch_ = host->watch(host_sock_.get(), EPOLLIN,
                                  [this](uint32_t events) { on_hosted_socket(events); });
        if (host_watch_ != 0) return;
        host_sock_.reset();
    }
    host_retry_ = host->add_timer(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(k_socket_retry_ms), [this] {
            host_socket();
            // Look for what was missed meanwhile.
            if (host_sock_.valid()) {
                each([](hotplug_events& e) { e.on_resync(); });
            }
        });
}

void hotplug_monitor::on_hosted_socket(uint32_t events) {
    char buf[k_uevent_size];
    bool received = false;
    // A bounded batch a round: a flood of messages (a device plugged and unplugged in a
    // loop) must not keep the loop from the scanners' own descriptors; the rest is read in
    // the next round.
    for (int n = 0; n < k_hosted_batch && host_.load() != nullptr &&
                    receive_one(host_sock_.get(), buf, sizeof buf);
         ++n) {
        received = true;
        wake_all();
    }
    if (!received && (events & (EPOLLERR | EPOLLHUP)) != 0 && host_.load() != nullptr) {
        // A socket in a state that reading does not clear: a new one.
        host_.load()->unwatch(host_watch_);
        host_watch_ = 0;
        host_socket();
        if (host_sock_.valid()) each([](hotplug_events& e) { e.on_resync(); });
    }
}

void hotplug_monitor::host_wake_at(std::chrono::steady_clock::time_point at) {
    dispatcher* const host = host_.load();
    if (at >= host_wake_at_) return;
    if (host_wake_ != 0) host->cancel_timer(host_wake_);
    host_wake_at_ = at;
    host_wake_ = host->add_timer(at, [this] {
        host_wake_ = 0;
        host_wake_at_ = std::chrono::steady_clock::time_point::max();
        wake_all();
    });
}

int32_t hotplug_monitor::start(uint16_t vid, uint16_t pid) {
    if (running()) return 0;
    vid_ = vid;
    pid_ = pid;
    try {
        // A socket that cannot be set up now is tried again by the thread.
        thread_.start("zq_hotplug",
                      [this, sock = open_uevent_socket()](const stoppable_thread& self) mutable {
                          run(self, std::move(sock));
                      });
    } catch (const std::system_error& e) {
        errno = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return -1;  // the socket went with the thread's body
    } catch (const std::exception&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

}  // namespace zq::hid
