// SPDX-License-Identifier: MIT
// The preload object: virtual hidraw nodes for an unchanged program, and, with
// ZQ_VIRTUAL_SCANNER=1 in the environment, a virtual scanner on /dev/hidraw0
// (vendor 0x9901, product 0x0305) that sends a barcode (type 3, "ABC") about once a second
// while decoding is on.
//
// The scanner comes to life in the process that looks for it: the first time the process
// opens a /dev/hidraw path, lists /sys/class/hidraw or opens a uevent socket, the scanner is
// plugged (without messages, as if it had been attached all along), the control thread starts and
// the signal handlers are installed. A process that never looks (a shell, env, strace, a
// symbolizer) gets no scanner, no thread and no handler; it only passes the object on to the
// programs it starts, since the object stays in LD_PRELOAD. So wrappers (env, sh -c, a script)
// work, and in a tree where one program uses the scanner there is one virtual scanner. A sanitizer
// build of the object can only live in instrumented programs; it takes itself out of LD_PRELOAD
// instead, so the programs the process starts run without it.
//
// ZQ_VIRTUAL_SCANNER=N (2 to 8) makes N scanners, on /dev/hidraw0 .. N-1, each on a USB port
// of its own and with the serial number VS1 .. VSN (a single scanner has none).
//
// SIGUSR1 unplugs the scanner (with the kernel's remove messages), SIGUSR2 plugs it in
// again (the first one, when there are several). The signal handler only writes to a pipe; a
// control thread does the work. With ZQ_VIRTUAL_SCANNER_CONTROL=<path>, the scanner is driven
// through the FIFO at that path instead (made if missing): lines "unplug" and "plug" written to it
// ("unplug 1": the second scanner), and SIGUSR1 and SIGUSR2 stay the application's. With
// ZQ_VIRTUAL_SCANNER_ANNOUNCE=1 (set by the launcher) the process the scanner comes to life in
// prints its pid on stderr, with how to drive it. Settings sent with save flag 1 survive the
// replug, those sent with save flag 0 do not; with ZQ_VIRTUAL_SCANNER_STATE=<file> the first
// scanner's saved settings are also kept in that file (see state_file.h) and loaded when the
// scanner comes to life. A file that cannot be read is reported and left as it is: the settings
// then live as long as the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hid_report_link.h"
#include "state_file.h"
#include "virtual_hidraw.h"

namespace {

constexpr int k_most_scanners = 8;
constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;

// One virtual scanner, on /dev/hidraw<node>.
struct plugged {
    std::unique_ptr<zq::vs::hid_report_link> link;
    zq::vs::settings saved;  // what the scanner keeps while unplugged
};

// Touched by the thread that brings the scanners to life, then by the control thread only.
struct preload_state {
    int pipe_fds[2] = {-1, -1};  // the signal handler's pipe
    int control_fd = -1;         // what the control thread reads: the pipe or the FIFO
    std::vector<plugged> scanners;
    std::string
        state_file;  // empty: the first scanner's saved settings live as long as the process
};

preload_state* s_state = nullptr;  // never destroyed: the process may exit at any time

void warn(const std::string& text) {
    const std::string line = "libzq_virtual_hidraw: " + text + "\n";
    [[maybe_unused]] long r = syscall(SYS_write, STDERR_FILENO, line.data(), line.size());
}

bool plug_scanner(preload_state& st, size_t node, bool emit_uevents) {
    plugged& p = st.scanners[node];
    if (p.link) return true;
    zq::vh::plug_options o;
    o.emit_uevents = emit_uevents;
    if (st.scanners.size() > 1) o.uniq = "VS" + std::to_string(node + 1);
    const int fd = zq::vh::plug(static_cast<int>(node), k_vid, k_pid, zq::vh::bus_usb, o);
    if (fd < 0) return false;
    p.link = std::make_unique<zq::vs::hid_report_link>(fd);
    zq::vs::virtual_scanner& scanner = p.link->scanner();
    scanner.power_up(p.saved);
    if (node == 0 && !st.state_file.empty()) {
        scanner.set_save_hook([path = st.state_file](const zq::vs::settings& saved) {
            std::string error;
            if (!zq::vs::write_state_file(path, saved, error)) warn("settings not kept: " + error);
        });
    }
    scanner.set_auto_barcode(true);
    return true;
}

void unplug_scanner(preload_state& st, size_t node) {
    plugged& p = st.scanners[node];
    if (!p.link) return;
    zq::vh::unplug(static_cast<int>(node), true);
    p.saved = p.link->scanner().saved_settings();
    p.link.reset();
}

void on_signal(int sig) {
    static constexpr char k_unplug[] = "unplug\n";
    static constexpr char k_plug[] = "plug\n";
    const int saved = errno;
    // The raw system call: the interposed write() takes a lock, which a handler must not.
    [[maybe_unused]] long r =
        sig == SIGUSR1 ? syscall(SYS_write, s_state->pipe_fds[1], k_unplug, sizeof k_unplug - 1)
                       : syscall(SYS_write, s_state->pipe_fds[1], k_plug, sizeof k_plug - 1);
    errno = saved;
}

// One control line: "unplug" or "plug", and the scanner's number (0 when none), blanks
// around them ignored.
void control_line(preload_state& st, std::string line) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    size_t node = 0;
    const size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    if (space != std::string::npos) {
        const std::string number = line.substr(line.find_first_not_of(' ', space));
        if (number.size() != 1 || number[0] < '0' ||
            static_cast<size_t>(number[0] - '0') >= st.scanners.size()) {
            verb.clear();
        } else {
            node = static_cast<size_t>(number[0] - '0');
        }
    }
    if (verb == "unplug") {
        unplug_scanner(st, node);
    } else if (verb == "plug") {
        plug_scanner(st, node, true);
    } else {
        warn("control: \"" + line.substr(0, 64) +
             "\" is neither \"unplug [N]\" nor \"plug [N]\" of a scanner there is");
    }
}

