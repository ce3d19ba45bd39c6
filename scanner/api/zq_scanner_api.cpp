// SPDX-License-Identifier: MIT
// The exported functions of zq_scanner.h: each a short call on the library's one scanner.
#include "include/zq_scanner.h"

#include "base/c_api_guard.h"
#include "scanner/api/zq_default_scanner.h"
#include "scanner/api/zq_name_clash.h"
#include "scanner/zq_callbacks.h"
#include "scanner/zq_commands.h"

namespace {

template <typename F>
int32_t on_default(F&& command) {
    return zq::c_api_guard([&] {
        zq::scanner_ref s = zq::library_scanner().ref();
        return command(s);
    });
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
    return on_default([&](zq::scanner_ref& s) { return zq::commands::decode_start(s); });
}

int32_t zq_scanner_decode_stop(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::decode_stop(s); });
}

int32_t zq_scanner_no_time_decode_start(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::no_time_decode_start(s); });
}

int32_t zq_scanner_set_trigger_mode(int32_t mode, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_trigger_mode(s, mode, save); });
}

int32_t zq_scanner_get_trigger_mode(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_trigger_mode(s); });
}

int32_t zq_scanner_set_light_state(uint32_t state, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_light_state(s, state, save); });
}

int32_t zq_scanner_get_light_state(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_light_state(s); });
}

int32_t zq_scanner_set_focus_state(uint32_t state, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_focus_state(s, state, save); });
}

int32_t zq_scanner_get_focus_state(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_focus_state(s); });
}

int32_t zq_scanner_set_en_prefix(uint8_t enable, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_en_prefix(s, enable, save); });
}

int32_t zq_scanner_get_en_prefix(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_en_prefix(s); });
}

int32_t zq_scanner_set_en_suffix(uint8_t enable, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_en_suffix(s, enable, save); });
}

int32_t zq_scanner_get_en_suffix(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_en_suffix(s); });
}

int32_t zq_scanner_set_prefix(uint8_t* data, uint8_t length, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_prefix(s, data, length, save); });
}

int32_t zq_scanner_set_suffix(uint8_t* data, uint8_t length, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_suffix(s, data, length, save); });
}

int32_t zq_scanner_get_prefix(uint8_t* buffer, uint8_t length) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::get_prefix(s, buffer, length); });
}

int32_t zq_scanner_get_suffix(uint8_t* buffer, uint8_t length) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::get_suffix(s, buffer, length); });
}

int32_t zq_scanner_set_once_scan_time(uint16_t time, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_once_scan_time(s, time, save); });
}

int32_t zq_scanner_get_once_scan_time(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_once_scan_time(s); });
}

int32_t zq_scanner_set_beep_volume(uint8_t volume, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_beep_volume(s, volume, save); });
}

int32_t zq_scanner_get_beep_volume(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_beep_volume(s); });
}

int32_t zq_scanner_set_heartbeat_type(uint32_t type, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_heartbeat_type(s, type, save); });
}

int32_t zq_scanner_get_heartbeat_type(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_heartbeat_type(s); });
}

int32_t zq_scanner_set_heartbeat_gap_time(uint32_t time, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::set_heartbeat_gap_time(s, time, save); });
}

int32_t zq_scanner_get_heartbeat_gap_time(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::get_heartbeat_gap_time(s); });
}

int32_t zq_scanner_set_heartbeat_wait_ack_time(uint32_t time, uint8_t save) {
    return on_default([&](zq::scanner_ref& s) {
        return zq::commands::set_heartbeat_wait_ack_time(s, time, save);
    });
}

int32_t zq_scanner_get_heartbeat_wait_ack_time(void) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::get_heartbeat_wait_ack_time(s); });
}

int32_t zq_scanner_get_version(char* buffer, uint8_t length) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::get_version(s, buffer, length); });
}

int32_t zq_scanner_get_version_info(uint8_t* buffer, uint16_t length) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::get_version_info(s, buffer, length); });
}

int32_t zq_scanner_get_all_product_info(uint8_t* buffer, uint16_t length) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::get_all_product_info(s, buffer, length); });
}

int32_t zq_scanner_reset(void) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::reset(s); });
}

int32_t zq_scanner_scan_sw(uint8_t enable) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::scan_sw(s, enable); });
}

int32_t zq_scanner_cmd_setcode_sw(uint8_t enable, uint8_t save) {
    return on_default(
        [&](zq::scanner_ref& s) { return zq::commands::cmd_setcode_sw(s, enable, save); });
}

int32_t zq_scanner_play_beep(int32_t beep_type) {
    return on_default([&](zq::scanner_ref& s) { return zq::commands::play_beep(s, beep_type); });
}

int32_t zq_cmd_set_process(uint8_t* param_id, uint8_t* data, uint16_t length, uint8_t save,
                           uint8_t wait_ack) {
    return on_default([&](zq::scanner_ref& s) {
        return zq::commands::cmd_set_process(s, param_id, data, length, save, wait_ack);
    });
}

int32_t zq_cmd_get_process(uint8_t* param_id, uint8_t* buffer, uint16_t length) {
    return on_default([&](zq::scanner_ref& s) {
        return zq::commands::cmd_get_process(s, param_id, buffer, length);
    });
}

}  // extern "C"
