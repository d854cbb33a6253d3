// The Voice ID library: /v1/voice-id/persons (list, enrol from a recorded WAV), persons/{id}
// (rename or recolour, delete), persons/{id}/samples (add a recorded sample), the enrolments from
// any media file (persons/from-audio, persons/{id}/samples/from-audio) and samples/{id} (rename,
// delete). Writes name the revision they were made under (If-Match) and enrolments carry an
// Idempotency-Key; every person reply carries its revision as the ETag.
#include <algorithm>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "kernel_limits.h"
#include "media_decode.h"
#include "media_forms.h"
#include "router.h"
#include "voice_id_enrolment.h"
#include "voice_id/store.h"

namespace vestral::kernel {
namespace {

// Answers requests under two path prefixes: route_voice_id picks a handler by path and method, and
// gives nullopt for a path under neither. The list and the edits are answered on the spot through
// a VoiceIdStore built for that request. An enrolment takes two stages: enrol checks the request,
// opens a media upload and claims the key, then returns a deferred job in which run_enrolment
// looks for an earlier result, reads the audio, finds the speech, signs it and writes to the
// store. CheckedEnrolment carries what the first stage found into the second.
constexpr std::string_view kPersons = "/v1/voice-id/persons";
constexpr std::string_view kSamples = "/v1/voice-id/samples/";
constexpr std::string_view kFromAudio = "from-audio";
// The refusal text in check_enrolment spells this number out, so the two change together.
constexpr std::size_t kMaxIdempotencyKey = 256;

using voice_id::PersonRecord;
using voice_id::StoreError;
using voice_id::VoiceIdStore;

KernelResponse refused(const StoreError& e) { return error_response(e.status(), e.text); }

// The space whose signatures the library compares now: the preferred installed embedder's.
std::optional<std::string> active_space(const std::vector<InstalledSpeakerPack>& installed) {
    if (installed.empty()) return std::nullopt;
    return installed.front().id;
}

// Dereferences state.home, so each caller has to have tested it first.
std::vector<InstalledSpeakerPack> embedders_of(const KernelState& state) {
    return installed_embedders(*state.home, preferred_voice_id_embedder(state.home));
}

// The quotes are part of the ETag value, as HTTP requires of an entity tag: revision 7 is sent as
// "7", quotes included.
KernelResponse person_reply(unsigned status, const PersonRecord& person, const std::optional<std::string>& space, bool replay = false) {
    json::Writer w;
    voice_id::write_person_view(w, person, space);
    KernelResponse reply = json_response(status, w.take());
    reply.headers.emplace_back("ETag", fmt::format("\"{}\"", person.revision));
    if (replay) reply.headers.emplace_back("Idempotent-Replay", "true");
    return reply;
}

// The edits' form of the reply: a store error keeps the status it came with, and success is a 200
// showing the person as written, against the embedders installed at this moment.
KernelResponse person_reply(const KernelState& state, const voice_id::StoreResult<PersonRecord>& written) {
    if (!written) return refused(written.error());
    return person_reply(200, *written, active_space(embedders_of(state)));
}

KernelResponse list_persons(const KernelState& state) {
    auto list = VoiceIdStore(*state.home).list();
    if (!list) return refused(list.error());
    // Looked up once, so that every person in the reply is shown against the same space.
    const auto space = active_space(embedders_of(state));
    json::Writer w;
    w.begin_object();
    w.key("data");
    w.begin_array();
    for (const PersonRecord& p : list->persons) voice_id::write_person_view(w, p, space);
    w.end_array();
    w.key("revision");
    // Sent as a string, so a client that holds numbers as doubles, exact only up to 2^53, loses no
    // digits.
    w.string(std::to_string(list->revision));
    w.end_object();
    return json_response(200, w.take());
}

// ---- enrolment ----

struct Enrolment {
    std::optional<std::string> person_id;  // none: a new person
    bool recorded_wav = false;             // the library's WAV form, else any media with intervals
};

struct CheckedEnrolment {
    VoiceIdSampleForm form;
    std::string display_name;                   // a new person's, trimmed
    std::optional<std::string> color;
    std::optional<std::uint64_t> if_match;
    voice_id::Idempotency idempotency;  // its fingerprint taken by the job: it reads the whole upload
    std::optional<MediaDecoder> source;  // of a file's upload, opened before the request queued
    std::optional<voice_id::KeyClaim> claim;  // its key's, taken before the request queued
};

// Passes 0x21 to 0x7e, so a space, a control character, DEL and any byte of a multi-byte UTF-8
// character fail. Empty text passes, which is why the caller tests for that separately.
bool visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// Looks at the request alone, not at the store or the kernel's state, and the first failed check
// decides the reply. The result is still incomplete: enrol adds the source and the claim, and
// run_enrolment the fingerprint.
std::expected<CheckedEnrolment, KernelResponse> check_enrolment(const KernelRequest& request, const Enrolment& e) {
    auto key = request_header(request, "idempotency-key");
    if (!key || key->empty() || key->size() > kMaxIdempotencyKey || !visible_ascii(*key)) {
        return std::unexpected(error_response(400, "the Idempotency-Key header is required (1 to 256 visible ASCII characters)"));
    }
    auto boundary = multipart_boundary(request_header(request, "content-type").value_or(""));
    if (!boundary) return std::unexpected(error_response(400, boundary.error()));
    auto parts = read_multipart_form(request.body_bytes(), *boundary);
    if (!parts) return std::unexpected(error_response(400, parts.error()));
    // Both readers give the same form type, so the checks below and the job serve either upload.
    auto form = e.recorded_wav ? read_voice_id_wav_form(*parts) : read_voice_id_sample_form(*parts);
    if (!form) return std::unexpected(error_response(400, form.error()));
    // Filled by position, so the order of CheckedEnrolment's members matters here. The empty
    // braces inside the last group are the fingerprint.
    CheckedEnrolment out{std::move(*form), {}, {}, {}, {std::string(*key), {}, std::string(enrolment_route(e.recorded_wav, e.person_id.has_value()))}};
    if (auto notice = voice_id::consent_notice_refusal(out.form.notice_version)) return std::unexpected(error_response(422, *notice));
    // The name and colour are checked for a new person only; an enrolment for an existing one
    // leaves both members empty. A field the form lacks is checked as empty text, so the checkers
    // decide whether it may be left out.
    if (!e.person_id) {
        auto name = voice_id::checked_display_name(out.form.display_name.value_or(""));
        if (!name) return std::unexpected(error_response(400, name.error()));
        out.display_name = std::move(*name);
        auto color = voice_id::checked_color(out.form.color_preference.value_or(""));
        if (!color) return std::unexpected(error_response(400, color.error()));
        out.color = std::move(*color);
    }
    auto if_match = if_match_revision(request);
    if (!if_match) return std::unexpected(error_response(400, if_match.error()));
    out.if_match = *if_match;
    return out;
}

KernelResponse no_embedder_refusal() {
    return error_response(503, "Voice ID enrollment needs a speaker-embedding pack, and none is installed: install " +
                                   std::string(kEmbedderPacksToInstall));
}

// The upload's 16 kHz mono audio of the stretches to hear: spans into `held`.
struct EnrolmentAudio {
    // Owns the samples that `stretches` points into. Moving the struct keeps the spans valid,
    // because a moved vector hands over its buffer; a copy's spans would still point into the
    // original, and growing an inner vector could leave its span dangling.
    std::vector<std::vector<float>> held;
    std::vector<std::span<const float>> stretches;
};

// A recorded WAV is short and heard whole; of a media file only the asked stretches are kept.
std::expected<EnrolmentAudio, EnrolmentRefusal> enrolment_audio(const Enrolment& e, CheckedEnrolment& c, const ggml_runtime::JobCancelToken& cancel) {
    std::vector<voice_id::Interval> asked;
    for (const VoiceInterval& i : c.form.intervals) asked.push_back({i.start, i.end});
    EnrolmentAudio out;
    if (e.recorded_wav) {
        auto wav = voice_id::read_enrolment_wav(c.form.source_audio.bytes);
        if (!wav) return std::unexpected(EnrolmentRefusal{wav.error().status, wav.error().text});
        // The cast makes this a floating-point division, so part seconds survive: 56,000 samples
        // at 16 kHz are 3.5 seconds.
        auto stretches = voice_id::enrolment_intervals(asked, static_cast<double>(wav->size()) / voice_id::kEnrolmentSampleRate);
        if (!stretches) return std::unexpected(EnrolmentRefusal{422, stretches.error()});
        // Moved into `held` before the spans are cut, so that they point at samples the result
        // owns rather than at a local.
        out.held.push_back(std::move(*wav));
        out.stretches = stretch_audio(out.held.front(), *stretches);
        return out;
    }
    // The source is set by enrol exactly when recorded_wav is false, the same flag that leads
    // here, so the dereference holds.
    auto read = read_enrolment_stretches(*c.source, asked, cancel);
    if (!read) return std::unexpected(std::move(read.error()));
    out.held = std::move(*read);
    for (const auto& stretch : out.held) out.stretches.emplace_back(stretch);
    return out;
}

// Its client gone or the kernel shutting down: a waiting enrolment returns at once, a running one
// stops between its steps (and its networks' graphs abort), and nothing is stored.
KernelResponse run_enrolment(const KernelState& state, const Enrolment& e, CheckedEnrolment& c, const ggml_runtime::JobCancelToken& cancel) {
    const auto canceled = [&] { return ggml_runtime::cancel_requested(cancel); };
    const auto canceled_reply = [] { return error_response(409, std::string(kCanceledEnrolmentText)); };
    // Let go as the run returns, before its reply goes out: a retry on seeing the reply finds the
    // stored result, not the claim.
    const auto claim = std::move(c.claim);
    if (canceled()) return canceled_reply();
    ggml_runtime::JobCancelTokenGuard cancel_guard(cancel);
    // Has to come before both the replay lookup and the write, as each is handed this idempotency
    // record.
    c.idempotency.fingerprint = enrolment_fingerprint(e.recorded_wav, e.person_id, c.form);
    const VoiceIdStore store(*state.home);
    auto earlier = store.replay(c.idempotency);
    if (!earlier) return refused(earlier.error());
    // Read once for the whole run: the signatures and the space shown in the reply come from the
    // same list, even if a pack is installed or removed meanwhile.
    const auto installed = embedders_of(state);
    // Comes before the test for an installed embedder, so a retry still gets its stored result,
    // with the status stored then, after the last pack is gone.
    if (*earlier) return person_reply((*earlier)->status, (*earlier)->person, active_space(installed), true);
    if (installed.empty()) return no_embedder_refusal();
    // Refused before its audio is decoded and embedded, which take long; the write checks again,
    // as the person may go away meanwhile.
    if (auto admitted = store.check_new_sample(e.person_id, c.if_match); !admitted) return refused(admitted.error());
    auto audio = enrolment_audio(e, c, cancel);
    // Cancellation is tested before the step's own error, here and after the later steps. A step
    // cut short by it may come back as a failure, and the client would otherwise be told of that
    // instead of the cancel.
    if (canceled()) return canceled_reply();
    if (!audio) return error_response(audio.error().status, audio.error().text);
    auto detector = state.speech_gates->take(state.services);
    if (!detector) return error_response(500, detector.error());
    auto heard = hear_enrolment_speech(**detector, audio->stretches);
    if (canceled()) return canceled_reply();
    if (!heard) return error_response(heard.error().status, heard.error().text);
    auto previous = execution::capture_and_enter_request_scope(*state.services);
    auto signatures = sign_speech(*state.speaker_models, installed, heard->speech, idle_unload_delay(state.home));
    if (canceled()) return canceled_reply();
    if (!signatures) return error_response(signatures.error().status, signatures.error().text);

    voice_id::NewSample sample{voice_id::non_blank(c.form.sample_label),
                               {c.form.notice_version, c.form.capture_method, c.form.device_class, c.form.input_route, voice_id::non_blank(c.form.environment_hint)},
                               heard->quality,
                               std::move(*signatures)};
    // The last cancel test is behind us, so from here the write's result is what gets reported.
    // The key goes in with the sample, and the store may still answer with an earlier result,
    // which `replay` then marks in the reply.
    auto written = e.person_id ? store.add_sample(*e.person_id, c.if_match, sample, c.idempotency)
                               : store.create_person(c.display_name, c.color, sample, c.idempotency);
    if (!written) return refused(written.error());
    return person_reply(written->status, written->person, active_space(installed), written->replay);
}

// The request is checked before the home and the services, so a malformed one gets its 400 even
// where enrolment is unavailable. The key is claimed last, so a request refused by an earlier
// check never holds it.
KernelResponse enrol(const KernelState& state, const KernelRequest& request, Enrolment e) {
    auto checked = check_enrolment(request, e);
    if (!checked) return std::move(checked.error());
    // Without a home there is no store to find a pack in, nor a library to write to.
    if (!state.home) return no_embedder_refusal();
    if (!state.services) return error_response(503, "Voice ID enrollment needs the kernel's native execution services, which are unavailable");
    // A file's container and declared audio are checked before the request queues: one that is no
    // media, or declares a rate or length it may not have, is answered at once whatever the load.
    if (!e.recorded_wav) {
        auto opened = MediaDecoder::open(checked->form.source_audio.bytes, static_cast<double>(max_media_duration(state.home).count()));
        if (!opened) return error_response(400, opened.error());
        // The job reads on from this opened decoder instead of opening the upload again.
        checked->source = std::move(*opened);
    }
    // Held from here until the run ends: a second request under the key meanwhile is refused at
    // once instead of decoding and embedding the same upload again.
    auto claim = VoiceIdStore(*state.home).claim_key(checked->idempotency.key);
    if (!claim) return refused(claim.error());
    // The claim now lives inside the job's captures, so it is also let go if the job is destroyed
    // without having run.
    checked->claim = std::move(*claim);
    auto work = std::make_shared<DeferredWork>();
    work->cancel = ggml_runtime::new_job_cancel_token();
    // `state` is captured by reference and must outlive the job. The lambda is mutable because the
    // run moves the claim out of `c` and reads its decoder forward, so it is good for one call.
    // The token is shared with the work object, through which the job can be canceled.
    work->run = [&state, e = std::move(e), c = std::move(*checked), cancel = work->cancel] mutable { return run_enrolment(state, e, c, cancel); };
    KernelResponse deferred;
    deferred.deferred = std::move(work);
    return deferred;
}

// ---- edits ----

std::expected<json::Value::Object, KernelResponse> json_object(const KernelRequest& request, std::initializer_list<std::string_view> keys) {
    if (auto refused = json_tree_body_refusal(request)) return std::unexpected(std::move(*refused));
    auto parsed = json::parse(request.body_bytes());
    if (!parsed || !parsed->as_object()) return std::unexpected(error_response(400, "the body must be a JSON object"));
    // A misspelt field is refused by name rather than ignored, so an edit can't seem to succeed
    // while leaving something out.
    for (const auto& [key, value] : *parsed->as_object()) {
        if (std::ranges::find(keys, key) == keys.end()) return std::unexpected(error_response(400, "unknown field " + key));
    }
    // Returned as a copy, because as_object points into `parsed`, which ends with this function.
    return *parsed->as_object();
}

KernelResponse update_person(const KernelState& state, const KernelRequest& request, const std::string& id) {
    auto body = json_object(request, {"display_name", "color_preference"});
    if (!body) return std::move(body.error());
    auto if_match = if_match_revision(request);
    if (!if_match) return error_response(400, if_match.error());
    std::optional<std::string> name;
    // The outer optional says whether the field was sent, the inner one holds the colour, if any.
    // With {"color_preference": null} the outer is set; with {"display_name": "Desk"} it stays
    // empty, and the store can tell the two apart.
    std::optional<std::optional<std::string>> color;
    if (auto it = body->find("display_name"); it != body->end()) {
        auto checked = it->second.as_string() ? voice_id::checked_display_name(*it->second.as_string())
                                              : std::unexpected(std::string("display_name must be a string"));
        if (!checked) return error_response(400, checked.error());
        name = std::move(*checked);
    }
    if (auto it = body->find("color_preference"); it != body->end()) {
        if (!it->second.is_null() && !it->second.as_string()) return error_response(400, "color_preference must be a string or null");
        // Null is checked as empty text, the same as a colour left out of an enrolment.
        auto checked = voice_id::checked_color(it->second.is_null() ? "" : *it->second.as_string());
        if (!checked) return error_response(400, checked.error());
        color = std::move(*checked);
    }
    // An empty object passes json_object, which only looks for unknown keys, so it is caught here.
    if (!name && !color) return error_response(400, "Voice ID update is empty: give a display_name or a color_preference");
    return person_reply(state, VoiceIdStore(*state.home).update_person(id, *if_match, name, color));
}

// No person is left to show, so the reply names the deleted id and carries the new revision in its
// body, without an ETag.
KernelResponse delete_person(const KernelState& state, const KernelRequest& request, const std::string& id) {
    auto if_match = if_match_revision(request);
    if (!if_match) return error_response(400, if_match.error());
    auto revision = VoiceIdStore(*state.home).delete_person(id, *if_match);
    if (!revision) return refused(revision.error());
    json::Writer w;
    w.begin_object();
    w.key("deleted");
    w.string(id);
    w.key("revision");
    w.string(std::to_string(*revision));
    w.end_object();
    return json_response(200, w.take());
}

// Needs state.home, which route_voice_id tests. The id and If-Match are checked before the method,
// so an unsupported method with a malformed id gets 400, not 405. Both edits reply with the person
// the sample belongs to.
KernelResponse sample_route(const KernelState& state, const KernelRequest& request, const std::string& id) {
    if (!voice_id::is_sample_id(id)) return error_response(400, "the Voice ID sample id has an invalid shape");
    auto if_match = if_match_revision(request);
    if (!if_match) return error_response(400, if_match.error());
    const VoiceIdStore store(*state.home);
    if (request.method == "DELETE") return person_reply(state, store.delete_sample(id, *if_match));
    if (request.method != "PATCH") return method_not_allowed(request);
    auto body = json_object(request, {"sample_label"});
    if (!body) return std::move(body.error());
    auto it = body->find("sample_label");
    // A missing label and one that is not a string both become null and share one refusal.
    const std::string* label = it == body->end() ? nullptr : it->second.as_string();
    if (!label || voice_id::trimmed_text(*label).empty()) return error_response(400, "Sample name is required: give a non-empty sample_label");
    if (auto why = voice_id::one_line_text_refusal(*label, voice_id::trimmed_text(*label))) return error_response(400, "sample_label " + *why);
    return person_reply(state, store.rename_sample(id, *if_match, std::string(voice_id::trimmed_text(*label))));
}

// persons/{id}[/samples[/from-audio]]
KernelResponse person_route(const KernelState& state, const KernelRequest& request, std::string_view rest) {
    // Without a slash, find gives npos and the id is the whole of `rest`, with an empty tail.
    // "abc/samples" splits into "abc" and "/samples"; "abc/" leaves the tail "/", which is a 404.
    const std::string id(rest.substr(0, rest.find('/')));
    const std::string_view tail = rest.substr(id.size());
    if (tail != "" && tail != "/samples" && tail != "/samples/from-audio") return error_response(404, "no route for " + request.method + " " + request.path);
    if (!voice_id::is_person_id(id)) return error_response(400, "the Voice ID person id has an invalid shape");
    if (tail.empty()) {
        if (!state.home) return home_unresolved_response();
        if (request.method == "PATCH") return update_person(state, request, id);
        if (request.method == "DELETE") return delete_person(state, request, id);
        return method_not_allowed(request);
    }
    if (request.method != "POST") return method_not_allowed(request);
    // Only the two sample tails reach this line, so anything but "/samples" is the media-file
    // form. The home is left for enrol to test, after the request itself.
    return enrol(state, request, Enrolment{id, tail == "/samples"});
}

}  // namespace

std::optional<KernelResponse> route_voice_id(const KernelState& state, const KernelRequest& request) {
    const std::string_view path = request.path;
    // The slash is part of the prefix test, so a longer name such as "/v1/voice-id/persons-x" is
    // not taken for this route.
    const bool persons = path == kPersons || path.starts_with(std::string(kPersons) + "/");
    if (!persons && !path.starts_with(kSamples)) return std::nullopt;
    if (path.starts_with(kSamples)) return state.home ? sample_route(state, request, std::string(path.substr(kSamples.size()))) : home_unresolved_response();
    if (path == kPersons) {
        if (request.method == "GET") return state.home ? list_persons(state) : home_unresolved_response();
        if (request.method == "POST") return enrol(state, request, Enrolment{std::nullopt, true});
        return method_not_allowed(request);
    }
    // The path is longer than kPersons here and has a slash next, which the added 1 skips.
    const std::string_view rest = path.substr(kPersons.size() + 1);
    // Tested before person_route, which would read "from-audio" as a person's id.
    if (rest == kFromAudio) {
        if (request.method != "POST") return method_not_allowed(request);
        return enrol(state, request, Enrolment{std::nullopt, false});
    }
    return person_route(state, request, rest);
}

}  // namespace vestral::kernel
