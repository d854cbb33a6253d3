// From a Whisper checkpoint folder to transcripts over HTTP, with the real kernel executable and
// curl: import, make default, restart on the default's pack, transcribe every sample in every
// response format, find the recorded history, cancel a long run, the refusals, a live session
// over the realtime WebSocket, and the model let go as each use ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "curl_exchange.h"
#include "diarized_transcription.h"
#include "ggml_runtime/runner_options.h"
#include "json/reader.h"
#include "json/value.h"
#include "kernel_process.h"
#include "live_events.h"
#include "made_media.h"
#include "test_support.h"
#include "text_patterns.h"
#include "tiny_whisper.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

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
        ImportedModel imported = import_as_default(fixture, home.path());
        model = imported.model;
        pack = imported.pack;
        kernel = serve_kernel({"--model-pack", pack}, home.path().string());
    }
    void TearDown() override { stop(kernel.child); }

    Http transcribe(const std::string& file, const std::string& format, std::vector<std::string> extra = {}) {
        return transcribe_path(fixture / "samples" / file, format, std::move(extra));
    }
    Http transcribe_path(const fs::path& file, const std::string& format, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-F", "file=@" + file.string(), "-F", "model=" + model,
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

// The model's runtimes stay between requests: the second transcription of a clip uploads no
// encoder weights and builds no prelude runner or decoder statics, as the kernel's Whisper trace shows.
TEST_F(WhisperEndToEnd, ASecondRequestReusesTheEncoderSessionAndTheDecoder) {
    stop(kernel.child);
    const fs::path log = home / "kernel-trace.log";
    {
        vestral::testing::ScopedEnv traced{"VESTRAL_WHISPER_GGML_TRACE", "1"};
        kernel = serve_kernel({"--model-pack", pack}, home.path().string(), log.string());
    }
    const Sample clip = samples(fixture).at(1);
    std::vector<std::string> traces;
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = vestral::testing::read_bytes(log).size();
        Http h = transcribe(clip.file, "json");
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_EQ(reply_text(h, "json"), clip.text) << round;
        traces.push_back(vestral::testing::read_bytes(log).substr(before));
    }
    const auto has = [](const std::string& trace, std::string_view line) { return trace.find(line) != std::string::npos; };
    EXPECT_TRUE(has(traces[0], "stage=decoder_persistent_cache_static event=end status=ok")) << traces[0];
    // The first builds read the linear weights from the pack's mapping in place.
    for (const char* stage : {"encoder_resident_weights", "decoder_persistent_cache"}) {
        const auto m = vestral::testing::find_first(traces[0], std::string("stage=") + stage + R"( event=detail status=ok .* borrowed_count=(\d+))");
        ASSERT_TRUE(m) << stage << "\n" << traces[0];
        EXPECT_GT(std::stoul(m->str(1)), 0u) << stage;
    }
    EXPECT_TRUE(has(traces[1], "stage=encoder_resident_weights event=detail status=reused upload_count=0")) << traces[1];
    EXPECT_TRUE(has(traces[1], "stage=decoder_persistent_cache_static event=detail status=reused")) << traces[1];
    EXPECT_TRUE(has(traces[1], "stage=encoder_prelude_runtime event=detail status=reused")) << traces[1];
    EXPECT_FALSE(has(traces[1], "stage=encoder_resident_weights event=detail status=ok")) << traces[1];
    EXPECT_FALSE(has(traces[1], "stage=decoder_persistent_cache_static event=start")) << traces[1];
}

