// The preload object: virtual hidraw nodes for an unchanged program, and, with
// ZQ_VIRTUAL_SCANNER=1 in the environment, a virtual scanner on /dev/hidraw0
// (vendor 0x9901, product 0x0305) that sends a barcode (type 3, "ABC") about once a second
// while decoding is on.
//
// The scanner comes to life in the process that looks for it: the first time the process
// opens a /dev/hidraw path or a uevent socket, the scanner is plugged (without messages, as
// if it had been attached all along), the control thread starts and the signal handlers
// are installed. A process that never looks (a shell, env, strace, a symbolizer) gets no
// scanner, no thread and no handler; it only passes the object on to the programs it
// starts, since the object stays in LD_PRELOAD. So wrappers (env, sh -c, a script) work,
// and in a tree where one program uses the scanner there is one virtual scanner.
// A sanitizer build of the object can only live in instrumented programs; it takes itself
// out of LD_PRELOAD instead, so the programs the process starts run without it.
//
// SIGUSR1 unplugs the scanner (with the kernel's remove messages), SIGUSR2 plugs it in
// again. The signal handler only writes to a pipe; a control thread does the work.
// Settings sent with save flag 1 survive the replug, those sent with save flag 0 do not;
// with ZQ_VIRTUAL_SCANNER_STATE=<file> the saved settings are also kept in that file
// (see state_file.h) and loaded when the scanner comes to life.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "hid_report_link.h"
#include "state_file.h"
#include "virtual_hidraw.h"

namespace {

constexpr int k_node = 0;
constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;

// Touched by the thread that brings the scanner to life, then by the control thread only.
struct preload_state {
    int pipe_fds[2] = {-1, -1};
    std::unique_ptr<zq::vs::hid_report_link> link;
    zq::vs::settings saved;  // what the scanner keeps while unplugged
    std::string state_file;  // empty: the saved settings live as long as the process
};

preload_state* s_state = nullptr;  // never destroyed: the process may exit at any time

void warn(const std::string& text) {
    const std::string line = "libzq_virtual_hidraw: " + text + "\n";
    [[maybe_unused]] long r = syscall(SYS_write, STDERR_FILENO, line.data(), line.size());
}

bool plug_scanner(preload_state& st, bool emit_uevents) {
    if (st.link) return true;
    zq::vh::plug_options o;
    o.emit_uevents = emit_uevents;
    const int fd = zq::vh::plug(k_node, k_vid, k_pid, zq::vh::bus_usb, o);
    if (fd < 0) return false;
    st.link = std::make_unique<zq::vs::hid_report_link>(fd);
    zq::vs::virtual_scanner& scanner = st.link->scanner();
    scanner.power_up(st.saved);
    if (!st.state_file.empty()) {
        scanner.set_save_hook([path = st.state_file](const zq::vs::settings& saved) {
            std::string error;
            if (!zq::vs::write_state_file(path, saved, error)) warn("settings not kept: " + error);
        });
    }
    scanner.set_auto_barcode(true);
    return true;
}

void unplug_scanner(preload_state& st) {
    if (!st.link) return;
    zq::vh::unplug(k_node, true);
    st.saved = st.link->scanner().saved_settings();
    st.link.reset();
}

void on_signal(int sig) {
    const char c = sig == SIGUSR1 ? 'u' : 'p';
    const int saved = errno;
    // The raw system call: the interposed write() takes a lock, which a handler must not.
    [[maybe_unused]] long r = syscall(SYS_write, s_state->pipe_fds[1], &c, 1);
    errno = saved;
}

void control_loop(preload_state* st) {
    pthread_setname_np(pthread_self(), "vh-control");
    for (;;) {
        char c = 0;
        const long n = syscall(SYS_read, st->pipe_fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (c == 'u') unplug_scanner(*st);
        if (c == 'p') plug_scanner(*st, true);
    }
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
    auto* st = new (std::nothrow) preload_state;
    if (st == nullptr || pipe2(st->pipe_fds, O_CLOEXEC) != 0) return;
    s_state = st;
    try {
        if (const char* file = std::getenv("ZQ_VIRTUAL_SCANNER_STATE"); file && *file) {
            st->state_file = file;
            std::string error;
            if (!zq::vs::read_state_file(st->state_file, st->saved, error)) {
                warn(error + "; starting without saved settings");
            }
        }
        if (!plug_scanner(*st, false)) return;
        std::thread(control_loop, st).detach();
    } catch (...) {
        return;
    }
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
    if (on == nullptr || std::strcmp(on, "1") != 0) return;
    zq::vh::set_first_use_hook(start_virtual_scanner);
}

}  // namespace
