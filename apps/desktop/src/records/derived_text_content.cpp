#include "records/derived_text_content.h"

#include <utility>

namespace vestral::desktop {

namespace {

std::unexpected<json::Error> refuse(std::string_view message) { return std::unexpected(json::custom_error(std::string(message))); }

bool has_timed_keys(const DerivedTextContentWire& w) {
    return w.schema_version || w.source_cue_set_id || w.timing_basis || w.source_timeline_quality || w.source_language ||
           w.target_language || w.cues;
}

}  // namespace

json::Result<DerivedTextContent> parse_derived_text_content(const DerivedTextContentWire& wire) {
    if (wire.kind == "plain_text") {
        if (!wire.text || has_timed_keys(wire)) return refuse("invalid plain_text content");
        return PlainTextContent{*wire.text};
    }
    if (wire.kind != "timed_translation") return refuse("unknown derived text content kind");
    const std::pair<bool, std::string_view> checks[] = {
        {!wire.text, "invalid timed_translation content"},
        {wire.schema_version.has_value(), "missing schemaVersion"},
        {wire.source_cue_set_id.has_value(), "missing sourceCueSetId"},
        {wire.timing_basis.has_value(), "missing timingBasis"},
        {wire.source_timeline_quality.has_value(), "missing sourceTimelineQuality"},
        {wire.source_language.has_value(), "missing sourceLanguage"},
        {wire.target_language.has_value(), "missing targetLanguage"},
        {wire.cues.has_value(), "missing cues"},
    };
    for (const auto& [ok, message] : checks) {
        if (!ok) return refuse(message);
    }
    return TimedTranslationContent{*wire.schema_version,   *wire.source_cue_set_id, *wire.timing_basis,
                                   *wire.source_timeline_quality, *wire.source_language, *wire.target_language,
                                   *wire.cues};
}

DerivedTextContentWire derived_text_content_wire(const DerivedTextContent& content) {
    DerivedTextContentWire wire;
    if (const auto* plain = std::get_if<PlainTextContent>(&content)) {
        wire.kind = "plain_text";
        wire.text = plain->text;
        return wire;
    }
    const auto& timed = std::get<TimedTranslationContent>(content);
    wire.kind = "timed_translation";
    wire.schema_version = timed.schema_version;
    wire.source_cue_set_id = timed.source_cue_set_id;
    wire.timing_basis = timed.timing_basis;
    wire.source_timeline_quality = timed.source_timeline_quality;
    wire.source_language = timed.source_language;
    wire.target_language = timed.target_language;
    wire.cues = timed.cues;
    return wire;
}

}  // namespace vestral::desktop

namespace vestral::json {

using desktop::DerivedTextContent;
using desktop::DerivedTextContentWire;

Result<void> Codec<DerivedTextContent>::from_value(const Value& v, DerivedTextContent& out) {
    DerivedTextContentWire wire;
    if (auto r = Codec<DerivedTextContentWire>::from_value(v, wire); !r) return r;
    auto content = desktop::parse_derived_text_content(wire);
    if (!content) return std::unexpected(std::move(content.error()));
    out = std::move(*content);
    return {};
}

Result<void> Codec<DerivedTextContent>::from_text(Reader& r, DerivedTextContent& out) {
    DerivedTextContentWire wire;
    if (auto d = Codec<DerivedTextContentWire>::from_text(r, wire); !d) return d;
    auto content = desktop::parse_derived_text_content(wire);
    if (!content) return std::unexpected(r.fix(std::move(content.error())));
    out = std::move(*content);
    return {};
}

void Codec<DerivedTextContent>::write(Writer& w, const DerivedTextContent& v) {
    Codec<DerivedTextContentWire>::write(w, desktop::derived_text_content_wire(v));
}

}  // namespace vestral::json
