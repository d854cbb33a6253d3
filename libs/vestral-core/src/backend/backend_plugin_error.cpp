/*
 * Gives each failure of finding, checking or loading a backend library its kind and its finished
 * sentence. The factories follow the same pattern as BackendActivationError: text is formatted
 * once, owned by the error, and returned unchanged by to_string. Errors from other components
 * arrive already turned into text, so their own kinds are lost here and callers can branch on this
 * class's kind alone.
 */
#include "backend/backend_plugin_error.h"

#include <fmt/format.h>

namespace vestral::backend {


// The text has no variable part, so it goes to the constructor without formatting.
BackendPluginError BackendPluginError::dynamic_loading_unavailable() {
    return {Kind::DynamicLoadingUnavailable,
            "an optional backend plugin was selected in a host without GGML_BACKEND_DL"};
}
BackendPluginError BackendPluginError::home_unresolved(std::string_view detail) {
    return {Kind::HomeUnresolved, fmt::format("Vestral home could not be resolved: {}", detail)};
}
BackendPluginError BackendPluginError::catalog_unavailable(std::string_view detail) {
    return {Kind::CatalogUnavailable, fmt::format("the signed backend catalog could not be loaded: {}", detail)};
}
// The detail may itself be a full sentence from BackendActivationError, in which case the message
// names the activation state twice: once here as the summary, then with the path or rule that
// failed.
BackendPluginError BackendPluginError::activation_state_invalid(std::string_view detail) {
    return {Kind::ActivationStateInvalid, fmt::format("backend activation state is invalid: {}", detail)};
}
BackendPluginError BackendPluginError::overrides_debug_only() {
    return {Kind::OverridesDebugOnly, "backend plugin environment overrides are available only in debug builds"};
}
BackendPluginError BackendPluginError::bundled_directory_unsafe(std::string_view detail) {
    return {Kind::BundledDirectoryUnsafe,
            fmt::format("the bundled backend directory could not be resolved safely: {}", detail)};
}
BackendPluginError BackendPluginError::pack_unresolved(std::string_view pack, std::string_view detail) {
    return {Kind::PackUnresolved, fmt::format("backend pack '{}' could not be resolved: {}", pack, detail)};
}
// Carries the pack but no detail, so the differing ABI field is not reported.
BackendPluginError BackendPluginError::host_abi_incompatible(std::string_view pack) {
    return {Kind::HostAbiIncompatible, fmt::format("backend pack '{}' is not compatible with this host ABI", pack)};
}
// Absent and damaged packs share this kind; the detail separates them. PackUnresolved is the kind
// for a pack that could not be resolved at all.
BackendPluginError BackendPluginError::pack_integrity_failed(std::string_view pack, std::string_view detail) {
    return {Kind::PackIntegrityFailed,
            fmt::format("backend pack '{}' is not installed or failed integrity verification: {}", pack, detail)};
}
BackendPluginError BackendPluginError::pack_escaped_install_dir(std::string_view pack) {
    return {Kind::PackEscapedInstallDir,
            fmt::format("backend pack '{}' resolved outside its verified install directory", pack)};
}
BackendPluginError BackendPluginError::pack_path_not_utf8(std::string_view pack) {
    return {Kind::PackPathNotUtf8,
            fmt::format("backend pack '{}' has a path that cannot be represented as UTF-8", pack)};
}
BackendPluginError BackendPluginError::pack_load_failed(std::string_view pack) {
    return {Kind::PackLoadFailed, fmt::format("backend pack '{}' could not be loaded by ggml", pack)};
}
BackendPluginError BackendPluginError::pack_attestation_failed(std::string_view pack) {
    return {Kind::PackAttestationFailed, fmt::format("backend pack '{}' failed live device/driver attestation", pack)};
}
// Names no pack, unlike its neighbours, so the detail has to identify the artifact. The wording
// also promises that no provider was loaded, so it fits only failures ahead of that step.
BackendPluginError BackendPluginError::qualification_artifact_invalid(std::string_view detail) {
    return {Kind::QualificationArtifactInvalid,
            fmt::format("qualification artifact verification failed before provider load: {}", detail)};
}
// Three views in a row are easy to swap: what was registered comes before what was expected. With
// "bundled-cpu", "Vulkan" and "cpu" the text reads: backend pack 'bundled-cpu' registered
// 'Vulkan', expected provider 'cpu'.
BackendPluginError BackendPluginError::provider_mismatch(std::string_view pack, std::string_view registered,
                                                         std::string_view expected_provider) {
    return {Kind::ProviderMismatch, fmt::format("backend pack '{}' registered '{}', expected provider '{}'", pack,
                                             registered, expected_provider)};
}

}  // namespace vestral::backend
