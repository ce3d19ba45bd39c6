/* SPDX-License-Identifier: MIT */
/*
 * device_scan: several scanners at once with libzq_device, in C.
 *
 *   device_scan <serial device>...
 *
 * Opens every serial port named (any path: /dev/ttyUSB0, /dev/serial/by-id/...) as a handle
 * of its own at 115200 8N1, sets each scanner's trigger mode to its number (not saved),
 * starts decoding, and prints every barcode with the number of the scanner it came from
 * until Ctrl-C. Each handle's callbacks get that number back as their user data.
 *
 * Build against the installed tree with CMake (see CMakeLists.txt in this folder) or with
 *   cc device_scan.c $(pkg-config --cflags --libs zq_device) -o device_scan
 * Run it without hardware against two virtual scanners:
 *   zq_virtual_scanner --pty &      # prints e.g. /dev/pts/3
 *   zq_virtual_scanner --pty &      # prints e.g. /dev/pts/4
 *   ./device_scan /dev/pts/3 /dev/pts/4
 */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>
#include <zq_device.h>

#define MAX_SCANNERS 8

static volatile sig_atomic_t s_stop = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    s_stop = 1;
}

/* Runs on the handle's callback thread; the data are valid during the call only. */
static int32_t on_barcode(zqd_device* device, void* user, uint8_t type, uint8_t* data,
                          int32_t length) {
    (void)device;
    printf("scanner %d barcode type %u: %.*s\n", (int)(intptr_t)user, type, (int)length,
           (const char*)data);
    fflush(stdout);
    return 0;
}

/* 1 comes on the thread that opens the handle, before zqd_open_serial returns. */
static void on_state(zqd_device* device, void* user, uint8_t state) {
    (void)device;
    printf("scanner %d %s\n", (int)(intptr_t)user, state ? "connected" : "disconnected");
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > MAX_SCANNERS + 1) {
        fprintf(stderr, "usage: %s <serial device>... (at most %d)\n", argv[0], MAX_SCANNERS);
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    zqd_device* devices[MAX_SCANNERS] = {0};
    int opened = 0;
    for (int i = 1; i < argc; ++i) {
        zqd_device* device =
            zqd_open_serial(argv[i], NULL, on_barcode, on_state, (void*)(intptr_t)i);
        if (device == NULL) {
            fprintf(stderr, "%s: %s\n", argv[i], zqd_strerror(errno));
            continue;
        }
        devices[i - 1] = device;
        ++opened;
        if (zqd_set_trigger_mode(device, i, 0) == 0) {
            printf("scanner %d trigger mode %d\n", i, zqd_get_trigger_mode(device));
        } else {
            printf("scanner %d trigger mode not set: %s\n", i, zqd_strerror(errno));
        }
        fflush(stdout);
        if (zqd_decode_start(device) != 0)
            fprintf(stderr, "%s: decode start: %s\n", argv[i], zqd_strerror(errno));
    }
    if (opened == 0) return 1;
    while (!s_stop) pause();
    for (int i = 0; i < MAX_SCANNERS; ++i) {
        if (devices[i] != NULL) zqd_close(devices[i]);
    }
    printf("done\n");
    return 0;
}
