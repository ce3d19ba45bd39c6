/* SPDX-License-Identifier: MIT */
/*
 * libzq_device: the scanners attached to this machine, any number at once, USB HID-POS and
 * serial in one process. Its names begin with zqd_, so an application may link it together
 * with libzq_hidpos or libzq_uart.
 *
 * A handle (zqd_device) drives one scanner, with its own callbacks and user data, on a
 * context (zqd_context, below): one event loop that serves every handle opened on it. The
 * calls without a context use the library's default one. Every command of zq_scanner.h has
 * a zqd_ twin that takes the handle first and behaves as the libraries' own does for that
 * kind of line (the differences listed in zq_uart.h apply to serial handles, except that a
 * handle of either kind sends a prefix or suffix of 1 to 125 bytes whole and refuses a
 * longer one with EINVAL). A command goes out as soon as the line is free, after the
 * serial wake pause; the libraries pace theirs. Every command can also be submitted without
 * waiting (zqd_submit). Results: 0, a byte count or a value on success; -1 with errno set on
 * failure (the errno table of zq_scanner.h), and zqd_strerror names each. No call throws.
 *
 * Callbacks of one handle run one at a time and in order: on a callback thread of its
 * context ("zq_callback", threaded contexts and the default one) or inside
 * zqd_context_dispatch (driven contexts). A callback may issue commands on any handle and
 * may close any handle, its own included (two callbacks may close each other's handles at
 * once). Connection reports that open and close make themselves come on the caller's thread
 * before the call returns. zqd_close returns once no callback of the handle runs any more,
 * except as its text below says for a close called from a callback. Do not hold, while
 * calling zqd_close, a lock that the handle's callbacks take.
 *
 * Any thread may call any function on a handle while another thread closes it: the call
 * fails (-1, ECANCELED when its command was waiting, ESHUTDOWN otherwise) and uses nothing
 * the close released. Once zqd_close has returned, the handle is gone: do not pass it to
 * any call again (a later handle may have the same address).
 *
 * Cost: a threaded context (the default one among them) has three threads while it has
 * open handles, whatever their number and kind ("zq_loop" and two "zq_callback"), which
 * share its loop (every serial port and every HID-POS node, the kernel's hot-plug messages
 * on one uevent socket, every timer) and its callbacks; none once its last handle is
 * closed. A driven context has none. A handle
 * holds one descriptor (its port or node; a lost serial line instead waits for its port on
 * a uevent socket of its own). Idle handles wake nobody.
 */
#ifndef ZQ_DEVICE_H
#define ZQ_DEVICE_H

#include <stdint.h>

#include "zq_export.h"

/*
 * Version of this library, fixed at compile time: the version of the header an application
 * was built with. The library reports its own through zqd_library_version ("2.1.0") and
 * zqd_get_version ("2.1.0[0]"); its file name carries it (libzq_device.so.2.1.0), and so
 * do its pkg-config file and the CMake package. ZQ_DEVICE_VERSION is major * 10000 +
 * minor * 100 + patch, for #if tests. Version 2 appended `manufacturer` to zqd_info; 2.1 added
 * contexts and submitted commands.
 */
#define ZQ_DEVICE_VERSION_MAJOR 2
#define ZQ_DEVICE_VERSION_MINOR 3
#define ZQ_DEVICE_VERSION_PATCH 0
#define ZQ_DEVICE_VERSION_STRING "2.3.0"
#define ZQ_DEVICE_VERSION \
    (ZQ_DEVICE_VERSION_MAJOR * 10000 + ZQ_DEVICE_VERSION_MINOR * 100 + ZQ_DEVICE_VERSION_PATCH)

ZQ_EXTERN_C_BEGIN

typedef struct zqd_device zqd_device;

/* The application's callbacks of one handle, with the user data given at open. A barcode's
 * data are valid during the call only; data[length] is 0. */
