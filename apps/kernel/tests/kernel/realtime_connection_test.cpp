// The realtime conversation without a socket: a scripted engine whose sessions re-decode every
// snapshot as the same text, driven message by message.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bound_model.h"
#include "http_exchange.h"
#include "kernel_state.h"
#include "json/reader.h"
#include "realtime_connection.h"
#include "scripted_live_engine.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using testing::ScriptedEngine;

// One parsed event from a reply. The readers differ in how they treat a missing member: text()
// gives an empty string, while seq() and recoverable() dereference what find() returns, so call
// those two on events known to carry "seq" or "recoverable".
struct Event {
    json::Value v;
    std::string type() const { return text("type"); }
    // An absent member and one that is not a string both read as "". A check that a text is empty
    // therefore can't tell the two apart, and a comparison with a non-empty text fails cleanly on
    // either.
    std::string text(std::string_view key) const {
        const json::Value* m = v.find(key);
        return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string();
    }
    uint64_t seq() const { return v.find("seq")->as_number()->u64(); }
    bool recoverable() const { return *v.find("recoverable")->as_bool(); }
};

// Keeps the order of the reply's texts, which the tests rely on when they pick events by index.
// Each text must parse as JSON, since value() is taken without a check.
std::vector<Event> events_of(const RealtimeReply& reply) {
    std::vector<Event> out;
    for (const auto& t : reply.texts) out.push_back({json::parse(t).value()});
    return out;
}

// Gives the types in sending order, so that one comparison checks which events came, how many and
// in what sequence.
std::vector<std::string> types_of(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type());
    return out;
}

// A format the connection accepts. It fixes the frame size used throughout: 16000 Hz for 20 ms is
// 320 samples, at two bytes each 640 bytes.
constexpr std::string_view kConfigure =
    R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":16000,"channels":1},"frame_duration_ms":20})";

// Without an id the "session_id" member is left out altogether rather than sent empty, and the
// connection then uses the fallback id it was built with. Both "hotwords" and "phrase_bias" are
// sent on purpose: the first test checks that the phrases of the bias are what reaches the engine.
std::string start_message(std::string_view session_id = "") {
    // The piece carries its own trailing comma, so that the message stays valid JSON whether or
    // not the piece is there.
    std::string id = session_id.empty() ? "" : R"("session_id":")" + std::string(session_id) + R"(",)";
    return R"({"type":"session.start","session":{"model":"tiny",)" + id +
           R"("language":"en","hotwords":["ignored"],"phrase_bias":{"phrases":["Vestral"],"boost":1.5},"partial_results":true,"word_timestamps":false,"diarize":false}})";
}

// The parentheses matter: they ask for `bytes` copies of 0x10, where braces would make a vector of
// two elements.
std::vector<uint8_t> frame_bytes(std::size_t bytes) { return std::vector<uint8_t>(bytes, 0x10); }

// `n` euro signs, three bytes each.
std::string euros(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u20ac";
    return out;
}

class RealtimeConnectionTest : public ::testing::Test {
protected:
    // Both the recorder and the control of the fake: `started` collects the options of each
    // started session, and members such as refusal, finals_fail and options_refused make it fail
    // in a chosen way.
    ScriptedEngine engine;
    // Remembers sessions across connections. Connections built on separate tables could not resume
    // each other.
    RealtimeResumeTable resume;
    RealtimeLimits limits;
    RunLog runs;

    RealtimeConnection connect(std::optional<std::string> device = std::nullopt) {
        // "rt_fallback" is the id a session goes by until a start names another. A device of
        // nullopt stands for the local operator, whose sessions are kept apart from those of
        // paired devices.
        return RealtimeConnection(engine, resume, runs, limits, "rt_fallback", std::move(device));
    }

    // The success of each logged run, newest first; every one a realtime run.
    std::vector<bool> logged() const {
        std::vector<bool> out;
        // Reads the log through its JSON form, so the tests see what a reader of that form would
        // see. The result is empty while no run has been logged.
        const json::Value log = json::parse(runs.json()).value();
        for (const json::Value& run : *log.find("data")->as_array()) {
            EXPECT_EQ(*run.find("kind")->as_string(), "realtime");
            out.push_back(*run.find("success")->as_bool());
        }
        return out;
    }

    // Opens, configures and starts; the events of all three.
    std::vector<Event> begin(RealtimeConnection& c, std::string_view session_id = "") {
        // For a start that succeeds the result has four events: session.capabilities at 0,
        // session.created at 1, session.configured at 2 and audio.input.started at 3. Tests use
        // index 1 for the first event that carries the session's own id.
        std::vector<Event> all = events_of(c.open());
        for (auto& e : events_of(c.text_message(kConfigure))) all.push_back(std::move(e));
        for (auto& e : events_of(c.text_message(start_message(session_id)))) all.push_back(std::move(e));
        return all;
    }

    // Opens and configures, then starts with `member` ("key":value,) among the start's fields; the
    // start's events.
    std::vector<Event> start_with(RealtimeConnection& c, const std::string& member) {
        // The events of opening and configuring are dropped, so index 0 of the result is the
        // start's first event, which is the error when the start is refused.
        c.open();
        c.text_message(kConfigure);
        // `member` is spliced in before another field, so it must end with a comma or be empty.
        // For example "inference_threads":1, gives a valid object, and an empty member tests the
        // field's absence.
        return events_of(c.text_message(R"({"type":"session.start","session":{"model":"tiny",)" + member + R"("partial_results":true}})"));
    }

