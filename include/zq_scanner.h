/* SPDX-License-Identifier: MIT */
/*
 * Barcode scanner API, common to libzq_hidpos and libzq_uart.
 *
 * Rules for every function here:
 *  - Results are signed 32-bit: 0, a byte count or a read value on success; -1 on any
 *    failure. Every -1 sets errno to say why (success leaves errno alone):
 *      EINVAL     an argument was refused (nothing was sent)
 *      ESHUTDOWN  the library is not initialised (before init, after deinit)
 *      ENODEV     no scanner: none attached (libzq_hidpos), port not open or lost
 *                 (libzq_uart); also a scanner that went away while the command waited
 *      ENOBUFS    the send queue is full
 *      ENOMEM     no memory
 *      ETIMEDOUT  the scanner did not answer in time
 *      EPROTO     the scanner refused the command (NACK)
 *      EBADMSG    the reply was for another parameter or carried no value
 *      EIO        the frame could not be written whole
 *      ECANCELED  zq_scanner_deinit ran while the command waited (or, for init called
 *                 from a callback, while another thread's deinit waits for that callback)
 *      EDEADLK    a lifecycle call from a report of a lifecycle call on the same thread
 *      ENOTUNIQ   the process resolves zq_scanner_* to the other library (both linked):
 *                 this library's own calls (the serial open and close, init) are refused
 *    zq_scanner_init passes on the system's error when a thread (or its wake descriptor)
 *    cannot be started: EAGAIN, EMFILE, ENFILE, ENOMEM; nothing is left running then.
 *    zq_scanner_uart_open passes on the system's error of the open and the line set-up:
 *      ENOENT, EACCES, ENOTTY, EBUSY, ENXIO, EIO; and EINVAL when the device's driver
 *      refuses the line settings or does not hold them once set (each setting is read
 *      back: a pseudo-terminal takes any data bits and parity and keeps 8 bits, no
 *      parity, so on one only 8 data bits without parity open).
 *  - A numeric get returns the value itself, so a stored 0xFFFFFFFF reads as -1: clear
 *    errno before the call to tell it from a failure. A reply whose value has fewer than
 *    four bytes is read right-aligned, as the number its bytes spell most significant
 *    first ("02" is 2, "01 00" is 256); bytes beyond the fourth are ignored.
 *  - With no scanner attached or no port open, every command fails at once (ENODEV).
 *  - Every command gets its own answer. A command waits from the moment it is queued: at
 *    most 800 ms for commands that wait for an acknowledgement, 1000 ms for gets, not
 *    counting the quiet time below while its frame is still to be written. A command that
 *    has ended (timed out while queued, say) is never written. The scanner answers frames
 *    in the order it receives them; frames carry no sequence number, so answers are matched
 *    to frames by order and time:
 *      - a reply is kept for its command whatever frames follow it;
 *      - a frame sent without waiting (a pass-through set with wait_ack 0, a follow-up
 *        frame) owes its answer for the scanner's usual answer time (50 ms): no frame
 *        follows it sooner unless that answer has come, and once the next frame is
 *        written it is owed no longer. Only commands that wait rely on their answers;
 *      - after a command's time-out its answer is still taken as its own for 400 ms, and
 *        nothing new is written meanwhile unless it comes (the quiet time).
 *    An answer later than that (beyond the usual time for a frame sent without waiting,
 *    beyond the quiet time after a time-out) cannot be told from the next frame's answer
 *    of its kind, and is taken for it.
 *  - A command also returns -1 at once, without waiting for its time-out, when its frame
 *    could not be written whole (nothing attached, a broken line), when the device goes
 *    away while it waits, and when zq_scanner_deinit runs while it waits. In those cases
 *    the scanner may or may not have received the frame.
 *  - A frame from the scanner whose bytes have not all arrived is waited for as long as
 *    bytes keep coming (up to a cap that grows with its declared length; see the README),
 *    so a long barcode sent slowly arrives whole. A frame head with no frame behind it
 *    delays nothing: once a complete frame with a good check byte has arrived behind an
 *    incomplete one, the incomplete one is given up at once. So a barcode whose own data
 *    contain a complete good frame is lost when that inner frame is whole before the
 *    barcode's last bytes have come.
 *  - At most 256 frames wait in the send queue; a command beyond that is refused with -1.
 *    Deinit (and, in libzq_uart, closing the port) drops what is queued at once.
 *  - Every save argument sends "store permanently" when it is not 0.
 *  - Buffers passed in belong to the caller and are only written during the call, never
 *    beyond the length given. No text result is NUL-terminated unless stated.
 *  - No C++ exception leaves the library: a failure to start a thread or to allocate is
 *    returned as -1.
 *
 * Threads and callbacks:
 *  - Every function may be called from any thread. Commands from several threads are
 *    served one at a time, in turn: first come, first served, so a command waits behind
 *    at most the commands issued before it (a command issued from a callback included).
 *    zq_scanner_init and zq_scanner_deinit (and the serial library's open and close) run
 *    one at a time; a command that runs while the library goes down fails with -1.
 *  - Barcodes, and connection changes the library finds by itself (plugging, unplugging,
 *    a lost line), are delivered in arrival order on the library's callback thread,
 *    "zq_callback". No library lock is held while a callback runs, so a callback may
 *    issue commands (they get their answers), take the application's own locks, and
 *    call zq_scanner_deinit or zq_scanner_init. The data pointer given to the decode
 *    callback is valid for the whole call.
 *  - A slow callback holds back later barcodes, not loses them, up to a limit. About a
 *    thousand barcodes (or 1 MiB of them) wait for the callback thread; beyond that the
 *    library stops parsing what it reads, so the answers to commands from every thread
 *    wait too (and end with -1 at their time-out), and the next 64 KiB of received
 *    frames wait in the transport's buffer. Once that is full too the library stops
 *    reading the device: a serial line then holds what its driver holds (flow control
 *    applies where enabled); a hidraw node keeps 64 reports per open file and the kernel
 *    drops newer ones. Measured with libzq_hidpos on a real kernel: a callback taking
 *    50 ms while the scanner sent 3000 short barcodes (one report each) back to back
 *    received all 3000, in order; about 1000 + 64 KiB / frame size barcodes may wait
 *    before the kernel starts dropping.
 *  - Connection changes that a lifecycle call makes itself are reported on the calling
 *    thread before that call returns: init finding an attached scanner (libzq_hidpos),
 *    deinit releasing it, the serial open and close (libzq_uart). From inside init's
 *    report of an attached scanner, commands work; in the other reports the scanner is
 *    not, or no longer, open to commands. In every such report zq_scanner_init,
 *    zq_scanner_deinit and the serial open and close are refused with -1 and change
 *    nothing (the outer call is still under way on the same thread).
 *  - zq_scanner_deinit returns only once no callback of the library runs any more and
 *    none can start, so the application may free what its callbacks use right after it.
 *    Called from a callback, it cannot wait for that callback: only that one finishes
 *    after deinit has returned, and its thread is joined by a later init or deinit.
 *    The rule that follows, as with every library that joins its threads: do not hold,
 *    while calling deinit, a lock that your own callbacks take (deinit would wait for the
 *    callback, and the callback for the lock). A callback that calls zq_scanner_init while
 *    another thread's deinit waits for it gets -1 (ECANCELED); zq_scanner_deinit called
 *    there returns 0 (the library is going down already).
 *  - A barcode is acknowledged to the scanner once its decode callback has returned
 *    (also when no decode callback is registered), so every barcode the scanner got an
 *    ACK for has reached the application. Barcodes not yet delivered when deinit runs
 *    are dropped without an ACK: the scanner still holds them.
 *  - After zq_scanner_deinit has returned, the last connection state the application has
 *    heard is 0: deinit reports 0 on its caller's thread unless that was the last report
 *    already (also when a disconnection found earlier was still waiting for delivery).
 *    A report that a later one has overtaken (a disconnection still queued when the
 *    port is opened again, say) is not delivered.
 *    Do not unload the library while a callback may still be running.
 */
