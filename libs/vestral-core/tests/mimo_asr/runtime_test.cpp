// The prepared runtime and the request job on the chain pack, which says "hi" whatever it hears:
// the job's own plan agrees with the pipeline's frame counts at 16 and 24 kHz, and the span and
// length refusals carry their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "models/mimo_asr/executor/decoder_state_plan.h"
#include "models/mimo_asr/executor/executor.h"
#include "pack_fixture.h"

namespace vestral::models::mimo_asr::test {
namespace {

std::vector<float> tone(std::uint64_t samples, std::uint32_t rate) {
    std::vector<float> out(samples);
    for (std::uint64_t i = 0; i < samples; ++i) out[i] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * static_cast<float>(i) / static_cast<float>(rate));
    return out;
}

// The chain pack at the model rate 16 kHz, or 24 kHz (its audio resampled from 16 kHz).
std::unique_ptr<MimoPreparedRuntime> built_chain(std::uint32_t model_rate) {
    static testing::TempDir dir;
    static std::map<std::uint32_t, ggml_runtime::RuntimeSource> sources;
    auto metadata = tiny_metadata();
    metadata["mimo.mel.sample_rate"] = PackMetadataValue{model_rate};
    const auto path = write_pack(dir.path() / fmt::format("chain-{}.gguf", model_rate), metadata, chain_tensors());
    const auto& source = sources.emplace(model_rate, *ggml_runtime::open_runtime_source(path)).first->second;
    auto quote = quote_mimo_prepared_runtime(source, false);
    EXPECT_TRUE(quote) << quote.error().to_string();
    if (quote) EXPECT_GE(quote->peak, quote->retained);
    auto built = build_mimo_prepared_runtime(source, false);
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

}  // namespace
}  // namespace vestral::models::mimo_asr::test
