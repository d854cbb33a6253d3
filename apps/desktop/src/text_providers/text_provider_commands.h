/*
 * Declares the commands and the records they return. Each command takes the label of the calling
 * window and returns an Outcome, so a refusal travels as a TextProviderError value. Commands that
 * work on requests or credentials also take the broker and share its state; the two that describe
 * the providers need only the window. The json_record of each record maps its members to camelCase
 * JSON keys.
 */
#pragma once
// The text-provider commands of the main window: translate, polish, cancel, the credential
// commands and the broker's self-description.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/text_provider_requests.h"
#include "records/text_transform_request.h"
#include "text_providers/provider_credentials.h"
#include "text_providers/request_checks.h"
#include "text_providers/text_provider_broker.h"

namespace vestral::text_providers {

// Success value of translate and polish. The request id and provider are copied from the request,
// so a caller with several requests running can match each answer.
struct TextTransformResult {
    std::string request_id;
    desktop::TextProvider provider = desktop::TextProvider::Google;
    std::string text;

    using T = TextTransformResult;
    static constexpr auto json_record = json::record("TextTransformResult", json::lenient, json::field("requestId", &T::request_id),
                                                     json::field("provider", &T::provider), json::field("text", &T::text));
};

// What one provider can do. The built-in list fills this aggregate by position, so a new field
// belongs at the end: a bool inserted among the flags would shift their meanings and still
// compile.
struct TextProviderProfile {
    std::string id;
    desktop::TextProvider provider = desktop::TextProvider::Google;
    std::string display_name;
    bool supports_translate = true;
    bool supports_polish = false;
    bool credential_optional = true;
    // Both free-use fields are set together or left empty together; empty means the profile states
    // no free quota, as for the OpenAI-compatible one.
    std::optional<std::uint32_t> free_request_limit;
    std::optional<std::uint64_t> free_request_window_ms;

    using T = TextProviderProfile;
    static constexpr auto json_record = json::record(
        "TextProviderProfile", json::lenient, json::field("id", &T::id), json::field("provider", &T::provider),
        json::field("displayName", &T::display_name), json::field("supportsTranslate", &T::supports_translate),
        json::field("supportsPolish", &T::supports_polish), json::field("credentialOptional", &T::credential_optional),
        json::field("freeRequestLimit", &T::free_request_limit), json::field("freeRequestWindowMs", &T::free_request_window_ms));
};

// Also filled by position, in text_provider_capabilities; the zero limits below are only defaults
// until then.
struct TextProviderCapabilities {
    bool supports_cancel = true;
    bool credentials_stored_in_system_store = true;
    // Both limits are in bytes of text, not characters; transform compares its result with the
    // same output constant that is reported here.
    std::uint64_t max_input_bytes = 0;
    std::uint64_t max_output_bytes = 0;
    std::vector<TextProviderProfile> profiles;

    using T = TextProviderCapabilities;
    static constexpr auto json_record = json::record(
        "TextProviderCapabilities", json::lenient, json::field("supportsCancel", &T::supports_cancel),
        json::field("credentialsStoredInSystemStore", &T::credentials_stored_in_system_store),
        json::field("maxInputBytes", &T::max_input_bytes), json::field("maxOutputBytes", &T::max_output_bytes),
        json::field("profiles", &T::profiles));
};

// Builds a new list on each call and does no window check itself; the two commands that return it
// check first.
std::vector<TextProviderProfile> builtin_text_provider_profiles();

Outcome<TextTransformResult> text_provider_translate(std::string_view window, TextProviderBroker& broker,
                                                     const desktop::TextTransformRequest& request);
Outcome<TextTransformResult> text_provider_polish(std::string_view window, TextProviderBroker& broker,
                                                  const desktop::TextTransformRequest& request);
// Cancels by request id; the text command being cancelled reports its own outcome to its own
// caller.
Outcome<bool> text_provider_cancel(std::string_view window, TextProviderBroker& broker,
                                   const desktop::CancelTextTransformRequest& request);
Outcome<TextProviderCapabilities> text_provider_capabilities(std::string_view window);
Outcome<std::vector<TextProviderProfile>> text_provider_list_profiles(std::string_view window);
Outcome<SetTextProviderCredentialResult> text_provider_set_credential(std::string_view window, TextProviderBroker& broker,
                                                                      const desktop::SetTextProviderCredentialRequest& request);
Outcome<bool> text_provider_delete_credential(std::string_view window, TextProviderBroker& broker,
                                              const desktop::DeleteTextProviderCredentialRequest& request);

}  // namespace vestral::text_providers
