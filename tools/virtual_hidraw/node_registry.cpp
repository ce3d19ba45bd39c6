// SPDX-License-Identifier: MIT
// The registry of the virtual hidraw layer: which nodes are plugged and which uevent
// sockets are open, the lookups the interposed calls make on it, opening a node, and the
// control API that plugs nothing itself (hang-up, open errors, observation, reset).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "virtual_hidraw_internal.h"

namespace zq::vh {

std::optional<inode_key> socket_key(int fd) {
    struct stat st {};
    // Device and inode identify the socket, not the descriptor, so every duplicate gives the same
    // key. The two ends of a pair have different inodes, so the far end never matches.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return inode_key{st.st_dev, st.st_ino};
}

// Never destroyed: interposed calls can come from any thread until the process ends.
registry& reg() {
    static registry* r = new registry;
    return *r;
}

// Both flags let monitor_key() and node_key() return without a system call or the lock while
// nothing virtual exists.
std::atomic<bool> s_any_node{false};
std::atomic<bool> s_any_monitor{false};

// Caller holds reg().mu.
void prune_monitors_locked(registry& r) {
    auto dead = [](const monitor_state& m) {
        // No events are requested, since poll() reports POLLHUP and POLLNVAL regardless. The
        // hang-up appears when the last copy of the program's end is closed. The zero timeout
        // matters because the lock is held.
        pollfd p{m.rig_end, 0, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0;
    };
    for (auto it = r.monitors.begin(); it != r.monitors.end();) {
        if (dead(*it)) {
            close(it->rig_end);
            // Pruning invalidates a pointer to an erased monitor, so look a monitor up after
            // pruning, as bind() does, and use the pointer only under the lock.
            it = r.monitors.erase(it);
        } else {
            ++it;
        }
    }
}

monitor_state* find_monitor_locked(registry& r, const inode_key& key) {
    for (auto& m : r.monitors) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

bool is_dead_node_locked(registry& r, const inode_key& key) {
    return std::find(r.dead_nodes.begin(), r.dead_nodes.end(), key) != r.dead_nodes.end();
}

node_state* find_node_locked(registry& r, const inode_key& key) {
    for (auto& [number, node] : r.nodes) {
        // A hung node is found through dead_nodes instead, which also remembers it after it has
        // been unplugged.
        if (!node.hung && node.key == key) return &node;
    }
    return nullptr;
}

namespace {

// "/dev/hidraw<digits>" -> the number; anything else -> -1.
int hidraw_number(const char* path) {
    static constexpr char prefix[] = "/dev/hidraw";
    if (path == nullptr || std::strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
    const char* digits = path + sizeof prefix - 1;
    const size_t n = std::strlen(digits);
    // Six digits at most keep the value below 1000000, so the sum cannot overflow.
    if (n == 0 || n > 6) return -1;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        // "12" goes from 1 to 1 * 10 + 2 = 12.
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}

void log_dev_path(const char* path) {
    if (path == nullptr || std::strncmp(path, "/dev/", 5) != 0) return;
    registry& r = reg();
    std::lock_guard lock(r.mu);
    // The cap bounds memory in a program that keeps polling /dev. Later paths are dropped until
    // the log is cleared.
    if (r.dev_log.size() < 100000) r.dev_log.emplace_back(path);
}

std::atomic<void (*)()> s_first_use_hook{nullptr};

}  // namespace

void first_use() {
    static std::once_flag once;
    // Checked outside call_once() so that a call made before a hook is set does not use up the one
    // run.
    if (s_first_use_hook.load(std::memory_order_acquire) == nullptr) return;
    // Other threads wait here until the hook is done and so find what it plugged. The hook must
    // not reach first_use() again on its own thread, as it would wait for itself.
    std::call_once(once, [] {
        if (auto hook = s_first_use_hook.load(std::memory_order_acquire)) hook();
    });
}

// Open of an absolute path: the descriptor, or -1 with errno; nullopt = not virtual.
std::optional<int> virtual_open(const char* path, int flags) {
    // Comes first so that paths under /dev/ that are not virtual are logged too.
    log_dev_path(path);
    const int number = hidraw_number(path);
    if (number < 0) return std::nullopt;
    // Must run before the lock is taken: the hook may plug nodes, and plug() locks the registry
    // itself.
    first_use();
    registry& r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.nodes.find(number);
    if (it == r.nodes.end() || !it->second.openable) {
        errno = ENOENT;
        return -1;
    }
    // Hung up but not yet unplugged: the number still exists, the device behind it does not.
    if (it->second.hung) {
        errno = ENODEV;
        return -1;
    }
    // With {EACCES, 2} the next two opens fail, the second removes the entry and the third
    // succeeds. Opens refused above do not use up the count.
    if (auto e = r.open_errors.find(number); e != r.open_errors.end() && e->second.second > 0) {
        const int error = e->second.first;
        if (--e->second.second == 0) r.open_errors.erase(e);
        errno = error;
        return -1;
    }
    // Each open is a duplicate of one socket, so all descriptors share its key and its queue: a
    // report read through one is gone for the others.
    const int fd = fcntl(it->second.lib_end, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd >= 0) ++r.open_counts[number];
    return fd;
}

std::optional<inode_key> monitor_key(int fd) {
    if (!s_any_monitor.load(std::memory_order_acquire)) return std::nullopt;
    auto key = socket_key(fd);
    if (!key) return std::nullopt;
    registry& r = reg();
    std::lock_guard lock(r.mu);
    if (find_monitor_locked(r, *key) == nullptr) return std::nullopt;
    return key;
}

// A descriptor of a node (live or dead): its key.
std::optional<inode_key> node_key(int fd) {
    if (!s_any_node.load(std::memory_order_acquire)) return std::nullopt;
    auto key = socket_key(fd);
    if (!key) return std::nullopt;
    registry& r = reg();
    std::lock_guard lock(r.mu);
    // Descriptors left over from an unplugged node still count, so that calls on them can be
    // answered as for a vanished device.
    if (find_node_locked(r, *key) == nullptr && !is_dead_node_locked(r, *key)) return std::nullopt;
    return key;
}

bool node_is_dead(const inode_key& key) {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    return is_dead_node_locked(r, key);
}

// Hangs the node's socket up (every open descriptor sees it). Caller holds reg().mu.
void hang_up_locked(registry& r, node_state& n) {
    // Makes a second hang-up harmless, as when unplug() or reset() follows hang_up().
    if (n.hung) return;
    // shutdown() acts on the socket and so reaches every duplicate the program holds. close()
    // alone would drop just this descriptor and leave the others connected.
    shutdown(n.lib_end, SHUT_RDWR);
    close(n.lib_end);
    n.lib_end = -1;
    n.hung = true;
    r.dead_nodes.push_back(n.key);
}

// ---- control API ------------------------------------------------------------------------

bool hang_up(int node) {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.nodes.find(node);
    if (it == r.nodes.end()) return false;
    // The node stays registered, so its number is taken until unplug() and opens get ENODEV
    // meanwhile.
    hang_up_locked(r, it->second);
    return true;
}

void set_open_error(int node, int error, int count) {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    // A count of 0 or less withdraws an error set earlier.
    if (count <= 0) {
        r.open_errors.erase(node);
    } else {
        r.open_errors[node] = {error, count};
    }
}

std::vector<std::string> dev_open_log() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    return r.dev_log;
}

void clear_dev_open_log() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    r.dev_log.clear();
    r.dev_log.shrink_to_fit();
}

int open_count(int node) {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.open_counts.find(node);
    return it == r.open_counts.end() ? 0 : it->second;
}

bool wait_delivered(std::chrono::milliseconds timeout) {
    registry& r = reg();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(r.mu);
    for (;;) {
        prune_monitors_locked(r);  // a socket closed meanwhile owes nothing
        // True at once when no monitor is left. The test precedes the deadline check, so a timeout
        // of 0 still looks once.
        if (std::all_of(r.monitors.begin(), r.monitors.end(),
                        [](const monitor_state& m) { return m.received >= m.queued; })) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Waits in short steps because a socket being closed wakes nobody; only the next pruning
        // notices it. The call can overrun its deadline by about one step.
        r.received_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

int monitor_count() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    prune_monitors_locked(r);
    return static_cast<int>(std::count_if(r.monitors.begin(), r.monitors.end(),
                                          [](const monitor_state& m) { return m.bound; }));
}

int monitor_rcvbuf() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    // Answers for the monitor opened last among those still listed. There is no pruning here, so
    // it may be one the program has just closed.
    return r.monitors.empty() ? 0 : r.monitors.back().rcvbuf;
}

bool monitor_passcred() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    return !r.monitors.empty() && r.monitors.back().passcred;
}

void set_first_use_hook(void (*hook)()) {
    // Has to be set before the first use: once a hook has run, a later one is not called.
    s_first_use_hook.store(hook, std::memory_order_release);
}

void reset() {
    registry& r = reg();
    {
        std::lock_guard lock(r.mu);
        // Hanging up first closes the registry's descriptors and records the keys in dead_nodes,
        // which is kept so that descriptors still open are recognised. Monitors stay open.
        for (auto& [number, node] : r.nodes) hang_up_locked(r, node);
        r.nodes.clear();
        r.open_errors.clear();
        r.open_counts.clear();
        r.dev_log.clear();
    }
    sysfs_clear();
}

}  // namespace zq::vh
