// The registry's shared prepared runtimes by architecture: refusals for ids without one, and for a
// Qwen3-ASR pack the quote's per-tensor rule, the build and its weight stage's failures, retained
// bytes that follow what the runtime holds (reserved capacity, an absent tokenizer), and the
// acquisition through an executor's cache.
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "families/builtin_prepared_runtime.h"
#include "models/cohere/prepared_runtime.h"
#include "models/qwen/prepared_runtime.h"
#include "models/qwen_decoder/output_weights.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"

namespace vestral::families {
namespace {

// The full architecture id is needed for dispatch. The shorter "qwen3-asr" is refused as an
// architecture in the tests below, though it serves as the name of a cache.
constexpr std::string_view kQwen = "qwen3-asr-encoder-decoder";

// Opens a pack and keeps the source, metadata and tensor index together for the calls under test.
// The constructor uses EXPECT and early returns because a fatal ASSERT cannot be used in a
// constructor, so tests check source before they go on.
struct OpenedPack {
    explicit OpenedPack(const std::filesystem::path& path) {
        auto opened = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(opened);
        if (!opened) return;
        // The source moves into its member before parsing, since the parser and the reader both
        // work from the stored object.
        source.emplace(std::move(*opened));
        auto parsed = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        EXPECT_TRUE(parsed && reader);
        if (!parsed || !reader) return;
        metadata = std::move(*parsed);
        // Sharing the index lets it outlive the reader, which is local to this constructor.
        index = reader->index;
    }
    // Dereferences source, so it may only be called on a pack that opened. The architecture is a
    // parameter so that one pack can be offered under several ids.
    BuiltinPreparedRuntimeRequest request(std::string_view architecture) const { return {architecture, *source, metadata, index}; }
    std::optional<ggml_runtime::RuntimeSource> source;
    ggml_runtime::GgufMetadata metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

TEST(BuiltinPreparedRuntime, ArchitecturesWithoutASharedRuntimeAreRefusedInBothWords) {
    testing::TempDir dir;
    const auto path = dir.path() / "keyless.vstr";
    // One metadata key and no tensors are enough here: the first refusals turn on the architecture
    // id, and the later family failures need a pack that lacks the family's keys.
    ASSERT_TRUE(ggml_runtime::write_gguf_pack(path, {{"vestral.package.kind", {std::string("model-pack")}}}, {}));
    const OpenedPack pack(path);
    ASSERT_TRUE(pack.source);
    // Quote and build texts are kept apart because the family-owned refusal ends in "cache" for a
    // quote and "registry" for a build. Unknown ids, the empty one included, read the same in
    // both.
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
    // The expected result comes from calling the family's own function on the same inputs, so this
    // checks the routing and does not pin the wording of that family's error.
    auto cohere_quote = quote_prepared_runtime(kCohere, pack.metadata, *pack.index, "sha256:00");
    auto cohere_own = models::cohere::cohere_owned_tensor_names(pack.metadata, *pack.index, "sha256:00");
    ASSERT_EQ(cohere_quote.has_value(), cohere_own.has_value());
    if (!cohere_quote) {
        EXPECT_EQ(cohere_quote.error().detail, cohere_own.error().detail);
    }
    auto cohere_built = build_prepared_runtime(pack.request(kCohere));
    ASSERT_FALSE(cohere_built);
    // Only the prefix is compared, as the rest of the text belongs to the Cohere build.
    EXPECT_TRUE(cohere_built.error().to_string().starts_with("builtin cohere prepared runtime build failed: ")) << cohere_built.error().to_string();
    // A Qwen3-ASR id over a pack without the family's keys: the contract's own text, then the build's nesting.
    auto quote = quote_prepared_runtime(kQwen, pack.metadata, *pack.index, "sha256:00");
    ASSERT_FALSE(quote);
    EXPECT_EQ(quote.error().stage, "prepared_runtime_quote");
    // The quote passes the metadata contract's text through unchanged, while the build below wraps
    // its failure in three prefixes: the family's build, the contract check and the named tensor
    // contract.
    EXPECT_EQ(quote.error().detail, models::qwen::qwen3_asr_metadata_contract(pack.metadata).error().to_string());
    auto built = build_prepared_runtime(pack.request(kQwen));
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().to_string().starts_with("builtin qwen prepared runtime build failed: qwen3-asr runtime contract check failed: runtime "
                                                      "tensor contract 'qwen3-asr.runtime-tensors.v1' validation failed: "))
        << built.error().to_string();
}

// Tests in this fixture work on an imported checkpoint. Skipping in SetUp keeps the test body from
// running, so imported_pack() is not reached when torch is absent.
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
    // The id ends with the content id passed in, so quotes for different contents get different
    // resource ids.
    EXPECT_EQ(base->resource_id, "prepared-runtime:vestral_core::models::qwen::prepared_runtime::Qwen3AsrPreparedRuntime:sha256:00");
    // Both tensors hold 3 * 5 = 15 values, 60 bytes as f32. The first stores 30 bytes and so
    // counts 60; the second stores 100 and counts 100. Each name has 12 characters and two dims
    // take 16 bytes, giving 88 and 128 in all.
    const struct {
        const char* name;
        std::uint64_t stored, added;
    } cases[] = {
        {"extra.unread", 30, 60 + 12 + 16},   // f16 [3, 5]: its f32 copy
        {"extra.padded", 100, 100 + 12 + 16},  // stored above its f32 size
    };
    for (const auto& c : cases) {
        // Each row starts from a new snapshot of the pack's index, so it adds exactly one tensor
        // and the previous row's tensor does not count again.
        auto snapshot = pack.index->snapshot();
        snapshot.tensors.push_back({c.name, {3, 5}, 1, "f16", c.stored, 0});
        auto index = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot));
        ASSERT_TRUE(index) << index.error().to_string();
        auto quote = quote_prepared_runtime(kQwen, pack.metadata, *index, "sha256:00");
        ASSERT_TRUE(quote) << quote.error().detail;
        // Subtracting the unmodified pack's quote cancels everything the real tensors contribute
        // and leaves only the added tensor's share.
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
    // The quote is an upper bound on the built runtime, so it may be larger than the retained
    // bytes but must not fall below them.
    EXPECT_GE(quote->retained_bytes, *retained);
    ASSERT_TRUE(built->as<models::qwen::Qwen3AsrHostRuntime>());
    // Asking for another family's type gives an empty result, so a caller can test the type before
    // it dereferences.
    EXPECT_FALSE(built->as<models::cohere::CoherePreparedRuntime>());
    // This reference points into the runtime that built owns, so built has to stay alive for the
    // rest of the test.
    const auto& qwen = *built->as<models::qwen::Qwen3AsrHostRuntime>();
    ASSERT_TRUE(qwen.tokenizer);
    // The head keeps the norm and the output matrix as f32: the quote's share of them.
    auto head_bytes = models::qwen_decoder::qwen_logits_head_retained_bytes(*qwen.logits_head);
    ASSERT_TRUE(head_bytes);
    // The matrix has d_model * vocab values and the norm d_model more, at 4 bytes each. With
    // d_model 8 and vocab 32 that is 4 * 8 * 33 = 1056 bytes: 1024 for the matrix and 32 for the
    // norm.
    EXPECT_GE(*head_bytes, 4 * qwen.config.llm_d_model * (qwen.config.llm_vocab_size + 1));

