// SPDX-License-Identifier: MIT
// A strict reader of the JSON that zqscan writes, for its tests: objects, arrays, strings,
// numbers, true, false and null. A string is read into its bytes, with \u00XX taken as the
// byte XX (zqscan writes every byte outside printable ASCII so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::test::json {

// One node of the parsed tree. `type` says which field below holds the content and the rest keep
// their defaults, so a freshly made value is already a JSON null.
struct value {
    enum class kind { null, boolean, number, string, array, object } type = kind::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<value> array;
    std::map<std::string, value> object;

    // The pointer leads into this value's own map and is good while the value lives unchanged.
    // nullptr covers both an absent name and a value that is not an object; a member written as
    // null still gives a pointer.
    const value* member(const std::string& name) const {
        auto it = object.find(name);
        return type == kind::object && it != object.end() ? &it->second : nullptr;
    }
};

// Recursive descent in one pass, with at_ as the next unread byte. The first false ends the whole
// parse, so nothing restores at_ or clears half-filled output, and one reader serves one
// document() call.
class reader {
  public:
    explicit reader(std::string_view text) : s_(text) {}

    // The one value the whole text holds (white space around it allowed), or nullopt.
    std::optional<value> document() {
        value v;
        if (!read_value(v, 0)) return std::nullopt;
        skip_space();
        // Text after the value is refused: in `1 2` the value ends at byte 1, skip_space moves to
        // byte 2, and the size is 3.
        if (at_ != s_.size()) return std::nullopt;
        return v;
    }

  private:
    void skip_space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r'))
            ++at_;
    }
    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off `tru` compares unequal. What follows
        // the word is not looked at: the x of `truex` fails in the caller, which wants a comma, a
        // closing bracket or the end.
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool read_string(std::string& out) {
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        ++at_;
        while (at_ < s_.size()) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and fail
            // the control-byte test.
            const auto c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // control bytes must be escaped
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    if (at_ + 4 > s_.size()) return false;
                    int code = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int d = hex(s_[at_++]);
                        if (d < 0) return false;
                        code = code * 16 + d;
                    }
                    if (code > 0xFF) return false;  // zqscan writes bytes only
                    out += static_cast<char>(code);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    // Gathers a run of number characters and leaves the judgement to std::stod, which must use all
    // of it: in `1.2.3` it stops after three of five characters, and a lone `-` or `1e999` makes
    // it throw.
    bool read_number(double& out) {
        const size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        while (at_ < s_.size() && ((s_[at_] >= '0' && s_[at_] <= '9') || s_[at_] == '.' ||
                                   s_[at_] == 'e' || s_[at_] == 'E' || s_[at_] == '+'))
            ++at_;
        if (at_ == start) return false;
        const std::string text(s_.substr(start, at_ - start));
        size_t used = 0;
        try {
            out = std::stod(text, &used);
        } catch (...) {
            return false;
        }
        return used == text.size();
    }
    bool read_value(value& v, int depth) {
        // Bounds the recursion: the outermost value has depth 0, so 33 nested arrays are read and
        // a 34th is refused.
        if (depth > 32) return false;
        skip_space();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') {
            v.type = value::kind::object;
            ++at_;
            skip_space();
            // An empty object is accepted here alone. After a comma the loop insists on a name, so
            // `{"a":1,}` fails.
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            for (;;) {
                skip_space();
                std::string name;
                if (!read_string(name)) return false;
                skip_space();
                if (at_ >= s_.size() || s_[at_++] != ':') return false;
                value member;
                if (!read_value(member, depth + 1)) return false;
                // emplace inserts nothing when the name is already there, which refuses a document
                // with a repeated name.
                if (!v.object.emplace(name, std::move(member)).second) return false;
                skip_space();
                if (at_ >= s_.size()) return false;
                if (s_[at_] == '}') return ++at_, true;
                if (s_[at_++] != ',') return false;
            }
        }
        if (c == '[') {
            v.type = value::kind::array;
            ++at_;
            skip_space();
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            for (;;) {
                value item;
                if (!read_value(item, depth + 1)) return false;
                v.array.push_back(std::move(item));
                skip_space();
                if (at_ >= s_.size()) return false;
                if (s_[at_] == ']') return ++at_, true;
                if (s_[at_++] != ',') return false;
            }
        }
        if (c == '"') {
            v.type = value::kind::string;
            return read_string(v.string);
        }
        if (literal("true")) {
            v.type = value::kind::boolean;
            v.boolean = true;
            return true;
        }
        if (literal("false")) {
            v.type = value::kind::boolean;
            return true;
        }
        // Sets nothing, and so depends on callers passing a freshly made value.
        if (literal("null")) return true;
        v.type = value::kind::number;
        return read_number(v.number);
    }

    std::string_view s_;
    size_t at_ = 0;
};

// The reader only views `text`, but the result owns its strings and may outlive it.
inline std::optional<value> parse(std::string_view text) {
    return reader(text).document();
}

}  // namespace zq::test::json
