// SPDX-License-Identifier: MIT
// zqscan through the daemon zqscand: the same commands, output and exit codes as on a
// scanner opened here, over the daemon's socket (one JSON object a line each way; requests
// carry an id that their reply echoes, events come between the replies).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zq_device.h"
#include "zqscan_args.h"
#include "zqscan_run.h"
#include "zqscan_text.h"
#include "zqscan_watch.h"

namespace zqscan {

namespace {

using json = nlohmann::json;
using clock = std::chrono::steady_clock;

// The longest wait for a reply: the daemon answers at once, or when the scanner has, each
// command within about a second once it is the scanner's turn (a get of every setting is
// twelve, each of which may take its whole time-out).
constexpr std::chrono::seconds k_reply_wait{60};

// Whether `s` is UTF-8 text, which a JSON string carries (nlohmann-json refuses to write
// anything else).
bool utf8_text(const std::string& s) {
    // Building the JSON value does not check the bytes; writing it does. In its default strict
    // mode dump() throws type_error on an invalid sequence, which is the answer looked for here.
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// The member `key` of `j`, or null when it has none (or is no object).
const json& member(const json& j, const char* key) {
    // Static, so the reference returned stays valid when the key is missing. Otherwise it points
    // into j and lasts no longer than j does. Null equals neither true nor a string, so callers
    // can compare the result without testing for the key first.
    static const json none;
    const auto it = j.find(key);  // end() for a value that is no object, too
    return it != j.end() ? *it : none;
}

// One connection to zqscand.
class daemon_link {
  public:
    ~daemon_link() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Connects to the socket at `path`; false with errno set.
    bool connect(const std::string& path) {
        sockaddr_un addr{};
        // The path has to leave room for its closing zero byte, which comes from addr being zeroed
        // above, so it must be at least one byte shorter than sun_path.
        if (path.size() >= sizeof addr.sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // close() may change errno, and the caller builds its message from it. Setting fd_
            // back to -1 keeps the destructor from closing the same number twice.
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            errno = error;
            return false;
        }
        return true;
    }

    int fd() const { return fd_; }

    // Sends {"id", "cmd", ...args} and gives the reply; events read meanwhile are kept for
    // next_event. nullopt after `why` when the connection ends or no reply comes in time.
    std::optional<json> request(const std::string& cmd, json args, std::string& why) {
        // Numbers start at 1 and go up on this connection, so a reply can be matched to the
        // request that is waiting. Set after the caller's members, id and cmd replace any of the
        // same name.
        const uint64_t id = next_id_++;
        args["id"] = id;
        args["cmd"] = cmd;
        std::string line;
        try {
            // dump() without an indent puts everything on one line and escapes line breaks inside
            // strings, so the newline added here is the one that ends the request. Text that is
            // not UTF-8 throws before a byte is sent.
            line = args.dump() + "\n";
        } catch (const json::type_error&) {
            why = "an argument is not UTF-8 text";
            return std::nullopt;
        }
        // send() may take just part of the line, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a daemon that has gone into an EPIPE error instead of a SIGPIPE that
        // would end the program.
        for (size_t at = 0; at < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + at, line.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = std::string("cannot write to zqscand: ") + zqd_strerror(errno);
                return std::nullopt;
            }
            at += static_cast<size_t>(n);
        }
        // The deadline is fixed once, so neither a stream of events nor signals can stretch the
        // wait.
        const auto deadline = clock::now() + k_reply_wait;
        for (;;) {
            // Lines already in the buffer are used up before poll(), which reports only what is
            // still in the socket: a reply that arrived together with an event could otherwise sit
            // unseen until the time ran out. A message with an event member is queued, and one
            // with neither that nor this id is dropped.
            while (auto message = next_line()) {
                if (message->contains("event")) {
                    events_.push_back(std::move(*message));
                } else if (member(*message, "id") == id) {
                    return message;
                }
            }
            // Rounded up, so a rest of 0.3 ms waits 1 ms instead of counting as time run out. An
            // interrupted poll() comes back here and waits for what is left.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) {
                why = "no reply from zqscand to " + cmd;
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno != EINTR) {
                why = std::string("poll: ") + std::strerror(errno);
                return std::nullopt;
            }
            if (r > 0 && !read_some()) {
                why = "zqscand closed the connection";
                return std::nullopt;
            }
        }
    }

