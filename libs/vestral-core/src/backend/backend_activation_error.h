#pragma once
// Failures around the activation state, the qualification selector and the operations of the
// backend plugin store. The boot never keeps one: it carries the text inside a
// BackendPluginError. Each kind has a fixed English text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace vestral::backend {

class BackendActivationError {
public:
    enum class Kind : uint8_t {
        ReadFailed, InvalidRecord, UnsupportedSchema, NoUniquePack, CatalogStateRefused, QualificationScopeInvalid,
        PackNotInstalled, InstallFailed, StoreBusy, WriteFailed, LiveIdentityMissing, ProviderUnsupported,
        DiscoveryFailed, NoSignedPackForTarget, LocalImportRejected, InUsePackDelete,
    };
    using Path = std::filesystem::path;

    static BackendActivationError read_failed(const Path& path, const IoError& error);
    // `message` is the JSON reader's message (with its position) or a rule text.
    static BackendActivationError invalid_record(const Path& path, std::string_view message);
    static BackendActivationError unsupported_schema(uint32_t schema);
    static BackendActivationError no_unique_pack(std::string_view detail);
    static BackendActivationError catalog_state_refused(std::string_view pack, std::string_view state_word);
    static BackendActivationError qualification_scope_invalid(std::string_view detail);
    static BackendActivationError pack_not_installed(std::string_view detail);
    static BackendActivationError install_failed(std::string_view detail);
    static BackendActivationError store_busy(std::string_view detail);
    static BackendActivationError write_failed(const Path& path, const IoError& error);
    static BackendActivationError live_identity_missing();
    static BackendActivationError provider_unsupported(std::string_view detail);
    static BackendActivationError discovery_failed(std::string_view provider, std::string_view detail);
    static BackendActivationError no_signed_pack_for_target(std::string_view target, std::string_view detail);
    static BackendActivationError local_import_rejected(std::string_view detail);
    static BackendActivationError in_use_pack_delete(std::string_view pack_label);

    Kind kind() const { return kind_; }
    const std::string& to_string() const { return text_; }

private:
    BackendActivationError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace vestral::backend
