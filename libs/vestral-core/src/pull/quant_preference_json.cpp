/*
 * Reads and writes a quant preference tagged by `mode`, from a parsed value or straight from a
 * reader. Both ways in leave the shape checks to read_tagged and share one step that turns the
 * variant index into a preference.
 */
#include "pull/quant_preference_json.h"

#include <array>

#include "json/record.h"
#include "pull/tagged_preference_json.h"

namespace vestral::pull {

namespace {

// The order matters: build takes index 0 as auto and anything else as pinned, and write picks its
// tag by index.
constexpr std::array<TaggedVariant, 2> kQuantVariants{{{"auto", "", "Auto"}, {"pinned", "quant", "Pinned"}}};
constexpr TaggedForm kQuantForm{"QuantPreference", kQuantVariants};

json::Result<void> build(const TaggedRead& read, QuantPreference& out) {
    // Reset first, so a quant that fails to decode leaves `out` as auto.
    out = QuantPreference{};
    if (read.variant == 0) return {};
    std::string quant;
    // The pinned variant has a data key, so a successful read_tagged has filled `data`.
    if (auto q = json::Codec<std::string>::from_value(*read.data, quant); !q) return q;
    out = QuantPreference::pinned(std::move(quant));
    return {};
}

}  // namespace

json::Result<void> QuantPreferenceCodec::from_value(const json::Value& v, QuantPreference& out) {
    auto read = read_tagged(kQuantForm, v);
    if (!read) return std::unexpected(std::move(read.error()));
    return build(*read, out);
}

json::Result<void> QuantPreferenceCodec::from_text(json::Reader& r, QuantPreference& out) {
    auto read = read_tagged(kQuantForm, r);
    if (!read) return std::unexpected(std::move(read.error()));
    // The quant is decoded after the reader has passed the preference, so its error gets the
    // position here.
    if (auto b = build(*read, out); !b) return std::unexpected(r.fix(std::move(b.error())));
    return {};
}

void QuantPreferenceCodec::write(json::Writer& w, const QuantPreference& v) {
    w.begin_object();
    w.key("mode");
    w.string(kQuantVariants[v.mode == QuantPreference::Mode::Pinned ? 1 : 0].tag);
    if (v.mode == QuantPreference::Mode::Pinned) {
        w.key("quant");
        w.string(v.quant);
    }
    w.end_object();
}

}  // namespace vestral::pull