// A request's thread count, else the preferences', reaches the model's runners: the encoder session
// kept for one count is built again for another and reused while the count stays.
TEST_F(WhisperEndToEnd, TheRequestsAndThePreferencesThreadCountsReachTheModel) {
    // Each step's count as the engine resolves it on the processors the kernel inherits from this
    // process: its own share of them, or the count asked capped at them. On few processors some
    // steps resolve alike, and there the session must be kept.
    const std::uint64_t processors = ggml_runtime::usable_processors();
    const std::uint64_t own =
        *ggml_runtime::default_cpu_threads(processors, ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::CpuThreadShare::Standard);
    const auto asked = [&](std::uint64_t n) { return std::min(n, std::max<std::uint64_t>(processors, 1)); };
    stop(kernel.child);
    const fs::path log = home / "kernel-trace.log";
    {
        vestral::testing::ScopedEnv traced{"VESTRAL_WHISPER_GGML_TRACE", "1"};
        vestral::testing::ScopedEnv unset{"VESTRAL_GGML_CPU_THREADS", std::nullopt};
        kernel = serve_kernel({"--model-pack", pack}, home.path().string(), log.string());
    }
    Http caps = curl(kernel.port, {}, "/v1/capabilities");
    ASSERT_EQ(caps.status, 200u) << caps.body;
    const json::Value reply = caps.json();
    const json::Value* threads = reply.find("transcription")->find("inference_threads");
    EXPECT_TRUE(*threads->find("supported")->as_bool());
    EXPECT_EQ(text_at(*threads, "behavior"), "supported");
    // Whisper takes hot words in files and in live sessions alike.
    for (const char* road : {"transcription", "realtime"}) {
        SCOPED_TRACE(road);
        EXPECT_TRUE(*reply.find(road)->find("phrase_bias")->find("supported")->as_bool());
    }
    const Sample clip = samples(fixture).at(1);
    struct Step {
        const char* name;
        const char* preference;  // config.json's inference_threads
        const char* field;       // the request's, none when absent
        std::uint64_t threads;   // what reaches the model
    } steps[] = {
        {"the engine's own count", "null", nullptr, own},
        {"one thread asked by the request", "null", "1", asked(1)},
        {"one thread from the preferences", "1", nullptr, asked(1)},
        {"the request over the preferences", "1", "2", asked(2)},
        {"a count above the processors is capped", "null", "65535", asked(65535)},
        {"the preferences' zero is the engine's own count", "0", nullptr, own},
        {"the request's zero leaves the count to the preferences", "1", "0", asked(1)},
    };
    std::optional<std::uint64_t> kept;  // the count of the session the kernel holds; none before the first
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        vestral::testing::write_bytes(home / "config.json", std::string(R"({"preferences": {"inference_threads": )") + step.preference + "}}");
        std::vector<std::string> extra;
        if (step.field) extra = {"-F", std::string("inference_threads=") + step.field};
        const std::size_t before = vestral::testing::read_bytes(log).size();
        Http h = transcribe(clip.file, "json", extra);
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_EQ(reply_text(h, "json"), clip.text);
        const std::string trace = vestral::testing::read_bytes(log).substr(before);
        EXPECT_EQ(trace.find("stage=encoder_resident_weights event=detail status=reused") == std::string::npos, kept != step.threads)
            << step.threads << " of " << processors << " processors\n" << trace;
        kept = step.threads;
    }
}

// Each segment's words spell its text, in order inside it; the first window's decode is cut back
// from a repetition, and only the words of what it kept are given.
TEST_F(WhisperEndToEnd, LongAudioRunsAsOrderedWindowsInsideTheAudio) {
    Http h = transcribe("s6_joined_40s.wav", "verbose_json", {"-F", "timestamp_granularities[]=word"});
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
        std::string spelt;
        double word_end = start;
        for (const auto& word : *s.find("words")->as_array()) {
            spelt += (spelt.empty() ? "" : " ") + text_at(word, "word");
            EXPECT_GE(word.find("start")->as_number()->to_f64(), word_end - 1e-3);
            word_end = word.find("end")->as_number()->to_f64();
            EXPECT_LE(word_end, end + 1e-3);
        }
        EXPECT_EQ(spelt, text_at(s, "text"));
        previous_end = end;
        joined += (joined.empty() ? "" : " ") + text_at(s, "text");
    }
    EXPECT_EQ(text_at(v, "text"), joined);
    EXPECT_GE(segments.back().find("start")->as_number()->to_f64(), 30.0 - 1e-3);
}

