#pragma once
// A granted media file transcribed (or its transcript refined) on the paired server: one
// multipart POST whose file part is streamed from the reopened grant, answer passed back as data.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "media_grants/media_grant_registry.h"
#include "records/file_transcription_options.h"
#include "records/remote_history_requests.h"
#include "remote_compute/client_pairing.h"
#include "remote_compute/running_requests.h"

namespace vestral::remote_compute {

inline constexpr std::size_t kMaxTimelineTranscriptBytes = 16ull << 20;

struct RemoteMultipartUpload {
    std::string boundary;
    std::string content_type;
    std::string prefix;  // the file part's header
    UniqueFd file;
    std::uint64_t file_length = 0;
    std::string suffix;  // the end of the file part, the text fields and the closing delimiter
};

// A random 128-bit boundary, so no file or field can be made to contain it by guessing.
std::expected<RemoteMultipartUpload, std::string> build_remote_multipart_upload(const media_grants::MediaGrant& grant);
// Refuses a name or value that contains the boundary.
std::expected<void, std::string> append_multipart_text_field(RemoteMultipartUpload& upload, std::string_view name, std::string_view value);
std::expected<RemoteMultipartUpload, std::string> build_remote_transcription_form(const desktop::RemoteTranscribeFileOptions& options,
                                                                                  const media_grants::MediaGrant& grant);
std::expected<RemoteMultipartUpload, std::string> build_remote_precise_timeline_body(
    const desktop::RemotePreciseTimelineOptions& options, const media_grants::MediaGrant& grant);

// Cut off, or refused, once `running` is closed.
std::expected<RemoteHttpResponse, std::string> upload_remote_media_request(const ConnectedServer& server, const std::string& path,
                                                                           const std::string& accept, RemoteMultipartUpload upload,
                                                                           const RunningRequests& running);

std::expected<RemoteHttpReply, std::string> remote_compute_transcribe_file(RemoteComputeStore& store, platform::CredentialStore* credentials,
                                                                           media_grants::MediaGrantRegistry& grants,
                                                                           const desktop::RemoteTranscribeFileOptions& options,
                                                                           const std::optional<std::string>& expected_fingerprint);
std::expected<RemoteHttpReply, std::string> remote_compute_precise_timeline(std::string_view window, RemoteComputeStore& store,
                                                                            platform::CredentialStore* credentials,
                                                                            media_grants::MediaGrantRegistry& grants,
                                                                            const desktop::RemotePreciseTimelineOptions& options);

}  // namespace vestral::remote_compute
