/*
 * Checks a table of architecture descriptors and stops at the first broken rule, returning its
 * kind together with a rendered debug text. Each descriptor is first checked alone, in table
 * order: slug, languages, schema, block stacks, time spans, quantization and footprint.
 * Comparisons between descriptors run after that, so a duplicate is reported only once every entry
 * is valid by itself. The checks share no state and pass failures up unchanged.
 */
#include "arch/inventory_validation.h"

#include <algorithm>
#include <cmath>

#include "arch/debug_form.h"

namespace vestral::arch {

namespace {

using InventoryError = BuiltinInventoryValidationError;
using InventoryKind = InventoryError::Kind;
using Result = std::expected<void, InventoryError>;

// The enumerator's numeric value is the index, so the names must follow the order of the enum's
// values. A kind added, moved or removed there needs the same change here, or errors carry the
// wrong name.
std::string_view kind_name(InventoryKind kind) {
    static constexpr std::string_view names[] = {
        "EmptyHparamSchema", "DuplicateHparamKey", "BlockStackLayerCountKeyNotInSchema",
        "BlockStackEmptyTensorScope", "DecoderBlockKindIncompatibleWithShape",
        "EncoderBlockKindIncompatibleWithShape", "CtcShapeMustNotHaveDecoderStage",
        "NonCtcShapeMustHaveDecoderStage", "EncoderAttentionSpanNotFinitePositive",
        "InvocationSpanNotFinitePositive", "ScopedSliceInvocationSpanMismatch", "QuantizationArchitectureMismatch",
        "ResidentFootprintInvalid", "ModuleSlugNotSnakeCase", "DuplicateModuleSlug", "DuplicateAdapterId",
        "DuplicateModelArchitecture", "RecognizedLanguagesEmpty", "RecognizedLanguagesNotSortedUnique",
        "RecognizedLanguageMalformed", "FixedMonolingualLanguageMismatch", "FixedMultilingualLanguagesMismatch",
        "PromptDefaultLanguageNotRecognized",
    };
    return names[static_cast<size_t>(kind)];
}

// Takes fields exactly as given, for conflicts between two entries where no single architecture
// should lead. Values must already be in debug form.
std::unexpected<InventoryError> fail(InventoryKind kind, std::initializer_list<DebugField> fields) {
    return std::unexpected(InventoryError{kind, debug_struct(kind_name(kind), fields)});
}

// Every descriptor-level error names its architecture first.
std::unexpected<InventoryError> fail_for(const BuiltinArchitectureDescriptor& d, InventoryKind kind,
                                std::initializer_list<DebugField> more = {}) {
    std::vector<DebugField> fields{{"model_architecture", debug_quoted(d.model_architecture)}};
    fields.insert(fields.end(), more.begin(), more.end());
    return std::unexpected(InventoryError{kind, debug_struct(kind_name(kind), fields)});
}

// Accepts "ab_c2" but not "2ab", "ab_", "a__b" or "Ab". The empty test comes first because front()
// and back() need at least one character.
bool is_snake_case(std::string_view slug) {
    if (slug.empty() || !(slug.front() >= 'a' && slug.front() <= 'z') || slug.back() == '_') return false;
    if (slug.find("__") != std::string_view::npos) return false;
    return std::all_of(slug.begin(), slug.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Tests the form alone: "en" and "yue" pass, "EN" and "en-us" fail. No list of known languages is
// consulted.
bool is_language_code(std::string_view code) {
    return (code.size() == 2 || code.size() == 3) &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool contains(std::span<const std::string_view> list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The comparison already rejects NaN, zero and negatives; isfinite is what keeps infinity out.
bool finite_positive(float seconds) { return std::isfinite(seconds) && seconds > 0; }

// Checks the list itself before the policy, so the policy comparisons below can rely on a
// non-empty, sorted list without repeats.
Result check_languages(const BuiltinArchitectureDescriptor& d) {
    const auto& langs = d.recognized_languages;
    if (langs.empty()) return fail_for(d, InventoryKind::RecognizedLanguagesEmpty);
    for (size_t i = 0; i < langs.size(); ++i) {
        if (!is_language_code(langs[i])) {
            return fail_for(d, InventoryKind::RecognizedLanguageMalformed, {{"language", debug_quoted(langs[i])}});
        }
        // Strictly greater rejects equal neighbours as well as disorder, so comparing neighbours
        // is enough to prove the whole list unique. With de, en, en the third entry fails.
        if (i > 0 && !(langs[i] > langs[i - 1])) {
            return fail_for(d, InventoryKind::RecognizedLanguagesNotSortedUnique, {{"language", debug_quoted(langs[i])}});
        }
    }
    const LanguagePolicy& policy = d.language_policy;
    switch (policy.kind) {
        case LanguagePolicy::Kind::FixedMultilingual:
            // Compares lengths and then elements in order, so the policy must list the same codes
            // in the same sorted order.
            if (!std::equal(langs.begin(), langs.end(), policy.languages.begin(), policy.languages.end())) {
                return fail_for(d, InventoryKind::FixedMultilingualLanguagesMismatch);
            }
            break;
        case LanguagePolicy::Kind::FixedMonolingual:
            // The policy text holds the one language here, whereas for the prompt policy below it
            // holds the default. The size test also guarantees that the list has nothing beyond
            // that language.
            if (langs.size() != 1 || langs[0] != policy.text) {
                return fail_for(d, InventoryKind::FixedMonolingualLanguageMismatch, {{"language", debug_quoted(policy.text)}});
            }
            break;
        case LanguagePolicy::Kind::Prompt:
            if (!contains(langs, policy.text)) {
                return fail_for(d, InventoryKind::PromptDefaultLanguageNotRecognized,
                                {{"default_language", debug_quoted(policy.text)}});
            }
            break;
        default: break;
    }
    return {};
}

Result check_schema(const BuiltinArchitectureDescriptor& d) {
    const auto& schema = d.hparam_schema;
    if (schema.empty()) return fail_for(d, InventoryKind::EmptyHparamSchema);
    for (size_t i = 1; i < schema.size(); ++i) {
        // Looks for each key among those before it, so the error names the repeated key at its
        // second occurrence: for a, b, a it is found at index 2.
        if (contains(schema.first(i), schema[i])) {
            return fail_for(d, InventoryKind::DuplicateHparamKey, {{"key", debug_quoted(schema[i])}});
        }
    }
    return {};
}

Result check_block_stacks(const BuiltinArchitectureDescriptor& d) {
    // This shape is exempt from all stack rules below, even when stacks are present.
    if (d.orchestration_shape == OrchestrationShape::FamilyOwnedGraph) return {};
    for (const auto& stack : {d.encoder_stack, d.decoder_stack}) {
        // Absence is not an error at this point; whether a decoder must exist depends on the shape
        // and is decided further down.
        if (!stack) continue;
        if (stack->tensor_scope.empty()) return fail_for(d, InventoryKind::BlockStackEmptyTensorScope);
        if (!contains(d.hparam_schema, stack->layer_count_hparam)) {
            return fail_for(d, InventoryKind::BlockStackLayerCountKeyNotInSchema,
                            {{"layer_count_hparam", debug_quoted(stack->layer_count_hparam)}});
        }
    }
    const std::string shape(orchestration_shape_name(d.orchestration_shape));
    // A missing encoder stack passes for every shape; only the block kind of a present one is
    // restricted.
    auto encoder_allowed = [&](std::initializer_list<BlockKind> allowed) -> Result {
        if (!d.encoder_stack || std::find(allowed.begin(), allowed.end(), d.encoder_stack->block_kind) != allowed.end()) {
            return {};
        }
        return fail_for(d, InventoryKind::EncoderBlockKindIncompatibleWithShape,
                        {{"orchestration_shape", shape},
                         {"block_kind", std::string(block_kind_name(d.encoder_stack->block_kind))}});
    };
    if (d.orchestration_shape == OrchestrationShape::Ctc) {
        if (d.decoder_stack) return fail_for(d, InventoryKind::CtcShapeMustNotHaveDecoderStage);
        return encoder_allowed(
            {BlockKind::ConformerBlock, BlockKind::Wav2Vec2PostNormEncoderLayer, BlockKind::SanMFsmnEncoderLayer});
    }
    const bool llm = d.orchestration_shape == OrchestrationShape::LlmDecoder;
    if (!d.decoder_stack) return fail_for(d, InventoryKind::NonCtcShapeMustHaveDecoderStage, {{"orchestration_shape", shape}});
    // Any shape that reaches this line and is not LlmDecoder is held to the sequence-to-sequence
    // decoder layer and, below, to the conformer encoder. A new shape falls under those rules
    // unless it gets its own branch.
    BlockKind wanted_decoder = llm ? BlockKind::LlmDecoderLayer : BlockKind::Seq2SeqDecoderLayer;
    if (d.decoder_stack->block_kind != wanted_decoder) {
        return fail_for(d, InventoryKind::DecoderBlockKindIncompatibleWithShape,
                        {{"orchestration_shape", shape},
                         {"block_kind", std::string(block_kind_name(d.decoder_stack->block_kind))}});
    }
    return encoder_allowed({llm ? BlockKind::TransformerEncoderLayer : BlockKind::ConformerBlock});
}

// The invocation limit is optional by itself but becomes mandatory once a scoped slice is present.
Result check_spans(const BuiltinArchitectureDescriptor& d) {
    if (d.invocation_max_seconds && !finite_positive(*d.invocation_max_seconds)) {
        return fail_for(d, InventoryKind::InvocationSpanNotFinitePositive,
                        {{"max_seconds", debug_float(*d.invocation_max_seconds)}});
    }
    if (d.scoped_slice) {
        // The slice's two spans are its first and third values; a NaN first value counts as absent.
        float first = d.scoped_slice->first_seconds;
        float third = d.scoped_slice->third_seconds;
        // A NaN on either side yields the other value, and otherwise the larger one counts. Spans
        // of 20 and 30 require 30, so an invocation limit of 25 fails and one of exactly 30
        // passes. Plain std::max would not do, since its result with NaN depends on argument
        // order.
        float required = std::isnan(first) ? third : std::isnan(third) ? first : std::max(first, third);
        if (!d.invocation_max_seconds || *d.invocation_max_seconds < required) {
            return fail_for(d, InventoryKind::ScopedSliceInvocationSpanMismatch,
                            {{"required_seconds", debug_float(required)},
                             {"invocation_max_seconds", debug_optional_float(d.invocation_max_seconds)}});
        }
    }
    const MaxSafeChunk& chunk = d.max_safe_chunk_seconds;
    // The seconds value is examined for the bounded kind alone; for other kinds it is ignored.
    if (chunk.kind == MaxSafeChunk::Kind::Bounded && !finite_positive(chunk.seconds)) {
        return fail_for(d, InventoryKind::EncoderAttentionSpanNotFinitePositive,
                        {{"max_safe_chunk_seconds", debug_float(chunk.seconds)}});
    }
    return {};
}

Result check_descriptor(const BuiltinArchitectureDescriptor& d, const FootprintCheck& check_footprint) {
    if (!is_snake_case(d.module_slug)) {
        return fail_for(d, InventoryKind::ModuleSlugNotSnakeCase, {{"module_slug", debug_quoted(d.module_slug)}});
    }
    // The order decides which error is reported when a descriptor breaks several rules. Each step
    // has the same signature, so another check can be added to this list.
    for (auto step : {check_languages, check_schema, check_block_stacks, check_spans}) {
        if (auto r = step(d); !r) return r;
    }
    if (d.quantization_floor.quantization_architecture != d.model_architecture) {
        return fail_for(d, InventoryKind::QuantizationArchitectureMismatch,
                        {{"quantization_architecture", debug_quoted(d.quantization_floor.quantization_architecture)}});
    }
    // The caller's check reports a problem by returning a reason; an empty result means the
    // footprint is accepted. It runs last, on a descriptor that has passed every other check, and
    // its reason goes into the message unquoted.
    if (auto reason = check_footprint(d)) return fail_for(d, InventoryKind::ResidentFootprintInvalid, {{"reason", *reason}});
    return {};
}

// Slugs get a full pass of their own, so a slug clash anywhere is reported ahead of a clash of
// adapters or architectures.
Result check_across(std::span<const BuiltinArchitectureDescriptor> table) {
    for (size_t i = 0; i < table.size(); ++i) {
        for (size_t j = i + 1; j < table.size(); ++j) {
            if (table[i].module_slug == table[j].module_slug) {
                return fail(InventoryKind::DuplicateModuleSlug,
                            {{"module_slug", debug_quoted(table[i].module_slug)},
                             {"first_model_architecture", debug_quoted(table[i].model_architecture)},
                             {"duplicate_model_architecture", debug_quoted(table[j].model_architecture)}});
            }
        }
    }
    // Walks by the later entry of a pair, unlike the slug pass, which walks by the earlier one. If
    // entries 0 and 3 clash and so do 1 and 2, this loop reports 1 and 2, while the slug pass
    // would report 0 and 3. For the same entry, the adapter id is compared before the
    // architecture.
    for (size_t j = 0; j < table.size(); ++j) {
        const auto& dup = table[j];
        auto earlier = table.first(j);
        auto same_adapter = std::find_if(earlier.begin(), earlier.end(),
                                         [&](const auto& d) { return d.adapter_id == dup.adapter_id; });
        if (same_adapter != earlier.end()) {
            return fail(InventoryKind::DuplicateAdapterId,
                        {{"adapter_id", debug_quoted(dup.adapter_id)},
                         {"first_model_architecture", debug_quoted(same_adapter->model_architecture)},
                         {"duplicate_model_architecture", debug_quoted(dup.model_architecture)}});
        }
        auto same_arch = std::find_if(earlier.begin(), earlier.end(),
                                      [&](const auto& d) { return d.model_architecture == dup.model_architecture; });
        if (same_arch != earlier.end()) {
            // The shared architecture name already leads the message, so the two adapter ids are
            // what tells the entries apart.
            return fail_for(dup, InventoryKind::DuplicateModelArchitecture,
                            {{"first_adapter_id", debug_quoted(same_arch->adapter_id)},
                             {"duplicate_adapter_id", debug_quoted(dup.adapter_id)}});
        }
    }
    return {};
}

}  // namespace

// An empty table passes, since neither stage has anything to compare.
std::expected<void, BuiltinInventoryValidationError> validate_builtin_architecture_inventory(
    std::span<const BuiltinArchitectureDescriptor> table, const FootprintCheck& check_footprint) {
    for (const auto& d : table) {
        if (auto r = check_descriptor(d, check_footprint); !r) return r;
    }
    return check_across(table);
}

std::string inventory_validation_failure_text(const BuiltinInventoryValidationError& error) {
    // The debug text already starts with the name of the kind, so the kind is not added again.
    return "builtin architecture registry failed validation: " + error.debug;
}

}  // namespace vestral::arch
