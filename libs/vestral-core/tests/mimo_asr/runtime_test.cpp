// The prepared runtime and the request job on the chain pack, which says "hi" whatever it hears:
// the job's own plan agrees with the pipeline's frame counts at 16 and 24 kHz, and the span and
// length refusals carry their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>

#include "models/mimo_asr/executor/decoder_state_plan.h"
#include "models/mimo_asr/executor/executor.h"
#include "ggml_runtime/runner_options.h"
#include "pack_fixture.h"
#include "simulated_gpu.h"

namespace vestral::models::mimo_asr::test {
namespace {

std::vector<float> tone(std::uint64_t samples, std::uint32_t rate) {
    std::vector<float> out(samples);
    for (std::uint64_t i = 0; i < samples; ++i) out[i] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * static_cast<float>(i) / static_cast<float>(rate));
    return out;
}

// The chain pack written once per model rate.
const ggml_runtime::RuntimeSource& chain_source(std::uint32_t model_rate) {
    static testing::TempDir dir;
    static std::map<std::uint32_t, ggml_runtime::RuntimeSource> sources;
    if (auto found = sources.find(model_rate); found != sources.end()) return found->second;
    auto metadata = tiny_metadata();
    metadata["mimo.mel.sample_rate"] = PackMetadataValue{model_rate};
    const auto path = write_pack(dir.path() / fmt::format("chain-{}.gguf", model_rate), metadata, chain_tensors());
    return sources.emplace(model_rate, *ggml_runtime::open_runtime_source(path)).first->second;
}

// The chain pack at the model rate 16 kHz, or 24 kHz (its audio resampled from 16 kHz).
std::unique_ptr<MimoPreparedRuntime> built_chain(std::uint32_t model_rate, bool device_resident = false) {
    const auto& source = chain_source(model_rate);
    auto quote = quote_mimo_prepared_runtime(source, device_resident);
    EXPECT_TRUE(quote) << quote.error().to_string();
    if (quote) {
        EXPECT_GE(quote->peak, quote->retained);
    }
    auto built = build_mimo_prepared_runtime(source, device_resident);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(built->runtime) : nullptr;
}

MimoPreparedRuntime& chain_runtime(std::uint32_t model_rate = 16000) {
    static std::map<std::uint32_t, std::unique_ptr<MimoPreparedRuntime>> runtimes;
    auto& slot = runtimes[model_rate];
    if (!slot) slot = built_chain(model_rate);
    return *slot;
}

using MimoChain = MimoPack;

TEST_F(MimoChain, SaysHiAtEitherRateWithTheJobsOwnPlan) {
    // 1 s, 30 s and one sample more than a 4096-sample block; 24 and 44.1 kHz input on the 16 kHz
    // pack resample in sub-chunks that do not fill a 4096-sample block.
    struct Case {
        std::uint64_t samples;
        std::uint32_t rate, model_rate;
    };
    for (auto [samples, rate, model_rate] : {Case{16000, 16000, 16000}, {480000, 16000, 16000}, {16000, 16000, 24000}, {480000, 16000, 24000},
                                             {16385, 16000, 24000}, {24000, 24000, 16000}, {720000, 24000, 16000}, {44100, 44100, 16000}}) {
        SCOPED_TRACE(fmt::format("{} samples at {} Hz on the {} Hz pack", samples, rate, model_rate));
        MimoPreparedRuntime& rt = chain_runtime(model_rate);
        auto planned = mimo_planned_positions(rt, samples, rate);
        ASSERT_TRUE(planned) << planned.error().to_string();
        auto out = run_mimo_asr_job(rt, tone(samples, rate), rate, *planned, {});
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(clean_mimo_transcript_text(out->text), "hi");
        EXPECT_EQ(out->tokens, (std::vector<std::uint32_t>{'h', 'i'}));
        EXPECT_EQ(out->stop, (registry::DecodeStop{2, false}));
    }
}

TEST_F(MimoChain, RefusesASpanTheJobDoesNotMeasureAndAudioTooShortForOneGroup) {
    MimoPreparedRuntime& rt = chain_runtime();
    auto planned = mimo_planned_positions(rt, 16000, 16000);
    ASSERT_TRUE(planned);
    auto wrong = run_mimo_asr_job(rt, tone(16000, 16000), 16000, *planned + 1, {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), fmt::format("mimo-asr decoder-state capacity contract failed: causal decoder runtime measured {} KV positions, but the planner "
                                                     "proved {}", *planned, *planned + 1));
    // 480 samples: 4 STFT frames, 2 after the stem, one token frame, fewer than a group of 4.
    auto short_audio = run_mimo_asr_job(rt, tone(480, 16000), 16000, 600, {});
    ASSERT_FALSE(short_audio);
    EXPECT_EQ(short_audio.error().to_string(), "mimo-asr RVQ encode failed: audio too short: 1 RVQ frames produced, need at least 4");
    auto unplanned = mimo_planned_positions(rt, 480, 16000);
    ASSERT_FALSE(unplanned);
    EXPECT_NE(unplanned.error().to_string().find("mimo-asr audio is too short to produce one input-local group"), std::string::npos);
    auto too_long = mimo_planned_positions(rt, 480001, 16000);
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().to_string().find("480001"), std::string::npos) << too_long.error().to_string();
    auto zero_rate = run_mimo_asr_job(rt, tone(16000, 16000), 0, *planned, {});
    ASSERT_FALSE(zero_rate);
    EXPECT_EQ(zero_rate.error().to_string(), "mimo-asr mel frontend failed: failed to resample 0Hz -> 16000Hz");
}

