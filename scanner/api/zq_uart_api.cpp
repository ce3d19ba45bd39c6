// SPDX-License-Identifier: MIT
// The exported functions of zq_uart.h: the serial open and close of the library's one
// scanner.
#include "include/zq_uart.h"

#include "base/c_api_guard.h"
#include "hal/serial/hal_uart_transport.h"
#include "scanner/api/zq_default_scanner.h"
#include "scanner/api/zq_name_clash.h"
#include "scanner/zq_callbacks.h"

namespace zq {
// The library's serial transport (defined with its one scanner).
serial_transport& library_serial_transport();
}  // namespace zq

extern "C" {

int32_t zq_scanner_uart_open(zq_uart_param_t param) {
    return zq::c_api_guard([&] {
        zq::lifecycle_scope scope;
        if (!scope.entered()) return zq::refuse(EDEADLK);
        if (zq::api_names_clash()) return zq::refuse(zq::k_errno_name_clash);
        return zq::library_serial_transport().open(param);
    });
}

int32_t zq_scanner_uart_close(void) {
    return zq::c_api_guard([] {
        zq::lifecycle_scope scope;
        if (!scope.entered()) return zq::refuse(EDEADLK);
        if (zq::api_names_clash()) return zq::refuse(zq::k_errno_name_clash);
        if (zq::library_serial_transport().close() == 0) {
            // Not initialised: the application still hears that the port is closed.
            if (const auto cb = zq::library_scanner().s_fCommStateCb.load()) cb(0);
        }
        return 0;
    });
}

}  // extern "C"
