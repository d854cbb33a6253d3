#pragma once
// Tray sources of an application with no kernel, no settings and no catalog.
#include "tray_menu/tray_sources.h"

namespace vestral::testing {

class NoTraySources final : public tray_menu::TraySources {
public:
    std::optional<std::map<std::string, std::string>> local_settings(const std::filesystem::path&) override { return {}; }
    bool kernel_running() override { return false; }
    std::optional<std::vector<tray_menu::TrayCatalogModel>> catalog_models(const std::filesystem::path&) override { return {}; }
    std::optional<std::string> committed_default_model() override { return {}; }
    std::expected<void, std::string> sync_default_model(const std::string&) override { return {}; }
};

}  // namespace vestral::testing
