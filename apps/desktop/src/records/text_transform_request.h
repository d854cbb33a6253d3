#pragma once
// The `request` argument of `text_provider_polish` and `text_provider_translate`: one text to
// transform through a provider, with the profile's settings. Values are checked by the broker.
#include <optional>
#include <string>

#include "json/record.h"
#include "records/text_provider_requests.h"

namespace vestral::desktop {

struct TextTransformRequest {
    std::string request_id;
    TextProvider provider = TextProvider::Google;
    bool official = false;  // the credentialed service rather than the free endpoint
    std::string text;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    std::optional<std::string> credential_ref;
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    std::optional<std::string> region;
    std::optional<std::string> custom_instruction;
    bool operator==(const TextTransformRequest&) const = default;

    using T = TextTransformRequest;
    static constexpr auto json_record = json::record(
        "TextTransformRequest", json::lenient, json::field("requestId", &T::request_id),
        json::field("provider", &T::provider), json::field("official", &T::official), json::field("text", &T::text),
        json::field("sourceLanguage", &T::source_language), json::field("targetLanguage", &T::target_language),
        json::field("credentialRef", &T::credential_ref), json::field("baseUrl", &T::base_url),
        json::field("model", &T::model), json::field("region", &T::region),
        json::field("customInstruction", &T::custom_instruction));
};

}  // namespace vestral::desktop
