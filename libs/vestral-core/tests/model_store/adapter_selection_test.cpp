/*
 * Runs check_pack_metadata_keys over small fixture tables and compares either the chosen
 * descriptor or the exact error text. Each selection case begins with metadata that fits the
 * whisper fixture, edits a few keys and looks up the result, so a case states only how it differs
 * from a full match. Further tests look up a route by architecture identifier, map identifiers to
 * a partial granularity and format registry errors. The expected texts are compared as written, so
 * rewording a message or renaming a fixture value means changing both sides together.
 */
#include "arch/adapter_selection.h"

#include <gtest/gtest.h>

#include <vector>

#include "arch/architecture_ids.h"
#include "arch/registry_error.h"
#include "arch_fixtures.h"
#include "common/assert.h"

namespace vestral::arch {
namespace {

using fixtures::ctc_descriptor;
using fixtures::seq2seq_descriptor;

// The five identity values equal those set in seq2seq_descriptor(), which is why the unedited pack
// selects that row. A change to one side alone makes the "exact" case end in an error.
PackMetadata whisper_pack() {
    return {{"vestral.package.version", "1"},
            {"vestral.model.family", "whisper"},
            {"vestral.model.architecture", "whisper-encoder-decoder"},
            {"vestral.audio.frontend", "whisper.logmel.16khz.mono.v0"},
            {"vestral.decode.policy", "whisper.greedy.v1"},
            {"vestral.tokenizer.id", "whisper.hf-bpe.v1"}};
}

struct SelectionCase {
    std::string name;
    // Applied in order to a fresh whisper_pack(). A present value overwrites the key, while
    // nullopt makes the key absent, which is a different input from a blank string.
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // nullopt removes the key
    // On failure this holds only the debug form of the error; the test puts the fixed "runtime
    // adapter selection failed: " prefix in front of it.
    std::string expected;  // empty: the whisper descriptor is chosen
};

// GoogleTest uses this operator to print the parameter, so a failing case shows its name rather
// than a dump of the object.
std::ostream& operator<<(std::ostream& os, const SelectionCase& c) { return os << c.name; }

class AdapterSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(AdapterSelection, MatchesTheWholeIdentity) {
    const auto& c = GetParam();
    // The CTC row is there to be passed over: a lookup that simply took any row of the table could
    // not satisfy the error cases.
    const std::vector<BuiltinArchitectureDescriptor> table{seq2seq_descriptor(), ctc_descriptor()};
    PackMetadata metadata = whisper_pack();
    for (const auto& [key, value] : c.changes) {
        if (value) {
            metadata[key] = *value;
        } else {
            metadata.erase(key);
        }
    }
    auto result = check_pack_metadata_keys(table, metadata);
    if (c.expected.empty()) {
        // The assertion leaves the test body on failure, so result is not dereferenced below when
        // it holds an error. The debug text tells which error came back.
        ASSERT_TRUE(result) << result.error().debug;
        EXPECT_EQ(result->adapter_id, "ggml-family-whisper-runtime-v1");
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(adapter_selection_failure_text(result.error()), "runtime adapter selection failed: " + c.expected);
    }
}

// The cases pin the order of the checks. A blank family together with version "2" reports the
// family, so blank values are found before the version is compared. With version and decode policy
// both missing, the version is named. Versions match as exact text: "1.0" and " 1" are refused.
// The tokenizer is the one key that may be absent, and then it restricts nothing, but a blank one
// is an error. "whisperx" gives UnknownFamily, while a known family with another tokenizer or
// frontend gives NoMatchingAdapter with the identity that was looked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterSelection,
    ::testing::Values(
        SelectionCase{"exact", {}, ""},
        SelectionCase{"no_tokenizer_matches_any", {{"vestral.tokenizer.id", std::nullopt}}, ""},
        SelectionCase{"missing_family",
                      {{"vestral.model.family", std::nullopt}},
                      "InvalidMetadata(MissingKey(\"vestral.model.family\"))"},
        SelectionCase{"blank_family_before_version",
                      {{"vestral.model.family", "  "}, {"vestral.package.version", "2"}},
                      "InvalidMetadata(EmptyValue(\"vestral.model.family\"))"},
        SelectionCase{"missing_version_first",
                      {{"vestral.package.version", std::nullopt}, {"vestral.decode.policy", std::nullopt}},
                      "InvalidMetadata(MissingKey(\"vestral.package.version\"))"},
        SelectionCase{"blank_tokenizer",
                      {{"vestral.tokenizer.id", " "}},
                      "InvalidMetadata(EmptyValue(\"vestral.tokenizer.id\"))"},
        SelectionCase{"version_one_point_zero",
                      {{"vestral.package.version", "1.0"}},
                      "UnsupportedPackageVersion { expected: \"1\", found: \"1.0\" }"},
        SelectionCase{"version_padded",
                      {{"vestral.package.version", " 1"}},
                      "UnsupportedPackageVersion { expected: \"1\", found: \" 1\" }"},
        SelectionCase{"unknown_family", {{"vestral.model.family", "whisperx"}}, "UnknownFamily { model_family: \"whisperx\" }"},
        SelectionCase{"other_tokenizer",
                      {{"vestral.tokenizer.id", "other.bpe"}},
                      "NoMatchingAdapter { model_family: \"whisper\", model_architecture: \"whisper-encoder-decoder\", "
                      "audio_frontend_id: \"whisper.logmel.16khz.mono.v0\", decode_policy_id: \"whisper.greedy.v1\", "
                      "tokenizer_id: Some(\"other.bpe\") }"},
        SelectionCase{"other_frontend_without_tokenizer",
                      {{"vestral.audio.frontend", "x"}, {"vestral.tokenizer.id", std::nullopt}},
                      "NoMatchingAdapter { model_family: \"whisper\", model_architecture: \"whisper-encoder-decoder\", "
                      "audio_frontend_id: \"x\", decode_policy_id: \"whisper.greedy.v1\", tokenizer_id: None }"}));

// The added row differs from the first only in adapter_id, so both fit the same pack and neither
// may win silently. The CTC row sits between them, so the expected list also shows that a
// non-matching row is skipped without disturbing the order.
TEST(AdapterSelectionAmbiguous, ListsEveryMatchInTableOrder) {
    auto second = seq2seq_descriptor();
    second.adapter_id = "ggml-family-whisper-alt-runtime-v1";
    const std::vector<BuiltinArchitectureDescriptor> table{seq2seq_descriptor(), ctc_descriptor(), second};
    auto result = check_pack_metadata_keys(table, whisper_pack());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug,
              "Ambiguous { adapter_ids: [\"ggml-family-whisper-runtime-v1\", \"ggml-family-whisper-alt-runtime-v1\"] }");
}

