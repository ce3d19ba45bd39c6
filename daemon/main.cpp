// SPDX-License-Identifier: MIT
// zqscand: the scanner service (see zqscand(8)). It never forks: systemd runs it as a
// Type=notify service, a developer or a test in the foreground.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "metrics.h"
#include "mqtt_bridge.h"
#include "service.h"
#include "web_server.h"

namespace {

constexpr int k_exit_failure = 1;
// Bad arguments, a configuration that does not load and an MQTT password that cannot be read end
// with this code; what fails later, from the event loop on, ends with 1.
constexpr int k_exit_usage = 2;

const char k_usage[] =
    "Usage: zqscand [--config FILE] [--socket PATH] [--log-level N] [--foreground]\n"
    "       zqscand --version | --help\n"
    "The scanner service: holds every HID-POS scanner attached and the serial scanners of its\n"
    "configuration, and shares them with its clients on a Unix socket (zqscand(7)).\n"
    "  --config FILE   the configuration (default /etc/zq/zqscand.conf; see zqscand.conf(5))\n"
    "  --socket PATH   the socket to listen on, unless systemd passes one\n"
    "                  (default: the configuration's, /run/zqscand/zqscand.sock)\n"
    "  --log-level N   0 failures only, 1 also scanners, clients' changes (default), 2 more,\n"
    "                  3 also the library's frames\n"
    "  --foreground    accepted for clarity: zqscand never forks\n";

struct options {
    std::string config = zqscand::k_default_config;
    // Handed to load_config with the path, so that it can tell a file the user named from the
    // default one.
    bool config_given = false;
    std::optional<std::string> socket;
    int log_level = 1;
};

// Returns nothing when main has to end at once, with exit_code set: 0 after --help or --version, 2
// after a bad argument. Arguments are taken from left to right, so a repeated option keeps its
// last value, and a --help that stands before a bad argument still ends with 0.
std::optional<options> parse(int argc, char** argv, int& exit_code) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes both "--name=value" and "--name value". The second form moves i past the value, so
        // that the loop does not read it as an option. "--config=" gives an empty string, which
        // counts as a value; "--config" as the last argument gives nothing and ends in the error
        // below.
        auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string(name) + "=";
            if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
            if (a == name && i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(k_usage, stdout);
            exit_code = 0;
            return std::nullopt;
        }
        if (a == "--version") {
            std::printf("zqscand %s (libzq_device %s)\n", ZQ_SDK_RELEASE, zqd_library_version());
            exit_code = 0;
            return std::nullopt;
        }
        if (a == "--foreground") continue;
        // The prefix test lets in more than the option itself: "--configure" gets here too, but
        // value() finds neither of its forms in it, and it falls through to the error.
        if (a.rfind("--config", 0) == 0) {
            if (auto v = value("--config")) {
                o.config = *v;
                o.config_given = true;
                continue;
            }
        } else if (a.rfind("--socket", 0) == 0) {
            if (auto v = value("--socket")) {
                o.socket = *v;
                continue;
            }
        } else if (a.rfind("--log-level", 0) == 0) {
            if (auto v = value("--log-level");
                v && v->size() == 1 && (*v)[0] >= '0' && (*v)[0] <= '3') {
                o.log_level = (*v)[0] - '0';
                continue;
            }
        }
        // `a` is a copy of the argument the round began with, so for "--log-level 7" the message
        // names --log-level and not the 7.
        std::fprintf(stderr, "zqscand: bad argument: %s\nTry 'zqscand --help'.\n", a.c_str());
        exit_code = k_exit_usage;
        return std::nullopt;
    }
    return o;
}

