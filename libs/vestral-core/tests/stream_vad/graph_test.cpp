/*
 * Checks the step graph that scores feature frames against the probabilities and caches a numpy
 * script writes, against freshly built runtimes, and on payloads it must refuse. The script runs
 * once for the suite and its outcome is held in a static pointer. Each test builds its own runtime
 * and hands the same caches from step to step, so a later step depends on the earlier ones.
 * Without numpy the reference tests are skipped, while a failing script makes them fail. The last
 * tests cover how backend, scheduler and thread count follow from the device mode, the environment
 * and the job.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "stream_vad_fixture.h"
#include "execution/native_execution_scope.h"
#include "test_support.h"
#include "ggml_runtime/runner_options.h"
#include "vad/ggml_runtime.h"

namespace vestral::vad {
namespace {

// Bytes that do not fill a whole T at the end are dropped, so a 10-byte file read as float gives 2
// values. A file that cannot be opened gives an empty vector, which run_reference catches through
// its size check.
template <class T>
std::vector<T> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// The outer vector already has one empty slot per block, so tests can reach a block's cache by
// index. Empty caches mean that no earlier frames were seen.
StreamVadCaches empty_caches() { return {{}, std::vector<std::vector<float>>(kStreamVadBlocks)}; }

// The numpy float64 DFSMN's weights, features, probabilities and final caches.
struct Reference {
    StreamVadWeights weights;
    std::vector<float> features;
    std::vector<double> probabilities;
    std::vector<double> caches;  // 8 layers x 19 frames x 128 channels
};

constexpr uint64_t kFrames = 24;

bool numpy_present() { return vestral::testing::python_modules_installed({"numpy"}); }

// Runs a reference script; one that fails or writes the wrong amounts is an error, never a skip.
std::expected<Reference, std::string> run_reference(const std::string& script) {
    // The process id keeps test processes that run side by side apart. Two calls in one process
    // share the name, which works because each call removes the directory before it returns.
    const auto dir = std::filesystem::temp_directory_path() / ("vestral-stream-vad-" + std::to_string(getpid()));
    const std::string cmd = "OMP_NUM_THREADS=1 /usr/bin/python3 " + script + " " + dir.string() + " 7 " + std::to_string(kFrames);
    std::expected<Reference, std::string> out;
    // The files are read only after the script has ended with status 0. The number in the message
    // is the raw std::system result, not the exit code: on Linux an exit code of 2 shows as 512.
    if (const int status = std::system(cmd.c_str()); status != 0) {
        out = std::unexpected(fmt::format("'{}' exited with status {}", cmd, status));
    } else if (auto weights = parse_stream_vad_weights_from(read_file<uint8_t>(dir / "weights.safetensors")); !weights) {
        out = std::unexpected("the reference weights do not parse: " + weights.error().to_string());
    } else {
        out = Reference{std::move(*weights), read_file<float>(dir / "features.f32"),
                        read_file<double>(dir / "probabilities.f64"), read_file<double>(dir / "caches.f64")};
        // read_file returns short or empty vectors for truncated or missing files, and this is
        // where they become an error. With 24 frames it wants 24 * 80 = 1920 features, 24
        // probabilities and 8 * 2432 = 19456 cache values.
        if (out->features.size() != kFrames * 80 || out->probabilities.size() != kFrames ||
            out->caches.size() != kStreamVadMemoryLayers * kStreamVadCacheValues) {
            // The message is formatted in full before the assignment replaces the value whose
            // sizes it reads.
            out = std::unexpected(fmt::format("the reference wrote {} features, {} probabilities and {} cache values",
                                              out->features.size(), out->probabilities.size(), out->caches.size()));
        }
    }
    // Success and error paths both come through here. By now the results are held in vectors, so
    // nothing still needs the files.
    std::filesystem::remove_all(dir);
    return out;
}

// Needs no numpy, so it stands outside the fixture: the interpreter already fails on the missing
// path, and the message has to name both the command and its status.
TEST(StreamVadGraphReference, AFailingScriptIsAnError) {
    const auto reference = run_reference(std::string(VESTRAL_TEST_SOURCE_DIR) + "/no_such_reference.py");
    ASSERT_FALSE(reference);
    EXPECT_NE(reference.error().find("no_such_reference.py"), std::string::npos) << reference.error();
    EXPECT_NE(reference.error().find("' exited with status "), std::string::npos) << reference.error();
}

class StreamVadGraph : public ::testing::Test {
protected:
    // A null outcome_ means that numpy is absent, which SetUp turns into a skip. A script that ran
    // and failed is stored as an error instead, so that it cannot pass for a skip.
    static void SetUpTestSuite() {
        if (numpy_present()) {
            outcome_ = new std::expected<Reference, std::string>(
                run_reference(std::string(VESTRAL_TEST_SOURCE_DIR) + "/dfsmn_reference.py"));
        }
    }
    static void TearDownTestSuite() {
        delete outcome_;
        outcome_ = nullptr;
    }
    // Both a skip and a failed assertion here keep the test body from running, so the tests can
    // use reference_ without checking it.
    void SetUp() override {
        if (outcome_ == nullptr) GTEST_SKIP() << "numpy is not installed";
        ASSERT_TRUE(*outcome_) << outcome_->error();
        reference_ = &**outcome_;
    }

    // Throws because ASSERT macros cannot be used in a function that returns a value; gtest
    // reports the exception as a failure of the running test. A new runtime per test also lets the
    // tests count graph builds from zero.
    StreamVadGraphRuntime runtime() const {
        auto rt = build_stream_vad_runtime(reference_->weights, ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
        if (!rt) throw std::runtime_error(rt.error().to_string());
        return std::move(*rt);
    }
    // A view into the reference features, counted in frames of 80 values: frames(12, 12) covers
    // values 960 to 1919.
    std::span<const float> frames(uint64_t first, uint64_t count) const {
        return std::span<const float>(reference_->features).subspan(first * 80, count * 80);
    }
    // The first score belongs to frame `first`, so the second chunk of a run is compared with the
    // middle of the reference. The tolerance leaves room for float32 arithmetic against float64.
    void expect_reference(const std::vector<float>& got, uint64_t first) const {
        for (std::size_t t = 0; t < got.size(); ++t) {
            EXPECT_NEAR(got[t], reference_->probabilities[first + t], 1e-5) << "frame " << first + t;
        }
    }

    static inline std::expected<Reference, std::string>* outcome_ = nullptr;
    const Reference* reference_ = nullptr;
};

TEST_F(StreamVadGraph, OneChunkMatchesTheReferenceAndKeepsTheLast19Frames) {
    auto rt = runtime();
    StreamVadCaches caches = empty_caches();
    auto probs = stream_vad_step_graph(rt, frames(0, kFrames), kFrames, caches);
    ASSERT_TRUE(probs) << probs.error().to_string();
    ASSERT_EQ(probs->size(), kFrames);
    expect_reference(*probs, 0);
    for (std::size_t layer = 0; layer < kStreamVadMemoryLayers; ++layer) {
        // Layer 0 is the cache in front of the blocks and layers 1 to 7 are the blocks' own. The
        // reference stores them one after the other: value 5 of layer 2 is at 2 * 2432 + 5 = 4869
        // and belongs to block_caches[1].
        const std::vector<float>& cache = layer == 0 ? caches.fsmn1_cache : caches.block_caches[layer - 1];
        ASSERT_EQ(cache.size(), kStreamVadCacheValues);
        for (std::size_t i = 0; i < cache.size(); ++i) {
            const double want = reference_->caches[layer * kStreamVadCacheValues + i];
            // The tolerance grows with the value: 1e-4 around 0, but 0.0051 around 50. The
            // assertion ends the test at the first mismatch instead of printing thousands.
            ASSERT_NEAR(cache[i], want, 1e-4 * (1.0 + std::abs(want))) << "layer " << layer << " value " << i;
        }
    }
}

TEST_F(StreamVadGraph, ChunksCarryTheirHistoryInTheCaches) {
    auto rt = runtime();
    StreamVadCaches caches = empty_caches();
    // The second chunk is scored against the reference of one uninterrupted run, which it can only
    // match if the caches bring over the first 12 frames.
    for (uint64_t first : {0u, 12u}) {
        auto probs = stream_vad_step_graph(rt, frames(first, 12), 12, caches);
        ASSERT_TRUE(probs) << probs.error().to_string();
        expect_reference(*probs, first);
    }
    // Both chunks have 12 frames, so one graph serves both, and the history has to travel in the
    // caches rather than in the graph.
    EXPECT_EQ(rt.graph_builds, 1u);
}

TEST_F(StreamVadGraph, LongerCachesContributeTheirNewestValues) {
    auto rt = runtime();
    StreamVadCaches caches = empty_caches();
    ASSERT_TRUE(stream_vad_step_graph(rt, frames(0, 10), 10, caches));
    // The newest values are at the end of a cache, so junk in front must have no effect. 300 is
    // not a multiple of the 128 channels, so the step has to count values back from the end;
    // reading from the front would pull in the 1000s and miss the reference.
    auto prepend_junk = [](std::vector<float>& cache) { cache.insert(cache.begin(), 300, 1000.0f); };
    prepend_junk(caches.fsmn1_cache);
    for (auto& cache : caches.block_caches) prepend_junk(cache);
    auto probs = stream_vad_step_graph(rt, frames(10, 14), 14, caches);
    ASSERT_TRUE(probs) << probs.error().to_string();
    expect_reference(*probs, 10);
    // The step writes the caches back at their normal length of 2432 values, so the junk is gone
    // for later steps.
    EXPECT_EQ(caches.fsmn1_cache.size(), kStreamVadCacheValues);
    EXPECT_EQ(caches.block_caches[6].size(), kStreamVadCacheValues);
}

// Each step pairs a frame count with the expected total of builds. The repeat of 3 makes 5 the
// count used longest ago, so the arrival of 1 drops 5 and the last step has to build it again as
// number 6. If the oldest build were dropped instead, 3 would go, 5 would still be found and the
// total would stay at 5.
TEST_F(StreamVadGraph, GraphsOfTheLastFewFrameCountsAreKept) {
    auto rt = runtime();
    StreamVadCaches caches = empty_caches();
    // Four counts are kept; a fifth drops the one scored longest ago (5, by then).
    const std::pair<uint64_t, uint64_t> steps[] = {{3, 1}, {5, 2}, {3, 2}, {2, 3}, {4, 4}, {1, 5}, {5, 6}};
    // The counts add up to 23, which stays within the 24 reference frames.
    uint64_t first = 0;
    for (auto [n, builds] : steps) {
        auto probs = stream_vad_step_graph(rt, frames(first, n), n, caches);
        ASSERT_TRUE(probs) << probs.error().to_string();
        expect_reference(*probs, first);
        EXPECT_EQ(rt.graph_builds, builds) << "after frame " << first;
        first += n;
    }
}

TEST(StreamVadGraphBuild, FailedBuildLeavesNoGraphAndTheNextStepBuildsAgain) {
    auto rt = build_stream_vad_runtime(test::random_weights(5), ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
    ASSERT_TRUE(rt) << rt.error().to_string();
    StreamVadCaches caches = empty_caches();
    const std::vector<float> features(2 * 80, 0.5f);
    {
        // Without a memory broker the step graph's context cannot be admitted.
        execution::NativeExecutionScope scope = *execution::current_native_execution_scope();
        scope.memory_broker = nullptr;
        auto previous = execution::enter_native_execution_scope(std::move(scope));
        auto failed = stream_vad_step_graph(*rt, features, 2, caches);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().to_string().find("ggml-metadata-context"), std::string::npos) << failed.error().to_string();
        // A failed build must leave no partial graph for a later step of 2 frames to find, and
        // must not touch the history.
        EXPECT_TRUE(rt->step_graphs.empty());
        EXPECT_TRUE(caches.fsmn1_cache.empty());
    }
    auto probs = stream_vad_step_graph(*rt, features, 2, caches);
    ASSERT_TRUE(probs) << probs.error().to_string();
    EXPECT_EQ(probs->size(), 2u);
    // The total is 1 after two attempts: a build that failed is not counted.
    EXPECT_EQ(rt->graph_builds, 1u);
    EXPECT_EQ(caches.fsmn1_cache.size(), kStreamVadCacheValues);
}

TEST(StreamVadGraphBuild, KeptGraphsOfAlternatingFrameCountsScoreAsNewOnes) {
    const StreamVadWeights weights = test::random_weights(7);
    auto rt = build_stream_vad_runtime(weights, ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
    ASSERT_TRUE(rt) << rt.error().to_string();
    StreamVadCaches caches = empty_caches();
    // The counts 10 and 12 are built once each; the three steps after that must reuse the kept
    // graphs.
    const std::pair<uint64_t, uint64_t> steps[] = {{10, 1}, {12, 2}, {10, 2}, {12, 2}, {10, 2}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto [n, builds] = steps[i];
        std::vector<float> features(n * 80);
        // The step number shifts the sine, so steps with the same frame count still get different
        // features. Input or state left in a kept graph would then show up as a difference from
        // the new runtime.
        for (std::size_t j = 0; j < features.size(); ++j) features[j] = std::sin(0.37f * static_cast<float>(j + 131 * i));
        auto fresh = build_stream_vad_runtime(weights, ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
        ASSERT_TRUE(fresh) << fresh.error().to_string();
        // Copied before either runtime steps, because a step updates its caches in place and both
        // must start from the same history.
        StreamVadCaches fresh_caches = caches;
        auto want = stream_vad_step_graph(*fresh, features, n, fresh_caches);
        auto got = stream_vad_step_graph(*rt, features, n, caches);
        ASSERT_TRUE(want && got);
        // Compared without a tolerance: the weights, input, history and backend are the same, so
        // reusing a graph may not change a single value.
        EXPECT_EQ(*got, *want) << "step " << i;
        EXPECT_EQ(caches.block_caches, fresh_caches.block_caches) << "step " << i;
        EXPECT_EQ(rt->graph_builds, builds) << "step " << i;
    }
}

TEST(StreamVadGraphPayload, FeatureCountMustMatchTheFrames) {
    auto rt = build_stream_vad_runtime(test::random_weights(3), ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
    ASSERT_TRUE(rt) << rt.error().to_string();
    StreamVadCaches caches = empty_caches();
    // A short, recognisable cache that lets the end of the test show that neither the empty call
    // nor the refused ones changed it.
    caches.fsmn1_cache.assign(5, 1.0f);
    // No frames with no features is a valid call: it succeeds with no probabilities and builds no
    // graph.
    auto none = stream_vad_step_graph(*rt, {}, 0, caches);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const std::vector<float> values(799, 0.0f);
    const struct {
        uint64_t values, frames;
        const char* text;
    } cases[] = {
        {1, 0, "firered Stream-VAD feature payload has 1 values, expected 0"},
        {799, 10, "firered Stream-VAD feature payload has 799 values, expected 800"},
    };
    // A frame count of 0 does not bypass the check, so a single stray value is refused. The other
    // case is one value short of 10 * 80 = 800.
    for (const auto& c : cases) {
        auto probs = stream_vad_step_graph(*rt, std::span(values).first(c.values), c.frames, caches);
        ASSERT_FALSE(probs);
        EXPECT_EQ(probs.error().to_string(), c.text);
    }
    EXPECT_EQ(caches.fsmn1_cache, std::vector<float>(5, 1.0f));
    EXPECT_EQ(rt->graph_builds, 0u);
}

}  // namespace
}  // namespace vestral::vad

namespace vestral::vad {
namespace {

using ggml_runtime::GraphBackendKind;
using Mode = ggml_runtime::NativeExecutionMode;

// The rows show that CpuOnly moves any placement to the CPU and leaves the scheduler to the
// switch. On Gpu or Metal, FullDevice runs without the scheduler even with the switch at 1, and
// Hybrid or Unscoped runs with it even at 0. With a Cpu placement the switch decides again.
TEST(StreamVadRunnerOptions, DeviceModeChoosesPlacementAndScheduler) {
    const struct {
        GraphBackendKind placement;
        Mode mode;
        const char* scheduler_switch;
        GraphBackendKind kind;
        bool scheduler;
    } cases[] = {
        {GraphBackendKind::Gpu, Mode::CpuOnly, "0", GraphBackendKind::Cpu, false},
        {GraphBackendKind::Gpu, Mode::CpuOnly, "1", GraphBackendKind::Cpu, true},
        {GraphBackendKind::Metal, Mode::FullDevice, "1", GraphBackendKind::Metal, false},
        {GraphBackendKind::Gpu, Mode::FullDevice, "1", GraphBackendKind::Gpu, false},
        {GraphBackendKind::Cpu, Mode::FullDevice, "1", GraphBackendKind::Cpu, true},
        {GraphBackendKind::Gpu, Mode::Hybrid, "0", GraphBackendKind::Gpu, true},
        {GraphBackendKind::Metal, Mode::Unscoped, "0", GraphBackendKind::Metal, true},
        {GraphBackendKind::Cpu, Mode::Hybrid, "0", GraphBackendKind::Cpu, false},
    };
    testing::ScopedEnv threads("VESTRAL_GGML_CPU_THREADS", "3");
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so a row's switch does not carry over into the next row.
        testing::ScopedEnv scheduler("VESTRAL_GGML_USE_SCHEDULER", c.scheduler_switch);
        const auto options = stream_vad_runner_options(c.placement, c.mode);
        const std::string where = fmt::format("placement {} mode {} switch {}", ggml_runtime::graph_backend_kind_name(c.placement), static_cast<int>(c.mode), c.scheduler_switch);
        EXPECT_EQ(options.backend_kind, c.kind) << where;
        EXPECT_EQ(options.use_scheduler, c.scheduler) << where;
        EXPECT_EQ(options.cpu_threads, 3u) << where;
        EXPECT_EQ(options.node_capacity, 4096u) << where;
        EXPECT_EQ(options.context_bytes, ggml_runtime::graph_context_bytes(4096)) << where;
    }
}

// A job's thread count reaches the detector's runner as it reaches every other runner; without
// one the environment's count holds.
TEST(StreamVadRunnerOptions, AJobsThreadCountComesBeforeTheEnvironments) {
    testing::ScopedEnv threads("VESTRAL_GGML_CPU_THREADS", "3");
    for (const std::optional<std::uint64_t> job : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{2}}) {
        // The guard also ends with each pass. The empty job falls back to the environment's 3, and
        // the others give 1 and 2.
        const ggml_runtime::JobCpuThreadsGuard guard(job);
        EXPECT_EQ(stream_vad_runner_options(GraphBackendKind::Cpu, Mode::CpuOnly).cpu_threads, job.value_or(3)) << "job threads " << job.value_or(0);
    }
}

}  // namespace
}  // namespace vestral::vad
