/*
 * Checks and produces the manifest of a backend bundle. Verification goes from cheap to costly:
 * the manifest is parsed, its own values pass check_bundle_manifest, the fingerprint is compared,
 * and then the listed files are opened, hashed and their image identities recomputed. Those
 * identities feed cpu_contract_digest, whose result must equal both the manifest's digest and the
 * one the host expects. describe_bundle goes through the same digest and checks, so a change to
 * either affects writing and accepting alike. Platform differences enter through BundleNaming, and
 * no state is kept between calls.
 */
#include "backend/bundle_manifest.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "backend/content_object.h"
#include "backend/framed_sha256.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vestral::backend {

namespace {

// Compared for equality, so raising it refuses manifests written with the earlier number;
// describe_bundle stamps the same constant. It is separate from the v1 in the manifest's file
// name.
constexpr uint32_t kBundleSchemaVersion = 4;
// Counts the two host libraries as well as the CPU modules.
constexpr size_t kMaxBundleFiles = 64;
// Libraries are read whole; no shipped module comes near this.
constexpr uint64_t kMaxBundleFileBytes = uint64_t{1} << 31;

// A view, not a copy: the string must outlive the returned span.
std::span<const unsigned char> bundle_bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string bundle_io_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

// One component that names a file in the folder itself: no root, drive, separator, "." or "..".
bool is_plain_bundle_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// Compares whole path components, not characters: with dir /app, the path /app2/x.so stops at app
// against app2 and is refused, while /app/x.so runs through all of dir. Both paths must be
// normalised beforehand, since ".." is just another component here.
bool bundle_lies_under(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto [dir_end, path_it] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return dir_end == dir.end();
}

BackendPluginError bundle_unsafe(std::string_view detail) { return BackendPluginError::bundled_directory_unsafe(detail); }

}  // namespace

// The names in both tables are lower case because they are compared with lower-cased filenames; a
// capital letter here would never match.
const BundleNaming kWindowsBundleNaming{{"ggml.dll", "ggml-base.dll"}, "ggml-cpu", ".dll", 1, "PE",
                                        &compute_pe_image_identity};
const BundleNaming kLinuxBundleNaming{{"libggml.so", "libggml-base.so"}, "libggml-cpu", ".so", 0, "ELF",
                                      &compute_elf_image_identity};

json::Result<BundledBackendManifest> read_bundle_manifest(std::string_view bytes) {
    return json::from_text<BundledBackendManifest>(bytes);
}

json::Result<catalog::BundledBackendManifestFile> read_bundle_manifest_file(std::string_view bytes) {
    return json::from_text<catalog::BundledBackendManifestFile>(bytes);
}

std::expected<void, std::string> check_bundle_manifest(const BundledBackendManifest& manifest,
                                                       const BundleNaming& naming) {
    auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
    if (manifest.schema_version != kBundleSchemaVersion) return fail("bundled backend manifest has an unsupported schema");
    if (!is_lower_hex_sha256(manifest.host_abi_fingerprint)) {
        return fail("bundled backend manifest has an invalid host ABI fingerprint");
    }
    if (!is_lower_hex_sha256(manifest.bundle_contract_sha256)) {
        return fail("bundled backend manifest has an invalid bundle contract");
    }
    if (!is_lower_hex_sha256(manifest.cpu_contract_sha256)) return fail("bundled backend manifest has an invalid CPU contract");
    const size_t count = manifest.files.size();
    // With the two tables above, the lower bound is 3 files for Windows and 2 for Linux.
    if (count < naming.host_pair.size() + naming.min_cpu_modules || count > kMaxBundleFiles) {
        return fail("bundled backend manifest has an invalid file count");
    }
    std::set<std::string> seen;
    std::set<std::string> hosts;
    size_t cpu_candidates = 0;
    for (const auto& file : manifest.files) {
        const std::string lower = to_ascii_lower(file.filename);
        // Lower-cased first, so GGML.dll and ggml.dll are duplicates on either platform. It also
        // means a host name can be counted only once below.
        if (!seen.insert(lower).second) return fail("bundled backend manifest contains duplicate filenames");
        if (file.size_bytes == 0 || !is_lower_hex_sha256(file.sha256) || file.image_size_bytes == 0 ||
            !is_lower_hex_sha256(file.image_sha256)) {
            return fail(fmt::format("bundled backend file '{}' has an invalid byte identity", file.filename));
        }
        const bool host_name = lower == naming.host_pair[0] || lower == naming.host_pair[1];
        // Role and name must agree: ggml-cpu-x.dll passes as "cpu", but ggml.dll with that role is
        // refused. Only the start and end of the name are tested, so separators are left to
        // is_plain_bundle_name.
        if (file.provider == "cpu" && lower.starts_with(naming.cpu_prefix) && lower.ends_with(naming.library_suffix)) {
            ++cpu_candidates;
        } else if (file.provider == "host" && host_name) {
            hosts.insert(lower);
        } else {
            return fail(fmt::format("bundled backend file '{}' has an invalid provider role", file.filename));
        }
    }
    // The file count says nothing about roles: three CPU modules reach the Windows minimum of 3,
    // yet leave hosts empty and fail here.
    if (hosts.size() != naming.host_pair.size() || cpu_candidates < naming.min_cpu_modules) {
        return fail("neutral bundle must contain exactly one host pair and CPU candidates");
    }
    return {};
}

