// SPDX-License-Identifier: MIT
// zqscand's configuration file: what it takes, and each refusal with the line it names.
#include "daemon/config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Checks each value in its parsed form, not as the text that was written. The names use a hyphen,
// a dot, an underscore and a digit, which the name rule allows, and the socket line shows that a
// comment after a value is dropped.
TEST(zqscand_config, takes_the_daemon_serial_ports_and_hidpos_names) {
    std::string why;
    const auto c = zqscand::parse_config(R"(
# a till with two scanners
[daemon]
socket = /run/zq/s.sock   # not the default
client_queue_kib = 64
max_clients = 8

[serial till-left]
port = /dev/ttyUSB0
baud = 9600
format = 7e2
flow = rtscts
wake_ms = 0

[serial back.room_2]
port = /dev/serial/by-id/usb-x

[hidpos front]
serial_number = ABC123
[hidpos side]
path = /dev/hidraw7
)",
                                         why);
    // An ASSERT, because the lines below dereference the result. On a refusal the reason is
    // printed and the test ends here.
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->socket, "/run/zq/s.sock");
    // The file gives KiB and the setting holds bytes: 64 becomes 65536.
    EXPECT_EQ(c->client_queue_bytes, 64u * 1024);
    EXPECT_EQ(c->max_clients, 8u);
    ASSERT_EQ(c->serial.size(), 2u);
    // A reference into c, so it is valid only as long as c is. Sections of one kind keep the order
    // of the file, so index 0 is till-left.
    const zqd_serial_params& p = c->serial[0].params;
    EXPECT_EQ(c->serial[0].name, "till-left");
    EXPECT_EQ(c->serial[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(p.baud, 9600u);
    // The format 7e2 is split into 7, E and 2. The lower-case parity letter is stored in upper
    // case.
    EXPECT_EQ(p.data_bits, 7);
    EXPECT_EQ(p.parity, 'E');
    EXPECT_EQ(p.stop_bits, 2);
    // The flow names are stored as numbers: rtscts is 1 here, and a port without the key gets 0.
    EXPECT_EQ(p.flow, 1);
    // An explicit 0 has to stay apart from a missing key, which is stored as -1 further down.
    EXPECT_EQ(p.wake_ms, 0);
    // A port without line settings gets 115200 8N1, no flow control, the default wake pause.
    const zqd_serial_params& d = c->serial[1].params;
    EXPECT_EQ(c->serial[1].name, "back.room_2");
    EXPECT_EQ(d.baud, 115200u);
    EXPECT_EQ(d.data_bits, 8);
    EXPECT_EQ(d.parity, 'N');
    EXPECT_EQ(d.stop_bits, 1);
    EXPECT_EQ(d.flow, 0);
    EXPECT_EQ(d.wake_ms, -1);
    // A HID-POS scanner is found by serial number or by path, and one of the two is enough. The
    // test gives one entry of each kind.
    ASSERT_EQ(c->hidpos.size(), 2u);
    EXPECT_EQ(c->hidpos[0].name, "front");
    EXPECT_EQ(c->hidpos[0].serial_number, "ABC123");
    EXPECT_EQ(c->hidpos[1].path, "/dev/hidraw7");
}

// Sets twelve [mqtt] keys to values that differ from the defaults, so a key that was read but not
// stored would show up.
TEST(zqscand_config, takes_the_broker_and_the_metrics_address) {
    std::string why;
    const auto c = zqscand::parse_config(R"(
[mqtt]
host = broker.store.example
port = 8883
site = store-17
host_name = till.3
client_id = till-3
username = zqscand
password_file = /etc/zq/mqtt.password
tls_ca_file = /etc/zq/ca.pem
tls_cert_file = /etc/zq/till.pem
tls_key_file = /etc/zq/till.key
queue_max = 500
keepalive = 10

[metrics]
listen = [::1]:9100
)",
                                         why);
    ASSERT_TRUE(c) << why;
    // The section is held as an optional. It must be tested before the reference on the next line
    // is taken.
    ASSERT_TRUE(c->mqtt);
    const zqscand::mqtt_settings& m = *c->mqtt;
    EXPECT_EQ(m.host, "broker.store.example");
    EXPECT_EQ(m.port, 8883);
    EXPECT_EQ(m.site, "store-17");
    EXPECT_EQ(m.host_name, "till.3");
    EXPECT_EQ(m.client_id, "till-3");
    EXPECT_EQ(m.username, "zqscand");
    EXPECT_EQ(m.password_file, "/etc/zq/mqtt.password");
    EXPECT_EQ(m.tls_ca_file, "/etc/zq/ca.pem");
    EXPECT_EQ(m.tls_cert_file, "/etc/zq/till.pem");
    EXPECT_EQ(m.tls_key_file, "/etc/zq/till.key");
    EXPECT_EQ(m.queue_max, 500u);
    EXPECT_EQ(m.keepalive, 10u);
    ASSERT_TRUE(c->metrics);
    // The listen value is cut into address and port, and the brackets that keep the IPv6 colons
    // apart from the port colon are removed: [::1]:9100 gives ::1 and 9100.
    EXPECT_EQ(c->metrics->address, "::1");
    EXPECT_EQ(c->metrics->port, 9100);
}

