/*
 * Picks the single table row that fits a pack's metadata, or says why none can be picked.
 * check_pack_metadata_keys validates the keys first, then the package version, then filters the
 * table by family and full identity, and succeeds only on exactly one match. Each failure carries
 * a kind and a debug text, which adapter_selection_failure_text turns into a message.
 * adapter_route_for is the later step, which finds a row again by its architecture id.
 */
#include "arch/adapter_selection.h"

#include <optional>
#include <vector>

#include "arch/debug_form.h"
#include "common/assert.h"
#include "common/unicode_trim.h"

namespace vestral::arch {

namespace {

using Error = RuntimeAdapterSelectionError;
using K = Error::Kind;

std::unexpected<Error> invalid_metadata(const PackMetadataKeyError& key_error) {
    return std::unexpected(Error{K::InvalidMetadata, "InvalidMetadata(" + pack_metadata_key_error_debug(key_error) + ")"});
}

}  // namespace

// An undeclared tokenizer fits every row, so rows that differ only in their tokenizer can all
// match the same pack.
bool adapter_matches_pack_identity(const BuiltinArchitectureDescriptor& d, const PackAdapterIdentity& identity) {
    return identity.package_version == "1" && identity.model_family == d.model_family &&
           identity.model_architecture == d.model_architecture && identity.audio_frontend_id == d.audio_frontend_id &&
           identity.decode_policy_id == d.decode_policy.id && (!identity.tokenizer_id || *identity.tokenizer_id == d.tokenizer_id);
}

std::expected<BuiltinArchitectureDescriptor, RuntimeAdapterSelectionError> check_pack_metadata_keys(
    std::span<const BuiltinArchitectureDescriptor> table, const PackMetadata& metadata) {
    auto tokenizer_it = metadata.find(kTokenizerIdKey);
    auto required = read_required_pack_metadata(metadata);
    // Required keys are judged before the tokenizer, so a pack with both problems reports the
    // required key.
    if (!required) return invalid_metadata(required.error());
    std::optional<std::string_view> tokenizer;
    if (tokenizer_it != metadata.end()) {
        // Trimming serves only this emptiness test; the stored text is compared as it is. A value
        // of three spaces is refused here, while one with a leading space passes and then fails to
        // equal the row's id.
        if (trim_unicode_whitespace(tokenizer_it->second).empty()) {
            return invalid_metadata({PackMetadataKeyError::Kind::EmptyValue, kTokenizerIdKey});
        }
        tokenizer = tokenizer_it->second;
    }
    const auto [version, family, architecture, frontend, policy] = *required;
    // Checked ahead of the table, so a wrong version is reported even when the family is unknown
    // too.
    if (version != "1") {
        return std::unexpected(Error{K::UnsupportedPackageVersion,
                                     debug_struct("UnsupportedPackageVersion",
                                                  {{"expected", debug_quoted("1")}, {"found", debug_quoted(version)}})});
    }
    // Separates a family with no row at all from one whose rows differ in another identifier.
    bool family_known = false;
    std::vector<const BuiltinArchitectureDescriptor*> matches;
    for (const auto& d : table) {
        if (d.model_family != family) continue;
        family_known = true;
        if (adapter_matches_pack_identity(d, {version, family, architecture, frontend, policy, tokenizer})) matches.push_back(&d);
    }
    if (!family_known) {
        return std::unexpected(
            Error{K::UnknownFamily, debug_struct("UnknownFamily", {{"model_family", debug_quoted(family)}})});
    }
    if (matches.size() == 1) return *matches.front();
    if (matches.empty()) {
        std::optional<std::string> tokenizer_text;
        if (tokenizer) tokenizer_text = std::string(*tokenizer);
        return std::unexpected(Error{K::NoMatchingAdapter,
                                     debug_struct("NoMatchingAdapter",
                                                  {{"model_family", debug_quoted(family)},
                                                   {"model_architecture", debug_quoted(architecture)},
                                                   {"audio_frontend_id", debug_quoted(frontend)},
                                                   {"decode_policy_id", debug_quoted(policy)},
                                                   {"tokenizer_id", debug_optional_quoted(tokenizer_text)}})});
    }
    // Two or more rows fit. With two rows alike except for their tokenizer, a pack that declares
    // none ends here, while one that declares either tokenizer gets a single match.
    std::vector<std::string> adapter_ids;
    for (const auto* d : matches) adapter_ids.emplace_back(d->adapter_id);
    return std::unexpected(
        Error{K::Ambiguous, debug_struct("Ambiguous", {{"adapter_ids", debug_quoted_list(adapter_ids)}})});
}

std::string adapter_selection_failure_text(const RuntimeAdapterSelectionError& error) {
    return "runtime adapter selection failed: " + error.debug;
}

// The first row with this architecture wins, so table order decides if several share it.
AdapterRoute adapter_route_for(std::span<const BuiltinArchitectureDescriptor> table, std::string_view architecture_id) {
    for (const auto& d : table) {
        if (d.model_architecture == architecture_id) return adapter_route(d);
    }
    const std::string text = "builtin architecture '" + std::string(architecture_id) + "' must be registered";
    // Control must not come back from this call, as there is no route to return.
    invariant_failed(text.c_str(), __FILE__, __LINE__);
}

}  // namespace vestral::arch
