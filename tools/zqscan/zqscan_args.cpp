// SPDX-License-Identifier: MIT
// zqscan's command line: options may stand anywhere after the command, "--" ends them.
#include "zqscan_args.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "serial_format.h"
#include "zqscan_text.h"

namespace zqscan {

namespace {

// Turns the words after the program name into a command_line, or into the reason for a usage
// error. The first word picks a row of a table, which says how many operands the command takes,
// whether it needs a scanner and which options it has besides the scanner's. One pass over the
// remaining words fills the result. Checks that depend on the whole line wait until that pass is
// over. Operands are counted but their meaning is not examined, so whoever runs the command has to
// check them.
struct command_rule {
    const char* name;
    size_t min_operands;
    size_t max_operands;
    bool needs_target;
    const char* options;  // the options besides the scanner's, as " --json --save"
};

// The size must equal the number of rows. A row too many does not compile, but a missing one would
// leave a zeroed rule at the end, and the search by name would compare the typed word with a null
// pointer.
constexpr std::array<command_rule, 10> k_commands = {{
    {"list", 0, 0, false, " --json"},
    {"info", 0, 0, true, ""},
    {"get", 0, 1, true, ""},
    {"set", 2, 2, true, " --save"},
    {"raw-get", 1, 1, true, ""},
    {"raw-set", 2, 2, true, " --save"},
    {"decode", 1, 1, true, ""},
    {"beep", 0, 1, true, ""},
    {"reset", 0, 0, true, ""},
    {"watch", 0, 0, true, " --json --count --timeout --decode"},
}};

// Searches the space-separated list for the option as typed, leading dashes included. A rule with
// an empty list allows nothing, since the first search already fails.
bool allows(const command_rule& rule, std::string_view option) {
    const std::string_view list = rule.options;
    for (size_t at = list.find(option); at != std::string_view::npos;
         at = list.find(option, at + 1)) {
        const size_t end = at + option.size();
        // A hit counts when the listed name ends there too. For watch, "--co" is found inside
        // "--count" but is followed by 'u', so the search goes on and ends with false; "--count"
        // is followed by a space and passes.
        if (end == list.size() || list[end] == ' ') return true;
    }
    return false;
}

// A name zqscand gives a scanner: 1 to 32 of [A-Za-z0-9_.-].
bool daemon_name(std::string_view name) {
    // The empty name needs its own test, because all_of is true for an empty range.
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The ranges are spelled out so that the answer does not change with the locale, as it
        // could with isalnum.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

}  // namespace

// Words are judged from left to right and the first error ends the parse. Help returns as soon as
// it is reached, so "get --help --bogus" gives help while "get --bogus --help" fails on the
// unknown option. A caller must look at help and version before the other fields, which may be
// half filled.
std::optional<command_line> parse_command_line(int argc, char** argv, std::string& why) {
    command_line cl;
    if (argc < 2) {
        why = "no command given";
        return std::nullopt;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        cl.help = true;
        return cl;
    }
    if (first == "--version") {
        cl.version = true;
        return cl;
    }
    const auto rule = std::find_if(k_commands.begin(), k_commands.end(),
                                   [&](const command_rule& r) { return first == r.name; });
    if (rule == k_commands.end()) {
        why = first.rfind("-", 0) == 0 ? "the command comes first: " + text_escape(first)
                                       : "unknown command: " + text_escape(first);
        return std::nullopt;
    }
    cl.command = first;

    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Whatever does not start with two dashes is an operand, so "-5" reaches the command as a
        // value. After "--" the same holds for words that do, such as a prefix text of "--x".
        if (options_end || arg.rfind("--", 0) != 0 || arg == "-") {
            if (arg == "-h") {
                cl.help = true;
                return cl;
            }
            cl.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // Splitting at the first '=' keeps later ones in the value: "--serial=/dev/a=b" gives the
        // path "/dev/a=b". With no '=' the name is the whole word and value stays unset, which
        // differs from an empty value: "--daemon" is accepted, "--daemon=" is not.
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = arg.substr(eq + 1);
        // Options with a required value take the next word when not given with '='.
        auto take = [&]() -> std::optional<std::string> {
            if (value) return value;
            // Moving i on keeps the loop from reading the value again as a word of its own. The
            // next word is taken whatever it looks like, so "--serial --json" names a port called
            // "--json".
            if (i + 1 < argc) return std::string(argv[++i]);
            why = name + " needs a value";
            return std::nullopt;
        };
        auto flag = [&](bool& field) {
            if (value) {
                why = name + " takes no value";
                return false;
            }
            field = true;
            return true;
        };
        auto bad_value = [&](const std::string& v, const std::string& expected) {
            why = name + ": " + text_field(v) + " is not " + expected;
            return std::nullopt;
        };
        const bool line_option =
            name == "--baud" || name == "--format" || name == "--flow" || name == "--wake";
        const bool target_option =
            name == "--hidpos" || name == "--serial" || name == "--daemon" || line_option;
        if (name == "--help") {
            cl.help = true;
            return cl;
        }
        if (!target_option && !allows(*rule, name)) {
            why = "unknown option for " + cl.command + ": " + text_escape(name);
            return std::nullopt;
        }
        // list takes --daemon alone: it lists the daemon's scanners.
        if (target_option && !rule->needs_target && name != "--daemon") {
            why = cl.command + " takes no scanner: " + text_escape(name);
            return std::nullopt;
        }
        if (name == "--hidpos" || name == "--serial" || name == "--daemon") {
            // The options that name a scanner set the type, so a second one is caught here even
            // when it repeats the first. The line options leave the type alone, and --baud may
            // stand before or after --serial.
            if (cl.scanner.type != target::kind::none) {
                why = "name one scanner: one --hidpos, one --serial or one --daemon";
                return std::nullopt;
            }
            if (name == "--daemon") {
                // An empty value is an error and does not fall back on the environment. An empty
                // ZQSCAND_SOCKET, though, counts as unset and leaves the default.
                if (value && value->empty()) return bad_value(*value, "a socket path");
                const char* env = std::getenv("ZQSCAND_SOCKET");
                cl.scanner.socket = value                         ? *value
                                    : env != nullptr && *env != 0 ? env
                                                                  : k_default_daemon_socket;
                cl.scanner.type = target::kind::daemon;
                // The word after the option is the scanner's name here, since the socket can come
                // only with '='. For list the next word is left alone, and a plain one then fails
                // the operand count.
                if (rule->needs_target) {
                    if (i + 1 >= argc) {
                        why = "--daemon needs the scanner's name";
                        return std::nullopt;
                    }
                    cl.scanner.name = argv[++i];
                    if (!daemon_name(cl.scanner.name))
                        return bad_value(cl.scanner.name,
                                         "a scanner's name: 1 to 32 of A-Z, a-z, 0-9, _, . and -");
                }
            } else if (name == "--hidpos") {
                cl.scanner.type = target::kind::hidpos;
                // The value is optional, so the next word cannot be taken for it: in "get --hidpos
                // light" the word light stays an operand. An empty name stands for no particular
                // node or serial number.
                cl.scanner.name = value.value_or("");
            } else {
                const auto path = take();
                if (!path) return std::nullopt;
                if (path->empty()) return bad_value(*path, "a path");
                cl.scanner.type = target::kind::serial;
                cl.scanner.name = *path;
            }
        } else if (line_option) {
            const auto v = take();
            if (!v) return std::nullopt;
            // Recorded because the type of scanner may not be known yet; the checks after the loop
            // use it to refuse these options for a HID-POS scanner or the daemon's.
            cl.scanner.line_options = true;
            zqd_serial_params& p = cl.scanner.params;
            if (name == "--baud") {
                // The upper bound keeps the cast below from losing bits. Zero parses as a number,
                // so it needs its own test.
                const auto n = parse_number(*v, INT32_MAX);
                if (!n || *n == 0)
                    return bad_value(
                        *v, "a speed of 1 to " + std::to_string(INT32_MAX) + " bits per second");
                p.baud = static_cast<uint32_t>(*n);
            } else if (name == "--format") {
                if (!zq::tools::parse_serial_format(*v, p))
                    return bad_value(*v, "a format like 8N1");
            } else if (name == "--flow") {
                if (*v == "none") {
                    p.flow = 0;
                } else if (*v == "rts") {
                    p.flow = 1;
                } else if (*v == "xon") {
                    p.flow = 2;
                } else {
                    return bad_value(*v, "none, rts or xon");
                }
            } else {
                const auto n = parse_number(*v, 60000);
                if (!n) return bad_value(*v, "a pause of 0 to 60000 ms");
                p.wake_ms = static_cast<int32_t>(*n);
            }
        } else if (name == "--json") {
            if (!flag(cl.json)) return std::nullopt;
        } else if (name == "--save") {
            if (!flag(cl.save)) return std::nullopt;
        } else if (name == "--decode") {
            if (!flag(cl.decode)) return std::nullopt;
        } else if (name == "--count") {
            // A repeated --count or --timeout replaces the earlier one, as nothing here looks at a
            // value already set.
            const auto v = take();
            if (!v) return std::nullopt;
            const auto n = parse_number(*v, UINT32_MAX);
            if (!n || *n == 0)
                return bad_value(*v, "a count from 1 to " + std::to_string(UINT32_MAX));
            cl.count = *n;
        } else if (name == "--timeout") {
            const auto v = take();
            if (!v) return std::nullopt;
            const auto s = parse_seconds(*v);
            if (!s)
                return bad_value(*v, "a time in seconds above 0 and at most " +
                                         std::to_string(k_max_seconds) + " (a day)");
            cl.timeout_s = *s;
        }
    }

    // These checks wait for the end of the loop because options and operands may come in any
    // order. A missing scanner is reported before a wrong number of operands.
    if (rule->needs_target && cl.scanner.type == target::kind::none) {
        why = cl.command +
              " needs a scanner: --hidpos[=NODE|SERIAL], --serial PATH or --daemon[=SOCKET] NAME";
        return std::nullopt;
    }
    if (cl.scanner.type == target::kind::hidpos && cl.scanner.line_options) {
        why = "--baud, --format, --flow and --wake are for a serial scanner";
        return std::nullopt;
    }
    if (cl.scanner.type == target::kind::daemon && cl.scanner.line_options) {
        why =
            "--baud, --format, --flow and --wake are for a serial scanner opened here; "
            "zqscand's configuration sets the line of its own";
        return std::nullopt;
    }
    // The commands index their operands on the strength of this count: run_set reads operands[0]
    // and operands[1] without a test of its own.
    if (cl.operands.size() < rule->min_operands || cl.operands.size() > rule->max_operands) {
        why = cl.operands.size() < rule->min_operands
                  ? cl.command + ": too few arguments"
                  : cl.command + ": too many arguments, from " + text_field(cl.operands.back());
        return std::nullopt;
    }
    return cl;
}

// The raw string prints as it stands: its backslashes are not escapes, and a closing parenthesis
// followed by a double quote would end it. Commands, options and ranges are repeated here by hand,
// so a change to k_commands or to a limit in parse_command_line needs the same change in this
// text.
const char* usage_text() {
    return R"(usage: zqscan COMMAND [SCANNER] [ARGUMENTS] [OPTIONS]

Drives barcode scanners through libzq_device, or through the daemon zqscand, one
command a run.

Commands:
  list [--json] [--daemon[=SOCKET]]  the attached HID-POS scanners and the serial ports,
                                     or with --daemon the scanners zqscand holds
  info SCANNER                       path, serial number, product, library and scanner
                                     versions, product information
  get SCANNER [NAME]                 one setting's value, or every setting as NAME VALUE
  set SCANNER NAME VALUE [--save]    changes a setting (--save: kept over power-off)
  raw-get SCANNER ID                 a parameter by its two-byte ID in hex (e.g. 1015)
  raw-set SCANNER ID DATA [--save]   sets a parameter to DATA in hex (e.g. 01 or 414243),
                                     1 to 125 bytes
  decode SCANNER start|stop|start-no-timeout
  beep SCANNER [TYPE]                plays beep TYPE (0 to 255, default 0)
  reset SCANNER                      resets the scanner
  watch SCANNER [--json] [--count N] [--timeout S] [--decode]
                                     prints each barcode and connection change as it comes:
                                     --count N ends after N barcodes, --timeout S after S
                                     seconds (at most 86400), --decode starts decoding
                                     whenever the scanner is attached and stops it at the
                                     end; SIGINT, SIGTERM or a reader that goes away (a
                                     closed pipe) end the watch

SCANNER:
  --hidpos                           the first USB HID-POS scanner found
  --hidpos=NODE|SERIAL               the one on /dev/hidrawN, or with that serial number
  --serial PATH [--baud N] [--format DPS] [--flow none|rts|xon] [--wake MS]
                                     the scanner on a serial port (default 115200 8N1, no
                                     flow control, the library's wake pause); DPS is data
                                     bits 5-8, parity N, O or E, stop bits 1 or 2
  --daemon[=SOCKET] NAME             the scanner zqscand holds as NAME, through its socket
                                     (default $ZQSCAND_SOCKET, else
                                     /run/zqscand/zqscand.sock); e.g. zqscan watch
                                     --daemon front

Settings (NAME) and their values:
  trigger-mode: 0 to 255 (0 level, 1 pulse, 2 continuous, 3 auto-sense)
  light, focus: 0 to 2 (0 working light, 1 always off, 2 always on)
  prefix-enable, suffix-enable: 0 off or 1 on (a serial scanner also takes 2)
  prefix, suffix: text of 1 to 125 bytes; an empty one is shown empty, and switched
    off with prefix-enable 0 or suffix-enable 0
  scan-time: 0 to 65535; volume: 0 to 100; heartbeat-type: 0 to 2 (off, no ACK, ACK)
  heartbeat-gap, heartbeat-ack-wait: 0 to 2147483648 (HID-POS) or 2147483647 (serial)
  Numbers are decimal, or hex after 0x.

Output: bytes a scanner sends are never written raw: in text, bytes outside printable
  ASCII are written \xHH and a backslash \\; in JSON, they are \u00XX.
  watch writes "connected", "disconnected" and "barcode TYPE DATA" lines, or with --json
  one JSON object a line: {"event":"barcode","type":3,"length":3,"data":"ABC"},
  {"event":"connected"}, {"event":"disconnected"}.

  Through the daemon, every command writes what it writes on a scanner opened here; list
  adds name=NAME, connected=yes|no and claimed=no|yes|you to each line (with --json:
  "name", "connected", "claimed", "claimed_by_you"), and info a name line.

Exit codes: 0 done, 1 other failure, 2 usage error, 3 no scanner or the open failed
  (through the daemon also: zqscand cannot be reached or holds no scanner NAME), 4 the
  command failed (also: claimed by another client of zqscand), 5 watch --timeout passed
  before --count barcodes came.
)";
}

}  // namespace zqscan