    // The next event read already, if any.
    std::optional<json> next_event() {
        // Events set aside by request() are older than the lines still in the buffer, so the queue
        // is served first and the order of arrival is kept. Replies found here have no request
        // waiting and are dropped. The socket is not read: on nullopt the caller has to wait for
        // more.
        while (events_.empty()) {
            auto message = next_line();
            if (!message) return std::nullopt;
            if (message->contains("event")) events_.push_back(std::move(*message));
        }
        json event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

    // Reads what the socket holds; false once the daemon has closed the connection.
    bool read_some() {
        char buf[65536];
        for (;;) {
            // MSG_DONTWAIT keeps a needless wake-up from blocking the caller. One chunk is enough,
            // as what is left in the socket makes the next poll() return at once.
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                in_.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            // Nothing to read just now is not the end. A result of 0 means the daemon has closed
            // its side, and other errors are treated the same way.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

  private:
    // The next whole line read, parsed; lines that are not a JSON object are skipped.
    std::optional<json> next_line() {
        for (;;) {
            // at_ steps over consumed lines, and the buffer is cut back only when no whole line is
            // left. With "A\nB\nC" in it, the two whole lines move at_ to 2 and then 4; the next
            // search finds no newline, erases four bytes and leaves "C" to be completed by a later
            // read.
            const size_t end = in_.find('\n', at_);
            if (end == std::string::npos) {
                in_.erase(0, at_);
                at_ = 0;
                return std::nullopt;
            }
            // With exceptions off, text that is not JSON gives a discarded value, which is no
            // object either, so bad lines and other JSON values are passed over alike.
            json message =
                json::parse(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                            in_.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            at_ = end + 1;
            if (message.is_object()) return message;
        }
    }

    int fd_ = -1;
    std::string in_;
    size_t at_ = 0;
    std::deque<json> events_;
    uint64_t next_id_ = 1;
};

// A value of another type gives the empty string instead of the exception get() would throw, so
// callers need no type check first.
std::string text_of(const json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// "<what> failed: EBUSY: <the daemon's text>", as libzq_device's errors read.
std::string failure(const std::string& what, const json& reply) {
    const std::string error = reply.contains("error") ? text_of(reply["error"]) : "EIO";
    const std::string text = text_of(member(reply, "text"));
    if (text.empty()) return what + " failed: " + error;
    // Keeps the code from appearing twice: error "EBUSY" with text "EBUSY: in use" gives "beep
    // failed: EBUSY: in use", and the text "in use" gives the same line through the last return.
    if (text.rfind(error + ":", 0) == 0) return what + " failed: " + text;
    return what + " failed: " + error + ": " + text;
}

// Success takes a real true: a reply with no ok member, or with 1 or "true" there, counts as a
// failure.
bool succeeded(const json& reply) {
    return member(reply, "ok") == true;
}

std::string error_of(const json& reply) {
    return text_of(member(reply, "error"));
}

// A command's run through the daemon: the connection and the scanner it names.
class session {
  public:
    explicit session(const command_line& cl) : cl_(cl) {}

    // Connects; false after saying why.
    bool connect() {
        if (link_.connect(cl_.scanner.socket)) return true;
        say("cannot connect to zqscand at " + text_field(cl_.scanner.socket) + ": " +
            std::strerror(errno));
        return false;
    }

    // A request whose reply says ok; its result, or nullopt after saying why (`code` then
    // holds the exit code: the command failed, or the connection did).
    std::optional<json> run(const std::string& what, const std::string& cmd, json args, int& code) {
        std::string why;
        const auto reply = link_.request(cmd, std::move(args), why);
        if (!reply) {
            say(what + " failed: " + why);
            code = exit_failure;
            return std::nullopt;
        }
        if (!succeeded(*reply)) {
            say(failure(what, *reply));
            code = exit_command;
            return std::nullopt;
        }
        // A reply without a result gives a JSON null inside a filled optional. Commands that just
        // do something therefore test whether the optional is set, not what it holds.
        return member(*reply, "result");
    }
    std::optional<json> run_on_scanner(const std::string& what, const std::string& cmd, json args,
                                       int& code) {
        args["scanner"] = cl_.scanner.name;
        return run(what, cmd, std::move(args), code);
    }
    // The raw reply of a request on the scanner; nullopt after saying why.
    std::optional<json> ask(const std::string& cmd, json args) {
        // Leaves the ok member to the caller, unlike run(): run_get must see one error itself
        // before it decides that the command has failed.
        args["scanner"] = cl_.scanner.name;
        std::string why;
        auto reply = link_.request(cmd, std::move(args), why);
        if (!reply) say(cmd + " failed: " + why);
        return reply;
    }

    // The daemon's list, or nullopt after saying why.
    std::optional<json> list(int& code) {
        auto result = run("listing the scanners", "list", json::object(), code);
        if (result && !result->is_array()) {
            say("listing the scanners failed: zqscand sent no list");
            code = exit_failure;
            return std::nullopt;
        }
        return result;
    }

    // The list's entry of the scanner named, or nullopt after saying why (no such scanner:
    // exit_no_scanner in `code`).
    std::optional<json> find_scanner(int& code) {
        const auto all = list(code);
        if (!all) return std::nullopt;
        for (const json& e : *all) {
            if (member(e, "name") == cl_.scanner.name) return e;
        }
        say("no such scanner: zqscand at " + text_field(cl_.scanner.socket) + " holds none named " +
            text_field(cl_.scanner.name));
        code = exit_no_scanner;
        return std::nullopt;
    }

    daemon_link& link() { return link_; }
    const std::string& name() const { return cl_.scanner.name; }

  private:
    // A reference, so the command line must outlive the session.
    const command_line& cl_;
    daemon_link link_;
};

// Whatever is not marked serial counts as HID-POS, a missing kind included. The result decides
// which value limits run_set applies.
target::kind kind_of(const json& entry) {
    return member(entry, "kind") == "serial" ? target::kind::serial : target::kind::hidpos;
}

bool connected(const json& entry) {
    return member(entry, "connected") == true;
}

// ---- list -------------------------------------------------------------------------------

int run_list(const command_line& cl, session& s) {
    int code = exit_ok;
    const auto all = s.list(code);
    if (!all) return code;
    std::string out;
    auto string_of = [](const json& e, const char* key) -> std::optional<std::string> {
        // A missing key and a value of the wrong type look the same to the callers. The key is
        // tested first because operator[] on a const object must not be used with a key it lacks.
        if (!e.contains(key) || !e[key].is_string()) return std::nullopt;
        return e[key].get<std::string>();
    };
    auto number_of = [](const json& e, const char* key) -> std::optional<uint64_t> {
        if (!e.contains(key) || !e[key].is_number_unsigned()) return std::nullopt;
        return e[key].get<uint64_t>();
    };
    auto flag_of = [](const json& e, const char* key) { return e.contains(key) && e[key] == true; };
    if (cl.json) {
        out = "[";
        bool first = true;
        for (const json& e : *all) {
            // Skipped before first is touched, so a leading bad entry does not leave a comma with
            // nothing before it.
            if (!e.is_object()) continue;
            out += first ? "\n  {" : ",\n  {";
            first = false;
            // The members of a scanner opened here, in that order, as far as the daemon
            // has them; then the daemon's own.
            std::string members;
            auto add = [&](const std::string& member) {
                members += (members.empty() ? "" : ",") + member;
            };
            for (const char* key : {"kind", "path", "location", "by_id", "serial_number", "product",
                                    "manufacturer"}) {
                if (const auto v = string_of(e, key)) add(json_string(key) + ":" + json_string(*v));
            }
            for (const char* key : {"vendor_id", "product_id"}) {
                if (const auto v = number_of(e, key))
                    add(json_string(key) + ":" + std::to_string(*v));
            }
            // These four are written even when the daemon left them out, with "" or false in their
            // place, while the members above appear only when present.
            add("\"name\":" + json_string(string_of(e, "name").value_or("")));
            add(std::string("\"connected\":") + (flag_of(e, "connected") ? "true" : "false"));
            add(std::string("\"claimed\":") + (flag_of(e, "claimed") ? "true" : "false"));
            add(std::string("\"claimed_by_you\":") +
                (flag_of(e, "claimed_by_you") ? "true" : "false"));
            out += members + "}";
        }
        out += first ? "]\n" : "\n]\n";
    } else {
        for (const json& e : *all) {
            if (!e.is_object()) continue;
            out += string_of(e, "kind").value_or("unknown") + " " +
                   text_field(string_of(e, "path").value_or(""));
            const auto vendor = number_of(e, "vendor_id");
            const auto product = number_of(e, "product_id");
            // Both numbers have to be there and at least one must not be zero. Four hex digits are
            // the minimum width, so 1234 is written as 04d2.
            if (vendor && product && (*vendor != 0 || *product != 0)) {
                char buf[32];
                std::snprintf(buf, sizeof buf, " usb=%04x:%04x", static_cast<unsigned>(*vendor),
                              static_cast<unsigned>(*product));
                out += buf;
            }
            auto field = [&](const char* label, const char* key) {
                const auto v = string_of(e, key);
                if (v && !v->empty()) out += std::string(" ") + label + "=" + text_field(*v);
            };
            field("serial", "serial_number");
            field("product", "product");
            field("manufacturer", "manufacturer");
            field("location", "location");
            field("by-id", "by_id");
            out += " name=" + text_field(string_of(e, "name").value_or(""));
            out += std::string(" connected=") + (flag_of(e, "connected") ? "yes" : "no");
            // Tested before claimed, so an entry with both flags set shows "you".
            out += std::string(" claimed=") + (flag_of(e, "claimed_by_you") ? "you"
                                               : flag_of(e, "claimed")      ? "yes"
                                                                            : "no");
            out += "\n";
        }
    }
    return print(out) ? exit_ok : exit_failure;
}

// ---- the commands on one scanner ----------------------------------------------------------

// A setting's value as get prints it; false after saying why.
bool setting_text(session& s, const std::string& name, const json& value, std::string& shown) {
    // The type has to fit the setting: text must come as a string and the others as whole numbers.
    // A string sent for a numeric setting is reported, not printed as its value.
    if (setting_is_text(name) && value.is_string()) {
        shown = text_escape(value.get<std::string>());
        return true;
    }
    if (!setting_is_text(name) && value.is_number_integer()) {
        shown = value.is_number_unsigned() ? std::to_string(value.get<uint64_t>())
                                           : std::to_string(value.get<int64_t>());
        return true;
    }
    say("get " + name + " failed: zqscand sent " + text_escape(value.dump()) + " for " +
        text_field(s.name()));
    return false;
}

// One setting goes through ask(), all of them through a single request without a setting member.
// In the second case a setting that cannot be read is reported and passed over, so the others are
// still printed and the exit code tells of the gap at the end.
int run_get(const command_line& cl, session& s) {
    int code = exit_ok;
    if (!cl.operands.empty()) {
        const std::string& name = cl.operands[0];
        const auto reply = s.ask("get", {{"setting", name}});
        if (!reply) return exit_failure;
        std::string shown;
        if (!succeeded(*reply)) {
            // The scanner holds no text: its reply carries the key and no byte.
            if (setting_is_text(name) && error_of(*reply) == "EBADMSG") return print("\n") ? 0 : 1;
            say(failure("get " + name, *reply));
            return exit_command;
        }
        if (!setting_text(s, name, member(*reply, "result"), shown)) return exit_command;
        return print(shown + "\n") ? exit_ok : exit_failure;
    }
    const auto all = s.run_on_scanner("get", "get", json::object(), code);
    if (!all) return code;
    bool all_read = true;
    // The order of the output comes from this list and not from the reply, and members of the
    // reply that it does not name are ignored.
    for (const std::string& name : setting_names_in_order()) {
        std::string shown;
        if (!all->is_object() || !all->contains(name)) {
            say("get " + name + " failed: zqscand sent no value");
            all_read = false;
            continue;
        }
        const json& value = (*all)[name];
        if (value.is_object() && value.contains("error")) {  // this one could not be read
            say(failure("get " + name, value));
            all_read = false;
            continue;
        }
        if (!setting_text(s, name, value, shown)) {
            all_read = false;
            continue;
        }
        if (!print(name + " " + shown + "\n")) return exit_failure;
    }
    return all_read ? exit_ok : exit_command;
}

// The kind comes from the daemon's entry because the limits differ: prefix-enable takes 2 on a
// serial scanner but not on a HID-POS one. The value is checked before the set request goes out,
// and a bad one is a usage error, not a failed command.
int run_set(const command_line& cl, session& s, target::kind kind) {
    const std::string& name = cl.operands[0];
    const std::string& text = cl.operands[1];
    if (!check_setting_value(kind, name, text)) {
        std::fprintf(stderr, "Try 'zqscan --help'.\n");
        return exit_usage;
    }
    json value;
    if (setting_is_text(name)) {
        value = text;  // UTF-8, as run_daemon checked
    } else {
        // A number goes out as a JSON number, not as the word typed, so 0x10 is sent as 16. The
        // dereference relies on check_setting_value having accepted the text.
        value = *parse_number(text, UINT64_MAX);
    }
    int code = exit_ok;
    const auto r = s.run_on_scanner("set " + name, "set",
                                    {{"setting", name}, {"value", value}, {"save", cl.save}}, code);
    return r ? exit_ok : code;
}

// Expects an operand that is valid hex, because the optional is dereferenced without a test.
// Parsing it and writing it again gives the request and the messages one common spelling.
int run_raw_get(const command_line& cl, session& s) {
    const std::vector<uint8_t> id = *parse_hex(cl.operands[0]);
    const std::string param = hex(id.data(), id.size());
    int code = exit_ok;
    const auto r = s.run_on_scanner("raw-get " + param, "raw_get", {{"param", param}}, code);
    if (!r) return code;
    const auto bytes = r->is_string() ? parse_hex(r->get<std::string>()) : std::nullopt;
    if (!bytes) {
        say("raw-get " + param + " failed: zqscand sent " + text_escape(r->dump()));
        return exit_command;
    }
    return print(hex(bytes->data(), bytes->size()) + "\n") ? exit_ok : exit_failure;
}

// Both operands must be valid hex by now, as in run_raw_get. The reply's result is not looked at;
// success is all that counts.
int run_raw_set(const command_line& cl, session& s) {
    const std::vector<uint8_t> id = *parse_hex(cl.operands[0]);
    const std::vector<uint8_t> data = *parse_hex(cl.operands[1]);
    const std::string param = hex(id.data(), id.size());
    int code = exit_ok;
    const auto r = s.run_on_scanner(
        "raw-set " + param, "raw_set",
        {{"param", param}, {"data", hex(data.data(), data.size())}, {"save", cl.save}}, code);
    return r ? exit_ok : code;
}

// The descriptive lines take their values from the info reply and, where that lacks the key, from
// the list entry fetched before. A key that both lack gives an empty value, and the line is still
// printed.
int run_info(session& s, const json& entry) {
    int code = exit_ok;
    const auto r = s.run_on_scanner("info", "info", json::object(), code);
    if (!r) return code;
    const json info = r->is_object() ? *r : entry;
    auto field = [&](const char* key) {
        const json& from = info.contains(key) ? info : entry;
        return from.contains(key) ? text_escape(text_of(from[key])) : std::string();
    };
    std::string out = "name: " + text_escape(s.name()) + "\n";
    out += "kind: " + field("kind") + "\n";
    out += "path: " + field("path") + "\n";
    out += "serial number: " + field("serial_number") + "\n";
    out += "product: " + field("product") + "\n";
    out += "manufacturer: " + field("manufacturer") + "\n";
    out += std::string("sdk release: ") + ZQ_SDK_RELEASE + "\n";
    out += "libzq_device version: " + text_escape(zqd_library_version()) + "\n";
    // The two texts have to come with the reply's own members. A missing one is reported and sets
    // the exit code, but what is known is printed all the same.
    for (const auto& [label, key] : {std::pair{"scanner version", "version_info"},
                                     std::pair{"product information", "product_info"}}) {
        if (info.contains(key) && info[key].is_string()) {
            out += std::string(label) + ": " + text_escape(info[key].get<std::string>()) + "\n";
        } else {
            say(std::string("info failed: zqscand sent no ") + key);
            code = exit_command;
        }
    }
    if (!print(out)) return exit_failure;
    return code;
}

int run_action(const command_line& cl, session& s) {
    int code = exit_ok;
    std::optional<json> r;
    if (cl.command == "decode") {
        r = s.run_on_scanner("decode " + cl.operands[0], "decode", {{"action", cl.operands[0]}},
                             code);
    } else if (cl.command == "beep") {
        // Without an operand the type is 0. A given one must already have been found to be 0 to
        // 255, since the parse result is not tested here.
        const uint64_t type = cl.operands.empty() ? 0 : *parse_number(cl.operands[0], 255);
        r = s.run_on_scanner("beep", "beep", {{"type", type}}, code);
    } else {
        // Whatever reaches this function and is neither decode nor beep is sent as a reset, so a
        // new command needs its own branch here or in run_daemon.
        r = s.run_on_scanner("reset", "reset", json::object(), code);
    }
    return r ? exit_ok : code;
}

// ---- watch --------------------------------------------------------------------------------

int run_watch(const command_line& cl, session& s) {
    // As on a scanner opened here.
    watch_wait waits(cl);
    if (!waits.valid()) return exit_failure;

    int code = exit_ok;
    if (!s.run_on_scanner("watch", "subscribe", {{"scanners", json::array({s.name()})}}, code))
        return code;
    // Asked again once subscribed: a change in between comes as an event as well.
    const auto entry = s.find_scanner(code);
    if (!entry) return code;
    const bool attached = connected(*entry);

    uint64_t barcodes = 0;
    bool write_failed = false;
    int write_error = 0;
    bool done = false;
    bool shown_state = false;  // a state line printed (the first only when attached)
    bool state = false;
    auto emit = [&](const std::string& line) {
        if (!print(line)) {
            write_failed = true;
            // Copied at once, since a later call may change errno before exit_code() gets it.
            write_error = errno;
            done = true;
        }
    };
    auto show_state = [&](bool now) {
        // A state already known is not printed again: when a "state" event with connected false is
        // followed by "removed", no second "disconnected" line comes out.
        if (shown_state && now == state) return;
        if (!shown_state && !now) {
            state = false;  // not attached at the start: nothing to say yet
            shown_state = true;
            return;
        }
        shown_state = true;
        state = now;
        emit(cl.json ? (now ? "{\"event\":\"connected\"}\n" : "{\"event\":\"disconnected\"}\n")
                     : (now ? "connected\n" : "disconnected\n"));
        // Runs at each new attachment, so decoding starts again after a scanner has been unplugged
        // and put back. A refusal is reported by run_on_scanner but does not end the watch, hence
        // the ignored code. Events read during the request wait in the link's queue.
        if (now && cl.decode && !done) {
            int ignored = exit_ok;
            s.run_on_scanner("decode start", "decode", {{"action", "start"}}, ignored);
        }
    };
    show_state(attached);

    bool lost = false;
    while (!done) {
        // Queued events come before waiting, because requests may already have read them from the
        // socket, and poll() would not report them again.
        if (auto event = s.link().next_event()) {
            const json& e = *event;
            if (member(e, "scanner") != s.name()) continue;
            const std::string kind = text_of(member(e, "event"));
            if (kind == "barcode") {
                // The hex form is preferred because it can carry bytes that a JSON string cannot.
                // "414243" gives "ABC" and a length of 3. Without usable hex the data text is
                // taken, its length counted in bytes.
                const auto bytes = e.contains("hex") && e["hex"].is_string()
                                       ? parse_hex(e["hex"].get<std::string>())
                                       : std::nullopt;
                const std::string data =
                    bytes ? std::string(bytes->begin(), bytes->end()) : text_of(member(e, "data"));
                const uint64_t type = e.contains("type") && e["type"].is_number_unsigned()
                                          ? e["type"].get<uint64_t>()
                                          : 0;
                emit(cl.json ? "{\"event\":\"barcode\",\"type\":" + std::to_string(type) +
                                   ",\"length\":" + std::to_string(data.size()) +
                                   ",\"data\":" + json_string(data) + "}\n"
                             : "barcode " + std::to_string(type) + " " + text_escape(data) + "\n");
                // Barcodes are counted only when --count was given and the line was written;
                // without --count the total stays 0.
                if (!done && cl.count && ++barcodes >= *cl.count) done = true;
            } else if (kind == "state") {
                show_state(member(e, "connected") == true);
            } else if (kind == "removed") {
                show_state(false);
            } else if (kind == "added") {
                // Held again (a replugged HID-POS scanner): subscribed again by name.
                int ignored = exit_ok;
                s.run_on_scanner("watch", "subscribe", {{"scanners", json::array({s.name()})}},
                                 ignored);
            }
            continue;
        }
        pollfd socket{s.link().fd(), POLLIN, 0};
        if (!waits.next(socket)) break;
        // A hang-up or an error leads to a read as well, since the read is what shows that the
        // connection has closed. Data still waiting is taken first, and the end is seen on a later
        // pass.
        if ((socket.revents & (POLLIN | POLLHUP | POLLERR)) && !s.link().read_some()) {
            lost = true;
            break;
        }
    }

    // The stop is sent only if decoding was asked for, the scanner is attached and the daemon can
    // still be reached. After a failed write it is left out as well.
    if (cl.decode && state && !lost && !write_failed) {
        int ignored = exit_ok;
        s.run_on_scanner("decode stop", "decode", {{"action", "stop"}}, ignored);
    }
    // Lost ends the wait alone: no output has failed and no time-out has passed then.
    if (lost) {
        say("watch: zqscand closed the connection");
        return exit_failure;
    }
    return waits.exit_code(barcodes, write_failed, write_error);
}

}  // namespace

int run_daemon(const command_line& cl) {
    // Tested before connecting, as such text could not be put into a request. Both operands exist
    // because the rule for set asks for exactly two. Other settings need no such test, being sent
    // as numbers.
    if (cl.command == "set" && setting_is_text(cl.operands[0]) && !utf8_text(cl.operands[1])) {
        say(cl.operands[0] + " is UTF-8 text through zqscand, not " + text_field(cl.operands[1]));
        std::fprintf(stderr, "Try 'zqscan --help'.\n");
        return exit_usage;
    }
    session s(cl);
    if (!s.connect()) return exit_no_scanner;
    // The list names no scanner, so it has to branch off before find_scanner, which would look for
    // an empty name.
    if (cl.command == "list") return run_list(cl, s);
    int code = exit_ok;
    const auto entry = s.find_scanner(code);
    if (!entry) return code;
    // Watch comes before the test for an attached scanner, because it can start on a detached one
    // and wait for it.
    if (cl.command == "watch") return run_watch(cl, s);
    // As a scanner opened here that is not attached: nothing to send a command to.
    if (!connected(*entry)) {
        say("no scanner attached: " + text_field(s.name()) + " of zqscand at " +
            text_field(cl.scanner.socket));
        return exit_no_scanner;
    }
    if (cl.command == "info") return run_info(s, *entry);
    if (cl.command == "get") return run_get(cl, s);
    if (cl.command == "set") return run_set(cl, s, kind_of(*entry));
    if (cl.command == "raw-get") return run_raw_get(cl, s);
    if (cl.command == "raw-set") return run_raw_set(cl, s);
    return run_action(cl, s);
}

}  // namespace zqscan
