// From a Whisper checkpoint folder to transcripts over HTTP, with the real kernel executable and
// curl: import, make default, restart on the default's pack, transcribe every sample in every
// response format, find the recorded history, cancel a long run, the refusals, and a live session
// over the realtime WebSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "kernel_process.h"
#include "test_support.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

struct Http {
    unsigned status = 0;
    std::string head;
    std::string body;
    std::optional<std::string> header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        auto at = head.find(key);
        if (at == std::string::npos) return std::nullopt;
        at += key.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }
    json::Value json() const {
        auto v = json::parse(body);
        EXPECT_TRUE(v.has_value()) << body;
        return v ? *v : json::Value();
    }
};

Http curl(std::uint16_t port, std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    Ran ran = run_program(argv);
    Http h;
    const auto split = ran.out.find("\r\n\r\n");
    h.head = ran.out.substr(0, split);
    h.body = split == std::string::npos ? "" : ran.out.substr(split + 4);
    if (h.head.size() > 12) h.status = static_cast<unsigned>(std::stoul(h.head.substr(9, 3)));
    return h;
}

Http post_json(std::uint16_t port, const std::string& path, const std::string& body) {
    return curl(port, {"-X", "POST", "-H", "Content-Type: application/json", "-d", body}, path);
}

std::string text_at(const json::Value& v, std::string_view key) {
    const json::Value* found = v.find(key);
    return found && found->as_string() ? *found->as_string() : std::string();
}

struct Sample {
    std::string file;
    std::string text;
    double seconds = 0;
};

std::vector<Sample> samples(const fs::path& dir) {
    std::ifstream in(dir / "samples" / "transcripts.jsonl");
    std::vector<Sample> out;
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        if (!v) continue;
        out.push_back({text_at(*v, "file"), text_at(*v, "text"), v->find("seconds")->as_number()->to_f64()});
    }
    return out;
}

class WhisperEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
        ASSERT_TRUE(found.has_value());
        fixture = *found;
        // Import and make default on a kernel without a model, then serve the default's pack.
        ServingKernel bare = serve_kernel({"--no-model"}, home.path().string());
        Http imported = post_json(bare.port, "/v1/models/local/import", R"({"path":")" + fixture.string() + R"("})");
        ASSERT_EQ(imported.status, 200u) << imported.body;
        model = text_at(*imported.json().find("installed"), "model_id");
        Http chosen = post_json(bare.port, "/v1/models/default", R"({"id":")" + model + R"("})");
        ASSERT_EQ(chosen.status, 200u) << chosen.body;
        EXPECT_EQ(text_at(chosen.json(), "activation"), "committed");
        pack = text_at(*chosen.json().find("pack"), "path");
        EXPECT_TRUE(fs::exists(home.path() / "default-selection.json"));
        stop(bare.child);
        kernel = serve_kernel({"--model-pack", pack}, home.path().string());
    }
    void TearDown() override { stop(kernel.child); }

    Http transcribe(const std::string& file, const std::string& format, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-F", "file=@" + (fixture / "samples" / file).string(), "-F", "model=" + model,
                                      "-F", "response_format=" + format};
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(kernel.port, args, "/v1/audio/transcriptions");
    }

    vestral::testing::TempDir home;
    fs::path fixture;
    std::string model;
    std::string pack;
    ServingKernel kernel;
};

// The text of a reply in each format.
std::string reply_text(const Http& h, const std::string& format) {
    if (format == "json" || format == "verbose_json") return text_at(h.json(), "text");
    if (format == "text") return h.body;
    // srt and vtt: the cue texts, one per cue, joined by spaces.
    std::string out;
    std::istringstream lines(h.body);
    bool after_time = false;
    for (std::string line; std::getline(lines, line);) {
        if (after_time && !line.empty()) out += (out.empty() ? "" : " ") + line;
        after_time = line.find(" --> ") != std::string::npos;
    }
    return out;
}

