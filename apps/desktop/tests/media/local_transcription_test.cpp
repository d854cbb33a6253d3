// The media commands against a stand-in kernel that records the raw request, and against the real
// kernel: a file transcription without a model, a Voice ID enrolment, a precise timeline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_kernel.h"
#include "json/reader.h"
#include "json/record.h"
#include "local_transcribe/daemon_request_url.h"
#include "local_transcribe/local_transcription.h"
#include "local_transcribe/media_upload.h"
#include "local_transcribe/source_audio_requests.h"
#include "loopback_listener.h"
#include "pack_import/local_path_import.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::local_transcribe {
namespace {

using media_testing::FakeKernel;
using media_testing::RecordedPart;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;

// 21 bytes; the upload length cases below count from this size.
const std::string kMedia = "RIFF-fake-media-bytes";

// Builds a whole HTTP response. Each extra header must bring its own line break, because
// Content-Length follows directly; that length is taken from the body, so the two agree.
std::string reply_with(const std::string& extra_headers, const std::string& body = R"({"text":"hi"})",
                       const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Gives each test a granted `talk.wav` and the registries the commands work on. Tests vary the
// kernel, the options or the grant and leave the rest alone.
struct MediaFixture : ::testing::Test {
    TempDir dir;
    media_grants::MediaGrantRegistry grants;
    engine_activity::EngineActivityRegistry activity;
    // The three scope callbacks accept whatever they are asked, so no scope stands in the way of a
    // grant here.
    media_grants::MediaScopes scopes{[](const auto&) { return std::expected<void, std::string>(); },
                                     [](const auto&) { return std::expected<void, std::string>(); },
                                     [](const auto&) { return std::expected<void, std::string>(); }};
    // Read through a callback when a command asks for it, so a test can change it between runs.
    std::atomic<bool> cpu_forced{false};
    std::string grant_id;

    void SetUp() override {
        write_bytes(dir / "talk.wav", kMedia);
        grant_id = media_grants::grant_media_path(grants, scopes, dir / "talk.wav").value().id;
    }
    // The endpoint callback holds copies of the address and process id and gives the same endpoint
    // on each read, so a command sees no change of daemon unless a test builds its own kernel.
    MediaKernel kernel_at(std::string url, uint32_t pid = 41) {
        return MediaKernel{[url, pid] { return sidecar::DaemonEndpoint{url, "token", pid}; },
                           [this] { return cpu_forced.load(); }};
    }
    // `json` is pasted in before the closing brace, so it must be empty or begin with a comma, as
    // in `,"diarize":false`. Text that does not decode makes `value()` throw, which fails the
    // test.
    desktop::LocalTranscribeFileOptions options(const std::string& json) {
        return json::from_text<desktop::LocalTranscribeFileOptions>(
                   R"({"grantId":")" + grant_id + R"(","model":"whisper-small","responseFormat":"verbose_json")" + json + "}")
            .value();
    }
};

// Skips the 27 characters of the header name, colon and space, and takes the 32 of the id. The
// search is case-sensitive; a missing header gives an empty string.
std::string attempt_header(const std::string& head) {
    auto at = head.find("x-vestral-request-attempt: ");
    return at == std::string::npos ? "" : head.substr(at + 27, 32);
}

// Part lists are compared whole and in order, so an unexpected extra part fails as well as a
// missing one.
TEST_F(MediaFixture, OptionSetsBecomeExactPartLists) {
    struct Case {
        std::string options;
        bool cpu_forced;
        std::vector<RecordedPart> extra;
    };
    // Forced CPU wins over a requested "accelerated". The execution target and language are
    // trimmed, and "auto" then sends no part, but "AUTO" is not taken for it and goes out as
    // written. For the timeline precision "auto" is sent and a blank value is left out. Phrases
    // keep their spaces and may be empty; an empty list still sends its boost, with 2.0 written as
    // "2".
    const std::vector<Case> cases = {
        {"", false, {}},
        {"", true, {{"execution_target", "cpu"}}},
        {R"(,"executionTarget":" accelerated ")", true, {{"execution_target", "cpu"}}},
        {R"(,"executionTarget":" accelerated ","language":" en ")", false,
         {{"execution_target", "accelerated"}, {"language", "en"}}},
        {R"(,"executionTarget":" auto ","language":"auto","timelinePrecision":"  ")", false, {}},
        {R"(,"executionTarget":"AUTO")", false, {{"execution_target", "AUTO"}}},
        {R"(,"inferenceThreads":8,"diarize":false,"timestampGranularities":["word","segment"],"timelinePrecision":"auto","transcriptionId":" t-1 ")",
         false,
         {{"inference_threads", "8"},
          {"diarize", "false"},
          {"timestamp_granularities[]", "word"},
          {"timestamp_granularities[]", "segment"},
          {"timeline_precision", "auto"},
          {"transcription_id", "t-1"}}},
        {R"(,"phraseBias":{"phrases":[],"boost":2.0})", false, {{"hotword_boost", "2"}}},
        {R"(,"phraseBias":{"phrases":[" a",""]})", false, {{"hotword", " a"}, {"hotword", ""}}},
        {R"(,"phraseBias":{"phrases":["x"],"boost":0.5})", false, {{"hotword", "x"}, {"hotword_boost", "0.5"}}},
    };
    for (const auto& c : cases) {
        FakeKernel fake(reply_with(""));
        cpu_forced = c.cpu_forced;
        auto reply = transcribe_file_local(kernel_at(fake.url()), grants, activity, options(c.options));
        ASSERT_TRUE(reply) << reply.error();
        // These three parts lead in each case; the parts of the case follow.
        std::vector<RecordedPart> expected = {{"file", kMedia}, {"model", "whisper-small"}, {"response_format", "verbose_json"}};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(fake.parts(), expected) << c.options;
        std::string head = fake.head();
        EXPECT_NE(head.find("POST /v1/audio/transcriptions HTTP/1.1"), std::string::npos);
        EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_NE(head.find("Accept: application/json, text/plain"), std::string::npos);
        EXPECT_NE(head.find("filename=\"talk.wav\""), fake.raw().find("Content-Type: application/octet-stream"));
        // The endpoint carries a token, yet the request has no Authorization header.
        EXPECT_EQ(head.find("Authorization"), std::string::npos);
        EXPECT_EQ(attempt_header(head).size(), 32u);
        // An attempt id was sent, but this reply did not echo it, so none is reported and the
        // command still succeeds.
        EXPECT_EQ(reply->attempt_id, std::nullopt);
    }
}

// The filename parameter of the file part, read back as a quoted string.
std::string sent_file_name(const std::string& raw) {
    // The whole request is searched, as the file name stands in the head of a form part and not in
    // the HTTP head.
    auto at = raw.find("filename=\"");
    if (at == std::string::npos) return "(none)";
    std::string name;
    // The search text is 10 characters long, so the name starts at `at + 10`.
    for (size_t i = at + 10; i < raw.size() && raw[i] != '"'; ++i) {
        // A backslash makes the next character literal: `\"` adds a quote to the name instead of
        // ending it, and `\\` adds one backslash.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        name += raw[i];
    }
    return name;
}

// Each name is used for a real file, so what is sent comes from the granted path. The last is 251
// + 4 = 255 bytes, the usual limit for one file name. "%22.wav" shows that percent signs are
// neither decoded nor escaped.
TEST_F(MediaFixture, FileNamesReachTheKernelAsTheyAre) {
    // Only a line break, which cannot stand in a header, is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"say \"hi\".wav", "say \"hi\".wav"},     {"back\\slash.wav", "back\\slash.wav"},
        {"two\nlines\r.wav", "twolines.wav"},      {"%22.wav", "%22.wav"},
        {"-dash.wav", "-dash.wav"},                 {std::string(251, 'n') + ".wav", std::string(251, 'n') + ".wav"},
    };
    for (const auto& [name, kept] : cases) {
        write_bytes(dir / name, kMedia);
        auto opts = options("");
        // Replaces the grant of `talk.wav` that `options` fills in.
        opts.grant_id = media_grants::grant_media_path(grants, scopes, dir / name).value().id;
        FakeKernel fake(reply_with(""));
        auto reply = transcribe_file_local(kernel_at(fake.url()), grants, activity, opts);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(sent_file_name(fake.raw()), kept) << name;
        // The file's bytes must still follow intact after an awkward name.
        EXPECT_EQ(fake.parts().front(), (RecordedPart{"file", kMedia})) << name;
    }
}

TEST_F(MediaFixture, UploadSendsExactlyTheGrantedLength) {
    // A file that grew since the grant sends the granted bytes only; one that shrank is refused.
    struct Case {
        uint64_t granted;
        std::optional<std::string> sent;
    };
    // The file stays at 21 bytes while the granted length varies: 21 sends it whole, 4 sends
    // "RIFF", and 22 asks for one byte more than there is and is refused.
    for (const auto& c : {Case{kMedia.size(), kMedia}, Case{4, kMedia.substr(0, 4)}, Case{kMedia.size() + 1, std::nullopt}}) {
        FakeKernel fake(reply_with(""));
        MediaUpload upload;
        upload.url = fake.url() + "/v1/audio/transcriptions";
        upload.file_field = "file";
        upload.file_name = "talk.wav";
        // The descriptor is owned by the upload and moves away with it; close-on-exec keeps it out
        // of child processes.
        upload.file = UniqueFd(::open((dir / "talk.wav").c_str(), O_RDONLY | O_CLOEXEC));
        upload.file_size = c.granted;
        // Both callbacks accept, so a refusal here has to come from the upload itself.
        auto sent = send_media_upload(
            std::move(upload), [] { return std::expected<void, std::string>(); },
            [](const UploadReplyHead&) { return std::expected<void, std::string>(); });
        if (c.sent) {
            ASSERT_TRUE(sent) << sent.error().message;
            EXPECT_EQ(fake.parts(), (std::vector<RecordedPart>{{"file", *c.sent}})) << c.granted;
        } else {
            ASSERT_FALSE(sent);
            // Searched for as a part of the message, so other text may stand around it.
            EXPECT_NE(sent.error().message.find(media_grants::kChangedAfterGrantText), std::string::npos) << sent.error().message;
        }
    }
}

TEST_F(MediaFixture, ReplyHeadersAndAttemptEcho) {
    // A history id with a byte above 126 is dropped; an error status is a result.
    auto run_with = [&](const std::string& headers, const std::string& status = "200 OK") {
        FakeKernel fake(reply_with(headers, "body text", status));
        return transcribe_file_local(kernel_at(fake.url()), grants, activity, options(""));
    };
    // The id is an "h" followed by the bytes 195 and 169, both above 126. Dropping it leaves the
    // rest of the reply usable, and status 500 comes back with its body instead of as an error.
    auto plain = run_with("X-Vestral-History-Id: h\xC3\xA9\r\nETag: \"7\"\r\n", "500 Internal Server Error");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 500);
    EXPECT_EQ(plain->body, "body text");
    EXPECT_EQ(plain->history_id, std::nullopt);
    EXPECT_EQ(plain->etag, "\"7\"");
    // Values that are absent are written as null; their keys stay in the object.
    EXPECT_EQ(json::to_text(*plain, json::Style::Compact),
              R"({"status":500,"contentType":"application/json","body":"body text","historyId":null,"etag":"\"7\"","attemptId":null})");

    // Two different refusals: 32 hexadecimal digits in upper case fail on their form, while the
    // same digits in lower case are well formed but are not the id this request carried.
    auto upper = run_with("x-vestral-request-attempt: 0123456789ABCDEF0123456789ABCDEF\r\n");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error(), "Vestral daemon returned an invalid attempt identity.");
    auto other = run_with("x-vestral-request-attempt: 0123456789abcdef0123456789abcdef\r\n");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Vestral daemon replied with a different attempt identity.");
}

