/*
 * Links the media commands to the supervisor, the grant registry and the raw upload. A command
 * opens the granted file, attaches it to a MediaUpload and passes that to upload_granted_media,
 * which asks for the endpoint again before dispatch and compares it with the one the command
 * started from. Failures of the upload are turned into texts according to the stage at which they
 * arose.
 */
#include "local_transcribe/media_kernel.h"

#include "common/unicode_trim.h"

namespace vestral::local_transcribe {

// The two callables keep a reference, so the supervisor must outlive the MediaKernel. They read
// its state anew at each call, while the stall limit is copied once, here.
MediaKernel supervised_media_kernel(sidecar::DaemonSupervisor& supervisor) {
    return MediaKernel{[&supervisor] { return sidecar::managed_daemon_endpoint(supervisor); },
                       [&supervisor] { return supervisor.cpu_forced.load(); }, supervisor.upload_stall_limit,
                       supervisor.uploads_ended};
}

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> language_hint(const std::optional<std::string>& language) {
    auto hint = trimmed_non_blank(language);
    // The comparison is exact and follows the trimming: " auto " is dropped, "Auto" is kept. An
    // empty optional does not equal "auto" and is returned as it is.
    if (hint == "auto") return std::nullopt;
    return hint;
}

// The forced CPU wins over any option. Otherwise the language rule serves here too, since blank
// and "auto" mean no choice for both.
std::optional<std::string> effective_execution_target(const std::optional<std::string>& option, bool cpu_forced) {
    if (cpu_forced) return std::string("cpu");
    return language_hint(option);
}

std::expected<void, std::string> ensure_daemon_endpoint_unchanged(const MediaKernel& kernel,
                                                                  const sidecar::DaemonEndpoint& endpoint) {
    auto now = kernel.endpoint();
    if (!now) return std::unexpected(now.error());
    // All three must match: a restarted daemon may listen on the same URL under another pid or
    // token, and the request was prepared for the earlier one.
    if (now->pid != endpoint.pid || now->url != endpoint.url || now->token != endpoint.token) {
        return std::unexpected("Vestral daemon changed before the media request was dispatched.");
    }
    return {};
}

// An unprintable value counts as absent. Only the first header of the name is looked at, so a bad
// first value is not replaced by a later good one.
std::optional<std::string> visible_header(const HeaderList& headers, std::string_view name) {
    auto value = find_header(headers, name);
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

// The grant is resolved before its file is inspected, and both are returned together so that the
// name and length stay at hand with the open file.
std::expected<OpenedMedia, std::string> open_granted_media(media_grants::MediaGrantRegistry& grants,
                                                           std::string_view grant_id) {
    auto grant = media_grants::resolve_media_grant(grants, grant_id);
    if (!grant) return std::unexpected(grant.error());
    auto file = media_grants::inspect_selected_media(**grant);
    if (!file) return std::unexpected(file.error());
    return OpenedMedia{std::move(*grant), std::move(*file)};
}

void attach_granted_file(MediaUpload& upload, std::string file_field, OpenedMedia& media) {
    upload.file_field = std::move(file_field);
    upload.file_name = media.grant->display_name;
    // The length is the one recorded in the grant, not the file's present one; the upload reads no
    // further than this and fails if the file ends sooner.
    upload.file_size = media.grant->size;
    upload.file = std::move(media.file);
}

std::expected<UploadReply, std::string> upload_granted_media(const MediaKernel& kernel,
                                                             const sidecar::DaemonEndpoint& endpoint,
                                                             MediaUpload upload,
                                                             const UploadTexts& texts, const HeadCheck& check_head) {
    // These two settings come from the kernel and overwrite whatever the caller put into `upload`.
    upload.stall_limit = kernel.upload_stall_limit;
    upload.ended = kernel.uploads_ended;
    auto sent = send_media_upload(
        std::move(upload), [&] { return ensure_daemon_endpoint_unchanged(kernel, endpoint); }, check_head);
    if (sent) return std::move(*sent);
    using Stage = UploadFailure::Stage;
    const std::string& message = sent.error().message;
    switch (sent.error().stage) {
        case Stage::Client:
            return std::unexpected(std::string(texts.client) + message);
        case Stage::FilePart:
            return std::unexpected(std::string(texts.file_part) + message);
        case Stage::Reach:
            return std::unexpected("Could not reach the Vestral daemon: " + message);
        // The message passes unchanged because it comes from one of the two checks, the endpoint's
        // or the head's, and is already worded for the caller.
        case Stage::Refused:
            return std::unexpected(message);
        // Leaves the switch for the return below, which also gives the function a result after the
        // last case.
        case Stage::Read:
            break;
    }
    return std::unexpected("Could not read the Vestral daemon response: " + message);
}

}  // namespace vestral::local_transcribe