typedef int32_t (*zqd_decode_cb_t)(zqd_device* device, void* user, uint8_t type, uint8_t* data,
                                   int32_t length);
typedef void (*zqd_state_cb_t)(zqd_device* device, void* user, uint8_t state);

/* One attached scanner, as zqd_list finds it. Texts are NUL-terminated, cut to fit, and
 * empty when unknown. */
typedef struct zqd_info {
    int32_t kind;            /* ZQD_KIND_HIDPOS or ZQD_KIND_SERIAL */
    char path[256];          /* the node to open: /dev/hidrawN, or the tty node */
    char location[256];      /* HID-POS: the USB physical path; serial: its by-path name */
    char by_id[256];         /* serial: its /dev/serial/by-id name */
    char serial_number[128]; /* the USB serial number */
    char product[128];       /* the USB product string (a HID-POS scanner not on USB: the
                                name the kernel gives its HID device) */
    uint16_t vendor_id;      /* USB IDs; 0 for a serial port that is not on USB */
    uint16_t product_id;
    char manufacturer[128]; /* the USB manufacturer string */
} zqd_info;

#define ZQD_KIND_HIDPOS 1
#define ZQD_KIND_SERIAL 2

/*
 * Lists every attached HID-POS scanner (vendor 0x9901, product 0x0305, on any hidraw node),
 * then every serial port the kernel has a device for (a serial port cannot tell what is on
 * it). Fills up to `capacity` entries of `list` (null with capacity 0 only
 * counts) and returns how many there are, which may be more than `capacity`; -1 with errno
 * set on failure. Reads what the kernel publishes (hidraw ioctls, sysfs, /dev/serial) and
 * opens no port: a scanner another handle or program uses is listed too.
 */
ZQ_API int32_t zqd_list(zqd_info* list, uint32_t capacity);

/* Serial line settings of zqd_open_serial. */
typedef struct zqd_serial_params {
    uint32_t baud;     /* bits per second: any speed the port's driver accepts */
    uint8_t data_bits; /* 5 .. 8 */
    uint8_t stop_bits; /* 1 or 2 */
    char parity;       /* 'N', 'O' or 'E' */
    uint8_t flow;      /* 0 none, 1 RTS/CTS, 2 XON/XOFF */
    int32_t wake_ms;   /* pause after the wake byte before each frame; -1: the default (50) */
} zqd_serial_params;

/*
 * Opens a HID-POS scanner: `path_or_serial` names its hidraw node ("/dev/hidraw3") or its
 * USB serial number; null or "" takes the first scanner found, as libzq_hidpos does. The
 * handle follows that scanner across unplug and replug, whatever node it comes back on
 * (by serial number, or by USB port when it has none), and never adopts a scanner another
 * handle holds. It lets go of its node only when that node goes: the kernel's late
 * message about an earlier node of the same name (hidrawN) leaves a scanner that came
 * back on it alone. A scanner that is not attached yet is waited for: the state callback hears
 * 1 when it is adopted (on the calling thread, before this returns, when it is attached
 * now). The handle, or null with errno set; ECANCELED when a callback of the handle closed
 * it before the open returned.
 */
ZQ_API zqd_device* zqd_open_hidpos(const char* path_or_serial, zqd_decode_cb_t decode,
                                   zqd_state_cb_t state, void* user);
/*
 * Opens the serial scanner on `path` (any length: /dev/ttyUSB0, /dev/serial/by-id/...) with
 * `params` (null: 115200 8N1, no flow control, the default wake pause) and starts following
 * its line: a lost line is reported 0 and, when the node comes back, reopened and reported 1.
 * The state callback hears 1 on the calling thread before this returns. The handle, or null
 * with errno set; ECANCELED when a callback of the handle closed it before the open returned.
 * The handle takes the port for itself (exclusive mode, TIOCEXCL, given back at the close):
 * EBUSY when another handle holds it, by this path or another (a /dev/serial/by-id link),
 * or another process took it so (a process with CAP_SYS_ADMIN is not kept out by that).
 * The whole line is set, whatever an earlier open left, and read back: EINVAL, with a log
 * line at level 1 naming what differs, when the port's driver holds other data bits,
 * parity, stop bits, flow control or speed than asked (a pseudo-terminal keeps 8 data
 * bits and no parity). The line is then put back as it was.
 */