// The endpoint is read more than once, and a daemon replaced between the reads must not receive
// the file.
TEST_F(MediaFixture, EndpointChangeBeforeDispatchSendsNothing) {
    FakeKernel fake(reply_with(""));
    int reads = 0;
    // The first read gives process id 41, later ones 42. Address and token stay the same, so the
    // process id alone reveals the change.
    MediaKernel kernel{[&] { return sidecar::DaemonEndpoint{fake.url(), "token", ++reads == 1 ? 41u : 42u}; },
                       [] { return false; }};
    auto reply = transcribe_file_local(kernel, grants, activity, options(""));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Vestral daemon changed before the media request was dispatched.");
    EXPECT_FALSE(fake.connected());
}

// Covers what is refused before an upload: an endpoint of the wrong form, then an unknown grant.
TEST_F(MediaFixture, EndpointAndGrantChecksComeFirst) {
    struct Case {
        std::string url;
        std::string error;
    };
    for (const auto& c : {Case{"http://localhost:7000", "managed daemon endpoint must be a plain HTTP IP-literal origin with an explicit port"},
                          Case{"http://127.0.0.2:7000", "managed daemon endpoint must use a loopback IP address"},
                          Case{"http://127.0.0.1:0", "managed daemon endpoint must be a plain HTTP IP-literal origin with an explicit port"},
                          Case{"https://127.0.0.1:7000", "managed daemon endpoint must be a plain HTTP IP-literal origin with an explicit port"},
                          Case{"http://127.0.0.1:7000/v1", "managed daemon endpoint must be a plain HTTP IP-literal origin with an explicit port"}}) {
        auto reply = transcribe_file_local(kernel_at(c.url), grants, activity, options(""));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error) << c.url;
    }
    // Surrounding spaces and the final slash go before the path is joined on, so there is no
    // double slash; the bracketed IPv6 loopback address is accepted.
    EXPECT_EQ(managed_daemon_request_url(" http://[::1]:7000/ ", "/v1/audio/transcriptions").value(),
              "http://[::1]:7000/v1/audio/transcriptions");
    auto unknown = options("");
    // Has the length of an id but was not handed out by this registry.
    unknown.grant_id = std::string(32, 'A');
    FakeKernel fake(reply_with(""));
    EXPECT_EQ(transcribe_file_local(kernel_at(fake.url()), grants, activity, unknown).error(),
              "Selected media grant is unknown, expired, or revoked.");
}

