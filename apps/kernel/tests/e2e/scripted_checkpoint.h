#pragma once
// A kernel serving, as its default model, the checkpoint folder a family's test script writes (once
// for each content of the scripts behind it, shared with the engine's tests of that family), with
// the folder's reference texts ("transcripts.json") and its clips transcribed over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "curl_exchange.h"
#include "family_checkpoints.h"
#include "json/reader.h"
#include "json/value.h"
#include "kernel_process.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"
#include "tiny_whisper.h"

namespace vestral::kernel::testing {

struct CheckpointScript {
    FamilyScript folder;
    const char* checkpoint = "";  // the folder imported, below the shared one (its clips stay at the top)
    // What is imported instead, made from the shared folder into a scratch folder (a pack file).
    std::function<std::filesystem::path(const std::filesystem::path& folder, const std::filesystem::path& scratch)> import_from = nullptr;
};

// The family's folder, as every kernel test names it, and the checkpoint imported from it.
inline CheckpointScript family_checkpoint_script(std::string_view family, const char* checkpoint = "") {
    return {*family_script(family), checkpoint};
}

// The array under `key`, empty when there is none.
inline const json::Value::Array& array_at(const json::Value& v, std::string_view key) {
    static const json::Value::Array none;
    const json::Value* a = v.find(key);
    return a && a->as_array() ? *a->as_array() : none;
}

// Each segment's speaker label (empty for none), which its speaker field repeats.
inline std::vector<std::string> labels_of(const json::Value& reply) {
    std::vector<std::string> out;
    for (const json::Value& s : array_at(reply, "segments")) {
        EXPECT_EQ(text_at(s, "speaker"), text_at(s, "speaker_label"));
        out.push_back(text_at(s, "speaker_label"));
    }
    return out;
}

using UnnamedSpeakers = std::vector<std::pair<std::string, std::string>>;

// Per unnamed speaker of a diarized reply its label and reason.
inline UnnamedSpeakers unnamed_of(const json::Value& reply) {
    UnnamedSpeakers out;
    for (const json::Value& u : array_at(reply, "unnamed_speakers")) out.emplace_back(text_at(u, "label"), text_at(u, "reason"));
    return out;
}

// The speaker recordings the Voice ID and diarization tests share (enrol_a.wav and the rest), keyed
// on the files the engine's tests key them on, so that both find the one folder.
inline FamilyScript speaker_fixtures() {
    return {"vestral-speaker-fixtures", "speaker/make_fixtures.py",
            {"libs/vestral-core/tests/speaker/make_fixtures.py", "scripts/vnng.py", "scripts/checkpoint_files.py"}};
}

// The tiny WeSpeaker embedder the diarization tests install, below the engine's tests.
inline constexpr const char* kTinyEmbedder = "wespeaker/tiny_embedder.safetensors";

// A turn of a recording as a diarized reply gives it: its text and where it starts in the file.
struct SpokenTurn {
    std::string text;
    double start = 0;
};

class ScriptedCheckpointEndToEnd : public ::testing::Test {
protected:
    // `test_kernel`: the tests' build of the kernel serves, for a test that reads what only it prints.
    explicit ScriptedCheckpointEndToEnd(CheckpointScript recipe, bool test_kernel = false) : recipe_(std::move(recipe)), test_kernel_(test_kernel) {}

    void SetUp() override {
        folder_ = made_folder(recipe_.folder);
        // Looked for only when the folder could not be made: it costs a process start.
        if (folder_.empty() && !vestral::testing::python_modules_installed({"torch"})) GTEST_SKIP() << "torch is not installed";
        ASSERT_FALSE(folder_.empty()) << recipe_.folder.script;
        if (!recipe_.import_from) {
            auto texts = json::parse(vestral::testing::read_bytes(folder_ / "transcripts.json"));
            ASSERT_TRUE(texts.has_value());
            transcripts_ = std::move(*texts);
        }
        const std::filesystem::path imported_path = recipe_.import_from ? recipe_.import_from(folder_, scratch_.path()) : folder_ / recipe_.checkpoint;
        ImportedModel imported = import_as_default(imported_path, home_.path());
        model_ = imported.model;
        pack_ = imported.pack;
        kernel_ = (test_kernel_ ? serve_test_kernel : serve_kernel)({"--model-pack", pack_}, home_.path().string(), {});
    }
    void TearDown() override {
        if (kernel_.child.pid > 0) stop(kernel_.child);
    }