ZQ_API zqd_device* zqd_open_serial(const char* path, const zqd_serial_params* params,
                                   zqd_decode_cb_t decode, zqd_state_cb_t state, void* user);
/*
 * Closes the handle: commands waiting fail at once (ECANCELED), later calls on it are
 * refused (ESHUTDOWN), its threads end, the state callback hears 0 if it last heard 1, and
 * no callback of it starts once this has returned. From any thread but a callback thread,
 * it returns once no callback of the handle runs. Called from a callback (of any handle):
 *  - closing the callback's own handle, it does not wait for that callback, which is the
 *    last of the handle;
 *  - closing another handle, it waits for that handle's running callback, unless that
 *    callback is itself inside a zqd_close (of any handle; say two callbacks close each
 *    other's handles): then it does not wait, and that running callback, the last of its
 *    handle, may still run when this returns (its handle's threads end when it returns).
 * 0; -1 (EINVAL) for null; -1 (ESHUTDOWN) when another zqd_close of it came first; -1
 * (EDEADLK) from a connection report that an open or close delivers on the calling thread
 * (the open's own report among them: close the handle once the open has returned).
 */
ZQ_API int32_t zqd_close(zqd_device* device);
/* The path the handle was opened on, NUL-terminated and cut to `length`: the path's length,
 * or -1 (EINVAL for a null argument or length 0, ESHUTDOWN for a closed handle). */
ZQ_API int32_t zqd_get_path(zqd_device* device, char* buffer, uint32_t length);
/*
 * What the handle holds now, as zqd_list tells it: the kind, and for a scanner attached now
 * its node in `path` and what the kernel tells of it (a HID-POS handle opened on the first
 * scanner found names the one it adopted). 1 when the scanner is attached now, 0 when it is
 * not (then only `kind`, and for a serial handle `path`, are set; the rest is empty), or -1
 * (EINVAL for a null argument, ESHUTDOWN for a closed handle).
 */
ZQ_API int32_t zqd_get_info(zqd_device* device, zqd_info* info);
/*
 * A text naming an errno value: "ETIMEDOUT: the scanner did not answer in time" for the
 * values of this API's own results, the system's name and text for any other errno value
 * ("EISDIR: is a directory"), "unknown error" for a value that is none. The text is
 * constant: valid, and the same, for as long as the library is loaded, from any thread.
 */
ZQ_API const char* zqd_strerror(int32_t error);
/* This library's version, "major.minor.patch" as ZQ_DEVICE_VERSION_STRING says it for the
 * header; a constant text, valid for as long as the library is loaded. */
ZQ_API const char* zqd_library_version(void);

/* ---- contexts: one event loop for many handles ---------------------------------------- */

/*
 * A context owns one event loop that serves every handle opened on it: each scanner's
 * descriptor, the kernel's hot-plug messages and every timer (a command's time-out, the
 * serial wake pause, a partial frame's limit). A slow or silent scanner holds up nothing of
 * another: nothing on the loop waits. The calls without a context (zqd_open_hidpos,
 * zqd_open_serial) use the library's default context, which is threaded.
 *
 * ZQD_CONTEXT_THREADED: the library runs the loop on three threads of its own ("zq_loop",
 * "zq_callback"), which all wait in it: the one woken for a scanner's bytes runs the
 * callbacks they make, while the others go on waiting. Callbacks of one handle run one at a
 * time and in order, those of different handles may run at once, so a slow callback holds
 * up neither the I/O nor another handle's barcodes (another thread is started while none
 * would be left waiting, and ends about a second after it is not needed). Those threads
 * run while the context has open handles: an idle context with N handles has 3 threads,
 * whatever N; one with no handle has none.
 *
 * ZQD_CONTEXT_DRIVEN: the library starts no thread at all. The application polls the
 * context's descriptor (zqd_context_get_fd: readable, POLLIN, whenever there is work) from
 * its own main loop (poll, GLib, Qt, libuv, asyncio) and calls zqd_context_dispatch when it
 * is readable (or at least once after each call that may have made work, e.g. an open).
 * Every callback of the context (barcodes, connection changes, command completions) runs
 * inside zqd_context_dispatch, on the calling thread. A blocking command called in this
 * mode dispatches while it waits (from inside a callback too: then callbacks of the other
 * handles may run meanwhile, never another of the same handle).
 */
