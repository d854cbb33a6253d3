/*
 * Validates requests for speech and translation services and then refuses them all, so each entry
 * point returns an error whatever its input. An entry point builds a chain that starts with the
 * calling window and the request id, adds the checks for its own fields, and ends by turning the
 * outcome into an error. The order of the links decides which fault a caller sees when several
 * fields are wrong. Nothing is stored between requests.
 */
#include "platform_services/apple_services.h"

#include <cstddef>
#include <optional>
#include <unordered_set>

#include "common/unicode_trim.h"
#include "records/derived_values.h"

namespace vestral::platform_services {
namespace {

using desktop::AppleSpeechFileRequest;
using desktop::AppleSpeechPcmRequest;
using desktop::AppleSpeechStartRequest;
using desktop::AppleSystemServicesRequest;
using desktop::AppleTranslationCapabilitiesRequest;
using desktop::AppleTranslationRequest;
using desktop::CueTranslationCancelRequest;
using desktop::CueTranslationRequest;

constexpr std::size_t kMaxRequestIdBytes = 128;
constexpr std::size_t kMaxLanguageBytes = 64;
// 32,000 samples of two bytes each, the figure the error message gives.
constexpr std::size_t kMaxPcmBytes = 64'000;
constexpr std::size_t kMaxTextBytes = 65'536;
constexpr std::size_t kMaxCues = 64;

using Fault = std::optional<ServiceError>;

// Field faults share this one code, so only the message tells them apart.
ServiceError invalid(std::string message) { return {"invalid_input", std::move(message)}; }

// 1 to `max_bytes` bytes without C0 controls, DEL or C1 controls (U+0080 to U+009F, which UTF-8
// writes as C2 80 to C2 9F).
bool printable(std::string_view text, std::size_t max_bytes) {
    // The limit counts bytes, not characters: a two-byte letter uses up two of them.
    if (text.empty() || text.size() > max_bytes) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // C2 is never a continuation byte in UTF-8, so it can be tested at any position. U+0085
        // (C2 85) is refused, while U+00A0 (C2 A0) and "é" (C3 A9) pass.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
    }
    return true;
}

// Checks only length and printability; whether the value names a real language is not examined.
// `key` is the field name as the caller knows it, so the message points at the right field.
Fault language(std::string_view value, std::string_view key) {
    if (printable(value, kMaxLanguageBytes)) return std::nullopt;
    return invalid(std::string(key) + " must be a non-empty language identifier.");
}

Fault generation(std::uint64_t value) {
    if (value != 0) return std::nullopt;
    return invalid("generation must be greater than zero.");
}

// The checks in order; the first fault wins and later checks are not run.
class Checks {
public:
    // The window is judged before the request id, so a caller from another window learns nothing
    // about its fields.
    Checks(std::string_view window, std::string_view request_id) {
        if (window != "main") {
            fault_ = ServiceError{"forbidden_window", "Apple system-service commands are available only to the main window."};
        } else if (!printable(request_id, kMaxRequestIdBytes)) {
            fault_ = invalid("requestId must be 1-128 printable bytes.");
        }
    }
    template <class Check>
    Checks& then(Check check) {
        // After a fault the callable is not invoked, so a later check may rely on what earlier
        // ones established. Callables run at once and are not kept, which makes capturing the
        // request by reference sound.
        if (!fault_) fault_ = check();
        return *this;
    }
    // Ends the chain. Having no fault still yields an error, so there is no success value to
    // handle.
    ServiceError refuse() const {
        if (fault_) return *fault_;
        return {"unsupported_platform", "Apple system services are available only on macOS."};
    }

private:
    Fault fault_;
};

Fault cues(const CueTranslationRequest& request) {
    if (request.cues.empty() || request.cues.size() > kMaxCues) return invalid("cues must contain 1-64 items.");
    // The views point into the request's own ids, which outlive this set.
    std::unordered_set<std::string_view> seen;
    for (const auto& cue : request.cues) {
        // An id is inserted only once it is found printable; a failed insert means the same id
        // came earlier. Ids "a", "b", "a" fail at the third cue.
        if (!printable(cue.id, kMaxRequestIdBytes) || !seen.insert(cue.id).second) {
            return invalid("cue ids must be non-empty and unique.");
        }
        // Text of nothing but whitespace counts as empty, but the size is taken before trimming,
        // so padding counts towards the 65,536 bytes.
        if (trim_unicode_whitespace(cue.source_text).empty() || cue.source_text.size() > kMaxTextBytes) {
            return invalid("cue source text is invalid.");
        }
    }
    return std::nullopt;
}

}  // namespace

