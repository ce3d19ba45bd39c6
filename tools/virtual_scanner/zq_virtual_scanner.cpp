// SPDX-License-Identifier: MIT
// zq_virtual_scanner: a scanner on a serial line, without the hardware.
//
//   zq_virtual_scanner --pty [--state FILE] [--barcode TEXT] [--type N] [--interval MS] [--quiet]
//                            [--nack TYPES] [--silent TYPES] [--unplugged]
//
// Creates a pseudo-terminal and prints the path of its serial end (e.g. /dev/pts/3) as
// the first line on standard output; an application opens that path with libzq_uart
// (any line settings). The scanner answers every command, keeps the settings it is sent,
// and while decoding is on (after a decode start, until a decode stop) sends the barcode
// TEXT (default ABC, code type 3) every MS milliseconds (default 1000; 0 sends none).
// Each line typed on standard input is sent at once as a barcode of code type N. Every
// frame in either direction is logged on standard error, unless --quiet.
//
// Settings sent with save flag 1 are kept in FILE (or $ZQ_VIRTUAL_SCANNER_STATE) and
// loaded again at the next start; see state_file.h for its format. SIGUSR1 switches the
// scanner off and on again: settings sent with save flag 0 are lost, decoding stops.
// SIGINT, SIGTERM or SIGHUP end the program (exit code 0).
//
// Faults on demand: --nack TYPES answers the commands of those types with a NACK (reason
// 01) and --silent TYPES leaves them unanswered; either way the scanner does not act on
// them, as a scanner that refused or never received them. TYPES is a comma-separated list
// of command names (get, set, decode-start, decode-stop, reset, beep, setcode-sw, scan-sw,
// no-time-decode-start) or type numbers. --unplugged starts the scanner unplugged: the
// pseudo-terminal exists and its path is printed, but the scanner answers nothing, acts
// on nothing and sends no barcode (lines on standard input are dropped) until SIGUSR2
// plugs it in; SIGUSR2 on a plugged-in scanner does nothing.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "pty_link.h"
#include "state_file.h"
#include "virtual_scanner.h"

