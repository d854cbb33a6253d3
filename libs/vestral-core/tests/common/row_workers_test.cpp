#include "common/row_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace vestral {
namespace {

// Each run cuts [0, n) into one contiguous range per thread, each taken once, and only the caller
// and the helpers started with the workers take them (none is started per run).
TEST(RowWorkers, EachRunCutsOneRangePerThread) {
    for (const std::uint64_t threads : {1u, 2u, 3u, 4u}) {
        RowWorkers workers(threads);
        ASSERT_EQ(workers.threads(), threads);
        std::set<std::thread::id> ids;
        for (const std::uint64_t n : {0u, 1u, 5u, 38u, 1000u}) {
            std::mutex mutex;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
            workers.run(n, [&](std::uint64_t begin, std::uint64_t end) {
                const std::lock_guard lock(mutex);
                taken.emplace_back(begin, end);
                ids.insert(std::this_thread::get_id());
            });
            SCOPED_TRACE(::testing::Message() << threads << " threads, n " << n);
            ASSERT_EQ(taken.size(), threads);
            std::sort(taken.begin(), taken.end());
            std::uint64_t next = 0;
            for (const auto& [begin, end] : taken) {
                EXPECT_EQ(begin, next);
                EXPECT_LE(begin, end);
                EXPECT_LE(end - begin, n / threads + 1);
                next = end;
            }
            EXPECT_EQ(next, n);
        }
        EXPECT_LE(ids.size(), threads);
        EXPECT_EQ(workers.runs(), threads == 1 ? 0u : 5u);
    }
}

}  // namespace
}  // namespace vestral
