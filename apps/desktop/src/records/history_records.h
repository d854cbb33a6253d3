/*
 * Two kinds of record with opposite rules. The selection, the cue and its timing are strict and
 * use camelCase keys, so a misspelt key is an error and not a silently ignored option. The entry
 * view is lenient and uses snake_case keys. Optional values that are unset leave no key behind
 * when a cue or a view is written, so a reader has to treat a missing key as "no value".
 */
#pragma once
// History selection and timed source cues read by the derived-text commands, and the history
// entry summary that the remote-history commands return.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/desktop_enums.h"

namespace vestral::desktop {

// Carries two separate revisions, one for the history entry and one for the source inside it; one
// cannot stand in for the other.
struct HistoryDerivedTextSelection {
    std::string history_id;
    std::uint64_t history_revision = 0;
    std::string storage;
    std::string source_id;
    std::uint64_t source_revision = 0;
    // Both bounds may be left out, and unset differs from 0: a limit of 0 is a value the caller
    // sent.
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;

    using T = HistoryDerivedTextSelection;
    static constexpr auto json_record = json::record(
        "HistoryDerivedTextSelection", json::strict, json::field("historyId", &T::history_id),
        json::field("historyRevision", &T::history_revision), json::field("storage", &T::storage),
        json::field("sourceId", &T::source_id), json::field("sourceRevision", &T::source_revision),
        json::field("offset", &T::offset, json::defaulted()), json::field("limit", &T::limit, json::defaulted()));
};

// How a cue's start and end were obtained ("explicit", "missing", "invalid"); not judged here.
struct TimingPresence {
    std::string start;
    std::string end;
    bool operator==(const TimingPresence&) const = default;

    // Neither key has a default, so a `timing` object must carry both; a cue without timing leaves
    // out the whole object instead.
    static constexpr auto json_record = json::record("TimingPresence", json::strict, json::field("start", &TimingPresence::start),
                                                     json::field("end", &TimingPresence::end));
};

struct TimedStorePreflightCue {
    std::string id;
    std::string source_cue_id;
    // The record puts no order or range on the two times; a cue with start 5 and end 3 decodes
    // like any other.
    double start = 0;
    double end = 0;
    std::string source_text;
    std::optional<TimingPresence> timing;
    std::optional<bool> paragraph_break_before;
    std::optional<std::string> speaker_label;
    std::optional<std::string> person_id;
    std::optional<std::string> snapshot_label;
    // Compares member by member, with the times compared exactly: 0.1 + 0.2 does not equal 0.3. An
    // unset label also differs from an empty one.
    bool operator==(const TimedStorePreflightCue&) const = default;

    using T = TimedStorePreflightCue;
    // The optional keys need both markers: `defaulted` lets a cue without the key be read,
    // `omit_if_absent` keeps the key out when writing. An unset `speaker_label` therefore survives
    // a write and a read unchanged.
    static constexpr auto json_record = json::record(
        "TimedStorePreflightCue", json::strict, json::field("id", &T::id), json::field("sourceCueId", &T::source_cue_id),
        json::field("start", &T::start), json::field("end", &T::end), json::field("sourceText", &T::source_text),
        json::field("timing", &T::timing, json::defaulted(), json::omit_if_absent),
        json::field("paragraphBreakBefore", &T::paragraph_break_before, json::defaulted(), json::omit_if_absent),
        json::field("speakerLabel", &T::speaker_label, json::defaulted(), json::omit_if_absent),
        json::field("personId", &T::person_id, json::defaulted(), json::omit_if_absent),
        json::field("snapshotLabel", &T::snapshot_label, json::defaulted(), json::omit_if_absent));
};

// The summary of one history entry; absent optional keys are left out.
struct HistoryEntryView {
    std::string id;
    HistoryEntryKind kind = HistoryEntryKind::File;
    std::string model;
    std::uint64_t created_at_unix_seconds = 0;
    std::optional<std::string> source_name;
    // Two different outcomes on the wire: unset drops the key, while NaN or infinity keeps the key
    // with null.
    std::optional<float> duration_seconds;  // a value that is not finite is written as null
    std::optional<std::string> output_format;
    std::optional<bool> diarization_active;
    std::optional<RecordingProvenance> provenance;
    std::vector<std::string> formats;
    std::string preview;
    std::uint64_t revision = 0;

    using T = HistoryEntryView;
    // `formats` has no omit marker, so an entry without formats still carries the key with an
    // empty list.
    static constexpr auto json_record = json::record(
        "HistoryEntryView", json::lenient, json::field("id", &T::id), json::field("kind", &T::kind),
        json::field("model", &T::model), json::field("created_at_unix_seconds", &T::created_at_unix_seconds),
        json::field("source_name", &T::source_name, json::omit_if_absent),
        json::field("duration_seconds", &T::duration_seconds, json::omit_if_absent),
        json::field("output_format", &T::output_format, json::omit_if_absent),
        json::field("diarization_active", &T::diarization_active, json::omit_if_absent),
        json::field("provenance", &T::provenance, json::omit_if_absent), json::field("formats", &T::formats),
        json::field("preview", &T::preview), json::field("revision", &T::revision));
};

}  // namespace vestral::desktop
