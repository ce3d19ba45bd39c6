/* SPDX-License-Identifier: MIT */
/*
 * poll_scan: several scanners on one thread, with libzq_device's driven context and a plain
 * poll() loop.
 *
 *   poll_scan [-t seconds] <serial device>...
 *
 * Opens a context in the driven mode (the library starts no thread), opens every serial
 * port named on it at 115200 8N1, submits a decode start to each without waiting for it,
 * and prints every barcode with the number of the scanner it came from, as device_scan
 * does. Everything happens on main's thread: poll() waits on the context's descriptor and
 * on standard input, and every callback (barcodes, connection changes, the completions of
 * the decode starts) runs inside zqd_context_dispatch. It ends when standard input ends
 * (Ctrl-D), on Ctrl-C or SIGTERM, or after the given number of seconds.
 *
 * Build against the installed tree with CMake (see CMakeLists.txt in this folder) or with
 *   cc poll_scan.c $(pkg-config --cflags --libs zq_device) -o poll_scan
 * Run it without hardware against two virtual scanners:
 *   zq_virtual_scanner --pty &      # prints e.g. /dev/pts/3
 *   zq_virtual_scanner --pty &      # prints e.g. /dev/pts/4
 *   ./poll_scan -t 10 /dev/pts/3 /dev/pts/4
 */
#define _GNU_SOURCE /* ppoll */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zq_device.h>

#define MAX_SCANNERS 8

static volatile sig_atomic_t s_stop = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    s_stop = 1;
}

/* Runs inside zqd_context_dispatch; the data are valid during the call only. */
static int32_t on_barcode(zqd_device* device, void* user, uint8_t type, uint8_t* data,
                          int32_t length) {
    (void)device;
    printf("scanner %d barcode type %u: %.*s\n", (int)(intptr_t)user, type, (int)length,
           (const char*)data);
    fflush(stdout);
    return 0;
}

/* 1 comes inside zqd_context_open_serial, 0 inside zqd_context_free (or a dispatch, when
 * the line is lost). */
static void on_state(zqd_device* device, void* user, uint8_t state) {
    (void)device;
    printf("scanner %d %s\n", (int)(intptr_t)user, state ? "connected" : "disconnected");
    fflush(stdout);
}

/* The end of a submitted command: here the decode start. */
static void on_done(zqd_device* device, void* user, const zqd_completion* done) {
    (void)device;
    if (done->result == 0) {
        printf("scanner %d decoding\n", (int)(intptr_t)user);
    } else {
        printf("scanner %d decode start failed: %s\n", (int)(intptr_t)user,
               zqd_strerror(done->error));
    }
    fflush(stdout);
}

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int usage(const char* program) {
    fprintf(stderr, "usage: %s [-t seconds] <serial device>... (at most %d)\n", program,
            MAX_SCANNERS);
    return 2;
}

int main(int argc, char** argv) {
    double seconds = 0; /* 0: no time limit */
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-t") == 0) {
        char* end = NULL;
        seconds = strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || seconds < 0) return usage(argv[0]);
        first = 3;
    }
    const int count = argc - first;
    if (count < 1 || count > MAX_SCANNERS) return usage(argv[0]);

    /* SIGINT and SIGTERM are blocked but while ppoll waits, so a signal is never missed
     * between the check of s_stop and the wait. */
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    zqd_context* context = zqd_context_new(ZQD_CONTEXT_DRIVEN);
    if (context == NULL) {
        fprintf(stderr, "context: %s\n", zqd_strerror(errno));
        return 1;
    }
    int opened = 0;
    for (int i = 1; i <= count; ++i) {
        const char* path = argv[first + i - 1];
        /* Each handle's callbacks get its number back as their user data. */
        zqd_device* device =
            zqd_context_open_serial(context, path, NULL, on_barcode, on_state, (void*)(intptr_t)i);
        if (device == NULL) {
            fprintf(stderr, "%s: %s\n", path, zqd_strerror(errno));
            continue;
        }
        ++opened;
        zqd_request start;
        memset(&start, 0, sizeof start);
        start.command = ZQD_CMD_DECODE_START;
        if (zqd_submit(device, &start, on_done, NULL) == 0)
            fprintf(stderr, "%s: decode start: %s\n", path, zqd_strerror(errno));
    }
    if (opened == 0) {
        zqd_context_free(context);
        return 1;
    }

    const int64_t deadline = seconds > 0 ? now_ms() + (int64_t)(seconds * 1000) : 0;
    struct pollfd fds[2] = {
        {.fd = zqd_context_get_fd(context), .events = POLLIN},
        {.fd = STDIN_FILENO, .events = POLLIN},
    };
    /* The opens and submits may have made work: dispatch once before the first wait. */
    zqd_context_dispatch(context, 0);
    while (!s_stop) {
        struct timespec wait, *wait_for = NULL;
        if (deadline != 0) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) break;
            wait.tv_sec = left / 1000;
            wait.tv_nsec = (left % 1000) * 1000000;
            wait_for = &wait;
        }
        const int ready = ppoll(fds, 2, wait_for, &waiting);
        if (ready < 0) {
            if (errno == EINTR) continue;
            perror("poll");
            break;
        }
        if (fds[0].revents & POLLIN) {
            if (zqd_context_dispatch(context, 0) < 0)
                fprintf(stderr, "dispatch: %s\n", zqd_strerror(errno));
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char line[256];
            const ssize_t n = read(STDIN_FILENO, line, sizeof line);
            if (n <= 0) break; /* standard input ended */
        }
    }
    /* Closes every handle (each hears 0) and frees the context. */
    zqd_context_free(context);
    printf("done\n");
    return 0;
}