TEST(AdapterRouteFor, CopiesTheDescriptorView) {
    const std::vector<BuiltinArchitectureDescriptor> table{seq2seq_descriptor(), ctc_descriptor()};
    auto route = adapter_route_for(table, "whisper-encoder-decoder");
    // Both sides are character pointers, so this compares addresses and not text: the route must
    // refer to the same characters as the descriptor. Equal text in a new buffer would fail.
    EXPECT_EQ(route.model_architecture.data(), table[0].model_architecture.data());
    EXPECT_EQ(route.tokenizer_id, "whisper.hf-bpe.v1");
    // The two capability values differ, so a route that swapped them would be noticed.
    EXPECT_EQ(route.capability_b3, 3);
    EXPECT_EQ(route.capability_b4, 4);
    EXPECT_EQ(adapter_route_for(table, "wav2vec2-ctc").adapter_id, "ggml-family-wav2vec2-ctc-runtime-v1");
}

// An unknown identifier throws here instead of returning an error as check_pack_metadata_keys
// does. The capital W is the sole difference from the registered name, so the lookup must respect
// letter case.
TEST(AdapterRouteFor, UnregisteredIdentifierIsABrokenInvariant) {
    const std::vector<BuiltinArchitectureDescriptor> table{seq2seq_descriptor()};
    try {
        adapter_route_for(table, "Whisper-encoder-decoder");
        FAIL() << "expected an invariant violation";
    } catch (const InvariantViolation& e) {
        // Searching for a substring leaves the exception free to add other text around the
        // message.
        EXPECT_NE(std::string(e.what()).find("builtin architecture 'Whisper-encoder-decoder' must be registered"),
                  std::string::npos)
            << e.what();
    }
}

// Identifiers are compared whole and by case. "Mimo-asr" and the transducer name with a trailing
// space both fall back to RevisableSnapshot, the same answer a plain whisper identifier gets, so
// that value doesn't prove an identifier is known.
TEST(PartialGranularity, ByExactIdentifier) {
    const std::vector<std::pair<std::string, PartialGranularity>> cases{
        {"xasr-zipformer-transducer", PartialGranularity::FrameSyncAppend},
        {"mimo-asr", PartialGranularity::UtteranceComplete},
        {"moss-transcribe-diarize-whisper-qwen3", PartialGranularity::UtteranceComplete},
        {"whisper-encoder-decoder", PartialGranularity::RevisableSnapshot},
        {"Mimo-asr", PartialGranularity::RevisableSnapshot},
        {"xasr-zipformer-transducer ", PartialGranularity::RevisableSnapshot},
        {"Whisper-encoder-decoder", PartialGranularity::RevisableSnapshot},
    };
    for (const auto& [id, granularity] : cases) {
        // Comparing names rather than enum values makes a mismatch readable in the output.
        EXPECT_EQ(partial_granularity_name(builtin_partial_granularity(id)), partial_granularity_name(granularity)) << id;
    }
}

// Each row wraps one error alternative and gives its full sentence. Where an alternative carries
// two strings, the first is the policy and the second the token or the reason, as in "p" and "bad
// piece", so swapped arguments would change the text.
TEST(RegistryErrorText, EveryCase) {
    using E = BuiltinRegistryError;
    const std::vector<std::pair<E, std::string>> cases{
        {E{E::UnknownArchitecture{"x"}}, "unknown builtin model architecture 'x'"},
        {E{E::UnknownDecodePolicy{"p"}}, "unknown builtin decode policy 'p'"},
        {E{E::MissingSpecialToken{"p", "<|eot|>"}},
         "builtin decode policy 'p' requires special token '<|eot|>', but it was not available"},
        {E{E::CtcPolicyInSeq2SeqLoop{"p"}},
         "builtin decode policy 'p' is CTC (CtcGreedyV0) and cannot run through the seq2seq decode loop"},
        {E{E::Seq2SeqPolicyInCtcPath{"p"}},
         "builtin decode policy 'p' is seq2seq and cannot run through the CTC decode path"},
        {E{E::CtcPolicyWithoutBlankToken{"p"}}, "builtin CTC decode policy 'p' is missing ctc_blank_token_id"},
        {E{E::PhraseBiasNotEncodable{"p"}}, "builtin decode policy 'p' cannot encode phrase-bias entries"},
        {E{E::PhraseBiasTokenizationFailed{"p", "bad piece"}},
         "builtin decode policy 'p' phrase-bias tokenization failed: bad piece"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(fmt_builtin_registry_error(error), text);
}

}  // namespace
}  // namespace vestral::arch