TEST_F(MediaFixture, PreciseTimelineForm) {
    FakeKernel fake(reply_with("ETag: \"3\"\r\nX-Vestral-History-Id: h\r\n"));
    cpu_forced = true;
    // The target " auto " would send nothing by itself; the forced CPU turns it into "cpu". The
    // empty optional adds no part, while the false at the end is sent as text.
    desktop::PreciseTimelineLocalOptions timeline{grant_id, R"({"text":"hi"})", std::string(" auto "), std::nullopt, false};
    auto reply = precise_timeline_local(kernel_at(fake.url()), grants, activity, timeline);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(fake.parts(), (std::vector<RecordedPart>{{"file", kMedia},
                                                      {"transcript_json", R"({"text":"hi"})"},
                                                      {"execution_target", "cpu"},
                                                      {"word_timestamps", "false"}}));
    EXPECT_NE(fake.head().find("POST /v1/audio/precise-timeline HTTP/1.1"), std::string::npos);
    // The reply carried both headers, but this command reports neither.
    EXPECT_EQ(reply->history_id, std::nullopt);
    EXPECT_EQ(reply->etag, std::nullopt);
}

// Goes through the refusals in the order the command checks them, then pins the form of a request
// that passes.
TEST_F(MediaFixture, VoiceIdChecksAndForm) {
    // As in `options`, the extra fields must begin with a comma. The two intervals here are valid,
    // so a case breaks just what it sets out to break.
    auto request = [&](const std::string& json) {
        return json::from_text<desktop::SourceAudioVoiceIdRequest>(
                   R"({"grantId":")" + grant_id +
                   R"(","intervals":[{"start":0,"end":0.5},{"start":1,"end":2.5}],"sampleLabel":"s","consentNoticeVersion":"v1","idempotencyKey":"k-1")" +
                   json + "}")
            .value();
    };
    // Fails when asked for its endpoint. An error about the request itself therefore proves that
    // the request was checked first.
    MediaKernel down{[] { return std::expected<sidecar::DaemonEndpoint, std::string>(std::unexpected("Vestral sidecar is not running.")); },
                     [] { return false; }};
    struct Refusal {
        std::string json;
        std::string error;
    };
    // One range is empty and one starts below zero. They are added behind two good ones, so
    // checking just the first interval would miss them.
    for (auto interval : {desktop::SourceAudioInterval{1, 1}, desktop::SourceAudioInterval{-0.5, 1}}) {
        auto bad = request(R"(,"route":"new")");
        bad.intervals.push_back(interval);
        EXPECT_EQ(voice_id_from_source_audio(down, grants, bad).error(),
                  "Voice ID source audio intervals must be positive, ordered ranges.");
    }
    // With valid intervals the command gets as far as asking for the endpoint.
    EXPECT_EQ(voice_id_from_source_audio(down, grants, request(R"(,"route":"new")")).error(), "Vestral sidecar is not running.");
    // Shared by the refusals below, since none of them may connect; the check after the loop
    // relies on that.
    FakeKernel unused(reply_with(""));
    // Routes match exactly, without trimming or change of case. A person id is "person_" plus at
    // least one hexadecimal digit: "person_" and "person_1g" fail, and a leading space is not
    // forgiven.
    for (const auto& c : {Refusal{R"(,"route":"ADD","personId":"person_1")", "Unsupported Voice ID source audio route."},
                          Refusal{R"(,"route":"new ")", "Unsupported Voice ID source audio route."},
                          Refusal{R"(,"route":"add")", "A person id is required to add a Voice ID sample."},
                          Refusal{R"(,"route":"add","personId":"person_")", "Voice ID person id has an unexpected shape."},
                          Refusal{R"(,"route":"add","personId":" person_1")", "Voice ID person id has an unexpected shape."},
                          Refusal{R"(,"route":"add","personId":"person_1g")", "Voice ID person id has an unexpected shape."},
                          Refusal{R"(,"route":"add","personId":"person_1")",
                                  "Could not reach the Vestral daemon: invalid value for the header Idempotency-Key"}}) {
        auto req = request(c.json);
        // The last case is valid except for this key. A line break in it would end the header and
        // start another, so the request fails before anything is sent.
        if (c.error.starts_with("Could not reach")) req.idempotency_key = "a\r\nX-Injected: 1";
        EXPECT_EQ(voice_id_from_source_audio(kernel_at(unused.url()), grants, req).error(), c.error) << c.json;
    }
    EXPECT_FALSE(unused.connected());

    // A 201 with a body, to show that the status is passed on as it came.
    FakeKernel fake(reply_with("ETag: \"8\"\r\n", R"({"person_id":"person_0aF9"})", "201 Created"));
    // The fields are treated differently: the revision is trimmed and becomes If-Match, the blank
    // display name sends no part, the empty device class is sent as an empty part, and the
    // environment hint keeps its spaces.
    auto reply = voice_id_from_source_audio(
        kernel_at(fake.url()), grants,
        request(R"(,"route":"add","personId":"person_0aF9","revision":" \"12\" ","deviceClass":"","displayName":"   ","environmentHint":" room ")"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->etag, "\"8\"");
    std::string head = fake.head();
    EXPECT_NE(head.find("POST /v1/voice-id/persons/person_0aF9/samples/from-audio HTTP/1.1"), std::string::npos);
    EXPECT_NE(head.find("Idempotency-Key: k-1"), std::string::npos);
    EXPECT_NE(head.find("If-Match: \"12\""), std::string::npos);
    // Unlike a file transcription, this request carries no attempt id.
    EXPECT_EQ(head.find("x-vestral-request-attempt"), std::string::npos);
    // Whole numbers in the intervals are written with a decimal, so 0 becomes 0.0. The input route
    // was not given and goes out as "source_audio".
    EXPECT_EQ(fake.parts(), (std::vector<RecordedPart>{{"source_audio", kMedia},
                                                      {"intervals", R"([{"start":0.0,"end":0.5},{"start":1.0,"end":2.5}])"},
                                                      {"sample_label", "s"},
                                                      {"notice_version", "v1"},
                                                      {"capture_method", "source_audio"},
                                                      {"device_class", ""},
                                                      {"input_route", "source_audio"},
                                                      {"environment_hint", " room "}}));
}

