// The Parakeet token table: the lowest id of a repeated text, token text, proportional word times
// and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/parakeet/tokenizer.h"

namespace vestral::models::parakeet {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

// Builds through pack metadata, the same path the refusal tests take. The list must not be empty:
// the build refuses that, and a failed EXPECT does not stop the dereference on return.
ParakeetTokenizer tokenizer_of(std::vector<std::string> tokens) {
    GgufMetadata m;
    m.values["tokenizer.ggml.tokens"] = GgufMetadataValue{std::move(tokens)};
    auto t = build_parakeet_tokenizer(ParakeetVariant::Ctc, m);
    EXPECT_TRUE(t) << t.error();
    return *t;
}

TEST(ParakeetTokenizer, RepeatedTextsKeepTheirFirstId) {
    // Ids are list positions, so "a" sits at 0 and 2. The map has one entry per text and keeps 0.
    const ParakeetTokenizer t = tokenizer_of({"a", "\u2581b", "a"});
    EXPECT_EQ(t.token_ids.size(), 2u);
    EXPECT_EQ(t.token_ids.at("a"), 0u);
    EXPECT_EQ(t.token_ids.at("\u2581b"), 1u);
    auto bytes = measure_parakeet_tokenizer_bytes(ParakeetVariant::Ctc, t);
    ASSERT_TRUE(bytes);
    // The size covers the three listed tokens, not the two distinct ones. It is a lower bound
    // because string storage differs between libraries.
    EXPECT_GE(*bytes, 3 * sizeof(std::string));
}

TEST(ParakeetTokenizer, BuildRefusals) {
    GgufMetadata m;
    auto missing = build_parakeet_tokenizer(ParakeetVariant::Tdt, m);
    EXPECT_EQ(missing.error(), "parakeet-tdt pack missing tokenizer.ggml.tokens");
    // A token list of the wrong element type is reported exactly like a missing one.
    m.values["tokenizer.ggml.tokens"] = GgufMetadataValue{std::vector<std::uint32_t>{1, 2}};
    EXPECT_EQ(build_parakeet_tokenizer(ParakeetVariant::Ctc, m).error(), "parakeet-ctc pack missing tokenizer.ggml.tokens");
    m.values["tokenizer.ggml.tokens"] = GgufMetadataValue{std::vector<std::string>{}};
    EXPECT_EQ(build_parakeet_tokenizer(ParakeetVariant::Ctc, m).error(), "parakeet-ctc tokenizer vocab is empty");
}

TEST(ParakeetTokenizer, TokenText) {
    const ParakeetTokenizer t = tokenizer_of({"\u2581hello", "\u2581wor", "ld", "<unk>"});
    // The U+2581 mark becomes a space and the leading space is dropped, while "ld" has no mark and
    // joins "wor": "hello world".
    const std::uint32_t hello_world[] = {0, 1, 2};
    EXPECT_EQ(parakeet_token_text(t, hello_world).value(), "hello world");
    const std::uint32_t unk[] = {0, 3};
    EXPECT_EQ(parakeet_token_text(t, unk).value(), "hello<unk>");
    EXPECT_EQ(parakeet_token_text(t, {}).value(), "");
    // With four tokens the last valid id is 3, so 4 is the first one refused.
    const std::uint32_t beyond[] = {0, 4};
    EXPECT_EQ(parakeet_token_text(t, beyond).error(), "token id 4 out of range (vocab 4)");
}

TEST(ParakeetTokenizer, WordTimesAreProportionalToFrames) {
    const ParakeetTokenizer t = tokenizer_of({"\u2581hello", "\u2581wor", "ld"});
    // Each token gives start frame, end frame, id and confidence. With 25 frames over 2 s a frame
    // lasts 0.08 s: 5 gives 0.4, 6 gives 0.48 and 10 gives 0.8. Frame 40 would give 3.2 and is cut
    // to 2.0. The second word's confidence is the mean of 1.0 and 0.5.
    const ParakeetTdtToken tokens[] = {{5, 6, 0, 0.5f}, {10, 12, 1, 1.0f}, {12, 40, 2, 0.5f}};
    auto words = parakeet_timed_words(t, tokens, 2.0f, 25);
    ASSERT_TRUE(words) << words.error();
    ASSERT_EQ(words->size(), 2u);
    EXPECT_EQ((*words)[0].word, "hello");
    EXPECT_FLOAT_EQ((*words)[0].start, 0.4f);
    EXPECT_FLOAT_EQ((*words)[0].end, 0.48f);
    EXPECT_EQ((*words)[1].word, "world");
    EXPECT_FLOAT_EQ((*words)[1].start, 0.8f);
    EXPECT_FLOAT_EQ((*words)[1].end, 2.0f) << "frames past the last one end at the audio's end";
    EXPECT_FLOAT_EQ((*words)[1].confidence.value(), 0.75f);
    const ParakeetTdtToken beyond[] = {{0, 1, 7, 1.0f}};
    EXPECT_EQ(parakeet_timed_words(t, beyond, 2.0f, 25).error(), "token id 7 out of range (vocab 3)");
    // A duration that is not finite gives no words and no error, even though the token passed here
    // has an id that was refused just above.
    for (float duration : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        auto none = parakeet_timed_words(t, beyond, duration, 25);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
}

}  // namespace
}  // namespace vestral::models::parakeet
