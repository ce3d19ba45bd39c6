// SPDX-License-Identifier: MIT
// Every command of the API on one scanner: decoding, named settings, information, actions,
// pass-through.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/zq_debug.h"
#include "include/zq_protocol.h"
#include "scanner/zq_commands.h"
#include "scanner/zq_param_keys.h"

namespace zq {
namespace {

// Turns API calls on a scanner into protocol frames and turns the answers back into numbers or
// bytes. A command first registers its name for the log, then checks its arguments and goes
// through scanner_ref, which fails it when there is no run. Settings travel as a three-byte key
// followed by the value: SET waits for an acknowledgement, GET for a reply carrying the value. The
// helpers at the top do the packing and unpacking, while the scanner's profile supplies limits,
// mappings and payloads that differ between libraries. Nothing is kept here between calls.
constexpr uint32_t k_payload_area = 128;    // every command builds its payload in this much
// A longer value is cut to this size, because the core copies no more than the area it is given.
constexpr uint32_t k_value_area = 128;      // value area of the named gets
constexpr uint32_t k_raw_value_area = 512;  // value area of the pass-through get
// 128 - 3 = 125: the key takes the first three payload bytes, so this is the most data one SET can
// carry.
constexpr uint32_t k_raw_max_data = k_payload_area - 3;

// Refuses an argument (EINVAL); the log names the command and says which and why.
__attribute__((format(printf, 1, 2))) int32_t refuse_argument(const char* format, ...) {
    // The text is formatted only when event logging is on; vsnprintf cuts it to 159 characters and
    // its terminating 0.
    if (debug::enabled(debug::k_events)) {
        char why[160] = {};
        va_list args;
        va_start(args, format);
        std::vsnprintf(why, sizeof why, format, args);
        va_end(args);
        debug::print(debug::k_events, "%s: argument refused (EINVAL): %s", debug::current_command(),
                     why);
    }
    // Refusing comes after the logging, so nothing the logging does to errno can replace EINVAL.
    return refuse(EINVAL);
}

// Lets the log say whether a pointer was passed without printing its address or reading through
// it.
const char* given(const void* p) {
    return p != nullptr ? "given" : "null";
}

// Any nonzero save counts as yes: 5 goes out as 1.
uint8_t save_flag(uint8_t save) {
    return save != 0 ? 1 : 0;
}

// A numeric value reads most significant byte first from at most four value bytes; a
// shorter value is the number its bytes spell.
uint32_t numeric_value(const uint8_t* value, int32_t length) {
    // Example: the bytes 01 2C give 0x01, then 0x012C = 300. No bytes give 0, and bytes after the
    // fourth are ignored.
    uint32_t v = 0;
    for (int32_t i = 0; i < std::min<int32_t>(length, 4); ++i) v = (v << 8) | value[i];
    return v;
}

// SET of a numeric parameter with `width` value bytes, most significant first.
int32_t set_numeric(scanner_ref& s, const param::key& key, uint32_t value, uint32_t width,
                    uint8_t save) {
    // Callers pass a width of 1, 2 or 4. The value is not checked against it: bits above the width
    // are dropped, so range checks belong in the caller.
    uint8_t payload[k_payload_area] = {};
    std::copy(key.begin(), key.end(), payload);
    // Example with width 2 and value 300 (0x012C): i = 0 shifts by 8 and stores 01, i = 1 shifts
    // by 0 and stores 2C.
    for (uint32_t i = 0; i < width; ++i)
        payload[3 + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    return s.command_with_ack(SC_CMD_SET, save_flag(save), payload, 3 + width);
}

int32_t get_numeric(scanner_ref& s, const param::key& key) {
    uint8_t value[k_value_area] = {};
    const int32_t n = s.command_get_param(key.data(), value, sizeof value);
    // errno is left as the failed exchange set it, so the caller can still read the reason.
    if (n < 0) return -1;
    return static_cast<int32_t>(numeric_value(value, n));
}

// Has no checks of its own: data must be readable for length bytes, and length must not exceed
// k_raw_max_data or the copy runs past the payload. set_affix_text makes sure of the upper limit
// before calling.
int32_t set_data(scanner_ref& s, const param::key& key, const uint8_t* data, uint32_t length,
                 uint8_t save) {
    uint8_t payload[k_payload_area] = {};
    std::copy(key.begin(), key.end(), payload);
    std::memcpy(payload + 3, data, length);
    return s.command_with_ack(SC_CMD_SET, save_flag(save), payload, 3 + length);
}

// Reads a data parameter into the caller's buffer, at most `length` bytes.
int32_t get_data(scanner_ref& s, const param::key& key, uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0)
        return refuse_argument("buffer %s, length %u", given(buffer), length);
    // The value lands in a local area first, so a failed get leaves the caller's buffer untouched.
    uint8_t value[k_value_area] = {};
    const int32_t n = s.command_get_param(key.data(), value, sizeof value);
    if (n < 0) return -1;
    // The result is the number of bytes copied, not the full size of the value: a 10-byte value
    // read with length 4 returns 4. No terminating 0 is added.
    const uint32_t copied = std::min(static_cast<uint32_t>(n), length);
    std::memcpy(buffer, value, copied);
    return static_cast<int32_t>(copied);
}

int32_t set_affix_enable(scanner_ref& s, const param::key& key, uint8_t enable, uint8_t save) {
    // The byte sent for an enable argument is the profile's choice; a negative answer means this
    // library does not accept that argument.
    const int value = s.profile().affix_enable_value(enable);
    if (value < 0) return refuse_argument("enable %u", enable);
    return set_numeric(s, key, static_cast<uint32_t>(value), 1, save);
}

int32_t set_affix_text(scanner_ref& s, const param::key& key, const uint8_t* data, uint8_t length,
                       uint8_t save) {
    if (data == nullptr || length == 0)
        return refuse_argument("data %s, length %u", given(data), length);
    // The profile decides how many bytes go out for a given length, or refuses with a negative
    // number. The second test keeps the result within 125, which set_data relies on.
    const int sent = s.profile().affix_data_len(length);
    if (sent < 0 || static_cast<uint32_t>(sent) > k_raw_max_data)
        return refuse_argument("length %u too long", length);
    return set_data(s, key, data, static_cast<uint32_t>(sent), save);
}

int32_t set_heartbeat_time(scanner_ref& s, const param::key& key, uint32_t time, uint8_t save) {
    // The limit comes from the profile and is itself allowed. The time goes out as four bytes
    // whatever its size: 60000 is sent as 00 00 EA 60.
    if (time > s.profile().heartbeat_time_max)
        return refuse_argument("time %u above %u", time, s.profile().heartbeat_time_max);
    return set_numeric(s, key, time, 4, save);
}

int32_t switch_command(scanner_ref& s, uint8_t cmd_type, int (*payload_of)(uint8_t, uint8_t*),
                       uint8_t enable, uint8_t save) {
    // payload_of fills this array and returns how many bytes to send, negative to refuse. There is
    // room for one byte, so no profile function used here may write more.
    uint8_t payload[1] = {};
    const int length = payload_of(enable, payload);
    if (length < 0) return refuse_argument("enable %u", enable);
    return s.command_with_ack(cmd_type, save_flag(save), payload, static_cast<uint32_t>(length));
}

}  // namespace

namespace commands {

// ---- decoding --------------------------------------------------------------------------

int32_t decode_start(scanner_ref& s) {
    // Needs to be a named object: a temporary would be destroyed at the end of this statement,
    // before the command runs. Both refuse_argument and the core's failure log ask for the current
    // command's name.
    const debug::command_name named("decode_start");
    // A null payload is accepted because the length is 0; the frame consists of its type and flag
    // alone.
    return s.command_with_ack(SC_CMD_DECODE_START, 0, nullptr, 0);
}
int32_t decode_stop(scanner_ref& s) {
    const debug::command_name named("decode_stop");
    return s.command_with_ack(SC_CMD_DECODE_STOP, 0, nullptr, 0);
}
int32_t no_time_decode_start(scanner_ref& s) {
    const debug::command_name named("no_time_decode_start");
    return s.command_with_ack(SC_CMD_NO_TIME_DECODE_START, 0, nullptr, 0);
}

// ---- named settings ----------------------------------------------------------------------

int32_t set_trigger_mode(scanner_ref& s, int32_t mode, uint8_t save) {
    const debug::command_name named("set_trigger_mode");
    // Only the low byte of mode is sent, so 257 goes out as 1.
    return set_numeric(s, param::trigger_mode, static_cast<uint8_t>(mode), 1, save);
}
int32_t get_trigger_mode(scanner_ref& s) {
    const debug::command_name named("get_trigger_mode");
    return get_numeric(s, param::trigger_mode);
}

int32_t set_light_state(scanner_ref& s, uint32_t state, uint8_t save) {
    const debug::command_name named("set_light_state");
    // state is unsigned, so a negative number converted by a caller becomes a large one and is
    // refused by the same test.
    if (state > 2) return refuse_argument("state %u (0, 1 or 2)", state);
    return set_numeric(s, param::light_state, state, 1, save);
}
int32_t get_light_state(scanner_ref& s) {
    const debug::command_name named("get_light_state");
    return get_numeric(s, param::light_state);
}

int32_t set_focus_state(scanner_ref& s, uint32_t state, uint8_t save) {
    const debug::command_name named("set_focus_state");
    if (state > 2) return refuse_argument("state %u (0, 1 or 2)", state);
    return set_numeric(s, param::focus_state, state, 1, save);
}
int32_t get_focus_state(scanner_ref& s) {
    const debug::command_name named("get_focus_state");
    return get_numeric(s, param::focus_state);
}

int32_t set_en_prefix(scanner_ref& s, uint8_t enable, uint8_t save) {
    const debug::command_name named("set_en_prefix");
    return set_affix_enable(s, param::prefix_enable, enable, save);
}
int32_t get_en_prefix(scanner_ref& s) {
    const debug::command_name named("get_en_prefix");
    // Returns the number the scanner holds, not mapped back through the profile; it need not equal
    // the enable given to set_en_prefix.
    return get_numeric(s, param::prefix_enable);
}
int32_t set_en_suffix(scanner_ref& s, uint8_t enable, uint8_t save) {
    const debug::command_name named("set_en_suffix");
    return set_affix_enable(s, param::suffix_enable, enable, save);
}
int32_t get_en_suffix(scanner_ref& s) {
    const debug::command_name named("get_en_suffix");
    return get_numeric(s, param::suffix_enable);
}

int32_t set_prefix(scanner_ref& s, uint8_t* data, uint8_t length, uint8_t save) {
    const debug::command_name named("set_prefix");
    return set_affix_text(s, param::prefix_text, data, length, save);
}
int32_t set_suffix(scanner_ref& s, uint8_t* data, uint8_t length, uint8_t save) {
    const debug::command_name named("set_suffix");
    return set_affix_text(s, param::suffix_text, data, length, save);
}
int32_t get_prefix(scanner_ref& s, uint8_t* buffer, uint8_t length) {
    const debug::command_name named("get_prefix");
    // At most 128 bytes can come back even for a larger length, as get_data reads through
    // k_value_area.
    return get_data(s, param::prefix_text, buffer, length);
}
int32_t get_suffix(scanner_ref& s, uint8_t* buffer, uint8_t length) {
    const debug::command_name named("get_suffix");
    return get_data(s, param::suffix_text, buffer, length);
}

int32_t set_once_scan_time(scanner_ref& s, uint16_t time, uint8_t save) {
    const debug::command_name named("set_once_scan_time");
    // 0 goes out as one byte, every other time as two.
    return set_numeric(s, param::once_scan_time, time, time == 0 ? 1 : 2, save);
}
int32_t get_once_scan_time(scanner_ref& s) {
    const debug::command_name named("get_once_scan_time");
    return get_numeric(s, param::once_scan_time);
}

int32_t set_beep_volume(scanner_ref& s, uint8_t volume, uint8_t save) {
    const debug::command_name named("set_beep_volume");
    if (volume > 100) return refuse_argument("volume %u above 100", volume);
    return set_numeric(s, param::beep_volume, volume, 1, save);
}
int32_t get_beep_volume(scanner_ref& s) {
    const debug::command_name named("get_beep_volume");
    return get_numeric(s, param::beep_volume);
}

int32_t set_heartbeat_type(scanner_ref& s, uint32_t type, uint8_t save) {
    const debug::command_name named("set_heartbeat_type");
    if (type > 2) return refuse_argument("type %u (0, 1 or 2)", type);
    // Built here rather than by set_numeric because the same four bytes are sent twice, in two
    // frames of different handling.
    const uint8_t payload[4] = {param::heartbeat_type[0], param::heartbeat_type[1],
                                param::heartbeat_type[2], static_cast<uint8_t>(type)};
    const uint8_t flag = save_flag(save);
    // Keeps other threads' commands from being served between the two frames. The channel counts
    // repeated locks by its holder, so the sends below can lock it again on this thread. Without a
    // run this is null and the first command fails.
    const auto lock = s.hold_channel();
    // The follow-up goes out only after the scanner has acknowledged the setting.
    if (s.command_with_ack(SC_CMD_SET, flag, payload, sizeof payload) != 0) return -1;
    // The follow-up's answer is not waited for (the exchange still expects it, so it is
    // never taken for a later command's); whether it could be queued does not change the
    // result.
    const auto& lib = s.profile();
    // The profile names the follow-up's frame type and says whether it carries the caller's save
    // flag or 0.
    s.send_no_wait(lib.heartbeat_followup_type, lib.heartbeat_followup_keeps_save ? flag : 0,
                   payload, sizeof payload);
    return 0;
}
int32_t get_heartbeat_type(scanner_ref& s) {
    const debug::command_name named("get_heartbeat_type");
    return get_numeric(s, param::heartbeat_type);
}

int32_t set_heartbeat_gap_time(scanner_ref& s, uint32_t time, uint8_t save) {
    const debug::command_name named("set_heartbeat_gap_time");
    // Shares its upper limit with set_heartbeat_wait_ack_time: both go through set_heartbeat_time.
    return set_heartbeat_time(s, param::heartbeat_gap_time, time, save);
}
int32_t get_heartbeat_gap_time(scanner_ref& s) {
    const debug::command_name named("get_heartbeat_gap_time");
    return get_numeric(s, param::heartbeat_gap_time);
}
int32_t set_heartbeat_wait_ack_time(scanner_ref& s, uint32_t time, uint8_t save) {
    const debug::command_name named("set_heartbeat_wait_ack_time");
    return set_heartbeat_time(s, param::heartbeat_wait_ack_time, time, save);
}
int32_t get_heartbeat_wait_ack_time(scanner_ref& s) {
    const debug::command_name named("get_heartbeat_wait_ack_time");
    return get_numeric(s, param::heartbeat_wait_ack_time);
}

// ---- information, actions, pass-through -------------------------------------------------

int32_t get_version(scanner_ref& s, char* buffer, uint8_t length) {
    const debug::command_name named("get_version");
    if (buffer == nullptr || length == 0)
        return refuse_argument("buffer %s, length %u", given(buffer), length);
    // Handled apart because the size given to snprintf below would be 0, and it would then write
    // nothing, not even the terminating 0.
    if (length == 1) {
        buffer[0] = '\0';
        return 0;
    }
    // The version comes from the profile, so no frame is sent and the call works without a run.
    // Example: 1, 2, 3, 4 make "1.2.3[4]", 8 characters, which need a length of 10; a length of 6
    // leaves "1.2." and returns 4.
    const auto& v = s.profile().version;
    // The text is cut to length - 2 characters and its terminating 0.
    std::snprintf(buffer, static_cast<size_t>(length - 1), "%d.%d.%d[%d]", v[0], v[1], v[2], v[3]);
    // Counts what was kept; snprintf's own result would be the length before cutting.
    return static_cast<int32_t>(std::strlen(buffer));
}

int32_t get_version_info(scanner_ref& s, uint8_t* buffer, uint16_t length) {
    const debug::command_name named("get_version_info");
    return get_data(s, param::version_info, buffer, length);
}

int32_t get_all_product_info(scanner_ref& s, uint8_t* buffer, uint16_t length) {
    const debug::command_name named("get_all_product_info");
    // length may be larger than 128, but the result is not: get_data's value area sets the limit.
    return get_data(s, param::product_info, buffer, length);
}

int32_t reset(scanner_ref& s) {
    const debug::command_name named("reset");
    // Both the bytes and their number depend on the profile, so the length is taken from the
    // payload and not fixed here.
    const auto payload = s.profile().reset_payload;
    return s.command_with_ack(SC_CMD_RESET, 0, payload.data(),
                              static_cast<uint32_t>(payload.size()));
}

int32_t scan_sw(scanner_ref& s, uint8_t enable) {
    const debug::command_name named("scan_sw");
    // There is no save argument for this switch, so the flag is always 0; cmd_setcode_sw passes
    // its caller's.
    return switch_command(s, SC_CMD_SCAN_SW, s.profile().scan_sw_payload, enable, 0);
}

int32_t cmd_setcode_sw(scanner_ref& s, uint8_t enable, uint8_t save) {
    const debug::command_name named("cmd_setcode_sw");
    return switch_command(s, SC_CMD_SETCODE_SW, s.profile().setcode_sw_payload, enable, save);
}

int32_t play_beep(scanner_ref& s, int32_t beep_type) {
    const debug::command_name named("play_beep");
    // Only the low byte of beep_type is sent. A local is enough, since the core copies the payload
    // when it queues the frame.
    const uint8_t payload = static_cast<uint8_t>(beep_type);
    return s.command_with_ack(SC_CMD_PLAY_BEEP, 0, &payload, 1);
}

int32_t cmd_set_process(scanner_ref& s, uint8_t* param_id, uint8_t* data, uint16_t length,
                        uint8_t save, uint8_t wait_ack) {
    const debug::command_name named("cmd_set_process");
    if (param_id == nullptr || data == nullptr || length == 0)
        return refuse_argument("param_id %s, data %s, length %u", given(param_id), given(data),
                               length);
    // The first id byte alone selects the class, which becomes the first key byte; a negative
    // class refuses the parameter. param_id must point to two readable bytes.
    const int cls = param::class_for_set(param_id[0]);
    if (cls < 0) return refuse_argument("parameter %02X %02X", param_id[0], param_id[1]);
    uint8_t payload[k_payload_area] = {static_cast<uint8_t>(cls), param_id[0], param_id[1]};
    // Data beyond 125 bytes is left out rather than refused, unlike in set_affix_text: a length of
    // 200 sends 125 data bytes, 128 with the key.
    const uint32_t taken = std::min<uint32_t>(length, k_raw_max_data);
    std::memcpy(payload + 3, data, taken);
    if (wait_ack != 0) return s.command_with_ack(SC_CMD_SET, save_flag(save), payload, 3 + taken);
    // Here 0 means that the frame was queued; whether the scanner accepts it is not reported.
    return s.send_no_wait(SC_CMD_SET, save_flag(save), payload, 3 + taken);
}

int32_t cmd_get_process(scanner_ref& s, uint8_t* param_id, uint8_t* buffer, uint16_t length) {
    const debug::command_name named("cmd_get_process");
    if (param_id == nullptr || buffer == nullptr || length == 0)
        return refuse_argument("param_id %s, buffer %s, length %u", given(param_id), given(buffer),
                               length);
    // Unlike the lookup for a SET, this one has no refusing result: whatever class it gives is
    // used to ask the scanner.
    const uint8_t cls = param::class_for_get(param_id[0]);
    // A numeric value comes back as four bytes: a smaller buffer is refused up front.
    if (cls == param::k_class_numeric && length < 4)
        return refuse_argument("length %u below 4 for numeric parameter %02X %02X", length,
                               param_id[0], param_id[1]);
    // The core compares the first three bytes of the reply with this key and fails with EBADMSG
    // when they differ.
    const param::key key{cls, param_id[0], param_id[1]};
    uint8_t value[k_raw_value_area] = {};
    const int32_t n = s.command_get_param(key.data(), value, sizeof value);
    if (n < 0) return -1;
    if (cls == param::k_class_numeric) {
        const uint32_t v = numeric_value(value, n);
        // The caller gets the number least significant byte first, the reverse of the order on the
        // line: 01 2C reads as 300 and is stored as 2C 01 00 00. All four bytes are written
        // however short the scanner's value was.
        for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(v >> (8 * i));
        return 4;
    }
    // Values of other classes keep the scanner's byte order and are cut to the caller's length.
    const uint32_t copied = std::min<uint32_t>(static_cast<uint32_t>(n), length);
    std::memcpy(buffer, value, copied);
    return static_cast<int32_t>(copied);
}

}  // namespace commands
}  // namespace zq