    // Reserved but unused window and head values count, as does every layer plan; a runtime
    // without a tokenizer leaves its term out.
    models::qwen::Qwen3AsrHostRuntime reserved = qwen;
    const std::size_t capacity = reserved.frontend.window.capacity();
    // reserve may allocate more than asked, so the growth is later taken from the real capacity
    // and not from the 112 requested here.
    reserved.frontend.window.reserve(capacity + 112);
    // The head sits behind a shared pointer to const, so copying the runtime copies only the
    // pointer. The head is copied by value, changed and wrapped again, which leaves the original
    // as it was.
    auto head = *qwen.logits_head;
    const std::size_t head_capacity = head.norm.capacity();
    head.norm.reserve(head_capacity + 40);
    // If reserve gives exactly what was asked, this is 4 * 112 + 4 * 40 = 608 bytes. It has to be
    // computed before the head is moved on the next line.
    std::uint64_t grown = 4 * (reserved.frontend.window.capacity() - capacity) + 4 * (head.norm.capacity() - head_capacity);
    reserved.logits_head = std::make_shared<const models::qwen_decoder::QwenLogitsHead>(std::move(head));
    auto plans = *qwen.decoder_plans;
    // Repeating the first plan gives a valid extra layer whose cost is the difference between the
    // two plan quotes.
    plans.push_back(plans.front());
    auto plan_bytes = models::qwen_decoder::quote_qwen_layer_plans(plans);
    auto old_plan_bytes = models::qwen_decoder::quote_qwen_layer_plans(*qwen.decoder_plans);
    ASSERT_TRUE(plan_bytes && old_plan_bytes);
    grown += *plan_bytes - *old_plan_bytes;
    reserved.decoder_plans = std::make_shared<const std::vector<models::qwen_decoder::QwenLayerPlan>>(std::move(plans));
    reserved.tokenizer.reset();
    // Measured on the original runtime, because the copy has just dropped its tokenizer.
    auto tokenizer_bytes = models::qwen::qwen3_asr_tokenizer_retained_bytes(*qwen.tokenizer);
    ASSERT_TRUE(tokenizer_bytes);
    auto fewer = prepared_runtime_retained_bytes(BuiltinPreparedRuntime(std::make_shared<const models::qwen::Qwen3AsrHostRuntime>(std::move(reserved))));
    ASSERT_TRUE(fewer) << fewer.error();
    // An exact match, unlike the bound above: a term that was missed, counted twice or taken from
    // size instead of capacity would show here.
    EXPECT_EQ(*fewer, *retained + grown - *tokenizer_bytes);
}

