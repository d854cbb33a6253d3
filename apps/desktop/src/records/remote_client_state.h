/*
 * One record serves as both stored document and command result, so a change to a key affects saved
 * files and the front end together. Each field has a default, so an empty object decodes to the
 * same state as a default-constructed one, and files written before a key existed still load.
 */
#pragma once
// The client half of the remote compute state, stored in `desktop_remote_compute.json` and
// returned by the remote-compute commands. Every key may be missing and takes the default.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"
#include "records/desktop_enums.h"

namespace vestral::desktop {

struct RemoteClientState {
    std::string host;
    std::uint16_t port = 8080;
    RemoteClientStatus status = RemoteClientStatus::Idle;
    std::optional<std::string> safety_code;
    std::optional<std::string> request_id;
    std::optional<std::string> server_fingerprint;
    std::optional<std::string> device_id;
    // Holds the locator of a keychain entry, not the credential itself.
    std::optional<std::string> credential_ref;  // keychain://{service}/{id}
    std::optional<std::string> paired_at;
    std::optional<std::string> message;
    bool operator==(const RemoteClientState&) const = default;

    using T = RemoteClientState;
    // Defaults such as port 8080 are given twice: the member initialiser serves objects built in
    // code, the table serves documents without the key. Change both together, or the two starting
    // states drift apart.
    static constexpr auto json_record = json::record(
        "RemoteClientState", json::lenient, json::field("host", &T::host, json::defaulted()),
        json::field("port", &T::port, json::defaulted(std::uint16_t{8080})),
        json::field("status", &T::status, json::defaulted(RemoteClientStatus::Idle)),
        json::field("safety_code", &T::safety_code, json::defaulted()), json::field("request_id", &T::request_id, json::defaulted()),
        json::field("server_fingerprint", &T::server_fingerprint, json::defaulted()),
        json::field("device_id", &T::device_id, json::defaulted()), json::field("credential_ref", &T::credential_ref, json::defaulted()),
        json::field("paired_at", &T::paired_at, json::defaulted()), json::field("message", &T::message, json::defaulted()));
};

}  // namespace vestral::desktop
