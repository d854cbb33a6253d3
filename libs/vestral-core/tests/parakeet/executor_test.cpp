// The Parakeet-CTC batch executor the registry binds: a request on the seeded pack runs on a
// pinned owner and comes back as one segment; a pack whose build fails keeps no owner.
#include <cmath>

#include "arch/builtin_inventory.h"
#include "models/parakeet_ctc/executor.h"
#include "models/parakeet_ctc/request_path.h"
#include "parakeet_fixture.h"
#include "registry/pack_handle.h"

namespace vestral::models::parakeet_ctc {
namespace {

using namespace parakeet::test;

registry::RequestExecutionPlan plan_for(const ggml_runtime::RuntimeSource& source, const std::vector<float>& samples) {
    registry::RequestExecutionPlan plan{.options = {},
                                        .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("parakeet-fastconformer-ctc")),
                                        .pack = {registry::clone_runtime_source(source), nullptr, nullptr},
                                        .services = nullptr,
                                        .decoder_state_plan = nullptr,
                                        .audio = {}};
    plan.audio = {audio::AudioSamples::shared(samples), 16000, 1};
    plan.options.word_timestamps = true;
    return plan;
}

TEST(ParakeetCtcExecutor, ARequestBecomesOneSegmentOfTheRequestPathText) {
    testing::TempDir dir;
    write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), ctc_metadata(), [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
    ASSERT_TRUE(source);
    const std::vector<float> samples = tone(32000);
    auto direct = build_parakeet_ctc_prepared_runtime(*source, false);
    ASSERT_TRUE(direct) << direct.error();
    auto expected = run_parakeet_ctc_request(*direct, samples, std::nullopt, true, {});
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_FALSE(expected->text.empty());

    const registry::BuiltinExecutorPair executors = new_parakeet_ctc_executors();
    EXPECT_EQ(executors.batch->executor_id(), "parakeet-ctc.ggml-executor.v0");
    for (int round = 0; round < 2; ++round) {
        auto result = executors.batch->execute(plan_for(*source, samples));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, expected->text);
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].start, 0.0f);
        EXPECT_EQ(result->segments[0].end, 2.0f);
        EXPECT_EQ(result->segments[0].words, expected->words);
    }
}

TEST(ParakeetCtcExecutor, AFailedBuildIsReportedEveryTime) {
    testing::TempDir dir;
    ggml_runtime::PackMetadataMap metadata = ctc_metadata();
    metadata.erase("tokenizer.ggml.tokens");
    write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), metadata, [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
    ASSERT_TRUE(source);
    const registry::BuiltinExecutorPair executors = new_parakeet_ctc_executors();
    // A failed build leaves nothing behind: the second request builds again and fails the same way.
    for (int round = 0; round < 2; ++round) {
        auto result = executors.batch->execute(plan_for(*source, tone(16000)));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().to_string().find("model_runtime_memory: parakeet-ctc: tokenizer metadata is missing"), std::string::npos)
            << result.error().to_string();
    }
}

}  // namespace
}  // namespace vestral::models::parakeet_ctc
