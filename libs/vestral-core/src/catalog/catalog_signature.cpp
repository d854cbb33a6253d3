/*
 * Decides whether a catalog's bytes may be accepted and keeps the small files that record this in
 * a cache folder. Verification parses the manifest, checks its fields, ties it to the expected URL
 * and to the catalog's digest, then checks an Ed25519 signature over a text rebuilt from those
 * fields. It touches no files: comparing the epoch with the stored floor and saving a new floor
 * are separate calls, made with the epoch that verification returns. Failures travel as
 * CatalogSignatureError values, which one function turns into messages.
 */
#include "catalog/catalog_signature.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "catalog/catalog_signature_manifest.h"
#include "common/atomic_write.h"
#include "common/ed25519.h"
#include "common/file_io.h"
#include "common/log_redaction.h"
#include "common/overloaded.h"
#include "common/sha256.h"
#include "common/unicode_trim.h"
#include "packs/gguf_metadata.h"
#include "json/record.h"

namespace vestral::catalog {

namespace {

using SignatureError = CatalogSignatureError;

// Returns the bare error, so callers wrap it in std::unexpected. It also serves values that come
// from outside the manifest: the trusted key's hex text and the stored epoch are reported through
// it under a field name too.
CatalogSignatureError invalid_field(std::string_view field, std::string message) {
    return {SignatureError::InvalidField{std::string(field), std::move(message)}};
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Either case is accepted, so 'c' and 'C' both give 12. A character that is no digit gives nullopt
// rather than 0, which would pass for a real digit.
std::optional<unsigned char> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return std::nullopt;
}

// Pairs of hex digits, either case, high nibble first; `text` must already have the right length.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_hex(std::string_view text) {
    // The loop reads 2 * N characters without a bounds check, which is why both callers compare
    // the size first.
    std::array<unsigned char, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto hi = hex_digit(text[2 * i]);
        auto lo = hex_digit(text[2 * i + 1]);
        if (!hi || !lo) return std::nullopt;
        // For "a7" the high digit is 10 and the low one 7, so 10 << 4 | 7 gives 167, or 0xa7.
        out[i] = static_cast<unsigned char>(*hi << 4 | *lo);
    }
    return out;
}

std::expected<std::array<unsigned char, 32>, CatalogSignatureError> decode_public_key_hex(std::string_view text) {
    // White space around a key in the table is tolerated, and it has to go before the length test.
    // The signature value gets no such trimming.
    text = trim_unicode_whitespace(text);
    if (text.size() != 64) {
        return std::unexpected(invalid_field("public_key_hex", fmt::format("expected {} hex characters", 64)));
    }
    auto key = decode_hex<32>(text);
    if (!key) return std::unexpected(invalid_field("public_key_hex", "invalid hex"));
    return *key;
}

// Checks length and digits itself, although verify_catalog_signature has already done so, because
// decode_hex depends on the length.
std::expected<std::array<unsigned char, 64>, CatalogSignatureError> decode_signature_hex(std::string_view text) {
    if (text.size() != 128) return std::unexpected(invalid_field("signature.value", "expected 128 hex characters"));
    auto signature = decode_hex<64>(text);
    if (!signature) return std::unexpected(invalid_field("signature.value", "invalid hex"));
    return *signature;
}

// Line breaks are refused because the signed text puts one value on each line. A key_id holding
// "a\ncatalog_url:b" could otherwise make two different manifests produce the same text. Blank
// values fail too, but white space around a value that isn't blank is kept as it stands.
std::expected<void, CatalogSignatureError> check_text_field(std::string_view field, std::string_view value) {
    if (trim_unicode_whitespace(value).empty()) return std::unexpected(invalid_field(field, "must not be empty"));
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(invalid_field(field, "must not contain newlines"));
    }
    return {};
}

// The JSON content of the degraded marker; the two field names are the keys in the file.
struct CatalogDegradedRecord {
    std::string tier;
    std::string reason;