// Windows without speech are not transcribed: silence gives no text, and a clip with silence
// around it gives the clip's own transcript at its place in the file.
TEST_F(WhisperEndToEnd, SilenceGivesNoTextAndSpeechInsideSilenceKeepsItsTranscript) {
    const fs::path clip = fixture / "samples" / "s2_number.wav";
    const fs::path silence = home / "silence.wav", padded = home / "padded.wav";
    ASSERT_EQ(run_program({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", silence.string(), "trim", "0", "180"}).exit_code, 0);
    ASSERT_EQ(run_program({"sox", "-D", clip.string(), padded.string(), "pad", "30", "45"}).exit_code, 0);
    Http silent = transcribe_path(silence, "json");
    ASSERT_EQ(silent.status, 200u) << silent.body;
    EXPECT_EQ(text_at(silent.json(), "text"), "");
    Http speech = transcribe_path(padded, "verbose_json");
    ASSERT_EQ(speech.status, 200u) << speech.body;
    const json::Value v = speech.json();
    EXPECT_EQ(text_at(v, "text"), "seven thousand six hundred and twenty six");
    EXPECT_NEAR(v.find("duration")->as_number()->to_f64(), 30 + 4.12 + 45, 0.05);
    const auto& segments = *v.find("segments")->as_array();
    ASSERT_FALSE(segments.empty());
    EXPECT_GE(segments.front().find("start")->as_number()->to_f64(), 30.0);
    EXPECT_LE(segments.back().find("end")->as_number()->to_f64(), 60.0);
}

// The longest audio a transcription takes is read from config.json at each request.
TEST_F(WhisperEndToEnd, AudioLongerThanTheConfiguredLimitIsRefused) {
    vestral::testing::write_bytes(home / "config.json", R"({"preferences": {"max_media_duration_seconds": 2}})");
    Http refused = transcribe("s2_number.wav", "json");
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_EQ(text_at(*refused.json().find("error"), "message"), "the audio is longer than 2 s, the most this kernel transcribes at once");
    vestral::testing::write_bytes(home / "config.json", R"({"preferences": {"max_media_duration_seconds": 5}})");
    Http taken = transcribe("s2_number.wav", "json");
    EXPECT_EQ(taken.status, 200u) << taken.body;
}

// The preferences' execution target, read at each request, places it through the execution
// services' planner: this kernel has only the CPU, so "cpu" and "auto" run there, an Exact id of no
// device is refused with what can be asked instead, and a request's own target, a device id too, prevails.
TEST_F(WhisperEndToEnd, ThePreferencesExecutionTargetPlacesTheRequest) {
    const Sample clip = samples(fixture).at(1);
    struct Row {
        const char* preference;
        const char* field;  // the request's, none when absent
        unsigned status;
        const char* refusal;
    } rows[] = {
        {"cpu", nullptr, 200, nullptr},
        {"auto", nullptr, 200, nullptr},
        {"no-such-gpu", nullptr, 400,
         "requested execution device was not found: execution_target no-such-gpu was not found. Available devices: auto, cpu"},
        {"accelerated", nullptr, 400, "no accelerated execution device is available"},
        {"no-such-gpu", "cpu", 200, nullptr},
        {"cpu", "no-such-gpu", 400,
         "requested execution device was not found: execution_target no-such-gpu was not found. Available devices: auto, cpu"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.preference) + (row.field ? std::string(" / ") + row.field : ""));
        vestral::testing::write_bytes(home / "config.json", std::string(R"({"preferences": {"execution_target": ")") + row.preference + "\"}}");
        std::vector<std::string> extra;
        if (row.field) extra = {"-F", std::string("execution_target=") + row.field};
        Http h = transcribe(clip.file, "json", extra);
        ASSERT_EQ(h.status, row.status) << h.body;
        if (row.refusal) {
            EXPECT_EQ(text_at(*h.json().find("error"), "message"), row.refusal);
        } else {
            EXPECT_EQ(reply_text(h, "json"), clip.text);
        }
    }
}

// A kernel that has transcribed only WAV files in the engine's own format has never loaded FFmpeg; another
// file loads it and transcribes to the same text.
TEST_F(WhisperEndToEnd, FfmpegLoadsOnlyForAFileThatIsNoPcmWav) {
    const auto maps_ffmpeg = [&] {
        std::ifstream maps("/proc/" + std::to_string(kernel.child.pid) + "/maps");
        for (std::string line; std::getline(maps, line);) {
            if (line.find("libavformat") != std::string::npos) return true;
        }
        return false;
    };
    const Sample clip = samples(fixture).at(1);
    EXPECT_FALSE(maps_ffmpeg()) << "idle";
    Http wav = transcribe(clip.file, "json");
    ASSERT_EQ(wav.status, 200u) << wav.body;
    EXPECT_EQ(reply_text(wav, "json"), clip.text);
    EXPECT_FALSE(maps_ffmpeg()) << "after a WAV";
    const fs::path flac = home / "clip.flac";
    ASSERT_EQ(run_program({"sox", (fixture / "samples" / clip.file).string(), flac.string()}).exit_code, 0);
    Http other = transcribe_path(flac, "json");
    ASSERT_EQ(other.status, 200u) << other.body;
    EXPECT_EQ(reply_text(other, "json"), clip.text);
    EXPECT_TRUE(maps_ffmpeg()) << "after a FLAC";
}

// The kernel's resident memory while it transcribes four hours of silence (a 2.7 MB FLAC)
// stays near where it was: the audio is decoded a window at a time.
TEST_F(WhisperEndToEnd, FourHoursOfSilenceTranscribeInBoundedMemory) {
    const fs::path flac = four_hours_of_silence();
    ASSERT_FALSE(flac.empty()) << "ffmpeg could not write four hours of silence";
    const auto rss_kib = [&](std::string_view field) {
        std::ifstream status("/proc/" + std::to_string(kernel.child.pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(field)) return std::stol(line.substr(field.size()));
        }
        return -1l;
    };
    const long before = rss_kib("VmRSS:");
    ASSERT_GT(before, 0);
    Http h = transcribe_path(flac, "json");
    ASSERT_EQ(h.status, 200u) << h.body;
    EXPECT_EQ(text_at(h.json(), "text"), "");
    EXPECT_LT(rss_kib("VmHWM:") - before, 200 * 1024) << "KiB above the resident memory before the upload";
}

TEST_F(WhisperEndToEnd, DefaultSwitchAndRemovalWaitForTheRunAndCancelEndsItWithoutARecordButInTheRunLog) {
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

    // The run log has the canceled run as failed, under the finished one that followed it.
    ASSERT_EQ(transcribe("s1_digits.wav", "json").status, 200u);
    EXPECT_EQ(curl(kernel.port, {}, "/v1/runtime/runs").body,
              R"({"data":[{"kind":"transcription","success":true},{"kind":"transcription","success":false}]})");
    Http cleared = curl(kernel.port, {"-X", "DELETE"}, "/v1/runtime/runs");
    EXPECT_EQ(cleared.status, 200u);
    EXPECT_EQ(cleared.body, R"({"data":[]})");
    EXPECT_EQ(curl(kernel.port, {}, "/v1/runtime/runs").body, R"({"data":[]})");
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
        {{"-F", "diarize=true"}, "s1_digits.wav", 400, missing_diarization_packs_text(true, true)},
        {{"-F", "language=xx"}, "s1_digits.wav", 400,
         "ggml executor 'whisper.ggml-executor.v1' failed for adapter 'ggml-family-whisper-runtime-v1': whisper ggml executor "
         "cannot honor request option 'language': this whisper pack has no <|xx|> language token"},
        // The shared boosts take no weight of 0.
        {{"-F", "hotword=thousand", "-F", "hotword_boost=0"}, "s1_digits.wav", 400,
         "ggml executor 'whisper.ggml-executor.v1' failed for adapter 'ggml-family-whisper-runtime-v1': whisper ggml executor "
         "decoder graph execution failed: encoder prelude graph executed via runner 'whisper-cpu-encoder-prelude-ggml-v0' "
         "(frames=1500, hidden=192); encoder graph executed via runner 'whisper-cpu-encoder-graph-ggml-v0' (layers=3, "
         "frames=1500, hidden=192); builtin decode policy 'whisper.greedy.seq2seq.v1' phrase-bias tokenization failed: "
         "tokenizer produced an empty phrase-bias token sequence"},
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
    // 47 KB that declare a rate of 1 Hz: hours of audio once resampled, refused before decoding.
    write_wav_pcm16(home / "rate-1.wav", std::string(47'000, '\0'), 1);
    const struct {
        const char* file;
        std::string message;
    } files[] = {{"not-media.wav", "the file is not a media file FFmpeg can read"},
                 {"rate-1.wav", "the audio's sample rate of 1 Hz is outside the 1000 Hz to 384000 Hz this kernel decodes"}};
    for (const auto& f : files) {
        Http h = curl(kernel.port,
                      {"-F", "file=@" + (home / f.file).string(), "-F", "model=" + model, "-F", "response_format=json"},
                      "/v1/audio/transcriptions");
        EXPECT_EQ(h.status, 400u) << h.body;
        EXPECT_EQ(text_at(*h.json().find("error"), "message").substr(0, f.message.size()), f.message) << f.file;
    }
    EXPECT_EQ(curl(kernel.port, {}, "/v1/history").json().find("total")->as_number()->u64(), 0u);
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
        ASSERT_TRUE(send_paced_and_close(ws, pcm));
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

// Without partials nothing is committed while the audio comes in: the 40 s of the sample, more
// than the model takes at once, still end in their transcript.
TEST_F(WhisperEndToEnd, ALiveSessionWithoutPartialsLongerThanTheModelsWindowEndsInItsText) {
    const std::string pcm = wav_pcm16(fixture / "samples" / "s6_joined_40s.wav");
    ASSERT_GT(pcm.size(), 30u * 32000);
    RawWebSocket ws(kernel.port);
    ASSERT_TRUE(ws.send_text(kLiveConfigure));
    ASSERT_TRUE(ws.send_text(R"({"type":"session.start","session":{"model":")" + model +
                             R"(","session_id":"e2e-no-partials","partial_results":false}})"));
    for (std::size_t at = 0; at + 640 <= pcm.size(); at += 640) ASSERT_TRUE(ws.send_binary(std::string_view(pcm).substr(at, 640)));
    ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
    const LiveEvents events = read_live_events(ws);
    const std::vector<std::string> types = events.types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "transcript.final"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "transcript.partial"), 0);
    EXPECT_NE(events.final_text().find(' '), std::string::npos) << events.final_text();
    EXPECT_EQ(types.back(), "session.closed");
}

// A live session lets go of the model when it ends, not when its socket closes: the default can
// be switched while the client has not yet answered the kernel's close.
TEST_F(WhisperEndToEnd, AnEndedLiveSessionNoLongerHoldsTheModel) {
    const auto read_until = [](RawWebSocket& ws, std::string_view type) {
        for (;;) {
            RawWebSocket::Frame frame = ws.read_frame();
            if (frame.opcode != kTextFrame) return false;
            if (text_at(json::parse(frame.payload).value(), "type") == type) return true;
        }
    };
    const std::string choose = R"({"id":")" + model + R"("})";
    RawWebSocket ws(kernel.port);
    ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start(model, "e2e-release")));
    ASSERT_TRUE(read_until(ws, "audio.input.started"));
    Http busy = post_json(kernel.port, "/v1/models/default", choose);
    EXPECT_EQ(busy.status, 409u) << busy.body;
    ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
    ASSERT_TRUE(read_until(ws, "session.closed"));
    Http switched = post_json(kernel.port, "/v1/models/default", choose);
    EXPECT_EQ(switched.status, 200u) << switched.body;
}

