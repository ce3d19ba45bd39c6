// The library's lifecycle: init and deinit of the context and its threads, the send
// thread, the command queue and the application's callback registrations.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/c_api_guard.h"
#include "base/zq_debug.h"
#include "include/zq_protocol.h"
#include "include/zq_scanner.h"
#include "protocol/sc_link.h"
#include "protocol/sc_reply.h"
#include "scanner/zq_callbacks.h"
#include "scanner/zq_command_queue.h"
#include "scanner/zq_context.h"
#include "scanner/zq_library.h"
#include "scanner/zq_name_clash.h"
#include "scanner/zq_scanner_core.h"

namespace zq {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds k_send_pace{10};   // send thread pause after every pass
constexpr milliseconds k_hold_check{10};  // the held line is looked at again this often

std::atomic<int32_t> s_isInitFinish{0};
std::atomic<decode_data_cb_t> s_fDecodeDataCb{nullptr};
std::atomic<comm_state_cb_t> s_fCommStateCb{nullptr};

// Lets init and deinit run one at a time. A callback that makes one of them while another
// thread's deinit waits for that very callback gives up instead of waiting (see enter).
class lifecycle_gate {
  public:
    // Whether the calling thread may go on; false when it is a callback thread whose
    // delivery another thread's deinit is ending, which would otherwise wait for ever.
    bool enter() {
        using namespace std::chrono_literals;
        std::unique_lock guard(lock_);
        while (busy_) {
            if (callbacks::own_delivery_stopping()) return false;
            free_.wait_for(guard, 10ms);  // the stop is not signalled here: look again
        }
        busy_ = true;
        return true;
    }
    void leave() {
        {
            std::lock_guard guard(lock_);
            busy_ = false;
        }
        free_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable free_;
    bool busy_ = false;
};

lifecycle_gate s_lifecycle_gate;

class lifecycle_entry {
  public:
    lifecycle_entry() : entered_(s_lifecycle_gate.enter()) {}
    ~lifecycle_entry() {
        if (entered_) s_lifecycle_gate.leave();
    }
    lifecycle_entry(const lifecycle_entry&) = delete;
    lifecycle_entry& operator=(const lifecycle_entry&) = delete;
    explicit operator bool() const { return entered_; }

