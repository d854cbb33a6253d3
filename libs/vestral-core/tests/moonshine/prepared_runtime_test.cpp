// The Moonshine host model: its quote covers what the build keeps, and the executor's cache builds
// it once per pack content until the content is released.
#include <optional>

#include "checkpoint_fixture.h"
#include "models/moonshine/decoder_state_plan.h"
#include "models/moonshine/tensor_contract.h"
#include "models/moonshine/prepared_cache.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::moonshine {
namespace {

TEST(MoonshinePreparedRuntime, TheQuoteCoversTheBuildAndTheCacheBuildsOncePerContent) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    auto source = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
    ASSERT_TRUE(source);
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(metadata);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    ASSERT_TRUE(index);
    auto quote = prepare_moonshine_runtime(*metadata, *index, "content");
    ASSERT_TRUE(quote) << quote.error().detail;
    EXPECT_EQ(quote->resource_id, "prepared-runtime:vestral_core::models::moonshine::prepared_runtime::MoonshinePreparedRuntime:content");
    // The embedding and the stem's three kernels as f32 at least, and peak above what is kept.
    EXPECT_GE(quote->retained_bytes, 4u * (48 * 32 + 127 * 32 + 7 * 32 * 64 + 3 * 64 * 32));
    EXPECT_GT(quote->peak_bytes, quote->retained_bytes);
    auto built = build_moonshine_prepared_runtime(*source, *metadata, *index);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->tokenizer->id_to_token.size(), 48u);
    auto measured = quote_moonshine_prepared_runtime(*built);
    ASSERT_TRUE(measured);
    EXPECT_LE(*measured, quote->retained_bytes);

    const auto cache = new_moonshine_prepared_cache();
    auto first = moonshine_prepared_runtime_for_pack(cache, *source, nullptr);
    auto again = moonshine_prepared_runtime_for_pack(cache, *source, nullptr);
    ASSERT_TRUE(first && again) << (first ? again.error().to_string() : first.error().to_string());
    EXPECT_EQ(first->get(), again->get());
    registry::evict_cached_prepared_runtime(*cache, ggml_runtime::runtime_source_content_id(*source));
    auto rebuilt = moonshine_prepared_runtime_for_pack(cache, *source, nullptr);
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt->get(), first->get());
}

// The imported f32 pack with its metadata and tensor index, parsed as the cache parses them.
struct ParsedPack {
    ggml_runtime::RuntimeSource source;
    ggml_runtime::GgufMetadata metadata;
    ggml_runtime::GgufTensorIndex index;
};

std::optional<ParsedPack> parsed_f32_pack() {
    auto source = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
    if (!source) return std::nullopt;
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    if (!metadata || !index) return std::nullopt;
    return ParsedPack{std::move(*source), std::move(*metadata), std::move(*index)};
}

// Each step that reads the geometry wraps a missing key in its own way; the quote's failure also
// reaches the job's stage-failure record.
TEST(MoonshinePreparedRuntime, AMissingKeyFailsTheCheckTheQuoteTheBuildAndThePlan) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    auto pack = parsed_f32_pack();
    ASSERT_TRUE(pack);
    ASSERT_EQ(pack->metadata.values.erase("moonshine.n_heads"), 1u);
    const std::string missing = "moonshine missing required GGUF metadata key 'moonshine.n_heads'";

    EXPECT_EQ(check_moonshine_pack_contract(pack->metadata, pack->index),
              "moonshine runtime metadata contract validation failed: " + missing +
                  " (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)");
    {
        ggml_runtime::StageFailureCapture capture;
        auto quote = prepare_moonshine_runtime(pack->metadata, pack->index, "content");
        ASSERT_FALSE(quote);
        const ggml_runtime::StageFailure expected{"prepared_runtime_quote", missing};
        EXPECT_EQ(quote.error(), expected);
        EXPECT_EQ(capture.first(), expected);
    }
    auto built = build_moonshine_prepared_runtime(pack->source, pack->metadata, pack->index);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "moonshine runtime contract check failed: " + missing);
    auto plan = plan_moonshine_decoder_state(pack->metadata, {16000, 16000, 1}, {16000, 16000, 1, 0});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().to_string(), "model family 'moonshine' decoder-state metadata is unavailable: " + missing);
}

// A tensor the host model keeps that the pack's index lacks fails the quote, at the top, in an
// encoder layer's vectors or a decoder layer's projections, and the job's record notes it.
TEST(MoonshinePreparedRuntime, ATensorMissingFromTheIndexFailsTheQuote) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    auto pack = parsed_f32_pack();
    ASSERT_TRUE(pack);
    for (const std::string name : {"enc.conv2.bias", "enc.blk.1.ffn_up.bias", "dec.blk.0.cross_q.weight"}) {
        ggml_runtime::GgufTensorIndexSnapshot lacking = pack->index.snapshot();
        ASSERT_EQ(std::erase_if(lacking.tensors, [&](const auto& t) { return t.name == name; }), 1u) << name;
        auto without = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(lacking));
        ASSERT_TRUE(without) << name;
        ggml_runtime::StageFailureCapture capture;
        auto quote = prepare_moonshine_runtime(pack->metadata, *without, "content");
        ASSERT_FALSE(quote) << name;
        const ggml_runtime::StageFailure expected{"prepared_runtime_quote", "required prepared-runtime tensor '" + name + "' is missing from GGUF index"};
        EXPECT_EQ(quote.error(), expected);
        EXPECT_EQ(capture.first(), expected);
    }
}

}  // namespace
}  // namespace vestral::models::moonshine