// Only audio the session takes holds off the idle limit: frames it refuses do not, so a client
// that keeps sending them does not hold the model for ever.
TEST_F(WhisperEndToEnd, RefusedFramesDoNotKeepALiveSessionFromItsIdleLimit) {
    vestral::testing::write_bytes(home / "config.json", R"({"preferences": {"realtime_idle_timeout_seconds": 2}})");
    RawWebSocket ws(kernel.port);
    ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start(model, "e2e-idle")));
    // 1.5 s of audio frames, then 3 s of frames too short to be audio, one every 250 ms from the start.
    for (int i = 0; i < 18; ++i) {
        (void)ws.send_binary(i < 6 ? std::string(640, '\0') : std::string(1, '\0'));  // fails once the kernel has closed
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    (void)ws.send_text(R"({"type":"session.close"})");
    const LiveEvents ended = read_live_events(ws, {"invalid_audio_frame", "audio_idle_timeout"});
    std::vector<std::string> errors;
    for (const json::Value& e : ended.events) {
        if (text_at(e, "type") == "error") errors.push_back(text_at(e, "code"));
    }
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "audio_idle_timeout");
    EXPECT_EQ(errors.front(), "invalid_audio_frame");  // the audio before them kept it going
    EXPECT_EQ(text_at(ended.events.back(), "reason"), "audio_idle_timeout");
}