    static constexpr auto json_record =
        json::record("CatalogDegradedRecord", json::strict, json::field("tier", &CatalogDegradedRecord::tier),
                     json::field("reason", &CatalogDegradedRecord::reason));
};

}  // namespace

// The signature is checked against these exact bytes, so changing a label, the order or a line
// ending makes every existing signature fail. The catalog itself enters only through its digest,
// and the signature value cannot be part of what it signs.
std::string catalog_manifest_message(const CatalogSignatureManifest& manifest) {
    return fmt::format(
        "vestral.catalog_manifest.v1\nalgorithm:{}\nkey_id:{}\ncatalog_url:{}\ncatalog_sha256:{}\ncatalog_epoch:{}\n",
        manifest.signature.algorithm, manifest.signature.key_id, manifest.catalog_url, manifest.catalog_sha256,
        manifest.catalog_epoch);
}

std::string fmt_catalog_signature_error(const CatalogSignatureError& error) {
    // There is one handler for each alternative of the variant and no catch-all, so a new kind of
    // error does not compile until it gets its message here.
    return std::visit(
        Overloaded{
            [](const SignatureError::ParseManifest& e) {
                return fmt::format("Could not parse catalog signature manifest '{}': {}", e.label, e.error.to_string());
            },
            [](const SignatureError::UnsupportedSchemaVersion& e) {
                return fmt::format("Unsupported catalog signature schema_version {}", e.version);
            },
            [](const SignatureError::InvalidField& e) {
                return fmt::format("Invalid catalog signature manifest field '{}': {}", e.field, e.message);
            },
            [](const SignatureError::UrlMismatch& e) {
                return fmt::format("Catalog signature manifest URL mismatch: expected '{}', got '{}'", e.expected,
                                   e.got);
            },
            [](const SignatureError::Sha256Mismatch& e) {
                return fmt::format("Catalog sha256 mismatch: expected {}, got {}", e.expected, e.got);
            },
            [](const SignatureError::UnknownKeyId& e) { return fmt::format("Unknown catalog signature key id '{}'", e.key_id); },
            [](const SignatureError::InvalidPublicKey& e) {
                return fmt::format("Invalid catalog signature public key for '{}': {}", e.key_id, e.message);
            },
            [](const SignatureError::VerificationFailed& e) {
                return fmt::format("Catalog signature verification failed for key '{}'", e.key_id);
            },
            [](const SignatureError::EpochRollback& e) {
                return fmt::format("Catalog epoch rollback rejected: received {}, highest seen {}", e.received,
                                   e.floor);
            },
            [](const SignatureError::ReadEpoch& e) {
                return fmt::format("Could not read catalog epoch '{}': {}", e.path.string(), e.error.to_string());
            },
            [](const SignatureError::WriteEpoch& e) {
                return fmt::format("Could not write catalog epoch '{}': {}", e.path.string(), e.error.to_string());
            },
            [](const SignatureError::WriteManifest& e) {
                return fmt::format("Could not write catalog signature manifest '{}': {}", e.path.string(),
                                   e.error.to_string());
            },
        },
        error.kind);
}

