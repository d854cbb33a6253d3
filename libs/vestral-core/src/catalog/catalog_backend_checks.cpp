/*
 * Decides whether the backend entries of a catalog may be loaded, stopping at the first broken
 * rule with a message that names the entry. check_catalog_backends runs check_catalog_backend on
 * each entry, which goes from identity texts to activation bindings, device targets, host ABI and
 * finally files. Each step is a free function that reads the entry and returns either nothing or a
 * message, so no state is shared between them. The source label travels down to the file check,
 * where it decides which URL schemes are accepted. accepts_device_target is both part of these
 * rules and open to other callers.
 */
#include "catalog/catalog_backend_checks.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "backend/dotted_version.h"
#include "catalog/catalog_text_rules.h"
#include "catalog/version_triple.h"

namespace vestral::catalog {
namespace {

using backend::BackendActivationState;
using backend::BackendVendor;
using backend::CatalogBackend;
using backend::CatalogBackendActivation;
using Check = std::expected<void, std::string>;

// Empty text is not a number, although all_of alone would accept it. Only ASCII digits count,
// whatever the locale.
bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `prefix` followed by `min` to `max` decimal digits.
bool is_prefixed_number(std::string_view text, std::string_view prefix, std::size_t min, std::size_t max) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return text.size() >= min && text.size() <= max && is_digits(text);
}

// Tests the form only: 3 to 128 characters from lower-case ASCII letters, digits and - . : _ with
// no spaces or upper case. Whether the entry serves the target is left to accepts_device_target.
bool is_device_target(std::string_view text) {
    return text.size() >= 3 && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
           });
}

// Walks the path part by part, with both slash kinds as separators on every platform. "lib/x64"
// passes; "lib/../x64" fails on its second part, and "lib//x64" and "lib/" fail on an empty one. A
// colon anywhere is refused, which also rules out drive prefixes such as "C:".
bool is_safe_extract_subdir(std::string_view subdir) {
    subdir = trim_unicode_whitespace(subdir);
    if (subdir.starts_with('/') || subdir.starts_with('\\') || subdir.find(':') != std::string_view::npos) return false;
    while (true) {
        const auto sep = subdir.find_first_of("/\\");
        // Without a further separator sep is npos, and substr then takes the whole rest as the
        // last part.
        const std::string_view part = subdir.substr(0, sep);
        if (part.empty() || part == "..") return false;
        if (sep == std::string_view::npos) return true;
        subdir.remove_prefix(sep + 1);
    }
}

// The state fixes which of the six optional bindings must be present and which must be absent;
// only after that is the format of the digests looked at.
Check check_bindings(const CatalogBackend& b) {
    const CatalogBackendActivation& a = b.activation;
    const bool source = a.qualification_source_catalog_sha256.has_value();
    const bool hardware = a.hardware_evidence_sha256.has_value();
    const bool target = a.qualified_device_target.has_value();
    const bool driver = a.qualified_driver_version.has_value();
    const bool matrix = a.correctness_matrix_sha256.has_value();
    const bool receipts = a.correctness_receipts_sha256.has_value();
    // Just three patterns are accepted: no binding, the four qualification bindings without the
    // correctness pair, or all six. A matrix digest without receipts fits none of them and so
    // fails in each recognised state.
    const bool none = !source && !hardware && !target && !driver && !matrix && !receipts;
    const bool qualified = source && hardware && target && driver && !matrix && !receipts;
    const bool all = source && hardware && target && driver && matrix && receipts;
    switch (a.state) {
        case BackendActivationState::PublishedInert:
            if (!none)
                return std::unexpected(
                    fmt::format("backend '{}' is published-inert but carries qualification bindings", b.id));
            break;
        case BackendActivationState::Qualified:
            if (!qualified) {
                return std::unexpected(fmt::format(
                    "backend '{}' qualified activation must carry source, hardware, target, and driver bindings only",
                    b.id));
            }
            break;
        case BackendActivationState::Activated:
            if (!all) return std::unexpected(fmt::format("backend '{}' activated bindings are incomplete", b.id));
            break;
        case BackendActivationState::Revoked:
            // Revocation may come with any of the three full patterns, so the bindings the entry
            // carries can stay in place. Source and hardware alone, for example, are refused as
            // partial.
            if (!none && !qualified && !all) {
                return std::unexpected(fmt::format("backend '{}' revoked qualification bindings are partial", b.id));
            }
            break;
        case BackendActivationState::Unrecognized: break;  // hidden before any check runs
    }
    // Pointers to the optionals avoid copying the texts and keep each key next to its value for
    // the message. An absent digest is skipped below because the switch has already ruled on
    // presence.
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> digests{{
        {"qualification_source_catalog_sha256", &a.qualification_source_catalog_sha256},
        {"hardware_evidence_sha256", &a.hardware_evidence_sha256},
        {"correctness_matrix_sha256", &a.correctness_matrix_sha256},
        {"correctness_receipts_sha256", &a.correctness_receipts_sha256},
    }};
    for (const auto& [key, value] : digests) {
        if (*value && !is_lower_hex_text(**value, 64)) {
            return std::unexpected(fmt::format("backend '{}' activation.{} must be lowercase 64-hex", b.id, key));
        }
    }
    return {};
}