typedef struct zqd_context zqd_context;

#define ZQD_CONTEXT_THREADED 0
#define ZQD_CONTEXT_DRIVEN 1

/* A new context of `mode`; null with errno set (EINVAL for another mode, EMFILE, ENOMEM). */
ZQ_API zqd_context* zqd_context_new(int32_t mode);
/* Closes every handle still open on the context and frees it. 0; -1 (EINVAL) for null,
 * (EDEADLK) from a callback of the context. */
ZQ_API int32_t zqd_context_free(zqd_context* context);
/* The descriptor to poll for POLLIN (both modes; in the threaded mode it tells nothing the
 * application needs). -1 (EINVAL) for null. It stays the same for the context's life; do
 * not read it or close it. */
ZQ_API int32_t zqd_context_get_fd(zqd_context* context);
/*
 * Runs what is ready on the context's loop and delivers its callbacks on the calling
 * thread, waiting up to `timeout_ms` for something to happen (0: not at all, -1: until
 * something does). The number of callbacks delivered (0 or more), or -1 with errno set
 * (EINVAL: null, or a threaded context). While another thread dispatches the context (a
 * blocking command waiting there, say), it waits up to `timeout_ms` for that thread's
 * round instead and returns 0. It may be called from a callback (nested); it never
 * delivers a callback of a handle whose callback is running.
 */
ZQ_API int32_t zqd_context_dispatch(zqd_context* context, int32_t timeout_ms);
/* zqd_open_hidpos and zqd_open_serial on `context` (null: the default context). */
ZQ_API zqd_device* zqd_context_open_hidpos(zqd_context* context, const char* path_or_serial,
                                           zqd_decode_cb_t decode, zqd_state_cb_t state,
                                           void* user);
ZQ_API zqd_device* zqd_context_open_serial(zqd_context* context, const char* path,
                                           const zqd_serial_params* params, zqd_decode_cb_t decode,
                                           zqd_state_cb_t state, void* user);

/*
 * The time-outs of the handle's blocking and submitted commands, from now on: `ack_ms` for
 * a command answered by an ACK (default 800), `reply_ms` for a get answered by its value
 * (default 1000); 0 keeps the current value. Counted from when the command's turn comes
 * (its wake pause included). 0; -1 (EINVAL, ESHUTDOWN).
 */
ZQ_API int32_t zqd_set_timeouts(zqd_device* device, uint32_t ack_ms, uint32_t reply_ms);

/* ---- asynchronous commands ---------------------------------------------------------- */

/*
 * Every command of a handle can be submitted without waiting: zqd_submit queues it and
 * returns its id at once; its completion callback runs once, with the result the blocking
 * call would have returned, when the scanner has answered, the time-out has passed, or the
 * command was cancelled (zqd_cancel, or the handle closed: ECANCELED). Commands of a handle
 * go out one at a time in the order submitted (blocking ones among them). The completion
 * runs as the handle's other callbacks do: on a callback thread (threaded), or inside
 * zqd_context_dispatch (driven).
 */