// The socket systemd passed, or -1 when it passed none; -2 after saying why it cannot be used.
int activated_socket() {
    // The argument 1 has libsystemd clear the variables that announce the sockets, so that a child
    // process would not take them for its own.
    const int n = sd_listen_fds(1);
    if (n <= 0) return -1;
    if (n > 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        zqscand::say(0, "systemd passed a socket that is not one listening Unix stream socket");
        return -2;
    }
    // The loop accepts until EAGAIN, so the socket must not block, whatever mode it came in
    // (systemd-socket-activate passes it blocking).
    const int flags = ::fcntl(SD_LISTEN_FDS_START, F_GETFL);
    if (flags < 0 || ::fcntl(SD_LISTEN_FDS_START, F_SETFL, flags | O_NONBLOCK) < 0) {
        zqscand::say(0, std::string("the socket systemd passed: fcntl: ") + std::strerror(errno));
        return -2;
    }
    return SD_LISTEN_FDS_START;
}

// A listening socket of mode 0660 at `path`. A socket file left by a daemon that has gone is
// replaced; one that a daemon still listens on, or a file that is no socket, is an error.
int make_socket(const std::string& path, ino_t& made) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path has to hold the path and its ending zero, which the copy of size() + 1 bytes below
    // brings along. With the 108 bytes Linux gives it, a path of 107 characters still fits.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        zqscand::say(0, "the socket path is empty or too long: " + path);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        zqscand::say(0, std::string("socket: ") + std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path counts as something that is no
    // socket and is left alone.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            zqscand::say(0, path + " exists and is not a socket");
            ::close(fd);
            return -1;
        }
        // The file alone does not show whether its daemon still runs; a connection does, since the
        // kernel refuses one to a socket file that nobody listens on.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            zqscand::say(0, "another zqscand listens on " + path);
            ::close(fd);
            return -1;
        }
        ::unlink(path.c_str());
    }
    // bind creates the file with the mode the umask leaves: 0777 without 0117 is 0660, so the file
    // is at no moment open to other users. The umask belongs to the whole process and is put back
    // right after.
    const mode_t old = ::umask(0117);
    const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept because other calls follow before the message is made. The condition below stops at its
    // first failure, so errno there belongs to chmod or listen when bind succeeded.
    const int bind_error = errno;
    ::umask(old);
    if (b != 0 || ::chmod(path.c_str(), 0660) != 0 || ::listen(fd, 64) != 0) {
        zqscand::say(
            0, "cannot listen on " + path + ": " + std::strerror(b != 0 ? bind_error : errno));
        ::close(fd);
        return -1;
    }
    // main compares this inode number at exit, to tell its own file from one put at the same path
    // since.
    if (::stat(path.c_str(), &st) == 0) made = st.st_ino;
    return fd;
}

// The loop calls this as an ordinary callback and not in signal context, so it may log and
// allocate. sd_event_exit makes sd_event_loop return 0 in main, which then stops the parts in
// order.
int on_signal(sd_event_source* source, const signalfd_siginfo*, void*) {
    sd_notify(0, "STOPPING=1");
    zqscand::say(1, "stopping");
    sd_event_exit(sd_event_source_get_event(source), 0);
    return 0;
}

}  // namespace

