// SPDX-License-Identifier: MIT
// The exported HID-POS transport calls (include/zq_hal_hid.h): each acts on the library's
// default hid_device, the one its scanner's hidraw transport drives.
#include <cstdint>

#include "hal/hid/hal_hid_device.h"
#include "include/zq_hal_hid.h"

namespace zq::hid {

hid_device& default_hid_device() {
    // Never destroyed: a process may end without hal_hid_class_deinit, and its exit must
    // not join threads or close descriptors under the library's running threads.
    static hid_device& device = *new hid_device;
    return device;
}

}  // namespace zq::hid

using zq::hid::default_hid_device;

extern "C" {

int32_t hal_hid_class_init(uint16_t vid, uint16_t pid, uint16_t unused) {
    return default_hid_device().init(vid, pid, unused);
}

int32_t hal_hid_class_deinit(void) {
    return default_hid_device().deinit();
}

int32_t hal_hid_class_rcv_data_fun_register(hid_rcv_data_fun_t function) {
    return default_hid_device().rcv_data_fun_register(function);
}

int32_t hal_hid_class_state_fun_register(void* param, hid_state_fun_t function) {
    return default_hid_device().state_fun_register(param, function);
}

int32_t hal_hid_class_send(uint8_t* data, uint32_t length) {
    return default_hid_device().send(data, length) < 0 ? -1 : 0;
}

int32_t hal_hid_class_rcv(uint8_t* buffer, uint32_t length, uint16_t timeout) {
    return default_hid_device().rcv(buffer, length, timeout);
}

int32_t hal_hid_class_rcv_buf_clear(void) {
    return default_hid_device().rcv_buf_clear();
}

int32_t hal_hid_class_rcv_buf_len(void) {
    return default_hid_device().rcv_buf_len();
}

}  // extern "C"
