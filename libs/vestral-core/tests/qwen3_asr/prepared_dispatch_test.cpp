// The registry's shared prepared runtimes by architecture: refusals for ids without one, and for a
// Qwen3-ASR pack the quote's per-tensor rule, the build, and retained bytes that follow what the
// runtime holds (reserved capacity, an absent tokenizer).
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "families/builtin_prepared_runtime.h"
#include "models/cohere/prepared_runtime.h"
#include "models/qwen/prepared_runtime.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"

namespace vestral::families {
namespace {

constexpr std::string_view kQwen = "qwen3-asr-encoder-decoder";

struct OpenedPack {
    explicit OpenedPack(const std::filesystem::path& path) {
        auto opened = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(opened);
        if (!opened) return;
        source.emplace(std::move(*opened));
        auto parsed = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        EXPECT_TRUE(parsed && reader);
        if (!parsed || !reader) return;
        metadata = std::move(*parsed);
        index = reader->index;
    }
    BuiltinPreparedRuntimeRequest request(std::string_view architecture) const { return {architecture, *source, metadata, index}; }
    std::optional<ggml_runtime::RuntimeSource> source;
    ggml_runtime::GgufMetadata metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

TEST(BuiltinPreparedRuntime, ArchitecturesWithoutASharedRuntimeAreRefusedInBothWords) {
    testing::TempDir dir;
    const auto path = dir.path() / "keyless.vstr";
    ASSERT_TRUE(ggml_runtime::write_gguf_pack(path, {{"vestral.package.kind", {std::string("model-pack")}}}, {}));
    const OpenedPack pack(path);
    ASSERT_TRUE(pack.source);
    const struct {
        std::string_view architecture;
        std::string quote, build;
    } cases[] = {
        {"whisper-encoder-decoder", "architecture 'whisper-encoder-decoder' owns its prepared runtime and cannot enter the shared composer cache",
         "architecture 'whisper-encoder-decoder' owns its prepared runtime and cannot enter the shared composer registry"},
        {"", "unknown builtin prepared runtime architecture ''", "unknown builtin prepared runtime architecture ''"},
        {"qwen3-asr", "unknown builtin prepared runtime architecture 'qwen3-asr'", "unknown builtin prepared runtime architecture 'qwen3-asr'"},
    };
    for (const auto& c : cases) {
        auto quote = quote_prepared_runtime(c.architecture, pack.metadata, *pack.index, "sha256:00");
        ASSERT_FALSE(quote) << c.architecture;
        EXPECT_EQ(quote.error().stage, "prepared_runtime_quote");
        EXPECT_EQ(quote.error().detail, c.quote);
        auto built = build_prepared_runtime(pack.request(c.architecture));
        ASSERT_FALSE(built) << c.architecture;
        EXPECT_EQ(built.error().to_string(), c.build);
    }
    // A Cohere Transcribe id goes to that family's quote and build.
    constexpr std::string_view kCohere = "cohere-transcribe-conformer-transformer";
    auto cohere_quote = quote_prepared_runtime(kCohere, pack.metadata, *pack.index, "sha256:00");
    auto cohere_own = models::cohere::cohere_owned_tensor_names(pack.metadata, *pack.index, "sha256:00");
    ASSERT_EQ(cohere_quote.has_value(), cohere_own.has_value());
    if (!cohere_quote) {
        EXPECT_EQ(cohere_quote.error().detail, cohere_own.error().detail);
    }
    auto cohere_built = build_prepared_runtime(pack.request(kCohere));
    ASSERT_FALSE(cohere_built);
    EXPECT_TRUE(cohere_built.error().to_string().starts_with("builtin cohere prepared runtime build failed: ")) << cohere_built.error().to_string();
    // A Qwen3-ASR id over a pack without the family's keys: the contract's own text, then the build's nesting.
    auto quote = quote_prepared_runtime(kQwen, pack.metadata, *pack.index, "sha256:00");
    ASSERT_FALSE(quote);
    EXPECT_EQ(quote.error().stage, "prepared_runtime_quote");
    EXPECT_EQ(quote.error().detail, models::qwen::qwen3_asr_metadata_contract(pack.metadata).error().to_string());
    auto built = build_prepared_runtime(pack.request(kQwen));
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().to_string().starts_with("builtin qwen prepared runtime build failed: qwen3-asr runtime contract check failed: runtime "
                                                      "tensor contract 'qwen3-asr.runtime-tensors.v1' validation failed: "))
        << built.error().to_string();
}

class QwenSharedPreparedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        if (!models::qwen::test::torch_available()) GTEST_SKIP() << "torch is not installed";
    }
};

