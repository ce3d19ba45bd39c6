// SPDX-License-Identifier: MIT
#include "web_config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zqscand {

namespace {

// Both ends are trimmed of spaces, tabs, CR and LF only, and the result is a view into the
// caller's text: it must not outlive it. The origins list and the token file go through here.
std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "ADDRESS:PORT" or "[ADDRESS6]:PORT".
bool parse_listen(std::string_view text, std::string& host, uint16_t& port) {
    // Both branches split the text into addr and digits, and the checks below are then shared. For
    // "[::1]:8765" the bracket closes at 4, so addr is the 3 characters from 1, "::1", and digits
    // start at 6.
    std::string_view addr, digits;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        addr = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else {
        // The last colon splits, so an unbracketed "::1:8765" gives "::1", which inet_pton then
        // refuses as IPv4: an IPv6 address needs its brackets.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        addr = text.substr(0, colon);
        digits = text.substr(colon + 1);
    }
    // Five digits reach 99999 at most, so the sum cannot overflow; 70000 gets past here and fails
    // the range check after the loop.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535) return false;
    // inet_pton needs a terminating NUL, which a view does not have. It takes numeric addresses
    // only, so "localhost:8765" is refused.
    const std::string a(addr);
    unsigned char buf[sizeof(in6_addr)];
    const bool v6 = text.front() == '[';
    if (inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), buf) != 1) return false;
    // The outputs are written only once everything has passed: a refused value leaves the previous
    // host and port.
    host = a;
    port = static_cast<uint16_t>(v);
    return true;
}

// An Origin value as browsers send it: scheme://host[:port], nothing after.
bool valid_origin(std::string_view o) {
    const size_t sep = o.find("://");
    if (sep == std::string_view::npos || sep == 0 || sep + 3 >= o.size()) return false;
    for (char c : o.substr(sep + 3))
        if (c == '/' || c == ' ' || c == '?' || c == '#') return false;
    return true;
}

}  // namespace

bool valid_token(std::string_view token) {
    // The limits count bytes; the upper one also keeps the token within the buffer the web server
    // reads it into from a URL.
    if (token.size() < 16 || token.size() > 256) return false;
    for (char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> parse_web_key(web_config& web, std::string_view key,
                                         std::string_view value) {
    if (key == "listen") {
        if (!parse_listen(value, web.host, web.port))
            return "listen is ADDRESS:PORT, as 127.0.0.1:8765 or [::1]:8765";
    } else if (key == "token") {
        if (!valid_token(value)) return "token is 16 to 256 letters, digits, '.', '_', '~' or '-'";
        web.token = value;
    } else if (key == "token_file") {
        if (value.empty() || value.front() != '/') return "token_file is an absolute path";
        web.token_file = value;
    } else if (key == "origins") {
        // A later origins line replaces an earlier one instead of adding to it. Empty items are
        // skipped, so "a,,b" counts as two items and an empty value clears the list.
        web.origins.clear();
        while (!value.empty()) {
            const size_t comma = value.find(',');
            const std::string_view one = trim(value.substr(0, comma));
            value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
            if (one.empty()) continue;
            if (!valid_origin(one))
                return "origins are values as http://till.example:8080, separated by commas";
            web.origins.emplace_back(one);
        }
    } else if (key == "cert_file" || key == "key_file") {
        if (value.empty() || value.front() != '/') return std::string(key) + " is an absolute path";
        (key == "cert_file" ? web.cert_file : web.key_file) = value;
    } else {
        return "unknown key \"" + std::string(key) + "\" in [web]";
    }
    return std::nullopt;
}

std::optional<std::string> finish_web(web_config& web) {
    // This must run before token_file is read, since that fills token too; a second call on the
    // same section would therefore be refused here.
    if (!web.token.empty() && !web.token_file.empty())
        return "[web] takes token or token_file, not both";
    if (!web.token_file.empty()) {
        std::ifstream in(web.token_file, std::ios::binary);
        if (!in) return web.token_file + ": " + std::strerror(errno);
        std::ostringstream text;
        text << in.rdbuf();
        // Only the first 4096 bytes are considered, and trimming lets the file end in a newline.
        const std::string whole = text.str().substr(0, 4096);
        const std::string_view token = trim(whole);
        if (!valid_token(token))
            return web.token_file +
                   ": the token is 16 to 256 letters, digits, '.', '_', '~' or '-'";
        web.token = token;
    }
    if (web.token.empty()) return "[web] needs a token (token or token_file)";
    // The two comparisons differ exactly when one of the files is named without the other.
    if (web.cert_file.empty() != web.key_file.empty())
        return "[web] needs both cert_file and key_file for TLS, or neither";
    return std::nullopt;
}

}  // namespace zqscand
