#pragma once
// The remote compute state: the document `desktop_remote_compute.json` and the result of the
// remote-compute commands. Every key may be missing and takes its default; null is refused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "records/desktop_enums.h"
#include "records/remote_client_state.h"
#include "records/server_pairing_records.h"

namespace vestral::desktop {

// The server half: where this installation serves paired clients, and who asked or is paired.
struct RemoteServerState {
    std::string listen_address = "127.0.0.1";
    std::uint16_t port = 8080;
    std::vector<PairingRequest> pending_requests;
    std::vector<PairedDevice> paired_devices;

    using T = RemoteServerState;
    static constexpr auto json_record = json::record(
        "RemoteServerState", json::lenient, json::field("listen_address", &T::listen_address, json::defaulted("127.0.0.1")),
        json::field("port", &T::port, json::defaulted(std::uint16_t{8080})),
        json::field("pending_requests", &T::pending_requests, json::defaulted()),
        json::field("paired_devices", &T::paired_devices, json::defaulted()));
};

struct RemoteComputeState {
    RemoteComputeRole role = RemoteComputeRole::Local;
    RemoteClientState client;
    RemoteServerState server;

    using T = RemoteComputeState;
    static constexpr auto json_record = json::record(
        "RemoteComputeState", json::lenient, json::field("role", &T::role, json::defaulted(RemoteComputeRole::Local)),
        json::field("client", &T::client, json::defaulted()), json::field("server", &T::server, json::defaulted()));
};

// The whole document text; errors carry line and column.
json::Result<RemoteComputeState> remote_compute_state_from_bytes(std::string_view text);

}  // namespace vestral::desktop
