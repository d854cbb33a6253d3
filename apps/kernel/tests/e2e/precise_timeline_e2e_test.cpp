// Timeline quality and the precise timeline through the kernel executable and curl: the tiny
// Whisper model as the default beside two installed wav2vec2 CTC packs (the overfit checkpoint that
// says its two espeak-ng clips, and a copy whose vocabulary writes digits and Greek letters in
// place of A-Z), the same Whisper alone, Whisper beside the seeded forced aligner and a CTC pack,
// and a server-mode kernel's paired client.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "curl_exchange.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "checkpoint_pack.h"
#include "kernel_process.h"
#include "pack_import/local_path_import.h"
#include "paired_server.h"
#include "precise_timeline.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "timeline_checks.h"
#include "tiny_whisper.h"
#include "transcription_jobs.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

// The folder the wav2vec2 tests write, shared with them.
fs::path wav2vec2_folder() {
    const std::string source = VESTRAL_SOURCE_DIR;
    return vestral::testing::folder_made_once(
        "vestral-wav2vec2-checkpoint", "OMP_NUM_THREADS=1 /usr/bin/python3 " + source + "/libs/vestral-core/tests/wav2vec2/make_checkpoint.py",
        {source + "/libs/vestral-core/tests/wav2vec2/make_checkpoint.py", source + "/libs/vestral-core/tests/wav2vec2/overfit.safetensors",
         source + "/scripts/vnng.py", source + "/scripts/checkpoint_files.py"});
}

// The seeded forced-aligner checkpoint and its torch reference, shared with the Qwen3-ASR tests.
fs::path aligner_folder() {
    const std::string tests = std::string(VESTRAL_SOURCE_DIR) + "/libs/vestral-core/tests";
    const std::string scripts = std::string(VESTRAL_SOURCE_DIR) + "/scripts";
    return vestral::testing::folder_made_once(
        "vestral-qwen3-forced-aligner", "OMP_NUM_THREADS=1 /usr/bin/python3 " + tests + "/qwen3_asr/make_forced_aligner.py",
        {tests + "/qwen3_asr/make_forced_aligner.py", tests + "/qwen3_asr/make_checkpoint.py", tests + "/qwen3_asr/make_audio_encoder.py",
         tests + "/qwen_decoder/make_decoder.py", scripts + "/nn_goldens.py", scripts + "/vnng.py", scripts + "/checkpoint_files.py",
         scripts + "/whisper_log_mel.py", scripts + "/greedy_steps.py", scripts + "/overfit_training.py"});
}

fs::path tiny_whisper() { return vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR).value(); }

// Installed in the home's store without becoming the default.
void install(const fs::path& folder, const fs::path& home) {
    auto installed = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home), folder);
    ASSERT_TRUE(installed) << installed.error().message;
}

// The folder's copy whose token ids 5..14 write the digits and 15..30 Greek capitals: the same
// network with a vocabulary that spells digits and no Latin letter.
fs::path digits_copy(const fs::path& folder, const fs::path& scratch) {
    const fs::path copy = scratch / "w2v-digits";
    fs::create_directories(copy);
    for (const char* file : {"config.json", "model.safetensors"}) fs::copy_file(folder / file, copy / file);
    std::string vocab = R"({"<pad>": 0, "<s>": 1, "</s>": 2, "<unk>": 3, "|": 4, "'": 31)";
    for (int id = 5; id <= 30; ++id) {
        const std::string token = id < 15 ? std::string(1, static_cast<char>('0' + id - 5))
                                          : std::string{static_cast<char>(0xCE), static_cast<char>(0x91 + id - 15)};
        vocab += ", \"" + token + "\": " + std::to_string(id);
    }
    vestral::testing::write_bytes(copy / "vocab.json", vocab + "}");
    return copy;
}

// The clip after `silence` seconds of silence and cut after `keep` seconds of it, as PCM16.
fs::path edited_clip(const fs::path& clip, double silence, double keep, const fs::path& out) {
    std::string pcm(static_cast<std::size_t>(silence * 16000) * 2, '\0');
    const std::vector<float> samples = vestral::testing::float_wav_samples(clip);
    const double wanted = std::max(0.0, keep) * 16000;
    const std::size_t kept = wanted >= static_cast<double>(samples.size()) ? samples.size() : static_cast<std::size_t>(wanted);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
        pcm += static_cast<char>(sample & 0xff);
        pcm += static_cast<char>((sample >> 8) & 0xff);
    }
    write_wav_pcm16(out, pcm);
    return out;
}

