// The session protocol's refusals, weight binding, and the host cache's bytes against its quote.
#include <gtest/gtest.h>

#include "decoder_fixture.h"
#include "models/granite_speech/decoder/session_graphs.h"

namespace vestral::models::granite_speech::test {
namespace {

std::string wrapped(std::size_t step, const std::string& shape) {
    return "granite-speech audio decoder step " + std::to_string(step) + ": granite-speech decoder shape error: " + shape;
}

TEST(GraniteHostKvCache, TablesAreZeroedAndMeasureTheirCapacity) {
    constexpr std::uint64_t V = kGraniteHostKvSlotBytes;
    struct Case {
        std::uint64_t layers, span, kv_heads, head_dim, bytes;
    };
    for (const Case& c : {Case{2, 3, 2, 4, 4 * V + 384}, Case{0, 3, 2, 4, 0}, Case{2, 0, 2, 4, 4 * V}}) {
        auto cache = allocate_granite_host_kv_layers(c.layers, c.span, c.kv_heads, c.head_dim);
        ASSERT_TRUE(cache) << cache.error();
        ASSERT_EQ(cache->k.size(), c.layers);
        ASSERT_EQ(cache->v.size(), c.layers);
        for (const auto& layer : cache->v) EXPECT_EQ(layer, std::vector<float>(c.span * c.kv_heads * c.head_dim, 0.0f));
        EXPECT_EQ(granite_host_kv_capacity(*cache), c.bytes);
    }
    EXPECT_EQ(allocate_granite_host_kv_layers(2, 3, std::uint64_t{1} << 40, std::uint64_t{1} << 40).error(), "granite host KV row width overflowed");
    EXPECT_EQ(allocate_granite_host_kv_layers(2, std::uint64_t{1} << 40, 1 << 20, 1 << 4).error(), "granite host KV layer length overflowed");
    EXPECT_TRUE(allocate_granite_host_kv_layers(1, std::uint64_t{1} << 60, 1, 2).error().starts_with("granite host KV layer allocation failed: "));
}

TEST(GraniteDecodeSession, HostCacheRetainsWhatWasQuotedAndResetReleasesIt) {
    auto s = tiny_session(WeightType::F32);
    ASSERT_TRUE(s);
    auto step = adaptor(*s, WeightType::F32);
    ASSERT_TRUE(step.step(as_ids(kPrompt), {}, 0));
    ASSERT_TRUE(s->host_kv);
    const GraniteDecoderConfig c = tiny_config();
    const std::uint64_t quoted = 2 * c.num_hidden_layers * (kGraniteHostKvSlotBytes + 4 * span_of(kPrompt.size()) * c.num_key_value_heads * c.head_dim);
    EXPECT_EQ(granite_host_kv_capacity(s->host_kv->state), quoted);
    EXPECT_EQ(s->host_kv->admission.admitted_retained, quoted);
    reset_granite_decode_session(*s);
    EXPECT_FALSE(s->host_kv);
    EXPECT_FALSE(s->prefilled);
    EXPECT_EQ(s->position, 0u);
    EXPECT_EQ(run_granite_host_kv_decode_step(*s, std::vector<float>(c.hidden_size)).error().to_string(),
              "granite-speech decoder shape error: granite CPU decode path has no admitted host KV owner");
}

// The host graphs refuse a cache that does not fit them, in their own order: the step checks the
// cache before its graph, the prefill only after its graph is built and its inputs uploaded. A step
// without history is refused; a prefill into longer layer vectors changes only their first n rows.
TEST(GraniteHostGraphs, RefuseACacheThatDoesNotFitInTheirOrder) {
    const GraniteDecoderConfig c = tiny_config();
    const std::uint64_t row = c.num_key_value_heads * c.head_dim, n = 2, span = 4;
    const std::vector<float> rows(weights().audio.begin(), weights().audio.begin() + n * c.hidden_size);
    auto s = tiny_session(WeightType::F32);
    ASSERT_TRUE(s);
    auto step = adaptor(*s, WeightType::F32);
    ASSERT_TRUE(step.step(as_ids(kPrompt), {}, 0));
    const std::uint64_t p = s->position;
    const std::string shape = "granite-speech decoder shape error: ";
    const std::string layer_count = shape + "granite admitted host KV layer count does not match decoder";
    struct Case {
        const char* name;
        void (*edit)(GraniteHostKvCache&, std::uint64_t needed);
        bool unfilled_config;
        std::string prefill, step;  // what each graph's failure begins with
    };
    const Case cases[] = {
        {"V table one layer short", [](GraniteHostKvCache& kv, std::uint64_t) { kv.v.pop_back(); }, false, layer_count, layer_count},
        {"last K layer one value short", [](GraniteHostKvCache& kv, std::uint64_t needed) { kv.k.back().resize(needed - 1); }, false,
         shape + "granite admitted host KV storage is smaller than prefill", shape + "granite admitted host KV storage is smaller than decode step"},
        {"V table one layer short, weights the config does not fill", [](GraniteHostKvCache& kv, std::uint64_t) { kv.v.pop_back(); }, true,
         "granite-speech decoder GGML backend failed at gate_proj_reshape: ", layer_count},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.unfilled_config) s->config.intermediate_size += 1;
        auto cache = allocate_granite_host_kv_layers(c.num_hidden_layers, span, c.num_key_value_heads, c.head_dim);
        ASSERT_TRUE(cache);
        k.edit(*cache, n * row);
        auto prefill = granite_session_prefill(*s, rows, n, *cache);
        ASSERT_FALSE(prefill);
        EXPECT_TRUE(prefill.error().to_string().starts_with(k.prefill)) << prefill.error().to_string();
        const GraniteHostKvCache kept = s->host_kv->state;
        k.edit(s->host_kv->state, (p + 1) * row);
        auto stepped = run_granite_host_kv_decode_step(*s, std::vector<float>(rows.begin(), rows.begin() + c.hidden_size));
        ASSERT_FALSE(stepped);
        EXPECT_TRUE(stepped.error().to_string().starts_with(k.step)) << stepped.error().to_string();
        EXPECT_EQ(s->position, p);
        s->host_kv->state = kept;
        s->config = c;
    }
    // A step has a history to attend over: none is refused at its first history input.
    s->position = 0;
    auto first = run_granite_host_kv_decode_step(*s, std::vector<float>(rows.begin(), rows.begin() + c.hidden_size));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().to_string().starts_with("granite-speech decoder GGML backend failed at session_step_k_hist_alloc: ")) << first.error().to_string();
    s->position = p;
    auto cache = allocate_granite_host_kv_layers(c.num_hidden_layers, span, c.num_key_value_heads, c.head_dim);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(granite_session_prefill(*s, rows, n, *cache));
    for (const auto* table : {&cache->k, &cache->v}) {
        for (const std::vector<float>& layer : *table) {
            EXPECT_TRUE(std::ranges::any_of(layer.begin(), layer.begin() + n * row, [](float x) { return x != 0.0f; }));
            EXPECT_TRUE(std::ranges::all_of(layer.begin() + n * row, layer.end(), [](float x) { return x == 0.0f; }));
        }
    }
}

