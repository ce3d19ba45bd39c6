// SPDX-License-Identifier: MIT
#include "mqtt_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "names.h"

namespace zqscand {

namespace {

// Reads and completes the broker settings of the daemon. The settings parser is called once for
// each key and leaves the value it would replace untouched when it refuses one. Rules that join
// several keys wait for check_mqtt, since the keys may come in any order. After that,
// with_defaults fills in the names left empty, and read_password opens the password file, the one
// file read here. Failures come back as false with a text in `why`.
bool whole_number(std::string_view text, unsigned long long min, unsigned long long max,
                  unsigned long long& out) {
    // Twelve digits make at most 999999999999, so the sum below cannot overflow 64 bits and needs
    // no check at each step. Leading zeros count towards the twelve.
    if (text.empty() || text.size() > 12) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // `out` is written after this test, so a refused number leaves the caller's variable as it
    // was.
    if (v < min || v > max) return false;
    out = v;
    return true;
}

bool absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

}  // namespace

bool valid_topic_level(std::string_view level) {
    // An empty level is refused here because the loop below would accept it without looking at a
    // character.
    if (level.empty() || level.size() > 64) return false;
    for (char c : level)
        if (!name_char(c)) return false;
    return true;
}

bool parse_mqtt_key(mqtt_settings& s, std::string_view key, std::string_view value,
                    std::string& why) {
    unsigned long long n = 0;
    // Only the form of the path is checked. A file that does not exist passes here and shows up
    // when it is opened.
    auto file = [&](std::string& to) {
        if (!absolute(value)) {
            why = std::string(key) + " is an absolute path";
            return false;
        }
        to = value;
        return true;
    };
    if (key == "host") {
        if (value.empty() || value.size() > 253) {
            why = "host is a host name or address";
            return false;
        }
        s.host = value;
    } else if (key == "port") {
        if (!whole_number(value, 1, 65535, n)) {
            why = "port is a number from 1 to 65535";
            return false;
        }
        s.port = static_cast<uint16_t>(n);
    } else if (key == "site" || key == "host_name") {
        // The accepted characters leave out '/', '+' and '#', which MQTT reads as a level
        // separator and wildcards.
        if (!valid_topic_level(value)) {
            why = std::string(key) + " is 1 to 64 letters, digits, '_', '.' or '-'";
            return false;
        }
        (key == "site" ? s.site : s.host_name) = value;
    } else if (key == "client_id") {
        if (value.empty() || value.size() > 128) {
            why = "client_id is 1 to 128 bytes";
            return false;
        }
        s.client_id = value;
    } else if (key == "username") {
        if (value.empty() || value.size() > 256) {
            why = "username is 1 to 256 bytes";
            return false;
        }
        s.username = value;
    } else if (key == "password") {
        // The key is known but always refused, so that its user is pointed to password_file
        // instead of being told the key is unknown.
        why = "give the password in a file of its own, readable by zqscand only: password_file";
        return false;
    } else if (key == "password_file") {
        return file(s.password_file);
    } else if (key == "tls_ca_file") {
        return file(s.tls_ca_file);
    } else if (key == "tls_cert_file") {
        return file(s.tls_cert_file);
    } else if (key == "tls_key_file") {
        return file(s.tls_key_file);
    } else if (key == "queue_max") {
        if (!whole_number(value, 1, 10'000'000, n)) {
            why = "queue_max is a number from 1 to 10000000";
            return false;
        }
        s.queue_max = static_cast<size_t>(n);
    } else if (key == "keepalive") {
        if (!whole_number(value, 5, 65535, n)) {
            why = "keepalive is a number of seconds from 5 to 65535";
            return false;
        }
        s.keepalive = static_cast<unsigned>(n);
    } else {
        why = "unknown key \"" + std::string(key) + "\" in [mqtt]";
        return false;
    }
    return true;
}

bool check_mqtt(const mqtt_settings& s, std::string& why) {
    // Two bools are compared: they differ exactly when one of the two files is set without the
    // other.
    if (s.tls_cert_file.empty() != s.tls_key_file.empty()) {
        why = "[mqtt]: tls_cert_file and tls_key_file come together";
        return false;
    }
    if (!s.tls_cert_file.empty() && s.tls_ca_file.empty()) {
        why = "[mqtt]: a client certificate needs tls_ca_file (TLS is on when it is set)";
        return false;
    }
    if (!s.password_file.empty() && s.username.empty()) {
        why = "[mqtt]: password_file needs a username";
        return false;
    }
    return true;
}

mqtt_settings with_defaults(mqtt_settings s) {
    if (s.host_name.empty()) {
        // The array starts as zeros and gethostname gets one byte less, so a name cut short still
        // ends in a zero.
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
        std::string level;
        for (const char* p = name; *p != '\0' && level.size() < 64; ++p) {
            const char c = *p;
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
            // Replacing rather than skipping keeps the length: "till 7" becomes "till_7". The
            // result passes valid_topic_level.
            level += ok ? c : '_';
        }
        s.host_name = level.empty() ? "localhost" : level;
    }
    // This comes after host_name is settled because the default is built from it: site "default"
    // on host "till_7" gives "zqscand-default-till_7".
    if (s.client_id.empty()) s.client_id = "zqscand-" + s.site + "-" + s.host_name;
    return s;
}

bool read_password(const mqtt_settings& s, std::string& password, std::string& why) {
    password.clear();
    if (s.password_file.empty()) return true;
    std::ifstream in(s.password_file, std::ios::binary);
    if (!in) {
        why = s.password_file + ": " + std::strerror(errno);
        return false;
    }
    // getline takes the '\n' away but leaves the '\r' of a CRLF file, which the next line removes.
    // Other blanks stay part of the password.
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty() || password.size() > 1024) {
        why = s.password_file + ": its first line is the password, 1 to 1024 bytes";
        return false;
    }
    return true;
}

}  // namespace zqscand