    // A start refused with `refusal`: nothing started, and the session ended with the refusal.
    void expect_start_refused(const std::vector<Event>& events, std::string_view refusal) {
        // Tests that loop over cases must clear engine.started before each one, or a session
        // started by an earlier case would fail this check.
        EXPECT_TRUE(engine.started.empty());
        // A failed ASSERT returns from this helper and not from the test. It still keeps the
        // indexed reads below from running on a shorter list.
        ASSERT_EQ(types_of(events), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed"}));
        EXPECT_EQ(events[0].text("code"), "invalid_session_start");
        EXPECT_EQ(events[0].text("message"), refusal);
        EXPECT_FALSE(events[0].recoverable());
    }

    // 20 ms frames, the clock moving with the audio; every event they give.
    std::vector<Event> stream(RealtimeConnection& c, int frames) {
        std::vector<Event> out;
        // The clock moves before each frame is handed over, by the 20 ms that 640 bytes last, so
        // sixty frames stand for 1.2 s of audio without any real waiting. Replies are reduced to
        // their events here: a test that needs close_code or took_audio has to send the frames
        // itself.
        for (int i = 0; i < frames; ++i) {
            *engine.now += std::chrono::milliseconds(20);
            for (auto& e : events_of(c.binary_message(frame_bytes(640)))) out.push_back(std::move(e));
        }
        return out;
    }
};

// Checks the opening sequence and that the fields of the start reach the engine. The order of the
// events and their numbers are part of what clients see, so a change in either shows up here.
TEST_F(RealtimeConnectionTest, OpensWithCapabilitiesThenStartsWithTheCreationEvents) {
    RealtimeConnection c = connect();
    auto events = begin(c, "live-1");
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"session.capabilities", "session.created", "session.configured",
                                                           "audio.input.started"}));
    const json::Value& caps = events[0].v;
    EXPECT_EQ(caps.find("frame_duration_ms")->as_number()->u64(), 20u);
    // 640 is 16000 samples per second times 0.02 s times two bytes, the frame size of kConfigure.
    EXPECT_EQ(caps.find("frame_byte_len")->as_number()->u64(), 640u);
    EXPECT_EQ(caps.find("max_message_bytes")->as_number()->u64(), limits.max_message_bytes);
    EXPECT_TRUE(*caps.find("capabilities")->find("phrase_bias")->find("supported")->as_bool());
    // The capabilities go out before the client has sent a start, so they can carry no id but the
    // fallback. The later events carry "live-1".
    EXPECT_EQ(events[0].text("session_id"), "rt_fallback");
    for (std::size_t i = 1; i < events.size(); ++i) {
        // The capabilities take number 1, so the three creation events are 2, 3 and 4. A gap or a
        // repeat would break a client that orders events by number.
        EXPECT_EQ(events[i].seq(), i + 1);
        EXPECT_EQ(events[i].text("session_id"), "live-1");
        EXPECT_FALSE(events[i].text("created_at").empty());
    }
    EXPECT_EQ(events[2].text("model"), "tiny");
    EXPECT_FALSE(*events[2].v.find("diarize")->as_bool());
    ASSERT_EQ(engine.started.size(), 1u);
    EXPECT_EQ(engine.started[0].session_id, "live-1");
    EXPECT_EQ(engine.started[0].language, "en");
    // The start also sent "hotwords":["ignored"]. When both lists are present the phrases of
    // phrase_bias are used and the other list is not merged in.
    EXPECT_EQ(engine.started[0].hotwords, std::vector<std::string>{"Vestral"});
    // 1.5 has an exact float form, so the plain comparison is sound. A value such as 0.1 would
    // need care about its conversion from double.
    EXPECT_EQ(engine.started[0].hotword_boost, 1.5f);
    EXPECT_EQ(engine.started[0].limits.max_queued_events, limits.max_queued_events);
}

// Follows one session from start to close and checks that the final belongs to the same utterance
// as the partials, and that the numbers run on without a gap over all the replies.
TEST_F(RealtimeConnectionTest, StreamedAudioGivesPartialsAndCloseEndsWithTheFinal) {
    RealtimeConnection c = connect();
    auto events = begin(c);
    auto streamed = stream(c, 60);
    ASSERT_FALSE(streamed.empty());
    EXPECT_EQ(streamed.front().type(), "transcript.partial");
    EXPECT_EQ(streamed.front().text("text"), "hello world");
    const RealtimeReply closed = c.text_message(R"({"type":"session.close"})");
    EXPECT_EQ(closed.close_code, kCloseNormal);
    auto ending = events_of(closed);
    EXPECT_EQ(types_of(ending), (std::vector<std::string>{"transcript.final", "audio.input.stopped", "session.closed"}));
    EXPECT_EQ(ending[0].text("text"), "hello world");
    EXPECT_EQ(ending[0].text("utterance_id"), streamed.front().text("utterance_id"));
    // The two closing events give different reasons: the audio stopped because its input was
    // finished, the session closed because the client asked for it.
    EXPECT_EQ(ending[1].text("reason"), "input_finished");
    EXPECT_EQ(ending[2].text("reason"), "client_closed");
    // The three phases are joined so that the loop below also checks the steps between them, such
    // as the one from the last partial to the final.
    events.insert(events.end(), streamed.begin(), streamed.end());
    events.insert(events.end(), ending.begin(), ending.end());
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].seq(), events[i - 1].seq() + 1) << i;
    EXPECT_TRUE(c.text_message(R"({"type":"session.close"})").texts.empty());  // over: nothing more
}

// A refused frame must cost nothing but an error event: the session stays open, the idle limit is
// not reset and the position in the audio does not move.
TEST_F(RealtimeConnectionTest, RefusedFramesAreRecoverableErrorsAndTheTimeLineContinues) {
    RealtimeConnection c = connect();
    // Sent before the connection is even opened. As the error is recoverable, the same connection
    // can still be opened and started below.
    const RealtimeReply unstarted = c.binary_message(frame_bytes(640));
    EXPECT_FALSE(unstarted.took_audio);
    auto before = events_of(unstarted);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].text("code"), "session_not_started");
    EXPECT_TRUE(before[0].recoverable());
    begin(c);
    // The sizes each meet a different check. 3 bytes is no whole number of 16-bit samples; 0 bytes
    // is 0 ms; 100 bytes is 50 samples, which at 16000 Hz last 3.125 ms; 1600 bytes is 800
    // samples, an exact 50 ms that is not among the allowed durations.
    struct Case {
        std::size_t bytes;
        std::string message;
        std::string detail;
    } cases[] = {
        {3, "PCM16LE audio requires an even byte length, got 3 bytes.", R"({"OddPcm16ByteLength":{"byte_len":3}})"},
        {0, "Unsupported realtime frame duration 0 ms. Use one of: [10, 20, 30].",
         R"({"UnsupportedFrameDuration":{"duration_ms":0,"supported_ms":[10,20,30]}})"},
        {100, "Realtime frame sample count 50 is not an exact millisecond duration at 16000 Hz.",
         R"({"NonIntegralFrameDuration":{"sample_count":50,"sample_rate_hz":16000}})"},
        {1600, "Unsupported realtime frame duration 50 ms. Use one of: [10, 20, 30].",
         R"({"UnsupportedFrameDuration":{"duration_ms":50,"supported_ms":[10,20,30]}})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bytes);
        const RealtimeReply reply = c.binary_message(frame_bytes(k.bytes));
        EXPECT_FALSE(reply.close_code);
        EXPECT_FALSE(reply.took_audio);  // the idle limit goes on
        auto events = events_of(reply);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type(), "error");
        EXPECT_EQ(events[0].text("code"), "invalid_audio_frame");
        EXPECT_EQ(events[0].text("message"), k.message);
        EXPECT_TRUE(events[0].recoverable());
        // Compares parsed values and not text, so the spacing of the detail does not matter.
        EXPECT_EQ(*events[0].v.find("detail"), json::parse(k.detail).value());
    }
    // Frames of 10, 20 and 30 ms are taken one after the other: the refused ones left no gap.
    for (std::size_t bytes : {320u, 640u, 960u}) {
        // 320, 640 and 960 bytes are 160, 320 and 480 samples, so 10, 20 and 30 ms. The 20 ms
        // given when configuring does not bind the frames that follow: each of the three durations
        // is taken.
        const RealtimeReply taken = c.binary_message(frame_bytes(bytes));
        EXPECT_TRUE(taken.took_audio) << bytes;
        EXPECT_TRUE(events_of(taken).empty()) << bytes;
    }
}