// Settings are read and checked first, then the signals, the loop and the listening socket are set
// up, and then the service and its front ends are built and started. Nearly all later work happens
// in callbacks inside sd_event_loop, until a signal ends it.
int main(int argc, char** argv) {
    int exit_code = 0;
    const auto opts = parse(argc, argv, exit_code);
    if (!opts) return exit_code;
    zqscand::set_log_level(opts->log_level);

    std::string why;
    auto cfg = zqscand::load_config(opts->config, opts->config_given, why);
    if (!cfg) {
        zqscand::say(0, why);
        return k_exit_usage;
    }
    // The command line wins over the file. This has to come before make_socket and before the copy
    // in socket_path, which both read cfg->socket.
    if (opts->socket) cfg->socket = *opts->socket;
    std::optional<zqscand::mqtt_settings> mqtt;
    std::string mqtt_password;
    if (cfg->mqtt) {
        mqtt = zqscand::with_defaults(*cfg->mqtt);
        if (!zqscand::read_password(*mqtt, mqtt_password, why)) {
            zqscand::say(0, why);
            return k_exit_usage;
        }
    }

    // SIGTERM and SIGINT end the loop; a client gone mid-write is told by send(), not SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Both signals must be blocked before sd_event_add_signal, which receives them through a
    // signalfd. Unblocked, they would end the process by their default action, without the stops
    // below.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    sd_event* loop = nullptr;
    if (sd_event_default(&loop) < 0 ||
        sd_event_add_signal(loop, nullptr, SIGTERM, on_signal, nullptr) < 0 ||
        sd_event_add_signal(loop, nullptr, SIGINT, on_signal, nullptr) < 0) {
        zqscand::say(0, "cannot set up the event loop");
        return k_exit_failure;
    }
    int listen_fd = activated_socket();
    ino_t made = 0;
    // This also decides who removes the socket file: one that systemd passed stays in place at
    // exit.
    const bool own_socket = listen_fd == -1;
    if (listen_fd == -2) return k_exit_failure;
    if (own_socket) listen_fd = make_socket(cfg->socket, made);
    if (listen_fd < 0) {
        sd_event_unref(loop);
        return k_exit_failure;
    }
    // These are copied because the service takes the whole configuration by std::move below, after
    // which cfg no longer has dependable contents.
    const std::string socket_path = cfg->socket;
    const zqscand::web_config web_cfg = cfg->web;
    const size_t queue_bytes = cfg->client_queue_bytes;
    const unsigned max_clients = cfg->max_clients;
    int code = 0;
    {
        const std::optional<zqscand::metrics_settings> metrics_at = cfg->metrics;
        // The web server, the bridge and the metrics hold references to the service, and the
        // metrics also a pointer to the bridge. Declared in this order, they are destroyed in the
        // reverse one, each before what it refers to, and before the loop is released.
        zqscand::service svc(loop, std::move(*cfg));
        zqscand::web_server web(loop, svc, web_cfg, queue_bytes, max_clients);
        std::unique_ptr<zqscand::mqtt_bridge> bridge;
        if (mqtt)
            bridge = std::make_unique<zqscand::mqtt_bridge>(loop, svc, std::move(*mqtt),
                                                            std::move(mqtt_password));
        std::unique_ptr<zqscand::metrics> served;
        if (metrics_at)
            served = std::make_unique<zqscand::metrics>(loop, svc, bridge.get(), *metrics_at);
        // The parts start from left to right and the first failure ends the chain, so `why` is
        // that part's reason. Parts not yet started are stopped below like the others.
        if (!svc.start(why) || !svc.listen_on(listen_fd, why) ||
            (web_cfg.enabled && !web.start(why)) || (bridge != nullptr && !bridge->start(why)) ||
            (served != nullptr && !served->start(why))) {
            zqscand::say(0, why);
            code = k_exit_failure;
        } else {
            zqscand::say(1,
                         std::string("listening on ") +
                             (own_socket ? socket_path : std::string("the socket systemd passed")));
            // Sent once the start calls have succeeded, so that units systemd orders after this
            // one find the socket listening.
            sd_notify(0, "READY=1");
            const int r = sd_event_loop(loop);
            if (r < 0) {
                zqscand::say(0, std::string("the event loop failed: ") + std::strerror(-r));
                code = k_exit_failure;
            }
        }
        // The reverse of the start order: the metrics read the bridge and the service, and the
        // bridge is a client of the service, so the service goes last.
        if (served != nullptr) served->stop();
        if (bridge != nullptr) bridge->stop();
        web.stop();  // its clients detach from the service first
        svc.stop();
    }
    if (own_socket) {
        struct stat st {};
        // If another daemon has replaced the file in the meantime, its inode differs and the file
        // is left to it.
        if (::stat(socket_path.c_str(), &st) == 0 && st.st_ino == made)
            ::unlink(socket_path.c_str());
    }
    sd_event_unref(loop);
    return code;
}
