// SPDX-License-Identifier: MIT
#include "config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "names.h"
#include "serial_format.h"

namespace zqscand {

namespace {

// Narrows the view from both ends, so nothing is copied and the result still points into the
// caller's text. A '\r' is dropped at the end alone, which lets files with CRLF line ends parse
// like the others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A whole decimal number in [min, max].
std::optional<long long> number(std::string_view text, long long min, long long max) {
    // The cap keeps the sum below from overflowing: twelve digits reach at most 999999999999, well
    // inside long long. It counts the sign and leading zeros too, so "0000000000016" (13
    // characters) is refused even where 16 is in range.
    if (text.empty() || text.size() > 12) return std::nullopt;
    long long v = 0;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '-') {
        negative = true;
        i = 1;
        // A lone '-' would otherwise skip the digit loop and pass as 0.
        if (text.size() == 1) return std::nullopt;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    if (negative) v = -v;
    if (v < min || v > max) return std::nullopt;
    return v;
}

// "127.0.0.1:9464" or "[::1]:9464".
bool parse_listen(std::string_view text, metrics_settings& m) {
    // The last colon separates the port, so the colons inside an IPv6 address stay with it:
    // "[::1]:9464" splits into "[::1]" and "9464".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string address(text.substr(0, colon));
    const auto port = number(text.substr(colon + 1), 1, 65535);
    if (!port) return false;
    // Scratch space for inet_pton, large enough for either family. The parsed bytes are dropped,
    // as the address is kept as text.
    in6_addr any{};
    // "[]" is too short for this branch and fails as IPv4 below, as does an IPv6 address without
    // brackets. Host names are refused too, since inet_pton does no lookup.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
        if (inet_pton(AF_INET6, address.c_str(), &any) != 1) return false;
    } else if (inet_pton(AF_INET, address.c_str(), &any) != 1) {
        return false;
    }
    // Written after all the checks, so a refused value leaves `m` untouched. The brackets are gone
    // by now: "[::1]" is stored as "::1".
    m.address = address;
    m.port = static_cast<uint16_t>(*port);
    return true;
}

}  // namespace

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!name_char(c)) return false;
    return true;
}