// A frame whose decode failed was taken all the same: the error is recoverable and the frames
// after it follow it, none refused as out of sequence.
TEST_F(RealtimeConnectionTest, AFrameWhoseDecodeFailedIsTakenAndTheNextFollowsIt) {
    // A shared flag rather than a plain value, set before the connection is made, so that the test
    // can turn the failure on and off while the session runs.
    engine.stream_fails = std::make_shared<bool>(false);
    RealtimeConnection c = connect();
    begin(c);
    EXPECT_TRUE(c.binary_message(frame_bytes(640)).took_audio);
    *engine.stream_fails = true;
    const RealtimeReply failed = c.binary_message(frame_bytes(640));
    // The frame counts as taken although its reply is an error. A caller can't read took_audio as
    // success of the decode.
    EXPECT_TRUE(failed.took_audio);
    auto errors = events_of(failed);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text("code"), "session_failed");
    EXPECT_TRUE(errors[0].recoverable());
    *engine.stream_fails = false;
    for (int i = 0; i < 3; ++i) {
        const RealtimeReply next = c.binary_message(frame_bytes(640));
        EXPECT_TRUE(next.took_audio) << i;
        // An empty list of types shows more in a failure message than a bare emptiness check
        // would: it prints whatever event came instead.
        EXPECT_EQ(types_of(events_of(next)), std::vector<std::string>{}) << i;
    }
}

