/*
 * Declares the thin layer between the command table and the remote-compute functions. Commands
 * that can fail return either their result or an error text, so the caller must test the result
 * before using it. Settings and pairing commands yield a RemoteComputeState, while requests to the
 * server yield a RemoteHttpReply. Stores and registries are taken by reference and belong to the
 * caller.
 */
#pragma once
// The remote-compute commands as the command table calls them: the credential store comes from
// the application's facilities, the document lock from the managed store.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "remote_compute/json_calls.h"
#include "remote_compute/remote_realtime.h"
#include "remote_compute/remote_transcription.h"
#include "sidecar/sidecar_host.h"

namespace vestral::remote_compute::commands {

using Host = sidecar::SidecarHost;
using OptString = std::optional<std::string>;

// A parameter list shows what a command can touch: without a Host it has no way to the
// credentials.
std::expected<RemoteComputeState, std::string> state(RemoteComputeStore& store);
std::expected<RemoteComputeState, std::string> set_role(Host& host, RemoteComputeStore& store, RemoteComputeRole role);
std::expected<RemoteComputeState, std::string> set_client_config(Host& host, RemoteComputeStore& store, const std::string& address,
                                                                 std::uint16_t port);
std::expected<RemoteComputeState, std::string> set_server_config(RemoteComputeStore& store, const std::string& listen_address,
                                                                 std::uint16_t port);
std::expected<RemoteComputeState, std::string> disconnect_client(Host& host, RemoteComputeStore& store);
// The one command without an error text: an empty result says only that there is no address to
// give.
std::optional<std::string> lan_ipv4();
// Takes the address and port as arguments, while poll_client_pairing takes neither, so a poll can
// rely only on what the store and the credentials hold.
std::expected<RemoteComputeState, std::string> begin_client_pairing(Host& host, RemoteComputeStore& store, const std::string& address,
                                                                    std::uint16_t port);
std::expected<RemoteComputeState, std::string> poll_client_pairing(Host& host, RemoteComputeStore& store);
std::expected<RemoteHttpReply, std::string> get_models(Host& host, RemoteComputeStore& store);
std::expected<RemoteHttpReply, std::string> control_transcription(Host& host, RemoteComputeStore& store, const std::string& id,
                                                                  const std::string& action);
std::expected<RemoteHttpReply, std::string> json_call(Host& host, RemoteComputeStore& store, const std::string& method,
                                                      const std::string& path, const OptString& body);
std::expected<RemoteHttpReply, std::string> transcribe_file(Host& host, RemoteComputeStore& store, media_grants::MediaGrantRegistry& grants,
                                                            const desktop::RemoteTranscribeFileOptions& options,
                                                            const OptString& expected_fingerprint);
// The only command told which window is asking; `window` is a view, so its text must outlive the
// call.
std::expected<RemoteHttpReply, std::string> precise_timeline(std::string_view window, Host& host, RemoteComputeStore& store,
                                                             media_grants::MediaGrantRegistry& grants,
                                                             const desktop::RemotePreciseTimelineOptions& options);
// Realtime sessions have their own store, separate from the RemoteComputeStore that the other
// commands use.
std::expected<std::uint64_t, std::string> realtime_open(Host& host, RemoteComputeStore& store, RemoteRealtimeStore& realtime);

}  // namespace vestral::remote_compute::commands
