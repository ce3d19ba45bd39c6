/* SPDX-License-Identifier: MIT */
/*
 * hidpos_scan: the USB scanner with libzq_hidpos, in C.
 *
 *   hidpos_scan [seconds] [trigger-mode]
 *
 * Waits for the scanner (it may be plugged in before or after the start), prints its
 * trigger mode, sets a new one (saved in the scanner) when asked, and prints every
 * barcode for the given number of seconds (default 10; 0: until Ctrl-C). Unplugging the
 * scanner is reported; when it is plugged in again, decoding starts again.
 *
 * Build against the installed tree with pkg-config:
 *   cc hidpos_scan.c $(pkg-config --cflags --libs zq_hidpos) -o hidpos_scan
 * or with CMake (see CMakeLists.txt in this folder). Run it without hardware with
 *   zq_run_with_virtual_scanner ./hidpos_scan
 */
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <zq_hidpos.h>

/* Set by the library's threads, read by main. */
static atomic_int s_connected;
static atomic_int s_connections; /* connections so far: a replug is seen even when quick */
static volatile sig_atomic_t s_stop;

/* Runs on the library's receive thread; the data are valid during the call only. */
static int32_t on_barcode(uint8_t type, uint8_t* data, int32_t length) {
    printf("barcode type %u: %.*s\n", type, (int)length, (const char*)data);
    fflush(stdout);
    return 0;
}

/* Runs on the thread that saw the change: inside zq_scanner_init for a scanner attached
 * at start, on the library's hot-plug thread afterwards. No commands from here. */
static void on_state(uint8_t state) {
    printf("%s\n", state ? "scanner connected" : "scanner unplugged");
    fflush(stdout);
    if (state) atomic_fetch_add(&s_connections, 1);
    atomic_store(&s_connected, state ? 1 : 0);
}

static void on_signal(int sig) {
    (void)sig;
    s_stop = 1;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 10;
    const int new_mode = argc > 2 ? atoi(argv[2]) : -1;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    char version[64] = {0};
    zq_scanner_get_version(version, sizeof version);
    printf("libzq_hidpos %s (header %s)\n", version, ZQ_HIDPOS_VERSION_STRING);
    if (zq_scanner_decode_data_fun_register(on_barcode) < 0 ||
        zq_scanner_comm_state_fun_register(on_state) < 0 || zq_scanner_init() < 0) {
        fprintf(stderr, "cannot start libzq_hidpos\n");
        return 1;
    }

    int settings_done = 0;
    int decoding = 0;
    int started_for = 0; /* the connection decoding was started for */
    const double end = now() + seconds;
    while (!s_stop && (seconds <= 0 || now() < end)) {
        const int connections = atomic_load(&s_connections);
        const int connected = atomic_load(&s_connected);
        if (connected && !settings_done) {
            printf("trigger mode: %d\n", zq_scanner_get_trigger_mode());
            if (new_mode >= 0) {
                if (zq_scanner_set_trigger_mode(new_mode, 1) == 0) {
                    printf("trigger mode set to %d (saved)\n", new_mode);
                } else {
                    printf("the scanner refused trigger mode %d\n", new_mode);
                }
            }
            settings_done = 1;
        }
        /* A scanner plugged in again starts with decoding off. */
        if (connected && started_for != connections) {
            decoding = zq_scanner_decode_start() == 0;
            if (decoding) started_for = connections;
        } else if (!connected) {
            decoding = 0;
        }
        fflush(stdout);
        nanosleep(&(struct timespec){0, 50 * 1000 * 1000}, NULL);
    }
    if (decoding) zq_scanner_decode_stop();
    zq_scanner_deinit();
    printf("done\n");
    return 0;
}
