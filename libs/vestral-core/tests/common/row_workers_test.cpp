#include "common/row_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace vestral {
namespace {

// Each run hands every thread one contiguous range, the ranges covering [0, n) once in order, and
// the same helper threads take every run (started once, not per run).
TEST(RowWorkers, EveryThreadTakesOneRangeOfEachRun) {
    for (const std::uint64_t threads : {1u, 2u, 3u, 4u}) {
        RowWorkers workers(threads);
        ASSERT_EQ(workers.threads(), threads);
        std::set<std::thread::id> first_ids;
        for (const std::uint64_t n : {0u, 1u, 5u, 38u, 1000u}) {
            std::mutex mutex;
            std::vector<std::tuple<std::uint64_t, std::uint64_t, std::thread::id>> taken;
            workers.run(n, [&](std::uint64_t begin, std::uint64_t end) {
                const std::lock_guard lock(mutex);
                taken.emplace_back(begin, end, std::this_thread::get_id());
            });
            SCOPED_TRACE(::testing::Message() << threads << " threads, n " << n);
            ASSERT_EQ(taken.size(), threads);
            std::sort(taken.begin(), taken.end());
            std::set<std::thread::id> ids;
            std::uint64_t next = 0;
            for (const auto& [begin, end, id] : taken) {
                EXPECT_EQ(begin, next);
                EXPECT_LE(begin, end);
                next = end;
                ids.insert(id);
            }
            EXPECT_EQ(next, n);
            EXPECT_EQ(ids.size(), threads);
            if (first_ids.empty()) {
                first_ids = ids;
            } else {
                EXPECT_EQ(ids, first_ids);
            }
        }
        EXPECT_EQ(workers.runs(), threads == 1 ? 0u : 5u);
    }
}

}  // namespace
}  // namespace vestral
