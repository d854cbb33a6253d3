#pragma once
// What the tray reads from kernel supervision and the front end's local settings. Kernel
// supervision is not part of this module; the application wires an adapter over it, tests a fake.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vestral::tray_menu {

// A model of the cached signed catalog: its `id` and `kind` ("asr-model" when the catalog
// gives none).
struct TrayCatalogModel {
    std::string id;
    std::string kind;
};

class TraySources {
public:
    virtual ~TraySources() = default;
    // The front end's desktop-local-settings.json; nothing when missing or unreadable.
    virtual std::optional<std::map<std::string, std::string>> local_settings(const std::filesystem::path& home) = 0;
    // True only when the supervisor is registered, its status reads and it reports running.
    virtual bool kernel_running() = 0;
    // The models of the cached catalog; nothing when no valid catalog can be read.
    virtual std::optional<std::vector<TrayCatalogModel>> catalog_models(const std::filesystem::path& home) = 0;
    // The running kernel's committed default model reference.
    virtual std::optional<std::string> committed_default_model() = 0;
    // Commits `reference` as the default model (remotely or locally); refreshes the tray itself
    // after a successful change.
    virtual std::expected<void, std::string> sync_default_model(const std::string& reference) = 0;
};

}  // namespace vestral::tray_menu