// The kernel as the supervisor would start it, without a model, on a free port; `home` becomes
// its VESTRAL_HOME when given.
class RealKernel {
public:
    // The temporary listener picks a free port and is closed at the end of this expression, which
    // leaves the address for the kernel to bind.
    explicit RealKernel(const std::optional<std::filesystem::path>& home = std::nullopt)
        : address_(vestral::testing::LoopbackListener().address()) {
        // Owns the argument text. The pointers in `argv` lead into these strings, so the list must
        // be complete before they are taken and must live until the spawn.
        std::vector<std::string> args = {VESTRAL_REAL_KERNEL, "serve", "--addr", address_, "--backend", "native", "--no-model"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // `posix_spawn` finds the end of both lists by a null pointer.
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            // An inherited VESTRAL_HOME is left out when `home` is given, so the entry added below
            // is the single one; without `home` the environment is passed on unchanged.
            if (!home || !std::string_view(*e).starts_with("VESTRAL_HOME=")) env.emplace_back(*e);
        }
        if (home) env.push_back("VESTRAL_HOME=" + home->string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Returns an error number instead of setting errno. EXPECT is used because ASSERT returns
        // from the function, which a constructor does not allow.
        EXPECT_EQ(posix_spawn(&pid_, VESTRAL_REAL_KERNEL, nullptr, nullptr, argv.data(), envp.data()), 0);
    }
    ~RealKernel() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://" + address_; }
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

    // `call` again until the kernel listens, up to 5 s.
    template <class Call>
    auto once_listening(Call call) {
        auto reply = call();
        // At most 100 repeats, 50 ms apart. Other errors end the loop at once, so a real refusal
        // is not hidden behind the wait. `call` runs anew each time and must bear repeating.
        for (int i = 0; i < 100 && !reply && reply.error().find("Could not reach") != std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply = call();
        }
        return reply;
    }

private:
    std::string address_;
    pid_t pid_ = 0;
};

TEST_F(MediaFixture, RealKernelWithoutModelRefusesAndEchoes) {
    RealKernel real;
    auto opts = options(R"(,"transcriptionId":"run-1")");
    // The kernel's own process id goes into the endpoint, in place of the made-up default.
    auto reply = real.once_listening([&] { return transcribe_file_local(kernel_at(real.url(), real.pid()), grants, activity, opts); });
    ASSERT_TRUE(reply) << reply.error();
    // The kernel was reached and refused, so this is a reply with a status and not an error of the
    // command.
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, R"({"error":{"message":"No recognition engine is loaded: the kernel was started with --no-model."}})");
    // The real kernel echoes the attempt id. The command accepts an echo only if it equals what it
    // sent, so its presence shows that the two matched.
    ASSERT_TRUE(reply->attempt_id);
    EXPECT_EQ(reply->attempt_id->size(), 32u);
}

