#pragma once
// Failures of resolving, verifying and loading a backend library: the bundled CPU modules
// (named "bundled-cpu") and an activated or qualified accelerator pack. Each kind has a fixed
// English text; errors of other components enter as their display text in a detail field.
#include <cstdint>
#include <string>
#include <string_view>

namespace vestral::backend {

class BackendPluginError {
public:
    enum class Kind : uint8_t {
        DynamicLoadingUnavailable, HomeUnresolved, CatalogUnavailable, ActivationStateInvalid, OverridesDebugOnly,
        BundledDirectoryUnsafe, PackUnresolved, HostAbiIncompatible, PackIntegrityFailed, PackEscapedInstallDir,
        PackPathNotUtf8, PackLoadFailed, PackAttestationFailed, QualificationArtifactInvalid, ProviderMismatch,
    };

    static BackendPluginError dynamic_loading_unavailable();
    static BackendPluginError home_unresolved(std::string_view detail);
    static BackendPluginError catalog_unavailable(std::string_view detail);
    static BackendPluginError activation_state_invalid(std::string_view detail);
    static BackendPluginError overrides_debug_only();
    static BackendPluginError bundled_directory_unsafe(std::string_view detail);
    static BackendPluginError pack_unresolved(std::string_view pack, std::string_view detail);
    static BackendPluginError host_abi_incompatible(std::string_view pack);
    static BackendPluginError pack_integrity_failed(std::string_view pack, std::string_view detail);
    static BackendPluginError pack_escaped_install_dir(std::string_view pack);
    static BackendPluginError pack_path_not_utf8(std::string_view pack);
    static BackendPluginError pack_load_failed(std::string_view pack);
    static BackendPluginError pack_attestation_failed(std::string_view pack);
    static BackendPluginError qualification_artifact_invalid(std::string_view detail);
    // `expected_provider` is "cpu", "vulkan", "hip", "cuda" or "known backend".
    static BackendPluginError provider_mismatch(std::string_view pack, std::string_view registered,
                                                std::string_view expected_provider);

    Kind kind() const { return kind_; }
    const std::string& to_string() const { return text_; }

private:
    BackendPluginError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The label of the CPU modules shipped beside the executable, in place of a pack identifier.
inline constexpr std::string_view kBundledCpuPackLabel = "bundled-cpu";

}  // namespace vestral::backend