enum {
    ZQD_CMD_DECODE_START = 1,
    ZQD_CMD_DECODE_STOP,
    ZQD_CMD_NO_TIME_DECODE_START,
    ZQD_CMD_SET_TRIGGER_MODE, /* value: mode; save */
    ZQD_CMD_GET_TRIGGER_MODE,
    ZQD_CMD_SET_LIGHT_STATE, /* value: 0 .. 2; save */
    ZQD_CMD_GET_LIGHT_STATE,
    ZQD_CMD_SET_FOCUS_STATE, /* value: 0 .. 2; save */
    ZQD_CMD_GET_FOCUS_STATE,
    ZQD_CMD_SET_EN_PREFIX, /* value: enable; save */
    ZQD_CMD_GET_EN_PREFIX,
    ZQD_CMD_SET_EN_SUFFIX, /* value: enable; save */
    ZQD_CMD_GET_EN_SUFFIX,
    ZQD_CMD_SET_PREFIX, /* data, length: 1 .. 125 bytes; save */
    ZQD_CMD_SET_SUFFIX,
    ZQD_CMD_GET_PREFIX, /* length: the most bytes wanted back */
    ZQD_CMD_GET_SUFFIX,
    ZQD_CMD_SET_ONCE_SCAN_TIME, /* value: 0 .. 65535; save */
    ZQD_CMD_GET_ONCE_SCAN_TIME,
    ZQD_CMD_SET_BEEP_VOLUME, /* value: 0 .. 100; save */
    ZQD_CMD_GET_BEEP_VOLUME,
    ZQD_CMD_SET_HEARTBEAT_TYPE, /* value: 0 .. 2; save */
    ZQD_CMD_GET_HEARTBEAT_TYPE,
    ZQD_CMD_SET_HEARTBEAT_GAP_TIME, /* value; save */
    ZQD_CMD_GET_HEARTBEAT_GAP_TIME,
    ZQD_CMD_SET_HEARTBEAT_WAIT_ACK_TIME, /* value; save */
    ZQD_CMD_GET_HEARTBEAT_WAIT_ACK_TIME,
    ZQD_CMD_GET_VERSION_INFO,     /* length: the most bytes wanted back */
    ZQD_CMD_GET_ALL_PRODUCT_INFO, /* length */
    ZQD_CMD_RESET,
    ZQD_CMD_SCAN_SW,         /* value: enable */
    ZQD_CMD_CMD_SETCODE_SW,  /* value: enable; save */
    ZQD_CMD_PLAY_BEEP,       /* value: beep type */
    ZQD_CMD_CMD_SET_PROCESS, /* param_id; data, length; save; wait_ack */
    ZQD_CMD_CMD_GET_PROCESS, /* param_id; length */
    ZQD_CMD_COUNT_           /* one past the last */
};

/* One command to submit. Fields a command does not use are ignored; data are copied. */
typedef struct zqd_request {
    int32_t command;     /* ZQD_CMD_... */
    int64_t value;       /* the command's number (a mode, a state, a time, ...) */
    uint8_t save;        /* 1: the scanner keeps the setting across power cycles */
    uint8_t wait_ack;    /* ZQD_CMD_CMD_SET_PROCESS: 1 waits for the ACK */
    uint8_t param_id[2]; /* ZQD_CMD_CMD_SET_PROCESS, ZQD_CMD_CMD_GET_PROCESS */
    const uint8_t* data; /* what a set sends */
    uint32_t length;     /* the bytes of data, or the most bytes a get gives back */
    uint32_t timeout_ms; /* 0: the handle's time-out for the command's kind */
} zqd_request;

/* How a submitted command ended. `result` is what its blocking call returns (0, a value, a
 * byte count, or -1), `error` the errno value when it is -1 (else 0); a get of bytes has
 * them in data (valid during the call only). */
typedef struct zqd_completion {
    uint64_t id;
    int32_t command;
    int32_t result;
    int32_t error;
    const uint8_t* data;
    uint32_t length;
    void* cookie;
} zqd_completion;

