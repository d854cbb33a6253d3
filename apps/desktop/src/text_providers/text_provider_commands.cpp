/*
 * Runs the text-provider commands. Each one first checks the calling window and returns that error
 * before it touches the broker. Translate and polish share one path, transform, which validates
 * the request, registers its id, holds the provider conversation and bounds the output. Cancel
 * works on the same registry by request id, so it can reach a conversation another call is still
 * running. The other commands report fixed capabilities or pass the broker's credential store on.
 */
#include "text_providers/text_provider_commands.h"

#include "text_providers/provider_senders.h"

namespace vestral::text_providers {

namespace {

// Each failing step returns at once, so a request refused for its window, its content or its
// operation never enters the registry.
Outcome<TextTransformResult> transform(std::string_view window, TextProviderBroker& broker, const TextTransformRequest& request,
                                       TextOperation operation) {
    if (auto main = check_main_window(window); !main) return std::unexpected(std::move(main.error()));
    if (auto valid = validate_text_transform_request(request, operation); !valid) return std::unexpected(std::move(valid.error()));
    // Only the chat-completion path can polish; Polish with Google or Microsoft has to stop here,
    // because the call below picks that path by operation and not by provider.
    if (operation == TextOperation::Polish && request.provider != TextProvider::OpenaiCompatible) {
        return std::unexpected(provider_error("unsupported_operation", "Polishing requires an OpenAI-compatible provider."));
    }
    // The lambda bounds the guard's lifetime: the guard goes when the lambda returns, with a text
    // or an error, so the size check below no longer holds the id.
    Outcome<std::string> text = [&]() -> Outcome<std::string> {
        // The id is registered exactly while the conversation runs.
        auto guard = text_provider_task_begin(broker.registry, request.request_id);
        if (!guard) return std::unexpected(std::move(guard.error()));
        // Cancelled before it began: nothing is read from the keyring or sent.
        if (guard->signal().cancelled()) return std::unexpected(cancelled_error());
        return operation == TextOperation::Polish ? run_chat_completion(broker, request, operation, guard->signal())
                                                  : run_translation(broker, request, guard->signal());
    }();
    if (!text) return std::unexpected(std::move(text.error()));
    // Counts bytes, not characters: a two-byte UTF-8 letter counts twice. Exactly kMaxOutputBytes
    // still passes, and a longer text fails whole instead of being cut.
    if (text->size() > kMaxOutputBytes) return std::unexpected(provider_error("output_too_large", "The transformed text is too large."));
    return TextTransformResult{request.request_id, request.provider, std::move(*text)};
}

}  // namespace

// Entries are filled by position; the three flags are translate, polish and credential-optional,
// so only the last entry can polish, and it needs a credential. The limits are the constants that
// also build the broker's limiters, which keeps the two in step. count() drops the unit, so the
// window constants must be in milliseconds.
std::vector<TextProviderProfile> builtin_text_provider_profiles() {
    return {
        {"google", TextProvider::Google, "Google Translate", true, false, true, kGoogleFreeLimit,
         static_cast<std::uint64_t>(kGoogleFreeWindow.count())},
        {"microsoft", TextProvider::Microsoft, "Microsoft Translator", true, false, true, kMicrosoftFreeLimit,
         static_cast<std::uint64_t>(kMicrosoftFreeWindow.count())},
        {"openai-compatible", TextProvider::OpenaiCompatible, "OpenAI-compatible", true, true, false, std::nullopt, std::nullopt},
    };
}

Outcome<TextTransformResult> text_provider_translate(std::string_view window, TextProviderBroker& broker,
                                                     const TextTransformRequest& request) {
    return transform(window, broker, request, TextOperation::Translate);
}

Outcome<TextTransformResult> text_provider_polish(std::string_view window, TextProviderBroker& broker,
                                                  const TextTransformRequest& request) {
    return transform(window, broker, request, TextOperation::Polish);
}

Outcome<bool> text_provider_cancel(std::string_view window, TextProviderBroker& broker,
                                   const desktop::CancelTextTransformRequest& request) {
    if (auto main = check_main_window(window); !main) return std::unexpected(std::move(main.error()));
    return cancel_text_task(*broker.registry, request.request_id);
}

Outcome<TextProviderCapabilities> text_provider_capabilities(std::string_view window) {
    if (auto main = check_main_window(window); !main) return std::unexpected(std::move(main.error()));
    return TextProviderCapabilities{true, true, kMaxInputBytes, kMaxOutputBytes, builtin_text_provider_profiles()};
}

Outcome<std::vector<TextProviderProfile>> text_provider_list_profiles(std::string_view window) {
    if (auto main = check_main_window(window); !main) return std::unexpected(std::move(main.error()));
    return builtin_text_provider_profiles();
}

// The broker's endpoint policy goes along with the request; deleting needs only the credential
// reference.
Outcome<SetTextProviderCredentialResult> text_provider_set_credential(std::string_view window, TextProviderBroker& broker,
                                                                      const desktop::SetTextProviderCredentialRequest& request) {
    if (auto main = check_main_window(window); !main) return std::unexpected(std::move(main.error()));
    return set_provider_credential(broker.credentials, request, broker.settings.policy);
}

Outcome<bool> text_provider_delete_credential(std::string_view window, TextProviderBroker& broker,
                                              const desktop::DeleteTextProviderCredentialRequest& request) {
    if (auto main = check_main_window(window); !main) return std::unexpected(std::move(main.error()));
    return delete_provider_credential(broker.credentials, request.credential_ref);
}

}  // namespace vestral::text_providers