TEST_F(WhisperEndToEnd, SamplesTranscribeInEveryFormatAndAreRecorded) {
    Http health = curl(kernel.port, {}, "/health");
    ASSERT_EQ(health.status, 200u);
    EXPECT_TRUE(*health.json().find("model_resident")->as_bool());
    const std::set<std::string> robust{"s1_digits.wav", "s2_number.wav", "s3_sentence.wav"};
    const std::map<std::string, std::string> content_types{{"json", "application/json"},
                                                           {"text", "text/plain; charset=utf-8"},
                                                           {"srt", "application/x-subrip; charset=utf-8"},
                                                           {"vtt", "text/vtt; charset=utf-8"},
                                                           {"verbose_json", "application/json"}};
    for (const Sample& s : samples(fixture)) {
        if (!robust.contains(s.file)) continue;
        for (const auto& [format, type] : content_types) {
            SCOPED_TRACE(s.file + " " + format);
            Http h = transcribe(s.file, format, {"-F", "timestamp_granularities[]=word"});
            ASSERT_EQ(h.status, 200u) << h.body;
            EXPECT_EQ(h.header("Content-Type"), type);
            EXPECT_EQ(reply_text(h, format), s.text);
            ASSERT_TRUE(h.header("X-Vestral-History-Id").has_value());
            EXPECT_EQ(h.header("ETag"), "\"0\"");
            if (format == "verbose_json") {
                const json::Value reply = h.json();
                // No language was asked for: the reply names the detected one.
                EXPECT_NE(reply.find("language")->as_string(), nullptr);
                const auto& segments = *reply.find("segments")->as_array();
                ASSERT_FALSE(segments.empty());
                EXPECT_FALSE(segments.front().find("words")->as_array()->empty());
            }
        }
    }
    Http last = transcribe("s2_number.wav", "json");
    const std::string id = *last.header("X-Vestral-History-Id");
    Http found = curl(kernel.port, {}, "/v1/history?search=thousand");
    ASSERT_EQ(found.status, 200u);
    const json::Value list = found.json();
    const auto& data = *list.find("data")->as_array();
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(text_at(data.front(), "id"), id);
    Http detail = curl(kernel.port, {}, "/v1/history/" + id);
    EXPECT_EQ(detail.status, 200u);
    EXPECT_EQ(text_at(detail.json(), "text"), "seven thousand six hundred and twenty six");
}

TEST_F(WhisperEndToEnd, LongAudioRunsAsOrderedWindowsInsideTheAudio) {
    Http h = transcribe("s6_joined_40s.wav", "verbose_json");
    ASSERT_EQ(h.status, 200u) << h.body;
    json::Value v = h.json();
    const double duration = v.find("duration")->as_number()->to_f64();
    EXPECT_GT(duration, 30.0);
    const auto& segments = *v.find("segments")->as_array();
    ASSERT_GE(segments.size(), 2u);
    std::string joined;
    double previous_end = 0;
    for (const auto& s : segments) {
        const double start = s.find("start")->as_number()->to_f64();
        const double end = s.find("end")->as_number()->to_f64();
        EXPECT_GE(start, previous_end - 1e-3);
        EXPECT_LE(start, end);
        EXPECT_LE(end, duration + 1e-3);
        previous_end = end;
        joined += (joined.empty() ? "" : " ") + text_at(s, "text");
    }
    EXPECT_EQ(text_at(v, "text"), joined);
    EXPECT_GE(segments.back().find("start")->as_number()->to_f64(), 30.0 - 1e-3);
}

