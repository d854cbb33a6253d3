#include "catalog/catalog_document.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <string>

#include "backend/content_object.h"
#include "backend/portable_path.h"
#include "common/text.h"

namespace vestral::catalog {
namespace {

using backend::CatalogBackend;

bool is_sha256_hex(std::string_view text) { return backend::parse_sha256_hex_digest("sha256", text).has_value(); }

bool is_local_basename(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

bool starts_with_https(std::string_view url) { return url.starts_with("https://"); }

// The lower-case host of an https URL, or nothing when the URL does not parse as one.
std::optional<std::string> https_host(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size() || !equals_ignore_ascii_case(url.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Credentials before '@' are not the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    const bool host_chars = std::all_of(authority.begin(), authority.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    if (!host_chars) return std::nullopt;
    return to_ascii_lower(authority);
}

bool mirror_host_allowed(std::string_view url) {
    const auto host = https_host(url);
    if (!host) return false;
    const std::string subdomain_suffix = "." + std::string(kModelHostingHost);
    return *host == kModelHostingHost || host->ends_with(subdomain_suffix) || *host == kModelHostingMirrorHost;
}

std::expected<void, std::string> validate_quant(const CatalogModel& model, const CatalogQuant& q) {
    const auto fail = [&](std::string_view what) {
        return std::unexpected(fmt::format("model '{}' quant '{}' {}", model.id, q.quant, what));
    };
    if (q.quant.empty() || q.suffix.empty() || q.pull.empty()) {
        return std::unexpected(fmt::format("model '{}' contains an empty quant selector", model.id));
    }
    if (q.pull != model.id + ":" + q.suffix) return fail("pull must be '<id>:<suffix>'");
    if (!is_local_basename(q.filename) || !q.filename.ends_with(".vstr")) {
        return fail("filename must be a local .vstr basename");
    }
    if (q.size_bytes == 0) return fail("size_bytes must be greater than zero");
    if (!starts_with_https(q.url)) return fail("URL must use https://");
    const std::string pinned =
        fmt::format("{}{}/resolve/{}/{}", kModelHostingOrigin, model.hf_repo, model.hf_revision, q.filename);
    if (q.url != pinned) return fail("URL must be pinned to hf_repo, hf_revision, and filename");
    for (const auto& mirror : q.mirrors) {
        if (mirror.source.empty()) return fail("mirror source must not be empty");
        if (!mirror_host_allowed(mirror.url)) return fail("mirror URL host is not allowed");
        if (mirror.source == "modelscope") {
            return fail("ModelScope mirrors are disabled; use Hugging Face with the hf-mirror download source");
        }
    }
    if (!is_sha256_hex(q.sha256)) return fail("sha256 must be 64 hex characters");
    return {};
}

std::expected<void, std::string> validate_backend_file(const CatalogBackend& b, const CatalogBackendFile& f) {
    const auto fail = [&](std::string_view what) {
        return std::unexpected(fmt::format("backend '{}' file '{}' {}", b.id, f.filename, what));
    };
    if (!starts_with_https(f.url)) return fail("URL must use https://");
    if (f.size_bytes == 0) return fail("size_bytes must be greater than zero");
    if (!is_sha256_hex(f.sha256)) return fail("sha256 must be 64 hex characters");
    if (f.role == BackendFileRole::Archive) {
        const auto fail_archive = [&](std::string_view what) {
            return std::unexpected(fmt::format("backend '{}' archive '{}' {}", b.id, f.filename, what));
        };
        if (!f.extract_subdir || f.extract_subdir->empty()) return fail_archive("must declare extract_subdir");
        if (!backend::validate_safe_relative_path("extract_subdir", *f.extract_subdir)) {
            return fail_archive("extract_subdir must be a safe relative path");
        }
        if (!f.extracted_tree_sha256 || !is_sha256_hex(*f.extracted_tree_sha256)) {
            return fail_archive("extracted_tree_sha256 must be 64 hex characters");
        }
    } else {
        if (f.extract_subdir) return fail("has extract_subdir but is not an archive");
        if (f.extracted_tree_sha256) return fail("has extracted_tree_sha256 but is not an archive");
    }
    return {};
}

std::expected<void, std::string> validate_backend(const CatalogBackend& b) {
    if (b.files.empty()) return std::unexpected(fmt::format("backend '{}' must contain at least one file", b.id));
    const auto plugins = std::count_if(b.files.begin(), b.files.end(),
                                       [](const auto& f) { return f.role == BackendFileRole::Plugin; });
    if (plugins != 1) {
        return std::unexpected(fmt::format("backend '{}' must declare exactly one plugin file (found {})", b.id, plugins));
    }
    std::set<std::string_view> seen;
    for (const auto& f : b.files) {
        if (f.filename.empty() || !is_local_basename(f.filename)) {
            return std::unexpected(
                fmt::format("backend '{}' file name '{}' must be a non-empty local basename", b.id, f.filename));
        }
        if (!seen.insert(f.filename).second) {
            return std::unexpected(fmt::format("backend '{}' declares duplicate file '{}'", b.id, f.filename));
        }
        if (auto r = validate_backend_file(b, f); !r) return r;
    }
    return {};
}

std::expected<void, std::string> validate_catalog(const ModelCatalog& catalog) {
    for (const auto& model : catalog.models) {
        for (const auto& quant : model.quants) {
            if (auto r = validate_quant(model, quant); !r) return r;
        }
    }
    for (const auto& b : catalog.backends) {
        if (auto r = validate_backend(b); !r) return r;
    }
    return {};
}

}  // namespace

bool catalog_backend_visible(const CatalogBackend& backend) {
    return std::none_of(backend.files.begin(), backend.files.end(),
                        [](const auto& f) { return f.role == BackendFileRole::Unrecognized; });
}

std::expected<ModelCatalog, CatalogError> load_model_catalog(std::string_view text, std::string_view label) {
    auto read = json::from_text<ModelCatalog>(text);
    if (!read) return std::unexpected(CatalogError{CatalogError::Parse{std::string(label), std::move(read.error())}});
    ModelCatalog catalog = std::move(*read);
    std::erase_if(catalog.backends, [&](const CatalogBackend& b) {
        if (catalog_backend_visible(b)) return false;
        catalog.notes.push_back(
            fmt::format("catalog: hiding backend '{}': unrecognized file role (needs a newer Vestral build)", b.id));
        return true;
    });
    if (auto r = validate_catalog(catalog); !r) {
        return std::unexpected(CatalogError{CatalogError::Invalid{std::move(r.error())}});
    }
    return catalog;
}

}  // namespace vestral::catalog