#ifndef ZQ_SCANNER_H
#define ZQ_SCANNER_H

#include <stdint.h>

#include "zq_export.h"

ZQ_EXTERN_C_BEGIN

/*
 * A decoded barcode: `type` is the scanner's code-type byte, `data` the barcode bytes
 * followed by a 0 byte, `length` the number of barcode bytes. Result ignored.
 */
typedef int32_t (*decode_data_cb_t)(uint8_t type, uint8_t* data, int32_t length);
/* Connection state: 1 connected, 0 disconnected. */
typedef void (*comm_state_cb_t)(uint8_t state);

/* ---- lifecycle ---------------------------------------------------------------------- */

/* Starts the library's threads. 0 on success and when already initialised; -1 when a
 * thread cannot be started (nothing is left running), or when called from a connection
 * report of a lifecycle call on the same thread. Register the callbacks first. May be
 * called from a callback, also after deinit was called there. */
ZQ_API int32_t zq_scanner_init(void);
/* Stops the library's threads; commands still queued are dropped and commands still
 * waiting fail with -1 at once. Returns once no callback runs any more (see above).
 * 0 (also when not initialised); -1 only when called from a connection report of a
 * lifecycle call on the same thread. May be called from any callback on the callback
 * thread: it is carried out, and that thread ends once the callback returns. */
ZQ_API int32_t zq_scanner_deinit(void);
/* 0; -1 for null (the previous callback stays). Kept across deinit and init. */
ZQ_API int32_t zq_scanner_decode_data_fun_register(decode_data_cb_t callback);
ZQ_API int32_t zq_scanner_comm_state_fun_register(comm_state_cb_t callback);

/* ---- decoding: 0 when acknowledged ------------------------------------------------- */

ZQ_API int32_t zq_scanner_decode_start(void);
ZQ_API int32_t zq_scanner_decode_stop(void);
ZQ_API int32_t zq_scanner_no_time_decode_start(void);