// A tensor no stage reads counts its larger size (stored or f32) and its name and dims.
TEST_F(QwenSharedPreparedRuntime, EveryTensorOutsideTheDecodersBindingsCountsItsLargerSizeAndDescriptor) {
    const OpenedPack pack(models::qwen::test::imported_pack());
    ASSERT_TRUE(pack.source);
    auto base = quote_prepared_runtime(kQwen, pack.metadata, *pack.index, "sha256:00");
    ASSERT_TRUE(base) << base.error().detail;
    EXPECT_EQ(base->resource_id, "prepared-runtime:vestral_core::models::qwen::prepared_runtime::Qwen3AsrPreparedRuntime:sha256:00");
    const struct {
        const char* name;
        std::uint64_t stored, added;
    } cases[] = {
        {"extra.unread", 30, 60 + 12 + 16},   // f16 [3, 5]: its f32 copy
        {"extra.padded", 100, 100 + 12 + 16},  // stored above its f32 size
    };
    for (const auto& c : cases) {
        auto snapshot = pack.index->snapshot();
        snapshot.tensors.push_back({c.name, {3, 5}, 1, "f16", c.stored, 0});
        auto index = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot));
        ASSERT_TRUE(index) << index.error().to_string();
        auto quote = quote_prepared_runtime(kQwen, pack.metadata, *index, "sha256:00");
        ASSERT_TRUE(quote) << quote.error().detail;
        EXPECT_EQ(quote->retained_bytes - base->retained_bytes, c.added) << c.name;
    }
}

TEST_F(QwenSharedPreparedRuntime, TheBuildIsQuotedAboveWhatItRetainsAndRetainedBytesFollowWhatItHolds) {
    const OpenedPack pack(models::qwen::test::imported_pack());
    ASSERT_TRUE(pack.source);
    auto built = build_prepared_runtime(pack.request(kQwen));
    ASSERT_TRUE(built) << built.error().to_string();
    auto retained = prepared_runtime_retained_bytes(*built);
    ASSERT_TRUE(retained) << retained.error();
    auto quote = quote_prepared_runtime(kQwen, pack.metadata, *pack.index, "sha256:00");
    ASSERT_TRUE(quote);
    EXPECT_GE(quote->retained_bytes, *retained);
    ASSERT_TRUE(built->as<models::qwen::Qwen3AsrHostRuntime>());
    const auto& qwen = *built->as<models::qwen::Qwen3AsrHostRuntime>();
    ASSERT_TRUE(qwen.tokenizer);

    // Reserved but unused window values count; a runtime without a tokenizer leaves its term out.
    models::qwen::Qwen3AsrHostRuntime reserved = qwen;
    const std::size_t capacity = reserved.frontend.window.capacity();
    reserved.frontend.window.reserve(capacity + 112);
    const std::uint64_t grown = 4 * (reserved.frontend.window.capacity() - capacity);
    reserved.tokenizer.reset();
    auto tokenizer_bytes = models::qwen::qwen3_asr_tokenizer_retained_bytes(*qwen.tokenizer);
    ASSERT_TRUE(tokenizer_bytes);
    auto fewer = prepared_runtime_retained_bytes(BuiltinPreparedRuntime(std::make_shared<const models::qwen::Qwen3AsrHostRuntime>(std::move(reserved))));
    ASSERT_TRUE(fewer) << fewer.error();
    EXPECT_EQ(*fewer, *retained + grown - *tokenizer_bytes);
}

}  // namespace
}  // namespace vestral::families