fs::path delayed_clip(const fs::path& clip, double seconds, const fs::path& scratch) {
    return edited_clip(clip, seconds, HUGE_VAL, scratch / ("delayed-" + clip.filename().string()));
}

double number_at(const json::Value& v, std::string_view key) { return v.find(key)->as_number()->to_f64(); }

bool any_words(const json::Value& reply) {
    for (const json::Value& s : *reply.find("segments")->as_array()) {
        if (s.find("words") != nullptr) return true;
    }
    return false;
}

// A body as the front end sends it back for refinement.
std::string refinement_body(const json::Value& reply) {
    json::Value::Object body{{"text", *reply.find("text")}, {"segments", *reply.find("segments")}};
    body.emplace("subtitle_cues", reply.find("subtitle_cues") ? *reply.find("subtitle_cues") : json::Value(json::Value::Array{}));
    if (const json::Value* quality = reply.find("timeline_quality")) body.emplace("timeline_quality", *quality);
    return json::write(json::Value(std::move(body)));
}

class TimelineKernel : public ::testing::Test {
protected:
    Http timeline(const fs::path& file, const std::string& transcript, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-F", "file=@" + file.string(), "--form-string", "transcript_json=" + transcript};
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(kernel_.port, args, "/v1/audio/precise-timeline");
    }
    Http transcribe(const fs::path& file, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-F", "file=@" + file.string(), "-F", "model=" + model_, "-F", "response_format=verbose_json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(kernel_.port, args, "/v1/audio/transcriptions");
    }
    // Whisper the default; the wav2vec2 pack installed beside it when `with_ctc_pack`.
    void serve_whisper(bool with_ctc_pack) {
        if (with_ctc_pack) {
            if (!vestral::testing::python_modules_installed({"torch", "torchaudio"})) GTEST_SKIP() << "torch is not installed";
            folder_ = wav2vec2_folder();
            ASSERT_FALSE(folder_.empty());
            install(folder_, home_.path());
            install(digits_copy(folder_, scratch_.path()), home_.path());
            auto texts = json::parse(vestral::testing::read_bytes(folder_ / "transcripts.json"));
            ASSERT_TRUE(texts);
            transcripts_ = std::move(*texts);
        }
        ImportedModel whisper = import_as_default(tiny_whisper(), home_.path());
        model_ = whisper.model;
        kernel_ = serve_kernel({"--model-pack", whisper.pack}, home_.path().string());
    }
    void TearDown() override {
        if (kernel_.child.pid > 0) stop(kernel_.child);
    }
    fs::path sample(const std::string& name) const { return tiny_whisper() / "samples" / name; }

    vestral::testing::TempDir home_;
    vestral::testing::TempDir scratch_;
    ServingKernel kernel_;
    std::string model_;
    fs::path folder_;
    json::Value transcripts_;
};

// Installed before the CTC pack, and chosen before it whatever the order.
class WhisperBesideAForcedAligner : public TimelineKernel {
protected:
    void SetUp() override {
        if (!vestral::testing::python_modules_installed({"torch"})) GTEST_SKIP() << "torch is not installed";
        aligner_ = aligner_folder();
        ASSERT_FALSE(aligner_.empty());
        install(aligner_, home_.path());
        auto reference = json::parse(vestral::testing::read_bytes(aligner_ / "transcript.json"));
        ASSERT_TRUE(reference);
        aligned_ = std::move(*reference);
        serve_whisper(true);
    }
    json::Value aligned_;
    fs::path aligner_;
};

class WhisperBesideACtcPack : public TimelineKernel {
protected:
    void SetUp() override { serve_whisper(true); }
};

class WhisperAlone : public TimelineKernel {
protected:
    void SetUp() override { serve_whisper(false); }
};

const std::string kHelloBody =
    R"({"text":"Hello, world.","segments":[{"text":"Hello, world.","start":0,"end":1.2,"speaker_label":"SPEAKER_01",)"
    R"("speaker_person_id":"person_0a1b","speaker_snapshot_label":"Ann"}],"subtitle_cues":[],"language":"en","timeline_quality":"native_approximate"})";

