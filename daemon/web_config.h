// SPDX-License-Identifier: MIT
// The [web] section of zqscand's configuration: where the web front end listens (WebSocket,
// REST and the till page), its token, the origins it trusts and its TLS files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zqscand {

struct web_config {
    bool enabled = false;              // a [web] section is present
    std::string host = "127.0.0.1";    // an IPv4 or IPv6 address (no brackets)
    uint16_t port = 8765;              // 0: any free port (the log says which)
    std::string token;                 // every request's credential
    std::string token_file;            // where the token was read from, if it came from a file
    std::vector<std::string> origins;  // Origin values allowed besides the daemon's own
    std::string cert_file;             // both set: TLS (https and wss)
    std::string key_file;
};

// One `key = value` of [web]; the reason when it is refused.
std::optional<std::string> parse_web_key(web_config& web, std::string_view key,
                                         std::string_view value);
// Checks the whole section once it has ended and reads token_file; the reason when the
// section cannot be used.
std::optional<std::string> finish_web(web_config& web);

// A token is 16 to 256 characters of [A-Za-z0-9._~-], safe in a URL as it is.
bool valid_token(std::string_view token);

}  // namespace zqscand