// Each row: what the adaptor is given and the message of the call that must fail.
TEST(GraniteDecodeSession, ProtocolRefusals) {
    const std::uint64_t n = kPrompt.size();
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device" : "host");
        auto s = tiny_session(WeightType::F32, device);
        ASSERT_TRUE(s);
        auto prompt = as_ids(kPrompt);
        {
            auto step = adaptor(*s, WeightType::F32);
            auto changed = prompt;
            changed[0] = 6;
            EXPECT_EQ(step.step(changed, {}, 0).error(), "granite-speech initial prompt tokens changed before prefill");
            ASSERT_TRUE(step.step(prompt, {}, 0));
            const std::string order = "granite-speech decoder step 1 out of incremental order: cached 7 positions, ";
            EXPECT_EQ(step.step(prompt, {}, 1).error(), order + "0 generated tokens, prompt 7");
            const std::uint32_t two[] = {1, 2};
            EXPECT_EQ(step.step(prompt, two, 1).error(), order + "2 generated tokens, prompt 7");
            auto second = adaptor(*s, WeightType::F32);
            EXPECT_EQ(second.step(prompt, {}, 0).error(), wrapped(0, "granite decode session already prefilled"));
            reset_granite_decode_session(*s);
        }
        {
            // A span of exactly the prompt prefills; the first step is then beyond it.
            GraniteAudioDecoderStep step(*s, tiny_pack(WeightType::F32).host_embedding, kPrompt, {weights().audio.begin(), weights().audio.begin() + 96}, n, n);
            ASSERT_TRUE(step.step(prompt, {}, 0));
            const std::uint32_t one[] = {1};
            EXPECT_EQ(step.step(prompt, one, 1).error(), wrapped(1, "granite decode position 7 exceeds logical KV span 7"));
            reset_granite_decode_session(*s);
        }
    }
}

