/*
 * Builds the facilities, connects them to the application's state and hands plugin commands to the
 * right one. A command passes the manifest check first, which yields the URL scope its facility
 * receives; then the facility name picks the target and the rest of the name goes to its handle.
 * The dialog, file and HTTP facilities share one FileScope, and the opener consults the
 * MediaAssets held here. The callbacks built here look up application state at each call, so they
 * follow later changes.
 */
#include "shell/facilities/shell_facilities.h"

#include "capture/recordings.h"
#include "config/paths.h"
#include "dispatch/app.h"
#include "media_grants/picked_folders.h"
#include "media_grants/remembered_folders.h"
#include "shell/facilities/deep_link_events.h"
#include "shell/facilities/deep_link_facility.h"
#include "shell/facilities/dialog_facility.h"
#include "shell/facilities/event_facility.h"
#include "shell/facilities/file_scope.h"
#include "shell/facilities/fs_facility.h"
#include "shell/facilities/http_facility.h"
#include "shell/facilities/media_assets.h"
#include "shell/facilities/opener_facility.h"
#include "shell/facilities/window_facility.h"
#include "sidecar/daemon_supervisor.h"

namespace vestral::platform {

namespace {

KernelOrigin supervised_kernel_origin(desktop::App& app) {
    // The supervisor is looked up at each call, so an endpoint that appears or changes after
    // construction is picked up. The lambda keeps a reference to app, which must outlive it.
    return [&app]() -> std::optional<std::string> {
        auto* supervisor = app.states().try_get<sidecar::DaemonSupervisor>();
        if (supervisor == nullptr) return std::nullopt;
        auto endpoint = sidecar::managed_daemon_endpoint(*supervisor);
        if (!endpoint) return std::nullopt;
        return endpoint->url;
    };
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code ec;
    // weakly_canonical also resolves a path whose last parts do not exist, so being within a
    // folder does not mean being there. Both sides are resolved so that links and ".." cannot make
    // the comparison mislead; a failure on either counts as outside.
    const auto inner = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const auto outer = std::filesystem::weakly_canonical(folder, ec);
    return !ec && is_within(inner, outer);
}

// Granted files, and what lies in the application's own folders (its home, its recordings).
RevealScope revealable(const MediaAssets& assets) {
    return [&assets](const std::filesystem::path& path) {
        if (assets.serves(path)) return true;
        if (auto home = config::resolve_home_dir(); home && lies_within(path, *home)) return true;
        return lies_within(path, capture::recordings_directory());
    };
}

// Held by the application, so that its commands take only folders the asking window picked,
// and kept across runs, so that a later start may grant the auto-save folder again.
FolderPicked picked_folders(desktop::App& app) {
    return [&app](std::string_view window, const std::filesystem::path& folder) {
        // The first record is tied to the window and is skipped when the application holds no
        // PickedFolders; the second goes by home folder alone and is made regardless of the first.
        if (auto* picked = app.states().try_get<media_grants::PickedFolders>()) {
            media_grants::record_picked_folder(*picked, window, folder);
        }
        if (auto home = config::resolve_home_dir()) media_grants::remember_picked_folder(*home, folder);
    };
}

}  // namespace

// Members are initialised in the order the class declares them, not the order of this list, so
// hosts_, file_scope_ and media_assets_ must be declared before the facilities that dereference
// them.
ShellFacilities::ShellFacilities(desktop::App& app, FacilityHosts hosts)
    : hosts_(std::move(hosts)),
      file_scope_(std::make_unique<FileScope>()),
      media_assets_(std::make_unique<MediaAssets>()),
      deep_link_(std::make_unique<CurrentDeepLinkFacility>(app.args())),
      dialog_(std::make_unique<DialogFacility>(*hosts_.dialogs, *file_scope_, picked_folders(app))),
      event_(std::make_unique<EventFacility>(app.shell())),
      fs_(std::make_unique<FsFacility>(*file_scope_)),
      http_(std::make_unique<HttpFacility>(app.tasks(), supervised_kernel_origin(app), *file_scope_)),
      opener_(std::make_unique<OpenerFacility>(*hosts_.opener, app.tasks(), revealable(*media_assets_))),
      window_(std::make_unique<WindowFacility>(*hosts_.windows)) {
    if (auto* links = app.states().try_get<desktop::DeepLinkFacility>()) {
        // The listener holds a plain pointer, valid only as long as deep_link_ keeps its object.
        links->listen([current = deep_link_.get()](std::string_view payload) { current->set_current_from_event(payload); });
    }
}

// Defined here, where the included headers make the facility types complete, as deleting them
// through unique_ptr requires.
ShellFacilities::~ShellFacilities() = default;

void ShellFacilities::page_ended(std::string_view window) {
    event_->page_ended(window);
    http_->page_ended(window);
}

bool ShellFacilities::route(dispatch::Invoke& inv, bool local_origin) {
    // False means the command is not a facility's and the invoke is untouched; true means it has
    // been taken over here, refusals included.
    if (!std::string_view(inv.command).starts_with(kFacilityPrefix)) return false;
    auto scope = manifest::check_shell_command(inv.command, inv.window_label.value_or(""), local_origin);
    if (!scope) {
        reject_text(inv, scope.error());
        return true;
    }
    // Admitted names are "plugin:<facility>|<command>".
    const std::string_view name = std::string_view(inv.command).substr(kFacilityPrefix.size());
    // For "opener|open_url" the bar is at 6, giving "opener" and "open_url". Both are views into
    // inv.command, which must stay unchanged while they are used.
    const std::size_t bar = name.find('|');
    const std::string_view facility = name.substr(0, bar);
    const std::string_view command = name.substr(bar + 1);
    Facility* target = nullptr;
    if (facility == "deep-link") target = deep_link_.get();
    if (facility == "dialog") target = dialog_.get();
    if (facility == "event") target = event_.get();
    if (facility == "fs") target = fs_.get();
    if (facility == "http") target = http_.get();
    if (facility == "opener") target = opener_.get();
    if (facility == "window") target = window_.get();
    if (target == nullptr) {
        reject_text(inv, dispatch::command_not_found_text(inv.command));
        return true;
    }
    target->handle(command, *scope, inv);
    return true;
}

}  // namespace vestral::platform