// A model context one position short of the prompt and its 512 tokens refuses in the plan and in
// the job with one text.
TEST_F(MimoChain, AContextShortOfThePromptAndItsBudgetRefusesInPlanAndJob) {
    MimoPreparedRuntime& rt = chain_runtime();
    auto planned = mimo_planned_positions(rt, 16000, 16000);
    ASSERT_TRUE(planned);
    const std::uint64_t cap = std::exchange(rt.llm.context_length, *planned);
    auto unplanned = mimo_planned_positions(rt, 16000, 16000);
    auto refused = run_mimo_asr_job(rt, tone(16000, 16000), 16000, *planned, {});
    rt.llm.context_length = cap;
    const std::string text = fmt::format("decoder state 'mimo-asr.decoder.self_kv' semantic context requires prompt {} + generation 512 = {} positions, "
                                         "exceeding model cap {}", *planned - 511, *planned + 1, *planned);
    ASSERT_FALSE(unplanned);
    EXPECT_EQ(unplanned.error().to_string(), "mimo-asr decoder-state capacity contract failed: " + text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "mimo-asr runtime metadata contract failed: " + text);
}

TEST(MimoQuote, PeakIsTheLargestPrefixPlusComponentAndRetainedTheSum) {
    const MimoComponentQuote parts[] = {{10, 10}, {5, 0}, {100, 20}};
    auto combined = combine_mimo_component_quotes(parts);
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->peak, 110u);
    EXPECT_EQ(combined->retained, 30u);
    const MimoComponentQuote bad[] = {{10, 10}, {4, 5}};
    auto refused = combine_mimo_component_quotes(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "mimo-asr prepared-runtime runtime ownership failed: mimo component retained bytes 5 exceed peak 4");
}

// On a simulated GPU the audio tokenizer quantises, the input-local runner gathers the speech
// embeddings and the decoder the prompt's token rows itself, so no host tables are kept; a CPU-only scope keeps the tokenizer's build on
// the host, codebooks included, and the runtime then quantises on the host.
TEST_F(MimoChain, SaysHiOnASimulatedGpuWithTheTablesOnTheDevice) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    const auto rt = built_chain(16000, true);
    ASSERT_NE(rt, nullptr);
    EXPECT_TRUE(rt->audio_tokenizer->codebooks.has_value());
    EXPECT_FALSE(rt->codebooks.has_value());
    EXPECT_FALSE(rt->speech_tables.has_value());
    EXPECT_EQ(rt->input_local->device_tables.size(), rt->local.channels);
    EXPECT_NE(rt->backbone->decoder.device_token_embedding, nullptr) << "the prompt's ids are gathered inside the prefill graph";
    auto planned = mimo_planned_positions(*rt, 16000, 16000);
    ASSERT_TRUE(planned) << planned.error().to_string();
    auto out = run_mimo_asr_job(*rt, tone(16000, 16000), 16000, *planned, {});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->tokens, (std::vector<std::uint32_t>{'h', 'i'}));

    const auto previous = ggml_runtime::swap_native_execution_mode(ggml_runtime::NativeExecutionMode::CpuOnly);
    const auto host_kept = built_chain(16000, true);
    ggml_runtime::swap_native_execution_mode(previous);
    ASSERT_NE(host_kept, nullptr);
    EXPECT_FALSE(host_kept->audio_tokenizer->codebooks.has_value());
    EXPECT_TRUE(host_kept->codebooks.has_value());
    auto host_out = run_mimo_asr_job(*host_kept, tone(16000, 16000), 16000, *planned, {});
    ASSERT_TRUE(host_out) << host_out.error().to_string();
    EXPECT_EQ(host_out->tokens, (std::vector<std::uint32_t>{'h', 'i'}));
}

TEST(MimoQuote, OverflowingSumsRefuseWithTheirLabels) {
    const std::uint64_t counts[] = {1, 2, UINT64_MAX - 2};
    EXPECT_EQ(*sum_mimo_measured_retained_bytes(std::span(counts, 2)), 3u);
    EXPECT_EQ(sum_mimo_measured_retained_bytes(counts).error().to_string(),
              "mimo-asr prepared-runtime runtime ownership failed: mimo prepared measured retained bytes overflowed");
    MimoAudioTokenizerConfig tok;
    tok.codebook_sizes = {16, 4294967294u};
    EXPECT_EQ(mimo_speech_vocabulary_sizes(tok), (std::vector<std::uint32_t>{17, 4294967295u}));
    tok.codebook_sizes.push_back(4294967295u);
    EXPECT_FALSE(mimo_speech_vocabulary_sizes(tok).has_value());
}

}  // namespace
}  // namespace vestral::models::mimo_asr::test
