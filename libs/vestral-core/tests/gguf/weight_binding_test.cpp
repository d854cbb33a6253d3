// Layers of a network bound by name from a pack's loaded weights: each handle is the pack's tensor
// of its name, and the first name the pack lacks is the failure. A runner opened with a pack's
// weights names the step that refused.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

#include "execution/loaded_weight_set.h"
#include "execution/weight_placement.h"
#include "execution_scope.h"
#include "ggml_runtime/graph_stage_error.h"
#include "gguf_fixtures.h"
#include "packs/gguf_write.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

using StageError = GraphStageError<"test decoder">;

// Field order matters: the test below passes the suffixes "norm", "proj" and expects the first
// handle in `norm` and the second in `proj`.
struct TwoHandles {
    ggml_tensor *norm, *proj;
};

// Passed to the binders as the callable that turns an absent name into an error. The stage's own
// label leads the text, so "tail" would read "test decoder is missing tensor 'tail'".
StageError missing(const std::string& name) { return StageError::refusal("is missing tensor '" + name + "'"); }

class WeightBinding : public ::testing::Test {
protected:
    void SetUp() override {
        const auto values = gguf_test::ramp(4);
        std::vector<GgufPackTensor> tensors;
        // Two complete layers and one tensor outside them. Layer 2, any "gate" and "tail" are left
        // out, and the tests rely on those gaps. All five share the same values, so only the
        // handle tells them apart.
        for (const char* name : {"dec.blk.0.norm", "dec.blk.0.proj", "dec.blk.1.norm", "dec.blk.1.proj", "head"}) {
            tensors.push_back({name, {4}, gguf_test::as_bytes(values), GgufPackTensorType::F32});
        }
        const auto path = dir_.path() / "pack.gguf";
        ASSERT_TRUE(write_gguf_pack(path, {}, tensors));
        auto source = open_runtime_source(path);
        ASSERT_TRUE(source) << source.error().message;
        GraphRunnerOptions options;
        options.cpu_threads = 1;
        runner_.emplace(std::move(*init_graph_runner_backend(options)));
        auto loaded = load_gguf_weights_to_backend(*runner_, *source);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        loaded_ = std::move(*loaded);
    }
    // The error is read only once `run_` tests false; before that a placeholder is returned, so
    // this can be streamed into any assertion.
    std::string failure() const { return run_ ? std::string("no failure") : run_.status().error().to_string(); }

    // Members are destroyed in reverse order: the weights go before the runner they were loaded
    // through, and the directory holding the pack goes last.
    testing::TempDir dir_;
    std::optional<GgmlGraphRunner> runner_;
    std::shared_ptr<const LoadedWeightSet> loaded_;
    FirstFailure<StageError> run_;
};

TEST_F(WeightBinding, EachHandleIsThePacksTensorOfItsName) {
    const std::array<const char*, 2> suffixes = {"norm", "proj"};
    const auto layers = bind_loaded_layers<TwoHandles>(run_, loaded_.get(), "dec.blk", 2, suffixes, missing);
    ASSERT_TRUE(run_) << failure();
    ASSERT_EQ(layers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(layers[i].norm, loaded_->find("dec.blk." + std::to_string(i) + ".norm"));
        EXPECT_EQ(layers[i].proj, loaded_->find("dec.blk." + std::to_string(i) + ".proj"));
        // Two null handles would also pass the comparisons above; requiring the pair to differ
        // rules that out.
        EXPECT_NE(layers[i].norm, layers[i].proj);
    }
    EXPECT_EQ(bind_loaded(run_, loaded_.get(), "head", missing), loaded_->find("head"));
    ASSERT_NE(loaded_->find("head"), nullptr);
}

TEST_F(WeightBinding, TheFirstNameThePackLacksIsTheFailure) {
    const std::array<const char*, 2> suffixes = {"norm", "gate"};
    // Layer 0 finds "norm" and then lacks "gate". The later gaps, "tail" among them, go through
    // the same `run_` and must not replace that first error.
    bind_loaded_layers<TwoHandles>(run_, loaded_.get(), "dec.blk", 3, suffixes, missing);
    bind_loaded(run_, loaded_.get(), "tail", missing);
    EXPECT_EQ(failure(), "test decoder is missing tensor 'dec.blk.0.gate'");
    FirstFailure<StageError> later;
    // A fresh tracker is needed because `run_` already holds a failure. Layers 0 and 1 bind, so
    // the first gap is index 2 with the first suffix.
    bind_loaded_layers<TwoHandles>(later, loaded_.get(), "dec.blk", 3, {"norm", "proj"}, missing);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.status().error().to_string(), "test decoder is missing tensor 'dec.blk.2.norm'");
}

TEST_F(WeightBinding, ARunnerOrAPackThatCannotOpenIsRefusedUnderItsStage) {
    GraphRunnerOptions no_nodes;
    // Zero capacity makes the runner itself fail to open, so the null source plays no part.
    no_nodes.node_capacity = 0;
    std::optional<GgmlGraphRunner> runner;
    std::shared_ptr<const LoadedWeightSet> loaded;
    open_weight_runner(run_, runner, loaded, no_nodes, nullptr, &StageError::graph_build);
    // `rfind(prefix, 0) == 0` is a starts-with check: the stage is fixed while the underlying
    // reason may vary. With no names passed, the stage is 'runner_init'.
    EXPECT_EQ(failure().rfind("test decoder graph build failed at 'runner_init': ", 0), 0u) << failure();
    FirstFailure<StageError> named;
    // Of the two names, the last labels the runner step, so 'weights' must not appear as the stage
    // here.
    open_weight_runner(named, runner, loaded, no_nodes, nullptr, &StageError::graph_build, "weights", "session_runner");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.status().error().to_string().rfind("test decoder graph build failed at 'session_runner': ", 0), 0u) << named.status().error().to_string();

    const auto path = dir_.path() / "torn.gguf";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the file is opened. Opening succeeds; the refusal comes at the load.
    std::ofstream(path, std::ios::binary) << "GGUF torn";
    auto torn = open_runtime_source(path);
    ASSERT_TRUE(torn) << torn.error().message;
    GraphRunnerOptions options;
    options.cpu_threads = 1;
    FirstFailure<StageError> load;
    open_weight_runner(load, runner, loaded, options, &*torn, &StageError::graph_build, "weights");
    ASSERT_FALSE(load);
    const std::string text = load.status().error().to_string();
    EXPECT_EQ(text.rfind("test decoder graph build failed at 'weights': ", 0), 0u) << text;
    // A failed load must leave no weight set behind.
    EXPECT_EQ(loaded, nullptr);
}

}  // namespace
}  // namespace vestral::ggml_runtime
