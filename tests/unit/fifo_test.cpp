// SPDX-License-Identifier: MIT
// The byte FIFO of the receive path: writes, reads, wrap-around, limits and concurrency.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "zq_base.h"

namespace {

using namespace std::chrono_literals;

// Checks the bf_fifo_flow functions over small arrays owned by the tests, so raw storage can be
// examined as well as what a read returns. The fixture binds a zeroed 8-byte array to a new FIFO
// before each of its tests. Timed reads that must wait run through std::async while the test
// thread feeds or breaks them, and the last test streams a byte counter between two threads.
struct fifo_fixture : ::testing::Test {
    std::array<uint8_t, 8> storage{};
    bf_fifo_flow_t fifo{};
    void SetUp() override {
        ASSERT_EQ(bf_fifo_flow_init(&fifo, storage.data(), storage.size()), 0);
    }
    std::vector<uint8_t> read_all(uint32_t max) {
        std::vector<uint8_t> out(max);
        out.resize(static_cast<size_t>(bf_fifo_flow_read(&fifo, out.data(), max)));
        return out;
    }
};

TEST(fifo_init, refuses_null_storage_and_zero_capacity) {
    uint8_t storage[4];
    bf_fifo_flow_t fifo{};
    EXPECT_EQ(bf_fifo_flow_init(nullptr, storage, 4), -1);
    EXPECT_EQ(bf_fifo_flow_init(&fifo, nullptr, 4), -1);
    EXPECT_EQ(bf_fifo_flow_init(&fifo, storage, 0), -1);
    EXPECT_EQ(bf_fifo_flow_init(&fifo, storage, 4), 0);
    // All 4 bytes are free after the init, so no slot is held back to tell full from empty.
    EXPECT_EQ(bf_fifo_flow_get_free_len(&fifo), 4);
}

TEST(fifo_init, null_fifo_is_answered_with_zero) {
    uint8_t byte = 1;
    EXPECT_EQ(bf_fifo_flow_get_free_len(nullptr), 0);
    EXPECT_EQ(bf_fifo_flow_get_data_len(nullptr), 0);
    EXPECT_EQ(bf_fifo_flow_in(nullptr, 1), 0);
    EXPECT_EQ(bf_fifo_flow_write(nullptr, &byte, 1), 0);
    EXPECT_EQ(bf_fifo_flow_read(nullptr, &byte, 1), 0);
    EXPECT_EQ(bf_fifo_flow_read_timeout(nullptr, &byte, 1, 10), 0);
    bf_fifo_flow_set_empty(nullptr);
    bf_fifo_flow_read_break(nullptr);
}

TEST_F(fifo_fixture, partial_write_keeps_the_first_bytes) {
    const uint8_t four[4] = {9, 9, 9, 9};
    ASSERT_EQ(bf_fifo_flow_write(&fifo, four, 4), 4);
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Only 8 - 4 = 4 bytes are free, so 0 to 3 go in and 4 to 9 are left out.
    EXPECT_EQ(bf_fifo_flow_write(&fifo, ten, 10), 4);
    EXPECT_EQ(read_all(100), (std::vector<uint8_t>{9, 9, 9, 9, 0, 1, 2, 3}));
}

TEST_F(fifo_fixture, full_fifo_refuses_more) {
    const uint8_t bytes[8] = {};
    ASSERT_EQ(bf_fifo_flow_write(&fifo, bytes, 8), 8);
    EXPECT_EQ(bf_fifo_flow_in(&fifo, 1), 0);
    EXPECT_EQ(bf_fifo_flow_write(&fifo, bytes, 1), 0);
    // In a ring, full and empty can share the same indexes; 0 free and 8 stored show they are told
    // apart.
    EXPECT_EQ(bf_fifo_flow_get_free_len(&fifo), 0);
    EXPECT_EQ(bf_fifo_flow_get_data_len(&fifo), 8);
}

TEST_F(fifo_fixture, reads_what_is_there) {
    EXPECT_TRUE(read_all(100).empty());
    const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(bf_fifo_flow_write(&fifo, seven, 7), 7);
    EXPECT_EQ(read_all(100).size(), 7u);
    EXPECT_EQ(bf_fifo_flow_get_data_len(&fifo), 0);
}

TEST_F(fifo_fixture, wraps_around_the_end_of_the_storage) {
    const uint8_t six[6] = {};
    // Six bytes in and out leave the FIFO empty with its next write at index 6, so the five that
    // follow land at 6, 7, 0, 1 and 2.
    ASSERT_EQ(bf_fifo_flow_write(&fifo, six, 6), 6);
    ASSERT_EQ(read_all(6).size(), 6u);
    const uint8_t five[5] = {10, 11, 12, 13, 14};
    ASSERT_EQ(bf_fifo_flow_write(&fifo, five, 5), 5);
    EXPECT_EQ(storage[6], 10);
    EXPECT_EQ(storage[7], 11);
    EXPECT_EQ(storage[0], 12);
    EXPECT_EQ(storage[2], 14);
    EXPECT_EQ(read_all(5), (std::vector<uint8_t>{10, 11, 12, 13, 14}));
}

TEST_F(fifo_fixture, set_empty_restarts_at_position_zero) {
    const uint8_t three[3] = {1, 2, 3};
    ASSERT_EQ(bf_fifo_flow_write(&fifo, three, 3), 3);
    bf_fifo_flow_set_empty(&fifo);
    EXPECT_EQ(bf_fifo_flow_get_data_len(&fifo), 0);
    // Without the restart this byte would follow the three earlier ones, at index 3.
    ASSERT_EQ(bf_fifo_flow_in(&fifo, 0x5A), 1);
    EXPECT_EQ(storage[0], 0x5A);
}

TEST_F(fifo_fixture, timed_read_returns_at_once_when_enough_data_is_there) {
    const uint8_t four[4] = {1, 2, 3, 4};
    ASSERT_EQ(bf_fifo_flow_write(&fifo, four, 4), 4);
    uint8_t out[4];
    EXPECT_EQ(bf_fifo_flow_read_timeout(&fifo, out, 4, 0), 4);
    EXPECT_EQ(bf_fifo_flow_read_timeout(&fifo, out, 4, 0), 0);
    EXPECT_EQ(bf_fifo_flow_read_timeout(&fifo, out, 4, 10), 0);
}

TEST_F(fifo_fixture, timed_read_collects_bytes_that_arrive_while_it_waits) {
    uint8_t out[5] = {};
    // 20000 half-milliseconds are about 10 s, ample for five 2 ms pauses. The future's destructor
    // waits for the task, so out outlives the reader even if an ASSERT returns early.
    auto reader = std::async(std::launch::async,
                             [&] { return bf_fifo_flow_read_timeout(&fifo, out, 5, 20000); });
    for (uint8_t b = 1; b <= 5; ++b) {
        std::this_thread::sleep_for(2ms);
        ASSERT_EQ(bf_fifo_flow_in(&fifo, b), 1);
    }
    EXPECT_EQ(reader.get(), 5);
    EXPECT_EQ(out[4], 5);
}

TEST_F(fifo_fixture, break_ends_a_running_timed_read) {
    ASSERT_EQ(bf_fifo_flow_in(&fifo, 7), 1);
    uint8_t out[4] = {};
    // 65535 half-milliseconds: about 33 s unless the break ends it.
    auto reader = std::async(std::launch::async,
                             [&] { return bf_fifo_flow_read_timeout(&fifo, out, 4, 65535); });
    while (reader.wait_for(5ms) != std::future_status::ready) bf_fifo_flow_read_break(&fifo);
    // The break hands back the one byte present. It is repeated above because one sent before the
    // read starts has no effect.
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(out[0], 7);
}

TEST_F(fifo_fixture, break_before_the_timed_read_is_forgotten) {
    bf_fifo_flow_read_break(&fifo);
    uint8_t out[2] = {};
    auto reader = std::async(std::launch::async,
                             [&] { return bf_fifo_flow_read_timeout(&fifo, out, 2, 20000); });
    // Gives the reader time to start waiting; if the earlier break still counted, it would return
    // before the two bytes arrive.
    std::this_thread::sleep_for(20ms);
    const uint8_t two[2] = {3, 4};
    ASSERT_EQ(bf_fifo_flow_write(&fifo, two, 2), 2);
    EXPECT_EQ(reader.get(), 2);
}

TEST(fifo_threads, one_writer_and_one_reader_keep_every_byte_in_order) {
    std::vector<uint8_t> storage(61);
    bf_fifo_flow_t fifo{};
    ASSERT_EQ(bf_fifo_flow_init(&fifo, storage.data(), static_cast<uint32_t>(storage.size())), 0);
    constexpr uint32_t total = 200000;
    std::thread writer([&] {
        uint32_t sent = 0;
        while (sent < total) {
            uint8_t chunk[17];
            const uint32_t n = std::min<uint32_t>(sizeof chunk, total - sent);
            for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(sent + i);
            // A nearly full FIFO may take fewer than n bytes. If 5 of the first 17 fit, sent
            // becomes 5 and the next chunk begins with value 5.
            sent += static_cast<uint32_t>(bf_fifo_flow_write(&fifo, chunk, n));
        }
    });
    uint32_t received = 0;
    bool in_order = true;
    while (received < total) {
        uint8_t chunk[23];
        const int32_t n = bf_fifo_flow_read(&fifo, chunk, sizeof chunk);
        // A mismatch is only noted: the loop must go on draining, or the writer could spin on a
        // full FIFO and never be joined.
        for (int32_t i = 0; i < n; ++i) in_order &= chunk[i] == static_cast<uint8_t>(received + i);
        received += static_cast<uint32_t>(n);
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(bf_fifo_flow_get_data_len(&fifo), 0);
}

}  // namespace
