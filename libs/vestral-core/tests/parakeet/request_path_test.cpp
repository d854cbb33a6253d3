// One Parakeet-CTC request on a prepared runtime of the seeded pack: samples to text and words,
// with the pack's own blank, and the failures that end a request.
#include <cmath>

#include "models/fastconformer/encoder_graph.h"
#include "models/parakeet_ctc/request_path.h"
#include "parakeet_fixture.h"

namespace vestral::models::parakeet_ctc {
namespace {

using namespace parakeet::test;

// Best path over the logits: argmax per frame, repeats merged, the blank dropped.
std::vector<std::uint32_t> best_path(const std::vector<float>& logits, std::size_t width, std::uint32_t blank) {
    std::vector<std::uint32_t> ids;
    // Starting from the blank lets a token in the very first frame count as new.
    std::uint32_t previous = blank;
    for (std::size_t f = 0; f * width < logits.size(); ++f) {
        std::uint32_t best = 0;
        // The strict comparison keeps the lowest id on a tie.
        for (std::uint32_t v = 1; v < width; ++v)
            if (logits[f * width + v] > logits[f * width + best]) best = v;
        if (best != blank && best != previous) ids.push_back(best);
        // The blank is remembered too, which is what separates real repeats: the frames 5 5 32 5
        // with blank 32 give 5 5, while 5 5 5 gives a single 5.
        previous = best;
    }
    return ids;
}

TEST(ParakeetCtcRequest, SamplesBecomeTheBestPathTextWithProportionalWords) {
    testing::TempDir dir;
    write_encoder_pack(dir / "ctc.vstr", encoder_goldens("encoder_ctc.bin"), ctc_metadata(), [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "ctc.vstr");
    ASSERT_TRUE(source);
    auto runtime = prepare_ctc_runtime(*source, false);
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(runtime->config.blank_token_id, kVocab - 1);

    const std::vector<float> samples = tone(24000);
    // The expected text is computed step by step with the runtime's own frontend, encoder and
    // tokenizer. A mismatch below therefore points at how the request joins or decodes these
    // stages, not at the model's numbers.
    auto mel = parakeet::parakeet_ctc_logmel(runtime->frontend, samples);
    ASSERT_TRUE(mel);
    auto logits = fastconformer::compute_fastconformer_encoder(*runtime->encoder, {mel->values, mel->n_frames, mel->n_mels});
    ASSERT_TRUE(logits);
    const auto ids = best_path(logits->values, kVocab, kVocab - 1);
    // Without this check, an input that yields no tokens would let the text comparison pass on two
    // empty strings.
    ASSERT_FALSE(ids.empty()) << "the seeded pack emits tokens for this input";
    const std::string expected = parakeet::parakeet_token_text(runtime->tokenizer, ids).value();

    auto result = run_parakeet_ctc_request(*runtime, samples, std::nullopt, true, {});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text, expected);
    ASSERT_FALSE(result->words.empty());
    // The words, joined by single spaces, must give back the whole text, so no word may be lost,
    // doubled or split. The bound of 1.5 seconds is the length of the 24000 samples.
    std::string joined;
    for (const auto& w : result->words) {
        joined += (joined.empty() ? "" : " ") + w.word;
        EXPECT_LE(w.start, w.end);
        EXPECT_LE(w.end, 1.5f) << "words end within the audio";
    }
    EXPECT_EQ(joined, expected);
    // With the word flag off, the text must stay the same and the word list must be empty.
    auto plain = run_parakeet_ctc_request(*runtime, samples, std::nullopt, false, {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->text, expected);
    EXPECT_TRUE(plain->words.empty());

    auto too_short = run_parakeet_ctc_request(*runtime, {}, std::nullopt, false, {});
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().message, "parakeet-ctc frontend: audio too short (0 samples) for one STFT frame");
    // The fixture's pieces cover only "a" to "p", so "zzz" cannot be built from them and the
    // request fails. "ab" below can be, and succeeds.
    const std::optional<std::vector<decoding::BiasPhrase>> unencodable = std::vector<decoding::BiasPhrase>{{"zzz", 2.0f}};
    auto biased = run_parakeet_ctc_request(*runtime, samples, unencodable, false, {});
    ASSERT_FALSE(biased);
    const std::string refused = biased.error().message;
    EXPECT_NE(refused.find("parakeet-ctc tokenizer cannot encode phrase-bias word"), std::string::npos) << refused;
    const std::optional<std::vector<decoding::BiasPhrase>> encodable = std::vector<decoding::BiasPhrase>{{"ab", 2.0f}};
    EXPECT_TRUE(run_parakeet_ctc_request(*runtime, samples, encodable, false, {}));
}

}  // namespace
}  // namespace vestral::models::parakeet_ctc
