#pragma once
// What kernel supervision needs of the running application: where shipped files are, how to
// tell the front end, and the kernel-selection services of backend management. The start-up
// code fills it from the application; tests fill it with fakes.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_trust.h"
#include "platform/credential_store.h"
#include "platform/url_opener.h"

namespace vestral::sidecar {

struct SidecarHost {
    std::optional<std::filesystem::path> resource_dir;  // holds binaries/ and the shipped documents
    std::filesystem::path app_executable;               // the running application
    std::optional<std::filesystem::path> project_dir;   // build-time source folder (development)
    // The catalog keys the kernels are started with: the build's, the same as the desktop's catalog.
    catalog::CatalogTrust catalog_trust = catalog::built_in_catalog_trust();

    // Emit an event with a JSON payload to every window, or to the main window alone (what the
    // overlays' pages are not to see); failures are the emitter's own.
    std::function<void(std::string_view event, const std::string& payload_json)> emit;
    std::function<void(std::string_view event, const std::string& payload_json)> emit_to_main;
    // The activated accelerated backend's vendor as the backend plugin host reports it.
    std::function<std::expected<std::optional<std::string>, std::string>()> activated_backend_vendor;
    std::function<std::expected<void, std::string>()> deactivate_backend_selector;
    std::function<void(const std::string& provider)> clear_failed_provider_selection;
    std::function<bool()> load_kernel_selection;
    std::function<void(bool)> refresh_tray_menu;
    // The desktop's default handlers: a folder opened, a shipped document shown in its folder.
    std::shared_ptr<platform::UrlOpener> file_manager;

    platform::CredentialStore* credentials = nullptr;
};

}  // namespace vestral::sidecar
