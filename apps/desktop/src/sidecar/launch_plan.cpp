/*
 * Decides which kernel executable to start and gathers what it is started with.
 * resolve_daemon_launch fills the plan in order: executable, catalog source, home, default pack,
 * download source. A missing executable, home or readable config stops it with an error text,
 * while a missing catalog or default model is only logged and leaves its part of the plan empty.
 * Shipped files are found by trying a list of base folders, and the first hit wins.
 */
#include "sidecar/launch_plan.h"

#include <initializer_list>
#include <map>
#include <mutex>

#include "catalog/catalog_resolution.h"
#include "catalog_cache/signed_catalog_cache.h"
#include "common/env.h"
#include "common/file_io.h"
#include "config/engine_config.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "desktop_shell/desktop_settings.h"
#include "model_store/default_resolution.h"

namespace vestral::sidecar {
namespace fs = std::filesystem;
using desktop_log::append_desktop_log_line;

// Anything that exists and is not a folder passes, so the name promises more than the test: the
// execute permission is not looked at. An unreadable path gives false instead of throwing.
bool is_regular_launch_file(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

namespace {

// Bases that are not set are skipped, and earlier ones win: a file present in both folders is
// taken from the first.
std::optional<fs::path> first_regular_file(std::initializer_list<std::optional<fs::path>> bases, std::string_view name) {
    for (const auto& base : bases) {
        if (base && is_regular_launch_file(*base / name)) return *base / name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> shipped_file(const SidecarHost& host, std::string_view name) {
    return first_regular_file({host.resource_dir, host.project_dir}, name);
}

std::optional<fs::path> shipped_catalog_path(const SidecarHost& host) {
    return first_regular_file({host.resource_dir, fs::path(VESTRAL_DESKTOP_SOURCE_DIR)}, catalog::kCatalogFileName);
}

namespace {

// Accepts "vestral" itself and names such as "vestral-x86_64-linux", but not "vestral-rescue" or
// anything that begins with it, so that file is not started as the kernel when it lies in the same
// folder.
bool kernel_entry_name(const std::string& name) {
    return name == kKernelFileName || (name.starts_with("vestral-") && !name.starts_with("vestral-rescue"));
}

// Entries of binaries/ in listing order.
std::optional<fs::path> from_binaries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    // The listing order is up to the file system, so binaries/ should hold one matching kernel;
    // with several, which one is returned is not fixed.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path& path = it->path();
        if (!is_regular_launch_file(path) || !kernel_entry_name(path.filename().string())) continue;
        return path;
    }
    return std::nullopt;
}

}  // namespace

// Tries the resource folder's binaries/, then the folder of the application's own executable, then
// build/bin of the project folder. A missing or unreadable binaries/ is no error and just moves
// the search on.
std::expected<fs::path, std::string> locate_daemon_executable(const SidecarHost& host) {
    if (host.resource_dir) {
        if (auto found = from_binaries(*host.resource_dir / "binaries")) return *found;
    }
    fs::path beside = host.app_executable.parent_path() / kKernelFileName;
    if (is_regular_launch_file(beside)) return beside;
    if (!host.project_dir) return std::unexpected(std::string(kSidecarNotFound));
    fs::path dev = *host.project_dir / "build" / "bin" / kKernelFileName;
    std::error_code ec;
    auto status = fs::status(dev, ec);
    if (ec || !fs::exists(status)) return std::unexpected(std::string(kSidecarNotFound));
    // Only this last place tells a folder apart from a missing file, since there is nowhere
    // further to look.
    if (fs::is_directory(status)) return std::unexpected("Vestral sidecar is not a file: " + dev.string());
    return dev;
}

// An override is returned unchecked, even if no such file exists; resolve_daemon_launch does its
// own check before it accepts a path.
std::expected<fs::path, std::string> kernel_executable(const SidecarHost& host) {
    if (auto overridden = env_var_non_empty("VESTRAL_DESKTOP_SIDECAR")) return fs::path(*overridden);
    return locate_daemon_executable(host);
}

namespace {

// The catalogue is looked for at every kernel start, tray refresh and backend query: a reason it
// is missing is logged once per home, and again only when it changes.
void log_catalog_unavailable(const fs::path& home, const std::string& reason) {
    static std::mutex mutex;
    static std::map<fs::path, std::string> logged;
    std::lock_guard lock(mutex);
    // A home seen for the first time gets an empty entry, which differs from a real reason, so the
    // first one is logged. The reasons A, A, B, A write three lines: A, B and A.
    auto& last = logged[home];
    if (last == reason) return;
    last = reason;
    append_desktop_log_line("catalog: " + reason, false);
}

}  // namespace

CatalogSourceEnv catalog_source_env(const catalog::CatalogTrust& trust, const SidecarHost& host) {
    // A URL from the environment wins before the home folder is needed, so the cache is neither
    // seeded nor read.
    if (auto url = catalog::catalog_url_env()) return CatalogUrlSource{*url};
    auto home = config::resolve_home_dir();
    if (!home) return std::monostate{};
    auto seeded = catalog_cache::seed_signed_catalog_cache(trust, *home, shipped_catalog_path(host));
    if (!seeded) {
        log_catalog_unavailable(*home, seeded.error());
        return std::monostate{};
    }
    // The kernel gets a local file together with the URL it stands for, so both must travel in the
    // same value.
    return SeededCatalogSource{seeded->path, trust.default_catalog_url()};
}

std::expected<DaemonLaunchPlan, std::string> resolve_daemon_launch(const SidecarHost& host,
                                                                   const std::optional<fs::path>& explicit_executable) {
    DaemonLaunchPlan plan;
    // The caller's path beats the environment override, which beats the search. The check that
    // follows applies to all three, so a wrong override is reported instead of falling back to the
    // search.
    if (explicit_executable) {
        plan.executable = *explicit_executable;
    } else if (auto overridden = env_var_non_empty("VESTRAL_DESKTOP_SIDECAR")) {
        plan.executable = *overridden;
    } else {
        auto located = locate_daemon_executable(host);
        if (!located) return std::unexpected(located.error());
        plan.executable = *located;
    }
    if (!is_regular_launch_file(plan.executable)) {
        return std::unexpected("Vestral sidecar is not a file: " + plan.executable.string());
    }
    // An unresolved home gives an empty catalog source here without a log line; the check right
    // below then reports it as the error.
    plan.catalog_source = catalog_source_env(host.catalog_trust, host);
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    plan.home = *home;

    // Only a failure to work out the selection stops the launch. A model that is configured but
    // not installed, or none configured, leaves default_pack empty and the kernel still starts.
    auto resolution = model_store::resolve_default_model(plan.home);
    if (!resolution) return std::unexpected(model_store::fmt_default_selection_error(resolution.error()));
    if (auto* installed = std::get_if<model_store::DefaultModelResolution::Installed>(&resolution->kind)) {
        append_desktop_log_line("sidecar: default model resolved to installed pack '" + installed->pack.pull + "'", false);
        plan.default_pack = installed->pack;
    } else if (auto* missing = std::get_if<model_store::DefaultModelResolution::NotInstalled>(&resolution->kind)) {
        append_desktop_log_line("sidecar: default model '" + missing->model +
                                    "' is configured but not installed; launching native backend with no bound pack "
                                    "(fails closed on transcription requests)",
                                false);
    } else {
        append_desktop_log_line("sidecar: no default model configured; launching native backend with no bound pack "
                                "(fails closed on transcription requests)",
                                false);
    }
    // The config is needed even when the executable and model are already settled: if it cannot be
    // loaded there is no launch, rather than one with a guessed download source.
    auto document = config::load_engine_config(plan.home);
    if (!document) return std::unexpected(config::fmt_engine_config_error(document.error()));
    plan.download_source = desktop_shell::download_source_text(document->engine.download_source);
    return plan;
}

// A file that is not there and one that cannot be read give different texts, and the second names
// the path.
std::expected<std::string, std::string> bundled_core_provenance_json(const SidecarHost& host) {
    auto path = shipped_file(host, "core-provenance.json");
    if (!path) return std::unexpected(std::string("Bundled core-provenance.json was not found."));
    auto text = read_text_file(*path);
    if (!text) {
        return std::unexpected("Could not read bundled core-provenance.json '" + path->string() + "': " +
                               text.error().to_string());
    }
    return std::move(*text);
}

}  // namespace vestral::sidecar