// A whole recording enrolled from its media grant, against the kernel with the tiny WeSpeaker pack
// installed in its home.
TEST_F(MediaFixture, VoiceIdFromSourceAudioEnrolsOnTheRealKernel) {
    const std::filesystem::path source = VESTRAL_SOURCE_DIR;
    // The recordings are made by a script that needs torch and torchaudio.
    auto fixtures = vestral::testing::checked_script_folder("vestral-speaker-fixtures", source / "libs/vestral-core/tests/speaker", "make_fixtures.py",
                                                            {}, {"torch", "torchaudio"});
    // Missing modules skip the test; a script that ran without producing its folder fails it in
    // the next check.
    if (!fixtures.ready) GTEST_SKIP() << "the modules of " << fixtures.command << " are not installed";
    ASSERT_FALSE(fixtures.path.empty());
    std::filesystem::create_directories(dir / "tiny");
    // The pack folder holds just this one file, renamed on the way to `model.safetensors`.
    std::filesystem::copy_file(source / "libs/vestral-core/tests/wespeaker/tiny_embedder.safetensors", dir / "tiny/model.safetensors");
    // The pack goes into the store before the kernel starts with this home, so it is there from
    // the first request.
    ASSERT_TRUE(pack_import::import_local_path_into_store(dir / "home/models", dir / "tiny"));
    std::filesystem::copy_file(fixtures.path / "enrol_a.wav", dir / "recording.wav");
    const std::string grant = media_grants::grant_media_path(grants, scopes, dir / "recording.wav").value().id;

    RealKernel real(dir / "home");
    // The empty interval list stands for the whole recording.
    auto request = json::from_text<desktop::SourceAudioVoiceIdRequest>(
                       R"({"grantId":")" + grant +
                       R"(","intervals":[],"sampleLabel":"interview","consentNoticeVersion":"voice-id-notice-v1","idempotencyKey":"3f1c","route":"new","displayName":"Ada","inputRoute":"file"})")
                       .value();
    // The first attempts may meet a kernel that is not listening yet; the same request is then
    // sent again.
    auto reply = real.once_listening([&] { return voice_id_from_source_audio(kernel_at(real.url(), real.pid()), grants, request); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 201) << reply->body;
    // The quotes are part of the tag, which can go back as the revision of a later request.
    EXPECT_EQ(reply->etag, "\"1\"");
    auto person = json::parse(reply->body);
    // Checked before the fields are read, as the lines below dereference what they find.
    ASSERT_TRUE(person && person->as_object()) << reply->body;
    EXPECT_EQ(*person->find("display_name")->as_string(), "Ada");
    // The kernel chooses the rest of the id, so just its prefix is fixed.
    EXPECT_TRUE(person->find("person_id")->as_string()->starts_with("person_"));
}