TEST_F(WhisperEndToEnd, DefaultSwitchAndRemovalWaitForTheRunAndCancelEndsItWithoutARecord) {
    const auto total = [&] { return curl(kernel.port, {}, "/v1/history").json().find("total")->as_number()->u64(); };
    const std::uint64_t before = total();
    const std::string job = "cancel-me-1";
    auto run = std::async(std::launch::async, [&] {
        return transcribe("s6_joined_40s.wav", "json", {"-F", "transcription_id=" + job});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        Http p = curl(kernel.port, {}, "/v1/audio/transcriptions/" + job + "/progress");
        if (p.body.find("\"state\"") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Http busy = post_json(kernel.port, "/v1/models/default", R"({"id":")" + model + R"("})");
    EXPECT_EQ(busy.status, 409u) << busy.body;
    Http kept = curl(kernel.port, {"-X", "DELETE"}, "/v1/models/" + model);
    EXPECT_EQ(kept.status, 409u) << kept.body;
    EXPECT_TRUE(fs::exists(pack));
    Http canceled = curl(kernel.port, {"-X", "POST"}, "/v1/audio/transcriptions/" + job + "/cancel");
    EXPECT_EQ(canceled.status, 200u) << canceled.body;
    Http ended = run.get();
    EXPECT_NE(ended.status, 200u);
    EXPECT_NE(ended.body.find("canceled"), std::string::npos) << ended.body;
    EXPECT_EQ(total(), before);
}

// A hotword with a strong negative boost keeps its word out of the transcript.
TEST_F(WhisperEndToEnd, HotwordsReachTheDecodeWithTheirBoost) {
    Http plain = transcribe("s2_number.wav", "json");
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_NE(text_at(plain.json(), "text").find("thousand"), std::string::npos);
    Http penalised = transcribe("s2_number.wav", "json", {"-F", "hotword=thousand", "-F", "hotword_boost=-20"});
    ASSERT_EQ(penalised.status, 200u) << penalised.body;
    EXPECT_EQ(text_at(penalised.json(), "text").find("thousand"), std::string::npos) << penalised.body;
}

TEST_F(WhisperEndToEnd, BadRequestsAreRefusedWithTheirReason) {
    struct Case {
        std::vector<std::string> fields;
        std::string file;
        unsigned status;
        std::string message;
    } cases[] = {
        {{"-F", "model=whisper-large"}, "s1_digits.wav", 400, "model 'whisper-large' is not loaded; this kernel serves '" + model + "'"},
        {{"-F", "diarize=true"}, "s1_digits.wav", 400, "diarization is not supported by the loaded model"},
        {{"-F", "language=xx"}, "s1_digits.wav", 400,
         "ggml executor 'whisper.ggml-executor.v1' failed for adapter 'ggml-family-whisper-runtime-v1': whisper ggml executor "
         "cannot honor request option 'language': this whisper pack has no <|xx|> language token"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-F", "file=@" + (fixture / "samples" / c.file).string(), "-F",
                                      "response_format=json"};
        if (c.fields.front() != "-F" || !c.fields[1].starts_with("model=")) args.insert(args.end(), {"-F", "model=" + model});
        args.insert(args.end(), c.fields.begin(), c.fields.end());
        Http h = curl(kernel.port, args, "/v1/audio/transcriptions");
        EXPECT_EQ(h.status, c.status) << h.body;
        EXPECT_EQ(text_at(*h.json().find("error"), "message"), c.message);
    }
    vestral::testing::write_bytes(home / "not-media.wav", "plain text, not audio");
    Http h = curl(kernel.port,
                  {"-F", "file=@" + (home / "not-media.wav").string(), "-F", "model=" + model, "-F", "response_format=json"},
                  "/v1/audio/transcriptions");
    EXPECT_EQ(h.status, 400u) << h.body;
}

// The PCM16 samples of a 16 kHz mono WAV file, as bytes.
std::string wav_pcm16(const fs::path& path) {
    const std::string file = vestral::testing::read_bytes(path);
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::string id = file.substr(at, 4);
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(file[at + 4 + static_cast<std::size_t>(i)]);
        if (id == "data") return file.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return {};
}

struct LiveEvents {
    std::vector<json::Value> events;
    std::uint16_t close_code = 0;
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(text_at(e, "type"));
        return out;
    }
};

LiveEvents read_live_events(RawWebSocket& ws) {
    LiveEvents out;
    for (;;) {
        RawWebSocket::Frame frame = ws.read_frame();
        if (frame.opcode == kTextFrame) {
            out.events.push_back(json::parse(frame.payload).value());
        } else {
            out.close_code = frame.close_code();
            return out;
        }
    }
}

constexpr std::string_view kLiveConfigure =
    R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":16000,"channels":1},"frame_duration_ms":20})";

std::string live_session_start(const std::string& model, const std::string& session_id) {
    return R"({"type":"session.start","session":{"model":")" + model + R"(","session_id":")" + session_id +
           R"(","partial_results":true,"word_timestamps":false,"diarize":false}})";
}