TEST_F(WhisperBesideACtcPack, TheClipAlignsToItsReferenceWordsKeepingItsSpeaker) {
    Http reply = timeline(folder_ / "hello.wav", kHelloBody, {"-F", "response_format=verbose_json", "-F", "word_timestamps=true"});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value body = reply.json();
    EXPECT_EQ(text_at(body, "timeline_quality"), "forced_aligned");
    EXPECT_EQ(body.find("timeline_degraded_reason"), nullptr);
    const auto& segments = *body.find("segments")->as_array();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(text_at(segments[0], "text"), "Hello, world.");
    EXPECT_EQ(text_at(segments[0], "speaker_label"), "SPEAKER_01");
    EXPECT_EQ(text_at(segments[0], "speaker_person_id"), "person_0a1b");
    EXPECT_EQ(text_at(segments[0], "speaker_snapshot_label"), "Ann");
    const auto& words = *segments[0].find("words")->as_array();
    const auto& reference = *transcripts_.find("words.hello")->as_array();
    ASSERT_EQ(words.size(), reference.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_NEAR(number_at(words[i], "start"), reference[i].as_array()->at(1).as_number()->to_f64(), 0.02) << i;
        EXPECT_NEAR(number_at(words[i], "end"), reference[i].as_array()->at(2).as_number()->to_f64(), 0.02) << i;
    }
    EXPECT_EQ(number_at(segments[0], "start"), number_at(words.front(), "start"));
    EXPECT_EQ(number_at(segments[0], "end"), number_at(words.back(), "end"));
    expect_precise_cues(body);
    EXPECT_EQ(text_at(body.find("subtitle_cues")->as_array()->front(), "speaker_label"), "SPEAKER_01");

    // Three seconds later in the file: the window (a second before the segment) starts at the
    // speech, as the overfit model heard it, and its offset is added back.
    std::string later = kHelloBody;
    later.replace(later.find(R"("start":0,"end":1.2)"), 19, R"("start":4,"end":4.2)");
    Http delayed = timeline(delayed_clip(folder_ / "hello.wav", 3.0, scratch_.path()), later, {"-F", "word_timestamps=true"});
    ASSERT_EQ(delayed.status, 200u) << delayed.body;
    const json::Value delayed_body = delayed.json();
    const auto& shifted = *delayed_body.find("segments")->as_array()->front().find("words")->as_array();
    ASSERT_EQ(shifted.size(), reference.size());
    for (std::size_t i = 0; i < shifted.size(); ++i) {
        EXPECT_NEAR(number_at(shifted[i], "start"), 3.0 + reference[i].as_array()->at(1).as_number()->to_f64(), 0.02) << i;
        EXPECT_NEAR(number_at(shifted[i], "end"), 3.0 + reference[i].as_array()->at(2).as_number()->to_f64(), 0.02) << i;
    }

    Http bare = timeline(folder_ / "hello.wav", kHelloBody, {"-F", "word_timestamps=false"});
    ASSERT_EQ(bare.status, 200u) << bare.body;
    EXPECT_FALSE(any_words(bare.json())) << bare.body;
    expect_precise_cues(bare.json());
}

// A segment with no word to align keeps its own rough times only between its neighbours' aligned
// ones and inside the audio: past them, it would put the next cue late and outlast the file.
TEST_F(WhisperBesideACtcPack, ASegmentWithoutWordsStaysBetweenItsNeighbours) {
    const std::string body = R"({"text":"Hello, \u266a world.","segments":[{"text":"Hello,","start":0,"end":0.5},)"
                             R"({"text":"\u266a","start":0.5,"end":3.0},{"text":"world.","start":3.0,"end":3.2}]})";
    Http reply = timeline(folder_ / "hello.wav", body, {"-F", "word_timestamps=true"});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value aligned = reply.json();
    EXPECT_EQ(text_at(aligned, "timeline_quality"), "forced_aligned");
    const double duration = number_at(aligned, "duration");
    const auto& segments = *aligned.find("segments")->as_array();
    ASSERT_EQ(segments.size(), 3u);
    for (std::size_t i = 1; i < segments.size(); ++i) {
        EXPECT_GE(number_at(segments[i], "start"), number_at(segments[i - 1], "end")) << i;
        EXPECT_LE(number_at(segments[i], "end"), duration) << i;
    }
    const auto& reference = *transcripts_.find("words.hello")->as_array();
    expect_precise_cues(aligned);
    const json::Value& last_cue = aligned.find("subtitle_cues")->as_array()->back();
    EXPECT_EQ(text_at(last_cue, "text"), "world.");
    EXPECT_NEAR(number_at(last_cue, "start"), reference[1].as_array()->at(1).as_number()->to_f64(), 0.02);
}

