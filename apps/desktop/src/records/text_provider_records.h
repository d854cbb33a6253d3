#pragma once
// What the text providers keep and receive: the credential stored as the secret of a provider's
// entry in the credential store, and the text of the free translation endpoint's array reply.
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace vestral::desktop {

struct StoredCredential {
    std::string secret;
    std::optional<std::string> allowed_endpoint;  // the only endpoint the secret may be sent to
    bool operator==(const StoredCredential&) const = default;

    static constexpr auto json_record =
        json::record("StoredCredential", json::lenient, json::field("secret", &StoredCredential::secret),
                     json::field("allowed_endpoint", &StoredCredential::allowed_endpoint));
};

json::Result<StoredCredential> stored_credential_from_bytes(std::string_view text);

// Runs together, without separator, each element that is a string and the first entry of each
// element that is an array starting with a string; every other element adds nothing.
std::string join_array_reply_text(const json::Value::Array& elements);

}  // namespace vestral::desktop
