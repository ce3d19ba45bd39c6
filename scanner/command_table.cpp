// SPDX-License-Identifier: MIT
// The command table of device handles and the plans it makes.
#include "scanner/command_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/zq_debug.h"
#include "include/zq_protocol.h"

namespace zq::table {
namespace {

constexpr uint32_t k_payload_area = 128;  // every command builds its payload in this much
// Three bytes less than the payload area, because every SET payload starts with the three-byte
// parameter key. It bounds the pass-through data and the prefix / suffix text alike.
constexpr uint32_t k_raw_max_data = k_payload_area - 3;
constexpr uint32_t k_value_area = 128;      // the most value bytes a named get keeps
constexpr uint32_t k_raw_value_area = 512;  // the most the pass-through get keeps

// What a command does with its request, by shape.
enum class shape : uint8_t {
    action,          // a frame type, no payload, ACK
    set_number,      // SET of `key`, `width` value bytes, range checked by `check`
    get_number,      // GET of `key`
    set_affix_flag,  // SET of a prefix / suffix on-off, by the profile's rule
    set_affix_text,  // SET of a prefix / suffix text, by the profile's length rule
    get_bytes,       // GET of a data parameter
    once_scan_time,  // SET, one byte for 0 and two for every other time
    heartbeat_type,  // SET, then the profile's follow-up frame
    heartbeat_time,  // SET of four bytes up to the profile's limit
    reset,           // the profile's reset payload
    scan_sw,         // the profile's switch payloads
    setcode_sw,
    play_beep,  // one byte
    raw_set,
    raw_get,
};

// One row of the table. `how` picks the case in build, which reads only the fields that case needs
// and ignores the rest.
struct entry {
    int32_t command;
    const char* name;
    shape how;
    // The two switch shapes, scan_sw and setcode_sw, send this type as well.
    uint8_t type;  // frame type of an action
    param::key key;
    uint32_t width;    // set_number: value bytes
    int64_t max;       // set_number: largest value accepted (below 0: any the type holds)
    // For get_bytes this is also the longest buffer length accepted. 0 turns the range check in
    // build off.
    int64_t type_max;  // the largest value the blocking call's argument type holds
};

constexpr int64_t k_u8 = 0xFF;
constexpr int64_t k_u16 = 0xFFFF;
constexpr int64_t k_u32 = 0xFFFFFFFF;
// Besides being a limit, this value marks a signed argument: build then accepts values down to
// INT32_MIN, and for other limits nothing below 0.
constexpr int64_t k_i32 = 0x7FFFFFFF;

// The parameter keys as scanner/commands.def names them; `none` for a command without one.
namespace keys {
using namespace param;
constexpr key none{};
}  // namespace keys

// The one list of a handle's commands.
constexpr entry k_table[] = {
#define ZQ_COMMAND(cmd, name, lib, form, how, type, key, width, max, type_max, ...) \
    {ZQD_CMD_##cmd, #name, shape::how, type, keys::key, width, max, type_max},
#include "scanner/commands.def"
#undef ZQ_COMMAND
};

// Whether `name` is `enumerator` in lower case (zqd_command_name's text for ZQD_CMD_<ENUM>).
constexpr bool lower_case_of(const char* name, const char* enumerator) {
    // Runs until both strings have ended, so a name that is only a prefix fails: "ab" against
    // "ABC" compares the terminator with 'c' and returns before either pointer passes its end.
    for (; *name != '\0' || *enumerator != '\0'; ++name, ++enumerator) {
        const char upper = *enumerator;
        const char lower =
            upper >= 'A' && upper <= 'Z' ? static_cast<char>(upper - 'A' + 'a') : upper;
        if (*name != lower) return false;
    }
    return true;
}
// The list is expanded a second time, now into one compile-time check per command, so a misspelt
// name stops the build.
#define ZQ_COMMAND(cmd, name, ...)            \
    static_assert(lower_case_of(#name, #cmd), \
                  "a command's name is its enumerator in lower case: ZQD_CMD_" #cmd ", " #name);
#include "scanner/commands.def"
#undef ZQ_COMMAND

// Command numbers start at 1, so the count enumerator is one more than the number of rows.
static_assert(std::size(k_table) == ZQD_CMD_COUNT_ - 1, "every command is in the table");
// Row i must hold command i + 1, since find indexes the table by number instead of searching it.
constexpr bool in_order() {
    for (size_t i = 0; i < std::size(k_table); ++i)
        if (k_table[i].command != static_cast<int32_t>(i + 1)) return false;
    return true;
}
static_assert(in_order(), "the table is in the order of the command numbers");

const entry* find(int32_t command) {
    // The bounds check comes before the index: 0, which a zeroed request carries, and negative
    // numbers would otherwise reach outside the table.
    if (command < 1 || command >= ZQD_CMD_COUNT_) return nullptr;
    return &k_table[command - 1];
}

// Logs why an argument is refused and returns -1 with errno set, so that a case in build can
// return its result directly. The text is formatted only when events are logged, and is cut to fit
// 160 bytes. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) int32_t refuse(const char* name, const char* format, ...) {
    if (debug::enabled(debug::k_events)) {
        char why[160] = {};
        va_list args;
        va_start(args, format);
        std::vsnprintf(why, sizeof why, format, args);
        va_end(args);
        debug::print(debug::k_events, "%s: argument refused (EINVAL): %s", name, why);
    }
    // Set after the logging, which could itself change errno.
    errno = EINVAL;
    return -1;
}

// The log tells only whether a pointer was null, not its address.
const char* given(const void* p) {
    return p != nullptr ? "given" : "null";
}

uint8_t save_flag(uint8_t save) {
    return save != 0 ? 1 : 0;
}

// Builds a SET that waits for an ACK: the key, then the low `width` bytes of the value, most
// significant first. Value 0x012C with width 2 is shifted by 8 and then by 0, giving 01 2C.
// `width` may be at most 8, or the shift would exceed the 64-bit value.
frame set_of(const param::key& key, uint64_t value, uint32_t width, uint8_t save) {
    frame f{SC_CMD_SET, save_flag(save), {key.begin(), key.end()}, answer::ack};
    for (uint32_t i = 0; i < width; ++i)
        f.payload.push_back(static_cast<uint8_t>(value >> (8 * (width - 1 - i))));
    return f;
}

// The payload is the key alone. The same key must go into the plan, because finish compares the
// reply with it.
frame get_of(const param::key& key) {
    return frame{SC_CMD_GET, 0, {key.begin(), key.end()}, answer::value};
}

}  // namespace

const char* name_of(int32_t command) {
    const entry* e = find(command);
    return e != nullptr ? e->name : nullptr;
}

// Finds the row, checks the number argument against its type, then lets the row's shape check the
// rest and add the frames. Each case refuses before it adds a frame, so a refused plan has none;
// for an unknown command `out` is left untouched.
int32_t build(const scanner_profile& profile, const zqd_request& r, plan& out) {
    const entry* e = find(r.command);
    if (e == nullptr) {
        debug::print(debug::k_events, "zqd_submit: argument refused (EINVAL): command %d",
                     r.command);
        errno = EINVAL;
        return -1;
    }
    out = plan{};
    out.command = e->command;
    out.name = e->name;
    const char* name = e->name;
    // An argument the blocking call's type could not carry is refused, not cut.
    if (e->type_max > 0 &&
        (r.value < (e->type_max == k_i32 ? INT32_MIN : 0) || r.value > e->type_max)) {
        // With a type_max of 255, both 256 and -1 end here.
        return refuse(name, "value %lld out of range", static_cast<long long>(r.value));
    }
    const uint64_t v = static_cast<uint64_t>(r.value);
    switch (e->how) {
        case shape::action:
            out.frames.push_back(frame{e->type, 0, {}, answer::ack});
            return 0;
        case shape::set_number:
            // Compared as signed 64-bit numbers, so a negative `max` skips the check.
            if (e->max >= 0 && r.value > e->max) {
                // The limit also selects the wording of the log: a row with a limit other than 100
                // gets the text that names 0, 1 or 2.
                if (e->max == 100) return refuse(name, "volume %u above 100", unsigned(v));
                return refuse(name, "%s %u (0, 1 or 2)",
                              e->command == ZQD_CMD_SET_HEARTBEAT_TYPE ? "type" : "state",
                              unsigned(v));
            }
            out.frames.push_back(set_of(e->key, static_cast<uint8_t>(v), e->width, r.save));
            return 0;
        case shape::get_number:
            out.frames.push_back(get_of(e->key));
            out.kind = result_kind::number;
            out.key = e->key;
            return 0;
        case shape::set_affix_flag: {
            // The profile translates the flag: its result, not the argument, is the byte sent, and
            // a negative one refuses the argument.
            const int value = profile.affix_enable_value(static_cast<uint8_t>(v));
            if (value < 0) return refuse(name, "enable %u", unsigned(v));
            out.frames.push_back(set_of(e->key, static_cast<uint32_t>(value), 1, r.save));
            return 0;
        }
        case shape::set_affix_text: {
            if (r.data == nullptr || r.length == 0 || r.length > k_u8)
                return refuse(name, "data %s, length %u", given(r.data), r.length);
            // The profile decides how many bytes go out. That count, not r.length, is what is read
            // from r.data below, so the caller's data must hold as many.
            const int sent = profile.affix_data_len(r.length);
            if (sent < 0 || static_cast<uint32_t>(sent) > k_raw_max_data)
                return refuse(name, "length %u too long", r.length);
            frame f{SC_CMD_SET, save_flag(r.save), {e->key.begin(), e->key.end()}, answer::ack};
            f.payload.insert(f.payload.end(), r.data, r.data + sent);
            out.frames.push_back(std::move(f));
            return 0;
        }
        case shape::get_bytes: {
            const uint32_t max_len = static_cast<uint32_t>(e->type_max);
            if (r.length == 0 || r.length > max_len)
                return refuse(name, "buffer given, length %u", r.length);
            out.frames.push_back(get_of(e->key));
            out.kind = result_kind::bytes;
            out.key = e->key;
            // A longer buffer is accepted but filled only up to the cap: a length of 200 gives
            // 128.
            out.want = std::min(r.length, k_value_area);
            return 0;
        }
        case shape::once_scan_time:
            // 0 is sent as 00, and 300 as 01 2C.
            out.frames.push_back(set_of(e->key, v, v == 0 ? 1 : 2, r.save));
            return 0;
        case shape::heartbeat_type: {
            if (v > 2) return refuse(name, "type %u (0, 1 or 2)", unsigned(v));
            frame first = set_of(e->key, v, 1, r.save);
            // Copied before `first` is moved into the plan; it repeats the key and value under the
            // profile's own frame type.
            frame follow = first;
            follow.type = profile.heartbeat_followup_type;
            follow.save = profile.heartbeat_followup_keeps_save ? first.save : 0;
            follow.awaited = answer::none;
            // The order matters: the frame that is answered must be frames[0], and the follow-up
            // waits for nothing.
            out.frames.push_back(std::move(first));
            out.frames.push_back(std::move(follow));
            return 0;
        }
        case shape::heartbeat_time:
            if (v > profile.heartbeat_time_max)
                return refuse(name, "time %u above %u", unsigned(v), profile.heartbeat_time_max);
            // A time of 60 is sent as 00 00 00 3C.
            out.frames.push_back(set_of(e->key, v, 4, r.save));
            return 0;
        case shape::reset: {
            const auto payload = profile.reset_payload;
            out.frames.push_back(
                frame{SC_CMD_RESET, 0, {payload.begin(), payload.end()}, answer::ack});
            return 0;
        }
        case shape::scan_sw:
        case shape::setcode_sw: {
            uint8_t byte = 0;
            const auto rule =
                e->how == shape::scan_sw ? profile.scan_sw_payload : profile.setcode_sw_payload;
            // The rule returns the payload length and writes the byte through the pointer. A
            // negative length refuses the argument, 1 sends the byte, and 0 leaves the payload
            // empty.
            const int length = rule(static_cast<uint8_t>(v), &byte);
            if (length < 0) return refuse(name, "enable %u", unsigned(v));
            // Only setcode_sw passes the caller's save flag on. The zero is typed uint8_t because
            // a plain 0 would make the conditional an int, which the braces refuse to narrow.
            frame f{e->type,
                    e->how == shape::setcode_sw ? save_flag(r.save) : uint8_t{0},
                    {},
                    answer::ack};
            if (length == 1) f.payload.push_back(byte);
            out.frames.push_back(std::move(f));
            return 0;
        }
        case shape::play_beep:
            out.frames.push_back(
                frame{SC_CMD_PLAY_BEEP, 0, {static_cast<uint8_t>(r.value)}, answer::ack});
            return 0;
        case shape::raw_set: {
            if (r.data == nullptr || r.length == 0)
                return refuse(name, "param_id given, data %s, length %u", given(r.data), r.length);
            // The caller gives two id bytes; the class that completes the key is derived from the
            // first, and a negative class means the parameter cannot be set.
            const int cls = param::class_for_set(r.param_id[0]);
            if (cls < 0) return refuse(name, "parameter %02X %02X", r.param_id[0], r.param_id[1]);
            frame f{SC_CMD_SET,
                    save_flag(r.save),
                    {static_cast<uint8_t>(cls), r.param_id[0], r.param_id[1]},
                    r.wait_ack != 0 ? answer::ack : answer::none};
            // Longer data is cut, not refused: of 200 bytes the first 125 are sent.
            const uint32_t taken = std::min<uint32_t>(r.length, k_raw_max_data);
            f.payload.insert(f.payload.end(), r.data, r.data + taken);
            out.frames.push_back(std::move(f));
            return 0;
        }
        case shape::raw_get: {
            if (r.length == 0)
                return refuse(name, "param_id given, buffer given, length %u", r.length);
            const uint8_t cls = param::class_for_get(r.param_id[0]);
            // finish always produces four bytes for a numeric parameter, so a smaller buffer is
            // refused before anything is sent.
            if (cls == param::k_class_numeric && r.length < 4)
                return refuse(name, "length %u below 4 for numeric parameter %02X %02X", r.length,
                              r.param_id[0], r.param_id[1]);
            out.key = param::key{cls, r.param_id[0], r.param_id[1]};
            out.frames.push_back(get_of(out.key));
            if (cls == param::k_class_numeric) {
                // `want` stays 0 here, as finish does not use it for this kind.
                out.kind = result_kind::raw_number;
            } else {
                out.kind = result_kind::bytes;
                out.want = std::min<uint32_t>(r.length, k_raw_value_area);
            }
            return 0;
        }
    }
    // Every shape returns from its case, so only a value outside the enumeration gets here.
    errno = EINVAL;
    return -1;
}

int32_t finish(const plan& p, const uint8_t* reply, uint32_t length, std::vector<uint8_t>& bytes,
               int32_t& result) {
    constexpr uint32_t k_key_len = 3;
    result = 0;
    // Returns before `reply` is touched, since an ACK brings no payload.
    if (p.kind == result_kind::status) return 0;
    // The reply repeats the key asked for and carries at least one value byte.
    if (length <= k_key_len || std::memcmp(reply, p.key.data(), k_key_len) != 0) {
        errno = EBADMSG;
        return -1;
    }
    const uint8_t* value = reply + k_key_len;
    const uint32_t n = length - k_key_len;
    uint32_t number = 0;
    // Takes at most the first four value bytes, most significant first: 01 2C becomes 300.
    for (uint32_t i = 0; i < std::min<uint32_t>(n, 4); ++i) number = (number << 8) | value[i];
    switch (p.kind) {
        case result_kind::number:
            // FF FF FF FF becomes -1, a valid result, so failure is told by the return value
            // alone.
            result = static_cast<int32_t>(number);
            return 0;
        case result_kind::raw_number:
            bytes.resize(4);
            // Turns the order round and pads to four bytes: a reply value of 01 2C is handed over
            // as 2C 01 00 00.
            for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = uint8_t(number >> (8 * i));
            result = 4;
            return 0;
        case result_kind::bytes: {
            // The shorter of the two counts: 4 value bytes with a `want` of 10 give 4.
            const uint32_t copied = std::min(n, p.want);
            bytes.assign(value, value + copied);
            result = static_cast<int32_t>(copied);
            return 0;
        }
        // Already returned above; the case is here so that the switch names every kind.
        case result_kind::status:
            break;
    }
    return 0;
}

}  // namespace zq::table