// Writing the [mqtt] header alone turns the broker on. Parsing leaves the unset keys for
// with_defaults to fill in, so the defaults are checked on its result and not on c->mqtt.
TEST(zqscand_config, an_empty_mqtt_section_gives_the_local_broker_and_this_host) {
    std::string why;
    const auto c = zqscand::parse_config("[mqtt]\n[metrics]\nlisten = 127.0.0.1:9464\n", why);
    ASSERT_TRUE(c) << why;
    ASSERT_TRUE(c->mqtt);
    const zqscand::mqtt_settings m = zqscand::with_defaults(*c->mqtt);
    EXPECT_EQ(m.host, "localhost");
    EXPECT_EQ(m.port, 1883);
    EXPECT_EQ(m.site, "default");
    // The host name depends on the machine running the test, so only its form can be checked. It
    // has to be usable as a single topic level.
    EXPECT_TRUE(zqscand::valid_topic_level(m.host_name)) << m.host_name;
    // The client id is built from the site and the host name. A host called till3 at the default
    // site gives zqscand-default-till3.
    EXPECT_EQ(m.client_id, "zqscand-default-" + m.host_name);
    EXPECT_EQ(m.queue_max, 10000u);
    // TLS is on only when a CA file is set, so the default connection is without it.
    EXPECT_TRUE(m.tls_ca_file.empty());
    EXPECT_EQ(c->metrics->address, "127.0.0.1");
    EXPECT_EQ(c->metrics->port, 9464);
}

// A blank line and a comment are not an error, and neither is a configuration with no scanner in
// it.
TEST(zqscand_config, an_empty_file_gives_the_defaults) {
    std::string why;
    const auto c = zqscand::parse_config("\n# nothing\n", why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->socket, zqscand::k_default_socket);
    // 1 MiB, the same as client_queue_kib = 1024.
    EXPECT_EQ(c->client_queue_bytes, 1024u * 1024);
    EXPECT_TRUE(c->serial.empty());
    EXPECT_TRUE(c->hidpos.empty());
    // Without its section the optional stays empty. This is how a missing [mqtt] differs from an
    // empty one, which gives the default broker.
    EXPECT_FALSE(c->mqtt);
    EXPECT_FALSE(c->metrics);
}

