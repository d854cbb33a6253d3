/*
 * Checks how much decoder state a transcription call needs before a decoder is built. Audio length
 * gives encoder frames, frames and prompt length give the token budget, and these size the
 * self-attention and cross-attention caches. A plan holds two figures per state, one for the exact
 * call and one for the largest call its session declares. The tests follow that path from sample
 * counts, through positions and bytes, to a plan made from pack metadata alone, and pin the error
 * text of each stage that can refuse.
 */
#include <gtest/gtest.h>

#include "models/cohere/decoder_state_plan.h"
#include "models/cohere/switches.h"
#include "pack_fixture.h"
#include "test_support.h"

namespace vestral::models::cohere {
namespace {

using vestral::testing::ScopedEnv;

// Nine pieces that also give a nine-token prompt: the end-of-text piece is not part of it and the
// English piece appears twice. There is no German piece, which the language refusal below relies
// on.
CohereTokenizer plan_tokenizer() {
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.model"] = {std::string("llama")};
    m.values["tokenizer.ggml.tokens"] = {std::vector<std::string>{"<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                                                                  "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"}};
    return *load_cohere_tokenizer(m);
}

// Gives the frame count or the error as text. The rate defaults to the one the topology accepts,
// so a test names it just to have it refused.
std::string frames(std::uint64_t samples, std::uint32_t rate = 16000) {
    auto f = cohere_encoder_frame_count(testing::kTinyHparams, samples, rate);
    return f ? std::to_string(*f) : f.error().to_string();
}

TEST(CohereDecoderStatePlan, EncoderFrames) {
    EXPECT_EQ(frames(16000), "13");
    EXPECT_EQ(frames(160), "1");
    // Two different refusals for short audio: 100 samples do produce a mel row, but none is left
    // once the final row is dropped, while 0 samples already fail when the signal is framed.
    EXPECT_EQ(frames(100), "decoder-state topology is unavailable: cohere audio is too short after the final mel-row drop");
    EXPECT_EQ(frames(0), "decoder-state topology is unavailable: cohere STFT shape is invalid: stft framer produced no frames from 0 samples");
    EXPECT_EQ(frames(16000, 8000), "decoder-state topology is unavailable: decoder topology requires 16000 Hz audio, got 8000 Hz");
}

TEST(CohereDecoderStatePlan, TopologyBytes) {
    ScopedEnv unset(kCohereMaxGeneratedTokensOverride, std::nullopt);
    const auto& h = testing::kTinyHparams;  // 2 decoder layers of width 48, context 128
    // Two sequences with a nine-token prompt; the last argument is the hard cap on cross-attention
    // positions, which one second of audio meets exactly with 13 frames.
    auto t = cohere_decoder_state_topology(h, {16000, 16000, 2, 9}, 13);
    ASSERT_TRUE(t) << t.error().to_string();
    // Values per position for one sequence: 2 layers, a key and a value in each, width 48, which
    // makes 192.
    const auto per_position = 2u * 2 * 48;
    EXPECT_EQ((*t)[0].state_id, kCohereSelfKvState);
    // 13 frames would schedule 52 tokens, so the floor of 64 applies and the cache needs 9 + 64 -
    // 1 = 72 positions.
    EXPECT_EQ((*t)[0].positions, 9u + 64 - 1);
    EXPECT_EQ((*t)[0].hard_cap, 128u);
    EXPECT_EQ((*t)[0].bytes.resident, 2u * 2 * 72 * per_position);
    EXPECT_EQ((*t)[0].bytes.host, 0u);
    EXPECT_EQ((*t)[1].positions, 13u);
    // The leading factor is 4 here and 2 for the self cache, so a cross position takes twice the
    // bytes: 4 * 2 * 13 * 192 = 19968, against 2 * 2 * 72 * 192 = 55296 for the self cache.
    EXPECT_EQ((*t)[1].bytes.resident, 4u * 2 * 13 * per_position);
    // One position less than the 13 frames need. The plan is refused instead of being cut down to
    // the cap.
    auto over = cohere_decoder_state_topology(h, {16000, 16000, 1, 9}, 12);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "decoder state 'cohere.decoder.cross_kv' requires 13 positions, exceeding its hard cap 12");
}

TEST(CohereDecoderStatePlan, PlanAndRefusals) {
    ScopedEnv unset(kCohereMaxGeneratedTokensOverride, std::nullopt);
    const auto& h = testing::kTinyHparams;
    const auto tokenizer = plan_tokenizer();
    const registry::DecoderInvocation call{16000, 16000, 1};
    const registry::DecoderInvocationEnvelope session{32000, 16000, 1, 0};
    auto plan = plan_cohere_decoder_state_with(h, tokenizer, {}, call, session);
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_EQ(plan->states.size(), 2u);
    // The first figure of each pair belongs to the call itself, the second to the session
    // envelope. One second needs 72 positions, while the two seconds declared reserve 9 + 100 - 1
    // = 108.
    EXPECT_EQ(plan->states[0].first.positions, 72u);
    EXPECT_EQ(plan->states[0].second.positions, 108u);  // 25 envelope frames give a budget of 100
    // The cross cache is capped by the envelope's 25 frames, not by the 13 of this call.
    EXPECT_EQ(plan->states[1].first.hard_cap, 25u);
    auto same = plan_cohere_decoder_state_with(h, tokenizer, {}, call, {16000, 16000, 1, 0});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->states[0].first.positions, same->states[0].second.positions) << "no allowance: the reserve prompt is the exact one";
    // An allowance reserves up to 64 previous tokens within the context.
    auto with_allowance = plan_cohere_decoder_state_with(h, tokenizer, {}, call, {32000, 16000, 1, 100});
    ASSERT_TRUE(with_allowance);
    EXPECT_EQ(with_allowance->states[0].second.positions, 127u);  // min(73 + 64 budget, context) - 1

    // Three seconds of audio in a session that declared two: the reservation would not cover the
    // call, so it is refused.
    auto outside = plan_cohere_decoder_state_with(h, tokenizer, {}, {48000, 16000, 1}, session);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().to_string(),
              "model family 'cohere-transcribe' decoder-state topology failed: decoder invocation lies outside its declared session envelope");
    auto language = plan_cohere_decoder_state_with(h, tokenizer, {.language = "de"}, call, session);
    ASSERT_FALSE(language);
    EXPECT_EQ(language.error().to_string(),
              "model family 'cohere-transcribe' exact prompt token count is unavailable: cohere decode prompt requested language 'de' but the "
              "tokenizer has no '<|de|>' token");
}

TEST(CohereDecoderStatePlan, FromPackMetadata) {
    ScopedEnv unset(kCohereMaxGeneratedTokensOverride, std::nullopt);
    auto m = testing::tiny_metadata();
    m.values["tokenizer.ggml.model"] = {std::string("llama")};
    m.values["tokenizer.ggml.tokens"] = {plan_tokenizer().id_table};
    const registry::DecoderInvocation call{16000, 16000, 1};
    // The session declares exactly what the call uses, so the plan rests on the metadata and not
    // on any extra reserve.
    const registry::DecoderInvocationEnvelope session{16000, 16000, 1, 0};
    auto plan = plan_cohere_decoder_state_from_pack(m, {}, call, session);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->states[0].first.positions, 72u);
    m.values.erase("tokenizer.ggml.tokens");
    EXPECT_EQ(plan_cohere_decoder_state_from_pack(m, {}, call, session).error().to_string(),
              "model family 'cohere-transcribe' exact prompt token count is unavailable: Native ASR model pack is unsupported: Cohere "
              "Transcribe GGUF tokenizer requires key 'tokenizer.ggml.tokens' as array[string].");
    // The token list is still missing at this point, yet the error names the vocabulary size: the
    // hyperparameters are read before the tokenizer.
    m.values.erase("cohere_transcribe.vocab_size");
    EXPECT_EQ(plan_cohere_decoder_state_from_pack(m, {}, call, session).error().to_string(),
              "model family 'cohere-transcribe' decoder-state metadata is unavailable: cohere-transcribe missing required GGUF metadata "
              "key 'cohere_transcribe.vocab_size'");
}

}  // namespace
}  // namespace vestral::models::cohere
