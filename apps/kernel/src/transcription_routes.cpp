/*
 * Turns a request's path and method into a media upload, a progress read or a job control. Uploads
 * pass through media_upload, which reads the multipart form and hands it to the endpoint's check.
 * Progress and control paths are split by job_target, then answered from the job table for the
 * calling device. The two public predicates reuse the same path tests as the routing, so a path
 * changed in one place changes in both. route_media gives nothing for a path it does not handle,
 * Voice ID uploads included.
 */
#include "transcription_routes.h"

#include <algorithm>

#include "json/writer.h"
#include "media_forms.h"
#include "precise_timeline.h"
#include "router.h"
#include "transcription_jobs.h"
#include "transcription_request.h"

namespace vestral::kernel {
namespace {

constexpr std::string_view kTranscriptions = "/v1/audio/transcriptions";
constexpr std::string_view kPreciseTimeline = "/v1/audio/precise-timeline";
constexpr std::string_view kNewPerson = "/v1/voice-id/persons/from-audio";
constexpr std::string_view kPersonsPrefix = "/v1/voice-id/persons/";
constexpr std::string_view kSamplesSuffix = "/samples/from-audio";
constexpr std::string_view kAttemptHeader = "x-vestral-request-attempt";

// The whole text must match, so upper-case digits or a dashed form fail; only text that passed is
// echoed into a reply header.
bool is_attempt_id(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The person id of a sample upload path, or none.
std::optional<std::string_view> sample_upload_person(std::string_view path) {
    if (!path.starts_with(kPersonsPrefix) || !path.ends_with(kSamplesSuffix)) return std::nullopt;
    path.remove_prefix(kPersonsPrefix.size());
    path.remove_suffix(kSamplesSuffix.size());
    // An id is a single path segment: "/v1/voice-id/persons/p1/samples/from-audio" gives p1, while
    // "p1/x" in its place gives none.
    if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
    return path;
}

// Uploads that need a model family this kernel does not have.
KernelResponse no_engine_refusal(const KernelState& state) {
    auto pack = state.model->current();
    if (!pack) return no_model_refusal();
    return error_response(503, "No recognition engine is available for the model pack " + pack_label(*pack) +
                                   ": this kernel has no model family that can run it yet.");
}

// Reads the upload's form, then hands it to `check`, which answers or leaves it to the refusal
// of uploads without an engine. The attempt identity, when well-formed, is echoed on every reply.
template <class Form>
KernelResponse media_upload(const KernelState& state, const KernelRequest& request,
                            std::expected<Form, std::string> (*read_form)(const std::vector<FormPart>&),
                            std::optional<KernelResponse> (*check)(const KernelState&, const KernelRequest&, const Form&)) {
    // Checked before the body is parsed, and returned outside the lambda below, so a malformed
    // identity is refused without being echoed.
    auto attempt = request_header(request, kAttemptHeader);
    if (attempt && !is_attempt_id(*attempt)) {
        return error_response(400, "the x-vestral-request-attempt header must be 32 lower-case hexadecimal digits");
    }
    // The lambda gathers every early return into one answer, so that the header is added to
    // refusals and results alike. A return placed outside it would lose the echo.
    auto answer = [&]() -> KernelResponse {
        auto content_type = request_header(request, "content-type");
        auto boundary = multipart_boundary(content_type.value_or(""));
        if (!boundary) return error_response(400, boundary.error());
        auto parts = read_multipart_form(request.body_bytes(), *boundary);
        if (!parts) return error_response(400, parts.error());
        auto form = read_form(*parts);
        if (!form) return error_response(400, form.error());
        if (auto refused = check(state, request, *form)) return std::move(*refused);
        return no_engine_refusal(state);
    }();
    if (attempt) answer.headers.emplace_back(std::string(kAttemptHeader), std::string(*attempt));
    return answer;
}

// Gives a response for every form, so media_upload does not go on to no_engine_refusal for a
// transcription.
std::optional<KernelResponse> check_transcription(const KernelState& state, const KernelRequest& request,
                                                  const TranscriptionForm& form) {
    return transcribe(state, form, request.paired_device);
}

// The request is taken only to fit the pointer media_upload calls; unlike a transcription, a
// timeline is not given the paired device.
std::optional<KernelResponse> check_timeline(const KernelState& state, const KernelRequest&, const PreciseTimelineForm& form) {
    return precise_timeline(state, form);
}

// Progress and control alike: an id that is not (or no longer) running, or is another paired
// device's, is unknown.
KernelResponse not_running(const std::string& id) { return error_response(404, "no transcription " + id + " is running"); }

KernelResponse job_control(const std::string& id, std::string_view action, const std::optional<std::string>& device) {
    // Cancel is what remains after pause and resume, which holds because job_target admits four
    // actions and progress is diverted before this call. An action added there without a branch
    // here would cancel the job.
    JobState requested = action == "pause" ? JobState::Paused : action == "resume" ? JobState::Running : JobState::Canceled;
    auto state = transcription_jobs().control(id, requested, device);
    if (!state) return not_running(id);
    json::Writer w;
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("state");
    // The state the job table returned, which is not assumed to be the requested one.
    w.string(job_state_name(*state));
    w.end_object();
    return json_response(200, w.take());
}

// A path under /v1/audio/transcriptions/: {id}/{progress|pause|resume|cancel}, or /progress
// (of the latest job the caller reaches) with no id.
struct JobTarget {
    // Both members view the path given to job_target, so that path must outlive the target.
    std::optional<std::string_view> id;
    std::string_view action;
};

std::optional<JobTarget> job_target(std::string_view path) {
    // The size test keeps the index in range and asks for at least one character after the slash;
    // the slash test turns away a longer name such as "/v1/audio/transcriptionsx/progress".
    if (!path.starts_with(kTranscriptions) || path.size() <= kTranscriptions.size() + 1 || path[kTranscriptions.size()] != '/') {
        return std::nullopt;
    }
    path.remove_prefix(kTranscriptions.size() + 1);
    // Tested before the slash is looked for, since this form has none and would be turned away
    // below.
    if (path == "progress") return JobTarget{std::nullopt, path};
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // Split at the first slash: "abc/pause/x" gives the action "pause/x", which the list below
    // rejects. An empty id passes here and is left to is_valid_transcription_id.
    JobTarget target{path.substr(0, slash), path.substr(slash + 1)};
    if (target.action != "progress" && target.action != "pause" && target.action != "resume" && target.action != "cancel") {
        return std::nullopt;
    }
    return target;
}

// The method each job action is asked with.
std::string_view job_method(const JobTarget& target) { return target.action == "progress" ? "GET" : "POST"; }

std::optional<KernelResponse> transcription_job_route(const KernelRequest& request) {
    auto target = job_target(request.path);
    if (!target) return std::nullopt;
    if (request.method != job_method(*target)) return method_not_allowed(request);
    if (!target->id) {
        // Having no job to report is still a 200 here, whereas a named id that is not found gives
        // 404.
        auto latest = transcription_jobs().latest(request.paired_device);
        return json_response(200, progress_json(latest ? std::optional(latest->second) : std::nullopt));
    }
    std::string id(*target->id);
    // Tested before the job table is asked, so a malformed id gives 400 rather than 404.
    if (!is_valid_transcription_id(id)) return error_response(400, "the transcription id has an invalid shape");
    if (target->action != "progress") return job_control(id, target->action, request.paired_device);
    auto progress = transcription_jobs().progress(id, request.paired_device);
    if (!progress) return not_running(id);
    return json_response(200, progress_json(progress));
}

}  // namespace

bool is_media_upload_target(std::string_view target) {
    // Takes the raw target, so the query is cut first; without a '?', find gives npos and substr
    // keeps the whole text.
    std::string_view path = target.substr(0, target.find('?'));
    return path == kTranscriptions || path == kPreciseTimeline || path == kNewPerson ||
           sample_upload_person(path).has_value();
}

// Agrees with transcription_job_route on path and method but does not check the id's shape: a POST
// to a progress path is false here and a refused method there.
bool is_transcription_control(std::string_view method, std::string_view path) {
    auto target = job_target(path);
    return target && method == job_method(*target);
}

std::optional<KernelResponse> route_media(const KernelState& state, const KernelRequest& request) {
    const std::string& path = request.path;
    if (path == kTranscriptions || path == kPreciseTimeline) {
        if (request.method != "POST") return method_not_allowed(request);
        if (path == kTranscriptions) return media_upload<TranscriptionForm>(state, request, read_transcription_form, check_transcription);
        return media_upload<PreciseTimelineForm>(state, request, read_precise_timeline_form, check_timeline);
    }
    return transcription_job_route(request);
}

}  // namespace vestral::kernel
