// The library's context: send queue, send and receive threads, application callbacks and
// the transport hooks.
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

#include "include/zq_protocol.h"
#include "include/zq_scanner.h"
#include "protocol/setcode_cmd_wait.h"
#include "scanner/zq_library.h"
#include "scanner/zq_scanner_core.h"

namespace zq {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t k_rcv_window = 65536;    // bytes the accumulation buffer holds
constexpr milliseconds k_send_pace{10};     // send thread pause after every pass
constexpr milliseconds k_partial_wait{10};  // receive thread pause on an incomplete frame
constexpr uint32_t k_ack_timeout_ms = 800;
constexpr uint32_t k_param_timeout_ms = 1000;
constexpr uint32_t k_param_reply_cap = 1024;

// ---- send queue: intrusive circular doubly linked list --------------------------------

struct list_node {
    list_node* next;
    list_node* prev;
};

void INIT_LIST_HEAD(list_node* head) {
    head->next = head->prev = head;
}

void __list_add(list_node* entry, list_node* prev, list_node* next) {
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

void list_add_tail(list_node* entry, list_node* head) {
    __list_add(entry, head->prev, head);
}

void __list_del(list_node* prev, list_node* next) {
    next->prev = prev;
    prev->next = next;
}

void list_del(list_node* entry) {
    __list_del(entry->prev, entry->next);
    entry->next = entry->prev = nullptr;
}

bool list_empty(const list_node* head) {
    return head->next == head;
}

struct cmd_node_t {
    list_node tNode;  // first member: the node and its link share one address
    std::unique_ptr<uint8_t[]> pucData;
    uint32_t uiDataLen;
    uint8_t ucCmdType;
    uint8_t ucSaveFlag;
};
static_assert(offsetof(cmd_node_t, tNode) == 0);

cmd_node_t* node_of(list_node* link) {
    return reinterpret_cast<cmd_node_t*>(link);
}

// ---- wake signal ------------------------------------------------------------------------

// Raised or lowered; raises before a wait count as one. A stop request ends every wait
// and pause at once.
class wake_signal {
  public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    void request_stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        raised_ = false;
        stop_ = false;
    }
    // Blocks until raised (and lowers it); false when a stop was requested.
    bool wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return raised_ || stop_; });
        if (stop_) return false;
        raised_ = false;
        return true;
    }
    // Sleeps for `duration`; false when a stop was requested.
    bool pause(milliseconds duration) {
        std::unique_lock lock(mutex_);
        return !cv_.wait_for(lock, duration, [this] { return stop_; });
    }
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
    bool stop_ = false;
};

// ---- context ------------------------------------------------------------------------------

struct zq_scanner_cont_t {
    list_node tCmdList;
    wake_signal tRcvSignal;
    wake_signal tSendSignal;
    std::thread tRcvThread;
    std::thread tSendThread;
    // Received bytes not yet consumed are ucRcvBuf[uiRcvOff, uiRcvOff + uiRcvLen). Dropping
    // bytes advances the offset; the rest moves to the front only once more than a window's
    // worth has been dropped, so the receive path stays linear in the bytes received.
    uint8_t ucRcvBuf[2 * k_rcv_window];
    uint32_t uiRcvOff;
    uint32_t uiRcvLen;
    uint32_t uiResyncCount;
};

// Never destroyed: an application may exit without deinit while the worker threads run,
// and tearing the context down under them (or destroying joinable threads) would abort.
zq_scanner_cont_t& s_tZqScannerCont = *new zq_scanner_cont_t();
std::atomic<int32_t> s_isInitFinish{0};
std::atomic<decode_data_cb_t> s_fDecodeDataCb{nullptr};
std::atomic<comm_state_cb_t> s_fCommStateCb{nullptr};

std::mutex s_list_lock;     // tCmdList and s_accepting
bool s_accepting = false;   // commands may be queued (set while the threads run)
std::mutex s_rcv_lock;      // the accumulation buffer and its counters
std::mutex s_command_lock;  // one command in flight

void free_node(cmd_node_t* node) {
    delete node;
}

void drop_queue() {
    std::lock_guard lock(s_list_lock);
    list_node* head = &s_tZqScannerCont.tCmdList;
    while (!list_empty(head)) {
        list_node* first = head->next;
        list_del(first);
        free_node(node_of(first));
    }
}

void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

