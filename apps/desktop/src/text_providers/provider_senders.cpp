/*
 * Builds the HTTP posts for each text provider, sends them, and hands a successful body to the
 * matching reply parser. Each sender checks what its provider needs, then fills a Conversation
 * whose build callback produces one post. run_attempts drives that callback, so waiting, retrying
 * and turning statuses into errors happen in one place for all three providers. The free modes go
 * through a limiter that belongs to the broker; the official modes and the chat endpoint send a
 * stored credential instead.
 */
#include "text_providers/provider_senders.h"

#include <curl/curl.h>

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "json/writer.h"
#include "records/text_sanitizers.h"
#include "text_providers/provider_credentials.h"
#include "text_providers/provider_http.h"
#include "text_providers/provider_replies.h"
#include "text_providers/retry_after.h"

namespace vestral::text_providers {

namespace {

constexpr int kAttempts = 3;

// What run_attempts needs to know about one provider. build is called anew for each attempt, a
// null limiter means no pacing, and official only feeds the error for 401 and 403.
struct Conversation {
    std::function<ProviderPost()> build;
    FreeRequestLimiter* limiter = nullptr;
    bool official = true;
};

// The JSON templates below put no quotes around this result, so they have to come from
// append_escaped. Raw text in a template could end its string early.
std::string json_text(std::string_view text) {
    std::string out;
    json::append_escaped(out, text);
    return out;
}

// Percent-encodes a URL or form value: "a b&c" becomes "a%20b%26c", so an ampersand in the text
// cannot start another parameter. curl allocates the result, hence the copy and curl_free.
std::string escaped(std::string_view text) {
    char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out = e != nullptr ? e : "";
    curl_free(e);
    return out;
}

// 500 and 501 are left out and end the conversation at the first reply as upstream_error.
bool retryable(int status) { return status == 429 || (status >= 502 && status <= 504); }

// The body of the first success, or the conversation's failure.
Outcome<std::string> run_attempts(TextProviderBroker& broker, const Conversation& conversation, const CancelSignal& signal) {
    for (int attempt = 0;; ++attempt) {
        // A slot is taken per attempt, not per request, so retries count against the free
        // service's limit as well.
        if (conversation.limiter != nullptr) {
            if (auto slot = conversation.limiter->acquire(*broker.clock, signal); !slot) return std::unexpected(std::move(slot.error()));
        }
        ProviderPost post = conversation.build();
        post.ca_file = broker.settings.ca_file;
        auto reply = post_to_provider(post, signal);
        if (!reply) return std::unexpected(std::move(reply.error()));
        const auto asked = parse_retry_after(reply->retry_after, broker.clock->wall_now());
        const int status = reply->status;
        if (retryable(status)) {
            // The provider's own delay wins, already capped by parse_retry_after. Without one the
            // wait doubles from 250 ms: attempt 0 gives 250, attempt 1 gives 500, and attempt 2
            // gives 1000, which is not slept but reported with the rate limit error.
            const auto delay = asked.value_or(std::chrono::milliseconds(250 << std::min(attempt, 6)));
            if (attempt + 1 < kAttempts) {
                if (!broker.clock->sleep(delay, signal)) return std::unexpected(cancelled_error());
                continue;
            }
            if (status == 429) return std::unexpected(rate_limited_error(delay));
        } else if (status == 401 || status == 403) {
            return std::unexpected(rejected_credential_error(conversation.official));
        } else if (status >= 200 && status <= 299) {
            return std::move(reply->body);
        }
        return std::unexpected(provider_error("upstream_error", fmt::format("The text provider returned HTTP {}.", status)));
    }
}

// Characters, not bytes: each UTF-8 lead byte starts one.
std::size_t scalar_count(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx and are skipped. For "é" (C3 A9), C3 & C0 is C0
    // and counts, A9 & C0 is 80 and does not, giving 1.
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Dereferences credential_ref without a test, so callers first check that it is set.
Outcome<StoredCredential> credential_for(TextProviderBroker& broker, const TextTransformRequest& request, TextProvider kind) {
    auto credential = read_provider_credential(broker.credentials, *request.credential_ref, kind);
    // A key that could break a header line is not a key the provider issued.
    if (credential && desktop::has_control_character(credential->secret)) {
        return std::unexpected(
            provider_error("credential_unavailable", "The provider credential is invalid or requires reconfiguration."));
    }
    return credential;
}

Outcome<std::string> translate_with_google(TextProviderBroker& broker, const TextTransformRequest& request,
                                           const CancelSignal& signal) {
    const std::string source = google_language_code(request.source_language.value_or("auto"));
    auto target_text = require_text_value(request.target_language, "Target language");
    if (!target_text) return std::unexpected(std::move(target_text.error()));
    const std::string target = google_language_code(*target_text);
    const ProviderOrigins& origins = broker.settings.origins;
    Conversation conversation;
    if (request.official) {
        if (!request.credential_ref) {
            return std::unexpected(provider_error("credential_required", "A Google Cloud API key is required."));
        }
        auto credential = credential_for(broker, request, TextProvider::Google);
        if (!credential) return std::unexpected(std::move(credential.error()));
        // The key is moved into the callback because credential dies at the end of this block,
        // before run_attempts runs. The rest is captured by reference: request, source, target and
        // origins are still alive when run_attempts calls back.
        conversation.build = [&, key = std::move(credential->secret)] {
            std::string body = fmt::format(R"({{"q":{},"target":{},"format":"text")", json_text(request.text), json_text(target));
            // Leaving the field out makes the service detect the language. With source "en" the
            // body ends in ,"source":"en"}.
            if (source != "auto") body += fmt::format(R"(,"source":{})", json_text(source));
            body += "}";
            return ProviderPost{origins.google_cloud + "/language/translate/v2?key=" + escaped(key),
                                {"Content-Type: application/json"}, std::move(body)};
        };
    } else {
        if (scalar_count(request.text) > 5000) {
            return std::unexpected(
                provider_error("input_too_large", "Google free translation accepts at most 5,000 characters per request."));
        }
        conversation.limiter = &broker.google_free;
        conversation.official = false;
        conversation.build = [&] {
            return ProviderPost{
                fmt::format("{}/translate_a/t?client=gtx&dt=t&sl={}&tl={}", origins.google_free, escaped(source), escaped(target)),
                {"Content-Type: application/x-www-form-urlencoded"}, "q=" + escaped(request.text)};
        };
    }
    auto body = run_attempts(broker, conversation, signal);
    if (!body) return body;
    return parse_google_response(*body, request.official);
}

Outcome<std::string> translate_with_microsoft(TextProviderBroker& broker, const TextTransformRequest& request,
                                              const CancelSignal& signal) {
    const std::string source = microsoft_language_code(request.source_language.value_or("auto"));
    auto target_text = require_text_value(request.target_language, "Target language");
    if (!target_text) return std::unexpected(std::move(target_text.error()));
    const std::string target = microsoft_language_code(*target_text);
    // Empty for "auto", so no from parameter is sent and the service detects the language; "en"
    // gives "&from=en".
    const std::string from = source == "auto" ? std::string() : "&from=" + escaped(source);
    const ProviderOrigins& origins = broker.settings.origins;
    Conversation conversation;
    if (request.official) {
        if (!request.credential_ref) {
            return std::unexpected(provider_error("credential_required", "A Microsoft Translator key is required."));
        }
        auto credential = credential_for(broker, request, TextProvider::Microsoft);
        if (!credential) return std::unexpected(std::move(credential.error()));
        // Only the official call needs a region. It ends up in a header line, and
        // validate_text_transform_request refuses control characters in it.
        auto region = require_text_value(request.region, "Microsoft region");
        if (!region) return std::unexpected(std::move(region.error()));
        conversation.build = [&, key = std::move(credential->secret), region = std::move(*region)] {
            return ProviderPost{fmt::format("{}/translate?api-version=3.0&to={}{}", origins.microsoft, escaped(target), from),
                                {"Content-Type: application/json", "Ocp-Apim-Subscription-Key: " + key,
                                 "Ocp-Apim-Subscription-Region: " + region},
                                fmt::format(R"([{{"Text":{}}}])", json_text(request.text))};
        };
    } else {
        if (scalar_count(request.text) > 1800) {
            return std::unexpected(
                provider_error("input_too_large", "Microsoft free translation accepts at most 1,800 characters per request."));
        }
        conversation.limiter = &broker.microsoft_free;
        conversation.official = false;
        conversation.build = [&] {
            return ProviderPost{fmt::format("{}/translate/translatetext?to={}&isEnterpriseClient=false{}", origins.microsoft_free,
                                            escaped(target), from),
                                {"Content-Type: application/json", "Accept: */*"}, fmt::format("[{}]", json_text(request.text))};
        };
    }
    auto body = run_attempts(broker, conversation, signal);
    if (!body) return body;
    return parse_microsoft_response(*body);
}

}  // namespace

Outcome<std::string> run_translation(TextProviderBroker& broker, const TextTransformRequest& request, const CancelSignal& signal) {
    switch (request.provider) {
        case TextProvider::OpenaiCompatible: return run_chat_completion(broker, request, TextOperation::Translate, signal);
        case TextProvider::Google: return translate_with_google(broker, request, signal);
        case TextProvider::Microsoft: return translate_with_microsoft(broker, request, signal);
    }
    // A provider added to the enum needs its own case: running past the switch is undefined
    // behaviour.
    std::unreachable();
}

// Translate and Polish share this path and differ only in the instruction text_provider_prompt
// builds.
Outcome<std::string> run_chat_completion(TextProviderBroker& broker, const TextTransformRequest& request, TextOperation operation,
                                         const CancelSignal& signal) {
    if (!request.credential_ref) {
        return std::unexpected(provider_error("credential_required", "An OpenAI-compatible API key is required."));
    }
    auto base = require_text_value(request.base_url, "Base URL");
    if (!base) return std::unexpected(std::move(base.error()));
    auto model = require_text_value(request.model, "Model");
    if (!model) return std::unexpected(std::move(model.error()));
    if (model->size() > 200) return std::unexpected(provider_error("invalid_profile", "The model name is too long."));
    auto url = normalize_chat_completions_endpoint(*base);
    if (!url) return std::unexpected(std::move(url.error()));
    auto credential = credential_for(broker, request, TextProvider::OpenaiCompatible);
    if (!credential) return std::unexpected(std::move(credential.error()));
    // The comparison is exact and uses the normalized text, so the approved endpoint has to be
    // stored in the form normalize_chat_completions_endpoint gives. It keeps a key from going to
    // an endpoint other than the one approved with it, and it runs before the name lookup, so a
    // mismatch is never resolved.
    if (credential->allowed_endpoint != url->text) {
        return std::unexpected(
            provider_error("endpoint_not_allowed", "The endpoint does not match the one approved for this credential."));
    }
    if (auto checked = check_public_https_endpoint(*url, broker.settings.policy); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto addresses = resolve_checked_addresses(*url, broker.settings.policy, broker.lookup, signal, *broker.clock,
                                               broker.running_lookups);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    auto instruction = text_provider_prompt(request, operation);
    if (!instruction) return std::unexpected(std::move(instruction.error()));
    Conversation conversation;
    // Everything is captured by reference, the secret included: unlike in the Google and Microsoft
    // senders, credential lives until this function returns.
    conversation.build = [&] {
        ProviderPost post{url->text,
                          {"Content-Type: application/json", "Authorization: Bearer " + credential->secret},
                          fmt::format(R"({{"model":{},"messages":[{{"role":"system","content":{}}},{{"role":"user","content":{}}}]}})",
                                      json_text(*model), json_text(*instruction), json_text(request.text))};
        // A name connects only to the addresses just checked; a literal is its own address.
        if (!url->host_is_ip) post.pinned = *addresses;
        post.direct = true;
        return post;
    };
    auto body = run_attempts(broker, conversation, signal);
    if (!body) return body;
    return parse_openai_compatible_response(*body);
}

}  // namespace vestral::text_providers