TEST(GraniteDecodeSession, DevicePromptRefusals) {
    const std::uint64_t n = kPrompt.size(), d = tiny_config().hidden_size;
    const std::vector<float> audio(weights().audio.begin(), weights().audio.begin() + 3 * d);
    const std::vector<std::int32_t> text_only = {5, 17, 42};
    auto with_id = [](std::int32_t id) { return std::vector<std::int32_t>{5, id, GRANITE_AUDIO_TOKEN_ID, GRANITE_AUDIO_TOKEN_ID, GRANITE_AUDIO_TOKEN_ID}; };
    struct Case {
        const char* name;
        std::vector<std::int32_t> prompt;
        std::vector<float> audio;
        std::uint64_t span;
        const char* message;
    };
    const Case cases[] = {
        {"prompt longer than the span", kPrompt, audio, n - 1, "granite device prompt token span is invalid"},
        {"empty prompt", {}, {}, 4, "granite device prompt token span is invalid"},
        {"partial audio row", kPrompt, {audio.begin(), audio.end() - 1}, n, "granite device prompt audio row width mismatch"},
        {"audio rows without placeholders", text_only, audio, n, "granite device prompt audio positions are invalid"},
        {"id equal to the vocabulary", with_id(100353), audio, n, "granite device prompt token id exceeds vocabulary"},
        {"negative id", with_id(-1), audio, n, "granite device prompt token id exceeds vocabulary"},
    };
    auto s = tiny_session(WeightType::F32, true);
    ASSERT_TRUE(s);
    for (const Case& c : cases) {
        GraniteAudioDecoderStep step(*s, tiny_pack(WeightType::F32).host_embedding, c.prompt, c.audio, c.span, c.span);
        EXPECT_EQ(step.step(as_ids(c.prompt), {}, 0).error(), wrapped(0, c.message)) << c.name;
        EXPECT_FALSE(s->prefilled) << c.name;
    }
    // Without placeholders nothing is spliced; an arena smaller than the span stops at its end.
    GraniteAudioDecoderStep step(*s, tiny_pack(WeightType::F32).host_embedding, text_only, {}, 10, 3);
    ASSERT_TRUE(step.step(as_ids(text_only), {}, 0));
    const std::uint32_t one[] = {1};
    EXPECT_EQ(step.step(as_ids(text_only), one, 1).error(), wrapped(1, "granite decode position 3 exceeds resident KV span 3"));
    EXPECT_EQ(s->reuse_builds, 0u) << "the position is checked before the graph is built";
}

// The rotary n_ctx_orig is the capacity: 2^31 is refused before any graph is opened, and the graph
// of the capacity below it stays cached.
TEST(GraniteDecodeSession, ACapacityPastI32IsRefusedAtTheReuseRotaryParameters) {
    auto s = tiny_session(WeightType::F32, true);
    ASSERT_TRUE(s);
    auto step = adaptor(*s, WeightType::F32);
    ASSERT_TRUE(step.step(as_ids(kPrompt), {}, 0));
    const std::uint32_t first[] = {5};
    ASSERT_TRUE(step.step(as_ids(kPrompt), first, 1));
    ASSERT_EQ(s->reuse_builds, 1u);
    const std::uint64_t capacity = s->resident_capacity;
    s->resident_capacity = std::uint64_t{1} << 31;  // no arena that large is made; only the key differs
    auto out = run_granite_reusable_decode_step(*s, 5);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().subject, "reuse_rope_params");
    EXPECT_NE(out.error().detail.find("ggml_rope_ext n_ctx_orig exceeds ggml int boundary"), std::string::npos) << out.error().detail;
    EXPECT_EQ(s->reuse_builds, 1u);
    ASSERT_TRUE(s->reuse);
    EXPECT_EQ(s->reuse->shape.positions, capacity);
}

// The prepared runtime's quote counts one nine-handle record (72 bytes) per decoder layer.
TEST(GraniteSessionRunner, HandleQuoteCountsOneRecordPerLayer) {
    EXPECT_EQ(quote_granite_decoder_handles(2), 2 * 72u);
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max() / 72;
    EXPECT_EQ(quote_granite_decoder_handles(largest), largest * 72);
    EXPECT_EQ(quote_granite_decoder_handles(largest + 1).error(), "granite loaded decoder handle quote overflowed");
}

TEST(GraniteSessionRunner, BindingRefusals) {
    testing::TempDir dir;
    const GraniteDecoderConfig c = tiny_config();
    struct Case {
        const char* name;
        std::string skip;
        std::optional<GraniteEmbeddingDescriptor> embedding;
        bool device_decode;
        std::string message;
    };
    const Case cases[] = {
        {"missing layer tensor", "language_model.model.layers.1.input_layernorm.weight", std::nullopt, false,
         "granite-speech decoder missing weight tensor 'language_model.model.layers.1.input_layernorm.weight'"},
        {"tied head", "language_model.lm_head.weight", std::nullopt, false, "granite-speech decoder missing weight tensor 'language_model.lm_head.weight'"},
        {"transposed embedding", "", GraniteEmbeddingDescriptor{kEmbeddingName, c.vocab_size, c.hidden_size}, true,
         "granite-speech decoder shape error: granite device token embedding is 100353x32, expected 32x100353"},
        {"absent embedding", "", GraniteEmbeddingDescriptor{"token_embd.weight", c.hidden_size, c.vocab_size}, true,
         "granite-speech decoder missing weight tensor 'token_embd.weight'"},
        {"device decode without embedding", "", std::nullopt, true,
         "granite-speech decoder shape error: reusable Granite decode requires a canonical token-major embedding tensor"},
    };
    for (const Case& k : cases) {
        const auto path = k.skip.empty() ? tiny_pack(WeightType::F32).path : write_pack(dir / (k.skip + ".gguf"), WeightType::F32, k.skip);
        auto source = ggml_runtime::open_runtime_source(path);
        ASSERT_TRUE(source);
        auto s = init_granite_session_runner(c, *source, k.embedding, ggml_runtime::GraphBackendKind::Cpu, false, k.device_decode);
        ASSERT_FALSE(s) << k.name;
        EXPECT_EQ(s.error().to_string(), k.message) << k.name;
    }
}

}  // namespace
}  // namespace vestral::models::granite_speech::test