// Unlike a bad frame, a bad format can't be recovered from: the session ends at once, before a
// start, and the engine is not asked for anything.
TEST_F(RealtimeConnectionTest, AnUnusableAudioFormatEndsTheSession) {
    struct Case {
        // The very large values guard against narrowing before the check. 65536 channels cut to 16
        // bits would read 0, and so would a rate of 4294967296 cut to 32 bits, and the message
        // would then name a value the client did not send.
        std::string configure;
        std::string message;
    } cases[] = {
        {R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":44100,"channels":1}})",
         "Unsupported realtime sample rate 44100 Hz. V48O accepts normalized 16 kHz audio only."},
        {R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":16000,"channels":2}})",
         "Unsupported realtime channel count 2. V48O accepts normalized mono audio only."},
        {R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":16000,"channels":1},"frame_duration_ms":25})",
         "Unsupported realtime frame duration 25 ms. Use one of: [10, 20, 30]."},
        // Past what the engine's own types hold: the value sent is named, not the type's limit.
        {R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":4294967296,"channels":1}})",
         "Unsupported realtime sample rate 4294967296 Hz. V48O accepts normalized 16 kHz audio only."},
        {R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":16000,"channels":65536}})",
         "Unsupported realtime channel count 65536. V48O accepts normalized mono audio only."},
        {R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":16000,"channels":1},"frame_duration_ms":4294967296})",
         "Unsupported realtime frame duration 4294967296 ms. Use one of: [10, 20, 30]."},
        {R"({"type":"audio.input.configure","format":{"encoding":"pcm_f32le","sample_rate_hz":16000,"channels":1}})",
         "Unsupported realtime audio encoding 'pcm_f32le'. Use pcm_s16le."},
        {R"({"type":"audio.input.configure","format":{"sample_rate_hz":"16000"}})", "audio.input.configure has a field of the wrong type."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.configure);
        RealtimeConnection c = connect();
        c.open();
        const RealtimeReply reply = c.text_message(k.configure);
        // The socket is closed with the normal code even though the format was refused. What went
        // wrong is told by the error event, not by the close code.
        EXPECT_EQ(reply.close_code, kCloseNormal);
        auto events = events_of(reply);
        ASSERT_EQ(types_of(events), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed"}));
        EXPECT_EQ(events[0].text("message"), k.message);
        EXPECT_FALSE(events[0].recoverable());
        // Once the session has ended, a start that would otherwise be valid gives no events at
        // all.
        EXPECT_TRUE(c.text_message(start_message()).texts.empty());
    }
    EXPECT_TRUE(engine.started.empty());
}

// The session's thread count holds for every decode of its audio; 0 asks for none; a count out of
// range ends the session.
TEST_F(RealtimeConnectionTest, TheSessionsInferenceThreadsHoldForItsDecodes) {
    // Values that mean "no count" (absent, null and 0) must reach the engine as nullopt and not as
    // zero. 65536 is the first whole number past the accepted range.
    struct Case {
        std::string member;
        std::optional<uint64_t> threads;
        std::string refusal;  // empty: the session starts
    } cases[] = {
        {"", std::nullopt, ""},
        {R"("inference_threads":null,)", std::nullopt, ""},
        {R"("inference_threads":1,)", 1, ""},
        {R"("inference_threads":0,)", std::nullopt, ""},  // no count, as in the file form
        {R"("inference_threads":65536,)", {}, "Invalid session.start: inference_threads must be a whole number from 0 to 65535."},
        {R"("inference_threads":"2",)", {}, "Invalid session.start: inference_threads must be an integer >= 0."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.member);
        engine.started.clear();
        // The list is cleared for each case because it collects the counts seen by decodes; those
        // of an earlier case would fail the comparison below.
        engine.decode_threads->clear();
        RealtimeConnection c = connect();
        auto events = start_with(c, k.member);
        ASSERT_FALSE(events.empty());
        if (!k.refusal.empty()) {
            EXPECT_TRUE(engine.started.empty());
            EXPECT_EQ(events[0].text("code"), "invalid_session_start");
            EXPECT_EQ(events[0].text("message"), k.refusal);
            continue;
        }
        // A hundred frames are 2 s of audio, enough for decodes to happen while streaming, and the
        // close adds the final one. The count has to hold for both kinds.
        stream(c, 100);
        c.text_message(R"({"type":"session.close"})");
        // Without this check the loop below would pass when no decode had run.
        ASSERT_FALSE(engine.decode_threads->empty());
        for (const auto& seen : *engine.decode_threads) EXPECT_EQ(seen, k.threads);
        // The count is set for the work of one message and must be gone when the call returns.
        // Left behind, it would apply to unrelated work done later on the same thread.
        EXPECT_EQ(ggml_runtime::job_cpu_thread_override(), std::nullopt) << "the count outlived the message";
    }
}

// A target is parsed at the start of the session. Absent and empty both give the default, "cpu"
// and "accelerated" give their own kinds, and another usable name is taken as a device id, kept as
// it was written.
TEST_F(RealtimeConnectionTest, TheExecutionTargetReachesTheEngineAndAnUnusableOneEndsTheSession) {
    using Kind = config::ExecutionTarget::Kind;
    struct Case {
        std::string member;
        // For a refused case this stays at its default and is not compared, since no session
        // starts that could carry it.
        config::ExecutionTarget target;
        std::string refusal;  // empty: the session starts
    } cases[] = {
        {"", {}, ""},
        {R"("execution_target":"",)", {}, ""},
        {R"("execution_target":"cpu",)", {Kind::Cpu, ""}, ""},
        {R"("execution_target":"accelerated",)", {Kind::Accelerated, ""}, ""},
        {R"("execution_target":"Vulkan0",)", {Kind::Device, "Vulkan0"}, ""},
        {R"("execution_target":"gpu/0",)", {},
         "Invalid session.start: Unsupported execution_target 'gpu/0'. Use auto, cpu, accelerated, or a physical GPU id from GET /v1/devices."},
        {R"("execution_target":7,)", {}, "Invalid session.start: execution_target must be a string."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.member);
        engine.started.clear();
        RealtimeConnection c = connect();
        auto events = start_with(c, k.member);
        ASSERT_FALSE(events.empty());
        if (k.refusal.empty()) {
            ASSERT_EQ(engine.started.size(), 1u);
            EXPECT_EQ(engine.started[0].execution_target, k.target);
            continue;
        }
        EXPECT_TRUE(engine.started.empty());
        EXPECT_EQ(events[0].text("code"), "invalid_session_start");
        EXPECT_EQ(events[0].text("message"), k.refusal);
    }
}

// The names a start gives are bounded as the file form's are: a long model or target is not quoted
// back. A prompt is text, not a name, and is taken as long as the message carries it.
TEST_F(RealtimeConnectionTest, StartTextsPastTheirBoundEndTheSessionBeforeAnyAudio) {
    // Eight times the 512 bytes a model name may have, which shows that the bound on names is not
    // applied to the prompt.
    const std::string prompt(4096, 'p');
    struct Case {
        // The lengths sit on both sides of the bound: 512 bytes is taken, 513 is refused. The 64
        // KiB cases check that the refusal is a fixed sentence, so a huge name does not come back
        // in the reply.
        std::string session;  // the session object's members
        std::string refusal;  // empty: the session starts
    } cases[] = {
        {R"("model":")" + std::string(512, 'm') + R"(")", ""},
        {R"("model":")" + std::string(513, 'm') + R"(")", "Invalid session.start: model must name a model."},
        {R"("model":")" + std::string(64 * 1024, 'm') + R"(")", "Invalid session.start: model must name a model."},
        {R"("model":"tiny","execution_target":")" + std::string(64 * 1024, 'd') + R"(")",
         "Invalid session.start: execution_target must name a target or a device."},
        {R"("model":"tiny","prompt":")" + prompt + R"(")", ""},
    };
    for (const auto& k : cases) {
        // The trace is cut to 40 characters, as some cases hold 64 KiB of text that would bury a
        // failure message.
        SCOPED_TRACE(k.session.substr(0, 40));
        engine.started.clear();
        RealtimeConnection c = connect();
        c.open();
        c.text_message(kConfigure);
        auto events = events_of(c.text_message(R"({"type":"session.start","session":{)" + k.session + "}}"));
        ASSERT_FALSE(events.empty());
        if (k.refusal.empty()) {
            ASSERT_EQ(engine.started.size(), 1u);
            // Among the cases that start, the model is either "tiny" with four bytes or the name
            // of exactly 512, which must arrive uncut.
            EXPECT_EQ(engine.started[0].model.size(), k.session.starts_with(R"("model":"tiny")") ? 4u : 512u);
            if (k.session.contains("prompt")) {
                EXPECT_EQ(engine.started[0].prompt, prompt);
            }
            continue;
        }
        expect_start_refused(events, k.refusal);
    }
}

// Refused at the start as the file form refuses it, not at the first decode in a family's words.
TEST_F(RealtimeConnectionTest, ALanguageThatIsNoLanguageCodeEndsTheSessionBeforeAnyAudio) {
    constexpr std::string_view kRefusal = "Invalid session.start: language is not a language code.";
    struct Case {
        // "auto" in whatever case and the empty string both reach the engine as no language at
        // all, while a real code such as zh-TW keeps its spelling. The refused ones hold a space,
        // a path, a non-ASCII letter or 33 characters.
        std::string member;
        std::optional<std::string> language;
        std::string_view refusal;  // empty: the session starts
    } cases[] = {
        {R"("language":"zh-TW",)", "zh-TW", ""},
        {R"("language":"auto",)", std::nullopt, ""},
        {R"("language":"AUTO",)", std::nullopt, ""},  // the families take codes in any case
        {R"("language":"Auto",)", std::nullopt, ""},
        {R"("language":"",)", std::nullopt, ""},
        {R"("language":"en us",)", {}, kRefusal},
        {R"("language":"../en",)", {}, kRefusal},
        {R"("language":"français",)", {}, kRefusal},
        {R"("language":")" + std::string(33, 'e') + R"(",)", {}, kRefusal},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.member);
        engine.started.clear();
        RealtimeConnection c = connect();
        auto events = start_with(c, k.member);
        ASSERT_FALSE(events.empty());
        if (k.refusal.empty()) {
            ASSERT_EQ(engine.started.size(), 1u);
            EXPECT_EQ(engine.started[0].language, k.language);
            continue;
        }
        expect_start_refused(events, k.refusal);
    }
}

