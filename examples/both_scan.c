/* SPDX-License-Identifier: MIT */
/*
 * both_scan: libzq_hidpos and libzq_uart in one program, in C.
 *
 *   both_scan <serial-device>
 *
 * Both libraries export the same zq_scanner_* names, so a program linked with both gets
 * one library's functions for both (the other library's serial open and close then fail
 * with ENOTUNIQ). This program loads each library on its own with dlopen and RTLD_LOCAL
 * and calls each through its own handle: it initialises both, opens the serial port,
 * starts decoding on the serial scanner, waits for a barcode from it and shuts both down.
 *
 * Build against the installed tree with CMake (see CMakeLists.txt in this folder), which
 * passes the libraries' paths; run it against the virtual scanners:
 *   zq_virtual_scanner --pty        # prints e.g. /dev/pts/3
 *   zq_run_with_virtual_scanner ./both_scan /dev/pts/3
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <zq_uart.h>

#ifndef ZQ_HIDPOS_LIBRARY
#define ZQ_HIDPOS_LIBRARY "libzq_hidpos.so.1"
#endif
#ifndef ZQ_UART_LIBRARY
#define ZQ_UART_LIBRARY "libzq_uart.so.1"
#endif

/* The functions this program uses, from one library. */
struct scanner_api {
    void* handle;
    int32_t (*init)(void);
    int32_t (*deinit)(void);
    int32_t (*get_version)(char*, uint8_t);
    int32_t (*decode_register)(decode_data_cb_t);
    int32_t (*decode_start)(void);
    int32_t (*uart_open)(zq_uart_param_t);
    int32_t (*uart_close)(void);
};

static void* entry(void* handle, const char* name) {
    void* f = dlsym(handle, name);
    if (f == NULL) fprintf(stderr, "%s: %s\n", name, dlerror());
    return f;
}

/* Loads `path` with RTLD_LOCAL: its names stay out of the process's global scope. */
static int load(struct scanner_api* api, const char* path, int serial) {
    memset(api, 0, sizeof *api);
    api->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (api->handle == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return -1;
    }
    *(void**)&api->init = entry(api->handle, "zq_scanner_init");
    *(void**)&api->deinit = entry(api->handle, "zq_scanner_deinit");
    *(void**)&api->get_version = entry(api->handle, "zq_scanner_get_version");
    *(void**)&api->decode_register = entry(api->handle, "zq_scanner_decode_data_fun_register");
    *(void**)&api->decode_start = entry(api->handle, "zq_scanner_decode_start");
    if (serial) {
        *(void**)&api->uart_open = entry(api->handle, "zq_scanner_uart_open");
        *(void**)&api->uart_close = entry(api->handle, "zq_scanner_uart_close");
        if (api->uart_open == NULL || api->uart_close == NULL) return -1;
    }
    return api->init && api->deinit && api->get_version && api->decode_register && api->decode_start
               ? 0
               : -1;
}

static volatile int s_barcodes = 0;

static int32_t on_serial_barcode(uint8_t type, uint8_t* data, int32_t length) {
    printf("serial barcode type %u: %.*s\n", type, (int)length, (const char*)data);
    fflush(stdout);
    __atomic_add_fetch(&s_barcodes, 1, __ATOMIC_RELEASE);
    return 0;
}

static int32_t on_usb_barcode(uint8_t type, uint8_t* data, int32_t length) {
    printf("usb barcode type %u: %.*s\n", type, (int)length, (const char*)data);
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: both_scan <serial-device>\n");
        return 2;
    }
    struct scanner_api usb, serial;
    if (load(&usb, ZQ_HIDPOS_LIBRARY, 0) != 0 || load(&serial, ZQ_UART_LIBRARY, 1) != 0) return 1;
    char version[32];
    usb.get_version(version, sizeof version);
    printf("libzq_hidpos %s\n", version);
    serial.get_version(version, sizeof version);
    printf("libzq_uart %s\n", version);

    usb.decode_register(on_usb_barcode);
    serial.decode_register(on_serial_barcode);
    if (usb.init() != 0 || serial.init() != 0) {
        perror("zq_scanner_init");
        return 1;
    }
    zq_uart_param_t p;
    memset(&p, 0, sizeof p);
    if (strlen(argv[1]) >= sizeof p.ucDevPath) {
        fprintf(stderr, "%s: the path does not fit; use a shorter symbolic link\n", argv[1]);
        return 1;
    }
    strcpy(p.ucDevPath, argv[1]);
    p.uiBaud = 10; /* 115200 8N1 */
    p.uiDataBits = 3;
    if (serial.uart_open(p) != 0) {
        perror("zq_scanner_uart_open");
        return 1;
    }
    printf("serial port open\n");
    fflush(stdout);
    int status = 0;
    if (serial.decode_start() != 0) {
        perror("zq_scanner_decode_start");
        status = 1;
    }
    for (int i = 0; status == 0 && i < 1000 && __atomic_load_n(&s_barcodes, __ATOMIC_ACQUIRE) == 0;
         ++i) {
        const struct timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, NULL);
    }
    serial.uart_close();
    serial.deinit();
    usb.deinit();
    printf("done\n");
    return status;
}