// A weight failure shows its component's name around its message; the build carries the message
// alone under the kind its component picks; a family-owned refusal is a contract failure.
TEST(BuiltinPreparedRuntime, AWeightFailureNamesItsComponentAndPicksTheBuildsKind) {
    using models::qwen::Qwen3AsrWeightError;
    using Component = Qwen3AsrWeightError::Component;
    // The shown text quotes the component's id, while the built text replaces it with the stage
    // that failed. The decoder tail has no stage text of its own and comes out as a contract check
    // failure.
    const struct {
        Component component;
        std::string_view shown, built;
    } cases[] = {
        {Component::AudioEncoderWeights, "builtin runtime weights materialization failed for 'qwen3-asr.audio-encoder-weights': m",
         "qwen3-asr audio encoder failed: m"},
        {Component::DecoderTail, "builtin runtime weights materialization failed for 'qwen3-asr.decoder-tail': m",
         "qwen3-asr runtime contract check failed: m"},
        {Component::LogitsHead, "builtin runtime weights materialization failed for 'qwen3-asr.logits-head': m", "qwen3-asr llm logits head failed: m"},
        {Component::TokenEmbedding, "builtin runtime weights materialization failed for 'qwen3-asr.token-embedding': m",
         "qwen3-asr token embedding prefill failed: m"},
        {Component::LayerAttentionProjections, "builtin runtime weights materialization failed for 'qwen3-asr.layer-attention-projections': m",
         "qwen3-asr llm transformer decode step failed: m"},
    };
    for (const auto& c : cases) {
        const Qwen3AsrWeightError error{Qwen3AsrWeightError::ComponentFailed{c.component, "m"}};
        EXPECT_EQ(error.to_string(), c.shown);
        EXPECT_EQ(models::qwen::qwen3_asr_weight_build_error(error).to_string(), c.built) << c.shown;
    }
    // This alternative carries no component or message, so its fixed sentence appears both alone
    // and inside the contract failure.
    const Qwen3AsrWeightError owned{Qwen3AsrWeightError::FamilyOwned{}};
    EXPECT_EQ(owned.to_string(), "a family-owned runtime cannot enter the shared composer registry");
    EXPECT_EQ(models::qwen::qwen3_asr_weight_build_error(owned).to_string(),
              "qwen3-asr runtime contract check failed: a family-owned runtime cannot enter the shared composer registry");
}

