/*
 * Checks the validation of the built-in architecture table by breaking one valid table in many
 * small ways. Each case edits a fresh table of a seq2seq descriptor at index 0 and a CTC
 * descriptor at index 1, then compares the full debug text of the error. Validation reports only
 * the first problem, so cases with two faults fix the order of the checks. A footprint check is
 * passed in as a function; the parameterised cases use one that finds nothing, and the last test
 * uses one that objects.
 */
#include "arch/inventory_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "arch_fixtures.h"

namespace vestral::arch {
namespace {

using fixtures::ctc_descriptor;
using fixtures::seq2seq_descriptor;
using Table = std::vector<BuiltinArchitectureDescriptor>;

// The error names "de", the entry that is smaller than the one before it, not "en".
constexpr std::string_view kUnsorted[] = {"en", "de"};
// Equal neighbours are refused as well, so the order has to be strictly ascending.
constexpr std::string_view kRepeated[] = {"de", "de"};
constexpr std::string_view kUpper[] = {"EN"};
// The list is in sorted order, which leaves the length of "engl" as its fault.
constexpr std::string_view kFour[] = {"de", "engl"};
constexpr std::string_view kGerman[] = {"de"};
// Well formed and sorted in itself, but not equal to the languages the fixture recognises, which a
// fixed multilingual policy has to match.
constexpr std::string_view kTwoOfThree[] = {"de", "en"};
// The repeated key is not next to its twin, so comparing neighbours would not find it.
constexpr std::string_view kDuplicateKey[] = {"w.encoder.layers", "w.decoder.layers", "w.encoder.layers"};
// Leaves out the key that the decoder stack uses for its layer count; the encoder's key is still
// present.
constexpr std::string_view kNoDecoderKey[] = {"w.encoder.layers"};

// Start of the expected text for faults in table entry 0. Cases that break entry 1 spell out
// "wav2vec2-ctc" instead.
const std::string kW = "model_architecture: \"whisper-encoder-decoder\"";

// Returning nullopt means no objection, so the table cases see only the validator's own checks.
std::optional<std::string> footprint_ok(const BuiltinArchitectureDescriptor&) { return std::nullopt; }

struct InventoryCase {
    std::string name;
    std::function<void(Table&)> mutate;
    // The whole debug text is compared, so a changed field name, field order or number format
    // fails the case.
    std::string expected;  // empty: valid
};

// Lets GoogleTest print the case name for a parameter instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const InventoryCase& c) { return os << c.name; }

class InventoryValidation : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(InventoryValidation, ReportsTheFirstProblem) {
    const auto& c = GetParam();
    // Built anew for each case, so edits do not carry over. The "valid" case shows that the
    // untouched table passes, which ties each reported error to the edit.
    Table table{seq2seq_descriptor(), ctc_descriptor()};
    c.mutate(table);
    auto result = validate_builtin_architecture_inventory(table, footprint_ok);
    if (c.expected.empty()) {
        EXPECT_TRUE(result) << result.error().debug;
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().debug, c.expected);
    }
}

// Turns an edit of one descriptor into an edit of the table's entry 0. The function is captured by
// value because the returned lambda outlives the parameter.
auto first(std::function<void(BuiltinArchitectureDescriptor&)> f) {
    return [f](Table& t) { f(t[0]); };
}

// Some rules are visible only by comparing cases. A slug must not be empty, start with a digit,
// contain an upper case letter or a double underscore, or end in an underscore.
// TransformerEncoderLayer is refused as encoder for the Seq2Seq and Ctc shapes but accepted for
// LlmDecoder. A Ctc entry must have no decoder, while a Seq2Seq entry must have one. Seconds are
// printed with a decimal point (0.0, -1.0) or as inf and NaN, and an optional value as Some(35.0)
// or None.
INSTANTIATE_TEST_SUITE_P(
    Cases, InventoryValidation,
    ::testing::Values(
        InventoryCase{"valid", [](Table&) {}, ""},
        InventoryCase{"slug_upper", first([](auto& d) { d.module_slug = "Whisper"; }),
                      "ModuleSlugNotSnakeCase { " + kW + ", module_slug: \"Whisper\" }"},
        InventoryCase{"slug_double_underscore", first([](auto& d) { d.module_slug = "a__b"; }),
                      "ModuleSlugNotSnakeCase { " + kW + ", module_slug: \"a__b\" }"},
        InventoryCase{"slug_trailing_underscore", first([](auto& d) { d.module_slug = "a_"; }),
                      "ModuleSlugNotSnakeCase { " + kW + ", module_slug: \"a_\" }"},
        InventoryCase{"slug_leading_digit", first([](auto& d) { d.module_slug = "1a"; }),
                      "ModuleSlugNotSnakeCase { " + kW + ", module_slug: \"1a\" }"},
        InventoryCase{"slug_before_languages",
                      first([](auto& d) {
                          // Slug and languages are both broken here. The slug error is expected,
                          // so the slug check has to run first.
                          d.module_slug = "";
                          d.recognized_languages = {};
                      }),
                      "ModuleSlugNotSnakeCase { " + kW + ", module_slug: \"\" }"},
        InventoryCase{"languages_empty", first([](auto& d) { d.recognized_languages = {}; }),
                      "RecognizedLanguagesEmpty { " + kW + " }"},
        InventoryCase{"languages_unsorted", first([](auto& d) { d.recognized_languages = kUnsorted; }),
                      "RecognizedLanguagesNotSortedUnique { " + kW + ", language: \"de\" }"},
        InventoryCase{"languages_repeated", first([](auto& d) { d.recognized_languages = kRepeated; }),
                      "RecognizedLanguagesNotSortedUnique { " + kW + ", language: \"de\" }"},
        InventoryCase{"language_upper", first([](auto& d) { d.recognized_languages = kUpper; }),
                      "RecognizedLanguageMalformed { " + kW + ", language: \"EN\" }"},
        InventoryCase{"language_four_letters", first([](auto& d) { d.recognized_languages = kFour; }),
                      "RecognizedLanguageMalformed { " + kW + ", language: \"engl\" }"},
        InventoryCase{"monolingual_mismatch",
                      first([](auto& d) { d.language_policy = {LanguagePolicy::Kind::FixedMonolingual, "en", {}}; }),
                      "FixedMonolingualLanguageMismatch { " + kW + ", language: \"en\" }"},
        InventoryCase{"monolingual_match",
                      first([](auto& d) {
                          // Both fields change together: a fixed monolingual policy is valid only
                          // if the recognised languages fit it. The mismatch case changes the
                          // policy alone and fails.
                          d.recognized_languages = kGerman;
                          d.language_policy = {LanguagePolicy::Kind::FixedMonolingual, "de", {}};
                      }),
                      ""},
        InventoryCase{"multilingual_mismatch",
                      first([](auto& d) {
                          // The policy lists "de" and "en" while the recognised languages stay as
                          // they were; the two lists must be the same.
                          d.language_policy = {LanguagePolicy::Kind::FixedMultilingual, {}, kTwoOfThree};
                      }),
                      "FixedMultilingualLanguagesMismatch { " + kW + " }"},
        InventoryCase{"prompt_default_unknown",
                      first([](auto& d) { d.language_policy = {LanguagePolicy::Kind::Prompt, "ja", {}}; }),
                      "PromptDefaultLanguageNotRecognized { " + kW + ", default_language: \"ja\" }"},
        InventoryCase{"schema_empty", first([](auto& d) { d.hparam_schema = {}; }),
                      "EmptyHparamSchema { " + kW + " }"},
        InventoryCase{"schema_duplicate", first([](auto& d) { d.hparam_schema = kDuplicateKey; }),
                      "DuplicateHparamKey { " + kW + ", key: \"w.encoder.layers\" }"},
        InventoryCase{"stack_empty_scope", first([](auto& d) { d.encoder_stack->tensor_scope = ""; }),
                      "BlockStackEmptyTensorScope { " + kW + " }"},
        InventoryCase{"stack_key_not_in_schema", first([](auto& d) { d.hparam_schema = kNoDecoderKey; }),
                      "BlockStackLayerCountKeyNotInSchema { " + kW + ", layer_count_hparam: \"w.decoder.layers\" }"},
        InventoryCase{"family_owned_skips_stacks",
                      first([](auto& d) {
                          // With this shape an empty tensor scope and a missing decoder both pass,
                          // although each is an error for the Seq2Seq shape in the cases around
                          // this one.
                          d.orchestration_shape = OrchestrationShape::FamilyOwnedGraph;
                          d.encoder_stack->tensor_scope = "";
                          d.decoder_stack.reset();
                      }),
                      ""},
        InventoryCase{"seq2seq_without_decoder", first([](auto& d) { d.decoder_stack.reset(); }),
                      "NonCtcShapeMustHaveDecoderStage { " + kW + ", orchestration_shape: Seq2SeqEncoderDecoder }"},
        InventoryCase{"seq2seq_llm_decoder",
                      first([](auto& d) { d.decoder_stack->block_kind = BlockKind::LlmDecoderLayer; }),
                      "DecoderBlockKindIncompatibleWithShape { " + kW +
                          ", orchestration_shape: Seq2SeqEncoderDecoder, block_kind: LlmDecoderLayer }"},
        InventoryCase{"seq2seq_transformer_encoder",
                      first([](auto& d) { d.encoder_stack->block_kind = BlockKind::TransformerEncoderLayer; }),
                      "EncoderBlockKindIncompatibleWithShape { " + kW +
                          ", orchestration_shape: Seq2SeqEncoderDecoder, block_kind: TransformerEncoderLayer }"},
        InventoryCase{"llm_shape_valid",
                      first([](auto& d) {
                          // The shape and both block kinds have to change together. Under the
                          // Seq2Seq shape, either of these two block kinds is an error.
                          d.orchestration_shape = OrchestrationShape::LlmDecoder;
                          d.encoder_stack->block_kind = BlockKind::TransformerEncoderLayer;
                          d.decoder_stack->block_kind = BlockKind::LlmDecoderLayer;
                      }),
                      ""},
        InventoryCase{"ctc_with_decoder",
                      [](Table& t) { t[1].decoder_stack = BlockStack{"c.layers", "dec", BlockKind::Seq2SeqDecoderLayer}; },
                      "CtcShapeMustNotHaveDecoderStage { model_architecture: \"wav2vec2-ctc\" }"},
        InventoryCase{"ctc_transformer_encoder",
                      [](Table& t) { t[1].encoder_stack->block_kind = BlockKind::TransformerEncoderLayer; },
                      "EncoderBlockKindIncompatibleWithShape { model_architecture: \"wav2vec2-ctc\", "
                      "orchestration_shape: Ctc, block_kind: TransformerEncoderLayer }"},
        InventoryCase{"invocation_zero", first([](auto& d) { d.invocation_max_seconds = 0.0f; }),
                      "InvocationSpanNotFinitePositive { " + kW + ", max_seconds: 0.0 }"},
        InventoryCase{"invocation_infinite",
                      first([](auto& d) { d.invocation_max_seconds = std::numeric_limits<float>::infinity(); }),
                      "InvocationSpanNotFinitePositive { " + kW + ", max_seconds: inf }"},
        InventoryCase{"invocation_nan", first([](auto& d) { d.invocation_max_seconds = std::nanf(""); }),
                      "InvocationSpanNotFinitePositive { " + kW + ", max_seconds: NaN }"},
        InventoryCase{"slice_longer_than_invocation",
                      first([](auto& d) {
                          // The required span is the larger of the slice's first and third values:
                          // max(30, 40) = 40, which exceeds the 35 seconds of one invocation. The
                          // 99 in the middle takes no part.
                          d.invocation_max_seconds = 35.0f;
                          d.scoped_slice = ScopedSlice{30.0f, 99.0f, 40.0f};
                      }),
                      "ScopedSliceInvocationSpanMismatch { " + kW +
                          ", required_seconds: 40.0, invocation_max_seconds: Some(35.0) }"},
        InventoryCase{"slice_without_invocation", first([](auto& d) { d.scoped_slice = ScopedSlice{30.5f, 99.0f, 2.0f}; }),
                      "ScopedSliceInvocationSpanMismatch { " + kW +
                          ", required_seconds: 30.5, invocation_max_seconds: None }"},
        InventoryCase{"slice_nan_first_uses_third",
                      first([](auto& d) {
                          // A NaN in the first value is passed over rather than spread: the third
                          // value, 25, becomes the required span and exceeds 20.
                          d.invocation_max_seconds = 20.0f;
                          d.scoped_slice = ScopedSlice{std::nanf(""), 99.0f, 25.0f};
                      }),
                      "ScopedSliceInvocationSpanMismatch { " + kW +
                          ", required_seconds: 25.0, invocation_max_seconds: Some(20.0) }"},
        InventoryCase{"slice_fits",
                      first([](auto& d) {
                          // Equality is enough: max(30, 40) = 40 fits an invocation of 40 seconds.
                          // The middle value of 99 is larger than that and causes no error.
                          d.invocation_max_seconds = 40.0f;
                          d.scoped_slice = ScopedSlice{30.0f, 99.0f, 40.0f};
                      }),
                      ""},
        InventoryCase{"chunk_negative", first([](auto& d) { d.max_safe_chunk_seconds = {MaxSafeChunk::Kind::Bounded, -1.0f}; }),
                      "EncoderAttentionSpanNotFinitePositive { " + kW + ", max_safe_chunk_seconds: -1.0 }"},
        InventoryCase{"quantization_mismatch", first([](auto& d) { d.quantization_floor.quantization_architecture = "whisper"; }),
                      "QuantizationArchitectureMismatch { " + kW + ", quantization_architecture: \"whisper\" }"},
        InventoryCase{"duplicate_slug", [](Table& t) { t[1].module_slug = "whisper"; },
                      "DuplicateModuleSlug { module_slug: \"whisper\", first_model_architecture: "
                      "\"whisper-encoder-decoder\", duplicate_model_architecture: \"wav2vec2-ctc\" }"},
        InventoryCase{"single_checks_run_before_cross_checks",
                      [](Table& t) {
                          // Entry 1 has a duplicate slug and an empty language list. The list is
                          // reported, so the checks on single entries finish for the whole table
                          // before entries are compared with one another.
                          t[1].module_slug = "whisper";
                          t[1].recognized_languages = {};
                      },
                      "RecognizedLanguagesEmpty { model_architecture: \"wav2vec2-ctc\" }"},
        InventoryCase{"duplicate_adapter", [](Table& t) { t[1].adapter_id = "ggml-family-whisper-runtime-v1"; },
                      "DuplicateAdapterId { adapter_id: \"ggml-family-whisper-runtime-v1\", first_model_architecture: "
                      "\"whisper-encoder-decoder\", duplicate_model_architecture: \"wav2vec2-ctc\" }"},
        InventoryCase{"duplicate_architecture",
                      [](Table& t) {
                          // Copying entry 0 gives a second entry that is valid on its own. The
                          // slug and adapter id must then be changed, or they would be duplicates
                          // as well as the architecture.
                          t[1] = seq2seq_descriptor();
                          t[1].module_slug = "whisper_two";
                          t[1].adapter_id = "ggml-family-whisper2-runtime-v1";
                      },
                      "DuplicateModelArchitecture { " + kW +
                          ", first_adapter_id: \"ggml-family-whisper-runtime-v1\", duplicate_adapter_id: "
                          "\"ggml-family-whisper2-runtime-v1\" }"}));

// The footprint check is supplied by the caller, and its reason must reach the final message
// unchanged.
TEST(InventoryValidationFootprint, ReasonIsCarriedAfterTheOtherChecks) {
    Table table{seq2seq_descriptor(), ctc_descriptor()};
    // Objects only to the second entry, so the error must carry that entry's name and the
    // validator must go past entry 0.
    auto check = [](const BuiltinArchitectureDescriptor& d) -> std::optional<std::string> {
        if (d.model_architecture == "wav2vec2-ctc") return "EmptyComponentName";
        return std::nullopt;
    };
    auto result = validate_builtin_architecture_inventory(table, check);
    ASSERT_FALSE(result);
    // The kind is checked apart from the text, because callers can branch on it without parsing a
    // message.
    EXPECT_EQ(result.error().kind, BuiltinInventoryValidationError::Kind::ResidentFootprintInvalid);
    // The failure text is a fixed prefix followed by the debug form. The reason appears without
    // quotes, unlike the architecture name.
    EXPECT_EQ(inventory_validation_failure_text(result.error()),
              "builtin architecture registry failed validation: ResidentFootprintInvalid { model_architecture: "
              "\"wav2vec2-ctc\", reason: EmptyComponentName }");
}

}  // namespace
}  // namespace vestral::arch
