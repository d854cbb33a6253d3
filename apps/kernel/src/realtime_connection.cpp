/*
 * Turns the messages of one realtime client into JSON event texts and an optional close code, and
 * drives the live engine session behind them. Text messages are parsed and dispatched by type,
 * while binary ones become numbered audio frames pushed into the session. What the session gives
 * back passes through deliver(), which renumbers its events for the wire or turns a failure into
 * an error event. The handlers share the sequence counters and the ended_, input_stopped_ and
 * failed_ flags. finish() comes last in a handler: it records the numbers used and releases a
 * session that has ended.
 */
#include "realtime_connection.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/unicode_trim.h"
#include "common/utc_timestamp.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "registry/audio_frame.h"
#include "ascii_words.h"
#include "hotword_limits.h"
#include "http_exchange.h"
#include "realtime_wire.h"
#include "request_text_bounds.h"

namespace vestral::kernel {
namespace {

using Object = json::Value::Object;
using realtime::RealtimeAudioFrameError;

// The one encoding configure() accepts, and the one a missing encoding field counts as.
constexpr std::string_view kEncoding = "pcm_s16le";
// The refusal text in start() spells this bound out as 128, so the two have to change together.
constexpr std::size_t kMaxSessionIdBytes = 128;

std::vector<uint32_t> supported_durations() {
    return {std::begin(realtime::kSupportedFrameDurationsMs), std::end(realtime::kSupportedFrameDurationsMs)};
}

// Takes 64 bits so that a count read from a message is compared whole, not cut down to a smaller
// type first.
bool supported_duration(uint64_t ms) { return std::ranges::find(realtime::kSupportedFrameDurationsMs, ms) != std::end(realtime::kSupportedFrameDurationsMs); }

// The error as structured data, beside its text.
json::Value frame_error_detail(const RealtimeAudioFrameError& error) {
    // The error is serialised by the realtime module and read back, so the detail keeps that
    // module's own member names; value() relies on that text being valid JSON.
    return json::parse(realtime::serialize_realtime_frame_error(error)).value();
}

// A member of the wrong type is refused; a missing one is none.
struct FieldError {
    // Written without a final full stop, since start() sets it between "Invalid session.start: "
    // and ".".
    std::string message;
};

// Three outcomes: an error for a wrong type, nullopt for a missing or null member, and otherwise a
// copy of the text. An empty string comes back as a value, so callers that treat "" as not given
// test for both.
std::expected<std::optional<std::string>, FieldError> text_field(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (const std::string* s = v->as_string()) return *s;
    return std::unexpected(FieldError{fmt::format("{} must be a string", key)});
}

std::expected<std::optional<bool>, FieldError> bool_field(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (const bool* b = v->as_bool()) return *b;
    return std::unexpected(FieldError{fmt::format("{} must be a boolean", key)});
}

// Only a number held as U64 passes; any other kind is refused rather than converted, so callers
// get the full 64-bit value and check its range themselves.
std::expected<std::optional<uint64_t>, FieldError> count_field(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    const json::Number* n = v->as_number();
    if (n == nullptr || n->kind() != json::Number::Kind::U64) return std::unexpected(FieldError{fmt::format("{} must be an integer >= 0", key)});
    return n->u64();
}

// A missing member, null and an empty list all give an empty vector, which callers cannot tell
// apart. One item that is not a string refuses the whole list. Kept phrases are not trimmed: ["
// ", " cat "] gives [" cat "].
std::expected<std::vector<std::string>, FieldError> texts_field(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    std::vector<std::string> out;
    if (v == nullptr || v->is_null()) return out;
    const json::Value::Array* items = v->as_array();
    if (items == nullptr) return std::unexpected(FieldError{fmt::format("{} must be a list of strings", key)});
    for (const auto& item : *items) {
        const std::string* s = item.as_string();
        if (s == nullptr) return std::unexpected(FieldError{fmt::format("{} must be a list of strings", key)});
        if (!trim_unicode_whitespace(*s).empty()) out.push_back(*s);  // a blank phrase names nothing
    }
    return out;
}

// The session id a client may name: printable ASCII without blanks, not too long.
bool acceptable_session_id(std::string_view id) {
    // Bytes from 0x80 up fail on either kind of char: where char is signed they are negative and
    // not above ' ', where it is unsigned they are not below 0x7f.
    return !id.empty() && id.size() <= kMaxSessionIdBytes && std::ranges::all_of(id, [](char c) { return c > ' ' && c < 0x7f; });
}

// Reads the session object into a request and stops at the first refusal, so a client learns of
// one problem at a time. The session id and the limits are left for start() to fill in.
std::expected<LiveStartRequest, FieldError> read_start(const json::Value& session) {
    LiveStartRequest out;
    auto model = text_field(session, "model");
    if (!model) return std::unexpected(model.error());
    if (!*model || (*model)->empty()) return std::unexpected(FieldError{"session.model is required"});
    // Looked up and quoted back as the file form's is: a name past the bound names no model.
    if (auto why = model_refusal(**model)) return std::unexpected(FieldError{fmt::format("model {}", *why)});
    out.model = std::move(**model);
    auto language = text_field(session, "language");
    auto prompt = text_field(session, "prompt");
    auto hotwords = texts_field(session, "hotwords");
    auto partials = bool_field(session, "partial_results");
    auto target = text_field(session, "execution_target");
    auto threads = count_field(session, "inference_threads");
    // Collects a pointer to the error of each field that failed and reports the first in this
    // order: with language 1 and prompt 2 the client reads "language must be a string". Past this
    // loop all six results hold a value and may be dereferenced.
    for (auto* failed : {language ? nullptr : &language.error(), prompt ? nullptr : &prompt.error(),
                         hotwords ? nullptr : &hotwords.error(), partials ? nullptr : &partials.error(),
                         target ? nullptr : &target.error(), threads ? nullptr : &threads.error()}) {
        if (failed != nullptr) return std::unexpected(std::move(*failed));
    }
    // 0 asks for no count, as in the file form: the preferences' count or the engine's own holds.
    if (*threads) {
        // Checked on the 64-bit value before the cast, which would otherwise wrap: 65537 would
        // become 1.
        if (**threads > UINT16_MAX) return std::unexpected(FieldError{"inference_threads must be a whole number from 0 to 65535"});
        if (**threads != 0) out.inference_threads = static_cast<std::uint16_t>(**threads);
    }
    // An empty string counts as not given, here and for language and prompt below, and leaves the
    // request's default in place.
    if (*target && !(*target)->empty()) {
        if (auto why = execution_target_refusal(**target)) return std::unexpected(FieldError{fmt::format("execution_target {}", *why)});
        auto parsed = config::parse_execution_target(**target);
        if (!parsed) {
            // The refusal is one sentence of the start error, which adds its own full stop.
            if (parsed.error().ends_with('.')) parsed.error().pop_back();
            return std::unexpected(FieldError{std::move(parsed.error())});
        }
        out.execution_target = std::move(*parsed);
    }
    if (*language && !(*language)->empty()) {
        // Refused here, before any audio, as the file form refuses it: a family would refuse it
        // only at the first decode, in its own words.
        if (auto why = language_refusal(**language)) return std::unexpected(FieldError{"language " + *why});
        out.language = named_language(*language);
    }
    if (*prompt && !(*prompt)->empty()) out.prompt = std::move(*prompt);
    out.hotwords = std::move(*hotwords);
    // Partial results are on unless the client sends false.
    out.partial_results = partials->value_or(true);
    std::string_view hotwords_field = "hotwords";  // a refusal names the field the client sent
    if (const json::Value* bias = session.find("phrase_bias"); bias != nullptr && !bias->is_null()) {
        if (bias->as_object() == nullptr) return std::unexpected(FieldError{"phrase_bias must be an object"});
        auto phrases = texts_field(*bias, "phrases");
        if (!phrases) return std::unexpected(FieldError{"phrase_bias." + phrases.error().message});
        // Phrases given here replace the top-level hotwords, they are not added to them. With
        // hotwords ["a"], phrases ["b"] leaves ["b"], while phrases [] leaves ["a"] and a refusal
        // still speaks of "hotwords".
        if (!phrases->empty()) {
            out.hotwords = std::move(*phrases);
            hotwords_field = "phrase_bias.phrases";
        }
        // Read whether or not phrases were given, so a client can send its list as hotwords and
        // only the weight here. The weight is judged as a double, before it is narrowed to float.
        if (const json::Value* boost = bias->find("boost"); boost != nullptr && !boost->is_null()) {
            if (boost->as_number() == nullptr) return std::unexpected(FieldError{"phrase_bias.boost must be a number"});
            const double weight = boost->as_number()->to_f64();
            if (auto why = hotword_boost_refusal(weight)) return std::unexpected(FieldError{"phrase_bias.boost " + *why});
            out.hotword_boost = static_cast<float>(weight);
        }
    }
    // Comes after the replacement above, so only the list that will be used is judged: an overlong
    // hotwords list that phrase_bias replaced does not refuse the start.
    if (auto why = hotwords_refusal(out.hotwords)) return std::unexpected(FieldError{fmt::format("{} {}", hotwords_field, *why)});
    return out;
}

}  // namespace

// The engine, the resume table and the run log are held by reference and must outlive the
// connection; the log is still written to from the destructor.
RealtimeConnection::RealtimeConnection(const LiveEngine& engine, RealtimeResumeTable& resume, RunLog& runs, RealtimeLimits limits,
                                       std::string fallback_session_id, std::optional<std::string> device)
    : engine_(engine),
      resume_(resume),
      runs_(runs),
      limits_(limits),
      device_(std::move(device)),
      session_id_(std::move(fallback_session_id)) {}

RealtimeConnection::~RealtimeConnection() { hang_up(); }

// A client that goes away in the middle of a session leaves it unfinished.
void RealtimeConnection::hang_up() {
    // live_ being set means the run is not yet in the log. Both this method and finish() empty it
    // right after recording, so a hang_up() followed by the destructor records the session once.
    if (!live_) return;
    runs_.record(kRealtimeRun, false);
    live_.reset();
}

RealtimeReply RealtimeConnection::open() {
    RealtimeReply out;
    const LiveCapabilities can = engine_.capabilities();
    auto feature = [](bool supported) { return Object{{"supported", supported}}; };
    Object capabilities{{"mode", "snapshot_redecode"},
                        {"supports_realtime_sessions", can.sessions},
                        {"supports_partial_results", can.sessions},
                        {"requires_vad_utterance_boundaries", false},
                        {"is_file_per_utterance_fallback", false},
                        {"is_true_streaming", false},
                        {"frame_sync_partials", false},
                        {"phrase_bias", feature(can.phrase_bias)},
                        {"word_timestamps", feature(false)},
                        {"diarization", feature(false)}};
    // The frame size follows from the format: 20 ms of 16 kHz mono is 320 samples, at two bytes
    // each 640 bytes. configure() likewise takes 20 ms for a missing duration.
    send(out, "session.capabilities",
         Object{{"capabilities", std::move(capabilities)},
                {"frame_duration_ms", uint64_t{20}},
                {"frame_byte_len", uint64_t{640}},
                {"max_message_bytes", static_cast<uint64_t>(limits_.max_message_bytes)}});
    return finish(std::move(out));
}

RealtimeReply RealtimeConnection::text_message(std::string_view text) {
    // Has to be a named variable: it lives until the method returns and so covers each decode
    // below, while a bare call would drop the guard at once.
    const auto threads = session_threads();
    RealtimeReply out;
    // After session.closed nothing more may be sent, so a late message gets an empty reply.
    if (ended_) return out;
    // A repeated key is refused, not read as its last value: another reader would take its first.
    auto unique = json::check_unique_keys(text);
    // Both failures, a repeated key and unreadable JSON, end up in the same result, so one branch
    // below reports them.
    auto message = unique ? json::parse(text) : json::Result<json::Value>(std::unexpected(std::move(unique.error())));
    // These pointers look into message, which must stay in place while they are used. They are
    // null for an unreadable or non-object message too, so the branches below test those cases
    // first to give the more exact error.
    const json::Value* type_member = message && message->as_object() != nullptr ? message->find("type") : nullptr;
    const std::string* type = type_member != nullptr ? type_member->as_string() : nullptr;
    if (!message) {
        fail(out, "invalid_message", fmt::format("Realtime message could not be read: {}.", message.error().to_string()), true);
    } else if (message->as_object() == nullptr) {
        fail(out, "invalid_message", "Realtime message was not a JSON object.", true);
    } else if (type == nullptr) {
        fail(out, "invalid_message", "Realtime message has no type.", true);
    } else if (*type == "audio.input.configure") {
        configure(out, *message);
    } else if (*type == "session.start") {
        start(out, *message);
    } else if (*type == "session.close") {
        close(out);
    } else if (*type == "session.cancel") {
        // Echoed in the closing events, bounded as a quoted value is: a reason is a word or two.
        auto reason = text_field(*message, "reason");
        // A reason that is missing, null, empty or not a string becomes "cancelled": a bad reason
        // does not stop the cancelling.
        cancel(out, reason && *reason && !(*reason)->empty() ? std::string(quotable_utf8(**reason)) : std::string("cancelled"));
    } else {
        fail(out, "unknown_message_type", fmt::format("Unknown realtime message type '{}'.", quotable_utf8(*type)), true);
    }
    return finish(std::move(out));
}

// Checks the format and keeps nothing of it: start() and binary_message() work with the fixed rate
// and one channel whether or not this message came. An accepted format gets no reply event, while
// a refused one ends the session.
void RealtimeConnection::configure(RealtimeReply& out, const json::Value& message) {
    if (live_) {
        fail(out, "session_already_started", "Configure audio input before starting the realtime session.", true);
        return;
    }
    const json::Value* format = message.find("format");
    if (format == nullptr || format->as_object() == nullptr) {
        fail_session(out, "invalid_audio_format", "audio.input.configure needs a format object.");
        return;
    }
    auto encoding = text_field(*format, "encoding");
    auto rate = count_field(*format, "sample_rate_hz");
    auto channels = count_field(*format, "channels");
    auto duration = count_field(message, "frame_duration_ms");
    if (!encoding || !rate || !channels || !duration) {
        fail_session(out, "invalid_audio_format", "audio.input.configure has a field of the wrong type.");
        return;
    }
    // The default equals kEncoding, so a mismatch means the client sent a value and **encoding
    // below holds one.
    if (encoding->value_or(std::string(kEncoding)) != kEncoding) {
        fail_session(out, "invalid_audio_format", fmt::format("Unsupported realtime audio encoding '{}'. Use {}.", **encoding, kEncoding));
        return;
    }
    std::optional<RealtimeAudioFrameError> refused;
    const uint64_t hz = rate->value_or(realtime::kRealtimeSampleRateHz);
    const uint64_t mono = channels->value_or(1);
    const uint64_t ms = duration->value_or(20);
    // The first mismatch is the one reported: a wrong rate hides a wrong channel count, and both
    // hide a wrong duration. Missing fields took accepted defaults for rate and channels above.
    if (hz != realtime::kRealtimeSampleRateHz) {
        refused = RealtimeAudioFrameError{RealtimeAudioFrameError::UnsupportedSampleRate{hz}};
    } else if (mono != 1) {
        refused = RealtimeAudioFrameError{RealtimeAudioFrameError::UnsupportedChannelCount{mono}};
    } else if (!supported_duration(ms)) {
        refused = RealtimeAudioFrameError{RealtimeAudioFrameError::UnsupportedFrameDuration{ms, supported_durations()}};
    }
    if (refused) fail_session(out, "invalid_audio_format", realtime::fmt_realtime_frame_error(*refused), frame_error_detail(*refused));
}

// Opens the engine session after the request, the id and the resume numbers are settled, in that
// order. A duplicate start is a recoverable error that leaves the running session alone; the other
// refusals here end the connection's session.
void RealtimeConnection::start(RealtimeReply& out, const json::Value& message) {
    if (live_) {
        fail(out, "session_already_started", "Duplicate session.start is not allowed. Stop the session before starting again.", true);
        return;
    }
    const json::Value* session = message.find("session");
    if (session == nullptr || session->as_object() == nullptr) {
        fail_session(out, "invalid_session_start", "session.start needs a session object.");
        return;
    }
    auto request = read_start(*session);
    auto named = text_field(*session, "session_id");
    // When both the request and the id are bad, the request's error is the one told.
    if (!request || !named) {
        fail_session(out, "invalid_session_start", "Invalid session.start: " + (request ? named.error() : request.error()).message + ".");
        return;
    }
    if (*named && !(*named)->empty()) {
        if (!acceptable_session_id(**named)) {
            fail_session(out, "invalid_session_start", "Invalid session.start: session_id must be 1 to 128 printable characters.");
            return;
        }
        session_id_ = std::move(**named);
    }
    // A client that named no id reconnects under the one its events carried, as under its own.
    const RealtimeResumeTable::Resumed resumed = resume_.begin(device_, session_id_);
    // Set before the engine is asked, because the error and closing events of a failed start use
    // up numbers too, and finish() must record them for the next connection.
    resumable_ = true;
    generation_ = resumed.generation;
    seq_offset_ = resumed.last_seq;
    // The engine sees a separate id for each reconnection, while the events sent to the client
    // keep the plain one. For "abc" at generation 2 the engine gets "abc_r2" and the client still
    // reads "abc".
    request->session_id = generation_ == 0 ? session_id_ : fmt::format("{}_r{}", session_id_, generation_);
    request->limits = {realtime::kRealtimeSampleRateHz, 1, limits_.max_queued_audio_frames, limits_.max_queued_events};
    auto opened = engine_.start(*request);
    if (!opened) {
        fail_session(out, "session_start_failed", std::move(opened.error()));
        return;
    }
    // Stored before the poll below, since deliver() reads the session's state through live_ when
    // an operation fails.
    live_ = std::move(*opened);
    // The three creation events.
    deliver(out, live_->session->poll_events());
}

// Without a live session the guard gets no count. During session.start itself that is the case for
// the whole message, as the guard is made before the session exists.
ggml_runtime::JobCpuThreadsGuard RealtimeConnection::session_threads() const {
    return ggml_runtime::JobCpuThreadsGuard(live_ ? live_->inference_threads : std::nullopt);
}

RealtimeReply RealtimeConnection::binary_message(std::span<const uint8_t> bytes) {
    const auto threads = session_threads();
    RealtimeReply out;
    if (ended_) return out;
    // Audio after the input was stopped is refused with the same error as audio before a start.
    // The error is recoverable, so the connection goes on.
    if (!live_ || input_stopped_) {
        fail(out, "session_not_started", "Realtime session has not started: send session.start before streaming audio.", true);
        return finish(std::move(out));
    }
    // The frame gets the next number and start time, but the counters move only once the session
    // has taken it, so a refused frame leaves no gap.
    auto frame = realtime::make_realtime_audio_frame(bytes, realtime::kRealtimeSampleRateHz, 1, next_frame_seq_, next_frame_start_ms_);
    std::optional<RealtimeAudioFrameError> refused;
    if (!frame) {
        refused = frame.error();
    } else if (!supported_duration(frame->duration_ms())) {
        refused = RealtimeAudioFrameError{RealtimeAudioFrameError::UnsupportedFrameDuration{frame->duration_ms(), supported_durations()}};
    }
    if (refused) {
        fail(out, "invalid_audio_frame", realtime::fmt_realtime_frame_error(*refused), true, frame_error_detail(*refused));
        return finish(std::move(out));
    }
    const uint32_t duration = frame->duration_ms();
    auto pushed = live_->session->push_audio(*frame);
    // A frame whose decode failed was taken all the same: the next one follows it.
    if (live_->session->took_last_frame()) {
        // With 20 ms frames the first is number 0 at 0 ms, the second 1 at 20 ms and the third 2
        // at 40 ms.
        ++next_frame_seq_;
        next_frame_start_ms_ += duration;
        out.took_audio = true;
    }
    deliver(out, std::move(pushed));
    // Delivering the push may have ended the session; polling after that would put events behind
    // session.closed.
    if (!ended_) deliver(out, live_->session->poll_events());
    return finish(std::move(out));
}

RealtimeReply RealtimeConnection::oversized_message() {
    RealtimeReply out;
    if (ended_) return out;
    // Uses fail() and end() rather than fail_session(), which would close with the normal code
    // instead of kCloseTooBig.
    fail(out, "message_too_large", fmt::format("Realtime message exceeds max_message_bytes ({} bytes).", limits_.max_message_bytes), false);
    end(out, "message_too_large", kCloseTooBig);
    return finish(std::move(out));
}

RealtimeReply RealtimeConnection::audio_idle(std::chrono::seconds limit) {
    const auto threads = session_threads();
    RealtimeReply out;
    if (ended_) return out;
    // finish_input() comes before close() so that the audio still held is decoded and its events
    // go out ahead of the timeout error.
    if (live_ && !input_stopped_) deliver(out, live_->session->finish_input());
    // What the closing flushes is delivered, a failed final's last partial among it; the session's
    // own closing events would name the client, the ones sent below name the cause.
    if (live_ && !ended_) {
        // A session.closed left in the list would set ended_, and end() would then send no closing
        // event with the timeout as its reason. If close() itself fails, that error is dropped and
        // the timeout is reported all the same.
        if (auto closed = live_->session->close()) {
            std::erase_if(*closed, [](const realtime::RealtimeEvent& e) { return e.type == "audio.input.stopped" || e.type == "session.closed"; });
            send_session_events(out, std::move(*closed));
        }
    }
    fail_session(out, "audio_idle_timeout", fmt::format("No audio arrived for {} s: the realtime session was closed.", limit.count()));
    return finish(std::move(out));
}

RealtimeReply RealtimeConnection::internal_failure() {
    RealtimeReply out;
    // The session is not called here, since the throw may have left it in any state; finish() just
    // records and releases it.
    if (!ended_) fail(out, "internal_error", "The kernel failed while handling a realtime message: the session was closed.", false);
    // Called even when the session had already ended: end() then sends nothing but still sets the
    // close code.
    end(out, "internal_error", kCloseInternalError);
    return finish(std::move(out));
}

void RealtimeConnection::close(RealtimeReply& out) {
    if (live_) {
        // The last audio is decoded whole before the session closes.
        if (!input_stopped_) deliver(out, live_->session->finish_input());
        if (!ended_) deliver(out, live_->session->close());
    }
    // Covers a connection with no session, and one whose own events did not include
    // session.closed. Where they did, this only sets the close code.
    end(out, "client_closed");
}

void RealtimeConnection::cancel(RealtimeReply& out, std::string reason) {
    // Makes finish() log a canceled session as unsuccessful.
    failed_ = true;
    if (live_) deliver(out, live_->session->cancel());
    // The client's reason appears only in closing events sent from here; if the session's own
    // events already closed it, theirs stands.
    end(out, std::move(reason));
}

// Keeps ids from different connections of one session apart: "evt_7" stays as it is at generation
// 0 and becomes "evt_7_r2" at generation 2.
std::string RealtimeConnection::wire_event_id(std::string_view session_event_id) const {
    return generation_ == 0 ? std::string(session_event_id) : fmt::format("{}_r{}", session_event_id, generation_);
}

void RealtimeConnection::send(RealtimeReply& out, std::string_view type, Object members) {
    // The count of this connection is added to the last number of the earlier ones, so numbers
    // rise across reconnections. If one event went out before a start that resumes at 40, the next
    // gets 40 + 2 = 42.
    const uint64_t seq = seq_offset_ + ++sent_;
    // Needs no generation suffix, as the number in it already carries on from earlier connections.
    const std::string event_id = fmt::format("evt_k{}", seq);
    const std::string now = format_utc_timestamp_ms();
    // Noted here so that end() does not send the event a second time.
    if (type == "audio.input.stopped") input_stopped_ = true;
    out.texts.push_back(realtime_wire_text({type, session_id_, event_id, seq, now}, std::move(members)));
}

void RealtimeConnection::send_session_events(RealtimeReply& out, std::vector<realtime::RealtimeEvent> events) {
    for (auto& event : events) {
        // The client is told that input stopped before it is told that the session closed. The
        // added event takes its number first, which is why seq for the current event is drawn only
        // further down.
        if (event.type == "session.closed" && !input_stopped_) {
            send(out, "audio.input.stopped", Object{{"reason", std::get<realtime::SessionClosed>(event.payload).reason}});
        }
        if (event.type == "audio.input.stopped") input_stopped_ = true;
        if (event.type == "audio.input.started") input_stopped_ = false;
        Object members = realtime_payload_members(event.payload);
        // A revision must name the id the client received, so the reference gets the same suffix
        // as the event ids; unchanged, it would point at an event of an earlier connection or at
        // none.
        if (auto it = members.find("revises_event_id"); it != members.end()) it->second = wire_event_id(*it->second.as_string());
        const uint64_t seq = seq_offset_ + ++sent_;
        out.texts.push_back(realtime_wire_text({event.type, session_id_, wire_event_id(event.event_id), seq, event.created_at}, std::move(members)));
        if (event.type == "session.closed") ended_ = true;
    }
}

// On a failure this reads the session's state, so live_ must be set. It stays set even after the
// session has ended, until finish() releases it.
void RealtimeConnection::deliver(RealtimeReply& out, realtime::SessionEvents events) {
    if (events) {
        send_session_events(out, std::move(*events));
        return;
    }
    // A refused operation keeps its events queued for the next one; a closed session is over, as
    // is one whose options no decode can honour.
    const bool over = live_->session->state() == realtime::RealtimeSessionState::Closed ||
                      live_->session->state() == realtime::RealtimeSessionState::Cancelled ||
                      events.error().kind == execution::NativeAsrError::Kind::SessionClosed || events.error().request_refused;
    // Told apart by the word "backpressure" in the error text, so the code sent to the client
    // depends on that wording staying in it.
    const bool backpressure = events.error().to_string().find("backpressure") != std::string::npos;
    if (over) {
        fail_session(out, "session_failed", events.error().to_string());
    } else {
        fail(out, backpressure ? "backpressure" : "session_failed", events.error().to_string(), true);
    }
}

// Sends the error event only; a caller that passes recoverable as false also has to call end(), as
// fail_session() does.
void RealtimeConnection::fail(RealtimeReply& out, std::string_view code, std::string message, bool recoverable,
                              std::optional<json::Value> detail) {
    // Stays set once raised, while recoverable errors leave it alone: a session that met
    // backpressure and then closed normally is still logged as successful.
    if (!recoverable) failed_ = true;
    if (device_) message = engine_.told_to_paired_device(std::move(message));
    Object members{{"code", code}, {"message", std::move(message)}, {"recoverable", recoverable}};
    if (detail) members.emplace("detail", std::move(*detail));
    send(out, "error", std::move(members));
}

void RealtimeConnection::fail_session(RealtimeReply& out, std::string_view code, std::string message, std::optional<json::Value> detail) {
    // The error has to go out before end(), whose session.closed is the last event. The error code
    // doubles as the closing reason, so "audio_idle_timeout" appears in both.
    fail(out, code, std::move(message), false, std::move(detail));
    end(out, std::string(code));
}

void RealtimeConnection::end(RealtimeReply& out, std::string reason, uint16_t close_code) {
    if (!ended_) {
        // Skipped if the client already had this event, so it is not told twice that its input
        // stopped.
        if (!input_stopped_) send(out, "audio.input.stopped", Object{{"reason", reason}});
        send(out, "session.closed", Object{{"reason", reason}});
        ended_ = true;
    }
    // Outside the check above because session.closed may have come from the session's own events,
    // which set ended_ but no close code.
    out.close_code = close_code;
}

RealtimeReply RealtimeConnection::finish(RealtimeReply out) {
    // Runs after the reply's last event was numbered. A path that sent events without coming
    // through here would let a reconnection use the same numbers again. Before a session.start was
    // accepted there is nothing to resume, and the table is left alone.
    if (resumable_) resume_.record(device_, session_id_, seq_offset_ + sent_);
    // An ended session lets go of the model now, not when the client closes the socket.
    if (ended_ && live_) {
        // Logged before the reset, after which hang_up() and the destructor find no session and
        // add no second entry.
        runs_.record(kRealtimeRun, !failed_);
        live_.reset();
    }
    return out;
}

}  // namespace vestral::kernel