namespace {

namespace wire = zq::vs::wire;

struct options {
    bool pty = false;
    std::string state_file;
    std::string barcode = "ABC";
    uint8_t type = 3;
    long interval_ms = 1000;
    bool quiet = false;
    std::set<uint8_t> nack;    // command types answered with a NACK
    std::set<uint8_t> silent;  // command types left unanswered
    bool unplugged = false;    // until SIGUSR2
};

struct type_word {
    const char* name;
    uint8_t type;
};

constexpr type_word k_type_words[] = {
    {"get", wire::SC_CMD_GET},
    {"set", wire::SC_CMD_SET},
    {"decode-start", wire::SC_CMD_DECODE_START},
    {"decode-stop", wire::SC_CMD_DECODE_STOP},
    {"reset", wire::SC_CMD_RESET},
    {"beep", wire::SC_CMD_PLAY_BEEP},
    {"setcode-sw", wire::SC_CMD_SETCODE_SW},
    {"scan-sw", wire::SC_CMD_SCAN_SW},
    {"no-time-decode-start", wire::SC_CMD_NO_TIME_DECODE_START},
};

const char* type_name(uint8_t type) {
    switch (type) {
        case wire::SC_CMD_ACK:
            return "SC_CMD_ACK";
        case wire::SC_CMD_NACK:
            return "SC_CMD_NACK";
        case wire::SC_CMD_GET:
            return "SC_CMD_GET";
        case wire::SC_CMD_SET:
            return "SC_CMD_SET";
        case wire::SC_CMD_DECODE_START:
            return "SC_CMD_DECODE_START";
        case wire::SC_CMD_DECODE_STOP:
            return "SC_CMD_DECODE_STOP";
        case wire::SC_CMD_DECODE_DATA:
            return "SC_CMD_DECODE_DATA";
        case wire::SC_CMD_RESET:
            return "SC_CMD_RESET";
        case wire::SC_CMD_PLAY_BEEP:
            return "SC_CMD_PLAY_BEEP";
        case wire::SC_CMD_SETCODE_SW:
            return "SC_CMD_SETCODE_SW";
        case wire::SC_CMD_SCAN_SW:
            return "SC_CMD_SCAN_SW";
        case wire::SC_CMD_HEARTBEAT:
            return "SC_CMD_HEARTBEAT";
        case wire::SC_CMD_NO_TIME_DECODE_START:
            return "SC_CMD_NO_TIME_DECODE_START";
        default:
            return "type";
    }
}

// One log line a frame: direction, command type, save flag, payload in hex.
class frame_log {
  public:
    explicit frame_log(bool on) : on_(on) {}
    void frame(const char* direction, uint8_t save, uint8_t type, const uint8_t* payload,
               size_t n) {
        if (!on_) return;
        std::string line = std::string(direction) + " " + type_name(type);
        if (std::strcmp(type_name(type), "type") == 0)
            line.append(" ").append(std::to_string(type));
        if (save != 0) line.append(" save ").append(std::to_string(save));
        if (n > 0) line += ":";
        char hex[4];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, " %02X", payload[i]);
            line += hex;
        }
        note(line);
    }
    // A note on one frame: part of the frame log.
    void frame_note(const std::string& text) {
        if (on_) note(text);
    }
    void note(const std::string& text) {
        std::lock_guard lock(mu_);
        std::fprintf(stderr, "zq_virtual_scanner: %s\n", text.c_str());
    }

  private:
    bool on_;
    std::mutex mu_;
};

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: zq_virtual_scanner --pty [--state FILE] [--barcode TEXT] [--type N]\n"
                 "                          [--interval MS] [--quiet] [--nack TYPES]\n"
                 "                          [--silent TYPES] [--unplugged]\n"
                 "  --pty           a serial scanner on a new pseudo-terminal; its path is the\n"
                 "                  first line on standard output\n"
                 "  --state FILE    keep the settings saved with save flag 1 in FILE\n"
                 "                  (default: $ZQ_VIRTUAL_SCANNER_STATE, or none)\n"
                 "  --barcode TEXT  barcode sent while decoding is on (default ABC)\n"
                 "  --type N        code type of every barcode sent, 0 to 255 (default 3)\n"
                 "  --interval MS   time between barcodes while decoding (default 1000; 0: none)\n"
                 "  --quiet         no frame log on standard error\n"
                 "  --nack TYPES    answer these commands with a NACK and do not act on them\n"
                 "  --silent TYPES  leave these commands unanswered and do not act on them\n"
                 "                  TYPES: comma-separated names or type numbers 0 to 255:\n"
                 "                  get, set, decode-start, decode-stop, reset, beep,\n"
                 "                  setcode-sw, scan-sw, no-time-decode-start\n"
                 "  --unplugged     start unplugged: answer nothing and send no barcode\n"
                 "                  until SIGUSR2 plugs the scanner in\n"
                 "Each line on standard input is sent at once as a barcode.\n"
                 "SIGUSR1 switches the scanner off and on; SIGUSR2 plugs in a scanner started\n"
                 "with --unplugged; SIGINT or SIGTERM ends the program.\n");
}

std::optional<long> number(const char* text, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return std::nullopt;
    return v;
}

// A comma-separated list of command names or type numbers into `types`; false if a word
// is neither.
bool parse_types(const std::string& text, std::set<uint8_t>& types) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string word = text.substr(start, comma - start);
        bool known = false;
        for (const type_word& w : k_type_words) {
            if (word == w.name) {
                types.insert(w.type);
                known = true;
            }
        }
        if (!known) {
            auto v = number(word.c_str(), 0, 255);
            if (!v) return false;
            types.insert(static_cast<uint8_t>(*v));
        }
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Parses the command line; nullopt after printing why (or the help).
std::optional<options> parse(int argc, char** argv, int& exit_code) {
    options o;
    if (const char* env = std::getenv("ZQ_VIRTUAL_SCANNER_STATE")) o.state_file = env;
    exit_code = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--pty") {
            o.pty = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--unplugged") {
            o.unplugged = true;
        } else if ((arg == "--nack" || arg == "--silent") && has_value) {
            if (!parse_types(argv[++i], arg == "--nack" ? o.nack : o.silent)) {
                std::fprintf(stderr,
                             "zq_virtual_scanner: %s takes command names or type numbers 0 to "
                             "255, separated by commas\n",
                             arg.c_str());
                return std::nullopt;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            exit_code = 0;
            return std::nullopt;
        } else if (arg == "--state" && has_value) {
            o.state_file = argv[++i];
        } else if (arg == "--barcode" && has_value) {
            o.barcode = argv[++i];
        } else if (arg == "--type" && has_value) {
            auto v = number(argv[++i], 0, 255);
            if (!v) {
                std::fprintf(stderr, "zq_virtual_scanner: --type takes 0 to 255\n");
                return std::nullopt;
            }
            o.type = static_cast<uint8_t>(*v);
        } else if (arg == "--interval" && has_value) {
            auto v = number(argv[++i], 0, 3600000);
            if (!v) {
                std::fprintf(stderr, "zq_virtual_scanner: --interval takes 0 to 3600000 ms\n");
                return std::nullopt;
            }
            o.interval_ms = *v;
        } else {
            usage(stderr);
            return std::nullopt;
        }
    }
    if (!o.pty) {
        usage(stderr);
        return std::nullopt;
    }
    return o;
}

