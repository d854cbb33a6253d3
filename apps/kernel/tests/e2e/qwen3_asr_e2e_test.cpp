// From a seeded Qwen3-ASR checkpoint folder to transcripts over HTTP, with the real kernel
// executable and curl: import, make default, restart on the default's pack, transcribe in json
// and verbose_json, and a file longer than one window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "curl_exchange.h"
#include "json/reader.h"
#include "json/value.h"
#include "kernel_process.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

class QwenEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("OMP_NUM_THREADS=1 /usr/bin/python3 -c 'import torch' >/dev/null 2>&1") != 0) GTEST_SKIP() << "torch is not installed";
        // Written once for each content of the scripts that make it, shared by the test processes.
        const std::string scripts = std::string(VESTRAL_SOURCE_DIR) + "/libs/vestral-core/tests/";
        const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + scripts + "qwen3_asr/make_checkpoint.py";
        folder_ = vestral::testing::folder_made_once(
            "vestral-qwen3-asr-checkpoint", command,
            {scripts + "qwen3_asr/make_checkpoint.py", scripts + "qwen3_asr/make_audio_encoder.py", scripts + "qwen_decoder/make_decoder.py",
             std::string(VESTRAL_SOURCE_DIR) + "/scripts/nn_goldens.py", std::string(VESTRAL_SOURCE_DIR) + "/scripts/vnng.py"});
        ASSERT_FALSE(folder_.empty()) << command;
        auto texts = json::parse(vestral::testing::read_bytes(folder() / "transcripts.json"));
        ASSERT_TRUE(texts.has_value());
        transcripts = std::move(*texts);
        ImportedModel imported = import_as_default(folder(), home.path());
        model = imported.model;
        kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    }
    void TearDown() override {
        if (kernel.child.pid > 0) stop(kernel.child);
    }

    const fs::path& folder() const { return folder_; }
    std::string expected(const std::string& file) const { return text_at(transcripts, file); }
    Http transcribe(const std::string& file, const std::string& format, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-F", "file=@" + (folder() / file).string(), "-F", "model=" + model, "-F", "response_format=" + format};
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(kernel.port, args, "/v1/audio/transcriptions");
    }

    fs::path folder_;
    vestral::testing::TempDir home;
    json::Value transcripts;
    std::string model;
    ServingKernel kernel;
};

TEST_F(QwenEndToEnd, AFileTranscribesToTheReferenceTextWithOneSegmentOfOrderedWords) {
    for (const std::string file : {"chirp_1_0.wav", "chirp_1_01.wav"}) {
        SCOPED_TRACE(file);
        Http plain = transcribe(file, "json");
        ASSERT_EQ(plain.status, 200u) << plain.body;
        EXPECT_EQ(text_at(plain.json(), "text"), expected(file));

        Http verbose = transcribe(file, "verbose_json", {"-F", "timestamp_granularities[]=word"});
        ASSERT_EQ(verbose.status, 200u) << verbose.body;
        const json::Value reply = verbose.json();
        EXPECT_EQ(text_at(reply, "text"), expected(file));
        const auto* segments = reply.find("segments")->as_array();
        ASSERT_NE(segments, nullptr);
        ASSERT_EQ(segments->size(), 1u);
        EXPECT_EQ(segments->front().find("start")->as_number()->to_f64(), 0.0);
        const auto* words = segments->front().find("words");
        ASSERT_NE(words, nullptr) << verbose.body;
        ASSERT_NE(words->as_array(), nullptr);
        ASSERT_FALSE(words->as_array()->empty());
        double last = 0;
        for (const auto& word : *words->as_array()) {
            const double start = word.find("start")->as_number()->to_f64();
            EXPECT_GE(start, last);
            last = word.find("end")->as_number()->to_f64();
            EXPECT_GE(last, start);
        }
    }
}

TEST_F(QwenEndToEnd, AFileLongerThanOneWindowRunsAsTwoWindowsWithTheirTextsJoined) {
    Http reply = transcribe("chirp_30_5.wav", "verbose_json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value body = reply.json();
    const auto* segments = body.find("segments")->as_array();
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->size(), 2u) << reply.body;
    // A 0.5 s tail shares its window's samples: two windows of 15.25 s.
    EXPECT_NEAR(segments->at(1).find("start")->as_number()->to_f64(), 15.25, 0.01);
    const std::string one = text_at(segments->at(0), "text");
    EXPECT_EQ(text_at(body, "text"), one + " " + text_at(segments->at(1), "text"));
    EXPECT_FALSE(one.empty());
}

}  // namespace
}  // namespace vestral::kernel
