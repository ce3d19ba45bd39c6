// SPDX-License-Identifier: MIT
// The device nodes that the objects of this process hold, identified by device number
// (st_rdev), so that two paths to one node (a /dev/serial/by-id link and the node itself)
// are one entry. An object lists a node before it uses it and takes it off when it lets go;
// a node already listed is another object's, and is left alone.
#pragma once

#include <sys/types.h>

namespace zq {

// One node listed for its holder, taken off the list when this goes. Move only.
class held_node {
  public:
    held_node() = default;
    // Lists `device` (a st_rdev): held() is false when another object holds it already (or
    // there is no memory for the entry).
    static held_node claim(dev_t device);
    ~held_node() { reset(); }
    held_node(held_node&& other) noexcept;
    held_node& operator=(held_node&& other) noexcept;
    held_node(const held_node&) = delete;
    held_node& operator=(const held_node&) = delete;

    bool held() const { return held_; }
    // Takes the node off the list; another object may then claim it.
    void reset();

  private:
    dev_t device_ = 0;
    bool held_ = false;
};

}  // namespace zq