  private:
    bool entered_;
};
std::mutex s_list_lock;    // tCmdList, uiCmdCount and s_accepting
bool s_accepting = false;  // commands may be queued (set while the threads run)

void drop_queue() {
    std::lock_guard lock(s_list_lock);
    list_node* head = &s_tZqScannerCont.tCmdList;
    while (!list_empty(head)) {
        list_node* first = head->next;
        list_del(first);
        std::unique_ptr<cmd_node_t> node(node_of(first));
        reply::drop(node->ulTicket);
    }
    s_tZqScannerCont.uiCmdCount = 0;
}

std::unique_ptr<cmd_node_t> take_first() {
    std::lock_guard lock(s_list_lock);
    list_node* head = &s_tZqScannerCont.tCmdList;
    if (list_empty(head)) return nullptr;
    list_node* first = head->next;
    list_del(first);
    --s_tZqScannerCont.uiCmdCount;
    return std::unique_ptr<cmd_node_t>(node_of(first));
}

void _zs_send_process_thread() {
    pthread_setname_np(pthread_self(), "zq_send");
    auto& cont = s_tZqScannerCont;
    uint32_t wake_ms = 0;  // the transport's pause before a frame, as last seen
    for (;;) {
        bool sent_any = false;
        while (auto node = take_first()) {
            sent_any = true;
            uint64_t entry = reply::k_held;
            while (entry == reply::k_held) {
                // The line may be held for an answer owed to a frame nobody waits for; the
                // transport's own pause before the frame (the serial wake) counts towards it.
                uint32_t hold_ms = reply::hold_ms();
                while (hold_ms > wake_ms) {
                    const auto slice = std::min(milliseconds(hold_ms - wake_ms), k_hold_check);
                    if (!cont.tSendSignal.pause(slice)) {
                        reply::drop(node->ulTicket);
                        return;
                    }
                    hold_ms = reply::hold_ms();
                }
                if (reply::ended(node->ulTicket)) break;  // no wake for a frame never written
                wake_ms = transport::before_frame();
                const uint32_t pause_ms = std::max(wake_ms, hold_ms);
                if (pause_ms != 0 && !cont.tSendSignal.pause(milliseconds(pause_ms))) {
                    reply::drop(node->ulTicket);
                    return;
                }
                // The answer is expected before the frame goes out, so it cannot be missed.
                entry = reply::expect(node->ucCmdType, node->ulTicket);
            }
            // Its command ended while it was queued: the frame is not written.
            if (entry == reply::k_held || entry == reply::k_not_written) continue;
            const int32_t r =
                send_frame(node->ucCmdType, node->ucSaveFlag, node->pucData.get(), node->uiDataLen);
            reply::sent(entry, r >= 0);
        }
        if (!sent_any && !cont.tSendSignal.wait()) return;
        if (!cont.tSendSignal.pause(k_send_pace)) return;
    }
}

int32_t _zs_setcode_cmd_decode_data_cb(uint8_t type, uint8_t* data, int32_t length) {
    return callbacks::push_decode(type, data, length) ? 0 : -1;
}

void stop_threads() {
    auto& cont = s_tZqScannerCont;
    cont.tRcvSignal.request_stop();
    cont.tSendSignal.request_stop();
    if (cont.tRcvThread.joinable()) cont.tRcvThread.join();
    if (cont.tSendThread.joinable()) cont.tSendThread.join();
}

int32_t init() {
    if (api_names_clash()) return refuse(k_errno_name_clash);
    lifecycle_entry entry;
    if (!entry) return refuse(ECANCELED);  // the library is going down under this callback
    if (s_isInitFinish.load() == 1) return 0;
    const int saved_errno = errno;  // a successful init leaves errno as it found it
    debug::configure(k_library.name);
    debug::print(debug::k_events, "init");
    auto& cont = s_tZqScannerCont;
    {
        // A serial line lost meanwhile may drop the queue from the reader thread.
        std::lock_guard lock(s_list_lock);
        INIT_LIST_HEAD(&cont.tCmdList);
        cont.uiCmdCount = 0;
    }
    reset_receive(nullptr);
    setcode_cmd_init();
    setcode_cmd_decode_data_fun_register(_zs_setcode_cmd_decode_data_cb);
    set_decode_ack_owner(_zs_setcode_cmd_decode_data_cb);  // ACKs follow the callback
    reply::set_poll_period(k_library.reply_poll_ms);
    cont.tRcvSignal.reset();
    cont.tSendSignal.reset();
    try {
        callbacks::start();
        cont.tRcvThread = std::thread(_zs_rcv_process_thread);
        cont.tSendThread = std::thread(_zs_send_process_thread);
    } catch (const std::system_error& e) {
        stop_threads();  // nothing may be left running after a failed init
        callbacks::stop();
        return refuse(e.code().value() != 0 ? e.code().value() : EAGAIN);
    } catch (...) {
        stop_threads();
        callbacks::stop();
        return refuse(ENOMEM);
    }
    {
        std::lock_guard lock(s_list_lock);
        s_accepting = true;
    }
    if (transport::start() != 0) {
        const int error = errno != 0 ? errno : EAGAIN;
        {
            std::lock_guard lock(s_list_lock);
            s_accepting = false;
        }
        reply::end_generation();
        callbacks::stop();
        stop_threads();
        drop_queue();
        report_comm_state_change(0);  // in case the transport reported a scanner first
        return refuse(error);
    }
    s_isInitFinish.store(1);
    errno = saved_errno;
    return 0;
}

int32_t deinit() {
    lifecycle_entry entry;
    if (!entry) return 0;  // another thread's deinit is already taking the library down
    if (s_isInitFinish.load() == 0) return 0;
    debug::print(debug::k_events, "deinit");
    {
        std::lock_guard lock(s_list_lock);
        s_accepting = false;
    }
    reply::end_generation();  // every command still waiting fails now
    callbacks::stop();
    stop_threads();
    transport::stop();
    drop_queue();
    s_isInitFinish.store(0);
    // Commands cannot go through any more: the last state the application hears is 0,
    // also when a disconnection found earlier was still waiting for delivery.
    report_comm_state_change(0);
    return 0;
}

}  // namespace

// Never destroyed: an application may exit without deinit while the worker threads run,
// and tearing the context down under them (or destroying joinable threads) would abort.
// Its queue is empty from the start, so that a close or a lost line before the first init
// finds a list to drop.
zq_scanner_cont_t& s_tZqScannerCont = []() -> zq_scanner_cont_t& {
    auto* cont = new zq_scanner_cont_t();
    INIT_LIST_HEAD(&cont->tCmdList);
    return *cont;
}();

decode_data_cb_t current_decode_callback() {
    return s_fDecodeDataCb.load();
}

comm_state_cb_t current_comm_state_callback() {
    return s_fCommStateCb.load();
}

int32_t queue_command(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload, uint32_t length,
                      uint64_t ticket) {
    if (length != 0 && payload == nullptr) return refuse(EINVAL);
    {
        std::lock_guard lock(s_list_lock);
        if (!s_accepting) return refuse(k_errno_not_initialised);
    }
    if (!transport::accepts_commands()) return refuse(ENODEV);
    std::unique_ptr<cmd_node_t> node(new (std::nothrow) cmd_node_t{});
    if (!node) return refuse(ENOMEM);
    if (length != 0) {
        node->pucData.reset(new (std::nothrow) uint8_t[length]);
        if (!node->pucData) return refuse(ENOMEM);
        std::memcpy(node->pucData.get(), payload, length);
    }
    node->uiDataLen = length;
    node->ucCmdType = cmd_type;
    node->ucSaveFlag = save_flag;
    node->ulTicket = ticket;
    {
        std::lock_guard lock(s_list_lock);
        if (!s_accepting) return refuse(k_errno_not_initialised);
        if (s_tZqScannerCont.uiCmdCount >= k_send_queue_max) return refuse(ENOBUFS);
        list_add_tail(&node.release()->tNode, &s_tZqScannerCont.tCmdList);
        ++s_tZqScannerCont.uiCmdCount;
    }
    s_tZqScannerCont.tSendSignal.raise();
    return 0;
}

void report_comm_state(uint8_t state) {
    debug::print(debug::k_events, "connection state %u", state);
    callbacks::report_state(state, callbacks::in_lifecycle_call(), false);
}

void report_comm_state_change(uint8_t state) {
    debug::print(debug::k_events, "connection state %u, if changed", state);
    callbacks::report_state(state, callbacks::in_lifecycle_call(), true);
}

void transport_lost() {
    reply::forget_owed();
    drop_queue();
}

}  // namespace zq

extern "C" {

int32_t zq_scanner_init(void) {
    return zq::c_api_guard([] {
        zq::callbacks::lifecycle_scope scope;
        if (!scope.entered()) return zq::refuse(EDEADLK);
        return zq::init();
    });
}

int32_t zq_scanner_deinit(void) {
    return zq::c_api_guard([] {
        zq::callbacks::lifecycle_scope scope;
        if (!scope.entered()) return zq::refuse(EDEADLK);
        return zq::deinit();
    });
}

int32_t zq_scanner_decode_data_fun_register(decode_data_cb_t callback) {
    if (callback == nullptr) return zq::refuse(EINVAL);
    zq::s_fDecodeDataCb.store(callback);
    return 0;
}

int32_t zq_scanner_comm_state_fun_register(comm_state_cb_t callback) {
    if (callback == nullptr) return zq::refuse(EINVAL);
    zq::s_fCommStateCb.store(callback);
    return 0;
}

}  // extern "C"
