/*
 * Stores, reads and deletes the secrets of text providers in the platform's credential store. An
 * entry is filed under one fixed service name and an account made of provider name, colon and
 * profile id; callers hold a reference, which is a prefix followed by that account. Storing builds
 * the reference, while reading and deleting parse it before they touch the store. Failures come
 * back as error values.
 */
#include "text_providers/provider_credentials.h"

#include <fmt/format.h>

#include "common/text.h"
#include "records/text_sanitizers.h"
#include "text_providers/request_checks.h"

namespace vestral::text_providers {

namespace {

TextProviderError store_unavailable() {
    return provider_error("credential_store_error", "The system credential store is unavailable.");
}

TextProviderError invalid_ref() { return provider_error("invalid_credential_ref", "The credential reference is invalid."); }

std::string reference_prefix() { return fmt::format("keychain://{}/", kCredentialService); }

}  // namespace

// Accepts only the exact prefix, a known provider name, a colon and a valid profile id. For a
// profile "work", the part after the prefix is the provider name followed by ":work".
Outcome<CredentialRef> parse_credential_ref(std::string_view reference) {
    const std::string prefix = reference_prefix();
    if (!reference.starts_with(prefix)) return std::unexpected(invalid_ref());
    const std::string_view account = reference.substr(prefix.size());
    // The first colon ends the provider name; any later one belongs to the profile id and is left
    // to its validation.
    const auto colon = account.find(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid_ref());
    const std::string_view provider = account.substr(0, colon);
    if (auto id = validate_text_identifier(account.substr(colon + 1), "credential profile id", 64); !id) {
        return std::unexpected(std::move(id.error()));
    }
    for (TextProvider kind : {TextProvider::Google, TextProvider::Microsoft, TextProvider::OpenaiCompatible}) {
        // The whole account is kept, provider name included, because that is the key the store
        // looks entries up by.
        if (provider == provider_name(kind)) return CredentialRef{kind, std::string(account)};
    }
    return std::unexpected(invalid_ref());
}

Outcome<StoredCredential> read_provider_credential(platform::CredentialStore& store, std::string_view reference,
                                                   TextProvider expected) {
    auto ref = parse_credential_ref(reference);
    if (!ref) return std::unexpected(std::move(ref.error()));
    // Checked before the store is read, so a reference to another provider's entry never loads its
    // secret.
    if (ref->provider != expected) {
        return std::unexpected(
            provider_error("credential_provider_mismatch", "The credential does not belong to the selected provider."));
    }
    auto secret = store.read(std::string(kCredentialService), ref->account);
    // The outer test catches a failed read, the inner one a missing entry. Both give the same
    // error here, whereas deletion tells them apart.
    if (!secret || !*secret) {
        return std::unexpected(provider_error("credential_unavailable", "The provider credential is unavailable."));
    }
    auto credential = desktop::stored_credential_from_bytes(**secret);
    if (!credential) {
        return std::unexpected(
            provider_error("credential_unavailable", "The provider credential is invalid or requires reconfiguration."));
    }
    return std::move(*credential);
}

Outcome<SetTextProviderCredentialResult> set_provider_credential(platform::CredentialStore& store,
                                                                 const desktop::SetTextProviderCredentialRequest& request,
                                                                 const EndpointPolicy& policy) {
    if (auto id = validate_text_identifier(request.profile_id, "profile id", 64); !id) return std::unexpected(std::move(id.error()));
    // Trimming comes first, so the checks below judge the text that will be stored, and a secret
    // of nothing but spaces counts as empty.
    StoredCredential credential{trim_ascii(request.secret), std::nullopt};
    // The limit counts bytes after trimming: 16384 are accepted, 16385 are not.
    if (credential.secret.empty() || credential.secret.size() > 16384) {
        return std::unexpected(provider_error("invalid_credential", "The provider credential is empty or too large."));
    }
    // Such a key could break the header line it is sent in, so every use would refuse it.
    if (desktop::has_control_character(credential.secret)) {
        return std::unexpected(
            provider_error("invalid_credential", "The provider credential contains a line break or another control character."));
    }
    if (request.provider == TextProvider::OpenaiCompatible) {
        auto base = require_text_value(request.base_url, "Base URL");
        if (!base) return std::unexpected(std::move(base.error()));
        auto url = normalize_chat_completions_endpoint(*base);
        if (!url) return std::unexpected(std::move(url.error()));
        if (auto checked = check_public_https_endpoint(*url, policy); !checked) return std::unexpected(std::move(checked.error()));
        // The normalized, checked endpoint is stored beside the secret, not the base URL as typed.
        // For the other providers this field stays empty.
        credential.allowed_endpoint = url->text;
    } else if (request.base_url) {
        return std::unexpected(provider_error("invalid_profile", "Google and Microsoft endpoints are fixed by the native broker."));
    }
    const std::string account = fmt::format("{}:{}", provider_name(request.provider), request.profile_id);
    // Reached only once every check has passed, so a refused request leaves the store untouched.
    // The same provider and profile id give the same account, and so the same reference.
    if (!store.write(std::string(kCredentialService), account, json::to_text(credential))) {
        return std::unexpected(store_unavailable());
    }
    return SetTextProviderCredentialResult{reference_prefix() + account, true};
}

Outcome<bool> delete_provider_credential(platform::CredentialStore& store, std::string_view reference) {
    auto ref = parse_credential_ref(reference);
    if (!ref) return std::unexpected(std::move(ref.error()));
    const std::string service(kCredentialService);
    // The store's removal does not say whether an entry was there, so it is looked up first.
    auto existing = store.read(service, ref->account);
    // A failed lookup is an error, but a missing entry is a normal result of false, so deleting
    // twice in a row gives true and then false.
    if (!existing) return std::unexpected(store_unavailable());
    if (!*existing) return false;
    if (!store.remove(service, ref->account)) return std::unexpected(store_unavailable());
    return true;
}

}  // namespace vestral::text_providers