// Sends the complete lines in `pending` as barcodes; keeps an incomplete last line.
void send_lines(std::string& pending, zq::vs::virtual_scanner& scanner, uint8_t type) {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) scanner.send_decode(type, line);
    }
    pending.erase(0, start);
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    const auto parsed = parse(argc, argv, exit_code);
    if (!parsed) return exit_code;
    const options& o = *parsed;

    zq::vs::settings saved;
    std::string error;
    if (!o.state_file.empty() && !zq::vs::read_state_file(o.state_file, saved, error)) {
        std::fprintf(stderr, "zq_virtual_scanner: %s\n", error.c_str());
        return 2;
    }

    // The signals are taken through a descriptor; every thread started later inherits the
    // mask, so none of them is interrupted.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::perror("zq_virtual_scanner: signalfd");
        return 1;
    }

    frame_log log(!o.quiet);
    std::unique_ptr<zq::vs::pty_link> link;
    try {
        link = std::make_unique<zq::vs::pty_link>();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "zq_virtual_scanner: no pseudo-terminal: %s\n", e.what());
        return 1;
    }
    zq::vs::virtual_scanner& scanner = link->scanner();
    scanner.power_up(saved);
    // Read by the frame hook on the link's reader thread, written by the main thread.
    std::atomic<bool> plugged{!o.unplugged};
    scanner.set_frame_hook([&log, &o, &plugged, &scanner](const zq::vs::frame& f) {
        log.frame("host -> scanner:", f.save, f.type, f.payload.data(), f.payload.size());
        if (!plugged.load(std::memory_order_acquire)) {
            log.frame_note("unplugged: frame dropped");
            return true;
        }
        if (o.silent.count(f.type) != 0) {
            log.frame_note("left unanswered (--silent)");
            return true;
        }
        if (o.nack.count(f.type) != 0) {
            scanner.send_frame(wire::SC_CMD_NACK, {0x01});
            return true;
        }
        return false;
    });
    scanner.set_sent_hook([&log](const zq::vs::bytes& out) {
        if (out.size() > wire::frame_head_size && out[0] == wire::frame_head0) {
            log.frame("scanner -> host:", out[2], out[3], out.data() + wire::frame_head_size,
                      out.size() - wire::frame_head_size - 1);
        }
    });
    if (!o.state_file.empty()) {
        const std::string path = o.state_file;
        scanner.set_save_hook([&log, path](const zq::vs::settings& s) {
            std::string why;
            if (!zq::vs::write_state_file(path, s, why)) log.note("settings not kept: " + why);
        });
    }
    if (o.interval_ms > 0) {
        scanner.set_auto_barcode(true, std::chrono::milliseconds(o.interval_ms), o.type, o.barcode);
    }

    std::printf("%s\n", link->slave_path().c_str());
    std::fflush(stdout);
    log.note("serial scanner on " + link->slave_path() +
             (o.state_file.empty() ? std::string() : ", settings kept in " + o.state_file) +
             (o.unplugged ? ", unplugged until SIGUSR2" : ""));

    std::string pending;
    bool stdin_open = true;
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, stdin_open ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("zq_virtual_scanner: poll");
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGUSR2) {
                    if (!plugged.exchange(true, std::memory_order_acq_rel)) log.note("plugged in");
                    continue;
                }
                if (info.ssi_signo != SIGUSR1) break;
                scanner.power_up(scanner.saved_settings());
                log.note("switched off and on: settings not saved are lost, decoding stopped");
            }
        }
        if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[512];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
                if (!plugged.load(std::memory_order_acquire)) {
                    if (pending.find('\n') != std::string::npos)
                        log.note("unplugged: lines dropped");
                    pending.erase(
                        0, pending.rfind('\n') == std::string::npos ? 0 : pending.rfind('\n') + 1);
                }
                send_lines(pending, scanner, o.type);
            } else if (n == 0 || errno != EINTR) {
                if (!plugged.load(std::memory_order_acquire)) pending.clear();
                pending += '\n';  // a last line without its line end still goes out
                send_lines(pending, scanner, o.type);
                stdin_open = false;
            }
        }
    }
    scanner.set_frame_hook(nullptr);
    scanner.set_sent_hook(nullptr);
    scanner.set_save_hook(nullptr);
    link.reset();
    close(signal_fd);
    return 0;
}
