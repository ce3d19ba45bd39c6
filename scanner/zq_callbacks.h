// Delivery of the application's callbacks.
//
// Barcodes, and connection changes found by a library thread (hot-plug, a lost serial
// line), are delivered in arrival order on one thread of their own, "zq_callback". The
// threads that parse frames and follow the device never run application code, so a
// callback may issue commands (the receive thread goes on reading their answers), take
// the application's own locks, or call deinit and init.
//
// Connection changes that a lifecycle call makes itself (init finding an attached
// scanner, deinit, the serial open and close) are reported on the caller's thread, before
// that call returns.
#pragma once

#include <cstdint>

namespace zq::callbacks {

// Starts delivery for one library state. Throws std::system_error when the thread cannot
// be started.
void start();
// Ends delivery: undelivered events are dropped and no callback starts afterwards. A
// callback that is running is not waited for (nor is one that made this call): its
// thread ends when the callback returns and is joined by a later start() or stop().
void stop();

// Receive thread: queues one barcode (the data are copied). Blocks while the queue is
// full, so a slow application slows the reading down instead of losing barcodes; false
// when delivery has stopped or there is no memory for the copy.
bool push_decode(uint8_t type, const uint8_t* data, int32_t length);
// Queues a connection change; false when delivery has stopped or there is no memory.
bool push_state(uint8_t state);

// Whether the calling thread is inside a lifecycle call (init, deinit, serial open or
// close); those report connection changes on their own thread.
bool in_lifecycle_call();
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
