// The in-memory transport of the receive benchmarks: the bytes the next receive steps fetch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
// The next receive steps fetch these bytes (which must outlive them).
void bench_serve(const uint8_t* data, size_t size);
}  // namespace zq
