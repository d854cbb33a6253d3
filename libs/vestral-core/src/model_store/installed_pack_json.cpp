/*
 * Parses the store's records from JSON text and lets other records embed an installed pack. Each
 * record has a derived struct that adds a static field mapping and no data, so a parsed value can
 * be cut back to its plain base without loss. The two parse functions share one template for this,
 * and the Codec of InstalledPack forwards to the Codec of its derived struct, copying or moving
 * the base part across.
 */
#include "model_store/installed_pack_json.h"

#include "json/record.h"

namespace vestral::model_store {

// The mappings live here so the record header stays free of the JSON templates.
struct InstalledPackJson : InstalledPack {
    // The order of the fields is part of the format, because the array form is read by position:
    // the third value is the quant. Inserting or moving a field would make existing arrays mean
    // something else.
    static constexpr auto json_record = json::record(
        "InstalledPack", json::lenient, json::field("model_id", &InstalledPack::model_id),
        json::field("display_name", &InstalledPack::display_name), json::field("quant", &InstalledPack::quant),
        json::field("suffix", &InstalledPack::suffix), json::field("pull", &InstalledPack::pull),
        json::field("filename", &InstalledPack::filename), json::field("path", &InstalledPack::path),
        json::field("url", &InstalledPack::url), json::field("hf_revision", &InstalledPack::hf_revision),
        json::field("sha256", &InstalledPack::sha256), json::field("size_bytes", &InstalledPack::size_bytes),
        json::field("installed_at_unix_seconds", &InstalledPack::installed_at_unix_seconds),
        // Defaulted, so the array form may leave it out.
        json::field("source", &InstalledPack::source, json::defaulted()));
};

namespace {

struct DefaultPackPointerJson : DefaultPackPointer {
    static constexpr auto json_record = json::record(
        "DefaultPackPointer", json::lenient, json::field("model_id", &DefaultPackPointer::model_id),
        json::field("quant", &DefaultPackPointer::quant), json::field("suffix", &DefaultPackPointer::suffix),
        json::field("pull", &DefaultPackPointer::pull), json::field("path", &DefaultPackPointer::path),
        json::field("sha256", &DefaultPackPointer::sha256), json::field("size_bytes", &DefaultPackPointer::size_bytes),
        json::field("updated_at_unix_seconds", &DefaultPackPointer::updated_at_unix_seconds));
};

// Json must derive from Record. The cast builds the plain record from the base part of the parsed
// value, moving its strings instead of copying them.
template <class Record, class Json>
std::expected<Record, std::string> parse_as(std::string_view text) {
    auto parsed = json::from_text<Json>(text);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    return static_cast<Record>(std::move(*parsed));
}

}  // namespace

std::expected<InstalledPack, std::string> parse_installed_pack(std::string_view text) {
    return parse_as<InstalledPack, InstalledPackJson>(text);
}

std::expected<DefaultPackPointer, std::string> parse_default_pack_pointer(std::string_view text) {
    return parse_as<DefaultPackPointer, DefaultPackPointerJson>(text);
}

}  // namespace vestral::model_store

namespace vestral::json {

using model_store::InstalledPack;
using model_store::InstalledPackJson;

std::string Codec<InstalledPack>::expecting() { return Codec<InstalledPackJson>::expecting(); }

// Reads into a local first, so a failed read leaves `out` as it was.
Result<void> Codec<InstalledPack>::from_value(const Value& v, InstalledPack& out) {
    InstalledPackJson read;
    auto r = Codec<InstalledPackJson>::from_value(v, read);
    if (r) out = std::move(static_cast<InstalledPack&>(read));
    return r;
}

// Keeps the same rule as from_value: `out` changes only on success.
Result<void> Codec<InstalledPack>::from_text(Reader& r, InstalledPack& out) {
    InstalledPackJson read;
    auto done = Codec<InstalledPackJson>::from_text(r, read);
    if (done) out = std::move(static_cast<InstalledPack&>(read));
    return done;
}

// A plain InstalledPack is not an InstalledPackJson, so it cannot simply be cast to one; its
// fields are copied into the base part of a real one.
void Codec<InstalledPack>::write(Writer& w, const InstalledPack& pack) {
    InstalledPackJson written;
    static_cast<InstalledPack&>(written) = pack;
    Codec<InstalledPackJson>::write(w, written);
}

}  // namespace vestral::json
