/*
 * Pairs each error kind with its finished English text at the moment the error is made. Every
 * factory returns through the private constructor, so kind and wording are chosen together in one
 * place. Arguments are formatted into an owned string at once, so the views, paths and I/O errors
 * passed in need to live only for the call. Callers that must branch use the kind, since details
 * are folded into the text and cannot be taken out again.
 */
#include "backend/backend_activation_error.h"

#include <fmt/format.h>

namespace vestral::backend {


BackendActivationError BackendActivationError::read_failed(const Path& path, const IoError& error) {
    return {Kind::ReadFailed, fmt::format("backend activation state could not be read from '{}': {}", path.string(),
                                       error.to_string())};
}
// Unlike read_failed, this is for content that was read but broke a rule, so it takes a message
// instead of an IoError. Braces inside the message are harmless, as it is an argument and not the
// format string.
BackendActivationError BackendActivationError::invalid_record(const Path& path, std::string_view message) {
    return {Kind::InvalidRecord, fmt::format("backend activation state at '{}' is invalid: {}", path.string(), message)};
}
BackendActivationError BackendActivationError::unsupported_schema(uint32_t schema) {
    return {Kind::UnsupportedSchema, fmt::format("backend activation state has unsupported schema {}", schema)};
}
BackendActivationError BackendActivationError::no_unique_pack(std::string_view detail) {
    return {Kind::NoUniquePack, fmt::format("no unique compatible backend pack is available: {}", detail)};
}
// The state word lands in the middle of the sentence, after "is", so it has to read as a
// description of the pack: the word "activated" would give "backend pack 'x' is activated in the
// signed catalog and cannot be activated".
BackendActivationError BackendActivationError::catalog_state_refused(std::string_view pack, std::string_view state_word) {
    return {Kind::CatalogStateRefused,
            fmt::format("backend pack '{}' is {} in the signed catalog and cannot be activated", pack, state_word)};
}
BackendActivationError BackendActivationError::qualification_scope_invalid(std::string_view detail) {
    return {Kind::QualificationScopeInvalid, fmt::format("backend qualification scope is invalid: {}", detail)};
}
// One kind covers both an absent pack and one that failed verification; the detail is what tells
// them apart.
BackendActivationError BackendActivationError::pack_not_installed(std::string_view detail) {
    return {Kind::PackNotInstalled,
            fmt::format("compatible backend pack is not installed or failed verification: {}", detail)};
}
BackendActivationError BackendActivationError::install_failed(std::string_view detail) {
    return {Kind::InstallFailed, fmt::format("backend pack installation failed: {}", detail)};
}
BackendActivationError BackendActivationError::store_busy(std::string_view detail) {
    return {Kind::StoreBusy, fmt::format("backend plugin store is busy or unavailable: {}", detail)};
}
BackendActivationError BackendActivationError::write_failed(const Path& path, const IoError& error) {
    return {Kind::WriteFailed, fmt::format("backend activation state could not be written to '{}': {}", path.string(),
                                        error.to_string())};
}
// Takes no detail, so the text names both halves of the identity. read_backend_activation_state
// returns it for a blank device target and for a malformed driver version alike.
BackendActivationError BackendActivationError::live_identity_missing() {
    return {Kind::LiveIdentityMissing, "backend activation device target and live driver proof must be non-empty"};
}
BackendActivationError BackendActivationError::provider_unsupported(std::string_view detail) {
    return {Kind::ProviderUnsupported,
            fmt::format("the requested provider is unsupported by the live device or driver: {}", detail)};
}
// The provider appears in parentheses ahead of the detail. Both parameters are string views, so
// swapped arguments would compile and give a misleading text.
BackendActivationError BackendActivationError::discovery_failed(std::string_view provider, std::string_view detail) {
    return {Kind::DiscoveryFailed,
            fmt::format("the requested provider failed live device discovery ({}): {}", provider, detail)};
}
BackendActivationError BackendActivationError::no_signed_pack_for_target(std::string_view target, std::string_view detail) {
    return {Kind::NoSignedPackForTarget,
            fmt::format("no signed backend pack matches live target '{}': {}", target, detail)};
}
BackendActivationError BackendActivationError::local_import_rejected(std::string_view detail) {
    return {Kind::LocalImportRejected, fmt::format("local GPU acceleration pack import rejected: {}", detail)};
}
// The label is placed between quotes as given; the check that the pack is in use belongs to the
// caller.
BackendActivationError BackendActivationError::in_use_pack_delete(std::string_view pack_label) {
    return {Kind::InUsePackDelete,
            fmt::format("cannot delete the in-use '{}' GPU acceleration pack; switch away first", pack_label)};
}

}  // namespace vestral::backend