// Segments timed past the end of the clip (1.26 s): one starting just past it has a window
// holding only the end of its leading pad, one running from its start to 6 s has too little of
// it for its forty words. Their words are interpolated, not the whole request refused as too short.
TEST_F(WhisperBesideACtcPack, ASegmentTimedPastTheAudiosEndIsInterpolated) {
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += (i ? " " : "") + std::string("word");
    struct Case {
        std::string body;
        std::string degraded_reason;
        std::size_t segments;
    } cases[] = {
        {R"({"text":"Hello, world. Thank you.","segments":[{"text":"Hello, world.","start":0,"end":0.1},)"
         R"({"text":"Thank you.","start":2.2,"end":3.0}]})",
         "2 of 4 words could not be aligned", 2},
        {R"({"text":")" + forty + R"(","segments":[{"text":")" + forty + R"(","start":0,"end":6.0}]})",
         "40 of 40 words could not be aligned", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Http reply = timeline(folder_ / "hello.wav", c.body, {"-F", "word_timestamps=true"});
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json::Value aligned = reply.json();
        EXPECT_EQ(text_at(aligned, "timeline_degraded_reason"), c.degraded_reason);
        const double duration = number_at(aligned, "duration");
        const auto& segments = *aligned.find("segments")->as_array();
        ASSERT_EQ(segments.size(), c.segments);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(number_at(segments[i], "start"), number_at(segments[i - 1], "end")) << i;
            }
            EXPECT_LE(number_at(segments[i], "end"), duration) << i;
        }
    }
}

TEST_F(WhisperBesideACtcPack, WhisperIsApproximateUnlessTimelinePrecisionAligns) {
    const fs::path file = sample("s2_number.wav");
    Http off = transcribe(file, {"-F", "timeline_precision=off"});
    ASSERT_EQ(off.status, 200u) << off.body;
    EXPECT_EQ(text_at(off.json(), "timeline_quality"), "native_approximate");
    EXPECT_EQ(off.json().find("subtitle_cues"), nullptr);

    for (const char* precision : {"always", "auto"}) {
        SCOPED_TRACE(precision);
        Http aligned = transcribe(file, {"-F", std::string("timeline_precision=") + precision});
        ASSERT_EQ(aligned.status, 200u) << aligned.body;
        const json::Value body = aligned.json();
        EXPECT_EQ(text_at(body, "timeline_quality"), "forced_aligned");
        EXPECT_EQ(text_at(body, "text"), text_at(off.json(), "text"));
        EXPECT_FALSE(any_words(body));  // not asked for
        expect_precise_cues(body);
    }
}

TEST_F(WhisperBesideACtcPack, TheRefinedBodyIsStoredAndReadBackAsForcedAligned) {
    Http made = transcribe(sample("s2_number.wav"), {"-F", "timeline_precision=off"});
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto id = made.header("X-Vestral-History-Id");
    const auto etag = made.header("ETag");
    ASSERT_TRUE(id && etag) << made.head;
    Http refined = timeline(sample("s2_number.wav"), refinement_body(made.json()), {"-F", "word_timestamps=true"});
    ASSERT_EQ(refined.status, 200u) << refined.body;
    Http stored = curl(kernel_.port, {"-X", "POST", "-H", "Content-Type: application/json", "-H", "If-Match: " + *etag, "-d", refinement_body(refined.json())},
                       "/v1/history/" + *id + "/transcript");
    ASSERT_EQ(stored.status, 200u) << stored.body;
    Http read = curl(kernel_.port, {}, "/v1/history/" + *id);
    ASSERT_EQ(read.status, 200u) << read.body;
    EXPECT_EQ(text_at(read.json(), "timeline_quality"), "forced_aligned");
    expect_precise_cues(read.json());
}

