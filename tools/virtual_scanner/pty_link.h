// SPDX-License-Identifier: MIT
// A pseudo-terminal in front of a virtual scanner: the scanner holds the master side and
// the host opens slave_path() like a serial port.
//
// The master is in raw mode (which on a pseudo-terminal is the line's one set of terminal
// settings), so bytes pass unchanged until the host sets its own. One reader thread feeds
// every byte the host writes to the scanner. While no one has the slave open, reading the
// master fails with EIO and poll reports POLLHUP at once; the reader then rechecks the
// line every 5 ms instead of spinning. The link holds no slave descriptor of its own (it
// opens and closes the slave once at construction, so that the line starts out hung up
// rather than silently buffering), so the host's open and close are the line's real state.
//
// The scanner's writes go to the master in whole frames. While the slave is not open they
// are dropped (and counted), as on a serial line whose far end is not listening; a write
// that cannot finish within a second (the host stopped reading) is cut off.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fd_util.h"
#include "virtual_scanner.h"

namespace zq::vs {

class pty_link {
  public:
    pty_link();  // throws std::system_error when no pseudo-terminal can be set up
    ~pty_link();
    pty_link(const pty_link&) = delete;
    pty_link& operator=(const pty_link&) = delete;

    const std::string& slave_path() const { return slave_path_; }  // e.g. /dev/pts/3
    virtual_scanner& scanner() { return *scanner_; }
    // Closes the master: the line goes dead (the host sees EIO / POLLHUP on the slave).
    // The reader thread ends first; later scanner writes are dropped. Idempotent.
    void hang_up();
    size_t dropped_bytes() const;  // scanner bytes dropped (slave not open, hung up, stuck)

  private:
    void reader_loop(int master);
    void write_line(const uint8_t* data, size_t size);

    detail::unique_fd master_;
    mutable std::mutex io_mu_;  // guards master_ against writes during hang_up
    detail::stop_event stop_;
    std::string slave_path_;
    std::atomic<size_t> dropped_{0};
    std::unique_ptr<virtual_scanner> scanner_;  // destroyed before the descriptor
    std::thread reader_;
};

}  // namespace zq::vs
