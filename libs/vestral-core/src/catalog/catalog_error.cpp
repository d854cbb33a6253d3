/*
 * Turns the three error types of the catalog module into messages for the user. Each formatter
 * hands the error's `kind` variant to std::visit together with a set of lambdas, one per
 * alternative, so the alternative stored in the error picks the text and its lambda reads that
 * alternative's fields. Lists of candidates, tags or matches pass through one joining helper.
 * Nothing is printed here and no state is kept; the caller gets an owned string.
 */
#include "catalog/catalog_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::catalog {
namespace {

// Lists inside the texts are shown comma-separated.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        // The separator goes in front of an item once there is text, so nothing trails at the end:
        // "a" and "b" give "a, b", a single item gives itself, and an empty list gives an empty
        // string.
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

std::string fmt_catalog_error(const CatalogError& error) {
    using E = CatalogError;
    // None of the lambdas is generic, so a new alternative in CatalogError::kind does not compile
    // until it gets a lambda here. std::visit also needs one common return type, which is
    // std::string throughout.
    return std::visit(
        Overloaded{
            [](const E::UnsupportedSchema& e) {
                return fmt::format(
                    "Unsupported model catalog schema_version {}; update Vestral to read this catalog.",
                    e.schema_version);
            },
            [](const E::Read& e) { return fmt::format("Could not read model catalog '{}': {}", e.location, e.message); },
            [](const E::Parse& e) {
                // The parse error travels as a json::Error and becomes text only here, after the
                // label that names the source.
                return fmt::format("Could not parse model catalog '{}': {}", e.label, e.error.to_string());
            },
            [](const E::Cache& e) {
                // The path is converted with string() first because fmt/format.h alone brings no
                // formatter for std::filesystem::path.
                return fmt::format("Could not cache model catalog at '{}': {}", e.path.string(), e.error.to_string());
            },
            [](const E::CreateHome& e) {
                return fmt::format("Could not create Vestral home directory '{}': {}", e.path.string(),
                                   e.error.to_string());
            },
            [](const E::Security& e) {
                return fmt::format("Model catalog security check failed for '{}': {}", e.location, e.message);
            },
            [](const E::StagedEntries& e) {
                // The adjacent literals form a single format string, so each piece but the last
                // must end in a space. Its one placeholder takes the location.
                return fmt::format(
                    "Catalog '{}' verified under the production signing key but contains staged (public: false) "
                    "entries, which the production endpoint never serves; refusing to use it as the production "
                    "catalog",
                    e.location);
            },
            [](const E::Invalid& e) { return fmt::format("Invalid model catalog: {}", e.message); },
            [](const E::InvalidPullReference& e) {
                // The angle brackets are plain text to fmt; only braces mark arguments, and the
                // single pair takes the rejected reference.
                return fmt::format(
                    "Invalid pull reference '{}'. Use <id> or <id>:<quant>, for example moonshine-tiny:q8.",
                    e.reference);
            },
            [](const E::ModelNotFound& e) {
                return fmt::format("Model '{}' was not found in the model catalog.", e.reference);
            },
            [](const E::ModelNeedsNewerBuild& e) {
                // All three arguments are strings, so a swapped order would still compile.
                // Required comes before current: a model "m" needing 2.1.0 on build 2.0.0 reads
                // "Model 'm' requires Vestral >= 2.1.0 (this build is 2.0.0)."
                return fmt::format("Model '{}' requires Vestral >= {} (this build is {}). Update Vestral to use it.",
                                   e.model_id, e.required, e.current);
            },
            [](const E::AmbiguousModelReference& e) {
                // With the candidates "a:q8" and "b:q8" the message ends "Use one of: a:q8, b:q8."
                return fmt::format("Model reference '{}' is ambiguous. Use one of: {}.", e.reference,
                                   joined(e.candidates));
            },
            [](const E::QuantNotProvided& e) {
                return fmt::format("Model '{}' does not provide quant '{}'. Available pulls: {}.", e.model_id,
                                   e.quant, joined(e.available_pulls));
            },
            [](const E::RecommendedQuantMissing& e) {
                return fmt::format("Catalog model '{}' has recommended_quant '{}', but no matching quant entry.",
                                   e.model_id, e.recommended_quant);
            },
            [](const E::ConflictingQuantSelection& e) {
                // The reference's quant is named first and the --quant value second, matching the
                // order of the struct's fields.
                return fmt::format("Conflicting quant selection: reference requested '{}' but --quant requested '{}'.",
                                   e.reference_quant, e.option_quant);
            },
        },
        error.kind);
}

std::string fmt_model_reference_error(const ModelReferenceError& error) {
    using E = ModelReferenceError;
    return std::visit(
        Overloaded{
            [](const E::InvalidReference& e) {
                return fmt::format("Invalid model reference '{}'. Use model or model:tag.", e.reference);
            },
            [](const E::UnknownModel& e) {
                // This message spans two lines because of the embedded newline, so a caller that
                // prefixes or indents its output has to allow for that.
                return fmt::format("Unknown model: {}\nRun `vestral list` to see available models.", e.reference);
            },
            [](const E::FamilyLacksTag& e) {
                return fmt::format("Model family '{}' does not have variant tag '{}'. Available tags: {}.", e.family,
                                   e.tag, joined(e.available_tags));
            },
            [](const E::Ambiguous& e) {
                return fmt::format("Model reference '{}' is ambiguous. Use an explicit tag such as one of: {}.",
                                   e.reference, joined(e.candidates));
            },
            [](const E::DefaultVariantWithoutCard& e) {
                return fmt::format(
                    "Model family '{}' has default variant '{}', but no matching registry card was found.", e.family,
                    e.variant);
            },
        },
        error.kind);
}

std::string fmt_backend_selection_error(const BackendSelectionError& error) {
    using E = BackendSelectionError;
    // The NoBackends lambda wraps its literal in std::string: a bare literal would make it return
    // const char*, and std::visit rejects lambdas whose return types differ.
    return std::visit(
        Overloaded{
            [](const E::NoBackends&) { return std::string("The catalog declares no downloadable backends."); },
            [](const E::UnknownBackend& e) {
                return fmt::format("Unknown backend '{}'. Available backends: {}.", e.id, joined(e.available_ids));
            },
            [](const E::NewerBuildNeeded& e) {
                return fmt::format("Backend '{}' requires Vestral >= {} (this build is {}). Update Vestral to use it.",
                                   e.id, e.required, e.current);
            },
            [](const E::NoMatch& e) {
                // The backend kind is placed unquoted as part of the sentence, while the host ABI
                // and device target are quoted as values.
                return fmt::format("No {} backend pack matches host ABI '{}' and device target '{}'.", e.backend_kind,
                                   e.host_abi, e.device_target);
            },
            [](const E::SeveralMatch& e) {
                return fmt::format("More than one {} backend pack matches host ABI '{}' and device target '{}': {}.",
                                   e.backend_kind, e.host_abi, e.device_target, joined(e.matches));
            },
        },
        error.kind);
}

}  // namespace vestral::catalog
