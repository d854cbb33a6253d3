/*
 * Locates an installed backend pack and proves that its folder agrees with a catalog entry.
 * load_installed_backend reads backend.json and hands the record to verify_installed_backend,
 * which compares record with entry, then recorded files with the disk, and last searches the
 * folder for files the record does not list. Both searches share walk_pack_payload and differ in
 * the visitor they pass. Full mode hashes all listed files and refuses any unlisted one, while
 * Quick mode limits both steps to the plugin and native libraries. The first failure ends the work
 * and is returned as a PullError.
 */
#include "backend/install_tree.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "backend/backend_digests.h"
#include "backend/portable_path.h"
#include "common/file_io.h"
#include "common/text.h"

namespace vestral::backend {

namespace {

namespace fs = std::filesystem;
using catalog::BackendFileRole;

constexpr std::string_view kPackIdentityMismatch = "installed backend identity does not match the signed catalog entry";
constexpr std::string_view kPayloadPathLabel = "backend payload path";
constexpr std::string_view kMaterializedPathLabel = "backend.json.materialized_files.relative_path";

IoError pack_io(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

PullError pack_refusal(std::string_view field, std::string_view reason) { return PullError::invalid_pull_target(field, reason); }

// Two absent values are equal, but an absent value and an empty text are not.
bool same_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Compares the record's own copy of the catalog fields with the entry, files pairwise by position,
// so the same files in another order do not match. The equal file counts established here are what
// let verify_installed_backend index both lists with one i.
bool record_matches_entry(const InstalledBackend& record, const CatalogBackend& entry) {
    if (record.schema_version != 3 || record.backend_id != entry.id ||
        record.vendor != backend_vendor_name(entry.vendor) || record.version != entry.version ||
        !host_abi_equals(record.host_abi, entry.host_abi) ||
        record.artifact_fingerprint != backend_artifact_fingerprint(entry) || record.files.size() != entry.files.size()) {
        return false;
    }
    for (size_t i = 0; i < entry.files.size(); ++i) {
        const auto& r = record.files[i];
        const auto& c = entry.files[i];
        // Digests are compared without regard to letter case, since either side may write hex in
        // capitals; file names must match exactly.
        if (r.filename != c.filename || !equals_ignore_ascii_case(r.sha256, c.sha256) || r.size_bytes != c.size_bytes ||
            r.role != c.role || !same_optional_text(r.extract_subdir, c.extract_subdir) ||
            !same_optional_text(r.extracted_tree_sha256, c.extracted_tree_sha256)) {
            return false;
        }
    }
    return true;
}

// Hashes the file on disk and holds it against one materialized entry. Size is compared before the
// digest, so a truncated file is reported as a size mismatch with both sizes.
std::expected<void, PullError> check_payload_content(const fs::path& path, const catalog::InstalledBackendMaterializedFile& m) {
    auto hashed = hash_backend_file(path);
    if (!hashed) return std::unexpected(hashed.error());
    if (hashed->size_bytes != m.size_bytes) {
        return std::unexpected(PullError::pack_size_mismatch(path, m.size_bytes, hashed->size_bytes));
    }
    if (!equals_ignore_ascii_case(hashed->sha256, m.sha256)) {
        return std::unexpected(PullError::pack_file_digest_mismatch(path, m.sha256, hashed->sha256));
    }
    return {};
}

// Visits every file below pack_dir, last pushed folder first, refusing links of any kind.
std::expected<void, PullError> walk_pack_payload(const fs::path& pack_dir,
                                            const std::function<std::expected<void, PullError>(const fs::path&, std::string)>& visit) {
    // An explicit stack instead of recursion, so deep nesting costs heap memory rather than call
    // stack. The order of visits is not sorted; a caller that needs an order must make it.
    std::vector<fs::path> pending{pack_dir};
    while (!pending.empty()) {
        const fs::path dir = pending.back();
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(PullError::pack_file_io(dir, pack_io(ec)));
        // A failed increment sets ec and turns the iterator into the end iterator, so the loop
        // simply stops. The check after the loop tells that failure from a normal end; without it
        // a partly read folder would pass as complete.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path path = it->path();
            // symlink_status describes the link itself. A status that followed links would show a
            // linked folder as a plain directory, and the walk would leave the pack.
            const fs::file_status status = it->symlink_status(ec);
            if (ec) return std::unexpected(PullError::pack_file_io(path, pack_io(ec)));
            if (fs::is_symlink(status)) {
                return std::unexpected(
                    PullError::backend_file_preflight_failed(path, "content-addressed backend payload may not contain symlinks"));
            }
            if (fs::is_directory(status)) {
                pending.push_back(path);
                continue;
            }
            auto relative = payload_relative_path(pack_dir, path);
            if (!relative) return std::unexpected(relative.error());
            // The visitor's first error stops the whole walk and reaches the caller unchanged.
            if (auto visited = visit(path, std::move(*relative)); !visited) return visited;
        }
        if (ec) return std::unexpected(PullError::pack_file_io(dir, pack_io(ec)));
    }
    return {};
}

}  // namespace

// Splits the version at both kinds of slash and refuses an empty part or "..", and a colon
// anywhere. So "1.0" passes, while "../1.0", "/1.0" and "1.0/" fail.
std::expected<void, PullError> check_backend_version_segment(std::string_view version) {
    bool safe = !version.empty() && version.find(':') == std::string_view::npos;
    // The bound is <= so that a trailing slash yields one more, empty part and is refused. After
    // the last part start is size + 1, which ends the loop.
    for (size_t start = 0; safe && start <= version.size();) {
        size_t end = version.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = version.size();
        const std::string_view part = version.substr(start, end - start);
        safe = !part.empty() && part != "..";
        start = end + 1;
    }
    if (safe) return {};
    return std::unexpected(pack_refusal("backend.version", fmt::format("'{}' is not a safe path segment", version)));
}

// Gives <backends_dir>/<vendor>/<version>/<fingerprint>, so two artifacts of one version with
// different fingerprints get separate folders. Nothing is created or looked up on disk.
std::expected<fs::path, PullError> backend_pack_directory(const fs::path& backends_dir, const CatalogBackend& entry) {
    if (entry.vendor == BackendVendor::Unrecognized) {
        return std::unexpected(pack_refusal("backend.vendor", "backend pack vendor is not recognized by this build"));
    }
    // Must come before the join: operator/ on a path drops the left side when the right side is
    // absolute.
    if (auto checked = check_backend_version_segment(entry.version); !checked) return std::unexpected(checked.error());
    return backends_dir / std::string(backend_vendor_name(entry.vendor)) / entry.version / backend_artifact_fingerprint(entry);
}

// Judges by name alone, on the lower-cased last component, so "bin/Foo.DLL" counts. Quick
// verification uses the answer both to choose what to hash and to spot unlisted libraries, so a
// suffix added here widens both. Without a slash, rfind gives npos, and npos + 1 wraps to 0, which
// keeps the whole text.
bool names_native_library(std::string_view relative_path) {
    const std::string name = to_ascii_lower(relative_path.substr(relative_path.rfind('/') + 1));
    const size_t dot = name.rfind('.');
    // A name that consists only of a suffix, such as ".so", is not taken for a library.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension == "dll" || extension == "dylib" || extension == "so") return true;
    // libfoo.so.12.1: the loader opens these by their versioned names.
    const size_t so = name.find(".so.");
    if (so == std::string::npos || so == 0) return false;
    const std::string_view version = std::string_view(name).substr(so + 4);
    // What follows ".so." must be digits and full stops with a digit at each end: "libfoo.so.12.1"
    // counts, "libfoo.so.12.txt" and "libfoo.so.1." do not.
    return std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
           !version.empty() && !version.starts_with('.') && !version.ends_with('.');
}

// Reads, parses and verifies in that order, and returns the record only when all three succeed. An
// unreadable backend.json is reported as an I/O error and a malformed one as a parse error, both
// naming the record's path.
std::expected<InstalledBackend, PullError> load_installed_backend(const fs::path& pack_dir, const CatalogBackend& entry,
                                                                  PackVerification mode) {
    const fs::path record_path = pack_dir / "backend.json";
    auto content = read_file(record_path);
    if (!content) return std::unexpected(PullError::pack_file_io(record_path, content.error()));
    auto record = parse_installed_backend(*content);
    if (!record) return std::unexpected(PullError::pull_metadata_parse(record_path, record.error().to_string()));
    if (auto verified = verify_installed_backend(pack_dir, *record, entry, mode); !verified) {
        return std::unexpected(verified.error());
    }
    // The folder is filled in from the argument, so the returned record points at where the pack
    // was actually found.
    record->pack_dir = pack_dir;
    return *record;
}

std::expected<void, PullError> verify_installed_backend(const fs::path& pack_dir, const InstalledBackend& record,
                                                        const CatalogBackend& entry, PackVerification mode) {
    if (entry.vendor == BackendVendor::Unrecognized) {
        return std::unexpected(pack_refusal("backend.vendor", "backend pack vendor is not recognized by this build"));
    }
    // Has to precede the loop below, which reads record.files[i] for each index of entry.files.
    if (!record_matches_entry(record, entry)) return std::unexpected(pack_refusal("backend.json", kPackIdentityMismatch));
    auto plugin = std::find_if(entry.files.begin(), entry.files.end(),
                               [](const auto& f) { return f.role == BackendFileRole::Plugin; });
    if (plugin == entry.files.end()) return std::unexpected(pack_refusal("backend.files", "pack declares no plugin file"));
    if (record.plugin_filename != plugin->filename) {
        return std::unexpected(
            pack_refusal("backend.json.plugin_filename", "installed plugin does not match the signed catalog entry"));
    }

    // The record file does not list itself, yet the Full inventory finds it in the folder, so it
    // is allowed from the start.
    std::set<std::string, std::less<>> allowed{"backend.json"};
    for (size_t i = 0; i < entry.files.size(); ++i) {
        const auto& r = record.files[i];
        const auto& c = entry.files[i];
        if (r.materialized_files.empty()) {
            return std::unexpected(
                pack_refusal("backend.json.materialized_files", fmt::format("'{}' materialized no files", c.filename)));
        }
        // Duplicates are looked for within one catalog file only; allowed is shared by all files
        // and takes a repeated path without complaint. The views point into record, which outlives
        // this set.
        std::set<std::string_view> own;
        for (const auto& m : r.materialized_files) {
            // The check comes before the path is joined to pack_dir and opened.
            if (auto portable = validate_safe_relative_path(kMaterializedPathLabel, m.relative_path); !portable) {
                return std::unexpected(pack_refusal(kMaterializedPathLabel, portable.error()));
            }
            if (!own.insert(m.relative_path).second) {
                return std::unexpected(
                    pack_refusal("backend.json.materialized_files", fmt::format("duplicate path '{}'", m.relative_path)));
            }
            allowed.insert(m.relative_path);
            // Quick mode still hashes the plugin whatever its name, plus anything named like a
            // native library. Another file, say "data/table.bin", is hashed only in Full mode.
            const bool hashed = mode == PackVerification::Full || m.relative_path == record.plugin_filename ||
                                names_native_library(m.relative_path);
            if (hashed) {
                if (auto content = check_payload_content(pack_dir / m.relative_path, m); !content) return content;
            }
        }
        switch (c.role) {
            case BackendFileRole::Runtime:
            case BackendFileRole::Plugin: {
                // front() is valid because an empty list was refused above. The size test comes
                // first in the condition, so a second materialized file fails even when the first
                // one matches.
                const auto& only = r.materialized_files.front();
                if (r.materialized_files.size() != 1 || only.relative_path != c.filename ||
                    only.size_bytes != c.size_bytes || !equals_ignore_ascii_case(only.sha256, c.sha256)) {
                    return std::unexpected(pack_refusal("backend.json.materialized_files",
                                                   fmt::format("'{}' does not match its signed file identity", c.filename)));
                }
                // A matching digest shows only that the bytes are the listed ones; this also
                // requires them to have the form of a native library.
                if (auto head = preflight_backend_file(pack_dir / c.filename, BackendPackFileKind::NativeLibrary); !head) {
                    return head;
                }
                break;
            }
            case BackendFileRole::Archive: {
                // Without this digest the recorded list of extracted files would have nothing in
                // the entry to be held against.
                if (!c.extracted_tree_sha256) {
                    return std::unexpected(pack_refusal("backend.files.extracted_tree_sha256",
                                                   fmt::format("archive '{}' has no signed extracted tree digest", c.filename)));
                }
                // The digest is taken over the recorded list, not over the disk. The hashing above
                // ties that list to the files themselves, for all of them in Full mode and for the
                // selected ones in Quick mode.
                const std::string tree = backend_tree_digest(r.materialized_files);
                if (!equals_ignore_ascii_case(tree, *c.extracted_tree_sha256)) {
                    // An archive has no single file to name after extraction, so the error points
                    // at the folder it was extracted to.
                    const fs::path where = c.extract_subdir ? pack_dir / *c.extract_subdir : pack_dir;
                    return std::unexpected(PullError::pack_file_digest_mismatch(where, *c.extracted_tree_sha256, tree));
                }
                break;
            }
            case BackendFileRole::Unrecognized:
                return std::unexpected(pack_refusal("backend.files.role", "unknown backend file role"));
        }
    }

    // Runs after the loop because allowed is complete only once each file's paths have been added.
    if (mode == PackVerification::Quick) return walk_payload_quick(pack_dir, allowed);
    auto inventory = collect_payload_inventory(pack_dir);
    if (!inventory) return std::unexpected(inventory.error());
    // Looks for extra files only: a path in allowed but absent from the inventory raises nothing
    // here.
    for (const std::string& relative : *inventory) {
        if (!allowed.contains(relative)) return std::unexpected(PullError::unexpected_backend_pack_file(pack_dir / relative));
    }
    return {};
}

// Keeps two failures apart: a file that could not be read becomes an I/O error, and one whose
// leading bytes are wrong becomes a preflight error carrying the checker's message.
std::expected<void, PullError> preflight_backend_file(const fs::path& path, BackendPackFileKind kind) {
    auto checked = check_backend_file_magic(path, kind);
    if (checked) return {};
    if (checked.error().io) return std::unexpected(PullError::pack_file_io(path, *checked.error().io));
    return std::unexpected(PullError::backend_file_preflight_failed(path, checked.error().message));
}

// Strips pack_dir from path component by component and joins the rest with '/', whatever separator
// the platform uses. With pack_dir /b/p, the path /b/p/lib/x.so gives "lib/x.so". The comparison
// is textual, so both must be spelled alike, and pack_dir must not end in a separator, as that
// adds an empty last component which matches nothing.
std::expected<std::string, PullError> payload_relative_path(const fs::path& pack_dir, const fs::path& path) {
    auto [dir_end, rest] = std::mismatch(pack_dir.begin(), pack_dir.end(), path.begin(), path.end());
    if (dir_end != pack_dir.end()) {
        return std::unexpected(PullError::backend_file_preflight_failed(path, "payload path escaped its content object"));
    }
    std::string relative;
    for (; rest != path.end(); ++rest) {
        const std::string& component = rest->native();
        if (!is_valid_utf8(component)) {
            return std::unexpected(PullError::backend_file_preflight_failed(path, "payload path is not UTF-8"));
        }
        if (!relative.empty()) relative += '/';
        relative += component;
    }
    // Holds names found on disk to the same path rule as the recorded ones, so the two can be
    // compared as plain text.
    if (auto portable = validate_safe_relative_path(kPayloadPathLabel, relative); !portable) {
        return std::unexpected(PullError::backend_file_preflight_failed(path, portable.error()));
    }
    return relative;
}

// Refuses a native library that is not in allowed and lets other unlisted files pass. Symlinks and
// paths that payload_relative_path rejects still fail, because the walk tests those before calling
// the visitor.
std::expected<void, PullError> walk_payload_quick(const fs::path& pack_dir, const std::set<std::string, std::less<>>& allowed) {
    return walk_pack_payload(pack_dir, [&](const fs::path& path, std::string relative) -> std::expected<void, PullError> {
        if (names_native_library(relative) && !allowed.contains(relative)) {
            return std::unexpected(PullError::unexpected_backend_pack_file(path));
        }
        return {};
    });
}

std::expected<std::vector<std::string>, PullError> collect_payload_inventory(const fs::path& pack_dir) {
    std::vector<std::string> inventory;
    auto walked = walk_pack_payload(pack_dir, [&](const fs::path& path, std::string relative) -> std::expected<void, PullError> {
        // The digest is dropped; hashing serves here to prove that the file can be read, and a
        // failure ends the inventory.
        if (auto read = hash_backend_file(path); !read) return std::unexpected(read.error());
        inventory.push_back(std::move(relative));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    // Directory iteration has no defined order, so sorting makes the result, and the first
    // unexpected file reported from it, the same on each run.
    std::sort(inventory.begin(), inventory.end());
    return inventory;
}

}  // namespace vestral::backend
