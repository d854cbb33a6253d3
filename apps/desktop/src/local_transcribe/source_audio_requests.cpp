/*
 * Turns a granted recording and its options into one multipart upload to the kernel and passes the
 * reply back. Both request functions take the same path: ask the kernel for its endpoint, build
 * the address, open the grant, attach the file, add the text fields and send. The first failing
 * step ends the call with its error text, so a grant is not opened when the endpoint or address is
 * already bad. An HTTP error status is not a failure here: it comes back in the reply for the
 * caller to judge. The timeline request also holds an engine activity lease while it runs.
 */
#include "local_transcribe/source_audio_requests.h"

#include <algorithm>
#include <cctype>

#include "common/unicode_trim.h"
#include "json/writer.h"
#include "local_transcribe/daemon_request_url.h"

namespace vestral::local_transcribe {
namespace {

// Lets every status through, so the body of an error reply is still read and returned instead of
// the exchange ending at the headers.
std::expected<void, std::string> accept_any_head(const UploadReplyHead&) { return {}; }

bool non_blank(const std::optional<std::string>& text) { return trimmed_non_blank(text).has_value(); }

}  // namespace

// Intervals keep the caller's order, and an empty list is written as [].
std::string encode_voice_id_intervals(const std::vector<desktop::SourceAudioInterval>& intervals) {
    json::Writer w;
    w.begin_array();
    for (const auto& interval : intervals) {
        w.begin_object();
        w.key("start");
        w.f64(interval.start);
        w.key("end");
        w.f64(interval.end);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// The id is later joined into the request path without escaping, so the digits-only rule also
// keeps '/', '?' and '%' from changing which address is reached.
bool validate_voice_id_person_id(std::string_view id) {
    constexpr std::string_view kPrefix = "person_";
    // The bare prefix, 7 characters long, is refused here; all_of would accept it, since it is
    // true for an empty range.
    if (id.size() <= kPrefix.size() || !id.starts_with(kPrefix)) return false;
    // The unsigned char parameter matters: isxdigit is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    return std::all_of(id.begin() + kPrefix.size(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Quotes are stripped before being added, so abc and "abc" both give "abc" and a revision that is
// already quoted is not quoted twice. Text made of quotes alone gives an empty tag, "".
std::optional<std::string> if_match_value(const std::optional<std::string>& revision) {
    auto trimmed = trimmed_non_blank(revision);
    if (!trimmed) return std::nullopt;
    std::string_view tag = *trimmed;
    while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
    return "\"" + std::string(tag) + "\"";
}

std::vector<std::pair<std::string, std::string>> precise_timeline_form_fields(
    const desktop::PreciseTimelineLocalOptions& options, const std::optional<std::string>& execution_target) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("transcript_json", options.transcript_json);
    if (auto language = language_hint(options.language)) fields.emplace_back("language", *language);
    if (execution_target) fields.emplace_back("execution_target", *execution_target);
    // An unset option sends no field at all, which leaves the choice to the kernel; an explicit
    // false is sent as "false".
    if (options.word_timestamps) fields.emplace_back("word_timestamps", *options.word_timestamps ? "true" : "false");
    return fields;
}

std::vector<std::pair<std::string, std::string>> voice_id_form_fields(const desktop::SourceAudioVoiceIdRequest& request) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("intervals", encode_voice_id_intervals(request.intervals));
    fields.emplace_back("sample_label", request.sample_label);
    fields.emplace_back("notice_version", request.consent_notice_version);
    fields.emplace_back("capture_method", "source_audio");
    fields.emplace_back("device_class", request.device_class.value_or("unknown"));
    fields.emplace_back("input_route", request.input_route.value_or("source_audio"));
    // The blank test only decides whether the field is sent; the value goes out as given, with any
    // outer spaces kept.
    if (non_blank(request.display_name)) fields.emplace_back("display_name", *request.display_name);
    if (non_blank(request.color_preference)) fields.emplace_back("color_preference", *request.color_preference);
    if (non_blank(request.environment_hint)) fields.emplace_back("environment_hint", *request.environment_hint);
    return fields;
}

std::expected<LocalTranscriptionReply, std::string> precise_timeline_local(
    const MediaKernel& kernel, media_grants::MediaGrantRegistry& grants,
    engine_activity::EngineActivityRegistry& activity, const desktop::PreciseTimelineLocalOptions& options) {
    // Held in a named local so that it lasts until the function returns, through the whole upload
    // and on every early return. An unnamed temporary would end on this line.
    auto lease = engine_activity::begin_engine_activity(activity);
    auto endpoint = kernel.endpoint();
    if (!endpoint) return std::unexpected(endpoint.error());
    auto url = managed_daemon_request_url(endpoint->url, "/v1/audio/precise-timeline");
    if (!url) return std::unexpected(url.error());
    auto media = open_granted_media(grants, options.grant_id);
    if (!media) return std::unexpected(media.error());

    MediaUpload upload;
    upload.url = std::move(*url);
    upload.headers = {{"Accept", "application/json"}};
    attach_granted_file(upload, "file", *media);
    // The target sent is worked out from the requested one and the kernel's forced-CPU state, so
    // it can differ from what the options ask for.
    upload.fields = precise_timeline_form_fields(options, effective_execution_target(options.execution_target, kernel.cpu_forced()));
    auto reply = upload_granted_media(
        kernel, *endpoint, std::move(upload),
        {"Could not build the precise-timeline upload: ", "Could not initialize the Vestral upload client: "},
        accept_any_head);
    if (!reply) return std::unexpected(reply.error());
    // A missing content type becomes an empty string; the last three members of the reply are left
    // unset for this request.
    return LocalTranscriptionReply{reply->head.status, visible_header(reply->head.headers, "content-type").value_or(""),
                                   std::move(reply->body), std::nullopt, std::nullopt, std::nullopt};
}

// Takes the kernel from the supervisor and runs the overload above, which holds all of the request
// logic.
std::expected<LocalTranscriptionReply, std::string> precise_timeline_local(
    sidecar::DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants,
    engine_activity::EngineActivityRegistry& activity, const desktop::PreciseTimelineLocalOptions& options) {
    return precise_timeline_local(supervised_media_kernel(supervisor), grants, activity, options);
}

std::expected<VoiceIdSourceReply, std::string> voice_id_from_source_audio(
    const MediaKernel& kernel, media_grants::MediaGrantRegistry& grants,
    const desktop::SourceAudioVoiceIdRequest& request) {
    for (const auto& interval : request.intervals) {
        // Written as negated comparisons so that NaN is refused too, since every ordered
        // comparison with NaN is false. 0 to 2.5 passes; 2.5 to 2.5 and -1 to 2 do not. This runs
        // before the kernel or the grant is touched.
        if (!(interval.start >= 0) || !(interval.start < interval.end)) {
            return std::unexpected("Voice ID source audio intervals must be positive, ordered ranges.");
        }
    }
    auto endpoint = kernel.endpoint();
    if (!endpoint) return std::unexpected(endpoint.error());
    std::string path;
    // Route "new" ignores any person id, while "add" needs a valid one because it becomes part of
    // the path. For example, person_3f gives /v1/voice-id/persons/person_3f/samples/from-audio.
    if (request.route == "new") {
        path = "/v1/voice-id/persons/from-audio";
    } else if (request.route == "add") {
        if (!request.person_id) return std::unexpected("A person id is required to add a Voice ID sample.");
        if (!validate_voice_id_person_id(*request.person_id)) {
            return std::unexpected("Voice ID person id has an unexpected shape.");
        }
        path = "/v1/voice-id/persons/" + *request.person_id + "/samples/from-audio";
    } else {
        return std::unexpected("Unsupported Voice ID source audio route.");
    }
    auto url = managed_daemon_request_url(endpoint->url, path);
    if (!url) return std::unexpected(url.error());
    auto media = open_granted_media(grants, request.grant_id);
    if (!media) return std::unexpected(media.error());

    MediaUpload upload;
    upload.url = std::move(*url);
    // The key comes from the caller, so a repeat of the same request must carry the same key to be
    // recognised as a repeat.
    upload.headers = {{"Accept", "application/json"}, {"Idempotency-Key", request.idempotency_key}};
    // With a blank revision the header is left out, which makes the request unconditional.
    if (auto tag = if_match_value(request.revision)) upload.headers.emplace_back("If-Match", *tag);
    attach_granted_file(upload, "source_audio", *media);
    upload.fields = voice_id_form_fields(request);
    auto reply = upload_granted_media(
        kernel, *endpoint, std::move(upload),
        {"Could not build the Voice ID source upload: ", "Could not initialize the Voice ID upload client: "},
        accept_any_head);
    if (!reply) return std::unexpected(reply.error());
    // The etag stays unset when the reply has no usable one.
    return VoiceIdSourceReply{reply->head.status, std::move(reply->body), visible_header(reply->head.headers, "etag")};
}

std::expected<VoiceIdSourceReply, std::string> voice_id_from_source_audio(
    sidecar::DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants,
    const desktop::SourceAudioVoiceIdRequest& request) {
    return voice_id_from_source_audio(supervised_media_kernel(supervisor), grants, request);
}

}  // namespace vestral::local_transcribe
