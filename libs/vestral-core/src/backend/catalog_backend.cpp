/*
 * Reads and writes catalog backend entries, accepting an older key name in the object form. Object
 * keys are first turned into their canonical name, then matched against the record's field table;
 * other forms go through PlainCatalogBackend, which inherits that table.
 */
#include "backend/catalog_backend.h"

#include <array>
#include <functional>
#include <utility>

namespace vestral::backend {

namespace {

// Reads and writes through the plain record mapping; the array form has no key names, so it
// needs nothing more.
struct PlainCatalogBackend : CatalogBackend {};

constexpr auto& spec = CatalogBackend::json_record;

// Both spellings lead to the same field, so an entry that has min_driver and min_driver_api is
// refused as a duplicate. The result may view the caller's key and lives no longer than it.
std::string_view canonical_key(std::string_view key) { return key == "min_driver" ? "min_driver_api" : key; }

// The record's object form from text, with keys looked up by their canonical name.
json::Result<void> object_from_text(json::Reader& r, CatalogBackend& out) {
    std::array<bool, spec.size> filled{};
    bool first = true;
    for (;;) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        const std::string_view name = canonical_key(**key);
        const std::size_t i = spec.find(name);
        if (i < spec.size && filled[i]) return std::unexpected(json::duplicate_field(name));
        if (auto c = r.object_colon(); !c) return c;
        // An index equal to spec.size means no such field. The value still has to be consumed, or
        // the reader would stand in front of it when the next key is due.
        if (i == spec.size) {
            if (auto s = r.ignore_value(); !s) return s;
            continue;
        }
        // Turns the run-time index into the field's own type, so that its codec and member are
        // chosen at compile time.
        auto d = json::detail::with_field(spec.fields, i, [&](const auto& f) -> json::Result<void> {
            using F = std::decay_t<decltype(f)>;
            return F::codec::from_text(r, out.*f.member);
        });
        if (!d) return d;
        filled[i] = true;
    }
    return json::detail::finish_record(out, filled);
}

}  // namespace

json::Result<void> CatalogBackendCodec::from_value(const json::Value& v, CatalogBackend& out) {
    if (const json::Value::Object* o = v.as_object()) {
        std::vector<std::pair<std::string_view, std::reference_wrapper<const json::Value>>> entries;
        entries.reserve(o->size());
        // Entries refer to the keys and values inside v; nothing is copied before the record is
        // filled.
        for (const auto& [key, value] : *o) entries.emplace_back(canonical_key(key), value);
        return json::record_from_entries(entries, out);
    }
    PlainCatalogBackend plain;
    if (auto r = json::Codec<PlainCatalogBackend>::from_value(v, plain); !r) return r;
    // Assigned only after a full read, so a failure in this form leaves out untouched.
    out = std::move(plain);
    return {};
}

json::Result<void> CatalogBackendCodec::from_text(json::Reader& r, CatalogBackend& out) {
    const auto peek = r.peek_token();
    // A failed peek also takes the plain path below, whose codec then deals with the input.
    if (peek && *peek == '{') return r.map([&] { return object_from_text(r, out); });
    PlainCatalogBackend plain;
    if (auto d = json::Codec<PlainCatalogBackend>::from_text(r, plain); !d) return d;
    out = std::move(plain);
    return {};
}

void CatalogBackendCodec::write(json::Writer& w, const CatalogBackend& v) {
    json::Codec<PlainCatalogBackend>::write(w, PlainCatalogBackend{v});
}

}  // namespace vestral::backend