void _zs_send_process_thread() {
    name_thread("zq_send");
    auto& cont = s_tZqScannerCont;
    list_node* head = &cont.tCmdList;
    for (;;) {
        bool empty;
        {
            std::lock_guard lock(s_list_lock);
            empty = list_empty(head);
        }
        if (empty) {
            if (!cont.tSendSignal.wait()) return;
        } else {
            list_node* link;
            {
                std::lock_guard lock(s_list_lock);
                link = head->next;
            }
            while (link != head) {
                list_node* next;
                {
                    std::lock_guard lock(s_list_lock);
                    next = link->next;
                }
                const uint32_t pause_ms = transport::before_frame();
                if (pause_ms != 0 && !cont.tSendSignal.pause(milliseconds(pause_ms))) return;
                cmd_node_t* node = node_of(link);
                setcode_cmd_cmd_c_send(node->ucCmdType, node->ucSaveFlag, node->pucData.get(),
                                       node->uiDataLen);
                {
                    std::lock_guard lock(s_list_lock);
                    list_del(link);
                }
                free_node(node);
                link = next;
            }
        }
        if (!cont.tSendSignal.pause(k_send_pace)) return;
    }
}

void _zs_rcv_process_thread() {
    name_thread("zq_rcv");
    auto& signal = s_tZqScannerCont.tRcvSignal;
    for (;;) {
        const int32_t left = _zs_rcv_data_process();
        if (left == 0) {
            if (!signal.wait()) return;
        } else if (left < 0) {
            if (!signal.pause(k_partial_wait)) return;
        } else if (signal.stopping()) {
            return;
        }
    }
}

int32_t _zs_setcode_cmd_decode_data_cb(uint8_t type, uint8_t* data, int32_t length) {
    const auto callback = s_fDecodeDataCb.load();
    if (callback != nullptr) callback(type, data, length);
    return 0;
}

void stop_threads() {
    auto& cont = s_tZqScannerCont;
    cont.tRcvSignal.request_stop();
    cont.tSendSignal.request_stop();
    if (cont.tRcvThread.joinable()) cont.tRcvThread.join();
    if (cont.tSendThread.joinable()) cont.tSendThread.join();
}

}  // namespace

int32_t _zs_rcv_data_process() {
    auto& cont = s_tZqScannerCont;
    std::lock_guard lock(s_rcv_lock);
    if (cont.uiRcvOff > k_rcv_window) {
        std::memmove(cont.ucRcvBuf, cont.ucRcvBuf + cont.uiRcvOff, cont.uiRcvLen);
        cont.uiRcvOff = 0;
    }
    uint8_t* data = cont.ucRcvBuf + cont.uiRcvOff;
    const uint32_t n = transport::receive(data + cont.uiRcvLen, k_rcv_window - cont.uiRcvLen);
    if (n != 0) cont.uiResyncCount = 0;
    cont.uiRcvLen = std::min(cont.uiRcvLen + n, k_rcv_window);
    if (cont.uiRcvLen == 0) {
        cont.uiRcvOff = 0;
        return 0;
    }
    int32_t r = setcode_cmd_cmd_c_process(data, cont.uiRcvLen);
    if (r < 0 && ++cont.uiResyncCount > k_library.resync_threshold) r = 1;
    if (r == 0) r = 1;
    if (r < 0) return -1;
    const uint32_t drop = std::min(static_cast<uint32_t>(r), cont.uiRcvLen);
    cont.uiRcvOff += drop;
    cont.uiRcvLen -= drop;
    if (cont.uiRcvLen == 0) cont.uiRcvOff = 0;
    return static_cast<int32_t>(cont.uiRcvLen);
}

// ---- operations the commands are built from ------------------------------------------

int32_t _zs_send_cmd_list(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                          uint32_t length) {
    if (length != 0 && payload == nullptr) return -1;
    if (!transport::accepts_commands()) return -1;
    std::unique_ptr<cmd_node_t> node(new (std::nothrow) cmd_node_t{});
    if (!node) return -1;
    if (length != 0) {
        node->pucData.reset(new (std::nothrow) uint8_t[length]);
        if (!node->pucData) return -1;
        std::memcpy(node->pucData.get(), payload, length);
    }
    node->uiDataLen = length;
    node->ucCmdType = cmd_type;
    node->ucSaveFlag = save_flag;
    {
        std::lock_guard lock(s_list_lock);
        if (!s_accepting) return -1;
        list_add_tail(&node.release()->tNode, &s_tZqScannerCont.tCmdList);
    }
    s_tZqScannerCont.tSendSignal.raise();
    return 0;
}

