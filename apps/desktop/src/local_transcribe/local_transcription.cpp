/*
 * Turns a granted media file and its options into a multipart upload and maps the reply to a
 * record. transcribe_file_local first gathers what can fail early (endpoint, URL, attempt
 * identity, opened file), then writes a log line, fills a MediaUpload and hands it to
 * upload_granted_media. The attempt identity made for the call goes out as a header, and its echo
 * is checked through a callback on the reply's head. The supervisor overload only wraps the
 * supervisor as a MediaKernel and forwards.
 */
#include "local_transcribe/local_transcription.h"

#include <charconv>

#include "desktop_log/desktop_log.h"
#include "desktop_log/request_context.h"
#include "local_transcribe/daemon_request_url.h"

namespace vestral::local_transcribe {
namespace {

constexpr std::string_view kAttemptHeader = "x-vestral-request-attempt";

// The text after the last '.', none for ".name", ".." and names without one.
std::optional<std::string> display_name_extension(const std::string& name) {
    // Without this test ".." would give an empty extension, as its last dot is not at index 0.
    // "talk.final.mp3" gives "mp3"; "talk." gives an empty text, not none.
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

// to_chars ignores the locale, so the decimal sign stays a point: 1.5 gives "1.5" and 2.0 gives
// "2". The buffer has room for the longest fixed form of a finite float, whose digits reach about
// 45 places after the point.
std::string format_hotword_boost(float boost) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, boost, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// An option that is not set leaves its field out instead of sending an empty one.
// `execution_target` must already be resolved by the caller; options.execution_target is not read
// here.
std::vector<std::pair<std::string, std::string>> transcription_form_fields(
    const desktop::LocalTranscribeFileOptions& options, const std::optional<std::string>& execution_target) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("model", options.model);
    fields.emplace_back("response_format", options.response_format);
    if (options.inference_threads) fields.emplace_back("inference_threads", std::to_string(*options.inference_threads));
    if (execution_target) fields.emplace_back("execution_target", *execution_target);
    if (auto language = language_hint(options.language)) fields.emplace_back("language", *language);
    // An explicit false is sent as "false", which keeps it distinct from an option that is not
    // set.
    if (options.diarize) fields.emplace_back("diarize", *options.diarize ? "true" : "false");
    if (options.timestamp_granularities) {
        // The field name repeats once per value, in the given order; an empty list adds no field.
        for (const auto& granularity : *options.timestamp_granularities) {
            fields.emplace_back("timestamp_granularities[]", granularity);
        }
    }
    if (auto precision = trimmed_non_blank(options.timeline_precision)) fields.emplace_back("timeline_precision", *precision);
    if (options.phrase_bias) {
        // Phrases repeat the field in the same way. The boost does not depend on them: it is sent
        // even when the phrase list is empty.
        for (const auto& phrase : options.phrase_bias->phrases) fields.emplace_back("hotword", phrase);
        if (options.phrase_bias->boost) fields.emplace_back("hotword_boost", format_hotword_boost(*options.phrase_bias->boost));
    }
    if (auto id = trimmed_non_blank(options.transcription_id)) fields.emplace_back("transcription_id", *id);
    return fields;
}

// A missing echo is a success without a value; an unreadable echo and an echo of another attempt
// are two separate errors.
std::expected<std::optional<std::string>, std::string> verify_attempt_identity(const HeaderList& headers,
                                                                               const RequestAttemptId& sent) {
    auto echoed = find_header(headers, kAttemptHeader);
    if (!echoed) return std::optional<std::string>();
    // The character test runs first, so the parser sees only visible ASCII.
    auto parsed = is_visible_ascii(*echoed) ? parse_request_attempt_id(*echoed) : std::nullopt;
    if (!parsed) return std::unexpected("Vestral daemon returned an invalid attempt identity.");
    if (*parsed != sent) return std::unexpected("Vestral daemon replied with a different attempt identity.");
    return format_request_attempt_id(*parsed);
}

std::expected<LocalTranscriptionReply, std::string> transcribe_file_local(
    const MediaKernel& kernel, media_grants::MediaGrantRegistry& grants,
    engine_activity::EngineActivityRegistry& activity, const desktop::LocalTranscribeFileOptions& options) {
    // The lease is the first local and so the last one destroyed: it is held across the whole
    // upload and the early error returns.
    auto lease = engine_activity::begin_engine_activity(activity);
    auto endpoint = kernel.endpoint();
    if (!endpoint) return std::unexpected(endpoint.error());
    auto url = managed_daemon_request_url(endpoint->url, "/v1/audio/transcriptions");
    if (!url) return std::unexpected(url.error());
    auto attempt = new_request_attempt_id();
    if (!attempt) return std::unexpected(attempt.error());
    // The grant is looked up only once the steps that need no file have succeeded.
    auto media = open_granted_media(grants, options.grant_id);
    if (!media) return std::unexpected(media.error());

    auto target = effective_execution_target(options.execution_target, kernel.cpu_forced());
    auto extension = display_name_extension(media->grant->display_name);
    // "auto" stands for an absent target in the log line only; the form leaves the field out. The
    // line is written before the upload, so it is there even if the upload fails.
    desktop_log::append_desktop_log_line(
        desktop_log::format_request_context_line("transcribe", options.model, target.value_or("auto"),
                                                 media->grant->size, extension),
        false);

    MediaUpload upload;
    upload.url = std::move(*url);
    upload.headers = {{"Accept", "application/json, text/plain"},
                      {std::string(kAttemptHeader), format_request_attempt_id(*attempt)}};
    // This moves the open file out of `media`, so media->file must not be used afterwards. `media`
    // still holds the grant until the function returns.
    attach_granted_file(upload, "file", *media);
    upload.fields = transcription_form_fields(options, target);

    std::optional<std::string> attempt_id;
    auto reply = upload_granted_media(
        kernel, *endpoint, std::move(upload),
        {"Could not build the transcription upload: ", "Could not initialize the Vestral upload client: "},
        [&](const UploadReplyHead& head) -> std::expected<void, std::string> {
            auto verified = verify_attempt_identity(head.headers, *attempt);
            if (!verified) return std::unexpected(verified.error());
            attempt_id = std::move(*verified);
            return {};
        });
    if (!reply) return std::unexpected(reply.error());
    const HeaderList& headers = reply->head.headers;
    // The status is passed on as it is, so a 404 or 500 that was read in full is still a success
    // here. Only the body is moved out of the reply, which keeps `headers` valid for the fields
    // after it.
    return LocalTranscriptionReply{reply->head.status,
                                   visible_header(headers, "content-type").value_or(""),
                                   std::move(reply->body),
                                   visible_header(headers, "x-vestral-history-id"),
                                   visible_header(headers, "etag"),
                                   std::move(attempt_id)};
}

std::expected<LocalTranscriptionReply, std::string> transcribe_file_local(
    sidecar::DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants,
    engine_activity::EngineActivityRegistry& activity, const desktop::LocalTranscribeFileOptions& options) {
    return transcribe_file_local(supervised_media_kernel(supervisor), grants, activity, options);
}

}  // namespace vestral::local_transcribe