TEST_F(WhisperBesideACtcPack, BadInputIsRefusedAndUnspelledWordsDegradeTheTimeline) {
    // 0.3 s of a tone, too short for forty words.
    std::string pcm;
    for (int i = 0; i < 4800; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(0.05 * i));
        pcm += static_cast<char>(v & 0xff);
        pcm += static_cast<char>((v >> 8) & 0xff);
    }
    const fs::path short_clip = scratch_.path() / "short.wav";
    write_wav_pcm16(short_clip, pcm);
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += (i ? " " : "") + std::string("word");
    struct Case {
        fs::path file;
        std::string transcript;
        unsigned status;
        std::string message;
    } cases[] = {
        {folder_ / "hello.wav", "{nope", 400, "the form field transcript_json is not JSON"},
        {folder_ / "hello.wav", R"({"text":"... !!! \u2014 ?"})", 422, "empty after normalization"},
        {short_clip, R"({"text":")" + forty + R"("})", 422, "the audio is too short to align"},
    };
    for (const Case& c : cases) {
        Http reply = timeline(c.file, c.transcript);
        EXPECT_EQ(reply.status, c.status) << c.transcript << " " << reply.body;
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    }
    Http no_file = curl(kernel_.port, {"--form-string", R"(transcript_json={"text":"hello"})"}, "/v1/audio/precise-timeline");
    EXPECT_EQ(no_file.status, 400u);
    EXPECT_NE(no_file.body.find("the form field file is required"), std::string::npos) << no_file.body;

    // An A-Z vocabulary spells no digit: 3 of 7 words interpolated is past a tenth.
    Http digits = timeline(sample("s4_mixed.wav"), R"({"text":"yes this slow sun 1 1 1"})");
    ASSERT_EQ(digits.status, 200u) << digits.body;
    const json::Value body = digits.json();
    EXPECT_EQ(text_at(body, "timeline_quality"), "native_approximate");
    EXPECT_EQ(text_at(body, "timeline_degraded_reason"), "3 of 7 words could not be aligned");
    EXPECT_EQ(body.find("subtitle_cues"), nullptr);
    const auto& words = *body.find("segments")->as_array()->front().find("words")->as_array();
    ASSERT_EQ(words.size(), 7u);
    for (std::size_t i = 1; i < words.size(); ++i) EXPECT_GE(number_at(words[i], "start"), number_at(words[i - 1], "end") - 1e-6) << i;
}

// An MP3 without a frame count declares a length guessed from its quiet first frames, far past its
// audio: windows planned by it hold the words the audio never reaches (1 s and 14 s: a last
// window of half a second, too short for its twenty words; 2 s and 8 s: a last window of none).
TEST_F(WhisperBesideACtcPack, AnUntimedTranscriptIsPlannedByTheAudioNotItsGuessedLength) {
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += (i ? " " : "") + std::string("word");
    for (const auto& [silence, noise] : {std::pair{1, 14}, std::pair{2, 8}}) {
        SCOPED_TRACE(silence);
        const fs::path file = scratch_.path() / ("quiet-first-" + std::to_string(silence) + ".mp3");
        const std::string command = "ffmpeg -loglevel error -y -f lavfi -i anullsrc=r=44100:cl=mono:d=" + std::to_string(silence) +
                                    " -f lavfi -i anoisesrc=r=44100:a=0.5:seed=1:d=" + std::to_string(noise) +
                                    " -filter_complex '[0][1]concat=n=2:v=0:a=1' -c:a libmp3lame -q:a 0 -write_xing 0 " + file.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        Http reply = timeline(file, R"({"text":")" + forty + R"("})", {"-F", "word_timestamps=true"});
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json::Value body = reply.json();
        EXPECT_EQ(text_at(body, "timeline_quality"), "forced_aligned") << reply.body;
        const double duration = number_at(body, "duration");
        EXPECT_NEAR(duration, silence + noise, 0.1);
        const auto& words = *body.find("segments")->as_array()->front().find("words")->as_array();
        ASSERT_EQ(words.size(), 40u);
        EXPECT_LE(number_at(words.back(), "end"), duration);
    }
}