// The refusal names the field the client sent the list in.
TEST_F(RealtimeConnectionTest, AnUnusableHotWordListIsRefusedUnderItsOwnName) {
    std::string many;
    // 1025 words, one more than the list may hold. Each adds its own comma, so the last one is
    // removed before the array is closed.
    for (int i = 0; i < 1025; ++i) many += "\"w\",";
    many.pop_back();
    RealtimeConnection c = connect();
    c.open();
    c.text_message(kConfigure);
    auto events = events_of(c.text_message(R"({"type":"session.start","session":{"model":"tiny","hotwords":[)" + many + "]}}"));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(engine.started.empty());
    // The same limit on phrase_bias.phrases is reported under that name instead, so the message
    // points at the field the client has to change.
    EXPECT_EQ(events[0].text("message"), "Invalid session.start: hotwords holds more than 1024 hot words.");
}

// A boost far past any useful one leaves the decoders' float sums no room for the audio, and the
// engine's work grows with the hot words' count and length.
TEST_F(RealtimeConnectionTest, ThePhraseBiasReachesTheEngineAndAnUnusableOneEndsTheSession) {
    const std::string longest(1024, 'a');
    std::string many;
    // Here the trailing comma stays, because the cases that use it append one more element. With "
    // " the list has 1025 entries, but the blank one is dropped and 1024 are accepted; with "w"
    // there are 1025 real words and the start is refused. So blanks are dropped before the words
    // are counted.
    for (int i = 0; i < 1024; ++i) many += "\"w\",";
    struct Case {
        std::string bias;
        // The bounds themselves are allowed: -1000 passes and 1000.5 does not. 1e37 still fits a
        // float and is refused by the range, while -3.5e38 is beyond the largest float, about
        // 3.4e38, and must get the same refusal rather than turn into an infinity.
        std::optional<float> boost;
        std::string refusal;  // empty: the session starts
        // A word is kept as written, so " Vestral" keeps its leading space, while entries made up
        // of white space alone are dropped, the ideographic space U+3000 included. The default
        // lets cases without phrases expect an empty list.
        std::vector<std::string> hotwords = {};
    } cases[] = {
        {R"({"phrases":["Vestral"],"boost":2})", 2.0f, "", {"Vestral"}},
        {R"({"phrases":[" Vestral",""," \t","\u3000"]})", {}, "", {" Vestral"}},
        {R"({"boost":-1000})", -1000.0f, ""},
        {R"({"boost":1000.5})", {}, "Invalid session.start: phrase_bias.boost must be a number from -1000 to 1000."},
        {R"({"boost":1e37})", {}, "Invalid session.start: phrase_bias.boost must be a number from -1000 to 1000."},
        {R"({"boost":-3.5e38})", {}, "Invalid session.start: phrase_bias.boost must be a number from -1000 to 1000."},
        {R"({"phrases":[")" + longest + R"("]})", {}, "", {longest}},
        {R"({"phrases":[")" + longest + R"(b"]})", {}, "Invalid session.start: phrase_bias.phrases holds a hot word longer than 1024 bytes."},
        {R"({"phrases":[)" + many + R"(" "]})", {}, "", std::vector<std::string>(1024, "w")},
        {R"({"phrases":[)" + many + R"("w"]})", {}, "Invalid session.start: phrase_bias.phrases holds more than 1024 hot words."},
        {R"({"boost":"high"})", {}, "Invalid session.start: phrase_bias.boost must be a number."},
        {R"(["Vestral"])", {}, "Invalid session.start: phrase_bias must be an object."},
        {R"({"phrases":"Vestral"})", {}, "Invalid session.start: phrase_bias.phrases must be a list of strings."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bias);
        engine.started.clear();
        RealtimeConnection c = connect();
        c.open();
        c.text_message(kConfigure);
        auto events = events_of(c.text_message(R"({"type":"session.start","session":{"model":"tiny","phrase_bias":)" + k.bias + "}}"));
        ASSERT_FALSE(events.empty());
        if (k.refusal.empty()) {
            ASSERT_EQ(engine.started.size(), 1u);
            EXPECT_EQ(engine.started[0].hotword_boost, k.boost);
            EXPECT_EQ(engine.started[0].hotwords, k.hotwords);
            continue;
        }
        EXPECT_TRUE(engine.started.empty());
        EXPECT_EQ(events[0].text("code"), "invalid_session_start");
        EXPECT_EQ(events[0].text("message"), k.refusal);
    }
}

// Each kind of target maps to one placement preference, and the id is passed on for a named
// device. The services must be the very object the kernel state holds and not a second set made
// for the detectors.
TEST(LiveVadPlacement, DetectorsRunOnTheKernelsServicesWhereTheTargetSays) {
    using Kind = config::ExecutionTarget::Kind;
    using P = vad::PlacementPreference;
    KernelState state;
    state.services = std::make_shared<const execution::NativeExecutionServices>();
    struct Case {
        config::ExecutionTarget target;
        P preference;
    } cases[] = {
        {{Kind::Auto, ""}, P::Auto},
        {{Kind::Cpu, ""}, P::CpuOnly},
        {{Kind::Accelerated, ""}, P::AcceleratedOnly},
        {{Kind::Device, "Vulkan0"}, P::Exact},
    };
    for (const auto& k : cases) {
        const auto placement = live_vad_placement(state, k.target);
        EXPECT_EQ(placement.services, state.services);
        EXPECT_EQ(placement.preference, k.preference) << config::execution_target_name(k.target);
        // For the kinds other than Device the id is empty, so this also checks that no device is
        // pinned by accident.
        EXPECT_EQ(placement.exact_device, k.target.device_id);
    }
}