// The kernel aligns with the installed wav2vec2 pack (the overfit checkpoint that says this clip).
TEST_F(MediaFixture, RealKernelGivesAPreciseTimeline) {
    // Comes first, because the script below needs both modules to make the checkpoint.
    if (!vestral::testing::python_modules_installed({"torch", "torchaudio"})) GTEST_SKIP() << "torch is not installed";
    const std::filesystem::path source = VESTRAL_SOURCE_DIR;
    const std::filesystem::path tests = source / "libs/vestral-core/tests/wav2vec2";
    // One OpenMP thread for the script. The files listed are the script itself, the weights and
    // the helpers it is made from.
    const std::filesystem::path folder = vestral::testing::folder_made_once(
        "vestral-wav2vec2-checkpoint", "OMP_NUM_THREADS=1 /usr/bin/python3 " + (tests / "make_checkpoint.py").string(),
        {tests / "make_checkpoint.py", tests / "overfit.safetensors", source / "scripts/vnng.py", source / "scripts/checkpoint_files.py"});
    // With the modules present, an empty path means the script failed, which is an error and no
    // reason to skip.
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(pack_import::import_local_path_into_store(dir / "home/models", folder));
    // The clip lies in the generated folder and is granted from there, without a copy in the
    // test's own directory.
    const std::string clip = media_grants::grant_media_path(grants, scopes, folder / "hello.wav").value().id;

    RealKernel real(dir / "home");
    // The transcript has a single segment from 0 to 1.2 s and no word times, so finer times have
    // to come from the audio. The final true asks for word timestamps.
    desktop::PreciseTimelineLocalOptions timeline{clip, R"({"text":"Hello, world.","segments":[{"text":"Hello, world.","start":0,"end":1.2}]})",
                                                  std::nullopt, std::nullopt, true};
    auto reply = real.once_listening([&] { return precise_timeline_local(kernel_at(real.url(), real.pid()), grants, activity, timeline); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200) << reply->body;
    auto body = json::parse(reply->body);
    ASSERT_TRUE(body && body->find("timeline_quality")) << reply->body;
    // This value tells that the times were aligned to the audio and not just carried over from the
    // segment.
    EXPECT_EQ(*body->find("timeline_quality")->as_string(), "forced_aligned");
    EXPECT_FALSE(body->find("subtitle_cues")->as_array()->empty());
    EXPECT_EQ(reply->history_id, std::nullopt);
}

}  // namespace
}  // namespace vestral::local_transcribe
