/*
 * Request records for the speech and translation commands, each a set of members plus the table
 * that maps camelCase keys onto them. A `requestId` is part of each top-level request, while cues
 * are nested elements known by their own `id`. Cue translation requests also carry a `generation`,
 * which the matching cancel request repeats. Languages, locales and strategies are plain strings,
 * so decoding accepts unknown names and leaves judging them to later checks.
 */
#pragma once
// Arguments of the operating-system speech and translation commands. They are decoded and checked
// before the commands refuse on this platform, so a malformed request reports its own error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

struct AppleSystemServicesRequest {
    std::string request_id;

    static constexpr auto json_record =
        json::record("AppleSystemServicesRequest", json::lenient, json::field("requestId", &AppleSystemServicesRequest::request_id));
};

struct AppleTranslationCapabilitiesRequest {
    std::string request_id;
    std::string source_language;
    std::string target_language;

    using T = AppleTranslationCapabilitiesRequest;
    static constexpr auto json_record =
        json::record("AppleTranslationCapabilitiesRequest", json::lenient, json::field("requestId", &T::request_id),
                     json::field("sourceLanguage", &T::source_language), json::field("targetLanguage", &T::target_language));
};

// Raw 16-bit little-endian PCM, one JSON integer per byte.
struct AppleSpeechPcmRequest {
    std::string request_id;
    // Each sample takes two elements, low byte first: 0x1234 arrives as 52, 18. An element of 300
    // does not fit the type, but an odd number of bytes does decode, so the length needs its own
    // check.
    std::vector<std::uint8_t> pcm16_le;

    static constexpr auto json_record =
        json::record("AppleSpeechPcmRequest", json::lenient, json::field("requestId", &AppleSpeechPcmRequest::request_id),
                     json::field("pcm16Le", &AppleSpeechPcmRequest::pcm16_le));
};

// These keys count towards the batch payload too: a cue with id "1" and text "Hi" takes 28 bytes
// in compact form.
struct CueTranslationRequestCue {
    std::string id;
    std::string source_text;

    static constexpr auto json_record =
        json::record("CueTranslationRequestCue", json::lenient, json::field("id", &CueTranslationRequestCue::id),
                     json::field("sourceText", &CueTranslationRequestCue::source_text));
};

// Written compactly with its keys in this order, it is also the batch payload whose size is bounded.
struct CueTranslationRequest {
    std::string request_id;
    std::uint64_t generation = 0;
    std::string source;
    std::string target;
    std::vector<CueTranslationRequestCue> cues;

    using T = CueTranslationRequest;
    // Renaming, adding or reordering fields here changes the payload that the size bound is
    // measured on. With requestId "a", generation 1, "en" to "de" and no cues, the compact form is
    // 70 bytes.
    static constexpr auto json_record =
        json::record("CueTranslationRequest", json::lenient, json::field("requestId", &T::request_id),
                     json::field("generation", &T::generation), json::field("source", &T::source),
                     json::field("target", &T::target), json::field("cues", &T::cues));
};

struct AppleSpeechStartRequest {
    std::string request_id;
    std::string locale;
    bool long_form = false;

    using T = AppleSpeechStartRequest;
    // `longForm` is the one key in these requests with a default; a request without it decodes as
    // false.
    static constexpr auto json_record =
        json::record("AppleSpeechStartRequest", json::lenient, json::field("requestId", &T::request_id),
                     json::field("locale", &T::locale), json::field("longForm", &T::long_form, json::defaulted(false)));
};

struct AppleSpeechFileRequest {
    std::string request_id;
    std::string locale;
    // The file is identified by a grant id; the record has no member for a path.
    std::string grant_id;

    using T = AppleSpeechFileRequest;
    static constexpr auto json_record =
        json::record("AppleSpeechFileRequest", json::lenient, json::field("requestId", &T::request_id),
                     json::field("locale", &T::locale), json::field("grantId", &T::grant_id));
};

struct AppleTranslationRequest {
    std::string request_id;
    std::string source_language;
    std::string target_language;
    std::string text;
    // Any string decodes here, and unset stays distinct from an empty string.
    std::optional<std::string> preferred_strategy;

    using T = AppleTranslationRequest;
    static constexpr auto json_record =
        json::record("AppleTranslationRequest", json::lenient, json::field("requestId", &T::request_id),
                     json::field("sourceLanguage", &T::source_language), json::field("targetLanguage", &T::target_language),
                     json::field("text", &T::text), json::field("preferredStrategy", &T::preferred_strategy));
};

// Names a batch by the same two values as `CueTranslationRequest`, without its cues, so both have
// to be copied from the request being cancelled.
struct CueTranslationCancelRequest {
    std::string request_id;
    std::uint64_t generation = 0;

    static constexpr auto json_record =
        json::record("CueTranslationCancelRequest", json::lenient, json::field("requestId", &CueTranslationCancelRequest::request_id),
                     json::field("generation", &CueTranslationCancelRequest::generation));
};

}  // namespace vestral::desktop