int32_t queue_armed(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload, uint32_t length,
                    int32_t awaited) {
    reply_wait_arm(awaited);
    if (_zs_send_cmd_list(cmd_type, save_flag, payload, length) == 0) return 0;
    reply_wait_cancel();
    return -1;
}

int32_t _zs_cmd_c_wait_reply_ack() {
    return reply_wait_poll(nullptr, 0, k_ack_timeout_ms);
}

int32_t _zs_cmd_c_wait_reply_param(const uint8_t* key, int32_t key_len, uint8_t* area,
                                   uint32_t area_size) {
    if (key == nullptr || key_len <= 0 || area == nullptr) {
        reply_wait_cancel();
        return -1;
    }
    uint8_t reply[k_param_reply_cap] = {};
    const int32_t n = reply_wait_poll(reply, sizeof reply, k_param_timeout_ms);
    if (n < 0) return -1;
    if (n <= key_len || std::memcmp(reply, key, static_cast<size_t>(key_len)) != 0) return -1;
    const uint32_t value_len = std::min(static_cast<uint32_t>(n - key_len), area_size);
    std::memcpy(area, reply + key_len, value_len);
    return static_cast<int32_t>(value_len);
}

command_lock::command_lock() {
    s_command_lock.lock();
}
command_lock::~command_lock() {
    s_command_lock.unlock();
}

int32_t command_with_ack(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                         uint32_t length) {
    command_lock lock;
    if (queue_armed(cmd_type, save_flag, payload, length, SC_CMD_ACK) != 0) return -1;
    return _zs_cmd_c_wait_reply_ack();
}

int32_t command_get_param(const uint8_t* key, uint8_t* area, uint32_t area_size) {
    constexpr int32_t k_key_len = 3;
    command_lock lock;
    if (queue_armed(SC_CMD_GET, 0, key, k_key_len, SC_CMD_SET) != 0) return -1;
    return _zs_cmd_c_wait_reply_param(key, k_key_len, area, area_size);
}

void raise_receive_signal() {
    s_tZqScannerCont.tRcvSignal.raise();
}

void reset_receive(void (*clear_fifo)()) {
    std::lock_guard lock(s_rcv_lock);
    if (clear_fifo != nullptr) clear_fifo();
    s_tZqScannerCont.uiRcvOff = 0;
    s_tZqScannerCont.uiRcvLen = 0;
}

void report_comm_state(uint8_t state) {
    const auto callback = s_fCommStateCb.load();
    if (callback != nullptr) callback(state);
}

}  // namespace zq

using zq::s_tZqScannerCont;

extern "C" {

int32_t zq_scanner_init(void) {
    if (zq::s_isInitFinish.load() == 1) return 0;
    auto& cont = s_tZqScannerCont;
    zq::INIT_LIST_HEAD(&cont.tCmdList);
    {
        std::lock_guard lock(zq::s_rcv_lock);
        cont.uiRcvOff = 0;
        cont.uiRcvLen = 0;
        cont.uiResyncCount = 0;
    }
    setcode_cmd_init();
    setcode_cmd_decode_data_fun_register(zq::_zs_setcode_cmd_decode_data_cb);
    cont.tRcvSignal.reset();
    cont.tSendSignal.reset();
    try {
        cont.tRcvThread = std::thread(zq::_zs_rcv_process_thread);
        cont.tSendThread = std::thread(zq::_zs_send_process_thread);
    } catch (const std::system_error&) {
        zq::stop_threads();  // nothing may be left running after a failed init
        return -1;
    }
    {
        std::lock_guard lock(zq::s_list_lock);
        zq::s_accepting = true;
    }
    zq::transport::start();
    zq::s_isInitFinish.store(1);
    return 0;
}

int32_t zq_scanner_deinit(void) {
    if (zq::s_isInitFinish.load() == 0) return 0;
    {
        std::lock_guard lock(zq::s_list_lock);
        zq::s_accepting = false;
    }
    zq::stop_threads();
    zq::transport::stop();
    zq::drop_queue();
    zq::s_isInitFinish.store(0);
    return 0;
}

int32_t zq_scanner_decode_data_fun_register(decode_data_cb_t callback) {
    if (callback == nullptr) return -1;
    zq::s_fDecodeDataCb.store(callback);
    return 0;
}

int32_t zq_scanner_comm_state_fun_register(comm_state_cb_t callback) {
    if (callback == nullptr) return -1;
    zq::s_fCommStateCb.store(callback);
    return 0;
}

}  // extern "C"