// The file's own SHA-256 and length stay out of the digest, so files that differ in bytes but
// share an image identity give the same contract.
std::string cpu_contract_digest(std::string_view host_abi_fingerprint, std::span<const BundleContractEntry> entries) {
    struct Lowered {
        std::string filename, provider;
        // Points into the caller's entries, which must stay in place until the digest is done.
        const BundleContractEntry* entry;
    };
    std::vector<Lowered> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.push_back({to_ascii_lower(e.filename), to_ascii_lower(e.provider), &e});
    // The provider's own bytes break ties, as written.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Lowered& a, const Lowered& b) {
        // Sorting makes the digest independent of the order in which the files are listed.
        if (a.filename != b.filename) return a.filename < b.filename;
        return a.entry->provider < b.entry->provider;
    });
    // The length before each text keeps neighbours apart: "ab" then "c" hashes differently from
    // "a" then "bc". The tag, the field order and the width of the size are all part of the
    // format; changing one changes the digests, and manifests already written stop matching.
    Sha256 h;
    feed_length_prefixed(h, "vestral-bundle-contract-v1");
    feed_length_prefixed(h, host_abi_fingerprint);
    for (const auto& e : sorted) {
        feed_length_prefixed(h, e.filename);
        feed_length_prefixed(h, e.provider);
        // Hashed as the text held in the entry, not decoded to raw digest bytes.
        feed_length_prefixed(h, e.entry->image_sha256);
        feed_le64(h, e.entry->image_size_bytes);
    }
    return hex_lower(h.finish());
}

std::filesystem::path bundle_directory_beside(const std::filesystem::path& executable_dir,
                                              std::string_view host_abi_fingerprint) {
    const auto nested = executable_dir / "vestral-backend-bundles" / std::string(host_abi_fingerprint);
    std::error_code ec;
    // With ec passed, a failed lookup does not throw but counts as no manifest and falls back to
    // the executable's folder. Only the manifest's presence is tested; its contents are left to
    // verify_bundle_directory.
    if (std::filesystem::is_regular_file(nested / kBundleManifestName, ec)) return nested;
    return executable_dir;
}

