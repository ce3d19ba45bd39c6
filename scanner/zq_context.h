// SPDX-License-Identifier: MIT
// One scanner's send queue: the context that holds it and its nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scanner/zq_list.h"

namespace zq {

struct cmd_node_t {
    list_node tNode;  // first member: the node and its link share one address
    std::unique_ptr<uint8_t[]> pucData;
    uint32_t uiDataLen;
    uint8_t ucCmdType;
    uint8_t ucSaveFlag;
    uint64_t ulTicket;  // the wait its answer belongs to, 0 for none
};
static_assert(offsetof(cmd_node_t, tNode) == 0);

inline cmd_node_t* node_of(list_node* link) {
    return reinterpret_cast<cmd_node_t*>(link);
}

struct zq_scanner_cont_t {
    list_node tCmdList;
    uint32_t uiCmdCount;  // nodes in tCmdList
};

}  // namespace zq
