/*
 * Checks the cache that keeps one batch runtime per width, and the one-place handoff for lease
 * values. A lookup builds a missing runtime, publishes a lease under a label that names the width,
 * and checks the runtime against the request on hits as well as after a build. The handoff holds
 * at most one value and reports through a callback each value that is dropped without being taken.
 */
#include "serve_batch/runtime_cache.h"

#include <gtest/gtest.h>

#include "serve_batch/lease_handoff.h"
#include "toy_family.h"

namespace vestral::serve_batch {
namespace {

using testing::toy_request;
using testing::ToyFamily;

struct CacheRig {
    ServeBatchRuntimeCache<ToyFamily> cache;
    std::vector<std::string> labels;
    // The lambda captures this, so a rig must stay where it was constructed. The shared pointer it
    // returns is a non-empty guard, which counts as a successful publication.
    ServeBatchLeasePublisher publish = [this](std::string label) {
        labels.push_back(std::move(label));
        return std::make_shared<int>(0);
    };
    CacheRig() {
        ToyFamily::builds = 0;
        ToyFamily::fail_build = false;
        ToyFamily::fail_check = false;
    }
    size_t width_of(size_t width) {
        auto runtime = serve_batch_runtime_for_width(cache, publish, toy_request(), width);
        EXPECT_TRUE(runtime);
        // Zero stands for a failed lookup, so a caller's comparison fails too instead of
        // dereferencing an error.
        return runtime ? (*runtime)->width : 0;
    }
};

TEST(ServeBatchRuntimeCache, BuildsAndPublishesOncePerWidthAndChecksEveryTime) {
    CacheRig rig;
    EXPECT_EQ(rig.width_of(2), 2u);
    EXPECT_EQ(rig.width_of(4), 4u);
    EXPECT_EQ(rig.width_of(2), 2u);
    EXPECT_EQ(ToyFamily::builds, 2);
    EXPECT_EQ(rig.labels, (std::vector<std::string>{"serve-batch.batch-runtime-width=2", "serve-batch.batch-runtime-width=4"}));
    // Width 2 was requested twice but built once: one check after the build and one on the hit.
    EXPECT_EQ(rig.cache.runtimes.at(2).checks, 2);

    ToyFamily::fail_check = true;
    EXPECT_FALSE(serve_batch_runtime_for_width(rig.cache, rig.publish, toy_request(), 2));
    EXPECT_TRUE(rig.cache.runtimes.contains(2));  // a refused template leaves the runtime cached
}

TEST(ServeBatchRuntimeCache, FailedBuildLeavesNoEntry) {
    CacheRig rig;
    ToyFamily::fail_build = true;
    const auto failed = serve_batch_runtime_for_width(rig.cache, rig.publish, toy_request(), 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(serve_batch_error_text("toy", failed.error()), "toy serve batch decode failed: no memory");
    EXPECT_TRUE(rig.cache.runtimes.empty());
    EXPECT_TRUE(rig.labels.empty());
    ToyFamily::fail_build = false;
    EXPECT_EQ(rig.width_of(4), 4u);
    // The toy counts a build only when it succeeds, so the count of 1 is the retry, which the
    // earlier failure did not block.
    EXPECT_EQ(ToyFamily::builds, 1);
}

TEST(ServeBatchRuntimeCache, WithoutPublicationRuntimesStillServe) {
    CacheRig rig;
    // An empty guard means nothing was published; the runtime is still returned and no lease is
    // stored.
    rig.publish = [](std::string) { return ServeBatchLeaseGuard{}; };
    EXPECT_EQ(rig.width_of(8), 8u);
    EXPECT_TRUE(rig.cache.leases.empty());
}

// Putting 2 over 1 loses 1, while taking 2 is no loss. After close() a put value is lost at once,
// and closing with a value still waiting loses that value, which brings the total to 3.
TEST(ServeBatchLeaseHandoff, OnlyTheNewestValueWaitsAndEveryLossIsReported) {
    int losses = 0;
    ServeBatchLeaseHandoff handoff([&] { ++losses; });
    EXPECT_FALSE(handoff.take());
    handoff.put({1, 1});
    handoff.put({2, 2});
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(handoff.take(), (ServeBatchLeaseHandoff::Value{2, 2}));
    EXPECT_FALSE(handoff.take());
    handoff.close();
    EXPECT_EQ(losses, 1);  // nothing was waiting
    handoff.put({3, 3});
    EXPECT_EQ(losses, 2);
    EXPECT_FALSE(handoff.take());

    ServeBatchLeaseHandoff waiting([&] { ++losses; });
    waiting.put({4, 4});
    waiting.close();
    EXPECT_EQ(losses, 3);
}

}  // namespace
}  // namespace vestral::serve_batch
