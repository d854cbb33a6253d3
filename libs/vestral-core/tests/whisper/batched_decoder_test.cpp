// Sequences of one persistent decoder decoded together against each decoded alone on a decoder
// of its own, and the one-token graphs kept across steps, on the imported fixture pack.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/env.h"
#include "compute_fixture.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

// One encoder output is 1500 x 192 = 288000 floats, stored row after row.
constexpr std::uint64_t kFrames = 1500, kWidth = 192;

// A smooth, deterministic stand-in for an encoder output; `phase` tells the sequences apart.
std::vector<float> encoder_hidden(float phase) {
    std::vector<float> out(kFrames * kWidth);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The modulus 997 is not a multiple of the width 192, so the wave does not restart at each
        // row, and the last term shifts it a little further per row. Values stay within 0.5 of
        // zero, and equal phases give equal outputs.
        out[i] = 0.5f * std::sin(phase + 0.37f * static_cast<float>(i % 997) + 0.01f * static_cast<float>(i / kWidth));
    }
    return out;
}

// Greedy choice. On a tie max_element returns the first maximum, so the lowest token id wins. The
// logits must not be empty.
std::uint32_t pick(std::span<const float> logits) {
    return static_cast<std::uint32_t>(std::ranges::max_element(logits) - logits.begin());
}

