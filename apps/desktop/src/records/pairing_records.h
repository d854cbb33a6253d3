#pragma once
// A paired server's replies to the pairing steps of a client, and the relayed reply of a paired
// server that remote-compute commands hand to the front end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace vestral::desktop {

// Reply to a client's pairing request.
struct PairingRequestResponse {
    std::string request_id;
    std::string status;
    std::optional<std::string> safety_code;
    bool operator==(const PairingRequestResponse&) const = default;

    static constexpr auto json_record =
        json::record("PairingRequestResponse", json::lenient, json::field("request_id", &PairingRequestResponse::request_id),
                     json::field("status", &PairingRequestResponse::status),
                     json::field("safety_code", &PairingRequestResponse::safety_code));
};

// Reply that hands an approved client its credential.
struct PairingCredentialResponse {
    std::string device_id;
    std::uint64_t issued_at_unix_secs = 0;
    std::string bearer_token;
    bool operator==(const PairingCredentialResponse&) const = default;

    static constexpr auto json_record = json::record(
        "PairingCredentialResponse", json::lenient, json::field("device_id", &PairingCredentialResponse::device_id),
        json::field("issued_at_unix_secs", &PairingCredentialResponse::issued_at_unix_secs),
        json::field("bearer_token", &PairingCredentialResponse::bearer_token));
};

json::Result<PairingRequestResponse> pairing_request_response_from_bytes(std::string_view body);
json::Result<PairingCredentialResponse> pairing_credential_response_from_bytes(std::string_view body);

// A server's reply relayed as it came: HTTP status, content type and body text.
struct RemoteHttpReply {
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;
    bool operator==(const RemoteHttpReply&) const = default;

    static constexpr auto json_record =
        json::record("RemoteHttpReply", json::lenient, json::field("status", &RemoteHttpReply::status),
                     json::field("contentType", &RemoteHttpReply::content_type), json::field("body", &RemoteHttpReply::body));
};

}  // namespace vestral::desktop