// A message read two ways, as a repeated key would be, is refused before it acts.
TEST_F(RealtimeConnectionTest, BadTextMessagesAreRecoverableErrors) {
    struct Case {
        // The two messages with a repeated key both contain a session.close. If either acted
        // before the refusal, the connection would be over and the cases after it would get no
        // events.
        std::string text;
        std::string code;
        // The columns count from 1. In the first repeated-key case column 30 is the closing quote
        // of the second "type". In the nesting case the brackets begin at column 29, so column 155
        // is the 127th of them, at depth 128 with the outer object counted.
        std::string message;
    } cases[] = {
        {"not json", "invalid_message", "Realtime message could not be read: expected ident at line 1 column 2."},
        {"[1,2]", "invalid_message", "Realtime message was not a JSON object."},
        {R"({"kind":"session.start"})", "invalid_message", "Realtime message has no type."},
        {R"({"type":"session.pause"})", "unknown_message_type", "Unknown realtime message type 'session.pause'."},
        {R"({"type":"session.pause","type":"session.close"})", "invalid_message",
         "Realtime message could not be read: duplicate JSON object key `type` at line 1 column 30."},
        {R"({"type":"session.close","x":{"a":1,"a":2}})", "invalid_message",
         "Realtime message could not be read: duplicate JSON object key `a` at line 1 column 38."},
        {R"({"type":"session.close","x":)" + std::string(200, '['), "invalid_message",
         "Realtime message could not be read: recursion limit exceeded at line 1 column 155."},
        // A type past the quoted bound is quoted up to the last whole character within it.
        {R"({"type":")" + euros(6000) + R"("})", "unknown_message_type", "Unknown realtime message type '" + euros(kMaxErrorMessageBytes / 3) + "'."},
    };
    // All cases run on this one connection, so each also proves that the error before it left the
    // session usable.
    RealtimeConnection c = connect();
    begin(c);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        const RealtimeReply reply = c.text_message(k.text);
        EXPECT_FALSE(reply.close_code);
        auto events = events_of(reply);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text("code"), k.code);
        EXPECT_EQ(events[0].text("message"), k.message);
        EXPECT_TRUE(events[0].recoverable());
    }
    // The session is still running after all those errors: a second start is refused as such, and
    // can be recovered from too, without a second session being started on the engine.
    auto again = events_of(c.text_message(start_message()));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text("code"), "session_already_started");
    EXPECT_TRUE(again[0].recoverable());
    EXPECT_EQ(engine.started.size(), 1u);
}