// Compares two rows of logits by their largest difference relative to the largest magnitude in
// `want`: with a peak of 20 the allowance is 0.02. The greedy token must also agree, since a small
// numeric error can still change the text. A size mismatch ends this helper but not the test that
// called it.
void expect_close(std::span<const float> got, std::span<const float> want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    float diff = 0, scale = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        diff = std::max(diff, std::fabs(got[i] - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    EXPECT_LE(diff, 1e-3f * scale) << where;
    EXPECT_EQ(pick(got), pick(want)) << where;
}

TEST(WhisperBatchedDecoder, PrefillAndStepsOfFiveSequencesEqualFiveSingleRuns) {
    // Five: more rows than the few-row products of a lone stream.
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    // S is the number of sequences in the batch, and kSteps the one-token steps taken after the
    // prompt.
    constexpr std::uint64_t S = 5, kSteps = 4;
    WhisperPersistentDecoder batch = build_decoder(runtime, S);
    std::vector<WhisperPersistentDecoder> alone;
    std::vector<std::vector<float>> alone_logits;
    // Each sequence its own language token: every one must get its own prompt.
    std::vector<std::vector<std::uint32_t>> prompts(S, kEnglishPrompt);
    for (std::uint64_t s = 0; s < S; ++s) {
        // Gives the language tokens 50259, 50262, 50265, 50268 and 50271.
        prompts[s][1] = static_cast<std::uint32_t>(50259 + 3 * s);
        const auto hidden = encoder_hidden(0.9f * static_cast<float>(s));
        // The cross cache is filled per sequence, before any token is decoded. The phases differ
        // by 0.9, so a batch that read another sequence's audio would give other logits than the
        // lone decoder.
        ASSERT_TRUE(batch.populate_cross_cache(hidden, s));
        alone.push_back(build_decoder(runtime));
        ASSERT_TRUE(alone.back().populate_cross_cache(hidden));
        // The prompt runs on the lone decoder from position 0, and its logits are the reference
        // for this sequence's row of the prefill.
        auto first = alone.back().step(prompts[s], 0);
        ASSERT_TRUE(first) << first.error().to_string();
        alone_logits.push_back(std::move(first->logits));
    }
    auto prefill = batch.batched_prefill(prompts);
    ASSERT_TRUE(prefill) << prefill.error().to_string();
    // The rows lie back to back, sequence s starting at s * kMultilingualVocab.
    ASSERT_EQ(prefill->size(), S * kMultilingualVocab);
    EXPECT_FALSE(batch.holds_batched_graph());
    std::vector<float> rows = std::move(*prefill);
    // Each round compares the rows in hand with the lone decoders' logits, then advances both
    // sides by one token.
    for (std::uint64_t step = 0; step < kSteps; ++step) {
        std::vector<std::uint32_t> tokens;
        for (std::uint64_t s = 0; s < S; ++s) {
            const auto row = std::span<const float>(rows).subspan(s * kMultilingualVocab, kMultilingualVocab);
            expect_close(row, alone_logits[s], "step " + std::to_string(step) + " sequence " + std::to_string(s));
            // Both sides are fed the token chosen by the lone run. If the batch followed its own
            // choice, one early difference would give it another text, and the later comparisons
            // would say nothing.
            tokens.push_back(pick(alone_logits[s]));
        }
        // The prompt fills rows 0 to K - 1, so with K = 4 the first step writes row 4 and must see
        // 5 rows, its own included. Hence the total is the position plus one.
        const std::uint64_t position = kEnglishPrompt.size() + step;
        const std::vector<std::uint64_t> positions(S, position), totals(S, position + 1);
        auto stepped = batch.batched_step(tokens, positions, totals);
        ASSERT_TRUE(stepped) << stepped.error().to_string();
        // The first step builds the graph that the prefill did not leave behind, and later steps
        // find it held.
        EXPECT_TRUE(batch.holds_batched_graph());
        rows = std::move(*stepped);
        for (std::uint64_t s = 0; s < S; ++s) {
            auto single = alone[s].reusable_step(tokens[s], position);
            ASSERT_TRUE(single) << single.error().to_string();
            alone_logits[s] = std::move(single->logits);
        }
    }
    // A new prompt drops the kept step graph; a prefill of some sequences' logits leaves the others zero.
    auto all = batch.batched_prefill(prompts);
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_FALSE(batch.holds_batched_graph());
    // Given out of order on purpose: a row stays at its sequence's own index in the result, not at
    // its place in this list.
    const std::vector<std::uint64_t> wanted{3, 1};
    auto some = batch.batched_prefill(prompts, wanted);
    ASSERT_TRUE(some) << some.error().to_string();
    // The result keeps room for all S rows even though two were asked for, so callers index it the
    // same way in both cases.
    ASSERT_EQ(some->size(), all->size());
    for (std::uint64_t s = 0; s < S; ++s) {
        const auto row = std::span<const float>(*some).subspan(s * kMultilingualVocab, kMultilingualVocab);
        if (std::ranges::find(wanted, s) == wanted.end()) {
            EXPECT_TRUE(std::ranges::all_of(row, [](float v) { return v == 0.0f; })) << "sequence " << s;
        } else {
            expect_close(row, std::span<const float>(*all).subspan(s * kMultilingualVocab, kMultilingualVocab), "wanted sequence " + std::to_string(s));
        }
    }
}

TEST(WhisperBatchedDecoder, SequencesAtTheirOwnPositionsSeeOnlyTheirOwnRows) {
    // After the prompt, sequence 0 writes one more token while sequence 1 rewrites its last prompt
    // row: sequence 1 must then give its prompt logits again, sequence 0 the next ones alone.
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperPersistentDecoder batch = build_decoder(runtime, 2);
    WhisperPersistentDecoder alone = build_decoder(runtime);
    const auto hidden = encoder_hidden(0.0f);
    ASSERT_TRUE(batch.populate_cross_cache(hidden, 0));
    ASSERT_TRUE(batch.populate_cross_cache(hidden, 1));
    ASSERT_TRUE(alone.populate_cross_cache(hidden));
    auto prompt_logits = alone.step(kEnglishPrompt, 0);
    ASSERT_TRUE(prompt_logits);
    const std::uint32_t next = pick(prompt_logits->logits);
    auto next_logits = alone.reusable_step(next, kEnglishPrompt.size());
    ASSERT_TRUE(next_logits);
    // Both sequences start from the same prompt and the same audio, so any difference after the
    // next step comes from their positions and totals.
    ASSERT_TRUE(batch.batched_prefill(std::vector(2, kEnglishPrompt)));
    const std::uint64_t K = kEnglishPrompt.size();
    // With K = 4, sequence 0 writes row 4 and sees 5 rows, while sequence 1 writes row 3 again and
    // sees 4. Writing the same token to the same row changes nothing, so sequence 1 must repeat
    // its prompt logits. A mask or position shared across the batch would break one of the two.
    auto rows = batch.batched_step(std::vector<std::uint32_t>{next, kEnglishPrompt.back()}, std::vector<std::uint64_t>{K, K - 1},
                                   std::vector<std::uint64_t>{K + 1, K});
    ASSERT_TRUE(rows) << rows.error().to_string();
    expect_close(std::span<const float>(*rows).first(kMultilingualVocab), next_logits->logits, "sequence 0");
    expect_close(std::span<const float>(*rows).last(kMultilingualVocab), prompt_logits->logits, "sequence 1");
}

TEST(WhisperBatchedDecoder, OneTokenStepsOfADecodeRunOnOneGraph) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperPersistentDecoder single = build_decoder(runtime);
    WhisperPersistentDecoder pair = build_decoder(runtime, 2);
    const auto hidden = encoder_hidden(0.0f);
    ASSERT_TRUE(single.populate_cross_cache(hidden));
    ASSERT_TRUE(pair.populate_cross_cache(hidden, 0));
    ASSERT_TRUE(pair.populate_cross_cache(hidden, 1));
    // The lone prompt runs before tracing is switched on, so its trace is not among the captured
    // lines.
    ASSERT_TRUE(single.step(kEnglishPrompt, 0));
    set_env_overlay("VESTRAL_WHISPER_GGML_TRACE", "1");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pair.batched_prefill(std::vector(2, kEnglishPrompt)));
    // Three steps, at positions 4, 5 and 6, on each decoder. Moving on to a new position must not
    // need a new graph.
    for (std::uint64_t position = kEnglishPrompt.size(); position < kEnglishPrompt.size() + 3; ++position) {
        ASSERT_TRUE(single.reusable_step(kEnglishPrompt.back(), position));
        const std::vector<std::uint64_t> positions(2, position), totals(2, position + 1);
        ASSERT_TRUE(pair.batched_step(std::vector<std::uint32_t>(2, kEnglishPrompt.back()), positions, totals));
    }
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // The overlay outlasts the test body, so it is cleared to keep later tests from tracing.
    set_env_overlay("VESTRAL_WHISPER_GGML_TRACE", std::nullopt);
    // One build for three steps. The prompt pass of each decoder is not counted here.
    EXPECT_EQ(single.token_graph_builds(), 1u);
    EXPECT_EQ(pair.token_graph_builds(), 1u);
    // The prompt counts its K tokens, not S x K; each upload count and size is of 2 sequences over 448 rows.
    for (const char* step : {"token_label=decoder_batched_prefill token_count=4 upload_count=4 upload_bytes=7264 ",
                             "token_label=decoder_reuse_batch token_count=2 upload_count=4 upload_bytes=1816 ",
                             "token_label=decoder_reuse_token token_count=1 upload_count=4 upload_bytes=908 "}) {
        // The sizes scale with the tokens fed: 908 bytes for one token of one sequence, 2 x 908 =
        // 1816 for a step of two, and 2 x 4 x 908 = 7264 for the prefill. The space that ends each
        // pattern stops 908 from matching the start of a longer number.
        EXPECT_NE(lines.find(fmt::format("stage=decoder_graph event=detail status=ok {}", step)), std::string::npos) << step << "\n" << lines;
    }
}

