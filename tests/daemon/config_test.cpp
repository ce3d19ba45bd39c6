// SPDX-License-Identifier: MIT
// zqscand's configuration file: what it takes, and each refusal with the line it names.
#include "daemon/config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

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
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->socket, "/run/zq/s.sock");
    EXPECT_EQ(c->client_queue_bytes, 64u * 1024);
    EXPECT_EQ(c->max_clients, 8u);
    ASSERT_EQ(c->serial.size(), 2u);
    const zqd_serial_params& p = c->serial[0].params;
    EXPECT_EQ(c->serial[0].name, "till-left");
    EXPECT_EQ(c->serial[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(p.baud, 9600u);
    EXPECT_EQ(p.data_bits, 7);
    EXPECT_EQ(p.parity, 'E');
    EXPECT_EQ(p.stop_bits, 2);
    EXPECT_EQ(p.flow, 1);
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
    ASSERT_EQ(c->hidpos.size(), 2u);
    EXPECT_EQ(c->hidpos[0].name, "front");
    EXPECT_EQ(c->hidpos[0].serial_number, "ABC123");
    EXPECT_EQ(c->hidpos[1].path, "/dev/hidraw7");
}

TEST(zqscand_config, an_empty_file_gives_the_defaults) {
    std::string why;
    const auto c = zqscand::parse_config("\n# nothing\n", why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->socket, zqscand::k_default_socket);
    EXPECT_EQ(c->client_queue_bytes, 1024u * 1024);
    EXPECT_TRUE(c->serial.empty());
    EXPECT_TRUE(c->hidpos.empty());
}

struct refusal {
    const char* text;
    const char* why;
};

void PrintTo(const refusal& r, std::ostream* os) {
    *os << r.why;
}

class zqscand_config_refuses : public ::testing::TestWithParam<refusal> {};

TEST_P(zqscand_config_refuses, with_the_line_and_the_reason) {
    std::string why;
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
                "line 1: a section is [daemon], [web], [serial NAME] or [hidpos NAME]"},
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
        refusal{"[daemon]\nsocket\n", "line 2: expected key = value"}));

}  // namespace