// However a session ends, audio.input.stopped and session.closed are its last two events, in that
// order, with an error before them when the end was not a plain close.
TEST_F(RealtimeConnectionTest, EverySessionEndsWithStoppedAndClosed) {
    struct Case {
        std::string name;
        // False for the refused start as well, because there the message under test is itself the
        // start, sent to a connection that has just been opened.
        bool start;
        std::optional<std::string> refusal;
        std::string message;
        std::vector<std::string> types;
        // Cancelling a started session closes it with "cancelled", although the message gives
        // "desktop_cancelled" as its reason. A cancel before the start is answered with the
        // client's own text, as the test of the echoed reason shows.
        std::string closed_reason;
    } cases[] = {
        {"cancel", true, std::nullopt, R"({"type":"session.cancel","reason":"desktop_cancelled"})",
         {"error", "audio.input.stopped", "session.closed"}, "cancelled"},
        {"close before start", false, std::nullopt, R"({"type":"session.close"})", {"audio.input.stopped", "session.closed"},
         "client_closed"},
        {"refused start", false, "model 'tiny' is not loaded; this kernel serves 'base'", start_message(),
         {"error", "audio.input.stopped", "session.closed"}, "session_start_failed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Set on each pass, so that nullopt also clears a refusal left by an earlier case. It is
        // in place before the connection is made.
        engine.refusal = k.refusal;
        RealtimeConnection c = connect();
        if (k.start) {
            begin(c);
        } else {
            c.open();
        }
        const RealtimeReply reply = c.text_message(k.message);
        EXPECT_EQ(reply.close_code, kCloseNormal);
        auto events = events_of(reply);
        EXPECT_EQ(types_of(events), k.types);
        EXPECT_EQ(events.back().text("reason"), k.closed_reason);
        if (events.front().type() == "error") {
            EXPECT_FALSE(events.front().recoverable());
        }
        if (k.refusal) {
            EXPECT_EQ(events.front().text("message"), *k.refusal);
        }
    }
}

// A client's cancel reason comes back in the closing events: whole when it fits the bound of a
// quoted value, else cut at the last whole character within it.
TEST_F(RealtimeConnectionTest, ACancelReasonIsEchoedWithinTheQuotedBound) {
    const std::string bound(kMaxErrorMessageBytes, 'r');
    const struct {
        const char* name;
        std::string reason;
        // The division gives the number of whole three-byte characters that fit the bound. With a
        // bound of 10 bytes, for instance, three euro signs would fit and the tenth byte would
        // stay unused rather than hold part of a fourth.
        std::string echoed;
    } cases[] = {
        {"a short reason", "dictation_aborted", "dictation_aborted"},
        {"no reason", "", "cancelled"},
        {"a reason of the bound", bound, bound},
        {"a reason past the bound", bound + std::string(40000, 'r'), bound},
        {"three-byte characters past the bound", euros(20000), euros(kMaxErrorMessageBytes / 3)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RealtimeConnection c = connect();
        c.open();
        // The reason is put into the JSON as it is, so a new case must not contain quotes,
        // backslashes or control characters.
        const RealtimeReply reply = c.text_message(R"({"type":"session.cancel","reason":")" + k.reason + R"("})");
        EXPECT_EQ(reply.close_code, kCloseNormal);
        auto events = events_of(reply);
        // As no session was started, there is no error event ahead of the closing ones.
        ASSERT_EQ(types_of(events), (std::vector<std::string>{"audio.input.stopped", "session.closed"}));
        for (const auto& e : events) {
            EXPECT_EQ(e.text("reason"), k.echoed) << e.type();
        }
    }
}

// Audio that stops without a close: what the session heard is decoded, then it ends naming the
// cause; a connection that never started a session ends the same way.
TEST_F(RealtimeConnectionTest, NoAudioForTheIdleLimitEndsTheSession) {
    RealtimeConnection c = connect();
    auto events = begin(c);
    auto streamed = stream(c, 60);
    // The limit is told to the connection, which puts it into the message as "300 s". No time
    // passes in the test: deciding that the limit was reached is the caller's part.
    const RealtimeReply idle = c.audio_idle(std::chrono::seconds(300));
    EXPECT_EQ(idle.close_code, kCloseNormal);
    auto ending = events_of(idle);
    // The final comes first, so the client still gets the text of the audio already sent. The
    // error that names the cause comes after the audio has stopped and just before the closing.
    ASSERT_EQ(types_of(ending), (std::vector<std::string>{"transcript.final", "audio.input.stopped", "error", "session.closed"}));
    EXPECT_EQ(ending[0].text("text"), "hello world");
    EXPECT_EQ(ending[2].text("code"), "audio_idle_timeout");
    EXPECT_EQ(ending[2].text("message"), "No audio arrived for 300 s: the realtime session was closed.");
    EXPECT_FALSE(ending[2].recoverable());
    EXPECT_EQ(ending[3].text("reason"), "audio_idle_timeout");
    events.insert(events.end(), streamed.begin(), streamed.end());
    events.insert(events.end(), ending.begin(), ending.end());
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].seq(), events[i - 1].seq() + 1) << i;
    EXPECT_TRUE(c.audio_idle(std::chrono::seconds(300)).texts.empty());  // over: nothing more

    RealtimeConnection unstarted = connect();
    unstarted.open();
    const RealtimeReply quiet = unstarted.audio_idle(std::chrono::seconds(2));
    EXPECT_EQ(quiet.close_code, kCloseNormal);
    // With no session there is nothing left to decode, and the error here comes before
    // audio.input.stopped, the other way round from a started session.
    EXPECT_EQ(types_of(events_of(quiet)), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed"}));
}

// When the final decode fails, the session's closing still turns its last partial into a final,
// on the idle limit as on the client's close.
TEST_F(RealtimeConnectionTest, AFailedFinalLeavesTheLastPartialAsTheFinalHoweverTheSessionEnds) {
    engine.finals_fail = true;
    // Both ways of ending run against the same failing engine, each on its own connection, so
    // neither can rely on what the other left behind.
    for (const bool idle : {true, false}) {
        RealtimeConnection c = connect();
        begin(c);
        auto streamed = stream(c, 60);
        ASSERT_FALSE(streamed.empty());
        EXPECT_EQ(streamed.back().type(), "transcript.partial");
        const RealtimeReply ended = idle ? c.audio_idle(std::chrono::seconds(300)) : c.text_message(R"({"type":"session.close"})");
        const auto events = events_of(ended);
        const std::string reason = idle ? "audio_idle_timeout" : "client_closed";
        std::vector<std::string> expected{"error", "transcript.final", "audio.input.stopped", "session.closed"};
        // On the idle limit a second error, the one for the limit, goes in after the final: error,
        // transcript.final, error, audio.input.stopped, session.closed. The first error is the
        // failed decode and is recoverable.
        if (idle) expected.insert(expected.begin() + 2, "error");
        ASSERT_EQ(types_of(events), expected) << idle;
        EXPECT_TRUE(events[0].recoverable());
        EXPECT_EQ(events[1].text("text"), "hello world");
        // The second to last event is audio.input.stopped. After a failed final it gives the cause
        // of the ending, unlike a close whose final succeeds, where it says "input_finished".
        EXPECT_EQ(events[events.size() - 2].text("reason"), reason);
        EXPECT_EQ(events.back().text("reason"), reason);
    }
}

// A decode refused for what the session asked (a language the model lacks) would be refused again
// for every frame: the session ends at the first, and lets go of the model.
TEST_F(RealtimeConnectionTest, ADecodeRefusingTheSessionsOptionsEndsTheSession) {
    engine.options_refused = true;
    RealtimeConnection c = connect();
    begin(c);
    std::vector<Event> events;
    std::optional<uint16_t> close_code;
    // Frames are sent here directly because stream() does not hand back the close code. The loop
    // stops at the first reply that has one, and sixty frames bound it should none come.
    for (int i = 0; i < 60 && !close_code; ++i) {
        *engine.now += std::chrono::milliseconds(20);
        const RealtimeReply reply = c.binary_message(frame_bytes(640));
        for (auto& e : events_of(reply)) events.push_back(std::move(e));
        close_code = reply.close_code;
    }
    EXPECT_EQ(close_code, kCloseNormal);
    // These are the events of the whole loop and not of one reply, so a single error shows that
    // the refusal was not repeated for further frames.
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed"}));
    EXPECT_EQ(events[0].text("code"), "session_failed");
    EXPECT_NE(events[0].text("message").find("no such language"), std::string::npos) << events[0].text("message");
    EXPECT_FALSE(events[0].recoverable());
    // The connection is still in scope here, so the model was let go by the session's end and not
    // by the destructor.
    EXPECT_TRUE(engine.hold.expired());
    EXPECT_EQ(logged(), std::vector<bool>{false});
}

// However the session ends, its hold on the model goes with it, while the socket may stay open
// until the client answers the close; the run log has it once, a success only when the client
// closed it.
TEST_F(RealtimeConnectionTest, AnEndedSessionLetsGoOfTheModelAtOnce) {
    const struct {
        const char* name;
        // A plain function pointer is enough, as the lambdas below capture nothing and get the
        // connection as their argument.
        RealtimeReply (*end)(RealtimeConnection&);
        bool success;
    } endings[] = {
        {"close", [](RealtimeConnection& c) { return c.text_message(R"({"type":"session.close"})"); }, true},
        {"cancel", [](RealtimeConnection& c) { return c.text_message(R"({"type":"session.cancel"})"); }, false},
        {"idle", [](RealtimeConnection& c) { return c.audio_idle(std::chrono::seconds(300)); }, false},
        {"oversized message", [](RealtimeConnection& c) { return c.oversized_message(); }, false},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        // Cleared so that the log holds just this ending's run. Without it the comparison below
        // would also see the runs of earlier endings.
        runs.clear();
        RealtimeConnection c = connect();
        begin(c);
        stream(c, 5);
        ASSERT_FALSE(engine.hold.expired());
        // A running session is not in the log yet: its run is written when it ends, once its
        // success is known.
        EXPECT_EQ(logged(), std::vector<bool>{});
        const RealtimeReply reply = ending.end(c);
        ASSERT_TRUE(reply.close_code.has_value());
        EXPECT_TRUE(engine.hold.expired());
        // Sent to a session that is already over, to show that a later close neither logs a second
        // run nor turns a failure into a success.
        c.text_message(R"({"type":"session.close"})");
        EXPECT_EQ(logged(), std::vector<bool>{ending.success});
    }
}

// A session the client leaves without an end is an unfinished run; one that never started is none.
TEST_F(RealtimeConnectionTest, ADroppedSessionIsLoggedAsFailedAndARefusedStartNotAtAll) {
    {
        RealtimeConnection c = connect();
        begin(c);
        stream(c, 5);
    }
    // The run is logged as the connection is destroyed at the end of the block, with no message
    // from the client.
    EXPECT_EQ(logged(), std::vector<bool>{false});
    engine.refusal = "no model";
    {
        RealtimeConnection c = connect();
        begin(c);
    }
    // Still the single entry of the first connection: the refused start has added none.
    EXPECT_EQ(logged(), std::vector<bool>{false});
}

// The one ending here with a close code of its own: the client learns from the code, as well as
// from the error event, that its message was too large.
TEST_F(RealtimeConnectionTest, AnOversizedMessageEndsTheSessionWithTooBig) {
    RealtimeConnection c = connect();
    begin(c);
    const RealtimeReply reply = c.oversized_message();
    EXPECT_EQ(reply.close_code, kCloseTooBig);
    auto events = events_of(reply);
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed"}));
    EXPECT_EQ(events[0].text("code"), "message_too_large");
    EXPECT_FALSE(events[0].recoverable());
}

// A reconnection names the session id its events carried: one the client chose, or the one the
// kernel gave a session started without.
TEST_F(RealtimeConnectionTest, AReconnectionContinuesTheNumbersAndKeepsItsIdsApart) {
    // Both passes use the fixture's one resume table, but under different ids, "resumed" and then
    // the fallback, so neither continues the other's numbers.
    for (const std::string named : {"resumed", ""}) {
        SCOPED_TRACE(named.empty() ? "named by the kernel" : "named by the client");
        uint64_t last_seq = 0;
        std::string first_utterance;
        std::string session_id;
        {
            RealtimeConnection c = connect();
            // Index 1 is session.created. The capabilities at index 0 would not do, as they go out
            // before a start and carry the fallback id even when the client names another.
            session_id = begin(c, named)[1].text("session_id");
            auto streamed = stream(c, 60);
            ASSERT_FALSE(streamed.empty());
            last_seq = streamed.back().seq();
            first_utterance = streamed.front().text("utterance_id");
            // The connection drops without a close.
        }
        ASSERT_EQ(session_id, named.empty() ? "rt_fallback" : named);
        // Leaves just the reconnection's start in the list, so that index 0 below refers to it.
        engine.started.clear();
        RealtimeConnection c = connect();
        auto events = begin(c, session_id);
        ASSERT_EQ(events.size(), 4u);
        // Greater, and not exactly one more: the client needs numbers that keep rising over the
        // drop, and the reconnection's capabilities have been sent before this event.
        EXPECT_GT(events[1].seq(), last_seq);
        EXPECT_EQ(events[1].text("session_id"), session_id);
        // Event ids count from the beginning again on a new connection, where this one would be
        // evt_1 once more. The suffix _r1 keeps it apart from the first connection's evt_1.
        EXPECT_EQ(events[1].text("event_id"), "evt_1_r1");
        ASSERT_EQ(engine.started.size(), 1u);
        // The engine sees the id with the suffix while the client goes on seeing its own, so what
        // the engine names after the session does not clash with the earlier connection's names.
        EXPECT_EQ(engine.started[0].session_id, session_id + "_r1");
        auto streamed = stream(c, 60);
        ASSERT_FALSE(streamed.empty());
        EXPECT_NE(streamed.front().text("utterance_id"), first_utterance);
        EXPECT_EQ(streamed.front().seq(), events.back().seq() + 1);
    }

    // A session id no session carried starts from the bottom.
    RealtimeConnection fresh = connect();
    // 2 and not 1, because the capabilities have taken the first number of this connection.
    EXPECT_EQ(begin(fresh, "other")[1].seq(), 2u);
}

// A paired device resumes only its own sessions: another device's id, or the operator's, starts
// from the bottom under it and leaves the owner's numbers as they were.
TEST_F(RealtimeConnectionTest, AnotherDevicesSessionIdIsANewSession) {
    uint64_t last_seq = 0;
    {
        RealtimeConnection owner = connect("device-a");
        begin(owner, "shared");
        // The owner's connection ends with the block, without a close, so that its numbers are
        // there to be resumed at the end of the test.
        last_seq = stream(owner, 60).back().seq();
    }
    for (const std::optional<std::string>& other : {std::optional<std::string>("device-b"), std::optional<std::string>()}) {
        SCOPED_TRACE(other.value_or("the operator"));
        engine.started.clear();
        RealtimeConnection c = connect(other);
        auto events = begin(c, "shared");
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[1].seq(), 2u);
        EXPECT_EQ(events[1].text("event_id"), "evt_1");
        ASSERT_EQ(engine.started.size(), 1u);
        EXPECT_EQ(engine.started[0].session_id, "shared");
        // Moves the other party's numbers on under the same id. Had they been kept under the id
        // alone, the owner's checks below would meet them.
        stream(c, 60);
    }
    engine.started.clear();
    RealtimeConnection again = connect("device-a");
    auto events = begin(again, "shared");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_GT(events[1].seq(), last_seq);
    ASSERT_EQ(engine.started.size(), 1u);
    // _r1 and not a higher count: the sessions the others ran as "shared" in between did not count
    // as reconnections of the owner's.
    EXPECT_EQ(engine.started[0].session_id, "shared_r1");
}