/* ---- named settings ------------------------------------------------------------------
 * Setters return 0 when acknowledged. Getters return the value, or -1.
 *  trigger mode: 0 level, 1 pulse, 2 continuous, 3 auto-sense (low 8 bits are sent)
 *  light / focus state: 0 working light, 1 always off, 2 always on (above 2: -1)
 *  prefix / suffix on/off: see the library header for the accepted values
 *  once scan time: 0 is sent as one byte, 1..65535 as two
 *  beep volume: 0..100
 *  heartbeat type: 0 off, 1 heartbeats without ACK, 2 heartbeats with ACK
 *  heartbeat gap / wait-ACK time: see the library header for the accepted range
 */
ZQ_API int32_t zq_scanner_set_trigger_mode(int32_t mode, uint8_t save);
ZQ_API int32_t zq_scanner_get_trigger_mode(void);
ZQ_API int32_t zq_scanner_set_light_state(uint32_t state, uint8_t save);
ZQ_API int32_t zq_scanner_get_light_state(void);
ZQ_API int32_t zq_scanner_set_focus_state(uint32_t state, uint8_t save);
ZQ_API int32_t zq_scanner_get_focus_state(void);
ZQ_API int32_t zq_scanner_set_en_prefix(uint8_t enable, uint8_t save);
ZQ_API int32_t zq_scanner_get_en_prefix(void);
ZQ_API int32_t zq_scanner_set_en_suffix(uint8_t enable, uint8_t save);
ZQ_API int32_t zq_scanner_get_en_suffix(void);
/* Prefix / suffix text: raw bytes, no terminating 0 is sent. data non-null, length >= 1. */
ZQ_API int32_t zq_scanner_set_prefix(uint8_t* data, uint8_t length, uint8_t save);
ZQ_API int32_t zq_scanner_set_suffix(uint8_t* data, uint8_t length, uint8_t save);
/* Copies min(stored, length) bytes into buffer (no terminating 0); returns the count. */
ZQ_API int32_t zq_scanner_get_prefix(uint8_t* buffer, uint8_t length);
ZQ_API int32_t zq_scanner_get_suffix(uint8_t* buffer, uint8_t length);
ZQ_API int32_t zq_scanner_set_once_scan_time(uint16_t time, uint8_t save);
ZQ_API int32_t zq_scanner_get_once_scan_time(void);
ZQ_API int32_t zq_scanner_set_beep_volume(uint8_t volume, uint8_t save);
ZQ_API int32_t zq_scanner_get_beep_volume(void);
/* After the acknowledged setting a follow-up frame is sent without waiting. */
ZQ_API int32_t zq_scanner_set_heartbeat_type(uint32_t type, uint8_t save);
ZQ_API int32_t zq_scanner_get_heartbeat_type(void);
ZQ_API int32_t zq_scanner_set_heartbeat_gap_time(uint32_t time, uint8_t save);
ZQ_API int32_t zq_scanner_get_heartbeat_gap_time(void);
ZQ_API int32_t zq_scanner_set_heartbeat_wait_ack_time(uint32_t time, uint8_t save);
ZQ_API int32_t zq_scanner_get_heartbeat_wait_ack_time(void);

/* ---- information, actions, pass-through --------------------------------------------- */

/*
 * The library's own version text ("1.0.3[0]" in zq_hidpos, "1.0.5[0]" in zq_uart),
 * cut to fit: at most length - 2 characters and a terminating 0. With length 1 a single
 * 0 is written and 0 returned. Returns the text length; -1 for null or length 0.
 * Needs no scanner and may be called before init.
 */
ZQ_API int32_t zq_scanner_get_version(char* buffer, uint8_t length);
/* The scanner's version / product information as raw bytes; min(reply, length) bytes
 * copied, no terminating 0. */
ZQ_API int32_t zq_scanner_get_version_info(uint8_t* buffer, uint16_t length);
ZQ_API int32_t zq_scanner_get_all_product_info(uint8_t* buffer, uint16_t length);
ZQ_API int32_t zq_scanner_reset(void);
/* Scanning switch and configuration-barcode switch; see the library header. */
ZQ_API int32_t zq_scanner_scan_sw(uint8_t enable);
ZQ_API int32_t zq_scanner_cmd_setcode_sw(uint8_t enable, uint8_t save);
/* Beep type: its low 8 bits are sent. */
ZQ_API int32_t zq_scanner_play_beep(int32_t beep_type);

/*
 * Raw set of the parameter whose two-byte ID (high byte first) is at param_id.
 * High bytes 0x08..0x0B are data parameters, 0x10..0x1F numeric; others are refused.
 * At most 125 data bytes are sent (longer data is cut). With wait_ack 0 the result is 0
 * once queued; otherwise 0 when acknowledged.
 */
ZQ_API int32_t zq_cmd_set_process(uint8_t* param_id, uint8_t* data, uint16_t length, uint8_t save,
                                  uint8_t wait_ack);
/*
 * Raw get. Numeric parameters (high byte 0x10..0x1F): needs length >= 4 (else -1, nothing
 * written); writes the 32-bit value least significant byte first and returns 4. Others:
 * copies min(reply, length) bytes and returns the count.
 */
ZQ_API int32_t zq_cmd_get_process(uint8_t* param_id, uint8_t* buffer, uint16_t length);

ZQ_EXTERN_C_END

#endif
