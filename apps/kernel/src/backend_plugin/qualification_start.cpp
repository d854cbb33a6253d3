/*
 * Runs an installed pack's qualification in a child process and keeps the result on disk for later
 * checks. qualify_pack builds a throwaway home in staging, starts the child there with a rewritten
 * environment, and turns its exit status and last record into a verdict. That verdict is saved in
 * the real home before it is returned, whether the pack passed or failed. passed_qualification
 * later reads the same file, found through the same scope string, and accepts it only while the
 * artifact, device target and driver version still match.
 */
#include "backend_plugin/qualification_start.h"

#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "backend/backend_digests.h"
#include "backend/qualification.h"
#include "backend_plugin/mode_child.h"
#include "backend_plugin/pack_store.h"
#include "backend_plugin/qualification_home.h"
#include "backend_plugin/qualification_run.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "json/reader.h"

extern char** environ;

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;

namespace {

// An outcome file is a few hundred bytes.
constexpr size_t kOutcomeFileCap = 64 * 1024;
// Names dropped from the inherited environment. Four are set again for the child;
// VESTRAL_CATALOG_FILE and VESTRAL_CATALOG_IDENTITY are not, so the parent's values never reach
// it.
constexpr std::string_view kChildSetVariables[] = {"VESTRAL_HOME", "VESTRAL_BACKEND_QUALIFICATION_SCOPE",
                                                   "VESTRAL_OFFLINE", "VESTRAL_CATALOG_FILE",
                                                   "VESTRAL_CATALOG_IDENTITY", "VESTRAL_CATALOG_URL"};

PluginFailure failed(const SelectedPack& pack, std::string_view detail) {
    return {"qualification", "qualification_failed",
            fmt::format("backend pack '{}' failed qualification on this device: {}", pack.entry.id, detail), std::nullopt};
}

std::expected<fs::path, PluginFailure> outcome_path(const fs::path& home, const backend::CatalogBackend& entry) {
    auto record = backend::qualification_record_path(home, qualification_scope_of(entry));
    if (!record) return std::unexpected(io_failure("install_failed", record.error().to_string()));
    // Only the last suffix is replaced, so a record named abc.json has its outcome in
    // abc.outcome.json beside it.
    return fs::path(*record).replace_extension("outcome.json");
}

std::vector<std::string> child_environment(const fs::path& child_home, const std::string& scope, const std::string& url) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The whole name is compared, so VESTRAL_HOME_X=1 is kept although it begins like a listed
        // name. An entry without '=' counts as all name.
        const auto name = entry.substr(0, entry.find('='));
        if (std::find(std::begin(kChildSetVariables), std::end(kChildSetVariables), name) == std::end(kChildSetVariables)) {
            env.emplace_back(entry);
        }
    }
    env.push_back("VESTRAL_HOME=" + child_home.string());
    env.push_back("VESTRAL_BACKEND_QUALIFICATION_SCOPE=" + scope);
    env.push_back("VESTRAL_OFFLINE=1");
    env.push_back("VESTRAL_CATALOG_URL=" + url);
    return env;
}

}  // namespace

std::string qualification_scope_of(const backend::CatalogBackend& entry) {
    // The fingerprint is part of the scope, so a changed artifact gets an outcome file of its own.
    return fmt::format("qualify/{}/{}", backend::backend_vendor_name(entry.vendor), backend::backend_artifact_fingerprint(entry));
}

std::expected<std::string, std::string> qualification_verdict(const WatchedChild& run, std::string_view backend_id,
                                                              std::chrono::milliseconds limit) {
    // Checked before the output is parsed, so a "qualified" record printed ahead of an abnormal
    // end does not count.
    if (auto why = abnormal_end(run, "qualification child", limit)) return std::unexpected(*why);
    auto record = last_record<QualificationAnswer>(run.out);
    // A pass names the pack the child was given: one that booted another has not qualified this one.
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 && record && record->event == "qualified" &&
        record->backend_id == backend_id) {
        return record->device;
    }
    if (record && record->event == "failed") return std::unexpected(record->message);
    // Also reached by a "qualified" record with a non-zero exit or another pack's id: exit 3 reads
    // "ended with status 3 and no verdict".
    return std::unexpected(fmt::format("the qualification child ended with status {} and no verdict",
                                       WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1));
}

bool passed_qualification(const fs::path& home, const SelectedPack& pack) {
    auto path = outcome_path(home, pack.entry);
    // A missing, unreadable or unparsable outcome counts as not passed, never as an error.
    if (!path) return false;
    auto text = read_file(*path, kOutcomeFileCap);
    if (!text) return false;
    auto outcome = json::from_text<QualificationOutcome>(*text);
    return outcome && outcome->passed && outcome->artifact_fingerprint == backend::backend_artifact_fingerprint(pack.entry) &&
           outcome->device_target == pack.live.device_target && outcome->driver_version == pack.live.driver_version;
}

std::expected<void, PluginFailure> qualify_pack(const fs::path& home, const catalog::SignedCatalog& catalog,
                                                const SelectedPack& pack, std::chrono::milliseconds limit) {
    // Declared outside the block so the folder outlives the store lock, which is held only while
    // staging is created and not during the child's run.
    std::optional<StagingFolder> staging;
    {
        auto store = lock_store(home);
        if (!store) return std::unexpected(store.error());
        auto made = StagingFolder::create(home);
        if (!made) return std::unexpected(made.error());
        staging.emplace(std::move(*made));
    }
    const fs::path child_home = staging->path() / "home";
    const std::string scope = qualification_scope_of(pack.entry);
    auto url = build_child_home(child_home, catalog, pack, scope);
    if (!url) return std::unexpected(url.error());
    auto run = run_mode_child({std::string(kQualificationModeArgument)}, child_environment(child_home, scope, *url), limit);
    // Returns before an outcome is written, so a child that never started leaves any earlier
    // outcome in place.
    if (!run) return std::unexpected(failed(pack, "the qualification child could not start: " + run.error()));
    auto verdict = qualification_verdict(*run, pack.entry.id, limit);

    QualificationOutcome outcome{.backend_id = pack.entry.id,
                                 .artifact_fingerprint = backend::backend_artifact_fingerprint(pack.entry),
                                 .device_target = pack.live.device_target,
                                 .driver_version = pack.live.driver_version,
                                 .passed = verdict.has_value(),
                                 .detail = verdict ? *verdict : verdict.error(),
                                 .finished_at_unix_seconds = now_unix_seconds()};
    auto path = outcome_path(home, pack.entry);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    // A failure to create the folder or to write is returned ahead of the verdict, so a pass that
    // was not saved is not reported as success.
    if (auto written = write_file_atomically(*path, json::to_text(outcome)); ec || !written) {
        return std::unexpected(io_failure("install_failed", fmt::format("could not write '{}'", path->string())));
    }
    if (!verdict) return std::unexpected(failed(pack, verdict.error()));
    return {};
}

}  // namespace vestral::kernel::backend_plugin
