// The scratch pool: computes one after another share a buffer, computes at once take one each, a buffer
// taken for more grows, and freeing the idle ones leaves the taken ones alone.
#include "cpu/work_pool.h"

#include <gtest/gtest.h>

#include <cstring>

using ggml_cpu::WorkPool;

namespace {

TEST(WorkPool, SharesBuffersBetweenComputesThatFollowEachOther) {
    WorkPool pool;
    const uint8_t * first = nullptr;
    {
        WorkPool::Lease a = pool.take(1000);
        ASSERT_GE(a.size(), 1000u);
        first = a.data();
        std::memset(a.data(), 7, a.size()); // the memory is the caller's while it holds the lease
    }
    EXPECT_EQ(pool.bytes(), 1000u) << "given back, kept";
    {
        WorkPool::Lease smaller = pool.take(400);
        EXPECT_EQ(smaller.data(), first) << "a later, smaller compute reuses the buffer";
        WorkPool::Lease beside = pool.take(400);
        EXPECT_NE(beside.data(), smaller.data()) << "one at the same time takes its own";
        EXPECT_EQ(pool.bytes(), 1400u);
    }
    {
        WorkPool::Lease big = pool.take(5000);
        EXPECT_GE(big.size(), 5000u);
        EXPECT_EQ(pool.bytes(), 5400u) << "the largest idle buffer grows; the other stays idle";
    }
    {
        WorkPool::Lease fits = pool.take(300);
        EXPECT_EQ(fits.size(), 400u) << "the smallest idle buffer that holds it";
        pool.release_idle();
        EXPECT_EQ(pool.bytes(), 400u) << "the taken buffer is not freed";
    }
    pool.release_idle();
    EXPECT_EQ(pool.bytes(), 0u);
    EXPECT_EQ(pool.take(0).data(), nullptr) << "no scratch, no buffer";
    EXPECT_EQ(pool.bytes(), 0u);
}

TEST(WorkPool, AReservationLeavesAnIdleBufferForTheComputeThatTakesIt) {
    WorkPool pool;
    ASSERT_TRUE(pool.reserve(3000));
    EXPECT_EQ(pool.bytes(), 3000u);
    ASSERT_TRUE(pool.reserve(2000));
    EXPECT_EQ(pool.bytes(), 3000u) << "an idle buffer already holds it";
    const WorkPool::Lease lease = pool.take(2500);
    EXPECT_EQ(lease.size(), 3000u);
    EXPECT_EQ(pool.bytes(), 3000u) << "the compute allocates nothing";
}

} // namespace