// Makes one pass over the lines, with `in` holding the open section. A key of a scanner section
// goes to the last entry of its vector, the one its header pushed. The first error ends the parse;
// checks that need a whole section wait until close_section. Empty text gives the defaults.
std::optional<config> parse_config(std::string_view text, std::string& why) {
    config c;
    enum class section { none, daemon, serial, hidpos, web, mqtt, metrics } in = section::none;
    // Shared by [serial] and [hidpos], so a name is unique across both kinds of scanner.
    std::set<std::string> names;
    // c.metrics stays empty until a listen key is accepted, so it cannot show that [metrics] was
    // already opened.
    bool seen_metrics = false;
    size_t line_no = 0;
    auto fail = [&](const std::string& what) {
        why = "line " + std::to_string(line_no) + ": " + what;
        return std::nullopt;
    };
    // Checks the section just ended.
    auto close_section = [&]() -> bool {
        // back() exists here because `in` becomes serial just as an entry is pushed. An empty port
        // means the key was not given, since an empty value is refused when read.
        if (in == section::serial && c.serial.back().port.empty()) {
            why = "serial scanner \"" + c.serial.back().name + "\" has no port";
            return false;
        }
        // Either key is enough to identify the scanner, and both may be given.
        if (in == section::hidpos && c.hidpos.back().serial_number.empty() &&
            c.hidpos.back().path.empty()) {
            why = "HID-POS scanner \"" + c.hidpos.back().name +
                  "\" has neither serial_number nor path";
            return false;
        }
        if (in == section::web) {
            if (auto e = finish_web(c.web)) {
                why = *e;
                return false;
            }
        }
        if (in == section::mqtt && !check_mqtt(*c.mqtt, why)) return false;
        return true;
    };
    while (!text.empty()) {
        ++line_no;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without '\n' consumes the rest of the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A '#' starts a comment anywhere in the line, so a value cannot contain one.
        if (const size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            // A lone "[" fails here too, so the substr below has two brackets to remove.
            if (line.back() != ']')
                return fail(
                    "a section is [daemon], [web], [mqtt], [metrics], [serial NAME] or [hidpos "
                    "NAME]");
            // Must run before `in` changes or a new entry is pushed, since it looks at the open
            // section and at back(). Its own checks name the scanner instead of a line.
            if (!close_section()) return std::nullopt;
            std::string_view head = trim(line.substr(1, line.size() - 2));
            // "[serial gate-1]" gives kind "serial" and name "gate-1"; "[web]" has no blank, so
            // its name is empty.
            const size_t space = head.find_first_of(" \t");
            const std::string_view kind = head.substr(0, space);
            const std::string name(space == std::string_view::npos ? std::string_view{}
                                                                   : trim(head.substr(space)));
            // [daemon] may be repeated, and later keys then overwrite earlier ones. With a name
            // after it, the header falls through to the unknown section error.
            if (kind == "daemon" && name.empty()) {
                in = section::daemon;
                continue;
            }
            if (kind == "web" && name.empty()) {
                if (c.web.enabled) return fail("[web] is given twice");
                in = section::web;
                c.web.enabled = true;
                continue;
            }
            if ((kind == "mqtt" || kind == "metrics") && name.empty()) {
                if (kind == "mqtt" ? c.mqtt.has_value() : seen_metrics)
                    return fail("[" + std::string(kind) + "] is given twice");
                if (kind == "mqtt") {
                    c.mqtt.emplace();
                    in = section::mqtt;
                } else {
                    seen_metrics = true;
                    in = section::metrics;
                }
                continue;
            }
            if (kind != "serial" && kind != "hidpos")
                return fail("unknown section [" + std::string(head) + "]");
            if (!valid_name(name))
                return fail("a scanner's name is 1 to 32 letters, digits, '_', '.' or '-'");
            if (!names.insert(name).second) return fail("the name \"" + name + "\" is used twice");
            if (kind == "serial") {
                in = section::serial;
                serial_port p;
                p.name = name;
                c.serial.push_back(std::move(p));
            } else {
                in = section::hidpos;
                c.hidpos.push_back(hidpos_name{name, {}, {}});
            }
            continue;
        }
        // Splits at the first '=', so a value may itself contain more of them.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return fail("expected key = value");
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (value.size() > 4096) return fail("value too long");
        switch (in) {
            case section::none:
                return fail("a key before any section");
            case section::daemon:
                if (key == "socket") {
                    if (value.empty() || value.front() != '/')
                        return fail("socket is an absolute path");
                    c.socket = value;
                } else if (key == "client_queue_kib") {
                    const auto v = number(value, 16, 1024 * 1024);
                    if (!v) return fail("client_queue_kib is a number from 16 to 1048576");
                    // Given in KiB and kept in bytes: 16 becomes 16384, and the upper limit
                    // 1048576 becomes 1 GiB.
                    c.client_queue_bytes = static_cast<size_t>(*v) * 1024;
                } else if (key == "max_clients") {
                    const auto v = number(value, 1, 65536);
                    if (!v) return fail("max_clients is a number from 1 to 65536");
                    c.max_clients = static_cast<unsigned>(*v);
                } else {
                    return fail("unknown key \"" + std::string(key) + "\" in [daemon]");
                }
                break;
            case section::serial: {
                // Taken afresh for each line, because a later push_back may move the entries.
                serial_port& p = c.serial.back();
                if (key == "port") {
                    if (value.empty() || value.front() != '/')
                        return fail("port is an absolute path");
                    p.port = value;
                } else if (key == "baud") {
                    const auto v = number(value, 50, 4000000);
                    if (!v) return fail("baud is a number from 50 to 4000000");
                    p.params.baud = static_cast<uint32_t>(*v);
                } else if (key == "format") {
                    if (!zq::tools::parse_serial_format(value, p.params))
                        return fail("format is data bits, parity and stop bits, as 8N1");
                } else if (key == "flow") {
                    if (value == "none") {
                        p.params.flow = 0;
                    } else if (value == "rtscts") {
                        p.params.flow = 1;
                    } else if (value == "xonxoff") {
                        p.params.flow = 2;
                    } else {
                        return fail("flow is none, rtscts or xonxoff");
                    }
                } else if (key == "wake_ms") {
                    // -1 is admitted because it selects the default wake pause; 0 is a value of
                    // its own.
                    const auto v = number(value, -1, 10000);
                    if (!v) return fail("wake_ms is a number from -1 to 10000");
                    p.params.wake_ms = static_cast<int32_t>(*v);
                } else {
                    return fail("unknown key \"" + std::string(key) + "\" in [serial]");
                }
                break;
            }
            case section::mqtt: {
                std::string inner;
                // Passing `inner` through fail puts the line number in front of the message.
                if (!parse_mqtt_key(*c.mqtt, key, value, inner)) return fail(inner);
                break;
            }
            case section::metrics: {
                metrics_settings m;
                if (key != "listen")
                    return fail("unknown key \"" + std::string(key) + "\" in [metrics]");
                if (!parse_listen(value, m))
                    return fail("listen is ADDRESS:PORT, as 127.0.0.1:9464 or [::1]:9464");
                // A repeated listen key replaces the earlier one.
                c.metrics = m;
                break;
            }
            case section::hidpos: {
                hidpos_name& h = c.hidpos.back();
                if (key == "serial_number") {
                    if (value.empty() || value.size() > 127)
                        return fail("serial_number is 1 to 127 bytes");
                    h.serial_number = value;
                } else if (key == "path") {
                    // With position 0, rfind tests the prefix alone and does not search further
                    // into the value.
                    if (value.rfind("/dev/hidraw", 0) != 0)
                        return fail("path is a /dev/hidrawN node");
                    h.path = value;
                } else {
                    return fail("unknown key \"" + std::string(key) + "\" in [hidpos]");
                }
                break;
            }
            case section::web:
                if (auto e = parse_web_key(c.web, key, value)) return fail(*e);
                break;
        }
    }
    ++line_no;
    // No header follows the last section, so it is checked here.
    if (!close_section()) return std::nullopt;
    return c;
}

std::optional<config> load_config(const std::string& path, bool must_exist, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only a missing file may stand for the defaults; one that exists but cannot be opened,
        // for lack of permission say, is an error either way.
        if (!must_exist && errno == ENOENT) return config{};
        why = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    // An empty file sets failbit on `text`, but str() is still empty and parses to the defaults.
    text << in.rdbuf();
    if (text.str().size() > 1024 * 1024) {
        why = path + ": larger than 1 MiB";
        return std::nullopt;
    }
    std::string inner;
    auto c = parse_config(text.str(), inner);
    if (!c) why = path + ": " + inner;
    return c;
}

}  // namespace zqscand
