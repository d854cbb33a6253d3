#pragma once
// The paired server's model list, the controls of a running remote transcription and a small
// allow-listed JSON call, each one pinned exchange with the paired token; the status is data.
#include <expected>
#include <optional>
#include <string>

#include "remote_compute/client_pairing.h"

namespace vestral::remote_compute {

// The bearer headers and the texts and time-outs of the JSON calls, filled for the connected server.
RemoteHttpRequest connected_json_request(const ConnectedServer& server, std::string method, std::string path);

std::expected<RemoteHttpReply, std::string> remote_compute_get_models(RemoteComputeStore& store, platform::CredentialStore* credentials);
std::expected<RemoteHttpReply, std::string> remote_compute_control_transcription(RemoteComputeStore& store,
                                                                                 platform::CredentialStore* credentials,
                                                                                 const std::string& transcription_id,
                                                                                 const std::string& action);
std::expected<RemoteHttpReply, std::string> remote_compute_json(RemoteComputeStore& store, platform::CredentialStore* credentials,
                                                                const std::string& method, const std::string& path,
                                                                const std::optional<std::string>& body);

}  // namespace vestral::remote_compute
