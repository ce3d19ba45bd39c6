// SPDX-License-Identifier: MIT
// The process-wide list of held device nodes (hal_held_nodes.h).
#include "hal/hal_held_nodes.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace zq {
namespace {

// Never destroyed: objects of static storage duration may let go of their nodes while the
// process exits.
class node_list {
  public:
    static node_list& instance() {
        static node_list* const list = new node_list;
        return *list;
    }

    bool add(dev_t device) {
        // One lock spans the search and the insertion, so of two threads claiming the same device
        // only one gets true.
        std::lock_guard lock(mu_);
        if (std::find(devices_.begin(), devices_.end(), device) != devices_.end()) return false;
        try {
            devices_.push_back(device);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    void remove(dev_t device) {
        std::lock_guard lock(mu_);
        // One erase is enough, since add() keeps each device at most once.
        if (auto it = std::find(devices_.begin(), devices_.end(), device); it != devices_.end()) {
            devices_.erase(it);
        }
    }

  private:
    node_list() = default;
    std::mutex mu_;
    std::vector<dev_t> devices_;  // mu_
};

}  // namespace

held_node held_node::claim(dev_t device) {
    held_node node;
    // On refusal the node stays empty, so its destructor leaves the other holder's entry listed.
    if (node_list::instance().add(device)) {
        node.device_ = device;
        node.held_ = true;
    }
    return node;
}

// Clearing the source's flag keeps its destructor from removing the entry that this object now
// owns.
held_node::held_node(held_node&& other) noexcept
    : device_(other.device_), held_(std::exchange(other.held_, false)) {}

held_node& held_node::operator=(held_node&& other) noexcept {
    // Self-assignment must not reach reset(), which would unlist the node; otherwise the old entry
    // goes before device_ is overwritten.
    if (this != &other) {
        reset();
        device_ = other.device_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void held_node::reset() {
    // The flag falls first, so a repeated reset() does nothing.
    if (std::exchange(held_, false)) node_list::instance().remove(device_);
}

}  // namespace zq