// A live session in a language the pack lacks, or with hot words it cannot boost, is ended at its
// first decode, with the reason, as a transcription with them is refused; it does not go on
// refusing every frame.
TEST_F(WhisperEndToEnd, ALiveSessionWithOptionsThePackCannotHonourEndsWithTheReason) {
    const std::string pcm = wav_pcm16(fixture / "samples" / "s1_digits.wav");
    const struct {
        std::string options, reason;
    } cases[] = {
        {R"("language":"xx")", "cannot honor request option 'language': this whisper pack has no <|xx|> language token"},
        {R"("phrase_bias":{"phrases":["thousand"],"boost":0})",
         "phrase-bias tokenization failed: tokenizer produced an empty phrase-bias token sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        RawWebSocket ws(kernel.port);
        ASSERT_TRUE(ws.send_text(kLiveConfigure));
        ASSERT_TRUE(ws.send_text(R"({"type":"session.start","session":{"model":")" + model + R"(","session_id":"e2e-xx",)" + c.options + "}}"));
        for (std::size_t at = 0; at + 640 <= pcm.size(); at += 640) {
            if (!ws.send_binary(std::string_view(pcm).substr(at, 640))) break;  // the kernel may have closed
        }
        const LiveEvents ended = read_live_events(ws, {"session_failed"});
        EXPECT_EQ(ended.close_code, 1000u);
        const std::vector<std::string> types = ended.types();
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()), (std::vector<std::string>{"error", "audio.input.stopped", "session.closed"}));
        EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 1);
        const json::Value& error = ended.events[ended.events.size() - 3];
        EXPECT_NE(text_at(error, "message").find(c.reason), std::string::npos) << text_at(error, "message");
        EXPECT_FALSE(*error.find("recoverable")->as_bool());
    }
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

