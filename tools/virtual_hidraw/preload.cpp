// The preload object: virtual hidraw nodes for an unchanged program, and, with
// ZQ_VIRTUAL_SCANNER=1 in the environment, a virtual scanner on /dev/hidraw0
// (vendor 0x9901, product 0x0305) that sends a barcode (type 3, "ABC") about once a second
// while decoding is on.
//
// SIGUSR1 unplugs the scanner (with the kernel's remove messages), SIGUSR2 plugs it in
// again. The signal handler only writes to a pipe; a control thread does the work.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "hid_report_link.h"
#include "virtual_hidraw.h"

namespace {

constexpr int k_node = 0;
constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;

struct preload_state {
    int pipe_fds[2] = {-1, -1};
    std::unique_ptr<zq::vs::hid_report_link> link;  // touched by the control thread only
};

preload_state* s_state = nullptr;  // never destroyed: the process may exit at any time

bool plug_scanner(preload_state& st, bool emit_uevents) {
    if (st.link) return true;
    zq::vh::plug_options o;
    o.emit_uevents = emit_uevents;
    const int fd = zq::vh::plug(k_node, k_vid, k_pid, zq::vh::bus_usb, o);
    if (fd < 0) return false;
    st.link = std::make_unique<zq::vs::hid_report_link>(fd);
    st.link->scanner().set_auto_barcode(true);
    return true;
}

void unplug_scanner(preload_state& st) {
    if (!st.link) return;
    zq::vh::unplug(k_node, true);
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

__attribute__((constructor)) void start_virtual_scanner() {
    const char* on = std::getenv("ZQ_VIRTUAL_SCANNER");
    if (on == nullptr || std::strcmp(on, "1") != 0) return;
    auto* st = new preload_state;
    if (pipe2(st->pipe_fds, O_CLOEXEC) != 0) return;
    s_state = st;
    try {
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

}  // namespace