typedef void (*zqd_done_cb_t)(zqd_device* device, void* user, const zqd_completion* done);

/*
 * Submits `request` on the handle; `done` (may be null) runs once when it ends, with the
 * handle's user data and `cookie`. The command's id (> 0), or 0 with errno set when it is
 * refused at once (EINVAL for a bad argument, ESHUTDOWN, ENODEV, ENOBUFS, ENOMEM); a
 * refused command has no completion.
 */
ZQ_API uint64_t zqd_submit(zqd_device* device, const zqd_request* request, zqd_done_cb_t done,
                           void* cookie);
/* The name of command number `command` ("set_beep_volume" for ZQD_CMD_SET_BEEP_VOLUME: the
 * blocking function's name without zqd_), or null for a number that is no command. A
 * constant text. Bindings find every command's number here (1 up to the first null). */
ZQ_API const char* zqd_command_name(int32_t command);
/* Cancels a submitted command: it completes with ECANCELED (its frame is not written when
 * it has not been yet; an answer that comes later is taken by nobody). 0; -1 (ENOENT when
 * it has completed already or was never submitted, EINVAL, ESHUTDOWN). */
ZQ_API int32_t zqd_cancel(zqd_device* device, uint64_t id);

/* ---- the debug log ------------------------------------------------------------------- */

/*
 * The library's debug log. Level 0 is off (the default), 1 tells why things fail
 * (scanners not found and why each node was passed over, lines lost, commands that time
 * out or are refused, arguments refused) and connection events, 2 also every frame in hex
 * and every kernel message looked at. Until zqd_set_log_level is called, each open reads
 * the level from the environment variable ZQ_DEBUG.
 *
 * Each line carries the library, the thread and the monotonic clock in milliseconds:
 * "zq_device[zq_loop] 123456 ms: text". Lines go to stderr, or, once a callback is set, to
 * the callback, with their level, the library's name ("zq_device") and the line without
 * its newline; the text is valid during the call only. The callback runs on the thread
 * that made the line (the caller's, or one of the library's), may run on several threads
 * at once, and must not block for long. Lines made on a thread while it runs the callback
 * (by a zqd_ call from it) go to stderr.
 */
typedef void (*zqd_log_cb_t)(int32_t level, const char* library, const char* text, void* user);
/*
 * Sends the log lines to `cb` with `user` (null cb: to stderr again). May be called at any
 * time from any thread: once it has returned, the callback it replaced is not called any
 * more and no call of it runs, except one running on the calling thread (a callback that
 * replaces itself). 0, or -1 with errno ENOMEM.
 */
ZQ_API int32_t zqd_set_log_callback(zqd_log_cb_t cb, void* user);
/* Sets the log level from now on, whatever ZQ_DEBUG says: 0 off, 1 why things fail and
 * connection events, 2 also frames and kernel messages. 0; -1 (EINVAL) for another value. */
ZQ_API int32_t zqd_set_log_level(int32_t level);
/*
 * A log of one context's own (libusb's and libinput's log per context): the lines made on
 * the context's threads, inside zqd_context_dispatch, and by every call on the context or
 * a handle open on it go to `cb` with `user` (null cb: the process's log again, as set by
 * zqd_set_log_callback), by the rules above. The default context has no log of its own: it
 * follows the process's. 0; -1 (EINVAL: null context; ENOMEM).
 */
ZQ_API int32_t zqd_context_set_log_callback(zqd_context* context, zqd_log_cb_t cb, void* user);
/* The context's own level from now on (0, 1 or 2 as zqd_set_log_level), whatever the
 * process's level or ZQ_DEBUG say; -1: the process's level again. 0; -1 (EINVAL: null
 * context or another value). */
ZQ_API int32_t zqd_context_set_log_level(zqd_context* context, int32_t level);

/* ---- the commands of zq_scanner.h, on one handle ------------------------------------ */

