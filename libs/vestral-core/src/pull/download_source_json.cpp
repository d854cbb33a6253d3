/*
 * Reads and writes the download source preference as a tagged JSON object. Both readers, one for a
 * parsed value and one for text, first let read_tagged pick the variant and its data, then share
 * build to fill the result. The writer takes its tags from the same variant table, so the two
 * directions stay in step.
 */
#include "pull/download_source_json.h"

#include "pull/tagged_preference_json.h"

namespace vestral::pull {

namespace {

// A row's position is the numeric value of its Mode: build casts the index to Mode and write casts
// back to pick the tag. Reordering the rows alone would change the meaning of stored preferences.
constexpr std::array<TaggedVariant, 3> kSourceVariants{
    {{"auto", "", "Auto"}, {"pinned", "source", "Pinned"}, {"auto_region", "prefer_china", "AutoRegion"}}};
constexpr TaggedForm kSourceForm{"DownloadSourcePref", kSourceVariants};

// A source may also be given by its number, 0 to 3.
json::Result<void> source_from(const json::Value& v, DownloadSource& out) {
    if (const json::Number* n = v.as_number(); n != nullptr && n->kind() == json::Number::Kind::U64) {
        // The range check must come before the cast, which would accept any number: 3 passes, 4 is
        // an error.
        if (n->u64() > 3) {
            return std::unexpected(json::invalid_value(json::describe_u64(n->u64()), "variant index 0 <= i < 4"));
        }
        out = static_cast<DownloadSource>(n->u64());
        return {};
    }
    return json::Codec<DownloadSource>::from_value(v, out);
}

json::Result<void> build(const TaggedRead& read, DownloadSourcePref& out) {
    // Resets first, so a source or region flag from an earlier value cannot survive into a variant
    // that does not set it.
    out = DownloadSourcePref{};
    out.mode = static_cast<DownloadSourcePref::Mode>(read.variant);
    switch (out.mode) {
        case DownloadSourcePref::Mode::Auto: return {};
        case DownloadSourcePref::Mode::Pinned: return source_from(*read.data, out.source);
        case DownloadSourcePref::Mode::AutoRegion: return json::Codec<bool>::from_value(*read.data, out.prefer_china);
    }
    return {};
}

}  // namespace

json::Result<void> DownloadSourcePrefCodec::from_value(const json::Value& v, DownloadSourcePref& out) {
    auto read = read_tagged(kSourceForm, v);
    if (!read) return std::unexpected(std::move(read.error()));
    return build(*read, out);
}

json::Result<void> DownloadSourcePrefCodec::from_text(json::Reader& r, DownloadSourcePref& out) {
    auto read = read_tagged(kSourceForm, r);
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto b = build(*read, out); !b) return std::unexpected(r.fix(std::move(b.error())));
    return {};
}

void DownloadSourcePrefCodec::write(json::Writer& w, const DownloadSourcePref& v) {
    w.begin_object();
    w.key("mode");
    w.string(kSourceVariants[static_cast<std::size_t>(v.mode)].tag);
    switch (v.mode) {
        case DownloadSourcePref::Mode::Auto: break;
        case DownloadSourcePref::Mode::Pinned:
            w.key("source");
            // Sources go out by name, so one that was read as a number is written back as text.
            w.string(download_source_name(v.source));
            break;
        case DownloadSourcePref::Mode::AutoRegion:
            w.key("prefer_china");
            w.boolean(v.prefer_china);
            break;
    }
    w.end_object();
}

}  // namespace vestral::pull
