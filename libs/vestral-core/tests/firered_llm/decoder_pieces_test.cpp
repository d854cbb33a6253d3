// The decoder's pieces around the shared Qwen decoder: the pack tokenizer and its four ids, the
// ChatML prompt around the speech rows, the self-KV plan arithmetic and the host KV writes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "llm_fixture.h"
#include "models/firered_llm/decoder/host_kv.h"
#include "models/firered_llm/decoder/prompt_plan.h"

namespace vestral::models::firered_llm {
namespace {

using ggml_runtime::GgufMetadata;

// Reduces the tokenizer build to a comparable string, so passing and failing cases can share one
// table; the tokenizer itself is discarded.
std::string tokenizer_failure(const GgufMetadata& m) {
    auto t = materialize_firered_llm_tokenizer(m);
    return t ? "passed" : t.error().to_string();
}

// Each case holds a function rather than a value, because some edits erase a key or replace it
// with another type.
TEST(FireRedLlmTokenizer, ModelCaseTokenCeilingAndIdsAreChecked) {
    const std::string prefix = "Native ASR model pack is unsupported: FireRedASR2-LLM ";
    struct Case {
        std::function<void(GgufMetadata&)> change;
        std::string text;
    };
    // The model name is compared without regard to case, so "GPT2" passes, but "gpt-2" is a
    // different name. The list of 1,000,001 tokens also disagrees with the declared 260, and the
    // ceiling is what gets reported, so it is checked before the counts are compared. Token count
    // and vocab_size must be equal: 260 tokens against 261 declared is refused.
    const std::vector<Case> cases = {
        {[](GgufMetadata&) {}, "passed"},
        {[](GgufMetadata& m) { m.values["tokenizer.ggml.model"] = {std::string("GPT2")}; }, "passed"},
        {[](GgufMetadata& m) { m.values["tokenizer.ggml.model"] = {std::string("gpt-2")}; },
         prefix + "GGUF tokenizer key 'tokenizer.ggml.model' must be 'gpt2', got 'gpt-2'."},
        {[](GgufMetadata& m) { m.values.erase("tokenizer.ggml.merges"); }, prefix + "GGUF tokenizer requires key 'tokenizer.ggml.merges' as array[string]."},
        {[](GgufMetadata& m) { m.values["tokenizer.ggml.tokens"] = {std::vector<std::string>(1'000'001, "x")}; },
         prefix + "GGUF tokenizer token count 1000001 exceeds ceiling 1000000."},
        {[](GgufMetadata& m) { m.values["firered_llm.llm.vocab_size"] = {std::uint32_t{261}}; },
         prefix + "GGUF tokenizer token count 260 does not match declared vocab_size 261."},
        {[](GgufMetadata& m) { m.values["firered_llm.llm.speech_token_id"] = {test::kVocab}; },
         prefix + "tokenizer token id 260 is out of range for vocab size 260."},
        {[](GgufMetadata& m) { m.values.erase("firered_llm.llm.endoftext_token_id"); },
         prefix + "GGUF tokenizer is missing required key 'firered_llm.llm.endoftext_token_id'."},
    };
    for (const auto& c : cases) {
        auto m = test::llm_metadata();
        c.change(m);
        EXPECT_EQ(tokenizer_failure(m), c.text);
    }
}

TEST(FireRedLlmPrompt, SpeechRowsSitBetweenTheUserMarkAndTheInstruction) {
    auto tokenizer = materialize_firered_llm_tokenizer(test::llm_metadata());
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
    auto prompt = build_firered_llm_prompt(*tokenizer, 3);
    ASSERT_TRUE(prompt) << prompt.error();
    // "<|im_start|>" "user" "\n", then the speech ids, then 24 instruction bytes and the turn marks.
    EXPECT_EQ(prompt->ids.front(), test::kImStart);
    // The start mark is one token, "user" four and the newline one, since this test vocabulary
    // spells text byte by byte; speech therefore begins at index 6.
    EXPECT_EQ(prompt->speech_start, 6u);
    EXPECT_EQ(prompt->speech_rows, 3u);
    EXPECT_EQ(std::vector<std::uint32_t>(prompt->ids.begin() + 6, prompt->ids.begin() + 9), std::vector<std::uint32_t>(3, test::kSpeech));
    // Eight instruction characters of three UTF-8 bytes make 24. After them come the end mark, a
    // newline, a start mark, the nine bytes of "assistant" and a last newline: 46 ids, 43 of them
    // text.
    EXPECT_EQ(prompt->ids.size(), 6u + 3 + 24 + 1 + 1 + 1 + 9 + 1);
    // Only the user turn is closed. The assistant turn stays open for the decoder to continue, so
    // a second end mark would be wrong here.
    EXPECT_EQ(std::ranges::count(prompt->ids, test::kImEnd), 1);
    auto text = detokenize_firered_llm(*tokenizer, prompt->ids);
    ASSERT_TRUE(text);
    // Turn marks and speech placeholders leave nothing in the detokenized text.
    EXPECT_EQ(*text, "user\n请转写音频为文字\nassistant\n");
    auto empty = build_firered_llm_prompt(*tokenizer, 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "firered-llm decode prompt requires at least one audio frame");
}

TEST(FireRedLlmPlan, SpeechRowsPositionsAndTheBudgetCap) {
    // One second gives 25 encoder frames, and at rate 2 the odd frame is dropped, leaving 12 rows.
    EXPECT_EQ(firered_llm_speech_rows(16000, 2), 12u);
    EXPECT_EQ(firered_llm_speech_rows(640000, 2), 500u);
    // Below seven fbank frames the shared encoder has no output: refused, not planned.
    EXPECT_EQ(firered_llm_speech_rows(1360, 2), 1u);
    // The first fbank frame takes 400 samples and each further one 160, so seven frames need 400 +
    // 6 x 160 = 1360. The values tried have no frame (0 and 399), one frame (400) and six frames
    // (1359).
    for (std::uint64_t samples : {0u, 399u, 400u, 1359u}) {
        auto rows = firered_llm_speech_rows(samples, 2);
        ASSERT_FALSE(rows) << samples;
        EXPECT_EQ(rows.error().to_string(),
                  fmt::format("decoder-state topology is unavailable: firered-llm audio too short: {} samples, at least 1360 needed", samples));
    }
    // A zero downsample rate has to come back as an error, since an integer division by zero would
    // be undefined behaviour.
    auto unsplit = firered_llm_speech_rows(16000, 0);
    ASSERT_FALSE(unsplit);
    EXPECT_EQ(unsplit.error().to_string(), "decoder-state capacity arithmetic attempted division by zero");

    const FireRedLlmAdapterConfig adapter{2, 32};
    auto decoder = *read_firered_llm_decoder_config(test::llm_metadata());
    // The cap fits 12 speech rows, 40 text tokens and 512 generated ones exactly, so one more text
    // token must be refused.
    decoder.max_positions = 12 + 40 + 512;
    // The decoder config is captured by reference, so the later change to max_positions reaches
    // this lambda.
    auto topology = [&](std::uint32_t rate, std::uint64_t samples, std::uint64_t text) {
        return firered_llm_state_topology(rate, samples, 1, text, adapter, decoder, ggml_runtime::KvElementType::F32);
    };
    auto planned = topology(16000, 16000, 40);
    ASSERT_TRUE(planned) << planned.error().to_string();
    // The plan holds 511 generated positions, not 512, because the last generated token is never
    // fed back and needs no KV row. The cap check still counts the full 512, as the refusal at 41
    // text tokens shows: 53 + 512 = 565 against 564.
    EXPECT_EQ(planned->positions, 12u + 40 + 511);
    EXPECT_EQ(planned->hard_cap, decoder.max_positions);
    EXPECT_EQ(topology(16000, 16000, 41).error().to_string(),
              "decoder state 'firered-llm.decoder.self_kv' semantic context requires prompt 53 + generation 512 = 565 positions, exceeding model cap 564");
    EXPECT_EQ(topology(48000, 16000, 40).error().to_string(), "decoder topology requires 16000 Hz audio, got 48000 Hz");
    // At 640000 samples there are 500 speech rows, far over the old cap of 564 once text and
    // budget are added. Raising the cap leaves the sample limit as the only one in play; it is
    // inclusive.
    decoder.max_positions = 1 << 20;
    EXPECT_TRUE(topology(16000, 640000, 40));
    EXPECT_EQ(topology(16000, 640001, 40).error().to_string(), "decoder invocation contains 640001 samples, exceeding the family limit 640000");
}

TEST(FireRedLlmPlan, TheRegistryPlanSizesDemandAndEnvelopeFromThePack) {
    const auto m = test::llm_metadata();
    auto plan = plan_firered_llm_decoder_state(m, {16000, 16000, 1}, {32000, 16000, 1, 0}, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_EQ(plan->states.size(), 1u);
    // One second: 25 encoder frames, 6 speech rows at rate 4; the prompt has 43 text tokens here.
    auto prompt = build_firered_llm_prompt(*materialize_firered_llm_tokenizer(m), 1);
    ASSERT_TRUE(prompt);
    // The prompt was built with one speech row, so subtracting 1 leaves its 43 text tokens: 6 + 43
    // + 511 = 560. The first entry follows the request; the second follows the two-second session
    // with 12 rows, giving 566.
    EXPECT_EQ(plan->states[0].first.positions, 6 + prompt->ids.size() - 1 + 511);
    EXPECT_EQ(plan->states[0].second.positions, 12 + prompt->ids.size() - 1 + 511);
    // Both 48000 figures go past the session's 32000 and 16000, and the refusal names the envelope
    // rather than the sample rate.
    auto outside = plan_firered_llm_decoder_state(m, {48000, 48000, 1}, {32000, 16000, 1, 0}, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().to_string(),
              "model family 'firered-llm' decoder-state topology failed: decoder invocation lies outside its declared session envelope");
}

TEST(FireRedLlmHostKv, RowsAreWrittenPositionByPositionAcrossLayers) {
    constexpr std::uint64_t kHeads = 1, kHeadDim = 2, kWidth = kHeads * kHeadDim;
    auto cache = qwen_decoder::build_qwen_host_kv_cache(2, 8, kHeads, kHeadDim, ggml_runtime::KvElementType::F32, false);
    ASSERT_TRUE(cache) << cache.error();
    std::vector<FireRedLlmLayerKvRows> layers(2);
    for (std::size_t l = 0; l < 2; ++l) {
        // Three rows of two floats per layer: layer 1 has keys 100 to 105, and values are negated,
        // so a swapped layer or a key stored as a value would show.
        for (int i = 0; i < 3 * int(kWidth); ++i) {
            layers[l].first.push_back(float(100 * l + i));
            layers[l].second.push_back(float(-100.0 * double(l) - i));
        }
    }
    // Zero rows succeed even though no layers are passed for a two-layer cache, and nothing is
    // marked as written.
    EXPECT_TRUE(append_firered_llm_host_kv_rows(0, 0, {}, kWidth, *cache));
    EXPECT_EQ((*cache)[0].written_positions, 0u);
    // The last value row one short: every earlier row of both layers is written first.
    layers[1].second.pop_back();
    auto short_row = append_firered_llm_host_kv_rows(2, 3, layers, kWidth, *cache);
    ASSERT_FALSE(short_row);
    EXPECT_EQ(short_row.error().to_string(), "firered-llm decoder KV cache write failed: V row out of bounds");
    // Writing starts at position 2, so three rows end at 5 for layer 0, while layer 1 stops at 4
    // after two. The field marks the end of the written range, not a row count, and a failed
    // append is not rolled back: a caller must not treat the cache as unchanged.
    EXPECT_EQ((*cache)[0].written_positions, 5u);
    EXPECT_EQ((*cache)[1].written_positions, 4u);
    auto view = qwen_decoder::qwen_host_kv_layer_storage((*cache)[1]);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->f32_keys[3 * kHeadDim], 102.0f);  // layer 1, row 1 at position 3
    // With rows to write, the number of layers must equal the cache's; one layer for two is
    // refused.
    EXPECT_EQ(append_firered_llm_host_kv_rows(0, 1, std::span(layers).first(1), kWidth, *cache).error().to_string(),
              "firered-llm decoder KV cache write failed: layer-KV count mismatch");
}

}  // namespace
}  // namespace vestral::models::firered_llm