    std::string expected(const std::string& file) const { return text_at(transcripts_, file); }
    const json::Value& transcripts() const { return transcripts_; }
    std::uint16_t port() const { return kernel_.port; }
    int kernel_output() const { return kernel_.child.out; }
    const std::string& model() const { return model_; }
    const std::string& pack() const { return pack_; }  // the installed model pack's path
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& scratch() const { return scratch_.path(); }
    const std::filesystem::path& home() const { return home_.path(); }
    // The form of a transcription of `file` (in the folder unless absolute) into `format`.
    std::vector<std::string> transcription_form(const std::string& file, const std::string& format, std::vector<std::string> extra = {}) const {
        const std::filesystem::path path = std::filesystem::path(file).is_absolute() ? std::filesystem::path(file) : folder_ / file;
        std::vector<std::string> args{"-F", "file=@" + path.string(), "-F", "model=" + model_, "-F", "response_format=" + format};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Http transcribe(const std::string& file, const std::string& format, std::vector<std::string> extra = {}) {
        return curl(kernel_.port, transcription_form(file, format, std::move(extra)), "/v1/audio/transcriptions");
    }

    // One of the committed tiny speaker networks (below the engine's tests) imported from a
    // checkpoint folder of its own; the installed pack's reference.
    std::string install(const std::string& weights) {
        return install(TinyEmbedder{std::filesystem::path(weights).parent_path().string(), {{weights, "model.safetensors"}}});
    }
    std::string install(const TinyEmbedder& network) {
        const std::filesystem::path dir = tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch(), network);
        Http imported = post_json(port(), "/v1/models/local/import", "{\"path\":\"" + dir.string() + "\"}");
        EXPECT_EQ(imported.status, 200u) << imported.body;
        const json::Value reply = imported.json();
        const json::Value* installed = reply.find("installed");
        return installed ? text_at(*installed, "pull") : "";
    }
    // A Voice ID person enrolled from a recording; its id.
    std::string enrol(const std::string& name, const std::string& wav) {
        Http enrolled = curl(port(), {"-X", "POST", "-H", "Idempotency-Key: enrol-" + name, "-F", "display_name=" + name, "-F",
                                      "notice_version=voice-id-notice-v1", "-F", "wav=@" + wav + ";filename=voice-id.wav;type=audio/wav"},
                             "/v1/voice-id/persons");
        EXPECT_EQ(enrolled.status, 201u) << enrolled.body;
        return text_at(enrolled.json(), "person_id");
    }

    // Each clip, transcribed in turn and then again the other way round, says its own text, and no
    // two say the same: what the model hears decides what it says.
    void expect_clips_say(const std::vector<std::pair<std::string, std::string>>& said) {
        for (std::size_t i = 0; i < said.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(said[i].second, said[j].second) << "two clips, one text";
        }
        std::vector<std::pair<std::string, std::string>> order = said;
        for (int round = 0; round < 2; ++round) {
            for (const auto& [file, text] : order) {
                Http reply = transcribe(file, "json");
                ASSERT_EQ(reply.status, 200u) << file << ": " << reply.body;
                EXPECT_EQ(text_at(reply.json(), "text"), text) << file;
            }
            std::reverse(order.begin(), order.end());
        }
    }

