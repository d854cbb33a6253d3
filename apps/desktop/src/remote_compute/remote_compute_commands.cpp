/*
 * Each command unpacks what its task needs from the application's facilities and passes it to one
 * function of the remote-compute or sidecar code, whose result it returns unchanged. Nothing is
 * checked, retried or stored here, so a rule about addresses, roles or requests belongs in the
 * function called. The commands share no state of their own; whatever lasts between two calls
 * lives in the stores passed in by reference.
 */
#include "remote_compute/remote_compute_commands.h"

#include "sidecar/server_mode.h"

namespace vestral::remote_compute::commands {

// Takes no Host because the read is given only the store, not the credentials.
std::expected<RemoteComputeState, std::string> state(RemoteComputeStore& store) { return read_remote_compute_state(store); }

std::expected<RemoteComputeState, std::string> set_role(Host& host, RemoteComputeStore& store, RemoteComputeRole role) {
    return remote_compute_set_role(store, host.credentials, role);
}

std::expected<RemoteComputeState, std::string> set_client_config(Host& host, RemoteComputeStore& store, const std::string& address,
                                                                 std::uint16_t port) {
    return remote_compute_set_client_config(store, host.credentials, address, port);
}

// Unlike set_client_config, this passes no credential store, so the server's settings are changed
// through the document store alone.
std::expected<RemoteComputeState, std::string> set_server_config(RemoteComputeStore& store, const std::string& listen_address,
                                                                 std::uint16_t port) {
    return remote_compute_set_server_config(store, listen_address, port);
}

std::expected<RemoteComputeState, std::string> disconnect_client(Host& host, RemoteComputeStore& store) {
    return remote_compute_disconnect_client(store, host.credentials);
}

// Needs neither store nor credentials; an empty optional is passed through for the caller to
// handle.
std::optional<std::string> lan_ipv4() { return sidecar::primary_lan_ipv4(); }

std::expected<RemoteComputeState, std::string> begin_client_pairing(Host& host, RemoteComputeStore& store, const std::string& address,
                                                                    std::uint16_t port) {
    return remote_compute_begin_client_pairing(store, host.credentials, address, port);
}

std::expected<RemoteComputeState, std::string> poll_client_pairing(Host& host, RemoteComputeStore& store) {
    return remote_compute_poll_client_pairing(store, host.credentials);
}

std::expected<RemoteHttpReply, std::string> get_models(Host& host, RemoteComputeStore& store) {
    return remote_compute_get_models(store, host.credentials);
}

// `id` and `action` go on as they came, so this layer does not limit which actions are accepted.
std::expected<RemoteHttpReply, std::string> control_transcription(Host& host, RemoteComputeStore& store, const std::string& id,
                                                                  const std::string& action) {
    return remote_compute_control_transcription(store, host.credentials, id, action);
}

// An absent body stays distinct from an empty one, since the optional is forwarded as it is.
std::expected<RemoteHttpReply, std::string> json_call(Host& host, RemoteComputeStore& store, const std::string& method,
                                                      const std::string& path, const OptString& body) {
    return remote_compute_json(store, host.credentials, method, path, body);
}

// The grant registry is passed on by reference, so the call works on the application's own grants
// and not on a copy. An absent `expected_fingerprint` is forwarded as absent, not replaced by a
// pin from here.
std::expected<RemoteHttpReply, std::string> transcribe_file(Host& host, RemoteComputeStore& store, media_grants::MediaGrantRegistry& grants,
                                                            const desktop::RemoteTranscribeFileOptions& options,
                                                            const OptString& expected_fingerprint) {
    return remote_compute_transcribe_file(store, host.credentials, grants, options, expected_fingerprint);
}

std::expected<RemoteHttpReply, std::string> precise_timeline(std::string_view window, Host& host, RemoteComputeStore& store,
                                                             media_grants::MediaGrantRegistry& grants,
                                                             const desktop::RemotePreciseTimelineOptions& options) {
    return remote_compute_precise_timeline(window, store, host.credentials, grants, options);
}
// The one command that also hands over host.emit, beside the store that keeps realtime state. On
// success the caller gets a number, not a reply.
std::expected<std::uint64_t, std::string> realtime_open(Host& host, RemoteComputeStore& store, RemoteRealtimeStore& realtime) {
    return remote_compute_realtime_open(store, host.credentials, realtime, host.emit);
}

}  // namespace vestral::remote_compute::commands
