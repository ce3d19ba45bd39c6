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
 * answer fail at once.
 *
 * Differences from libzq_uart:
 *  - zq_scanner_set_en_prefix / _suffix: any non-zero value is sent as 1.
 *  - zq_scanner_set_prefix / _suffix: up to 125 bytes are sent; a longer length is
 *    refused with -1.
 *  - zq_scanner_set_heartbeat_gap_time / _wait_ack_time: 0..2147483648, above: -1.
 *  - zq_scanner_scan_sw, zq_scanner_cmd_setcode_sw: any non-zero value is sent as 1.
 *  - zq_scanner_reset sends the payload 20 00 02.
 */
#ifndef ZQ_HIDPOS_H
#define ZQ_HIDPOS_H

#include "zq_scanner.h"

#endif