// The cheap checks of form come first, then the digest, then the key and the signature; the first
// failure is the one reported. Success says nothing about rollback: the returned epoch still has
// to go through check_catalog_epoch.
std::expected<VerifiedCatalogSignature, CatalogSignatureError> verify_catalog_signature(
    std::string_view catalog, std::string_view manifest_text, std::string_view expected_url,
    std::span<const TrustedCatalogKey> keys) {
    auto parsed = json::from_text<CatalogSignatureManifest>(manifest_text);
    if (!parsed) return std::unexpected(SignatureError{SignatureError::ParseManifest{std::string(kCatalogSignatureFileName), parsed.error()}});
    const CatalogSignatureManifest& manifest = *parsed;
    const CatalogSignature& signature = manifest.signature;

    if (manifest.schema_version != 1) return std::unexpected(SignatureError{SignatureError::UnsupportedSchemaVersion{manifest.schema_version}});
    const std::pair<std::string_view, const std::string&> text_fields[] = {
        {"catalog_url", manifest.catalog_url},        {"catalog_sha256", manifest.catalog_sha256},
        {"signature.algorithm", signature.algorithm}, {"signature.key_id", signature.key_id},
        {"signature.value", signature.value},
    };
    for (const auto& [field, value] : text_fields) {
        if (auto ok = check_text_field(field, value); !ok) return std::unexpected(ok.error());
    }
    if (manifest.catalog_epoch == 0) {
        return std::unexpected(invalid_field("catalog_epoch", "must be greater than zero"));
    }
    // An exact string comparison with no normalising, so even a trailing slash makes a mismatch.
    // It stops a validly signed catalog from being accepted for another address.
    if (manifest.catalog_url != expected_url) {
        return std::unexpected(SignatureError{SignatureError::UrlMismatch{std::string(expected_url), manifest.catalog_url}});
    }
    if (signature.algorithm != "ed25519") {
        return std::unexpected(
            invalid_field("signature.algorithm", fmt::format("expected {}, got {}", "ed25519", signature.algorithm)));
    }
    // The digest is compared as text below, so only one spelling is allowed. The signature value
    // is decoded to bytes instead and may use either case.
    if (manifest.catalog_sha256.size() != 64 || !std::ranges::all_of(manifest.catalog_sha256, is_lower_hex)) {
        return std::unexpected(invalid_field("catalog_sha256", "expected 64 lowercase hex characters"));
    }
    if (signature.value.size() != 128 ||
        !std::ranges::all_of(signature.value, [](char c) { return hex_digit(c).has_value(); })) {
        return std::unexpected(invalid_field("signature.value", "expected 128 hex characters"));
    }
    // The signature covers only the digest named in the manifest. This comparison is what ties the
    // catalog's actual bytes to it.
    const std::string computed = sha256_hex(catalog);
    if (computed != manifest.catalog_sha256) {
        return std::unexpected(SignatureError{SignatureError::Sha256Mismatch{manifest.catalog_sha256, computed}});
    }

    // The manifest only names a key; the key itself comes from the caller's table. If two entries
    // share an id, the first one is used.
    auto entry = std::ranges::find_if(keys, [&](const TrustedCatalogKey& k) { return k.key_id == signature.key_id; });
    if (entry == keys.end()) return std::unexpected(SignatureError{SignatureError::UnknownKeyId{signature.key_id}});
    auto public_key = decode_public_key_hex(entry->public_key_hex);
    if (!public_key) {
        // The decoding error is formatted into the message, so the final text names the key id
        // first and then the fault in its hex.
        return std::unexpected(
            SignatureError{SignatureError::InvalidPublicKey{signature.key_id, fmt_catalog_signature_error(public_key.error())}});
    }
    // Tested apart from the signature so that an unusable key is reported as InvalidPublicKey and
    // not as a failed verification.
    if (!ed25519_public_key_is_point(*public_key)) {
        return std::unexpected(SignatureError{SignatureError::InvalidPublicKey{signature.key_id, "signature error"}});
    }
    auto signature_bytes = decode_signature_hex(signature.value);
    if (!signature_bytes) return std::unexpected(signature_bytes.error());
    if (!ed25519_verify(*public_key, catalog_manifest_message(manifest), *signature_bytes)) {
        return std::unexpected(SignatureError{SignatureError::VerificationFailed{signature.key_id}});
    }
    return VerifiedCatalogSignature{manifest.catalog_sha256, signature.key_id, manifest.catalog_epoch};
}

std::expected<VerifiedCatalogSignature, CatalogSignatureError> verify_with_production_key(
    const CatalogTrust& trust, std::string_view catalog, std::string_view manifest, std::string_view expected_url) {
    return verify_catalog_signature(catalog, manifest, expected_url, trust.production_keys());
}

std::vector<TrustedCatalogKey> trusted_catalog_keys(const CatalogTrust& trust, std::string_view expected_url) {
    if (expected_url.size() > 7 && expected_url.starts_with("https://")) return trust.production_keys();
    return trust.all_keys();
}

