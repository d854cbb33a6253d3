/*
 * Carries out the updater's actions: report the release on offer, download and stage it, and apply
 * the staged file before a restart. The download path resolves a release, insists that it is
 * newer, and may try once more through the direct manifest after a network failure. What was
 * staged is recorded in StagedUpdateState under its mutex. The relaunch path depends on that
 * record: it checks the staged file against the recorded size and signature before it is put in
 * place.
 */
#include "updater/update_commands.h"

#include <fmt/format.h>

#include "updater/http_get.h"
#include "updater/minisign.h"
#include "updater/semver.h"
#include "updater/update_install.h"

namespace vestral::desktop {

namespace {

// Best effort: any failure leaves the extras absent.
ManifestNotesExtension fetch_manifest_extras(const UpdaterSettings& settings, std::string_view channel,
                                            ManifestSource source) {
    // An Update does not carry these extra fields, so the manifest is requested a second time.
    // Each failure ends in an empty result, and the release is still shown without them.
    auto url = update_manifest_url(settings, channel, source);
    if (!url) return {};
    auto body = http_get(updater_get_request(settings, std::move(*url), {}, settings.max_manifest_bytes));
    if (!body) return {};
    auto extras = release_manifest_from_bytes(*body);
    return extras ? std::move(*extras) : ManifestNotesExtension{};
}

}  // namespace

std::expected<UpdateInfoView, std::string> desktop_check_for_update(const UpdaterSettings& settings,
                                                                    const DownloadAccelState& accel,
                                                                    std::string_view channel) {
    // Read once, so that the check and the extras use the same choice even if the setting is
    // switched between the two requests.
    const bool accelerated = accel.enabled.load();
    auto resolved = resolve_channel_update(settings, channel, accelerated);
    if (!resolved) return std::unexpected(resolved.error());
    // This takes the resolved channel, not the requested one: after a fallback from preview the
    // notes must come from the stable manifest.
    auto extras = fetch_manifest_extras(settings, resolved->channel, choose_manifest_source(accelerated, resolved->channel));
    Update& u = resolved->update;
    return UpdateInfoView{std::move(u.version),        std::move(u.current_version), std::move(u.notes),
                          std::move(extras.notes_zh), std::move(extras.notes_en),    std::move(extras.core_version)};
}

std::expected<void, std::string> ensure_update_is_newer(std::string_view running, std::string_view candidate) {
    auto r = parse_semver(running);
    auto c = parse_semver(candidate);
    // An equal version is refused as well, and so is either text that does not parse. From
    // 2.0.0-rc.1 to 2.0.0 is allowed, the way back is not.
    if (r && c && compare_semver(*c, *r) == std::strong_ordering::greater) return {};
    return std::unexpected(
        fmt::format("Refusing to install {}: it is not newer than the running {}.", candidate, running));
}

// Decides whether the direct manifest's release may stand in for the one whose download failed.
// Version and signature must be the same, so the retry can only fetch the release already chosen;
// the URL must differ, or the failed download would just be repeated.
std::expected<void, std::string> check_direct_fallback(const Update& failed, const Update& direct) {
    if (failed.version != direct.version) {
        return std::unexpected(fmt::format(
            "Direct update fallback changed target version from {} to {}; refusing to install.", failed.version,
            direct.version));
    }
    if (failed.signature != direct.signature) {
        return std::unexpected("Direct update fallback changed the artifact signature; refusing to install.");
    }
    if (failed.download_url == direct.download_url) {
        return std::unexpected(
            "Direct update fallback resolved to the same failed artifact URL; refusing a duplicate download.");
    }
    return {};
}

std::expected<void, std::string> stage_release(StagedUpdateState& state, StagingFile artifact, const Update& update) {
    std::lock_guard lock(state.mutex);
    // The size is taken before staging but recorded only after it succeeds. If stage() fails, the
    // earlier record stays as it was.
    const std::uint64_t size = artifact.size();
    if (auto staged = artifact.stage(update.version); !staged) return staged;
    state.release = StagedRelease{update, size};
    return {};
}

std::expected<void, std::string> desktop_download_and_install_update(const UpdaterSettings& settings,
                                                                     const DownloadAccelState& accel,
                                                                     StagedUpdateState& staged,
                                                                     platform::WindowShell& shell,
                                                                     const std::filesystem::path& executable,
                                                                     std::string_view channel) {
    const ProgressSink emit = [&shell](const DownloadProgressPayload& payload) {
        // Only the main page shows it; the overlays have no use for the update's state.
        shell.emit_to(platform::kMainWindowLabel, kDownloadProgressEvent, json::to_text(payload));
    };
    const bool accelerated = accel.enabled.load();
    const ManifestSource first_source = choose_manifest_source(accelerated, channel);
    auto resolved = resolve_channel_update(settings, channel, accelerated);
    if (!resolved) return std::unexpected(resolved.error());
    Update update = std::move(resolved->update);
    // Checked before the download, so a refused version costs no more than the manifest requests.
    if (auto newer = ensure_update_is_newer(settings.current_version, update.version); !newer) return newer;

    auto artifact = download_update_with_progress(settings, update, executable, emit);
    if (!artifact) {
        const DownloadFailure& failure = artifact.error();
        // Only failures of the connection or the server's answer are worth another source. Other
        // kinds are returned at once, as is any failure when the first source was already the
        // direct one.
        const bool network = failure.kind == DownloadFailureKind::Transport || failure.kind == DownloadFailureKind::Status;
        if (!network || first_source == ManifestSource::Direct) return std::unexpected(failure.text);
        // A copy, because `failure` refers into `artifact`, which the second download overwrites
        // while this text is still needed.
        const std::string f = failure.text;
        auto direct_checker = build_update_checker(settings, resolved->channel, ManifestSource::Direct);
        if (!direct_checker) return std::unexpected(direct_checker.error());
        auto direct = check_for_update(*direct_checker);
        if (!direct) {
            return std::unexpected(fmt::format(
                "Accelerated update download failed ({}); direct manifest check also failed: {}", f, direct.error()));
        }
        // An accepted release has the same version as `update`, so the newer-than-running check
        // above covers it too.
        if (auto allowed = check_direct_fallback(update, *direct); !allowed) {
            return std::unexpected(fmt::format("Accelerated update download failed ({}); {}", f, allowed.error()));
        }
        artifact = download_update_with_progress(settings, *direct, executable, emit);
        if (!artifact) {
            return std::unexpected(fmt::format("Accelerated update download failed ({}); direct download also failed: {}",
                                               f, artifact.error().text));
        }
        // The record must describe the release that was actually downloaded, including its direct
        // URL.
        update = std::move(*direct);
    }
    return stage_release(staged, std::move(*artifact), update);
}

std::expected<void, std::string> desktop_relaunch_for_update(const UpdaterSettings& settings, StagedUpdateState& staged,
                                                             const std::filesystem::path& executable,
                                                             const std::function<std::string()>& request_restart) {
    {
        // The lock covers the check, the apply and the reset, so a download cannot replace the
        // record in between. The block ends before request_restart(), which therefore runs without
        // the mutex.
        std::lock_guard lock(staged.mutex);
        // A file this run did not stage, or one changed since, is not run.
        const auto check = [&](int fd, std::uint64_t size) -> std::expected<void, std::string> {
            // An empty record or a different size is refused before the signature check has to
            // read the file.
            if (!staged.release || staged.release->size != size) {
                return std::unexpected(std::string(kUpdateSignatureMismatch));
            }
            return verify_downloaded_update(settings, staged.release->update, fd);
        };
        auto applied = apply_staged_update(executable, check);
        if (!applied) return std::unexpected(std::move(applied.error()));
        // The record is dropped only when apply_staged_update returns true. After an error or
        // false it stays, and false still goes on to the restart.
        if (*applied) staged.release.reset();
    }
    // There is no success value to return: if request_restart() comes back at all, its text is
    // reported as the reason the restart failed.
    return std::unexpected(fmt::format("The update is installed, but the application could not restart: {}", request_restart()));
}

}  // namespace vestral::desktop
