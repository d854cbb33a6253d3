// A whole utterance through the prepared runtime against the float64 reference of its road
// (appended silence, log-mel rows, chunk windows, encoder, greedy search across chunks), and the
// audio it refuses.
#include <limits>

#include "checkpoint_fixture.h"
#include "json/reader.h"
#include "json/value.h"
#include "models/xasr_zipformer/runtime/utterance.h"

namespace vestral::models::xasr_zipformer {
namespace {

class Utterance : public test::TorchFolder, public ::testing::WithParamInterface<const char*> {
protected:
    static XasrZipformerPreparedRuntime built(const std::string& pack_storage) {
        auto source = ggml_runtime::open_runtime_source(test::imported_pack(pack_storage));
        EXPECT_TRUE(source);
        auto opened = quote_xasr_pack(*source);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        EXPECT_GT(opened->retained_bytes, 4u * 128 * 24);
        auto runtime = build_xasr_prepared_runtime(*opened, *source, ggml_runtime::GraphBackendKind::Cpu);
        EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error());
        return std::move(*runtime);
    }
};

TEST_P(Utterance, TokensAndTextMatchTheReference) {
    const std::string storage = GetParam();
    const double tolerance = storage == "q8_0" ? 3e-2 : 2e-3;
    XasrZipformerPreparedRuntime runtime = built(storage == "f16" ? "f32" : storage);
    const auto& ref = test::reference();
    auto decoded = decode_xasr_utterance(runtime, ref["utt.samples"].values);
    ASSERT_TRUE(decoded) << decoded.error();
    auto transcript = transcribe_xasr_utterance(runtime, ref["utt.samples"].values, true);
    ASSERT_TRUE(transcript) << transcript.error();
    const std::string at = "utt." + storage + ".";
    const auto &selections = ref[at + "selections"].values, &margins = ref[at + "margins"].values, &scales = ref[at + "scales"].values;
    std::size_t sure = 0, k = 0;
    for (; k < margins.size() && margins[k] > 2 * tolerance * scales[k]; ++k) sure += selections[k] != 0;
    const auto& tokens = ref[at + "tokens"].values;
    const auto& frames = ref[at + "frames"].values;
    EXPECT_GT(sure, storage == "q8_0" ? 30u : 50u);
    const XasrEmissions& e = decoded->emissions;
    ASSERT_GE(e.tokens.size(), sure);
    for (std::size_t i = 0; i < sure; ++i) {
        ASSERT_EQ(float(e.tokens[i]), tokens[i]) << i;
        ASSERT_EQ(float(e.frames[i]), frames[i]) << i;
    }
    std::vector<std::uint32_t> expected(tokens.begin(), tokens.end());
    if (k == margins.size()) {
        EXPECT_EQ(e.tokens, expected);
        EXPECT_EQ(transcript->text, xasr_tokens_to_text(runtime.tokens, expected).value());
    }
    if (storage == "f16") {
        auto texts = json::parse(testing::read_bytes(test::checkpoint_folder() / "transcripts.json"));
        ASSERT_TRUE(texts);
        EXPECT_EQ(transcript->text, *texts->find("clip.wav")->as_string());
    }
    EXPECT_FALSE(transcript->words.empty());
    for (const auto& w : transcript->words) EXPECT_LE(w.end, ref["utt.samples"].values.size() / 16000.0f);
}

INSTANTIATE_TEST_SUITE_P(Storages, Utterance, ::testing::Values("f16", "q8_0"));

TEST_F(Utterance, RefusesAudioWithoutFiniteSamplesAndStopsWhenCanceled) {
    XasrZipformerPreparedRuntime runtime = built("q8_0");
    const std::vector<float> nan{0.1f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(transcribe_xasr_utterance(runtime, {}, false).error(), "xasr frontend requires finite 16 kHz mono f32 audio");
    EXPECT_EQ(transcribe_xasr_utterance(runtime, nan, false).error(), "xasr frontend requires finite 16 kHz mono f32 audio");
    const std::vector<float> quiet(8000, 0.01f);
    EXPECT_EQ(transcribe_xasr_utterance(runtime, quiet, false, [] { return true; }).error(), "xasr-zipformer decode canceled at encoder frame 0");
    auto again = transcribe_xasr_utterance(runtime, quiet, false);
    EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
