#include "startup/shell_facilities.h"

#include <filesystem>
#include <memory>
#include <string_view>

#include "backend_manager/kernel_status.h"
#include "backend_manager/supervisor_services.h"
#include "catalog_sync/desktop_catalog.h"
#include "common/running_program.h"
#include "desktop_log/desktop_log.h"
#include "desktop_shell/launch_at_login.h"
#include "dispatch/app.h"
#include "manifest/manifest.h"
#include "platform/credential_store_libsecret.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/linux/xdg_url_opener.h"
#include "shell/facilities/shell_facilities.h"
#include "derived_text/history_cleanup.h"
#include "sidecar/sidecar_host.h"
#include "system_text_history/history_store.h"
#include "startup/media_host.h"
#include "startup/run_events.h"
#include "startup/tray_sources.h"
#include "text_providers/text_provider_broker.h"
#include "tray_menu/tray_controller.h"
#include "updater/build_settings.h"
#include "updater/update_commands.h"

namespace vestral::desktop {

namespace {

// Folders and files open through the shell's own opener, the one its pages use; without the
// shell's facilities, through the desktop's handler.
class ShellOpener final : public platform::UrlOpener {
public:
    explicit ShellOpener(App& app) : app_(app) {}
    std::expected<void, std::string> open_url(const std::string& url) override { return opener().open_url(url); }
    std::expected<void, std::string> reveal(const std::filesystem::path& path) override { return opener().reveal(path); }

private:
    platform::UrlOpener& opener() {
        if (platform::ShellFacilities* facilities = app_.shell().facilities()) return facilities->opener();
        return *fallback_;
    }
    App& app_;
    std::unique_ptr<platform::UrlOpener> fallback_ = platform::make_xdg_url_opener();
};

std::filesystem::path this_executable(const App& app) {
    if (auto path = running_program_path()) return *path;
    return app.args().empty() ? std::filesystem::path() : std::filesystem::path(app.args().front());
}

sidecar::SidecarHost sidecar_host(App& app, platform::CredentialStore& credentials) {
    sidecar::SidecarHost host;
    host.app_executable = this_executable(app);
    // Installed and build trees alike keep the shipped files in share/vestral beside bin/.
    const std::filesystem::path resources = host.app_executable.parent_path().parent_path() / "share" / "vestral";
    std::error_code ec;
    if (std::filesystem::is_directory(resources, ec)) host.resource_dir = resources;
    host.file_manager = std::make_shared<ShellOpener>(app);
    // Supervision runs on task threads; the shell delivers each event on its own thread.
    host.emit = [&app](std::string_view event, const std::string& payload) { app.shell().emit_all(event, payload); };
    host.emit_to_main = [&app](std::string_view event, const std::string& payload) {
        app.shell().emit_to(platform::kMainWindowLabel, event, payload);
    };
    host.refresh_tray_menu = [&app](bool switching) {
        if (auto* tray = app.states().try_get<tray_menu::TrayController>()) tray->refresh_tray_menu(switching);
    };
    host.credentials = &credentials;
    return host;
}

}  // namespace

void register_shell_facilities(App& app, platform::TrayHost& tray_host) {
    dispatch::StateRegistry& states = app.states();
    auto keyring = std::make_shared<platform::LibsecretCredentialStore>();
    auto& credentials = states.adopt<platform::CredentialStore>("vestral_desktop::credentials::CredentialStore", keyring);
    // A keyring call may wait on an unlock prompt for as long as nobody answers it; the exit does not.
    app.tasks().add_stop_hook(
        [keyring = std::weak_ptr(keyring)] {
            if (auto store = keyring.lock()) store->close();
        },
        [keyring = std::weak_ptr(keyring)] {
            if (auto store = keyring.lock()) store->reopen();
        });
    auto& host = states.manage<sidecar::SidecarHost>("vestral_desktop::sidecar::SidecarHost", sidecar_host(app, credentials));
    backend_manager::install_backend_services(host, states.get<backend_manager::KernelManagerState>());
    auto& broker = states.manage<text_providers::TextProviderBroker>(
        "vestral_desktop::text_provider_broker::TextProviderBroker", credentials, text_providers::built_in_text_provider_settings());
    // A transformation may wait on its provider for many seconds; the exit does not.
    app.tasks().add_stop_hook(
        [registry = std::weak_ptr(broker.registry)] {
            if (auto running = registry.lock()) running->close();
        },
        [registry = std::weak_ptr(broker.registry)] {
            if (auto running = registry.lock()) running->reopen();
        });
    states.manage<::vestral::system_text_history::SystemTextHistoryStore>("vestral_desktop::system_text_history::SystemTextHistoryStore");
    states.manage<derived_text::DerivedTextStore>("vestral_desktop::derived_text_store::DerivedTextStore");
    auto& updater = states.manage<UpdaterSettings>("vestral_desktop::updater::UpdaterSettings", built_in_updater_settings());
    app.tasks().add_stop_hook([stop = updater.stop] { stop->store(true); }, [stop = updater.stop] { stop->store(false); });
    states.manage<StagedUpdateState>("vestral_desktop::updater::StagedUpdateState");
    auto& catalog = states.manage<catalog_sync::DesktopCatalog>("vestral_desktop::catalog::DesktopCatalog");
    // A catalog fetch may wait on its server for minutes; the exit does not.
    app.tasks().add_stop_hook([stop = catalog.client.stop] { stop->store(true); },
                              [stop = catalog.client.stop] { stop->store(false); });
    states.adopt<platform::LaunchAtLogin>(
        "vestral_desktop::autostart::LaunchAtLogin",
        std::make_shared<platform::XdgAutostart>(std::string(manifest::kAppIdentifier), "Vestral",
                                                 std::vector<std::string>{this_executable(app).string(),
                                                                          desktop_shell::kLaunchAtLoginArgument}));
    auto& media = states.manage<MediaHost>("vestral_desktop::media_grants::MediaHost", shell_media_host(app));
    // A pick waits for a dialog that only the event loop answers, which a relaunch holds.
    app.tasks().add_stop_hook(media.end_picks, media.reopen_picks);
    auto& sources = states.manage<DesktopTraySources>("vestral_desktop::tray::DesktopTraySources", app);
    states.manage<tray_menu::TrayController>("vestral_desktop::tray::TrayController", app.shell(), tray_host, sources,
                                             [&app](std::function<void()> task) { return app.tasks().spawn(std::move(task)); });
}

std::string restart_application(App& app, const ExecProgram& exec) {
    const std::filesystem::path executable = this_executable(app);
    // The new image ends every thread at once: a capture's recording, kept in memory until its
    // capture ends, and a save still queued or under way would be lost. The tasks are told to end
    // as at exit, so one that waits on something outside holds nothing up.
    app.tasks().settle();
    handle_run_event(app, platform::RunEvent::Exit);
    const std::vector<std::string> args(app.args().empty() ? app.args().end() : app.args().begin() + 1, app.args().end());
    const std::string failure = exec(executable, args);
    desktop_log::append_desktop_log_line("startup: relaunch failed: " + failure, true);
    // This run goes on after all.
    app.tasks().resume();
    reopen_after_exit(app);
    return failure;
}

}  // namespace vestral::desktop
