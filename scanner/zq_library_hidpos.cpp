// SPDX-License-Identifier: MIT
// libzq_hidpos: its one scanner, on the hidraw transport over the library's HID-POS device
// (the one the exported hal_hid_class_* functions drive).
#include "hal/hid/hal_hid_device.h"
#include "hal/hid/hal_hid_transport.h"
#include "scanner/api/zq_default_scanner.h"

namespace zq {

default_scanner& library_scanner() {
    // Never destroyed: an application may exit without deinit while its threads run.
    static default_scanner& scanner = *new default_scanner(
        *new hidraw_transport(hid::default_hid_device()), k_hidpos_library_profile);
    return scanner;
}

}  // namespace zq
