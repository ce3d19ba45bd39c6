// Delivery of the application's callbacks.
//
// Barcodes, and connection changes found by a library thread (hot-plug, a lost serial
// line), are delivered in arrival order on one thread of their own, "zq_callback". The
// threads that parse frames and follow the device never run application code, so a
// callback may issue commands (the receive thread goes on reading their answers), take
// the application's own locks, or call deinit and init.
//
// A barcode is acknowledged to the scanner once its callback has returned (and once no
// callback is registered to take it), so every barcode the scanner got an ACK for has
// reached the application; one dropped at stop() is never acknowledged.
//
// Connection changes that a lifecycle call makes itself (init finding an attached
// scanner, deinit, the serial open and close) are reported on the caller's thread, before
// that call returns. Whatever thread reports them, a report that a later one has
// overtaken (already delivered) is not delivered.
#pragma once

#include <cstdint>

namespace zq::callbacks {

// Starts delivery for one library state. Throws std::system_error when the thread cannot
// be started.
void start();
// Ends delivery: undelivered events are dropped and no callback starts afterwards. A
// callback that is running is waited for, with the ACK of its barcode, unless this is
// called from that callback: then the thread ends when the callback returns and is
// joined by a later start() or stop().
void stop();

// Receive thread: queues one barcode (the data are copied). Blocks while the queue is
// full, so a slow application slows the reading down instead of losing barcodes; false
// when delivery has stopped or there is no memory for the copy (the barcode is then not
// acknowledged).
bool push_decode(uint8_t type, const uint8_t* data, int32_t length);
// Reports a connection state: on the calling thread when `here`, otherwise through the
// callback thread (dropped when delivery has stopped). With `only_change`, it is not
// delivered when it is what the application heard last.
void report_state(uint8_t state, bool here, bool only_change);

// Whether the calling thread is inside a lifecycle call (init, deinit, serial open or
// close); those report connection changes on their own thread.
bool in_lifecycle_call();
// Whether the calling thread is the callback thread of a delivery that is being stopped
// (another thread's deinit waits for the callback that runs on it).
bool own_delivery_stopping();
// Marks the calling thread as inside a lifecycle call for the object's life. `entered`
// is false when the thread already was (a lifecycle call from a callback that another
// lifecycle call of the same thread is delivering).
class lifecycle_scope {
  public:
    lifecycle_scope();
    ~lifecycle_scope();
    lifecycle_scope(const lifecycle_scope&) = delete;
    lifecycle_scope& operator=(const lifecycle_scope&) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_;
};

}  // namespace zq::callbacks