    // The clip's json and verbose_json replies both say `text`, the latter in one segment from 0
    // to `end`; that segment for the family's own checks (null when a check before it failed).
    json::Value one_segment_reply(const std::string& file, const std::string& text, double end) {
        Http plain = transcribe(file, "json");
        EXPECT_EQ(plain.status, 200u) << plain.body;
        if (plain.status != 200u) return {};
        EXPECT_EQ(text_at(plain.json(), "text"), text);
        Http verbose = transcribe(file, "verbose_json");
        EXPECT_EQ(verbose.status, 200u) << verbose.body;
        if (verbose.status != 200u) return {};
        const json::Value reply = verbose.json();
        EXPECT_EQ(text_at(reply, "text"), text);
        const json::Value* segments = reply.find("segments");
        if (segments == nullptr || segments->as_array() == nullptr || segments->as_array()->size() != 1) {
            ADD_FAILURE() << "one segment expected: " << verbose.body;
            return {};
        }
        const json::Value& segment = segments->as_array()->front();
        EXPECT_EQ(segment.find("start")->as_number()->to_f64(), 0.0);
        EXPECT_NEAR(segment.find("end")->as_number()->to_f64(), end, 1e-6);
        return segment;
    }

    // `recording` holds three turns: voice a then b in the model's first invocation, b again in a
    // later one, where the model numbers it as its first speaker. Without an embedder nothing links
    // the invocations, so each has fresh speakers; with the tiny embedder and a enrolled (the
    // speaker fixtures' enrol_a.wav), b keeps one label across them and a's turn is named.
    void expect_each_voice_keeps_one_label(const std::string& recording, const std::vector<SpokenTurn>& turns) {
        ASSERT_EQ(turns.size(), 3u);
        auto diarized = [&] {
            Http reply = transcribe(recording, "verbose_json", {"-F", "diarize=true"});
            EXPECT_EQ(reply.status, 200u) << reply.body;
            const json::Value body = reply.json();
            const auto& segments = array_at(body, "segments");
            EXPECT_EQ(segments.size(), turns.size()) << reply.body;
            for (std::size_t i = 0; i < std::min(segments.size(), turns.size()); ++i) {
                EXPECT_EQ(text_at(segments[i], "text"), turns[i].text) << i;
                EXPECT_NEAR(segments[i].find("start")->as_number()->to_f64(), turns[i].start, 1e-3) << i;
            }
            return body;
        };
        json::Value reply = diarized();
        EXPECT_EQ(labels_of(reply), (std::vector<std::string>{"SPEAKER_01", "SPEAKER_02", "SPEAKER_03"}));
        EXPECT_EQ(unnamed_of(reply),
                  (UnnamedSpeakers{{"SPEAKER_01", "embedder-unavailable"}, {"SPEAKER_02", "embedder-unavailable"}, {"SPEAKER_03", "embedder-unavailable"}}));

        ASSERT_FALSE(install(kTinyEmbedder).empty());
        const std::filesystem::path speakers = made_folder(speaker_fixtures());
        ASSERT_FALSE(speakers.empty());
        const std::string ann = enrol("Ann", (speakers / "enrol_a.wav").string());
        ASSERT_FALSE(ann.empty());
        reply = diarized();
        // The model's first speaker of the later invocation is the first one's second.
        EXPECT_EQ(labels_of(reply), (std::vector<std::string>{"SPEAKER_01", "SPEAKER_02", "SPEAKER_02"}));
        const auto& segments = array_at(reply, "segments");
        ASSERT_EQ(segments.size(), 3u);
        EXPECT_EQ(text_at(segments[0], "speaker_person_id"), ann);
        EXPECT_EQ(text_at(segments[0], "speaker_snapshot_label"), "Ann");
        for (std::size_t i : {1u, 2u}) EXPECT_EQ(segments[i].find("speaker_person_id"), nullptr) << i;
        EXPECT_EQ(unnamed_of(reply), (UnnamedSpeakers{{"SPEAKER_02", "no-match-in-library"}}));
    }

private:
    CheckpointScript recipe_;
    bool test_kernel_ = false;
    std::filesystem::path folder_;
    vestral::testing::TempDir home_;
    vestral::testing::TempDir scratch_;
    json::Value transcripts_;
    std::string model_;
    std::string pack_;
    ServingKernel kernel_;
};

}  // namespace vestral::kernel::testing
