// SPDX-License-Identifier: MIT
// bf_base_init: the base layer's set-up, which has nothing to set up.
#include "include/zq_base.h"

extern "C" void bf_base_init(void) {}