TEST_F(WhisperBesideAForcedAligner, WordsLandOnTheReferencesClassesTimesTheSegmentTime) {
    Http reply = timeline(aligner_ / "chirp_1_0.wav", R"({"text":"Hello, world qz!","segments":[{"text":"Hello, world qz!"}]})",
                          {"-F", "word_timestamps=true"});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value body = reply.json();
    EXPECT_EQ(text_at(body, "timeline_quality"), "forced_aligned");
    const auto& segments = *body.find("segments")->as_array();
    ASSERT_EQ(segments.size(), 1u);
    const auto& words = *segments[0].find("words")->as_array();
    const auto& reference = *aligned_.find("words")->as_array();  // the repaired classes x 80 ms
    ASSERT_EQ(words.size(), reference.size()) << reply.body;
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_NEAR(number_at(words[i], "start"), reference[i].as_array()->at(0).as_number()->to_f64(), 1e-3) << i;
        EXPECT_NEAR(number_at(words[i], "end"), reference[i].as_array()->at(1).as_number()->to_f64(), 1e-3) << i;
    }
    expect_precise_cues(body);
}

// The seeded aligner places the last word from 0.56 s to 0.96 s however short the clip: no word,
// segment or cue outlasts the audio. A word that starts in it ends with it (the 0.8 s cut); one
// that starts past it is interpolated.
TEST_F(WhisperBesideAForcedAligner, WordsPlacedPastAShortClipsEndStayInIt) {
    const struct {
        double keep;
        std::optional<double> last_start;  // when the forced aligner's places are kept
    } cases[] = {{0.3, std::nullopt}, {0.5, std::nullopt}, {0.8, 0.56}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        const fs::path clip = edited_clip(aligner_ / "chirp_1_0.wav", 0, c.keep, scratch_.path() / "cut.wav");
        Http reply = timeline(clip, R"({"text":"Hello, world qz!","segments":[{"text":"Hello, world qz!"}]})", {"-F", "word_timestamps=true"});
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json::Value body = reply.json();
        const double duration = number_at(body, "duration");
        EXPECT_NEAR(duration, c.keep, 1e-6);
        for (const json::Value& segment : *body.find("segments")->as_array()) {
            EXPECT_LE(number_at(segment, "end"), duration) << reply.body;
            double previous = 0;
            for (const json::Value& word : *segment.find("words")->as_array()) {
                EXPECT_GE(number_at(word, "start"), previous) << reply.body;
                EXPECT_LE(number_at(word, "end"), duration) << reply.body;
                previous = number_at(word, "end");
            }
        }
        if (const json::Value* cues = body.find("subtitle_cues")) {
            for (const json::Value& cue : *cues->as_array()) EXPECT_LE(number_at(cue, "end"), duration) << reply.body;
        }
        if (c.last_start) {
            const json::Value& last = body.find("words")->as_array()->back();
            EXPECT_NEAR(number_at(last, "start"), *c.last_start, 1e-3) << reply.body;
            EXPECT_NEAR(number_at(last, "end"), duration, 1e-3) << reply.body;
        }
    }
}

// Whisper hears digits in the chirp; the aligner, not the CTC packs' 20 ms frames, places them on
// whole 80 ms classes.
TEST_F(WhisperBesideAForcedAligner, ATranscriptionsTimelinePrecisionAlignsWithIt) {
    Http made = transcribe(aligner_ / "chirp_1_0.wav", {"-F", "timeline_precision=always", "-F", "timestamp_granularities[]=word"});
    ASSERT_EQ(made.status, 200u) << made.body;
    const json::Value body = made.json();
    EXPECT_EQ(text_at(body, "timeline_quality"), "forced_aligned");
    const auto& words = *body.find("segments")->as_array()->front().find("words")->as_array();
    ASSERT_FALSE(words.empty()) << made.body;
    for (const json::Value& word : words) {
        for (const char* edge : {"start", "end"}) {
            const double classes = number_at(word, edge) / 0.08;
            EXPECT_NEAR(classes, std::round(classes), 1e-3) << edge << " " << made.body;
        }
    }
    expect_precise_cues(body);
}

