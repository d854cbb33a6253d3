// Language detection on a seeded random multilingual checkpoint with the full 51,866-token
// vocabulary (100 language tokens), against an independent NumPy recompute of the logits after
// the start-of-transcript token; and on the trained fixture's clips, the language rows alone
// against the whole vocabulary's projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "compute_fixture.h"
#include "ggml-ext.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

std::vector<float> read_floats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

TEST(WhisperLanguage, DetectsTheReferenceLanguageOnTheFullMultilingualVocabulary) {
    vestral::testing::TempDir dir;
    const std::string command = std::string("/usr/bin/python3 ") + VESTRAL_TEST_SOURCE_DIR + "/language_reference.py '" +
                                tiny_whisper_dir().string() + "' '" + dir.path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto runtime = import_runtime(dir / "checkpoint", dir / "multilingual.vstr");
    ASSERT_TRUE(runtime);
    ASSERT_EQ(runtime->metadata.vocab_size, 51'866u);
    const std::vector<float> encoded = read_floats(dir / "encoder.bin");
    const std::vector<float> reference = read_floats(dir / "logits.bin");
    std::string expected;
    std::getline(std::ifstream(dir / "language.txt"), expected);

    WhisperPersistentDecoder decoder = build_decoder(*runtime);
    ASSERT_TRUE(decoder.populate_cross_cache(encoded));
    const std::uint32_t sot = runtime->tokenizer.sot_id.value();
    auto step = decoder.step(std::span(&sot, 1), 0);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_LE(relative_error(step->logits, reference), 1e-3);
    EXPECT_EQ(detect_whisper_language(decoder, runtime->tokenizer), expected);

    // A request naming no language is decoded in the detected one and reports it.
    WhisperEncoderOutput encoder{encoded, kWhisperEncoderGraphId, 1, runtime->metadata.encoder_context_length,
                                 runtime->metadata.encoder_embedding_length};
    auto transcript = run_whisper_unified_runtime(WhisperTracer{}, *runtime, decoder, encoder, WhisperRequestOptions{});
    ASSERT_TRUE(transcript) << transcript.error().to_string();
    EXPECT_EQ(transcript->language, expected);
}

// The 99 language rows of the fixture's vocabulary, from <|en|> on, are all the detection computes, and
// they score as the whole vocabulary's projection scores them, bit for bit (so their softmax and pick
// agree too), after every 30 s window of every fixture clip, on every kernel set this CPU runs.
TEST(WhisperLanguage, TheLanguageRowsAloneScoreAsTheWholeVocabulary) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const WhisperTokenizer& tokenizer = runtime.tokenizer;
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    std::vector<std::pair<std::string, std::vector<float>>> encoded;
    for (const Expected& e : transcripts()) {
        const audio::AudioBuffer clip = read_wav(tiny_whisper_dir() / "samples" / e.file);
        for (const Window& w : e.windows) {
            WhisperRequestOptions options;
            options.language = "en";
            auto run = run_request(runtime, window_of(clip, w.start_seconds), session, decoder, options);
            ASSERT_TRUE(run.transcript) << e.file << ": " << run.transcript.error().to_string();
            encoded.emplace_back(fmt::format("{}@{}", e.file, w.start_seconds), std::move(run.encoder.values));
        }
    }
    ASSERT_EQ(encoded.size(), 7u);
    const std::uint64_t first = whisper_token_id(tokenizer, "<|en|>").value();
    const std::uint32_t sot = tokenizer.sot_id.value();
    const std::string start = ggml_cpu_kernel_set();
    std::vector<std::string> ran;
    for (const char* set : {"generic", "avx2-novnni", "avx2", "avx512-novnni", "avx512"}) {
        if (!ggml_cpu_set_kernel_set(set)) continue;  // not on this CPU
        ran.push_back(ggml_cpu_kernel_set());
        for (const auto& [name, values] : encoded) {
            SCOPED_TRACE(fmt::format("{} on {}", name, set));
            ASSERT_TRUE(decoder.populate_cross_cache(values));
            auto whole = decoder.step(std::span(&sot, 1), 0);
            ASSERT_TRUE(whole) << whole.error().to_string();
            auto rows = whisper_language_logits(decoder, tokenizer);
            ASSERT_TRUE(rows);
            EXPECT_EQ(rows->first_id, first);
            ASSERT_EQ(rows->values.size(), 99u);
            EXPECT_EQ(std::memcmp(rows->values.data(), whole->logits.data() + first, 99 * sizeof(float)), 0);
            const auto picked = pick_whisper_language(tokenizer, whole->logits);
            ASSERT_TRUE(picked);
            EXPECT_EQ(pick_whisper_language(tokenizer, rows->values, rows->first_id), picked);
            EXPECT_EQ(detect_whisper_language(decoder, tokenizer), picked);
        }
    }
    EXPECT_TRUE(ggml_cpu_set_kernel_set(start.c_str()));
    EXPECT_NE(std::ranges::find(ran, start), ran.end()) << "the widest set this CPU runs";
}

}  // namespace
}  // namespace vestral::models::whisper