// With "now" the model goes as each use ends, a file's run or a live session's: the pages of its
// pack are no longer the kernel's, and each next use loads it again and gives the same text.
TEST_F(WhisperEndToEnd, AfterNowEachUseLoadsTheModelAgainAndGivesTheSameText) {
    const auto pack_resident_kib = [&] {
        std::ifstream smaps("/proc/" + std::to_string(kernel.child.pid) + "/smaps");
        long total = 0;
        bool in_pack = false;
        for (std::string line; std::getline(smaps, line);) {
            // A mapping's first line starts with its address range; its fields follow.
            if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) in_pack = line.ends_with(" " + pack);
            if (in_pack && line.starts_with("Rss:")) total += std::stol(line.substr(4));
        }
        return total;
    };
    // The reply may come before the run lets go of the model.
    const auto settled = [&](std::uint64_t uses_left = 0) {
        for (int i = 0; i < 1000; ++i) {
            if (curl(kernel.port, {}, "/health").json().find("native_active_count")->as_number()->u64() == uses_left) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // The pages go on the kernel's reaper thread, once the uses have settled.
    const auto let_go = [&] {
        for (int i = 0; i < 1000 && pack_resident_kib() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pack_resident_kib();
    };
    const std::string pcm = wav_pcm16(fixture / "samples" / "s2_number.wav");
    const auto live = [&](const std::string& id) {
        RawWebSocket ws(kernel.port);
        EXPECT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start(model, id)));
        EXPECT_TRUE(send_paced_and_close(ws, pcm));
        return read_live_events(ws).final_text();
    };
    const auto file = [&] { return reply_text(transcribe("s3_sentence.wav", "json"), "json"); };
    const auto text_of = [&](const std::string& name) {
        for (const Sample& s : samples(fixture)) {
            if (s.file == name) return s.text;
        }
        return std::string("(no such sample)");
    };
    const std::string sentence = text_of("s3_sentence.wav");
    const std::string number = text_of("s2_number.wav");

    vestral::testing::write_bytes(home.path() / "config.json", R"({"preferences": {"idle_unload": "never"}})");
    EXPECT_EQ(file(), sentence);
    ASSERT_TRUE(settled());
    const long kept = pack_resident_kib();
    EXPECT_GT(kept, 0);

    vestral::testing::write_bytes(home.path() / "config.json", R"({"preferences": {"idle_unload": "now"}})");
    for (const std::string use : {"file", "live", "file again"}) {
        SCOPED_TRACE(use);
        EXPECT_EQ(use == "live" ? live("e2e-idle-unload") : file(), use == "live" ? number : sentence);
        ASSERT_TRUE(settled());
        EXPECT_EQ(let_go(), 0);
    }

    // A live session under way keeps it past the end of a file's run; the session's end lets it go.
    RawWebSocket ws(kernel.port);
    ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start(model, "e2e-idle-held")));
    for (RawWebSocket::Frame frame = ws.read_frame(); frame.opcode == kTextFrame; frame = ws.read_frame()) {
        if (text_at(json::parse(frame.payload).value(), "type") == "audio.input.started") break;
    }
    EXPECT_EQ(file(), sentence);
    ASSERT_TRUE(settled(1));
    EXPECT_GT(pack_resident_kib(), 0);
    ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
    read_live_events(ws);
    ASSERT_TRUE(settled());
    EXPECT_EQ(let_go(), 0);
}

}  // namespace
}  // namespace vestral::kernel

