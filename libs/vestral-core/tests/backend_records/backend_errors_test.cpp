/*
 * Pins the kind and the message text of the plugin and activation errors. Both tables pair an
 * error made by its factory function with the kind and the full sentence expected, and compare
 * them through kind() and to_string(). The last test shows how the two types join: an activation
 * error enters a plugin error as text, so its own kind does not travel along.
 */
#include "backend/backend_activation_error.h"
#include "backend/backend_plugin_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace vestral::backend {
namespace {

TEST(BackendPluginErrorText, EveryKindShowsItsFixedText) {
    using K = BackendPluginError::Kind;
    using E = BackendPluginError;
    // Kind and text are stated separately from the factory call, so a factory that sets the wrong
    // kind shows up even when its sentence is right.
    struct Case {
        E error;
        K kind;
        std::string text;
    };
    // The rows are listed by hand, so a new kind needs its own row here. Details go into the
    // sentence unchanged, even with quotes and colons as in "lock '/x': busy". For
    // provider_mismatch the arguments are the pack, the name that was registered and the provider
    // that was expected, in that order.
    const std::vector<Case> cases{
        {E::dynamic_loading_unavailable(), K::DynamicLoadingUnavailable,
         "an optional backend plugin was selected in a host without GGML_BACKEND_DL"},
        {E::home_unresolved("no HOME"), K::HomeUnresolved, "Vestral home could not be resolved: no HOME"},
        {E::catalog_unavailable("c"), K::CatalogUnavailable, "the signed backend catalog could not be loaded: c"},
        {E::activation_state_invalid("a"), K::ActivationStateInvalid, "backend activation state is invalid: a"},
        {E::overrides_debug_only(), K::OverridesDebugOnly,
         "backend plugin environment overrides are available only in debug builds"},
        {E::bundled_directory_unsafe("b"), K::BundledDirectoryUnsafe,
         "the bundled backend directory could not be resolved safely: b"},
        {E::pack_unresolved("p", "d"), K::PackUnresolved, "backend pack 'p' could not be resolved: d"},
        {E::host_abi_incompatible("p"), K::HostAbiIncompatible, "backend pack 'p' is not compatible with this host ABI"},
        {E::pack_integrity_failed("p", "lock '/x': busy"), K::PackIntegrityFailed,
         "backend pack 'p' is not installed or failed integrity verification: lock '/x': busy"},
        {E::pack_escaped_install_dir("p"), K::PackEscapedInstallDir,
         "backend pack 'p' resolved outside its verified install directory"},
        {E::pack_path_not_utf8(kBundledCpuPackLabel), K::PackPathNotUtf8,
         "backend pack 'bundled-cpu' has a path that cannot be represented as UTF-8"},
        {E::pack_load_failed("p"), K::PackLoadFailed, "backend pack 'p' could not be loaded by ggml"},
        {E::pack_attestation_failed("p"), K::PackAttestationFailed,
         "backend pack 'p' failed live device/driver attestation"},
        {E::qualification_artifact_invalid("q"), K::QualificationArtifactInvalid,
         "qualification artifact verification failed before provider load: q"},
        {E::provider_mismatch("cuda-12", "Vulkan0", "cuda"), K::ProviderMismatch,
         "backend pack 'cuda-12' registered 'Vulkan0', expected provider 'cuda'"},
    };
    for (const Case& c : cases) {
        // The expected text labels a failed kind check, which would otherwise not say which row it
        // came from.
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
        const E copy = c.error;  // a copied failure keeps its kind and text
        EXPECT_EQ(copy.kind(), c.kind);
        EXPECT_EQ(copy.to_string(), c.text);
    }
}

TEST(BackendActivationErrorText, EveryKindShowsItsFixedText) {
    using K = BackendActivationError::Kind;
    using E = BackendActivationError;
    // The system's wording for EACCES can differ between platforms, so the expected texts take it
    // from this same object instead of spelling it out.
    const IoError denied = IoError::from_errno(EACCES);
    struct Case {
        E error;
        K kind;
        std::string text;
    };
    // Both read_failed and write_failed put the path before the system error. unsupported_schema
    // takes the number itself, and discovery_failed puts the provider in parentheses ahead of the
    // detail. The texts are compared whole, so punctuation counts too.
    const std::vector<Case> cases{
        {E::read_failed("/h/backends/active.json", denied), K::ReadFailed,
         "backend activation state could not be read from '/h/backends/active.json': " + denied.to_string()},
        {E::invalid_record("/a", "m at line 1 column 2"), K::InvalidRecord,
         "backend activation state at '/a' is invalid: m at line 1 column 2"},
        {E::unsupported_schema(3), K::UnsupportedSchema, "backend activation state has unsupported schema 3"},
        {E::no_unique_pack("d"), K::NoUniquePack, "no unique compatible backend pack is available: d"},
        {E::catalog_state_refused("p", "unknown"), K::CatalogStateRefused,
         "backend pack 'p' is unknown in the signed catalog and cannot be activated"},
        {E::qualification_scope_invalid("d"), K::QualificationScopeInvalid, "backend qualification scope is invalid: d"},
        {E::pack_not_installed("d"), K::PackNotInstalled,
         "compatible backend pack is not installed or failed verification: d"},
        {E::install_failed("d"), K::InstallFailed, "backend pack installation failed: d"},
        {E::store_busy("d"), K::StoreBusy, "backend plugin store is busy or unavailable: d"},
        {E::write_failed("/a", denied), K::WriteFailed,
         "backend activation state could not be written to '/a': " + denied.to_string()},
        {E::live_identity_missing(), K::LiveIdentityMissing,
         "backend activation device target and live driver proof must be non-empty"},
        {E::provider_unsupported("d"), K::ProviderUnsupported,
         "the requested provider is unsupported by the live device or driver: d"},
        {E::discovery_failed("vulkan", "d"), K::DiscoveryFailed,
         "the requested provider failed live device discovery (vulkan): d"},
        {E::no_signed_pack_for_target("gfx1100", "d"), K::NoSignedPackForTarget,
         "no signed backend pack matches live target 'gfx1100': d"},
        {E::local_import_rejected("d"), K::LocalImportRejected, "local GPU acceleration pack import rejected: d"},
        {E::in_use_pack_delete("cuda"), K::InUsePackDelete,
         "cannot delete the in-use 'cuda' GPU acceleration pack; switch away first"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(BackendErrorNesting, AnActivationFailureEntersThePluginErrorByItsText) {
    // The final message keeps both prefixes, outer first: the plugin sentence, then the activation
    // sentence, then the detail. Turning the inner error into text before wrapping it is what
    // carries its explanation over.
    const auto inner = BackendActivationError::qualification_scope_invalid("scoped qualification selector is missing");
    EXPECT_EQ(BackendPluginError::activation_state_invalid(inner.to_string()).to_string(),
              "backend activation state is invalid: backend qualification scope is invalid: scoped qualification "
              "selector is missing");
}

}  // namespace
}  // namespace vestral::backend
