#pragma once
// What the media commands share: the supervised kernel's endpoint and CPU latch, the effective
// execution target, the check that the kernel did not change before dispatch, the upload of a
// granted file, and the reply record handed to the front end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "local_transcribe/media_upload.h"
#include "media_grants/media_grant_registry.h"
#include "sidecar/daemon_supervisor.h"

namespace vestral::local_transcribe {

// The supervisor as the media commands read it.
struct MediaKernel {
    std::function<std::expected<sidecar::DaemonEndpoint, std::string>()> endpoint;
    std::function<bool()> cpu_forced;
    std::chrono::milliseconds upload_stall_limit{30'000};
    std::shared_ptr<const std::atomic<bool>> uploads_ended;  // none: never raised
};
MediaKernel supervised_media_kernel(sidecar::DaemonSupervisor& supervisor);

// "cpu" when forced; else the trimmed option unless it is blank or exactly "auto".
std::optional<std::string> effective_execution_target(const std::optional<std::string>& option, bool cpu_forced);

std::expected<void, std::string> ensure_daemon_endpoint_unchanged(const MediaKernel& kernel,
                                                                  const sidecar::DaemonEndpoint& endpoint);

// The trimmed text, or none when blank.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text);
// As above, and none for exactly "auto" too.
std::optional<std::string> language_hint(const std::optional<std::string>& language);

struct LocalTranscriptionReply {
    uint16_t status = 0;
    std::string content_type;
    std::string body;
    std::optional<std::string> history_id;
    std::optional<std::string> etag;
    std::optional<std::string> attempt_id;

    using T = LocalTranscriptionReply;
    static constexpr auto json_record = json::record(
        "LocalTranscriptionReply", json::strict, json::field("status", &T::status),
        json::field("contentType", &T::content_type), json::field("body", &T::body),
        json::field("historyId", &T::history_id), json::field("etag", &T::etag), json::field("attemptId", &T::attempt_id));
};

// A header's first value when it is visible ASCII.
std::optional<std::string> visible_header(const HeaderList& headers, std::string_view name);

// The command texts that wrap the upload's own failure texts.
struct UploadTexts {
    std::string_view file_part;  // "Could not build the ... upload: "
    std::string_view client;     // "Could not initialize the ... upload client: "
};

// The resolved grant and a newly opened file of it.
struct OpenedMedia {
    media_grants::SharedMediaGrant grant;
    UniqueFd file;
};
std::expected<OpenedMedia, std::string> open_granted_media(media_grants::MediaGrantRegistry& grants,
                                                           std::string_view grant_id);
// Moves the opened file into the upload as its file part, under the grant's name and length;
// the grant itself stays held by `media`.
void attach_granted_file(MediaUpload& upload, std::string file_field, OpenedMedia& media);

// Sends `upload` once the kernel is known to be the one it was built for; failures in the
// command's words.
std::expected<UploadReply, std::string> upload_granted_media(const MediaKernel& kernel,
                                                             const sidecar::DaemonEndpoint& endpoint,
                                                             MediaUpload upload,
                                                             const UploadTexts& texts, const HeadCheck& check_head);

}  // namespace vestral::local_transcribe
