#include "include/zq_base.h"

extern "C" void bf_base_init(void) {}