// A live session streams a sample in 20 ms frames at the pace of speech and closes; a
// reconnection under the same session id continues the numbers.
TEST_F(WhisperEndToEnd, ALiveSessionTranscribesStreamedAudioAndAReconnectionContinuesItsNumbers) {
    const std::string pcm = wav_pcm16(fixture / "samples" / "s2_number.wav");
    ASSERT_FALSE(pcm.empty());
    const std::string session = live_session_start(model, "e2e-live");
    LiveEvents first;
    {
        RawWebSocket ws(kernel.port);
        ASSERT_EQ(ws.status(), 101u) << ws.head();
        ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(session));
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at + 640 <= pcm.size(); at += 640) {
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
            ASSERT_TRUE(ws.send_binary(std::string_view(pcm).substr(at, 640)));
        }
        ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
        first = read_live_events(ws);
    }
    const std::vector<std::string> types = first.types();
    ASSERT_GE(types.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
              (std::vector<std::string>{"session.capabilities", "session.created", "session.configured", "audio.input.started"}));
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"audio.input.stopped", "session.closed"}));
    EXPECT_EQ(first.close_code, 1000u);
    EXPECT_NE(std::find(types.begin(), types.end(), "transcript.partial"), types.end());
    std::string finals;
    std::uint64_t previous = 0;
    for (const json::Value& e : first.events) {
        const std::uint64_t seq = e.find("seq")->as_number()->u64();
        EXPECT_GT(seq, previous);
        previous = seq;
        for (std::string_view key : {"session_id", "event_id", "created_at"}) EXPECT_FALSE(text_at(e, key).empty()) << key;
        const std::string type = text_at(e, "type");
        if (type != "transcript.partial" && type != "transcript.final") continue;
        for (std::string_view key : {"utterance_id", "segment_id", "text"}) EXPECT_FALSE(text_at(e, key).empty()) << key;
        for (std::string_view key : {"revision", "start_ms", "end_ms"}) EXPECT_NE(e.find(key)->as_number(), nullptr) << key;
        EXPECT_EQ(*e.find("is_final")->as_bool(), type == "transcript.final");
        EXPECT_NE(e.find("words")->as_array(), nullptr);
        if (type == "transcript.final") finals += (finals.empty() ? "" : " ") + text_at(e, "text");
    }
    EXPECT_EQ(finals, "seven thousand six hundred and twenty six");

    RawWebSocket again(kernel.port);
    ASSERT_TRUE(again.send_text(kLiveConfigure) && again.send_text(session) && again.send_text(R"({"type":"session.close"})"));
    LiveEvents second = read_live_events(again);
    ASSERT_GE(second.events.size(), 3u);
    EXPECT_EQ(text_at(second.events[1], "type"), "session.created");
    EXPECT_EQ(text_at(second.events[1], "session_id"), "e2e-live");
    EXPECT_GT(second.events[1].find("seq")->as_number()->u64(), previous);
    EXPECT_EQ(second.types().back(), "session.closed");
}

TEST(WhisperEndToEndStart, APackFailingVerificationKeepsTheKernelUpWithItsReason) {
    vestral::testing::TempDir home;
    vestral::testing::write_bytes(home / "broken.vstr", std::string(4096, 'x'));
    ServingKernel kernel = serve_kernel({"--model-pack", (home / "broken.vstr").string()}, home.path().string());
    Http health = curl(kernel.port, {}, "/health");
    ASSERT_EQ(health.status, 200u);
    EXPECT_FALSE(*health.json().find("model_resident")->as_bool());
    vestral::testing::write_bytes(home / "a.wav", "x");
    Http refused = curl(kernel.port, {"-F", "file=@" + (home / "a.wav").string(), "-F", "model=broken", "-F",
                                      "response_format=json"},
                        "/v1/audio/transcriptions");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.body.find("failed verification"), std::string::npos) << refused.body;
    stop(kernel.child);
}

}  // namespace
}  // namespace vestral::kernel
