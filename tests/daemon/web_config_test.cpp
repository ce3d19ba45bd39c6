// SPDX-License-Identifier: MIT
// The [web] section of zqscand's configuration: what it takes, its token file, and each
// refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "daemon/config.h"

namespace {

// 23 characters, within the 16 to 256 a token may have, and with all four punctuation marks that
// are allowed. The tests wrap it in std::string before joining, since two plain character pointers
// cannot be added.
constexpr const char* k_token = "0123456789abcdef-._~XYZ";

// The web settings are a plain member with a flag, not an optional as for [mqtt], so c->web can be
// read even when the section is missing.
TEST(zqscand_web_config, is_off_without_its_section) {
    std::string why;
    const auto c = zqscand::parse_config("[daemon]\nmax_clients = 4\n", why);
    ASSERT_TRUE(c) << why;
    EXPECT_FALSE(c->web.enabled);
}

// Reads three texts: one with all the keys, one with only the token and one with an IPv6 address.
TEST(zqscand_web_config, takes_the_address_token_origins_and_tls_files) {
    std::string why;
    const auto c =
        zqscand::parse_config(std::string("[web]\nlisten = 0.0.0.0:443\ntoken = ") + k_token +
                                  "\norigins = http://till.example:8080 , "
                                  "https://pos.example,\ncert_file = /etc/zq/c.pem\n"
                                  "key_file = /etc/zq/k.pem\n[serial a]\nport = /dev/x\n",
                              why);
    ASSERT_TRUE(c) << why;
    EXPECT_TRUE(c->web.enabled);
    EXPECT_EQ(c->web.host, "0.0.0.0");
    EXPECT_EQ(c->web.port, 443);
    EXPECT_EQ(c->web.token, k_token);
    // The list is split at the commas, the blanks around an item are trimmed, and the empty item
    // after the last comma is dropped.
    EXPECT_EQ(c->web.origins,
              (std::vector<std::string>{"http://till.example:8080", "https://pos.example"}));
    EXPECT_EQ(c->web.cert_file, "/etc/zq/c.pem");
    EXPECT_EQ(c->web.key_file, "/etc/zq/k.pem");
    EXPECT_EQ(c->serial.size(), 1u);  // the sections after it are read as before

    // The defaults: loopback on 8765, no TLS; an IPv6 address in brackets.
    const auto d = zqscand::parse_config(std::string("[web]\ntoken = ") + k_token + "\n", why);
    ASSERT_TRUE(d) << why;
    EXPECT_EQ(d->web.host, "127.0.0.1");
    EXPECT_EQ(d->web.port, 8765);
    EXPECT_TRUE(d->web.cert_file.empty());
    // This text has no newline at its end, so the last line must be taken without one. Port 0 is
    // accepted here, unlike the [mqtt] port.
    const auto v6 =
        zqscand::parse_config(std::string("[web]\nlisten = [::1]:0\ntoken = ") + k_token, why);
    ASSERT_TRUE(v6) << why;
    EXPECT_EQ(v6->web.host, "::1");
    EXPECT_EQ(v6->web.port, 0);
}

// A token file: its one line, without the newline; unreadable or not a token: refused.
TEST(zqscand_web_config, reads_the_token_from_its_file) {
    // A writable array and not a pointer to a literal, because mkstemp puts the name it chose in
    // place of the X characters.
    char path[] = "/tmp/zqscand-token-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed from here on, as the loop writes the file through a stream of its
    // own.
    close(fd);
    const std::string section = std::string("[web]\ntoken_file = ") + path + "\n";
    std::string why;
    // The first pair spells out its type because the bare braces after it give nothing to deduce
    // from. Blanks, a carriage return and extra newlines around the token are dropped. The last
    // text has 20 characters, so it is refused for its space and not its length.
    for (const auto& [content, ok] :
         {std::pair<std::string, bool>{std::string(k_token) + "\n", true},
          {std::string("  ") + k_token + "\r\n\n", true},
          {"short\n", false},
          {"", false},
          {"two words-0123456789\n", false}}) {
        // The stream is a temporary, closed at the end of this statement, so the content is in the
        // file before parse_config reads it. Binary mode keeps the \r\n as written, and truncation
        // removes the previous case's text.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        const auto c = zqscand::parse_config(section, why);
        EXPECT_EQ(bool(c), ok) << content << ": " << why;
        if (c) {
            EXPECT_EQ(c->web.token, k_token);
        } else {
            // Only the path is looked for, so the rest of the message may differ between the bad
            // contents.
            EXPECT_NE(why.find(path), std::string::npos) << why;
        }
    }
    // Cleans up and also sets the last case: the same section now points to a missing file, and
    // the system's error text must reach the message.
    std::remove(path);
    EXPECT_FALSE(zqscand::parse_config(section, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

// Holds std::string, not pointers, because many texts below are joined from pieces at run time.
struct refusal {
    std::string text;
    std::string why;
};
// googletest prints a parameter through this, so a failing case shows its configuration text.
std::ostream& operator<<(std::ostream& os, const refusal& r) {
    return os << r.text;
}

class zqscand_web_config_refusal : public ::testing::TestWithParam<refusal> {};

TEST_P(zqscand_web_config_refusal, says_why) {
    std::string why;
    EXPECT_FALSE(zqscand::parse_config(GetParam().text, why));
    EXPECT_EQ(why, GetParam().why);
}

const std::string k_tok = std::string("token = ") + k_token + "\n";
const std::string k_listen = "line 2: listen is ADDRESS:PORT, as 127.0.0.1:8765 or [::1]:8765";

// Six listen values share one message, among them 65536, one past the highest port, and an IPv6
// address without brackets. The two bad tokens fail for different reasons: one has 15 characters,
// one too few, and the other has 17 but contains a plus sign. The first row gets past the listen
// check with port 0, so the missing token is what it reports. Rules about a pair of keys carry no
// line number.
INSTANTIATE_TEST_SUITE_P(
    all, zqscand_web_config_refusal,
    ::testing::Values(
        refusal{"[web]\nlisten = 127.0.0.1:0\n", "[web] needs a token (token or token_file)"},
        refusal{"[web]\nlisten = 8765\n" + k_tok, k_listen},
        refusal{"[web]\nlisten = localhost:8765\n" + k_tok, k_listen},
        refusal{"[web]\nlisten = 127.0.0.1:65536\n" + k_tok, k_listen},
        refusal{"[web]\nlisten = 127.0.0.1:\n" + k_tok, k_listen},
        refusal{"[web]\nlisten = [::1]8765\n" + k_tok, k_listen},
        refusal{"[web]\nlisten = ::1:8765\n" + k_tok, k_listen},
        refusal{"[web]\ntoken = 0123456789abcde\n",
                "line 2: token is 16 to 256 letters, digits, '.', '_', '~' or '-'"},
        refusal{"[web]\ntoken = 0123456789abcdef+\n",
                "line 2: token is 16 to 256 letters, digits, '.', '_', '~' or '-'"},
        refusal{"[web]\n" + k_tok + "token_file = /etc/zq/token\n",
                "[web] takes token or token_file, not both"},
        refusal{"[web]\ntoken_file = token\n", "line 2: token_file is an absolute path"},
        refusal{"[web]\n" + k_tok + "origins = http://a.example/page\n",
                "line 3: origins are values as http://till.example:8080, separated by commas"},
        refusal{"[web]\n" + k_tok + "origins = till.example\n",
                "line 3: origins are values as http://till.example:8080, separated by commas"},
        refusal{"[web]\n" + k_tok + "cert_file = /etc/zq/c.pem\n",
                "[web] needs both cert_file and key_file for TLS, or neither"},
        refusal{"[web]\n" + k_tok + "key_file = k.pem\n", "line 3: key_file is an absolute path"},
        refusal{"[web]\n" + k_tok + "port = 80\n", "line 3: unknown key \"port\" in [web]"},
        refusal{"[web]\n" + k_tok + "[web]\n", "line 3: [web] is given twice"},
        refusal{"[web site]\n", "line 1: unknown section [web site]"}));

}  // namespace