// The target must be well formed and one the entry serves, and the driver a dotted decimal
// version. A CUDA entry whose one target is "sm_89" fails here when it is qualified for "sm_90". A
// CPU entry fails with any target, so it cannot pass as Qualified or Activated.
bool qualified_identity_holds(const CatalogBackend& b, std::string_view target, std::string_view driver) {
    return is_device_target(target) && backend::is_dotted_decimal_version(driver) && accepts_device_target(b, target);
}

// HIP and CUDA entries are built for one architecture each and must name it; other vendors must
// leave the list empty. The count is tested before targets[0] is read, so an empty list gives a
// message and no out-of-range access.
Check check_targets(const CatalogBackend& b) {
    const auto one_canonical = [&](std::string_view kind, std::string_view prefix, std::size_t min,
                                   std::size_t max) -> Check {
        if (b.targets.size() != 1) {
            return std::unexpected(
                fmt::format("backend '{}' must declare exactly one target-scoped {} architecture", b.id, kind));
        }
        if (!is_prefixed_number(b.targets[0], prefix, min, max)) {
            return std::unexpected(fmt::format("backend '{}' has a non-canonical device target", b.id));
        }
        return {};
    };
    switch (b.vendor) {
        // Three to five digits after the prefix: "gfx1100" passes, while "gfx90a" fails on its
        // letter.
        case BackendVendor::Hip: return one_canonical("HIP", "gfx", 3, 5);
        // Two or three digits after the prefix: "sm_89" passes and "sm_8" is too short.
        case BackendVendor::Cuda: return one_canonical("CUDA", "sm_", 2, 3);
        case BackendVendor::Cpu:
        case BackendVendor::Vulkan:
        case BackendVendor::Unrecognized: break;
    }
    if (!b.targets.empty())
        return std::unexpected(fmt::format("backend '{}' must not declare CUDA/HIP device targets", b.id));
    return {};
}

// These digests may use either letter case, unlike the activation digests, which must be lower
// case.
Check check_host_abi(const CatalogBackend& b) {
    const auto& abi = b.host_abi;
    const std::array<std::pair<std::string_view, const std::string*>, 5> digests{{
        {"fingerprint", &abi.fingerprint},
        {"ggml_headers_sha256", &abi.ggml_headers_sha256},
        {"vestral_ffi_sha256", &abi.vestral_ffi_sha256},
        {"vestral_extension_sha256", &abi.vestral_extension_sha256},
        {"compile_flags_sha256", &abi.compile_flags_sha256},
    }};
    for (const auto& [key, value] : digests) {
        if (!is_hex_text(*value, 64)) {
            return std::unexpected(fmt::format("backend '{}' host_abi.{} must be 64 hex characters", b.id, key));
        }
    }
    // API version 0 counts as missing, like a blank text.
    if (is_blank(abi.target) || is_blank(abi.crt) || is_blank(abi.toolchain) || is_blank(abi.ggml_revision) ||
        abi.ggml_backend_api_version == 0) {
        return std::unexpected(fmt::format("backend '{}' host_abi identity is incomplete", b.id));
    }
    return {};
}

// The URL, size and digest rules hold for each role. The rest depends on the role: an archive must
// declare both extraction fields, and another file must declare neither.
Check check_file(const CatalogBackend& b, const CatalogBackendFile& f, std::string_view source_label) {
    const auto fail = [&](std::string_view what) {
        return std::unexpected(fmt::format("backend '{}' file '{}' {}", b.id, f.filename, what));
    };
    if (!is_allowed_backend_file_url(source_label, f.url)) return fail("URL must use https://");
    if (f.size_bytes == 0) return fail("size_bytes must be greater than zero");
    if (!is_hex_text(f.sha256, 64)) return fail("sha256 must be 64 hex characters");
    if (f.role != BackendFileRole::Archive) {
        if (f.extract_subdir) return fail("has extract_subdir but is not an archive");
        if (f.extracted_tree_sha256) return fail("has extracted_tree_sha256 but is not an archive");
        return {};
    }
    const auto fail_archive = [&](std::string_view what) {
        return std::unexpected(fmt::format("backend '{}' archive '{}' {}", b.id, f.filename, what));
    };
    // Presence is tested first because the next check reads the optional's value.
    if (!f.extract_subdir || is_blank(*f.extract_subdir)) return fail_archive("must declare extract_subdir");
    if (!is_safe_extract_subdir(*f.extract_subdir)) return fail_archive("extract_subdir must be a safe relative path");
    if (!f.extracted_tree_sha256 || !is_hex_text(*f.extracted_tree_sha256, 64)) {
        return fail_archive("extracted_tree_sha256 must be 64 hex characters");
    }
    return {};
}

