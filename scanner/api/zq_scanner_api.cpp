// SPDX-License-Identifier: MIT
// The exported functions of zq_scanner.h: each a command of the table on the library's one
// scanner, under the library's profile.
#include "include/zq_scanner.h"

#include <cstdio>
#include <cstring>

#include "base/c_api_guard.h"
#include "base/zq_debug.h"
#include "include/zq_device.h"
#include "scanner/api/zq_default_scanner.h"
#include "scanner/api/zq_name_clash.h"
#include "scanner/command_table.h"
#include "scanner/zq_callbacks.h"

namespace {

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

zqd_request request_of(int32_t command, int64_t value = 0, uint8_t save = 0) {
    zqd_request r{};
    r.command = command;
    r.value = value;
    r.save = save;
    return r;
}

const char* given(const void* p) {
    return p != nullptr ? "given" : "null";
}

int32_t refuse_argument(const char* name, const char* what) {
    zq::debug::print(zq::debug::k_events, "%s: argument refused (EINVAL): %s", name, what);
    return zq::refuse(EINVAL);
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

}  // namespace

extern "C" {

int32_t zq_scanner_init(void) {
    return zq::c_api_guard([] {
        zq::lifecycle_scope scope;
        if (!scope.entered()) return zq::refuse(EDEADLK);
        if (zq::api_names_clash()) return zq::refuse(zq::k_errno_name_clash);
        return zq::library_scanner().init();
    });
}

int32_t zq_scanner_deinit(void) {
    return zq::c_api_guard([] {
        zq::lifecycle_scope scope;
        if (!scope.entered()) return zq::refuse(EDEADLK);
        return zq::library_scanner().deinit();
    });
}

int32_t zq_scanner_decode_data_fun_register(decode_data_cb_t callback) {
    if (callback == nullptr) return zq::refuse(EINVAL);
    return zq::c_api_guard([&] {
        zq::library_scanner().s_fDecodeDataCb.store(callback);
        return 0;
    });
}

int32_t zq_scanner_comm_state_fun_register(comm_state_cb_t callback) {
    if (callback == nullptr) return zq::refuse(EINVAL);
    return zq::c_api_guard([&] {
        zq::library_scanner().s_fCommStateCb.store(callback);
        return 0;
    });
}

int32_t zq_scanner_decode_start(void) {
    return run(request_of(ZQD_CMD_DECODE_START));
}

int32_t zq_scanner_decode_stop(void) {
    return run(request_of(ZQD_CMD_DECODE_STOP));
}

int32_t zq_scanner_no_time_decode_start(void) {
    return run(request_of(ZQD_CMD_NO_TIME_DECODE_START));
}

int32_t zq_scanner_set_trigger_mode(int32_t mode, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_TRIGGER_MODE, mode, save));
}

int32_t zq_scanner_get_trigger_mode(void) {
    return run(request_of(ZQD_CMD_GET_TRIGGER_MODE));
}

int32_t zq_scanner_set_light_state(uint32_t state, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_LIGHT_STATE, state, save));
}

int32_t zq_scanner_get_light_state(void) {
    return run(request_of(ZQD_CMD_GET_LIGHT_STATE));
}

int32_t zq_scanner_set_focus_state(uint32_t state, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_FOCUS_STATE, state, save));
}

int32_t zq_scanner_get_focus_state(void) {
    return run(request_of(ZQD_CMD_GET_FOCUS_STATE));
}

int32_t zq_scanner_set_en_prefix(uint8_t enable, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_EN_PREFIX, enable, save));
}

int32_t zq_scanner_get_en_prefix(void) {
    return run(request_of(ZQD_CMD_GET_EN_PREFIX));
}

int32_t zq_scanner_set_en_suffix(uint8_t enable, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_EN_SUFFIX, enable, save));
}

int32_t zq_scanner_get_en_suffix(void) {
    return run(request_of(ZQD_CMD_GET_EN_SUFFIX));
}

int32_t zq_scanner_set_prefix(uint8_t* data, uint8_t length, uint8_t save) {
    return set_bytes(ZQD_CMD_SET_PREFIX, data, length, save);
}

int32_t zq_scanner_set_suffix(uint8_t* data, uint8_t length, uint8_t save) {
    return set_bytes(ZQD_CMD_SET_SUFFIX, data, length, save);
}