ZQ_API int32_t zqd_decode_start(zqd_device* device);
ZQ_API int32_t zqd_decode_stop(zqd_device* device);
ZQ_API int32_t zqd_no_time_decode_start(zqd_device* device);
ZQ_API int32_t zqd_set_trigger_mode(zqd_device* device, int32_t mode, uint8_t save);
ZQ_API int32_t zqd_get_trigger_mode(zqd_device* device);
ZQ_API int32_t zqd_set_light_state(zqd_device* device, uint32_t state, uint8_t save);
ZQ_API int32_t zqd_get_light_state(zqd_device* device);
ZQ_API int32_t zqd_set_focus_state(zqd_device* device, uint32_t state, uint8_t save);
ZQ_API int32_t zqd_get_focus_state(zqd_device* device);
ZQ_API int32_t zqd_set_en_prefix(zqd_device* device, uint8_t enable, uint8_t save);
ZQ_API int32_t zqd_get_en_prefix(zqd_device* device);
ZQ_API int32_t zqd_set_en_suffix(zqd_device* device, uint8_t enable, uint8_t save);
ZQ_API int32_t zqd_get_en_suffix(zqd_device* device);
ZQ_API int32_t zqd_set_prefix(zqd_device* device, uint8_t* data, uint8_t length, uint8_t save);
ZQ_API int32_t zqd_set_suffix(zqd_device* device, uint8_t* data, uint8_t length, uint8_t save);
ZQ_API int32_t zqd_get_prefix(zqd_device* device, uint8_t* buffer, uint8_t length);
ZQ_API int32_t zqd_get_suffix(zqd_device* device, uint8_t* buffer, uint8_t length);
ZQ_API int32_t zqd_set_once_scan_time(zqd_device* device, uint16_t time, uint8_t save);
ZQ_API int32_t zqd_get_once_scan_time(zqd_device* device);
ZQ_API int32_t zqd_set_beep_volume(zqd_device* device, uint8_t volume, uint8_t save);
ZQ_API int32_t zqd_get_beep_volume(zqd_device* device);
ZQ_API int32_t zqd_set_heartbeat_type(zqd_device* device, uint32_t type, uint8_t save);
ZQ_API int32_t zqd_get_heartbeat_type(zqd_device* device);
ZQ_API int32_t zqd_set_heartbeat_gap_time(zqd_device* device, uint32_t time, uint8_t save);
ZQ_API int32_t zqd_get_heartbeat_gap_time(zqd_device* device);
ZQ_API int32_t zqd_set_heartbeat_wait_ack_time(zqd_device* device, uint32_t time, uint8_t save);
ZQ_API int32_t zqd_get_heartbeat_wait_ack_time(zqd_device* device);
/* This library's version text ("2.1.0[0]"), as zq_scanner_get_version gives its library's:
 * the same for every handle, and `device` may be null (it needs no handle and no scanner). */
ZQ_API int32_t zqd_get_version(zqd_device* device, char* buffer, uint8_t length);
ZQ_API int32_t zqd_get_version_info(zqd_device* device, uint8_t* buffer, uint16_t length);
ZQ_API int32_t zqd_get_all_product_info(zqd_device* device, uint8_t* buffer, uint16_t length);
ZQ_API int32_t zqd_reset(zqd_device* device);
ZQ_API int32_t zqd_scan_sw(zqd_device* device, uint8_t enable);
ZQ_API int32_t zqd_cmd_setcode_sw(zqd_device* device, uint8_t enable, uint8_t save);
ZQ_API int32_t zqd_play_beep(zqd_device* device, int32_t beep_type);
ZQ_API int32_t zqd_cmd_set_process(zqd_device* device, uint8_t* param_id, uint8_t* data,
                                   uint16_t length, uint8_t save, uint8_t wait_ack);
ZQ_API int32_t zqd_cmd_get_process(zqd_device* device, uint8_t* param_id, uint8_t* buffer,
                                   uint16_t length);

ZQ_EXTERN_C_END

#endif