// A paired device is told why its session could not start, not in which folder of this computer:
// the home folder is named by what it is. The local application is told the path.
TEST(RealtimeConnectionFolders, ARefusalNamesNoFolderOfThisComputerToADevice) {
    vestral::testing::ScopedEnv models{"VESTRAL_MODELS_DIR", std::nullopt};
    KernelState state;
    state.home = "/srv/alice/.vestral";
    const std::string why = "the model pack tiny.vstr failed verification: cannot read ";
    BoundPack refused{.path = "/srv/alice/.vestral/packs/tiny.vstr", .model_id = "tiny"};
    // The path lies in the home folder set above and is part of the refusal's text, which is how
    // it would reach a client if the text were passed on unchanged.
    refused.refusal = why + "/srv/alice/.vestral/packs/tiny.vstr";
    state.model->bind(std::move(refused));
    const auto engine = bound_model_live_engine(state);
    RealtimeResumeTable resume;
    RealtimeLimits limits;
    RunLog runs;
    for (const std::optional<std::string>& device : {std::optional<std::string>("device-a"), std::optional<std::string>()}) {
        SCOPED_TRACE(device.value_or("the local application"));
        RealtimeConnection c(*engine, resume, runs, limits, "rt_fallback", device);
        c.open();
        c.text_message(kConfigure);
        const std::vector<Event> events = events_of(c.text_message(start_message()));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].text("code"), "session_start_failed");
        // Just the home part is replaced, and the rest of the path stays: a device reads "the
        // server's home folder/packs/tiny.vstr", which still tells which pack failed.
        EXPECT_EQ(events[0].text("message"), why + (device ? "the server's home folder" : "/srv/alice/.vestral") + "/packs/tiny.vstr");
    }
}

}  // namespace
}  // namespace vestral::kernel