int32_t zq_scanner_get_prefix(uint8_t* buffer, uint8_t length) {
    return get_bytes(ZQD_CMD_GET_PREFIX, buffer, length);
}

int32_t zq_scanner_get_suffix(uint8_t* buffer, uint8_t length) {
    return get_bytes(ZQD_CMD_GET_SUFFIX, buffer, length);
}

int32_t zq_scanner_set_once_scan_time(uint16_t time, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_ONCE_SCAN_TIME, time, save));
}

int32_t zq_scanner_get_once_scan_time(void) {
    return run(request_of(ZQD_CMD_GET_ONCE_SCAN_TIME));
}

int32_t zq_scanner_set_beep_volume(uint8_t volume, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_BEEP_VOLUME, volume, save));
}

int32_t zq_scanner_get_beep_volume(void) {
    return run(request_of(ZQD_CMD_GET_BEEP_VOLUME));
}

int32_t zq_scanner_set_heartbeat_type(uint32_t type, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_HEARTBEAT_TYPE, type, save));
}

int32_t zq_scanner_get_heartbeat_type(void) {
    return run(request_of(ZQD_CMD_GET_HEARTBEAT_TYPE));
}

int32_t zq_scanner_set_heartbeat_gap_time(uint32_t time, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_HEARTBEAT_GAP_TIME, time, save));
}

int32_t zq_scanner_get_heartbeat_gap_time(void) {
    return run(request_of(ZQD_CMD_GET_HEARTBEAT_GAP_TIME));
}

int32_t zq_scanner_set_heartbeat_wait_ack_time(uint32_t time, uint8_t save) {
    return run(request_of(ZQD_CMD_SET_HEARTBEAT_WAIT_ACK_TIME, time, save));
}

int32_t zq_scanner_get_heartbeat_wait_ack_time(void) {
    return run(request_of(ZQD_CMD_GET_HEARTBEAT_WAIT_ACK_TIME));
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

int32_t zq_scanner_get_version_info(uint8_t* buffer, uint16_t length) {
    return get_bytes(ZQD_CMD_GET_VERSION_INFO, buffer, length);
}

int32_t zq_scanner_get_all_product_info(uint8_t* buffer, uint16_t length) {
    return get_bytes(ZQD_CMD_GET_ALL_PRODUCT_INFO, buffer, length);
}

int32_t zq_scanner_reset(void) {
    return run(request_of(ZQD_CMD_RESET));
}

int32_t zq_scanner_scan_sw(uint8_t enable) {
    return run(request_of(ZQD_CMD_SCAN_SW, enable));
}

int32_t zq_scanner_cmd_setcode_sw(uint8_t enable, uint8_t save) {
    return run(request_of(ZQD_CMD_CMD_SETCODE_SW, enable, save));
}

int32_t zq_scanner_play_beep(int32_t beep_type) {
    return run(request_of(ZQD_CMD_PLAY_BEEP, beep_type));
}

int32_t zq_cmd_set_process(uint8_t* param_id, uint8_t* data, uint16_t length, uint8_t save,
                           uint8_t wait_ack) {
    if (param_id == nullptr || data == nullptr || length == 0) {
        char why[96] = {};
        std::snprintf(why, sizeof why, "param_id %s, data %s, length %u", given(param_id),
                      given(data), length);
        return refuse_argument("cmd_set_process", why);
    }
    zqd_request r = request_of(ZQD_CMD_CMD_SET_PROCESS, 0, save);
    r.wait_ack = wait_ack;
    r.param_id[0] = param_id[0];
    r.param_id[1] = param_id[1];
    r.data = data;
    r.length = length;
    return run(r);
}

int32_t zq_cmd_get_process(uint8_t* param_id, uint8_t* buffer, uint16_t length) {
    if (param_id == nullptr || buffer == nullptr || length == 0) {
        char why[96] = {};
        std::snprintf(why, sizeof why, "param_id %s, buffer %s, length %u", given(param_id),
                      given(buffer), length);
        return refuse_argument("cmd_get_process", why);
    }
    zqd_request r = request_of(ZQD_CMD_CMD_GET_PROCESS);
    r.param_id[0] = param_id[0];
    r.param_id[1] = param_id[1];
    r.length = length;
    return run(r, buffer, length);
}

}  // extern "C"
