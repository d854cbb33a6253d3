#pragma once
// The update commands as the dispatcher calls them: decoded arguments and state in, the result
// record or the error text out.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "platform/window_shell.h"
#include "updater/build_settings.h"
#include "updater/download_accel.h"
#include "updater/update_checker.h"
#include "updater/update_download.h"
#include "updater/update_install.h"

namespace vestral::desktop {

struct UpdateInfoView {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> notes_zh;
    std::optional<std::string> notes_en;
    std::optional<std::string> target_core_version;

    static constexpr auto json_record = json::record(
        "UpdateInfoView", json::strict, json::field("version", &UpdateInfoView::version),
        json::field("currentVersion", &UpdateInfoView::current_version), json::field("notes", &UpdateInfoView::notes),
        json::field("notesZh", &UpdateInfoView::notes_zh), json::field("notesEn", &UpdateInfoView::notes_en),
        json::field("targetCoreVersion", &UpdateInfoView::target_core_version));
};

// Every listed release is offered, so a check always yields a release or an error.
std::expected<UpdateInfoView, std::string> desktop_check_for_update(const UpdaterSettings& settings,
                                                                    const DownloadAccelState& accel,
                                                                    std::string_view channel);

std::expected<void, std::string> ensure_update_is_newer(std::string_view running, std::string_view candidate);

std::expected<void, std::string> check_direct_fallback(const Update& failed, const Update& direct);

// The release this run staged and its size: the staged file must still be it when it is installed.
struct StagedRelease {
    Update update;
    std::uint64_t size = 0;
};

struct StagedUpdateState {
    std::mutex mutex;  // held from a check of the staged file to its staging or install
    std::optional<StagedRelease> release;
};

// Puts a verified artifact under the staged name and keeps the release it was verified as.
std::expected<void, std::string> stage_release(StagedUpdateState& state, StagingFile artifact, const Update& update);

// Downloads, verifies and stages the release, announcing progress to the main window; the staged
// file replaces `executable` on relaunch.
std::expected<void, std::string> desktop_download_and_install_update(const UpdaterSettings& settings,
                                                                     const DownloadAccelState& accel,
                                                                     StagedUpdateState& staged,
                                                                     platform::WindowShell& shell,
                                                                     const std::filesystem::path& executable,
                                                                     std::string_view channel);

// Checks a staged update again against the release this run staged, puts it in place, then asks
// the shell to restart the application (which tears down the kernel and calls exec_application);
// `request_restart` returns only when the restart failed, with why, and so does this.
std::expected<void, std::string> desktop_relaunch_for_update(const UpdaterSettings& settings, StagedUpdateState& staged,
                                                             const std::filesystem::path& executable,
                                                             const std::function<std::string()>& request_restart);

}  // namespace vestral::desktop
