#pragma once
// Derived-text content: the wire record that commands send and the store keeps, and the content
// it stands for (plain text or a timed translation made of cues).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "records/history_records.h"

namespace vestral::desktop {

struct TimedTranslationCue {
    std::string id;
    std::string source_cue_id;
    double start = 0;
    double end = 0;
    std::string source_text;
    std::string translated_text;
    std::optional<TimingPresence> timing;
    std::optional<bool> paragraph_break_before;
    std::optional<std::string> speaker_label;
    std::optional<std::string> person_id;
    std::optional<std::string> snapshot_label;
    bool operator==(const TimedTranslationCue&) const = default;

    using T = TimedTranslationCue;
    static constexpr auto json_record = json::record(
        "TimedTranslationCue", json::strict, json::field("id", &T::id), json::field("sourceCueId", &T::source_cue_id),
        json::field("start", &T::start), json::field("end", &T::end), json::field("sourceText", &T::source_text),
        json::field("translatedText", &T::translated_text), json::field("timing", &T::timing, json::defaulted(), json::omit_if_absent),
        json::field("paragraphBreakBefore", &T::paragraph_break_before, json::defaulted(), json::omit_if_absent),
        json::field("speakerLabel", &T::speaker_label, json::defaulted(), json::omit_if_absent),
        json::field("personId", &T::person_id, json::defaulted(), json::omit_if_absent),
        json::field("snapshotLabel", &T::snapshot_label, json::defaulted(), json::omit_if_absent));
};

// Absent keys are left out when written.
struct DerivedTextContentWire {
    std::string kind;
    std::optional<std::string> text;
    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> source_cue_set_id;
    std::optional<std::string> timing_basis;
    std::optional<std::string> source_timeline_quality;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    std::optional<std::vector<TimedTranslationCue>> cues;

    using T = DerivedTextContentWire;
    static constexpr auto json_record = json::record(
        "DerivedTextContentWire", json::strict, json::field("kind", &T::kind), json::field("text", &T::text, json::defaulted(), json::omit_if_absent),
        json::field("schemaVersion", &T::schema_version, json::defaulted(), json::omit_if_absent),
        json::field("sourceCueSetId", &T::source_cue_set_id, json::defaulted(), json::omit_if_absent),
        json::field("timingBasis", &T::timing_basis, json::defaulted(), json::omit_if_absent),
        json::field("sourceTimelineQuality", &T::source_timeline_quality, json::defaulted(), json::omit_if_absent),
        json::field("sourceLanguage", &T::source_language, json::defaulted(), json::omit_if_absent),
        json::field("targetLanguage", &T::target_language, json::defaulted(), json::omit_if_absent),
        json::field("cues", &T::cues, json::defaulted(), json::omit_if_absent));
};

struct PlainTextContent {
    std::string text;
    bool operator==(const PlainTextContent&) const = default;
};

struct TimedTranslationContent {
    std::uint32_t schema_version = 0;
    std::string source_cue_set_id;
    std::string timing_basis;
    std::string source_timeline_quality;
    std::string source_language;
    std::string target_language;
    std::vector<TimedTranslationCue> cues;
    bool operator==(const TimedTranslationContent&) const = default;
};

using DerivedTextContent = std::variant<PlainTextContent, TimedTranslationContent>;

// The kind's rules over a decoded wire record ("invalid plain_text content", "missing cues" …).
json::Result<DerivedTextContent> parse_derived_text_content(const DerivedTextContentWire& wire);
DerivedTextContentWire derived_text_content_wire(const DerivedTextContent& content);

}  // namespace vestral::desktop

// Content reads as a wire record checked by its kind's rules, and writes as the wire record.
template <>
struct vestral::json::Codec<vestral::desktop::DerivedTextContent> {
    static Result<void> from_value(const Value& v, desktop::DerivedTextContent& out);
    static Result<void> from_text(Reader& r, desktop::DerivedTextContent& out);
    static void write(Writer& w, const desktop::DerivedTextContent& v);
};