// The weight stage names the component that failed: the audio encoder's weights, the decoder's
// tail (its shape obligations or its head) or its layer projections; only the shared kind builds.
TEST_F(QwenSharedPreparedRuntime, TheWeightStageNamesTheComponentThatFailed) {
    const OpenedPack pack(models::qwen::test::imported_pack());
    ASSERT_TRUE(pack.source);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*pack.source);
    ASSERT_TRUE(reader);
    auto config = models::qwen::qwen3_asr_metadata_contract(pack.metadata);
    ASSERT_TRUE(config);
    auto contract = models::qwen::qwen3_asr_tensor_contract(*pack.index, *config);
    ASSERT_TRUE(contract);
    constexpr auto kShared = arch::SharedPreparedRuntime::Qwen3Asr;
    // The unmodified inputs must succeed first, so that each failure below can be put down to the
    // one value changed.
    ASSERT_TRUE(models::qwen::qwen3_asr_prepared_components(kShared, *reader, *config, *contract));
    // Another family's shared kind is refused in the same way as a family-owned one: Cohere's also
    // yields FamilyOwned.
    for (const auto kind : {arch::SharedPreparedRuntime::FamilyOwned, arch::SharedPreparedRuntime::CohereTranscribe}) {
        auto refused = models::qwen::qwen3_asr_prepared_components(kind, *reader, *config, *contract);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(std::holds_alternative<models::qwen::Qwen3AsrWeightError::FamilyOwned>(refused.error().kind));
    }

    using Component = models::qwen::Qwen3AsrWeightError::Component;
    auto more_audio_layers = *config;
    // One more layer than the pack holds. Layers count from 0, so the first absent one is
    // audio.blk.2, and a tensor that is not there is reported with the empty shape [].
    ++more_audio_layers.audio_n_layers;
    auto missing_norm = *contract;
    missing_norm.tail_names.output_norm = "output_norm.absent";
    auto wider_ffn = *contract;
    // A width one larger than the stored one makes the first layer's gate matrix the first
    // mismatch.
    ++wider_ffn.geometry.ffn_dim;
    // The rows hold references to the configs and contracts, so these must be named locals that
    // outlive the loop.
    const struct {
        const char* what;
        const models::qwen::Qwen3AsrModelConfig& config;
        const models::qwen_decoder::QwenDecoderContract& contract;
        Component component;
        std::string_view starts;
    } cases[] = {
        {"audio layer", more_audio_layers, *contract, Component::AudioEncoderWeights, "qwen3-asr audio encoder tensor 'audio.blk.2.attn_norm.weight' has invalid shape []"},
        {"tail", *config, missing_norm, Component::DecoderTail, "qwen decoder tail contract failed: "},
        {"layers", *config, wider_ffn, Component::LayerAttentionProjections, "qwen3-asr llm transformer tensor 'blk.0.ffn_gate.weight' has invalid shape "},
    };
    for (const auto& c : cases) {
        auto failed = models::qwen::qwen3_asr_prepared_components(kShared, *reader, c.config, c.contract);
        ASSERT_FALSE(failed) << c.what;
        const auto* component = std::get_if<models::qwen::Qwen3AsrWeightError::ComponentFailed>(&failed.error().kind);
        ASSERT_NE(component, nullptr) << c.what;
        EXPECT_EQ(component->component, c.component) << c.what;
        EXPECT_TRUE(component->message.starts_with(c.starts)) << c.what << ": " << component->message;
    }
    // The head refuses an epsilon that would divide by zero.
    auto head = models::qwen_decoder::bind_qwen_llm_output_weights(*reader, *contract, 0.0f);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, models::qwen_decoder::QwenDecoderTailError::Kind::LogitsHead);
    EXPECT_EQ(head.error().message, "logits head rms norm epsilon must be finite and positive");
}

// The registry hands a pack's runtime out of the executor's cache: built once for a content id
// that names its bytes, refused for an architecture without a shared runtime.
TEST_F(QwenSharedPreparedRuntime, TheAcquisitionBuildsACacheablePackOnceAndRefusesArchitecturesWithoutASharedRuntime) {
    const OpenedPack pack(models::qwen::test::imported_pack());
    ASSERT_TRUE(pack.source);
    // Reuse depends on a cacheable content id; without this check a failed pointer comparison
    // below could have two causes.
    ASSERT_TRUE(registry::is_cacheable_content_id(ggml_runtime::runtime_source_content_id(*pack.source)));
    const auto cache = registry::new_builtin_prepared_runtime_cache("qwen3-asr");
    auto first = registry::acquire_builtin_prepared_runtime(cache, kQwen, *pack.source);
    ASSERT_TRUE(first) << first.error();
    auto second = registry::acquire_builtin_prepared_runtime(cache, kQwen, *pack.source);
    ASSERT_TRUE(second) << second.error();
    // Equal pointers show that the second call returned the stored runtime and did not build
    // another.
    EXPECT_EQ(first->get(), second->get());
    const auto qwen = registry::builtin_prepared_runtime_as<models::qwen::Qwen3AsrHostRuntime>(*first);
    ASSERT_TRUE(qwen);
    EXPECT_EQ(qwen.get(), (*first)->state.as<models::qwen::Qwen3AsrHostRuntime>().get());
    EXPECT_FALSE(registry::builtin_prepared_runtime_as<models::cohere::CoherePreparedRuntime>(*first));
    // The runtime outlives the cache's entry while it is held.
    cache->clear_cache();
    first->reset();
    second->reset();
    EXPECT_GT(qwen->config.llm_vocab_size, 0u);

    // The refusals match the build's wording, ending in "registry" even though the request came
    // through a cache. The valid Qwen pack does not help, since the id alone decides.
    const struct {
        std::string_view architecture;
        std::string text;
    } refused[] = {
        {"whisper-encoder-decoder", "architecture 'whisper-encoder-decoder' owns its prepared runtime and cannot enter the shared composer registry"},
        {"qwen3-asr", "unknown builtin prepared runtime architecture 'qwen3-asr'"},
    };
    for (const auto& r : refused) {
        auto acquired = registry::acquire_builtin_prepared_runtime(cache, r.architecture, *pack.source);
        ASSERT_FALSE(acquired) << r.architecture;
        EXPECT_EQ(acquired.error(), r.text);
    }
}

}  // namespace
}  // namespace vestral::families
