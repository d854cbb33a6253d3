#pragma once
// The backend bundle shipped beside the executable: the ggml host pair and the CPU modules,
// described by vestral-backend-bundle-v1.json. Every listed file is verified by size, SHA-256 and
// stable image identity, and the set of files must match the provider contract of the build.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_plugin_error.h"
#include "backend/catalog_files.h"
#include "backend/image_identity.h"
#include "json/record.h"

namespace vestral::backend {

inline constexpr std::string_view kBundleManifestName = "vestral-backend-bundle-v1.json";

struct BundledBackendManifest {
    uint32_t schema_version = 0;
    std::string host_abi_fingerprint;
    std::string bundle_contract_sha256;
    std::string cpu_contract_sha256;
    std::vector<catalog::BundledBackendManifestFile> files;

    using M = BundledBackendManifest;
    static constexpr auto json_record = json::record(
        "BundledBackendManifest", json::strict, json::field("schema_version", &M::schema_version),
        json::field("host_abi_fingerprint", &M::host_abi_fingerprint),
        json::field("bundle_contract_sha256", &M::bundle_contract_sha256),
        json::field("cpu_contract_sha256", &M::cpu_contract_sha256), json::field("files", &M::files));
};

json::Result<BundledBackendManifest> read_bundle_manifest(std::string_view bytes);
json::Result<catalog::BundledBackendManifestFile> read_bundle_manifest_file(std::string_view bytes);

// How a platform names the libraries of a bundle and which image identity proves them.
struct BundleNaming {
    std::array<std::string_view, 2> host_pair;
    std::string_view cpu_prefix;
    std::string_view library_suffix;
    // The Linux build links its CPU backend into the host pair, so it ships no separate module.
    size_t min_cpu_modules;
    std::string_view image_format;  // "PE" or "ELF", as the refusal names it
    std::expected<ImageIdentity, std::string> (*identity)(std::span<const unsigned char>);
};
extern const BundleNaming kWindowsBundleNaming;
extern const BundleNaming kLinuxBundleNaming;

// The first failing check of the manifest's own values, before any file is opened.
std::expected<void, std::string> check_bundle_manifest(const BundledBackendManifest& manifest,
                                                       const BundleNaming& naming);

struct BundleContractEntry {
    std::string filename;
    std::string provider;
    std::string image_sha256;
    uint64_t image_size_bytes = 0;
};

// SHA-256 over the length-prefixed tag and fingerprint, then the entries sorted by lower-cased
// filename and provider: each one's lower-cased filename and provider, image digest and size.
std::string cpu_contract_digest(std::string_view host_abi_fingerprint, std::span<const BundleContractEntry> entries);

// The bundle folder of an executable's canonical folder: vestral-backend-bundles/<fingerprint>
// when it holds a manifest, else the folder itself.
std::filesystem::path bundle_directory_beside(const std::filesystem::path& executable_dir,
                                              std::string_view host_abi_fingerprint);

struct BundleExpectations {
    const BundleNaming* naming;
    std::string_view host_abi_fingerprint;
    std::string_view cpu_contract_sha256;
};

// Reads and checks the manifest of `bundle_dir` and verifies each listed file; the CPU modules,
// in manifest order, for the loader. `bundle_dir` is absolute with the links above it resolved:
// the executable's canonical folder or its bundle folder below it.
std::expected<std::vector<std::filesystem::path>, BackendPluginError> verify_bundle_directory(
    const std::filesystem::path& bundle_dir, const BundleExpectations& expected);

// The manifest describing the named files of `bundle_dir` in the order given, each file's role
// taken from its name, with its contract digests; refused like a manifest that fails its checks.
std::expected<BundledBackendManifest, std::string> describe_bundle(const std::filesystem::path& bundle_dir,
                                                                   std::span<const std::string> filenames,
                                                                   const BundleNaming& naming,
                                                                   std::string_view host_abi_fingerprint);

}  // namespace vestral::backend
