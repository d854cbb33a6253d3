/*
 * Checks when an architecture descriptor accepts the identifiers a pack declares. Each test begins
 * with a matching identity and then changes one identifier at a time, so a refusal can be traced
 * to that field.
 */
#include <gtest/gtest.h>

#include "arch/adapter_selection.h"
#include "arch_fixtures.h"

namespace vestral::arch {
namespace {

// The last member is the tokenizer id, left empty here; the descriptor accepts that, but refuses
// an id that is present and different.
PackAdapterIdentity whisper_identity() {
    return {"1", "whisper", "whisper-encoder-decoder", "whisper.logmel.16khz.mono.v0", "whisper.greedy.v1", std::nullopt};
}

TEST(PackAdapterMatch, EveryDeclaredIdentifierMustBeEqualByteForByte) {
    const auto d = fixtures::seq2seq_descriptor();
    EXPECT_TRUE(adapter_matches_pack_identity(d, whisper_identity()));  // no tokenizer declared: any tokenizer id
    auto with_tokenizer = whisper_identity();
    with_tokenizer.tokenizer_id = "whisper.hf-bpe.v1";
    EXPECT_TRUE(adapter_matches_pack_identity(d, with_tokenizer));
    with_tokenizer.tokenizer_id = "whisper.hf-bpe.v2";
    EXPECT_FALSE(adapter_matches_pack_identity(d, with_tokenizer));
    // These look like version 1 to a number parser or after trimming. They must fail because the
    // version is compared as text.
    for (std::string_view version : {"1.0", "01", " 1", ""}) {
        auto id = whisper_identity();
        id.package_version = version;
        EXPECT_FALSE(adapter_matches_pack_identity(d, id)) << version;
    }
    auto family = whisper_identity();
    family.model_family = "Whisper";
    EXPECT_FALSE(adapter_matches_pack_identity(d, family));
    auto frontend = whisper_identity();
    // The trailing space is the only difference; identifiers are not trimmed before the
    // comparison.
    frontend.audio_frontend_id = "whisper.logmel.16khz.mono.v0 ";
    EXPECT_FALSE(adapter_matches_pack_identity(d, frontend));
}

TEST(PackAdapterMatch, CtcDescriptorsCompareTheirPolicyToo) {
    const auto d = fixtures::ctc_descriptor();
    PackAdapterIdentity id{"1", "wav2vec2-ctc", "wav2vec2-ctc", "wav2vec2-ctc.raw-waveform.16khz.mono.v0", "wav2vec2-ctc.ctc-greedy.v0",
                           std::nullopt};
    EXPECT_TRUE(adapter_matches_pack_identity(d, id));
    // The other fields still match, so the refusal comes from the policy id alone.
    id.decode_policy_id = "wav2vec2-ctc.greedy.ctc.v0";
    EXPECT_FALSE(adapter_matches_pack_identity(d, id));
}

}  // namespace
}  // namespace vestral::arch