TEST_F(WhisperBesideAForcedAligner, WhatTheAlignerCannotTakeIsRefusedInItsWords) {
    std::string seventeen;  // 15 audio tokens and 3 for each word: 66 of a context of 64
    for (int i = 0; i < 17; ++i) seventeen += (i ? " " : "") + std::string("a");
    struct Case {
        const char* clip;
        std::string transcript;
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {"chirp_2_0.wav", R"({"text":"Hello, world qz!"})", {},
         "qwen3-forced-aligner audio is 2.000s which exceeds the timestamp grid of 1.280s (16 bins x 80ms); split the audio rather than "
         "wrapping timestamps"},
        {"chirp_1_0.wav", R"({"text":"Hello, world qz!"})", {"-F", "language=ja"},
         "qwen3-forced-aligner text processing failed: qwen3-forced-aligner word tokenizer does not yet support Japanese or Korean text "
         "(the reference routes those through nagisa/soynlp, which have not been ported)"},
        {"chirp_1_0.wav", R"({"text":")" + seventeen + R"("})", {},
         "qwen3-forced-aligner prompt is 66 tokens which exceeds decoder context 64; split the audio or shorten the transcript"},
    };
    for (const Case& c : cases) {
        Http reply = timeline(aligner_ / c.clip, c.transcript, c.extra);
        EXPECT_EQ(reply.status, 422u) << c.message << " " << reply.body;
        EXPECT_EQ(reply.body, R"({"error":{"message":")" + c.message + R"("}})");
    }
}

// The first installed pack spells no digit; the one after it spells nothing else.
TEST_F(WhisperBesideACtcPack, WordsTheFirstAlignerCannotSpellGoToTheNext) {
    Http digits = timeline(sample("s1_digits.wav"), R"({"text":"6 6 8 4 8 3"})");
    ASSERT_EQ(digits.status, 200u) << digits.body;
    EXPECT_EQ(text_at(digits.json(), "timeline_quality"), "forced_aligned") << digits.body;
    expect_precise_cues(digits.json());
}

TEST_F(WhisperAlone, WithoutAnAlignerThePreciseTimelineIsUnavailable) {
    Http reply = timeline(sample("s3_sentence.wav"), R"({"text":"that book looks"})");
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, R"({"error":{"message":"no forced aligner is installed: install a forced-aligner pack"}})");
    Http always = transcribe(sample("s3_sentence.wav"), {"-F", "timeline_precision=always"});
    EXPECT_EQ(always.status, 400u);
    EXPECT_EQ(always.body, R"({"error":{"message":"timeline_precision=always needs a forced aligner; none is installed"}})");
    Http automatic = transcribe(sample("s3_sentence.wav"), {"-F", "timeline_precision=auto"});
    ASSERT_EQ(automatic.status, 200u) << automatic.body;
    EXPECT_EQ(text_at(automatic.json(), "timeline_quality"), "native_approximate");
}

// A server-mode kernel: a paired device's token reaches the precise timeline, not Voice ID.
// A canceled alignment answers before it opens the media: a job withdrawn from the queue runs on a
// connection's thread, and an untimed transcript of a file that declares no length is decoded through.
TEST(PreciseTimelineCancel, ACanceledAlignmentAnswersBeforeReadingTheMedia) {
    if (!vestral::testing::python_modules_installed({"torch"})) GTEST_SKIP() << "torch is not installed";
    vestral::testing::TempDir home;
    const fs::path aligner = aligner_folder();
    ASSERT_FALSE(aligner.empty());
    install(aligner, home.path());
    KernelState state;
    state.home = home.path();
    state.services = registry::build_native_execution_services().value();
    auto chosen = TimelineAligner::first(state);
    ASSERT_TRUE(chosen);
    const auto transcript = read_timeline_transcript(R"({"text":"hello world"})").value();
    TimelineRun run;
    run.media = "not a media file";  // read, it would be refused with 400
    run.max_seconds = 60;
    run.cancel = ggml_runtime::new_job_cancel_token();
    ggml_runtime::request_cancel(run.cancel);
    auto aligned = align_timeline(transcript, *chosen, run);
    ASSERT_FALSE(aligned);
    EXPECT_EQ(aligned.error().status, 409u) << aligned.error().message;
}

