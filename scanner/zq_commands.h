// SPDX-License-Identifier: MIT
// The commands of the API on one scanner. Each checks its arguments first (EINVAL), then
// needs a running core (ESHUTDOWN without one); the exported functions, on the library's
// default scanner, and the device API, on a handle's, call these.
#pragma once

#include <cstdint>
#include <memory>

#include "scanner/library_run.h"
#include "scanner/zq_profile.h"

namespace zq {

// Holds the command channel of a run for the scope.
class command_lock {
  public:
    explicit command_lock(command_channel& channel) : channel_(channel) { channel_.lock(); }
    ~command_lock() { channel_.unlock(); }
    command_lock(const command_lock&) = delete;
    command_lock& operator=(const command_lock&) = delete;

  private:
    command_channel& channel_;
};

// A scanner as the commands see it: its profile (the rules of its library), and its run
// while the library is initialised (none before init or after deinit).
class scanner_ref {
  public:
    scanner_ref(std::shared_ptr<library_run> run, const scanner_profile& profile)
        : run_(std::move(run)), profile_(profile) {}

    const scanner_profile& profile() const { return profile_; }
    int32_t command_with_ack(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                             uint32_t length) {
        return run_ ? run_->command_with_ack(cmd_type, save_flag, payload, length)
                    : refuse(k_errno_not_initialised);
    }
    int32_t command_get_param(const uint8_t* key, uint8_t* area, uint32_t area_size) {
        if (key == nullptr || area == nullptr) return refuse(EINVAL);
        return run_ ? run_->command_get_param(key, area, area_size)
                    : refuse(k_errno_not_initialised);
    }
    int32_t send_no_wait(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                         uint32_t length) {
        if (length != 0 && payload == nullptr) return refuse(EINVAL);
        return run_ ? run_->send_no_wait(cmd_type, save_flag, payload, length)
                    : refuse(k_errno_not_initialised);
    }
    // Holds the command channel for a sequence of frames (none without a run: each
    // command then fails on its own).
    std::unique_ptr<command_lock> hold_channel() {
        return run_ ? std::make_unique<command_lock>(run_->channel()) : nullptr;
    }

  private:
    std::shared_ptr<library_run> run_;
    const scanner_profile& profile_;
};

namespace commands {

int32_t decode_start(scanner_ref& s);
int32_t decode_stop(scanner_ref& s);
int32_t no_time_decode_start(scanner_ref& s);
int32_t set_trigger_mode(scanner_ref& s, int32_t mode, uint8_t save);
int32_t get_trigger_mode(scanner_ref& s);
int32_t set_light_state(scanner_ref& s, uint32_t state, uint8_t save);
int32_t get_light_state(scanner_ref& s);
int32_t set_focus_state(scanner_ref& s, uint32_t state, uint8_t save);
int32_t get_focus_state(scanner_ref& s);
int32_t set_en_prefix(scanner_ref& s, uint8_t enable, uint8_t save);
int32_t get_en_prefix(scanner_ref& s);
int32_t set_en_suffix(scanner_ref& s, uint8_t enable, uint8_t save);
int32_t get_en_suffix(scanner_ref& s);
int32_t set_prefix(scanner_ref& s, uint8_t* data, uint8_t length, uint8_t save);
int32_t set_suffix(scanner_ref& s, uint8_t* data, uint8_t length, uint8_t save);
int32_t get_prefix(scanner_ref& s, uint8_t* buffer, uint8_t length);
int32_t get_suffix(scanner_ref& s, uint8_t* buffer, uint8_t length);
int32_t set_once_scan_time(scanner_ref& s, uint16_t time, uint8_t save);
int32_t get_once_scan_time(scanner_ref& s);
int32_t set_beep_volume(scanner_ref& s, uint8_t volume, uint8_t save);
int32_t get_beep_volume(scanner_ref& s);
int32_t set_heartbeat_type(scanner_ref& s, uint32_t type, uint8_t save);
int32_t get_heartbeat_type(scanner_ref& s);
int32_t set_heartbeat_gap_time(scanner_ref& s, uint32_t time, uint8_t save);
int32_t get_heartbeat_gap_time(scanner_ref& s);
int32_t set_heartbeat_wait_ack_time(scanner_ref& s, uint32_t time, uint8_t save);
int32_t get_heartbeat_wait_ack_time(scanner_ref& s);
int32_t get_version(scanner_ref& s, char* buffer, uint8_t length);
int32_t get_version_info(scanner_ref& s, uint8_t* buffer, uint16_t length);
int32_t get_all_product_info(scanner_ref& s, uint8_t* buffer, uint16_t length);
int32_t reset(scanner_ref& s);
int32_t scan_sw(scanner_ref& s, uint8_t enable);
int32_t cmd_setcode_sw(scanner_ref& s, uint8_t enable, uint8_t save);
int32_t play_beep(scanner_ref& s, int32_t beep_type);
int32_t cmd_set_process(scanner_ref& s, uint8_t* param_id, uint8_t* data, uint16_t length,
                        uint8_t save, uint8_t wait_ack);
int32_t cmd_get_process(scanner_ref& s, uint8_t* param_id, uint8_t* buffer, uint16_t length);

}  // namespace commands
}  // namespace zq
