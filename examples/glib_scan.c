/* SPDX-License-Identifier: MIT */
/*
 * glib_scan: several scanners on a GLib main loop, with libzq_device's driven context.
 *
 *   glib_scan [-t seconds] <serial device>...
 *
 * What poll_scan does, on a GMainLoop instead of a poll() loop of its own: the context's
 * descriptor is a source of the loop (g_unix_fd_add), whose handler runs
 * zqd_context_dispatch(context, 0), so every callback of the library runs on the loop's
 * thread between the loop's other sources, and the library starts no thread. Opens every
 * serial port named at 115200 8N1, submits a decode start to each and prints every barcode
 * with the number of its scanner. It ends when standard input ends (Ctrl-D), on Ctrl-C or
 * SIGTERM, or after the given number of seconds (a g_timeout_add source).
 *
 * Build against the installed tree with CMake (see CMakeLists.txt in this folder; built
 * when pkg-config finds glib-2.0, Debian: libglib2.0-dev) or with
 *   cc glib_scan.c $(pkg-config --cflags --libs zq_device glib-2.0) -o glib_scan
 * Run it without hardware against two virtual scanners:
 *   zq_virtual_scanner --pty &      # prints e.g. /dev/pts/3
 *   zq_virtual_scanner --pty &      # prints e.g. /dev/pts/4
 *   ./glib_scan -t 10 /dev/pts/3 /dev/pts/4
 */
#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zq_device.h>

#define MAX_SCANNERS 8

/* Runs inside zqd_context_dispatch, on the loop's thread; the data are valid during the
 * call only. */
static int32_t on_barcode(zqd_device* device, void* user, uint8_t type, uint8_t* data,
                          int32_t length) {
    (void)device;
    printf("scanner %d barcode type %u: %.*s\n", (int)(intptr_t)user, type, (int)length,
           (const char*)data);
    fflush(stdout);
    return 0;
}

static void on_state(zqd_device* device, void* user, uint8_t state) {
    (void)device;
    printf("scanner %d %s\n", (int)(intptr_t)user, state ? "connected" : "disconnected");
    fflush(stdout);
}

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

/* The context's descriptor is readable: the library has work. */
static gboolean on_context(gint fd, GIOCondition condition, gpointer data) {
    (void)fd;
    (void)condition;
    if (zqd_context_dispatch((zqd_context*)data, 0) < 0)
        fprintf(stderr, "dispatch: %s\n", zqd_strerror(errno));
    return G_SOURCE_CONTINUE;
}

static gboolean on_input(gint fd, GIOCondition condition, gpointer data) {
    (void)condition;
    char line[256];
    if (read(fd, line, sizeof line) > 0) return G_SOURCE_CONTINUE;
    g_main_loop_quit((GMainLoop*)data); /* standard input ended */
    return G_SOURCE_CONTINUE;           /* the loop ends; the sources go with it below */
}

static gboolean on_quit(gpointer data) {
    g_main_loop_quit((GMainLoop*)data);
    return G_SOURCE_CONTINUE; /* the loop ends; the sources go with it below */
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

    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    guint sources[5];
    guint n = 0;
    sources[n++] = g_unix_signal_add(SIGINT, on_quit, loop);
    sources[n++] = g_unix_signal_add(SIGTERM, on_quit, loop);
    zqd_context* context = zqd_context_new(ZQD_CONTEXT_DRIVEN);
    if (context == NULL) {
        fprintf(stderr, "context: %s\n", zqd_strerror(errno));
        return 1;
    }
    int opened = 0;
    for (int i = 1; i <= count; ++i) {
        const char* path = argv[first + i - 1];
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

    sources[n++] = g_unix_fd_add(zqd_context_get_fd(context), G_IO_IN, on_context, context);
    sources[n++] = g_unix_fd_add(STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, loop);
    if (seconds > 0) sources[n++] = g_timeout_add((guint)(seconds * 1000), on_quit, loop);
    /* The opens and submits may have made work: dispatch once before the loop waits. */
    zqd_context_dispatch(context, 0);
    g_main_loop_run(loop);
    for (guint i = 0; i < n; ++i) g_source_remove(sources[i]);
    g_main_loop_unref(loop);
    /* Closes every handle (each hears 0) and frees the context. */
    zqd_context_free(context);
    printf("done\n");
    return 0;
}
