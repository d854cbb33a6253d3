/*
 * Decides whether this process is a qualification child and loads the record it must run.
 * select_backend_qualification takes the scope from the environment, checks the home, then has
 * read_qualification_pack locate the record by the scope's digest and check its contents. Last,
 * the record must match the digest of the home's cached catalog. Missing records are an empty
 * optional to the reader but an error to the selector, so an empty result from the selector means
 * an ordinary process.
 */
#include "backend/qualification.h"

#include <algorithm>

#include "backend/activation_state.h"
#include "backend/backend_digests.h"
#include "backend/content_object.h"
#include "backend/dotted_version.h"
#include "backend/stored_pack_record.h"
#include "common/env.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::backend {
namespace {

// Plain ranges keep the test independent of the locale, and bytes of non-ASCII characters fail it.
bool is_scope_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Expects the output of qualification_scope_sha256. A scope may itself contain "/" and "..", so it
// must be hashed before it becomes a file name.
std::filesystem::path record_path_for_digest(const std::filesystem::path& home, const std::string& digest) {
    return qualification_records_dir(home) / (digest + ".json");
}

BackendActivationError scope_refusal(std::string_view reason) {
    return BackendActivationError::qualification_scope_invalid(reason);
}

}  // namespace

// The digests passed in are stored unchecked; their form is tested when the record is read back.
// The artifact fingerprint is computed from the entry, so it cannot disagree with it.
QualificationBackendPack qualification_pack_record(const CatalogBackend& entry, std::string scope_sha256,
                                                   std::string catalog_sha256, std::string device_target,
                                                   std::string driver_version, uint64_t prepared_at_unix_seconds) {
    return {.schema_version = kQualificationBackendPackSchema,
            .scope_sha256 = std::move(scope_sha256),
            .catalog_sha256 = std::move(catalog_sha256),
            .backend_id = entry.id,
            .vendor = entry.vendor,
            .version = entry.version,
            .artifact_fingerprint = backend_artifact_fingerprint(entry),
            .host_abi_fingerprint = entry.host_abi.fingerprint,
            .device_target = std::move(device_target),
            .driver_version = std::move(driver_version),
            .prepared_at_unix_seconds = prepared_at_unix_seconds};
}

std::expected<std::string, BackendActivationError> qualification_scope_sha256(std::string_view scope) {
    // Trimming comes before both the length test and the hash. A 16-byte scope with a space at
    // each end is therefore accepted and gives the same digest as without them.
    scope = trim_unicode_whitespace(scope);
    if (scope.size() < 16 || scope.size() > 192 || !std::all_of(scope.begin(), scope.end(), is_scope_byte)) {
        return std::unexpected(scope_refusal("scope must be 16-192 safe ASCII characters"));
    }
    return sha256_hex(scope);
}

std::filesystem::path qualification_records_dir(const std::filesystem::path& home) { return home / "backends" / "qualification"; }

std::expected<std::filesystem::path, BackendActivationError> qualification_record_path(
    const std::filesystem::path& home, std::string_view scope) {
    auto digest = qualification_scope_sha256(scope);
    if (!digest) return std::unexpected(digest.error());
    return record_path_for_digest(home, *digest);
}

std::expected<void, BackendActivationError> require_lowercase_sha256(std::string_view name, std::string_view value) {
    if (is_lower_hex_sha256(value)) return {};
    return std::unexpected(scope_refusal(std::string(name) + " must be lowercase SHA-256"));
}

std::expected<std::optional<QualificationBackendPack>, BackendActivationError> read_qualification_pack(
    const std::filesystem::path& home, std::string_view scope) {
    auto digest = qualification_scope_sha256(scope);
    if (!digest) return std::unexpected(digest.error());
    auto read = read_stored_pack_record<QualificationBackendPack>(record_path_for_digest(home, *digest),
                                                                  kQualificationBackendPackSchema);
    // Passes on two outcomes unchanged: a read error, and an empty optional for a record that does
    // not exist.
    if (!read || !*read) return read;
    const QualificationBackendPack& r = **read;
    // The first pair spells out its type so that the braced ones after it can convert to it. The
    // views point into the record held by read, which outlives the loop.
    for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"scope_sha256", r.scope_sha256},
                                      {"catalog_sha256", r.catalog_sha256},
                                      {"artifact_fingerprint", r.artifact_fingerprint},
                                      {"host_abi_fingerprint", r.host_abi_fingerprint}}) {
        if (auto form = require_lowercase_sha256(name, value); !form) return std::unexpected(form.error());
    }
    // The file name alone proves nothing: a record copied or renamed to this scope's name still
    // carries its old digest and is refused here.
    if (r.scope_sha256 != *digest) return std::unexpected(scope_refusal("record is bound to another scope"));
    if (is_blank(r.backend_id) || is_blank(r.version) || is_blank(r.device_target) ||
        !is_dotted_decimal_version(r.driver_version)) {
        return std::unexpected(scope_refusal("record identity is incomplete"));
    }
    return read;
}

std::expected<std::optional<QualificationBackendPack>, BackendActivationError> select_backend_qualification(
    const std::filesystem::path& home) {
    const std::optional<std::string> scope = env_var("VESTRAL_BACKEND_QUALIFICATION_SCOPE");
    // Unset, blank or non-UTF-8 values mean this is no qualification child. A readable scope that
    // is merely too short goes on and fails later in read_qualification_pack.
    if (!scope || !is_valid_utf8(*scope) || is_blank(*scope)) return std::nullopt;
    // Only the exact value "1" counts; an unset variable or "true" is refused.
    if (env_var("VESTRAL_OFFLINE") != "1") {
        return std::unexpected(scope_refusal("qualification children must set VESTRAL_OFFLINE=1"));
    }
    auto activation = read_backend_activation_state(home);
    if (!activation) return std::unexpected(activation.error());
    // Any activation state in the home is refused, so there are never two sources naming a backend
    // to run.
    if (*activation) {
        return std::unexpected(scope_refusal("qualification home also contains a product activation selector"));
    }
    auto record = read_qualification_pack(home, *scope);
    if (!record) return std::unexpected(record.error());
    if (!*record) return std::unexpected(scope_refusal("scoped qualification selector is missing"));
    auto catalog = sha256_of_regular_file(home / "catalog.json");
    if (!catalog) {
        return std::unexpected(scope_refusal("could not hash cached qualification catalog: " + catalog.error().to_string()));
    }
    // The digest covers the file's bytes, so even a change of white space in catalog.json makes
    // the record unusable until a new one is prepared.
    if (catalog->hex != (*record)->catalog_sha256) {
        return std::unexpected(scope_refusal("qualification selector is bound to another cached catalog"));
    }
    return record;
}

}  // namespace vestral::backend