// A configuration text and the exact message it must give. Plain pointers are enough here because
// the values are string literals, which live for the whole run.
struct refusal {
    const char* text;
    const char* why;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// refusal. A failing case is then shown by its expected message.
void PrintTo(const refusal& r, std::ostream* os) {
    *os << r.why;
}

class zqscand_config_refuses : public ::testing::TestWithParam<refusal> {};

TEST_P(zqscand_config_refuses, with_the_line_and_the_reason) {
    std::string why;
    // The text must be refused and the message must match to the letter, so a change of wording in
    // the parser needs the same change in the table.
    EXPECT_FALSE(zqscand::parse_config(GetParam().text, why));
    EXPECT_EQ(why, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    cases, zqscand_config_refuses,
    ::testing::Values(
        refusal{"port = /dev/ttyS0\n", "line 1: a key before any section"},
        refusal{"[serial]\nport = /dev/ttyS0\n",
                "line 1: a scanner's name is 1 to 32 letters, digits, '_', '.' or '-'"},
        refusal{"[serial a/b]\n",
                "line 1: a scanner's name is 1 to 32 letters, digits, '_', '.' or '-'"},
        refusal{"[serial a]\nport = /dev/x\n[hidpos a]\npath = /dev/hidraw1\n",
                "line 3: the name \"a\" is used twice"},
        refusal{"[printer p]\n", "line 1: unknown section [printer p]"},
        refusal{"[daemon\n",
                "line 1: a section is [daemon], [web], [mqtt], [metrics], [serial NAME] or "
                "[hidpos NAME]"},
        refusal{"[serial a]\nbaud = 115200\n", "serial scanner \"a\" has no port"},
        refusal{"[serial a]\nport = ttyS0\n", "line 2: port is an absolute path"},
        refusal{"[serial a]\nport = /dev/x\nbaud = fast\n",
                "line 3: baud is a number from 50 to 4000000"},
        refusal{"[serial a]\nport = /dev/x\nformat = 9N1\n",
                "line 3: format is data bits, parity and stop bits, as 8N1"},
        refusal{"[serial a]\nport = /dev/x\nflow = yes\n",
                "line 3: flow is none, rtscts or xonxoff"},
        refusal{"[serial a]\nport = /dev/x\nspeed = 1\n",
                "line 3: unknown key \"speed\" in [serial]"},
        refusal{"[hidpos a]\n", "HID-POS scanner \"a\" has neither serial_number nor path"},
        refusal{"[hidpos a]\npath = /etc/passwd\n", "line 2: path is a /dev/hidrawN node"},
        refusal{"[daemon]\nclient_queue_kib = 1\n",
                "line 2: client_queue_kib is a number from 16 to 1048576"},
        refusal{"[daemon]\nsocket\n", "line 2: expected key = value"},
        refusal{"[mqtt]\n[mqtt]\n", "line 2: [mqtt] is given twice"},
        refusal{"[mqtt]\nport = 0\n", "line 2: port is a number from 1 to 65535"},
        refusal{"[mqtt]\nsite = a/b\n", "line 2: site is 1 to 64 letters, digits, '_', '.' or '-'"},
        refusal{"[mqtt]\nhost_name = +\n",
                "line 2: host_name is 1 to 64 letters, digits, '_', '.' or '-'"},
        refusal{"[mqtt]\nusername = u\npassword = p\n",
                "line 3: give the password in a file of its own, readable by zqscand only: "
                "password_file"},
        refusal{"[mqtt]\npassword_file = /etc/p\n", "[mqtt]: password_file needs a username"},
        refusal{"[mqtt]\ntls_ca_file = ca.pem\n", "line 2: tls_ca_file is an absolute path"},
        refusal{"[mqtt]\ntls_cert_file = /c.pem\n",
                "[mqtt]: tls_cert_file and tls_key_file come together"},
        refusal{"[mqtt]\ntls_cert_file = /c.pem\ntls_key_file = /k.pem\n",
                "[mqtt]: a client certificate needs tls_ca_file (TLS is on when it is set)"},
        refusal{"[mqtt]\nqueue_max = 0\n", "line 2: queue_max is a number from 1 to 10000000"},
        refusal{"[mqtt]\nkeepalive = 1\n",
                "line 2: keepalive is a number of seconds from 5 to 65535"},
        refusal{"[mqtt]\nbroker = x\n", "line 2: unknown key \"broker\" in [mqtt]"},
        refusal{"[metrics]\nlisten = 9464\n",
                "line 2: listen is ADDRESS:PORT, as 127.0.0.1:9464 or [::1]:9464"},
        refusal{"[metrics]\nlisten = localhost:9464\n",
                "line 2: listen is ADDRESS:PORT, as 127.0.0.1:9464 or [::1]:9464"},
        refusal{"[metrics]\nport = 1\n", "line 2: unknown key \"port\" in [metrics]"}));

}  // namespace