bool is_local_dev_catalog_key(std::string_view key_id) { return key_id == kLocalDevCatalogKeyId; }

// Accepts an epoch equal to the floor, so the same catalog can be loaded again: with 12 stored, 11
// is refused while 12 and 13 pass. It only reads; raising the floor is left to
// store_catalog_epoch.
std::expected<void, CatalogSignatureError> check_catalog_epoch(const std::filesystem::path& folder,
                                                               std::uint64_t received) {
    if (received == 0) return std::unexpected(invalid_field("catalog_epoch", "must be greater than zero"));
    const auto path = folder / kCatalogEpochFileName;
    auto text = read_text_file(path);
    if (!text) {
        // No file means no floor yet, so any epoch above zero passes. Other read errors, and text
        // that is no number, refuse the catalog instead of dropping the floor.
        if (text.error().is_not_found()) return {};
        return std::unexpected(SignatureError{SignatureError::ReadEpoch{path, text.error()}});
    }
    auto floor = ggml_runtime::parse_decimal_u64(trim_unicode_whitespace(*text));
    if (!floor) {
        return std::unexpected(invalid_field("catalog_epoch", "could not parse stored epoch: " + floor.error()));
    }
    if (*floor == 0) return std::unexpected(invalid_field("catalog_epoch", "must be greater than zero"));
    if (received < *floor) return std::unexpected(SignatureError{SignatureError::EpochRollback{received, *floor}});
    return {};
}

std::expected<void, CatalogSignatureError> store_catalog_epoch(const std::filesystem::path& folder,
                                                               const VerifiedCatalogSignature& verified) {
    // A catalog signed with the local-development key leaves the floor alone. Its epoch could
    // otherwise be higher than that of production catalogs and shut them out.
    if (is_local_dev_catalog_key(verified.key_id)) return {};
    if (verified.catalog_epoch == 0) {
        return std::unexpected(invalid_field("catalog_epoch", "must be greater than zero"));
    }
    // The stored number is replaced without being compared, so check_catalog_epoch has to come
    // first for the floor not to drop. The newline written here is trimmed off when the file is
    // read.
    const auto path = folder / kCatalogEpochFileName;
    if (auto written = write_file_atomically(path, fmt::format("{}\n", verified.catalog_epoch)); !written) {
        return std::unexpected(SignatureError{SignatureError::WriteEpoch{path, written.error()}});
    }
    return {};
}

std::expected<void, CatalogSignatureError> write_catalog_signature_manifest(const std::filesystem::path& folder,
                                                                            std::string_view manifest) {
    const auto path = folder / kCatalogSignatureFileName;
    if (auto written = write_file_atomically(path, manifest); !written) {
        return std::unexpected(SignatureError{SignatureError::WriteManifest{path, written.error()}});
    }
    return {};
}

void record_catalog_degraded(const std::filesystem::path& folder, std::string_view tier, std::string_view reason) {
    // The reason quotes the catalog's address, which may carry a password or a token.
    const CatalogDegradedRecord record{std::string(tier), log_redaction::redact_url_credentials(reason)};
    (void)write_file_atomically(folder / kCatalogDegradedFileName, json::to_text(record, json::Style::Pretty));
}

void clear_catalog_degraded(const std::filesystem::path& folder) {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, and a marker that is already
    // absent counts as no error.
    std::filesystem::remove(folder / kCatalogDegradedFileName, ignored);
}

std::string catalog_signature_location(std::string_view location) {
    auto beside = [](std::string_view path) {
        return std::filesystem::path(path).replace_filename(kCatalogSignatureFileName).string();
    };
    if (location.size() > 6 && location.starts_with("file://")) return "file://" + beside(location.substr(7));
    if (location.size() > 7 && location.starts_with("https://")) {
        return fmt::format("{}/{}", location.substr(0, location.rfind('/')), kCatalogSignatureFileName);
    }
    return beside(location);
}

}  // namespace vestral::catalog
