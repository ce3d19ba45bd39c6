// SPDX-License-Identifier: MIT
// libzq_uart: its one scanner, on the serial transport over the library's serial driver
// (the one the exported hal_uart_* functions drive).
#include "hal/serial/hal_uart_driver.h"
#include "hal/serial/hal_uart_transport.h"
#include "scanner/api/zq_default_scanner.h"

namespace zq {

serial_transport& library_serial_transport() {
    // Never destroyed: an application may exit without deinit while its threads run.
    static serial_transport& line = *new serial_transport(default_uart_driver());
    return line;
}

default_scanner& library_scanner() {
    static default_scanner& scanner =
        *new default_scanner(library_serial_transport(), k_uart_library_profile);
    return scanner;
}

}  // namespace zq
