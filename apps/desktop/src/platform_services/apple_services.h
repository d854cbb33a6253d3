#pragma once
// The operating system's own speech recognition and translation services exist only on macOS.
// Here every request is still checked field by field, so a malformed one names its fault; a
// request that passes every check is refused as unsupported. The checks stop at the first fault.
#include <string>
#include <string_view>

#include "json/record.h"
#include "records/platform_speech_requests.h"

namespace vestral::platform_services {

// The rejection value of these commands: {"code", "message"}.
struct ServiceError {
    std::string code;
    std::string message;

    bool operator==(const ServiceError&) const = default;
    static constexpr auto json_record =
        json::record("ServiceError", json::strict, json::field("code", &ServiceError::code),
                     json::field("message", &ServiceError::message));
};

// Each takes the calling window's label; each refuses.
ServiceError reject_apple_service_request(std::string_view window, const desktop::AppleSystemServicesRequest& request);
ServiceError reject_apple_translation_request(std::string_view window,
                                              const desktop::AppleTranslationCapabilitiesRequest& request);
ServiceError apple_speech_stream_start(std::string_view window, const desktop::AppleSpeechStartRequest& request);
ServiceError apple_speech_stream_push_pcm16(std::string_view window, const desktop::AppleSpeechPcmRequest& request);
// The grant the request names is not resolved.
ServiceError apple_speech_recognize_file(std::string_view window, const desktop::AppleSpeechFileRequest& request);
ServiceError apple_translation_translate(std::string_view window, const desktop::AppleTranslationRequest& request);
ServiceError apple_translation_translate_batch(std::string_view window, const desktop::CueTranslationRequest& request);
ServiceError apple_translation_cancel_batch(std::string_view window, const desktop::CueTranslationCancelRequest& request);

}  // namespace vestral::platform_services