std::expected<std::vector<std::filesystem::path>, BackendPluginError> verify_bundle_directory(
    const std::filesystem::path& bundle_dir, const BundleExpectations& expected) {
    // Dereferenced before any check, so the caller must set naming.
    const BundleNaming& naming = *expected.naming;
    // Not resolved here: a bundle folder that is itself a link leads every file out of it.
    if (!bundle_dir.is_absolute()) return std::unexpected(bundle_unsafe("resolved directory is not absolute"));
    std::filesystem::path dir = bundle_dir.lexically_normal();
    // A trailing separator leaves an empty last component: /app/ iterates as /, app and an empty
    // one, and that last one would match no file's path in bundle_lies_under.
    if (dir.filename().empty()) dir = dir.parent_path();
    std::error_code ec;
    auto text = read_file(dir / kBundleManifestName);
    if (!text) return std::unexpected(bundle_unsafe(text.error().to_string()));
    auto manifest = read_bundle_manifest(*text);
    if (!manifest) return std::unexpected(bundle_unsafe(manifest.error().to_string()));
    // Has to precede the loop, which relies on a bounded file count and on roles that are either
    // "host" or "cpu".
    if (auto checked = check_bundle_manifest(*manifest, naming); !checked) return std::unexpected(bundle_unsafe(checked.error()));
    if (manifest->host_abi_fingerprint != expected.host_abi_fingerprint) {
        return std::unexpected(bundle_unsafe("bundled backend manifest does not match this neutral host ABI"));
    }

    std::vector<BundleContractEntry> contract;
    std::vector<std::filesystem::path> cpu_modules;
    for (const auto& file : manifest->files) {
        // Tested before the join, because an absolute name on the right of the / operator would
        // replace dir altogether.
        if (!is_plain_bundle_name(file.filename)) {
            return std::unexpected(bundle_unsafe("bundled backend manifest contains an unsafe filename"));
        }
        // Follows links and fails for a missing file, so a link in the folder that points
        // elsewhere shows its real target to the next check. The resolved path is also the one
        // read and returned.
        const auto path = std::filesystem::canonical(dir / file.filename, ec);
        if (ec) return std::unexpected(bundle_unsafe(bundle_io_text(ec)));
        if (!bundle_lies_under(path, dir)) return std::unexpected(bundle_unsafe("bundled backend file escaped the application directory"));
        auto bytes = read_file(path, kMaxBundleFileBytes);
        if (!bytes) return std::unexpected(bundle_unsafe(bytes.error().to_string()));
        // The length decides first, so a file of the wrong size is never hashed.
        if (bytes->size() != file.size_bytes || sha256_hex(*bytes) != file.sha256) {
            return std::unexpected(
                bundle_unsafe(fmt::format("bundled backend file '{}' failed integrity verification", file.filename)));
        }
        // Computed from the bytes already hashed, not from a second read, so both checks speak
        // about the same contents.
        auto identity = naming.identity(bundle_bytes(*bytes));
        if (!identity) {
            return std::unexpected(bundle_unsafe(fmt::format("bundled backend file '{}' is not a valid {} image: {}", file.filename,
                                                      naming.image_format, identity.error())));
        }
        if (identity->image_sha256 != file.image_sha256 || identity->image_size_bytes != file.image_size_bytes) {
            return std::unexpected(
                bundle_unsafe(fmt::format("bundled backend file '{}' failed stable {} identity verification", file.filename,
                                   naming.image_format)));
        }
        contract.push_back({file.filename, file.provider, identity->image_sha256, identity->image_size_bytes});
        if (file.provider == "cpu") {
            // Only CPU module paths are returned, so the paths of the host pair are not held to
            // this rule.
            if (!is_valid_utf8(path.native())) {
                return std::unexpected(BackendPluginError::pack_path_not_utf8(kBundledCpuPackLabel));
            }
            cpu_modules.push_back(path);
        }
    }
    const std::string actual = cpu_contract_digest(manifest->host_abi_fingerprint, contract);
    // A manifest rewritten for other libraries can agree with itself, so the digest the host
    // expects has to match as well.
    if (actual != manifest->cpu_contract_sha256 || actual != expected.cpu_contract_sha256) {
        return std::unexpected(bundle_unsafe(fmt::format(
            "bundled CPU modules do not match the provider contract embedded in this neutral host (actual={}, "
            "manifest={}, host={})",
            actual, manifest->cpu_contract_sha256, expected.cpu_contract_sha256)));
    }
    if (cpu_modules.empty() && naming.min_cpu_modules > 0) {
        return std::unexpected(bundle_unsafe("neutral Windows bundle has no CPU rescue module"));
    }
    // Can be empty with the Linux naming, which requires no separate module; that is a success,
    // not a failure.
    return cpu_modules;
}

std::expected<BundledBackendManifest, std::string> describe_bundle(const std::filesystem::path& bundle_dir,
                                                                   std::span<const std::string> filenames,
                                                                   const BundleNaming& naming,
                                                                   std::string_view host_abi_fingerprint) {
    BundledBackendManifest manifest;
    manifest.schema_version = kBundleSchemaVersion;
    manifest.host_abi_fingerprint = std::string(host_abi_fingerprint);
    std::vector<BundleContractEntry> contract;
    for (const std::string& name : filenames) {
        auto bytes = read_file(bundle_dir / name, kMaxBundleFileBytes);
        if (!bytes) return std::unexpected(fmt::format("{}: {}", (bundle_dir / name).string(), bytes.error().to_string()));
        auto identity = naming.identity(bundle_bytes(*bytes));
        if (!identity) return std::unexpected(fmt::format("{}: {}", (bundle_dir / name).string(), identity.error()));
        const std::string lower = to_ascii_lower(name);
        // Any name outside the host pair becomes "cpu" here. A valid library called other.dll gets
        // that role too, and check_bundle_manifest then refuses it for lacking the prefix.
        const bool host = lower == naming.host_pair[0] || lower == naming.host_pair[1];
        manifest.files.push_back({name, host ? "host" : "cpu", sha256_hex(*bytes), bytes->size(),
                                  identity->image_sha256, identity->image_size_bytes});
        contract.push_back({name, manifest.files.back().provider, identity->image_sha256, identity->image_size_bytes});
    }
    // The digest sorts its own list, so manifest.files keeps the caller's order.
    manifest.cpu_contract_sha256 = cpu_contract_digest(host_abi_fingerprint, contract);
    manifest.bundle_contract_sha256 = manifest.cpu_contract_sha256;
    // Applies the reader's rules to the finished manifest, so an absent host library or a
    // malformed fingerprint is reported when the bundle is described rather than when it is
    // loaded.
    if (auto checked = check_bundle_manifest(manifest, naming); !checked) return std::unexpected(checked.error());
    return manifest;
}

}  // namespace vestral::backend
