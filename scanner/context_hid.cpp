// SPDX-License-Identifier: MIT
// The context's report reader and hot-plug monitor of its HID-POS lines.
#include "hal/hid/hal_hid_device.h"
#include "scanner/context.h"

namespace zq {

hid::hid_host& context::hid() {
    if (!hid_) {
        hid_ = std::unique_ptr<hid::hid_host, void (*)(hid::hid_host*)>(
            new hid::hid_host(loop, driven()), [](hid::hid_host* host) { delete host; });
    }
    return *hid_;
}

}  // namespace zq
