// SPDX-License-Identifier: MIT
// The flow FIFO against a model: a queue of the same capacity that takes what fits and
// gives back what it holds, in order, through every entry point.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "include/zq_base.h"

namespace {

// Aborts rather than returning an error, so libFuzzer stops at the first broken rule and reports
// the input that led to it.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fifo invariant failed: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The range starts at 1, so a FIFO without room is not tried. The low upper bound lets short
    // inputs fill and drain it.
    const uint32_t capacity = in.ConsumeIntegralInRange<uint32_t>(1, 300);
    // Storage of exactly the capacity: a step past it is caught.
    std::vector<uint8_t> storage(capacity);
    bf_fifo_flow_t fifo{};
    check(bf_fifo_flow_init(&fifo, storage.data(), capacity) == 0, "init");
    std::deque<uint8_t> model;

    // Each pass ends, since choosing the step uses up input even for steps that take no arguments.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: {  // write: takes what fits
                // Asking for up to twice the capacity also covers writes that can't fit whole.
                // ConsumeBytes returns fewer bytes when the input runs short, possibly none.
                const auto bytes =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<uint32_t>(1, 2 * capacity));
                // Leaves only the switch: the length checks below it still run.
                if (bytes.empty()) break;
                const uint32_t room = capacity - static_cast<uint32_t>(model.size());
                // With capacity 10 and 7 bytes held, room is 3, so a write of 5 must return 3 and
                // the model keeps just the first 3 bytes.
                const uint32_t want = std::min<uint32_t>(room, static_cast<uint32_t>(bytes.size()));
                const int32_t n =
                    bf_fifo_flow_write(&fifo, bytes.data(), static_cast<uint32_t>(bytes.size()));
                check(n == static_cast<int32_t>(want), "write takes what fits");
                model.insert(model.end(), bytes.begin(), bytes.begin() + want);
                break;
            }
            case 1:
            // The time-out has to be zero: nothing else writes to this FIFO, so a wait on an empty
            // one could not be met.
            case 2: {  // read, plain or with a zero time-out: gives what it holds, in order
                const uint32_t length = in.ConsumeIntegralInRange<uint32_t>(1, 2 * capacity);
                std::vector<uint8_t> out(length);
                const bool timed = in.ConsumeBool();
                const int32_t n = timed ? bf_fifo_flow_read_timeout(&fifo, out.data(), length, 0)
                                        : bf_fifo_flow_read(&fifo, out.data(), length);
                // A short read is a valid result: with 4 bytes held and 10 asked for, 4 come back.
                const size_t want = std::min<size_t>(length, model.size());
                check(n == static_cast<int32_t>(want), "read gives what it holds");
                for (size_t i = 0; i < want; ++i) {
                    check(out[i] == model.front(), "bytes come out in order");
                    model.pop_front();
                }
                break;
            }
            case 3: {  // one byte
                const uint8_t byte = in.ConsumeIntegral<uint8_t>();
                const int32_t n = bf_fifo_flow_in(&fifo, byte);
                // The model still has its size from before the call here; the byte joins it only
                // once accepted.
                check(n == (model.size() < capacity ? 1 : 0), "one byte in when there is room");
                if (n == 1) model.push_back(byte);
                break;
            }
            case 4:
                bf_fifo_flow_set_empty(&fifo);
                model.clear();
                break;
            // The model is left alone, so the length checks after the switch show that the held
            // count did not move.
            case 5: {  // refusals change nothing
                uint8_t byte = 0;
                check(bf_fifo_flow_write(&fifo, nullptr, 5) == 0, "write of null");
                check(bf_fifo_flow_write(&fifo, &byte, 0) == 0, "write of nothing");
                check(bf_fifo_flow_read(&fifo, nullptr, 5) == 0, "read into null");
                check(bf_fifo_flow_read(&fifo, &byte, 0) == 0, "read of nothing");
                break;
            }
            // With a byte held the read must still return it, and with none it must return 0.
            default: {  // a break before a read does not stop a read that is not waiting
                bf_fifo_flow_read_break(&fifo);
                uint8_t byte = 0;
                const int32_t n = bf_fifo_flow_read_timeout(&fifo, &byte, 1, 0);
                check(n == (model.empty() ? 0 : 1), "read after a break");
                if (n == 1) {
                    check(byte == model.front(), "byte after a break");
                    model.pop_front();
                }
                break;
            }
        }
        // Runs after every step, so a miscount shows at the step that caused it.
        check(bf_fifo_flow_get_data_len(&fifo) == static_cast<int32_t>(model.size()),
              "data length");
        check(bf_fifo_flow_get_free_len(&fifo) == static_cast<int32_t>(capacity - model.size()),
              "free length");
    }
    return 0;
}
