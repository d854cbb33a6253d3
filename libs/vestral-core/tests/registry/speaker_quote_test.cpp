/*
 * Checks the memory quotes for speaker embedders against worked sizes, then checks that dimension
 * products too large for 64 bits come back as error texts rather than wrapped numbers.
 */
#include <gtest/gtest.h>

#include "pack_test_packs.h"
#include "speaker_packs/speaker_embedder_quote.h"

namespace vestral::speaker_packs {
namespace {

using registry::test_packs::index_of;

TEST(SpeakerEmbedderQuote, QuotesOfSmallIndexes) {
    const auto empty = index_of({});
    EXPECT_EQ(quote_speaker_embedder_weights(empty).value(), 4096u);
    EXPECT_EQ(quote_redimnet_host_bytes(empty).value(), 917'504u);
    EXPECT_EQ(quote_wespeaker_host_bytes(empty).value(), 45'056u);
    // 256 * 16 f32 values take 16,384 bytes, or four blocks of 4096. The quote is nine blocks,
    // four more than the five charged for a tensor with one element.
    EXPECT_EQ(quote_speaker_embedder_weights(index_of({{"x", {256, 16}}})).value(), 36'864u);
    // A name block holds the name and 16 bytes; a zero dimension still costs four blocks.
    EXPECT_EQ(quote_speaker_embedder_weights(index_of({{std::string(4080, 'n'), {1}}})).value(), 4096u * 5);
    // 4080 + 16 fills one block exactly; one more character makes 4097 bytes and needs a second
    // block, hence six instead of five.
    EXPECT_EQ(quote_speaker_embedder_weights(index_of({{std::string(4081, 'n'), {1}}})).value(), 4096u * 6);
    EXPECT_EQ(quote_speaker_embedder_weights(index_of({{"z", {0, 5}}})).value(), 4096u * 5);
}

TEST(SpeakerEmbedderQuote, OverflowsAreTheChecksFailures) {
    // 2^32 * 2^32 is 2^64, so the element count itself no longer fits.
    const auto elements = index_of({{"x", {1ull << 32, 1ull << 32}}});
    // 2^62 elements still fit, but at four bytes each they reach 2^64, so the later byte count
    // fails.
    const auto bytes = index_of({{"y", {1ull << 31, 1ull << 31}}});
    struct Case {
        const ggml_runtime::GgufTensorIndex* index;
        // The three checks share one signature, so the type of one serves for all.
        decltype(&check_pyannote_pack_contract) check;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {&elements, check_pyannote_pack_contract, "embedder tensor 'x' element count overflow"},
        {&bytes, check_pyannote_pack_contract, "embedder tensor 'y' f32 byte count overflow"},
        {&elements, check_redimnet_pack_contract,
         "speaker-embedding model is unavailable: redimnet backbone weight error: embedder tensor 'x' element count overflow"},
        {&bytes, check_wespeaker_pack_contract,
         "speaker-embedding model is unavailable: wespeaker backbone weight error: embedder tensor 'y' f32 byte count overflow"},
    };
    const ggml_runtime::GgufMetadata metadata;
    for (const auto& c : cases) EXPECT_EQ(c.check(metadata, *c.index), c.expected);
    EXPECT_FALSE(check_redimnet_pack_contract(metadata, index_of({})));
}

}  // namespace
}  // namespace vestral::speaker_packs
