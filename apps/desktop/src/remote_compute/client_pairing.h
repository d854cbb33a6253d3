#pragma once
// The client's pairing with a remote server (trust on first use, confirmed by a safety code the
// user compares), its bearer token in the system credential store, and the connected-client
// preamble of every later remote request.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "remote_compute/pinned_exchange.h"
#include "remote_compute/state_document.h"

namespace vestral::remote_compute {

inline constexpr std::string_view kCredentialService = "dev.vestral.desktop.remote-compute";
// The kernel puts it in front of every token it issues.
inline constexpr std::string_view kTokenPrefix = "vstr_";

std::string derive_pairing_safety_code(std::string_view fingerprint);
std::expected<std::string, std::string> validate_pairing_request_id(std::string_view text);
std::string pairing_device_name();
std::string remote_credential_account(std::string_view fingerprint, std::string_view device_id);

// The credential store is null when the session has none.
std::expected<std::string, std::string> save_remote_credential(platform::CredentialStore* store, std::string_view fingerprint,
                                                               std::string_view device_id, const std::string& token);
std::expected<std::string, std::string> read_remote_credential(platform::CredentialStore* store, std::string_view fingerprint,
                                                               std::string_view device_id);
// Deletes the token of a client record that no longer stands; a record without one is left.
void forget_replaced_credential(platform::CredentialStore* store, const RemoteClientState& replaced, const RemoteClientState& now);

std::expected<RemoteClientState, std::string> require_connected_remote_client(RemoteComputeStore& store);
std::expected<void, std::string> require_same_paired_server(std::string_view a, std::string_view b);

// What a remote request needs: where, the pin and the token.
struct ConnectedServer {
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string token;
};
std::expected<ConnectedServer, std::string> connected_server(RemoteComputeStore& store, platform::CredentialStore* credentials);

// Commands.
std::expected<RemoteComputeState, std::string> remote_compute_begin_client_pairing(RemoteComputeStore& store,
                                                                                   platform::CredentialStore* credentials,
                                                                                   const std::string& host, std::uint16_t port);
std::expected<RemoteComputeState, std::string> remote_compute_poll_client_pairing(RemoteComputeStore& store,
                                                                                  platform::CredentialStore* credentials);
std::expected<RemoteComputeState, std::string> remote_compute_disconnect_client(RemoteComputeStore& store,
                                                                                platform::CredentialStore* credentials);
std::expected<RemoteComputeState, std::string> remote_compute_set_role(RemoteComputeStore& store, platform::CredentialStore* credentials,
                                                                       RemoteComputeRole role);
std::expected<RemoteComputeState, std::string> remote_compute_set_client_config(RemoteComputeStore& store,
                                                                                platform::CredentialStore* credentials,
                                                                                const std::string& host, std::uint16_t port);

}  // namespace vestral::remote_compute
