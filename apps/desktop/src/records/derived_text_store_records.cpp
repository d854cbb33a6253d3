/*
 * Parses the store bytes to learn the version number, then decodes versions 2 and 3 from that
 * parsed value and sends other numbers to the legacy decoder, which reads the bytes again. Nothing
 * is migrated or written here: the caller gets the form that was found, or an error text.
 */
#include "records/derived_text_store_records.h"

#include <limits>

namespace vestral::desktop {

namespace {

constexpr std::string_view kDamaged = "The derived text store is damaged; it was not overwritten.";
constexpr std::string_view kVersionMissing = "The derived text store version is missing; it was not overwritten.";
constexpr std::string_view kV2Invalid = "The derived text store v2 schema is invalid; it was not overwritten.";
constexpr std::string_view kV3Invalid = "The derived text store v3 schema is invalid; it was not overwritten.";
constexpr std::string_view kLegacyInvalid = "The derived text store schema or size is invalid; it was not overwritten.";

std::optional<std::uint32_t> top_level_version(const json::Value& document) {
    const json::Value* version = document.as_object() ? document.find("version") : nullptr;
    const json::Number* n = version ? version->as_number() : nullptr;
    // Only an unsigned whole number that fits 32 bits counts, so a quoted 2 or a -1 is reported as
    // a missing version. Without the upper bound, the cast would cut 4294967298 down to 2 and the
    // document would be decoded as version 2.
    if (n == nullptr || n->kind() != json::Number::Kind::U64 || n->u64() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(n->u64());
}

// Decoding errors of the newer forms are replaced by the version's own text.
template <class Document>
std::expected<DerivedTextStoreText, std::string> decode_as(const json::Value& document, std::string_view refused) {
    auto decoded = json::from_value<Document>(document);
    if (!decoded) return std::unexpected(std::string(refused));
    return DerivedTextStoreText(std::move(*decoded));
}

}  // namespace

std::expected<DerivedTextStoreText, std::string> derived_text_store_from_bytes(std::string_view bytes) {
    auto document = json::parse(bytes);
    if (!document) return std::unexpected(std::string(kDamaged));
    const auto version = top_level_version(*document);
    if (!version) return std::unexpected(std::string(kVersionMissing));
    if (*version == 2) return decode_as<StoreDocumentV2>(*document, kV2Invalid);
    if (*version == 3) return decode_as<StoreDocument>(*document, kV3Invalid);
    // Versions 0, 1, 4 and above land here. A version 4 document with legacy-shaped records
    // decodes and is then refused by the check below, while one with undeclared keys already fails
    // in the decoder and gets the longer text with its detail.
    auto legacy = json::from_text<LegacyStoreDocument>(bytes);
    if (!legacy) {
        return std::unexpected("The derived text store is damaged; it was not overwritten: " + legacy.error().to_string());
    }
    // Exactly 10,000 records pass and 10,001 are refused; versions 2 and 3 have no such limit
    // here.
    if (legacy->version != 1 || legacy->records.size() > kMaxLegacyDerivedTextRecords) {
        return std::unexpected(std::string(kLegacyInvalid));
    }
    return DerivedTextStoreText(std::move(*legacy));
}

}  // namespace vestral::desktop
