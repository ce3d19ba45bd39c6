// SPDX-License-Identifier: MIT
// The [mqtt] section of zqscand's configuration: the broker the daemon publishes its scanners
// to, and how it names itself there (see the README's "A store's fleet: zqscand on MQTT").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zqscand {

struct mqtt_settings {
    std::string host = "localhost";
    uint16_t port = 1883;
    std::string site = "default";
    std::string host_name;  // empty: gethostname()'s, made a valid topic level
    std::string client_id;  // empty: "zqscand-<site>-<host_name>"
    std::string username;
    // The password lives in a file of its own (its first line), so that the configuration
    // can stay readable by all while the password is for the daemon only.
    std::string password_file;
    std::string tls_ca_file;  // set: the connection is TLS, the broker checked against it
    std::string tls_cert_file;
    std::string tls_key_file;
    size_t queue_max = 10000;  // barcodes kept while the broker is away
    unsigned keepalive = 30;   // seconds
};

// A topic level the daemon makes of a name: 1 to 64 of [A-Za-z0-9_.-].
bool valid_topic_level(std::string_view level);

// One `key = value` of [mqtt]; false with `why` when it is not valid.
bool parse_mqtt_key(mqtt_settings& s, std::string_view key, std::string_view value,
                    std::string& why);
// Checks the section as a whole once it has ended; false with `why`.
bool check_mqtt(const mqtt_settings& s, std::string& why);

// The settings with what the file leaves to the machine filled in: host_name and client_id.
mqtt_settings with_defaults(mqtt_settings s);
// The password in `s.password_file` (its first line), "" without one; false with `why`.
bool read_password(const mqtt_settings& s, std::string& password, std::string& why);

}  // namespace zqscand
