// SPDX-License-Identifier: MIT
// Reading what sysfs publishes: one attribute file's text, and the four hex digits of a
// USB ID. Shared by the hidraw and serial port lists.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace zq::sysfs {

inline constexpr size_t k_max_attribute = 4096;  // a sysfs attribute is at most one page

// The text of the regular file at `path`, without its trailing white space; nothing when
// there is none. Not a link in the last step, and no wait on a FIFO: only a plain file is
// read. Throws std::bad_alloc.
inline std::optional<std::string> read_attribute(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text(k_max_attribute, '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    text.resize(have);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                             text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Four hex digits, as idVendor and idProduct hold them.
inline std::optional<uint16_t> hex_id(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    uint16_t value = 0;
    for (const char c : *text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
}

}  // namespace zq::sysfs
