#pragma once
// Provider keys live only in the system credential store, one entry per provider and profile id;
// the front end holds a "keychain://" reference that names the entry and carries no secret.
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "records/text_provider_records.h"
#include "records/text_provider_requests.h"
#include "text_providers/provider_endpoints.h"
#include "text_providers/text_provider_error.h"

namespace vestral::text_providers {

using desktop::StoredCredential;

inline constexpr std::string_view kCredentialService = "dev.vestral.desktop.text-provider";

struct CredentialRef {
    desktop::TextProvider provider;
    std::string account;  // "{provider}:{profile id}"
};

struct SetTextProviderCredentialResult {
    std::string credential_ref;
    bool configured = true;

    static constexpr auto json_record = json::record(
        "SetTextProviderCredentialResult", json::lenient,
        json::field("credentialRef", &SetTextProviderCredentialResult::credential_ref),
        json::field("configured", &SetTextProviderCredentialResult::configured));
};

Outcome<CredentialRef> parse_credential_ref(std::string_view reference);
Outcome<StoredCredential> read_provider_credential(platform::CredentialStore& store, std::string_view reference,
                                                   desktop::TextProvider expected);

Outcome<SetTextProviderCredentialResult> set_provider_credential(platform::CredentialStore& store,
                                                                 const desktop::SetTextProviderCredentialRequest& request,
                                                                 const EndpointPolicy& policy);
// True when an entry was deleted, false when there was none.
Outcome<bool> delete_provider_credential(platform::CredentialStore& store, std::string_view reference);

}  // namespace vestral::text_providers
