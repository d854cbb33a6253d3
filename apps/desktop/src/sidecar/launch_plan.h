#pragma once
// Which kernel executable to run and with what: home, download source, default pack, catalog.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "catalog/catalog_trust.h"
#include "model_store/installed_pack.h"
#include "pull/pull_spec.h"
#include "sidecar/sidecar_host.h"

namespace vestral::sidecar {

struct CatalogUrlSource {
    std::string url;
};
struct SeededCatalogSource {
    std::filesystem::path file;
    std::string identity;
};
using CatalogSourceEnv = std::variant<std::monostate, CatalogUrlSource, SeededCatalogSource>;

struct DaemonLaunchPlan {
    std::filesystem::path executable;
    std::filesystem::path home;
    std::string download_source;
    std::optional<model_store::InstalledPack> default_pack;
    CatalogSourceEnv catalog_source;
};

inline constexpr std::string_view kSidecarNotFound =
    "Vestral sidecar not found. Set VESTRAL_DESKTOP_SIDECAR or bundle binaries/vestral-<target-triple>.";
inline constexpr std::string_view kKernelFileName = "vestral";

// A path whose metadata can be read (links followed) and that is not a folder.
bool is_regular_launch_file(const std::filesystem::path& path);

std::expected<std::filesystem::path, std::string> locate_daemon_executable(const SidecarHost& host);
// The kernel an override (VESTRAL_DESKTOP_SIDECAR) names, else the located one: what every
// start and every backend-plugin run launches.
std::expected<std::filesystem::path, std::string> kernel_executable(const SidecarHost& host);
std::expected<DaemonLaunchPlan, std::string> resolve_daemon_launch(const SidecarHost& host,
                                                                   const std::optional<std::filesystem::path>& explicit_executable);
// What kernels and backend-plugin runs are told about the catalog: VESTRAL_CATALOG_URL passed
// on, else the seeded signed cache file standing for the default catalog URL, else nothing.
// Never fails; a seeding failure is logged.
CatalogSourceEnv catalog_source_env(const catalog::CatalogTrust& trust, const SidecarHost& host);
// A shipped file: the resource folder first, then the project folder.
std::optional<std::filesystem::path> shipped_file(const SidecarHost& host, std::string_view name);
// The shipped catalog.json: the resource folder first, then the desktop application's source
// folder as recorded at build time (development builds).
std::optional<std::filesystem::path> shipped_catalog_path(const SidecarHost& host);

// The text of the shipped core-provenance.json, unchanged (the front end reads its commit from it).
std::expected<std::string, std::string> bundled_core_provenance_json(const SidecarHost& host);

}  // namespace vestral::sidecar
