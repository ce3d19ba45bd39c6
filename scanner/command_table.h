// SPDX-License-Identifier: MIT
// Every command of a device handle, described once: its name, what it sends (frame type,
// parameter key, how its argument becomes the payload under the handle's profile), and
// what answers it. A command becomes a plan (the frames to write, in order, and how the
// answer turns into the result); the blocking functions and zqd_submit both go through it.
#pragma once

#include <cstdint>
#include <vector>

#include "include/zq_device.h"
#include "scanner/zq_param_keys.h"
#include "scanner/zq_profile.h"

namespace zq::table {

// What answers a frame.
enum class answer : uint8_t {
    none,   // nothing is waited for (the scanner's usual answer still holds the line)
    ack,    // an ACK (a NACK refuses it)
    value,  // a SET reply that repeats the key
};

// How the answer becomes the result.
enum class result_kind : uint8_t {
    status,      // 0
    number,      // the value's bytes, most significant first (at most four)
    bytes,       // the value's bytes, cut to the length asked for: their count
    raw_number,  // the pass-through get of a numeric parameter: four bytes, least first
};

struct frame {
    uint8_t type;
    uint8_t save;
    std::vector<uint8_t> payload;
    answer awaited;
};

struct plan {
    int32_t command = 0;
    const char* name = "";
    std::vector<frame> frames;  // the first is answered (or not) as `frames[0].awaited`
    result_kind kind = result_kind::status;
    param::key key{};   // a value answer must repeat it
    uint32_t want = 0;  // bytes: the most given back
};

// A request of `command` with its number argument and save flag (the rest left 0).
inline zqd_request request_of(int32_t command, int64_t value = 0, uint8_t save = 0) {
    zqd_request r{};
    r.command = command;
    r.value = value;
    r.save = save;
    return r;
}

// The command's name as the log and the bindings know it ("set_beep_volume"), or null
// for a number that is no command.
const char* name_of(int32_t command);

// Builds the plan of `request` under `profile`. 0; -1 with errno EINVAL for a command
// that does not exist or an argument it refuses (logged at level 1 with its name).
int32_t build(const scanner_profile& profile, const zqd_request& request, plan& out);

// The result of a plan whose first frame was answered with `reply` (a value answer's
// payload, key first; empty for an ACK) goes to `result` (a number may be negative); for
// bytes, they go to `bytes` (cut). 0, or -1 with errno EBADMSG for a value answer of
// another key or without a value byte.
int32_t finish(const plan& p, const uint8_t* reply, uint32_t length, std::vector<uint8_t>& bytes,
               int32_t& result);

}  // namespace zq::table
