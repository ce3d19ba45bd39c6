// SPDX-License-Identifier: MIT
// The exported functions of zq_scanner.h: each a command of the table on the library's one
// scanner, under the library's profile.
#include "include/zq_scanner.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "base/c_api_guard.h"
#include "base/zq_debug.h"
#include "include/zq_device.h"
#include "scanner/api/zq_default_scanner.h"
#include "scanner/api/zq_name_clash.h"
#include "scanner/command_list.h"
#include "scanner/command_table.h"
#include "scanner/zq_callbacks.h"

namespace {

using zq::table::request_of;

// Its arguments are checked first (EINVAL), then it needs the library initialised
// (ESHUTDOWN); a get's bytes go to `out`, at most `out_len`.
int32_t run(const zqd_request& request, uint8_t* out = nullptr, uint32_t out_len = 0) {
    return zq::c_api_guard([&]() -> int32_t {
        zq::default_scanner& scanner = zq::library_scanner();
        zq::table::plan plan;
        if (zq::table::build(scanner.profile(), request, plan) != 0) return -1;
        const std::shared_ptr<zq::library_run> running = scanner.run();
        if (!running) return zq::refuse(zq::k_errno_not_initialised);
        return running->execute(std::move(plan), out, out_len);
    });
}

const char* given(const void* p) {
    return p != nullptr ? "given" : "null";
}

int32_t refuse_argument(const char* name, const char* what) {
    zq::debug::print(zq::debug::k_events, "%s: argument refused (EINVAL): %s", name, what);
    return zq::refuse(EINVAL);
}

// The bodies of the command functions, by their form in scanner/commands.def.

// The command's value (a mode, a state, a time, ...) and save flag, if it takes them.
int32_t plain(int32_t command, int64_t value = 0, uint8_t save = 0) {
    return run(request_of(command, value, save));
}

// A get of bytes into the caller's buffer.
int32_t get_bytes(int32_t command, uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) {
        char why[64] = {};
        std::snprintf(why, sizeof why, "buffer %s, length %u", given(buffer), length);
        return refuse_argument(zq::table::name_of(command), why);
    }
    zqd_request r = request_of(command);
    r.length = length;
    return run(r, buffer, length);
}

int32_t set_bytes(int32_t command, const uint8_t* data, uint32_t length, uint8_t save) {
    zqd_request r = request_of(command, 0, save);
    r.data = data;
    r.length = length;
    return run(r);
}

// The pass-through set and get of a parameter by its ID.
int32_t raw_set(int32_t command, const uint8_t* param_id, const uint8_t* data, uint16_t length,
                uint8_t save, uint8_t wait_ack) {
    if (param_id == nullptr || data == nullptr || length == 0) {
        char why[96] = {};
        std::snprintf(why, sizeof why, "param_id %s, data %s, length %u", given(param_id),
                      given(data), length);
        return refuse_argument(zq::table::name_of(command), why);
    }
    zqd_request r = request_of(command, 0, save);
    r.wait_ack = wait_ack;
    r.param_id[0] = param_id[0];
    r.param_id[1] = param_id[1];
    r.data = data;
    r.length = length;
    return run(r);
}

int32_t raw_get(int32_t command, const uint8_t* param_id, uint8_t* buffer, uint16_t length) {
    if (param_id == nullptr || buffer == nullptr || length == 0) {
        char why[96] = {};
        std::snprintf(why, sizeof why, "param_id %s, buffer %s, length %u", given(param_id),
                      given(buffer), length);
        return refuse_argument(zq::table::name_of(command), why);
    }
    zqd_request r = request_of(command);
    r.param_id[0] = param_id[0];
    r.param_id[1] = param_id[1];
    r.length = length;
    return run(r, buffer, length);
}

}  // namespace

extern "C" {

// The scope comes first and lives until init() has returned, so in_lifecycle_call() is true while
// init reports a scanner it finds. The depth is counted per thread: an outer call sees 0 and
// enters, while a call made from a state callback that init delivers on the same thread sees 1 and
// gets EDEADLK. The clash test precedes init(), so a process whose names belong to the other
// library gets ENOTUNIQ with init() never reached.
int32_t zq_scanner_init(void) {
    return zq::c_api_guard([] {
        zq::lifecycle_scope scope;
        if (!scope.entered()) return zq::refuse(EDEADLK);
        if (zq::api_names_clash()) return zq::refuse(zq::k_errno_name_clash);
        return zq::library_scanner().init();
    });
}

// Calling this from a barcode callback is accepted, because that callback runs on the delivery
// thread, whose own depth is 0. From a state callback that a lifecycle call is delivering on its
// own thread, the depth is already 1 and the answer is EDEADLK, with the scanner left as it was.
int32_t zq_scanner_deinit(void) {
    return zq::c_api_guard([] {
        zq::lifecycle_scope scope;
        if (!scope.entered()) return zq::refuse(EDEADLK);
        return zq::library_scanner().deinit();
    });
}

// Null is refused with EINVAL before the scanner is touched, so a callback once registered can be
// replaced here but not removed. No lifecycle scope is taken, so registering from inside a
// callback is not refused.
int32_t zq_scanner_decode_data_fun_register(decode_data_cb_t callback) {
    if (callback == nullptr) return zq::refuse(EINVAL);
    return zq::c_api_guard([&] {
        zq::library_scanner().s_fDecodeDataCb.store(callback);
        return 0;
    });
}

// The stored pointer is also loaded directly by zq_scanner_uart_close, which calls it with 0 on
// the caller's thread when the transport's close() returns 0. The callback must therefore cope
// with running on an application thread.
int32_t zq_scanner_comm_state_fun_register(comm_state_cb_t callback) {
    if (callback == nullptr) return zq::refuse(EINVAL);
    return zq::c_api_guard([&] {
        zq::library_scanner().s_fCommStateCb.store(callback);
        return 0;
    });
}

// The library's own version, as its profile has it: needs no scanner.
int32_t zq_scanner_get_version(char* buffer, uint8_t length) {
    return zq::c_api_guard([&]() -> int32_t {
        if (buffer == nullptr || length == 0) {
            char why[64] = {};
            std::snprintf(why, sizeof why, "buffer %s, length %u", given(buffer), length);
            return refuse_argument("get_version", why);
        }
        if (length == 1) {
            buffer[0] = '\0';
            return 0;
        }
        const auto& v = zq::library_scanner().profile().version;
        // The text is cut to length - 2 characters and its terminating 0.
        std::snprintf(buffer, static_cast<size_t>(length - 1), "%d.%d.%d[%d]", v[0], v[1], v[2],
                      v[3]);
        return static_cast<int32_t>(std::strlen(buffer));
    });
}

// Every command of scanner/commands.def: <lib><name>, with the entry's parameters, its body
// picked by the entry's form. Each must be declared so in zq_scanner.h.
#define ZQ_COMMAND(cmd, name, lib, form, how, type, key, width, max, type_max, ...)               \
    static_assert(                                                                                \
        std::is_same_v<decltype(&lib##name), int32_t (*)(ZQ_PARAMS(ZQ_PARAM_TYPE, __VA_ARGS__))>, \
        "zq_scanner.h declares " #lib #name " as scanner/commands.def does");                     \
    int32_t lib##name(ZQ_PARAMS(ZQ_PARAM_DECL, __VA_ARGS__)) {                                    \
        return form(ZQD_CMD_##cmd __VA_OPT__(, ) ZQ_PARAMS(ZQ_PARAM_NAME, __VA_ARGS__));          \
    }
#include "scanner/commands.def"
#undef ZQ_COMMAND

}  // extern "C"
