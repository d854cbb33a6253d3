#pragma once
// What the tray reads of the running application: the front end's local settings and, through
// the kernel supervisor, whether the kernel runs and which default model it committed.
#include "tray_menu/tray_sources.h"

namespace vestral::desktop {

class App;

class DesktopTraySources final : public tray_menu::TraySources {
public:
    explicit DesktopTraySources(App& app) : app_(app) {}

    std::optional<std::map<std::string, std::string>> local_settings(const std::filesystem::path& home) override;
    bool kernel_running() override;
    // The catalog the kernels are given (catalog_source_env); nothing when it cannot be loaded.
    std::optional<std::vector<tray_menu::TrayCatalogModel>> catalog_models(const std::filesystem::path& home) override;
    std::optional<std::string> committed_default_model() override;
    std::expected<void, std::string> sync_default_model(const std::string& reference) override;

private:
    App& app_;
};

}  // namespace vestral::desktop