// A transcription's align stage heeds its job's control between windows, as its decode does. The
// job is filed without the run's token, so that only its state can hold or stop the alignment: a
// canceled one stops before its first window, and the same run under a running job aligns.
TEST(PreciseTimelineCancel, TheAlignStageHeedsItsJobsControl) {
    if (!vestral::testing::python_modules_installed({"torch", "torchaudio"})) GTEST_SKIP() << "torch is not installed";
    vestral::testing::TempDir home;
    const fs::path ctc = wav2vec2_folder();
    ASSERT_FALSE(ctc.empty());
    install(ctc, home.path());
    KernelState state;
    state.home = home.path();
    state.services = registry::build_native_execution_services().value();
    const auto transcript = read_timeline_transcript(R"({"text":"that book looks"})").value();
    const std::string media = vestral::testing::read_bytes(tiny_whisper() / "samples" / "s3_sentence.wav");
    for (const bool canceled : {true, false}) {
        SCOPED_TRACE(canceled);
        auto chosen = TimelineAligner::first(state);
        ASSERT_TRUE(chosen);
        TimelineRun run;
        run.media = media;
        run.max_seconds = 60;
        run.job_id = canceled ? "align-canceled" : "align-running";
        run.cancel = ggml_runtime::new_job_cancel_token();
        ASSERT_TRUE(transcription_jobs().begin(*run.job_id));
        if (canceled) {
            ASSERT_EQ(transcription_jobs().control(*run.job_id, JobState::Canceled), JobState::Canceled);
        }
        auto aligned = align_timeline(transcript, *chosen, run);
        const auto progress = transcription_jobs().progress(*run.job_id);
        transcription_jobs().finish(*run.job_id);
        ASSERT_EQ(aligned.has_value(), !canceled) << (aligned ? "" : aligned.error().message);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->stage, canceled ? std::nullopt : std::optional<std::string>("align"));
        if (canceled) {
            EXPECT_EQ(aligned.error().status, 409u);
            EXPECT_EQ(aligned.error().message, "the precise timeline was canceled");
        }
    }
}

TEST(PairedClientTimeline, APairedClientMayAlignButNotReachVoiceId) {
    if (!vestral::testing::python_modules_installed({"torch", "torchaudio"})) GTEST_SKIP() << "torch is not installed";
    const fs::path folder = wav2vec2_folder();
    ASSERT_FALSE(folder.empty());
    vestral::testing::TempDir home;
    install(folder, home.path());
    const PairedServer server({"--no-model"}, home.path());
    ASSERT_FALSE(server.base().empty());
    const std::string bearer = server.pair_device("laptop");
    ASSERT_FALSE(bearer.empty());

    const std::vector<std::string> form{"-F", "file=@" + (folder / "hello.wav").string(), "--form-string", R"(transcript_json={"text":"hello world"})",
                                        "-F", "response_format=verbose_json", "-F", "word_timestamps=true"};
    std::vector<std::string> paired = form;
    paired.insert(paired.begin(), {"-H", bearer});
    const Http aligned = server.https(paired, "/v1/audio/precise-timeline");
    ASSERT_EQ(aligned.status, 200u) << aligned.body;
    EXPECT_EQ(text_at(aligned.json(), "timeline_quality"), "forced_aligned") << aligned.body;
    // Refused before its body is read: asked to wait for that answer, curl sees it whole.
    std::vector<std::string> tokenless = form;
    tokenless.insert(tokenless.begin(), {"-H", "Expect: 100-continue"});
    EXPECT_EQ(server.https(tokenless, "/v1/audio/precise-timeline").status, 401u);
    const unsigned voice_id = server.https({"-H", bearer, "-H", "Expect: 100-continue", "-H", "Idempotency-Key: k", "-F", "source_audio=@" + (folder / "hello.wav").string(),
                                            "-F", "intervals=[]", "-F", "sample_label=s", "-F", "notice_version=voice-id-notice-v1",
                                            "-F", "capture_method=source_audio", "-F", "device_class=unknown", "-F", "input_route=source_audio"},
                                           "/v1/voice-id/persons/from-audio")
                                  .status;
    EXPECT_TRUE(voice_id == 401u || voice_id == 403u) << voice_id;
}

}  // namespace
}  // namespace vestral::kernel