ServiceError reject_apple_service_request(std::string_view window, const AppleSystemServicesRequest& request) {
    return Checks(window, request.request_id).refuse();
}

ServiceError reject_apple_translation_request(std::string_view window, const AppleTranslationCapabilitiesRequest& request) {
    return Checks(window, request.request_id)
        .then([&] { return language(request.source_language, "sourceLanguage"); })
        .then([&] { return language(request.target_language, "targetLanguage"); })
        .refuse();
}

ServiceError apple_speech_stream_start(std::string_view window, const AppleSpeechStartRequest& request) {
    return Checks(window, request.request_id).then([&] { return language(request.locale, "locale"); }).refuse();
}

ServiceError apple_speech_stream_push_pcm16(std::string_view window, const AppleSpeechPcmRequest& request) {
    return Checks(window, request.request_id)
        .then([&]() -> Fault {
            const std::size_t bytes = request.pcm16_le.size();
            // An odd length would split a sample: 64,000 bytes pass, 63,999 do not. An empty chunk
            // passes, as no minimum is set.
            if (bytes <= kMaxPcmBytes && bytes % 2 == 0) return std::nullopt;
            return invalid("pcm16Le must contain at most 32,000 aligned i16 samples.");
        })
        .refuse();
}

ServiceError apple_speech_recognize_file(std::string_view window, const AppleSpeechFileRequest& request) {
    return Checks(window, request.request_id).then([&] { return language(request.locale, "locale"); }).refuse();
}

ServiceError apple_translation_translate(std::string_view window, const AppleTranslationRequest& request) {
    return Checks(window, request.request_id)
        .then([&] { return language(request.source_language, "sourceLanguage"); })
        .then([&] { return language(request.target_language, "targetLanguage"); })
        .then([&]() -> Fault {
            // Unlike cue text, this is not trimmed, so a single space is accepted.
            if (!request.text.empty() && request.text.size() <= kMaxTextBytes) return std::nullopt;
            return invalid("text must be 1-65,536 bytes.");
        })
        .then([&]() -> Fault {
            // The strategy may be left out; if present, it must match this one value exactly.
            if (!request.preferred_strategy || *request.preferred_strategy == "low_latency") return std::nullopt;
            return invalid("preferredStrategy must be low_latency when provided.");
        })
        .refuse();
}

ServiceError apple_translation_translate_batch(std::string_view window, const CueTranslationRequest& request) {
    return Checks(window, request.request_id)
        .then([&] { return generation(request.generation); })
        .then([&] { return language(request.source, "source"); })
        .then([&] { return language(request.target, "target"); })
        .then([&] { return cues(request); })
        .then([&]() -> Fault {
            // Comes last, so it sees only requests whose 1 to 64 cues have already passed one by
            // one. Its own error text becomes the message.
            auto bounded = desktop::check_timed_translation_payload(request);
            if (bounded) return std::nullopt;
            return invalid(bounded.error());
        })
        .refuse();
}

ServiceError apple_translation_cancel_batch(std::string_view window, const CueTranslationCancelRequest& request) {
    // Cancelling needs just the request id and a generation other than zero; no languages or cues
    // are checked.
    return Checks(window, request.request_id).then([&] { return generation(request.generation); }).refuse();
}

}  // namespace vestral::platform_services