Check check_files(const CatalogBackend& b, std::string_view source_label) {
    if (b.files.empty()) return std::unexpected(fmt::format("backend '{}' must contain at least one file", b.id));
    // The plugin count covers the whole list before any single file is examined, so a wrong count
    // is reported ahead of a bad name or URL.
    const auto plugins = std::count_if(b.files.begin(), b.files.end(),
                                       [](const CatalogBackendFile& f) { return f.role == BackendFileRole::Plugin; });
    if (plugins != 1) {
        return std::unexpected(
            fmt::format("backend '{}' must declare exactly one plugin file (found {})", b.id, plugins));
    }
    for (auto it = b.files.begin(); it != b.files.end(); ++it) {
        // "." and ".." name folders, not files, wherever the pack is staged or installed.
        if (is_blank(it->filename) || it->filename.find_first_of("/\\") != std::string::npos || it->filename == "." ||
            it->filename == "..") {
            return std::unexpected(
                fmt::format("backend '{}' file name '{}' must be a non-empty local basename", b.id, it->filename));
        }
        // Compares with earlier files only, so the second of two equal names is the one refused.
        // Names are compared byte for byte.
        const bool repeated = std::any_of(
            b.files.begin(), it, [&](const CatalogBackendFile& earlier) { return earlier.filename == it->filename; });
        if (repeated)
            return std::unexpected(fmt::format("backend '{}' declares duplicate file '{}'", b.id, it->filename));
        if (auto r = check_file(b, *it, source_label); !r) return r;
    }
    return {};
}

}  // namespace

bool is_allowed_backend_file_url(std::string_view source_label, std::string_view url) {
    return url.starts_with("https://") || (source_label.starts_with("file://") && url.starts_with("file://"));
}

// With its 8-character prefix, groups of 8, 8 and 32 digits and two separators, an accepted text
// is exactly 58 characters long.
bool is_vulkan_caps_target(std::string_view text) {
    constexpr std::string_view prefix = "vk_caps_";
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    constexpr std::array<std::size_t, 3> groups{8, 8, 32};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // substr yields a shorter piece when the text runs out, which the length given to the hex
        // test must reject: remove_prefix on the next line needs that many characters to be there.
        if (!is_lower_hex_text(text.substr(0, groups[i]), groups[i])) return false;
        text.remove_prefix(groups[i]);
        const bool last = i + 1 == groups.size();
        // Anything left after the 32-digit group makes the target invalid, a trailing "_"
        // included.
        if (last) return text.empty();
        if (!text.starts_with('_')) return false;
        text.remove_prefix(1);
    }
    return false;
}

// The size is tested before targets[0] is read, because this can run on an entry check_targets has
// not yet seen: check_catalog_backend calls it through qualified_identity_holds first.
bool accepts_device_target(const CatalogBackend& entry, std::string_view device_target) {
    switch (entry.vendor) {
        case BackendVendor::Vulkan: return entry.targets.empty() && is_vulkan_caps_target(device_target);
        case BackendVendor::Cuda:
        case BackendVendor::Hip: return entry.targets.size() == 1 && entry.targets[0] == device_target;
        case BackendVendor::Cpu:
        case BackendVendor::Unrecognized: break;
    }
    return false;
}

// The id comes first since each later message quotes it.
Check check_catalog_backend(const CatalogBackend& b, std::string_view source_label) {
    if (is_blank(b.id)) return std::unexpected(std::string("backend id must not be empty"));
    if (is_blank(b.version)) return std::unexpected(fmt::format("backend '{}' version must not be empty", b.id));
    if (is_blank(b.display_name))
        return std::unexpected(fmt::format("backend '{}' display_name must not be empty", b.id));
    // A minimum that does not parse would make build_meets_min_cli_version turn the pack away on
    // every build.
    if (!parse_version_triple(b.min_cli_version)) {
        return std::unexpected(fmt::format("backend '{}' min_cli_version must be MAJOR.MINOR.PATCH", b.id));
    }
    if (auto r = check_bindings(b); !r) return r;
    const auto& a = b.activation;
    // In the recognised states check_bindings has left target and driver either both present or
    // both absent, so needing both here skips only entries without a qualification.
    if (a.qualified_device_target && a.qualified_driver_version &&
        !qualified_identity_holds(b, *a.qualified_device_target, *a.qualified_driver_version)) {
        return std::unexpected(fmt::format("backend '{}' has invalid qualified target/driver identity", b.id));
    }
    if (auto r = check_targets(b); !r) return r;
    if (auto r = check_host_abi(b); !r) return r;
    return check_files(b, source_label);
}

// An empty span succeeds: a catalog need not offer any backend.
Check check_catalog_backends(std::span<const CatalogBackend> backends, std::string_view source_label) {
    for (const auto& b : backends) {
        if (auto r = check_catalog_backend(b, source_label); !r) return r;
    }
    return {};
}

}  // namespace vestral::catalog
