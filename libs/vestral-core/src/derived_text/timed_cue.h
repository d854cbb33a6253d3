/*
 * Pairs each cue struct with a compile-time table that ties its members to JSON keys, so the table
 * decides what is read and written under which name. The two cue types share their keys and the
 * nested timing record, and differ in the translated text, which only the translation cue has. A
 * member added to a struct also needs an entry in that struct's table to take part in the JSON.
 */
#pragma once
// The two timed cue records of the derived-text store: a translated cue and the same cue before
// translation. Absent optional members are left out, never written as null.
#include <optional>
#include <string>

#include "json/record.h"

namespace vestral::derived_text {

// Holds start and end as strings, whereas the cues' own start and end are numbers. Both keys lack
// omit_if_absent, as the members are not optional; it is the whole record that a cue may leave
// out.
struct TimingPresence {
    std::string start;
    std::string end;
    static constexpr auto json_record =
        json::record("TimingPresence", json::lenient, json::field("start", &TimingPresence::start), json::field("end", &TimingPresence::end));
};

struct TimedTranslationCue {
    std::string id;
    std::string source_cue_id;
    double start = 0;
    double end = 0;
    std::string source_text;
    std::string translated_text;
    std::optional<TimingPresence> timing;
    // Has three states: absent, false and true. Only absence drops the key, so an explicit false
    // remains distinct from no value.
    std::optional<bool> paragraph_break_before;
    std::optional<std::string> speaker_label;
    std::optional<std::string> person_id;
    std::optional<std::string> snapshot_label;

    // Keys are camelCase while members are snake_case, so the link exists only here: renaming a
    // member leaves the JSON unchanged, and changing a key string changes the format.
    static constexpr auto json_record = json::record(
        "TimedTranslationCue", json::lenient, json::field("id", &TimedTranslationCue::id),
        json::field("sourceCueId", &TimedTranslationCue::source_cue_id), json::field("start", &TimedTranslationCue::start),
        json::field("end", &TimedTranslationCue::end), json::field("sourceText", &TimedTranslationCue::source_text),
        json::field("translatedText", &TimedTranslationCue::translated_text),
        json::field("timing", &TimedTranslationCue::timing, json::omit_if_absent),
        json::field("paragraphBreakBefore", &TimedTranslationCue::paragraph_break_before, json::omit_if_absent),
        json::field("speakerLabel", &TimedTranslationCue::speaker_label, json::omit_if_absent),
        json::field("personId", &TimedTranslationCue::person_id, json::omit_if_absent),
        json::field("snapshotLabel", &TimedTranslationCue::snapshot_label, json::omit_if_absent));
};

// Repeats the translation cue's members apart from translated_text. The two tables are separate,
// so a change to a shared key has to be made in both to keep them alike.
struct TimedStorePreflightCue {
    std::string id;
    std::string source_cue_id;
    double start = 0;
    double end = 0;
    std::string source_text;
    std::optional<TimingPresence> timing;
    std::optional<bool> paragraph_break_before;
    std::optional<std::string> speaker_label;
    std::optional<std::string> person_id;
    std::optional<std::string> snapshot_label;

    static constexpr auto json_record = json::record(
        "TimedStorePreflightCue", json::lenient, json::field("id", &TimedStorePreflightCue::id),
        json::field("sourceCueId", &TimedStorePreflightCue::source_cue_id), json::field("start", &TimedStorePreflightCue::start),
        json::field("end", &TimedStorePreflightCue::end), json::field("sourceText", &TimedStorePreflightCue::source_text),
        json::field("timing", &TimedStorePreflightCue::timing, json::omit_if_absent),
        json::field("paragraphBreakBefore", &TimedStorePreflightCue::paragraph_break_before, json::omit_if_absent),
        json::field("speakerLabel", &TimedStorePreflightCue::speaker_label, json::omit_if_absent),
        json::field("personId", &TimedStorePreflightCue::person_id, json::omit_if_absent),
        json::field("snapshotLabel", &TimedStorePreflightCue::snapshot_label, json::omit_if_absent));
};

}  // namespace vestral::derived_text