TEST(WhisperBatchedDecoder, RefusesWhatTheBatchedGraphsCannotRun) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperPersistentDecoder single = build_decoder(runtime);
    WhisperPersistentDecoder pair = build_decoder(runtime, 2);
    // One token more than the 448 positions of the decoder.
    const std::vector<std::uint32_t> too_long(449, 50258);
    // Valid ids run from 0 to kMultilingualVocab - 1, so the vocabulary size itself is the first
    // id refused.
    const std::vector<std::uint32_t> out_of_vocabulary{50258, static_cast<std::uint32_t>(kMultilingualVocab)};
    const std::string per_sequence = "whisper batched prefill takes one prompt per sequence, all of one length, for 2 sequences";
    // The decoder is a pointer so that the lone decoder and the pair share one loop. The last
    // field is left empty except in the final case, which asks for sequence 2 of a pair numbered 0
    // and 1.
    const struct {
        WhisperPersistentDecoder* decoder;
        std::vector<std::vector<std::uint32_t>> prompts;
        std::string error;
        std::vector<std::uint64_t> logit_sequences = {};
    } cases[] = {
        {&single, {kEnglishPrompt}, "whisper batched prefill requires at least two sequences"},
        // The token check comes before the sequence count.
        {&single, {out_of_vocabulary}, "decoder_batched_prefill_token contains out-of-vocabulary token id"},
        {&pair, {out_of_vocabulary, out_of_vocabulary}, "decoder_batched_prefill_token contains out-of-vocabulary token id"},
        {&pair, {too_long, too_long}, "decoder_batched_prefill_token length 449 exceeds planned token_count 448"},
        {&pair, {kEnglishPrompt}, per_sequence},
        {&pair, {kEnglishPrompt, {50258, 50259, 50359}}, per_sequence},
        {&pair, {kEnglishPrompt, kEnglishPrompt}, "whisper batched prefill sequence 2 exceeds n_seq 2", {2}},
    };
    for (const auto& c : cases) {
        auto out = c.decoder->batched_prefill(c.prompts, c.logit_sequences);
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error().kind, WhisperDecoderGraphError::Kind::InputInvalid);
        EXPECT_EQ(out.error().message, c.error);
    }
    // Each step case breaks one rule, with every earlier rule kept.
    const std::uint32_t vocab = kMultilingualVocab;
    // Rows are numbered 0 to 447, so position 448 is refused while a total of 448 would pass. A
    // sequence must see the row it writes: position 4 with total 4 shows only rows 0 to 3, and
    // needs 5.
    const struct {
        std::vector<std::uint32_t> tokens;
        std::vector<std::uint64_t> positions, totals;
        std::string error;
    } steps[] = {
        {{1}, {4}, {5}, "whisper batched reusable decode graph requires at least two sequences"},
        {{1, 1}, {4}, {5, 5}, "whisper batched decode shape mismatch: tokens=2 positions=1 totals=2"},
        {{1, 1}, {4, 4}, {5}, "whisper batched decode shape mismatch: tokens=2 positions=2 totals=1"},
        {{1, 1, 1}, {4, 4, 4}, {5, 5, 5}, "whisper batched self-KV cache n_seq mismatch: cache=2 batch=3"},
        {{1, 1}, {4, 448}, {5, 449}, "whisper batched positions must be < 448"},
        {{1, 1}, {2, 4}, {3, 0}, "whisper batched total token count must be in 1..=448"},
        {{1, 1}, {2, 4}, {3, 449}, "whisper batched total token count must be in 1..=448"},
        {{1, 1}, {4, 4}, {5, 4}, "whisper batched positions must be visible in the fixed KV mask"},
        {{1, vocab}, {4, 4}, {5, 5}, "whisper batched token ids contain out-of-vocabulary token"},
    };
    for (const auto& c : steps) {
        // All the step cases run on the pair, even the one with a single token, so it is the size
        // of the call that is refused there and not the decoder.
        auto step = pair.batched_step(c.tokens, c.positions, c.totals);
        ASSERT_FALSE(step) << c.error;
        EXPECT_EQ(step.error().kind, WhisperDecoderGraphError::Kind::InputInvalid);
        EXPECT_EQ(step.error().message, c.error);
    }
    // The sequences of a batched decoder step only together.
    for (const auto& lone : {pair.step(kEnglishPrompt, 0), pair.reusable_step(1386, 4)}) {
        // The prompt and the token would suit a decoder of one sequence; the refusal comes from
        // the decoder holding two.
        ASSERT_FALSE(lone);
        EXPECT_EQ(lone.error().kind, WhisperDecoderGraphError::Kind::InputInvalid);
        EXPECT_EQ(lone.error().message, "decoder of 2 sequences steps them only together");
    }
    // Calls build directly to pass a sequence count of 0 as the last argument. It is refused at
    // build time, before there is any decoder to use.
    auto none = WhisperPersistentDecoder::build(runtime.binding.decoder, DecoderMaterializationSeam(runtime.decoder),
                                                runtime.metadata.encoder_context_length,
                                                whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu), {}, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, WhisperDecoderGraphError::Kind::InputInvalid);
    EXPECT_EQ(none.error().message, "whisper decoder persistent cache n_seq must be positive");
}

}  // namespace
}  // namespace vestral::models::whisper
