// The prompt, the prefill and 16 teacher-forced steps of the seeded pack's Qwen3 decoder against
// the torch reference, and the chain pack's greedy text.
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "ggml_runtime/job_cancel.h"
#include "models/funasr_nano/decoder/greedy_decode.h"
#include "models/funasr_nano/decoder/state_plan.h"
#include "models/funasr_nano/import/runtime_contract.h"
#include "models/qwen_decoder/family_loader.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::funasr_nano {
namespace {

using test::FunasrNanoCheckpoint;

// Loads what a decode needs from one pack, in the order the parts depend on each other: metadata
// first, then the tokenizer, the runtime and the embedding. A failed load is recorded with EXPECT,
// which does not stop the test, and leaves its optional empty, so a test asserts ready(), or the
// one member it uses, before dereferencing.
struct Decoder {
    explicit Decoder(const std::filesystem::path& path) : pack(path) {
        auto llm = read_funasr_nano_llm_metadata(pack.metadata);
        EXPECT_TRUE(llm);
        auto tok = load_funasr_nano_pack_tokenizer(pack.metadata);
        EXPECT_TRUE(tok);
        // Both results are dereferenced below, so the constructor stops here if either is missing
        // and ready() then returns false.
        if (!llm || !tok) return;
        tokenizer.emplace(std::move(*tok));
        auto rt = qwen_decoder::load_qwen_llm_decoder_runtime(*pack.source, llm->decoder_geometry(), qwen_decoder::kFunAsrNanoDecoderBinding, {});
        EXPECT_TRUE(rt) << (rt ? "" : rt.error().to_string());
        if (rt) runtime.emplace(std::move(*rt));
        auto reader = ggml_runtime::open_gguf_tensor_reader(*pack.source);
        EXPECT_TRUE(reader);
        auto e = decoding::map_token_embedding(*reader, "token_embd.weight", llm->d_model, llm->vocab_size);
        EXPECT_TRUE(e);
        if (e) embedding.emplace(std::move(*e));
    }
    bool ready() const { return runtime && embedding && tokenizer; }
    // Declared first so that it is built before the members loaded from it and destroyed after
    // them.
    test::OpenedPack pack;
    std::optional<FunasrNanoPackTokenizer> tokenizer;
    std::optional<qwen_decoder::QwenDecoderRuntime> runtime;
    std::optional<decoding::MappedTokenEmbedding> embedding;
};

// Copies `count` rows starting at row `first`. dims[0] is the row width, so with width 32,
// rows_of(t, 1, 2) takes values 32 to 95. The caller keeps first + count within the tensor's rows.
std::vector<float> rows_of(const nn::test::GoldenTensor& t, std::uint64_t first, std::uint64_t count) {
    const auto width = static_cast<std::uint64_t>(t.dims[0]);
    return {t.values.begin() + static_cast<std::ptrdiff_t>(first * width), t.values.begin() + static_cast<std::ptrdiff_t>((first + count) * width)};
}

TEST_F(FunasrNanoCheckpoint, PromptHoldsThePlaceholdersBetweenPrefixAndSuffix) {
    Decoder d(test::imported_pack());
    ASSERT_TRUE(d.tokenizer);
    const auto& ref = test::reference();
    auto prompt = build_funasr_nano_prompt_tokens(*d.tokenizer, 2);
    ASSERT_TRUE(prompt) << prompt.error().to_string();
    EXPECT_EQ(prompt->audio_start, static_cast<std::uint64_t>(ref["audio_start"].values[0]));
    // Fatal on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(prompt->ids.size(), ref["prompt"].values.size());
    for (std::size_t i = 0; i < prompt->ids.size(); ++i) EXPECT_EQ(prompt->ids[i], static_cast<std::uint32_t>(ref["prompt"].values[i])) << i;
    EXPECT_EQ(build_funasr_nano_prompt_tokens(*d.tokenizer, 0).error().to_string(), "funasr-nano decode prompt requires at least one audio frame");
    // Pairs of frames and expected tokens, each the frames divided by 8 and rounded up: 8 gives 1,
    // 9 gives 2, and 667 / 8 = 83.4 gives 84.
    const std::pair<std::uint64_t, std::uint64_t> counts[] = {{1, 1}, {8, 1}, {9, 2}, {10, 2}, {50, 7}, {100, 13}, {667, 84}, {1000, 125}};
    for (auto [frames, tokens] : counts) EXPECT_EQ(funasr_nano_audio_token_count(frames), tokens) << frames;
}

TEST(FunasrNanoStatePlan, PositionsOfPromptAudioRowsAndBudget) {
    FunasrNanoLlmMetadata llm;
    // The cap leaves room for 40 prompt positions, one audio row and 512 generated tokens, 553 in
    // all, so a second audio row no longer fits.
    llm.n_layers = 2, llm.n_kv_heads = 2, llm.head_dim = 8, llm.max_positions = 40 + 1 + 512;
    // Returns the planned positions or the error as text, so one helper serves both outcomes. It
    // captures llm by reference, so later changes to the geometry and the cap apply to its next
    // call.
    auto text = [&](std::uint64_t samples, std::uint32_t rate) {
        auto plan = plan_funasr_nano_prompt_positions(llm, 40, {}, samples, rate, 1);
        return plan ? std::to_string(plan->positions) : plan.error().to_string();
    };
    // Keys and values of 2 layers, 2 heads of 8 per position: f32 on the host, f16 or q8_0 resident.
    const std::uint64_t per_position = 2 * 2 * 2 * 8;
    // The last argument multiplies the bytes: 3 * 552 positions * 64 values is 105984 values, at 4
    // bytes each on the host and 2 resident.
    auto f32_f16 = plan_funasr_nano_prompt_positions(llm, 40, {}, 400, 16000, 3);
    ASSERT_TRUE(f32_f16);
    EXPECT_EQ(f32_f16->bytes.host, 3 * 552 * per_position * 4);
    EXPECT_EQ(f32_f16->bytes.resident, 3 * 552 * per_position * 2);
    llm.head_dim = 32;  // one q8_0 block of 32 values takes 34 bytes
    // Each head's 32 values fill exactly one block, so a position takes 2 * 2 * 2 blocks of 34
    // bytes, and 552 positions take 150144 bytes.
    auto q8 = plan_funasr_nano_prompt_positions(llm, 40, {registry::KvElementType::Q8_0, registry::KvElementType::Q8_0}, 400, 16000, 1);
    ASSERT_TRUE(q8);
    EXPECT_EQ(q8->bytes.host, 552 * 2 * 2 * 2 * 34);
    EXPECT_EQ(q8->bytes.resident, q8->bytes.host);
    llm.head_dim = 8;
    // 400 samples, 25 ms at 16 kHz, is the shortest audio that gives a row; one sample less gives
    // none, and the plan below then fails.
    EXPECT_EQ(funasr_nano_planned_audio_rows(399), 0u);
    EXPECT_EQ(funasr_nano_planned_audio_rows(400), 1u);
    EXPECT_EQ(funasr_nano_planned_audio_rows(640000), 84u);
    EXPECT_NE(text(399, 16000).find("funasr-nano audio is too short to produce one fbank frame"), std::string::npos);
    EXPECT_EQ(text(400, 16000), "552");  // P + 512 equals the cap: P + 511 positions
    EXPECT_NE(text(8080, 16000).find("semantic context requires prompt 42 + generation 512 = 554 positions, exceeding model cap 553"), std::string::npos)
        << text(8080, 16000);  // 9 LFR rows give 2 audio rows
    EXPECT_NE(text(400, 8000).find("16000"), std::string::npos);
    // With the old cap, 40 + 84 + 512 = 636 positions would be refused too. Raising it lets 640000
    // samples pass and leaves the sample limit as the reason 640001 fails.
    llm.max_positions = 1 << 20;
    EXPECT_EQ(text(640000, 16000), std::to_string(40 + 84 + 511));
    EXPECT_NE(text(640001, 16000).find("640000"), std::string::npos);
}

TEST_F(FunasrNanoCheckpoint, PrefillAndTeacherForcedStepsMatchTheReference) {
    Decoder d(test::imported_pack());
    ASSERT_TRUE(d.ready());
    const auto& ref = test::reference();
    FunasrNanoDecodeJob job;
    job.prompt = *build_funasr_nano_prompt_tokens(*d.tokenizer, 2);
    // Two rows, one for each placeholder the prompt was built with.
    job.audio_rows = rows_of(ref["adp_out"], 0, 2);
    // The prefill already gives the logits for the first generated token, so a full budget needs
    // one position fewer than prompt plus budget.
    job.planned_positions = job.prompt.ids.size() + kFunasrNanoGenerationBudget - 1;
    const auto& g = d.runtime->geometry;
    auto cache = qwen_decoder::allocate_qwen_host_kv_cache("test", g.n_layers, job.planned_positions, g.n_kv_heads, g.head_dim,
                                                           d.runtime->host_kv_element_type, false);
    ASSERT_TRUE(cache) << cache.error();
    // Copied before the job is moved into the step decoder, since each step below still passes the
    // prompt ids.
    const std::vector<std::uint32_t> prompt_ids = job.prompt.ids;
    FunasrNanoStepDecoder step(*d.runtime, *d.embedding, std::move(cache->cache), std::move(job));
    // Step 0 with an empty history is the prefill over the whole prompt.
    auto first = step.run_decoder_step({prompt_ids, {}, 0});
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_LT(test::relative_error(first->logits, ref["prefill_logits"].values), test::kF16Tolerance);
    std::vector<std::uint32_t> forced;
    for (float v : ref["forced"].values) forced.push_back(static_cast<std::uint32_t>(v));
    for (std::size_t k = 0; k < forced.size(); ++k) {
        // The history holds the reference's tokens up to k, whatever the logits favoured, so a
        // wrong prediction cannot change later inputs. At k = 0 it has one token and the step
        // number is 1; the two grow together.
        auto next = step.run_decoder_step({prompt_ids, std::span(forced).first(k + 1), k + 1});
        ASSERT_TRUE(next) << next.error().to_string();
        EXPECT_LT(test::relative_error(next->logits, rows_of(ref["forced_logits"], k, 1)), test::kF16Tolerance) << "step " << k;
    }
    // After the prefill a step needs a generated token to feed, so an empty history at a nonzero
    // step is an error.
    auto empty = step.run_decoder_step({prompt_ids, {}, 17});
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().to_string().find("funasr-nano generated token history is unexpectedly empty"), std::string::npos);
}

TEST_F(FunasrNanoCheckpoint, ChainPackSaysHiWhateverTheAudio) {
    Decoder d(test::imported_pack("chain"));
    ASSERT_TRUE(d.ready());
    FunasrNanoDecodeJob job;
    job.prompt = *build_funasr_nano_prompt_tokens(*d.tokenizer, 3);
    // Three rows of 32 equal values for the three placeholders, unrelated to any reference audio.
    job.audio_rows.assign(3 * 32, 0.7f);
    job.planned_positions = job.prompt.ids.size() + kFunasrNanoGenerationBudget - 1;
    auto decoded = decode_funasr_nano_request(*d.runtime, *d.embedding, *d.tokenizer, std::move(job), ggml_runtime::new_job_cancel_token());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->text, "hi");
    // The byte symbols' ids are the byte values here, 104 and 105, and no end token appears in the
    // result.
    EXPECT_EQ(decoded->tokens, (std::vector<std::uint32_t>{'h', 'i'}));
}

}  // namespace
}  // namespace vestral::models::funasr_nano
