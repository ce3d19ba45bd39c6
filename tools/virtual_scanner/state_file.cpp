// SPDX-License-Identifier: MIT
// Reading and writing the virtual scanner's saved settings file.
#include "state_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zq::vs {

namespace {

// Turns the scanner's settings into lines of text and back. Reading parses into a local copy and
// hands it over only when the whole file has passed, so one bad line rejects the file. Writing
// builds the text in memory, stores it in a temporary file and renames that over the target. The
// parsers take hex digits in either case, while the writer uses upper case.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly four digits keep the value within 16 bits: 1A2b gives 0x1A2B, which is 6699. On failure
// id is left as it was.
bool parse_id(const std::string& text, uint16_t& id) {
    if (text.size() != 4) return false;
    unsigned value = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    id = static_cast<uint16_t>(value);
    return true;
}

bool parse_decimal(const std::string& text, uint32_t& value) {
    // 4294967295 has ten digits, and even 9999999999 fits in 64 bits, so the sum cannot overflow
    // before the range check.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Decodes pairs, so 0AFF gives 10 and 255. A failure part way leaves the earlier bytes in out, so
// callers must use it only on success.
bool parse_hex_bytes(const std::string& text, bytes& out) {
    out.clear();
    if (text == "-") return true;
    if (text.empty() || text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

bool read_state_file(const std::string& path, settings& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        // Only a missing file counts as empty settings; another failure to open, such as denied
        // permission, is reported.
        if (errno == ENOENT) {
            out = settings{};
            return true;
        }
        error = path + ": " + std::strerror(errno);
        return false;
    }
    settings read;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Without a # find() returns npos, and substr() then takes the whole line.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string kind, id_text, value_text, extra;
        // Blank and comment-only lines are skipped but still counted, so the line number in an
        // error matches the file.
        if (!(fields >> kind)) continue;
        uint16_t id = 0;
        bool good = static_cast<bool>(fields >> id_text >> value_text) && !(fields >> extra) &&
                    parse_id(id_text, id);
        if (good && kind == "numeric") {
            uint32_t value = 0;
            good = parse_decimal(value_text, value);
            // An ID that appears twice keeps the value of its last line.
            if (good) read.numeric[id] = value;
        } else if (good && kind == "data") {
            bytes value;
            good = parse_hex_bytes(value_text, value);
            if (good) read.data[id] = std::move(value);
        } else {
            good = false;
        }
        if (!good) {
            error = path + ":" + std::to_string(number) + ": not a setting: " + line;
            return false;
        }
    }
    // getline() ends the loop at end of file and on a read error alike; bad() tells them apart.
    if (in.bad()) {
        error = path + ": read error";
        return false;
    }
    out = std::move(read);
    return true;
}

bool write_state_file(const std::string& path, const settings& s, std::string& error) {
    std::ostringstream text;
    text << "# zq virtual scanner: settings saved with save flag 1\n";
    char line[32];
    for (const auto& [id, value] : s.numeric) {
        std::snprintf(line, sizeof line, "numeric %04X %u\n", id, value);
        text << line;
    }
    for (const auto& [id, value] : s.data) {
        std::snprintf(line, sizeof line, "data %04X ", id);
        text << line;
        // The dash keeps the third field present, as the reader rejects a line with only two.
        if (value.empty()) text << '-';
        for (uint8_t b : value) {
            std::snprintf(line, sizeof line, "%02X", b);
            text << line;
        }
        text << '\n';
    }
    // Kept in the target's directory because rename() cannot cross file systems; the process ID
    // keeps two processes from sharing the name.
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text.str();
        // Pushes buffered text out now, so that a full disk shows in the stream state before the
        // rename replaces the old file.
        out.flush();
        if (!out) {
            // The message is built before remove(), which may change errno.
            error = temp + ": " + std::strerror(errno);
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace zq::vs
