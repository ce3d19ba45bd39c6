/* SPDX-License-Identifier: MIT */
/*
 * libzq_hidpos: the USB scanner (vendor 0x9901, product 0x0305) in HID-POS mode over
 * Linux hidraw, with hot-plug.
 *
 * zq_scanner_init finds a scanner that is already attached (/dev/hidraw0..19) and
 * follows plugging and unplugging through kernel uevents afterwards. On every
 * connection the library sends the scanner its connection set-up and waits for the
 * acknowledgement (at most 800 ms) before reporting state 1. A scanner attached at init
 * is reported from inside zq_scanner_init, on the caller's thread, so register the
 * callbacks before init. Later changes (plugging, unplugging) are reported on the
 * library's callback thread, in order with the barcodes; zq_scanner_deinit reports the
 * disconnection on the caller's thread. Connection and disconnection always alternate,
 * starting with a connection. When the scanner goes away, commands that wait for its
 * answer fail at once. A hang-up or a read error on the hidraw node releases the scanner
 * (and reports 0) at once, before the kernel's remove message arrives; the remove
 * message then changes nothing.
 *
 * Differences from libzq_uart:
 *  - zq_scanner_set_en_prefix / _suffix: any non-zero value is sent as 1.
 *  - zq_scanner_set_prefix / _suffix: up to 125 bytes are sent; a longer length is
 *    refused with -1.
 *  - zq_scanner_set_heartbeat_gap_time / _wait_ack_time: 0..2147483648, above: -1.
 *    A value above 2147483647 is stored by the scanner but reads back through the
 *    getters as a negative number (the getters return the value as int32_t; 2147483648
 *    reads as -2147483648), just as 0xFFFFFFFF reads as -1.
 *  - zq_scanner_scan_sw, zq_scanner_cmd_setcode_sw: any non-zero value is sent as 1.
 *  - zq_scanner_reset sends the payload 20 00 02.
 */
#ifndef ZQ_HIDPOS_H
#define ZQ_HIDPOS_H

#include "zq_scanner.h"

/*
 * Version of this library, fixed at compile time: the version of the header an application
 * was built with. The library reports its own through zq_scanner_get_version ("1.0.3[0]"),
 * its file name carries it (libzq_hidpos.so.1.0.3), and so do its pkg-config file and the
 * CMake package. ZQ_HIDPOS_VERSION is major * 10000 + minor * 100 + patch, for #if tests.
 */
#define ZQ_HIDPOS_VERSION_MAJOR 1
#define ZQ_HIDPOS_VERSION_MINOR 0
#define ZQ_HIDPOS_VERSION_PATCH 3
#define ZQ_HIDPOS_VERSION_STRING "1.0.3"
#define ZQ_HIDPOS_VERSION \
    (ZQ_HIDPOS_VERSION_MAJOR * 10000 + ZQ_HIDPOS_VERSION_MINOR * 100 + ZQ_HIDPOS_VERSION_PATCH)

#endif