void control_loop(preload_state* st) {
    pthread_setname_np(pthread_self(), "vh-control");
    std::string pending;
    for (;;) {
        char chunk[256];
        const long n = syscall(SYS_read, st->control_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(chunk, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            control_line(*st, pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (pending.size() > 1024) pending.clear();  // no line end in sight: not a command
    }
}

// The FIFO at `path`, made if missing, open for reading (and writing, so that it never
// reads an end while no writer has it open); -1, reported, when it cannot be had.
int open_control_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
        warn("control FIFO " + path + ": " + std::strerror(errno));
        return -1;
    }
    const long fd = syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        warn("control FIFO " + path + ": " + std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        warn("control FIFO " + path + ": not a FIFO");
        syscall(SYS_close, fd);
        return -1;
    }
    return static_cast<int>(fd);
}

// The process's name, for the announcement.
std::string own_name() {
    char name[64] = {};
    const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    const long n = syscall(SYS_read, fd, name, sizeof name - 1);
    syscall(SYS_close, fd);
    std::string text(name, n > 0 ? static_cast<size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

#if defined(ZQ_PRELOAD_INSTRUMENTED)
// Whether the LD_PRELOAD entry `entry` names the file `self` (loaded from `self_path`).
// An entry without a slash is a name the loader looks up in its search path.
bool names_self(const std::string& entry, const struct stat& self, std::string_view self_path) {
    if (entry.find('/') == std::string::npos) {
        const size_t slash = self_path.rfind('/');
        return self_path.substr(slash == std::string_view::npos ? 0 : slash + 1) == entry;
    }
    struct stat st {};
    return stat(entry.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
}

// Removes this object's entries from LD_PRELOAD (entries are separated by colons or
// spaces); the variable goes when nothing else is left in it.
void leave_ld_preload() {
    const char* list = std::getenv("LD_PRELOAD");
    if (list == nullptr) return;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&leave_ld_preload), &info) == 0 ||
        info.dli_fname == nullptr) {
        return;
    }
    struct stat self {};
    if (stat(info.dli_fname, &self) != 0) return;
    std::string kept;
    bool removed = false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(": ");
        const std::string entry(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty()) continue;
        if (names_self(entry, self, info.dli_fname)) {
            removed = true;
            continue;
        }
        if (!kept.empty()) kept += ':';
        kept += entry;
    }
    if (!removed) return;
    if (kept.empty()) {
        unsetenv("LD_PRELOAD");
    } else {
        setenv("LD_PRELOAD", kept.c_str(), 1);
    }
}
#endif

// The first look at a hidraw node or at uevents: the scanner comes to life.
void start_virtual_scanner() {
    const char* count = std::getenv("ZQ_VIRTUAL_SCANNER");
    const int scanners = count != nullptr && count[0] >= '1' && count[0] <= '0' + k_most_scanners
                             ? count[0] - '0'
                             : 1;
    auto* st = new (std::nothrow) preload_state;
    if (st == nullptr || pipe2(st->pipe_fds, O_CLOEXEC) != 0) return;
    s_state = st;
    std::string control;
    try {
        st->scanners.resize(static_cast<size_t>(scanners));
        if (const char* file = std::getenv("ZQ_VIRTUAL_SCANNER_STATE"); file && *file) {
            st->state_file = file;
            std::string error;
            if (!zq::vs::read_state_file(st->state_file, st->scanners[0].saved, error)) {
                // Its settings are not lost by the next save: the file is not written.
                warn(error +
                     "; starting without saved settings, and the file is left as it is "
                     "(settings saved now last as long as this process)");
                st->state_file.clear();
            }
        }
        if (const char* path = std::getenv("ZQ_VIRTUAL_SCANNER_CONTROL"); path && *path) {
            st->control_fd = open_control_fifo(path);
            if (st->control_fd >= 0) control = path;
        }
        if (st->control_fd < 0) st->control_fd = st->pipe_fds[0];
        for (size_t node = 0; node < st->scanners.size(); ++node)
            if (!plug_scanner(*st, node, false)) return;
        std::thread(control_loop, st).detach();
        if (const char* on = std::getenv("ZQ_VIRTUAL_SCANNER_ANNOUNCE"); on && *on == '1') {
            const std::string pid = std::to_string(getpid());
            warn("the virtual scanner lives in pid " + pid + " (" + own_name() + "): " +
                 (control.empty() ? "kill -USR1 " + pid + " unplugs it, kill -USR2 " + pid +
                                        " plugs it in again"
                                  : "echo unplug > " + control + " unplugs it, echo plug > " +
                                        control + " plugs it in again"));
        }
    } catch (...) {
        return;
    }
    if (!control.empty()) return;  // SIGUSR1 and SIGUSR2 stay the application's
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
}

__attribute__((constructor)) void load_preload() {
#if defined(ZQ_PRELOAD_INSTRUMENTED)
    try {
        leave_ld_preload();
    } catch (...) {
        // Out of memory while loading: the variable stays as it is.
    }
#endif
    const char* on = std::getenv("ZQ_VIRTUAL_SCANNER");
    if (on == nullptr || on[0] < '1' || on[0] > '0' + k_most_scanners || on[1] != '\0') return;
    zq::vh::set_first_use_hook(start_virtual_scanner);
}

}  // namespace
