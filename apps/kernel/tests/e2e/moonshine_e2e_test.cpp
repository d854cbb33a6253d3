// From a seeded Moonshine checkpoint folder to transcripts over HTTP, with the real kernel
// executable and curl: import, make default, restart on the default's pack, transcribe in json
// and verbose_json.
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

class MoonshineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("OMP_NUM_THREADS=1 /usr/bin/python3 -c 'import torch' >/dev/null 2>&1") != 0) GTEST_SKIP() << "torch is not installed";
        const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + std::string(VESTRAL_SOURCE_DIR) +
                                    "/libs/vestral-core/tests/moonshine/make_checkpoint.py " + folder().string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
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

    fs::path folder() const { return work.path() / "tiny-moonshine"; }
    Http transcribe(const std::string& file, const std::string& format, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-F", "file=@" + (folder() / file).string(), "-F", "model=" + model, "-F", "response_format=" + format};
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(kernel.port, args, "/v1/audio/transcriptions");
    }

    vestral::testing::TempDir work;
    vestral::testing::TempDir home;
    json::Value transcripts;
    std::string model;
    ServingKernel kernel;
};

TEST_F(MoonshineEndToEnd, EachClipTranscribesToTheReferenceTextWithOneSegmentOfWords) {
    for (const std::string file : {"chirp_1_0.wav", "chirp_0_6.wav"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(text_at(transcripts, file), "hello world");
        Http plain = transcribe(file, "json");
        ASSERT_EQ(plain.status, 200u) << plain.body;
        EXPECT_EQ(text_at(plain.json(), "text"), "hello world");

        Http verbose = transcribe(file, "verbose_json", {"-F", "timestamp_granularities[]=word"});
        ASSERT_EQ(verbose.status, 200u) << verbose.body;
        const json::Value reply = verbose.json();
        EXPECT_EQ(text_at(reply, "text"), "hello world");
        const auto* segments = reply.find("segments")->as_array();
        ASSERT_NE(segments, nullptr);
        ASSERT_EQ(segments->size(), 1u);
        const auto* words = segments->front().find("words");
        ASSERT_NE(words, nullptr) << verbose.body;
        ASSERT_NE(words->as_array(), nullptr);
        EXPECT_EQ(words->as_array()->size(), 2u) << verbose.body;
    }
}

}  // namespace
}  // namespace vestral::kernel
