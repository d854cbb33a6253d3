// Language detection on a seeded random multilingual checkpoint with the full 51,866-token
// vocabulary (100 language tokens), against an independent NumPy recompute of the logits after
// the start-of-transcript token.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "compute_fixture.h"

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

}  // namespace
}  // namespace vestral::models::whisper
