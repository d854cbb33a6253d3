// A Parakeet CTC checkpoint folder through the kernel executable: import, make default, restart
// on the default's pack and transcribe the clips the tiny model was trained on, with word times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curl_exchange.h"
#include "json/value.h"
#include "kernel_process.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

const fs::path kOverfitCtc = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/parakeet/overfit_ctc";

class ParakeetEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ImportedModel imported = import_as_default(kOverfitCtc, home.path());
        model = imported.model;
        ASSERT_FALSE(imported.pack.empty());
        kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    }
    void TearDown() override { stop(kernel.child); }

    Http transcribe(const std::string& clip, const std::string& format, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-F", "file=@" + (kOverfitCtc / clip).string(), "-F", "model=" + model,
                                      "-F", "response_format=" + format};
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(kernel.port, args, "/v1/audio/transcriptions");
    }

    vestral::testing::TempDir home;
    std::string model;
    ServingKernel kernel;
};

TEST_F(ParakeetEndToEnd, TrainedClipsGiveTheirTextAndWordsInOrder) {
    const std::pair<const char*, std::vector<std::string>> clips[] = {{"hello_world.wav", {"hello", "world"}},
                                                                      {"good_morning.wav", {"good", "morning"}}};
    for (const auto& [clip, words] : clips) {
        SCOPED_TRACE(clip);
        Http plain = transcribe(clip, "json");
        ASSERT_EQ(plain.status, 200u) << plain.body;
        EXPECT_EQ(text_at(plain.json(), "text"), words[0] + " " + words[1]);

        Http timed = transcribe(clip, "verbose_json", {"-F", "timestamp_granularities[]=word"});
        ASSERT_EQ(timed.status, 200u) << timed.body;
        const json::Value reply = timed.json();
        std::vector<const json::Value*> got;
        for (const auto& segment : *reply.find("segments")->as_array()) {
            for (const auto& word : *segment.find("words")->as_array()) got.push_back(&word);
        }
        ASSERT_EQ(got.size(), words.size()) << timed.body;
        double last_end = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(text_at(*got[i], "word"), words[i]);
            const double start = got[i]->find("start")->as_number()->to_f64(), end = got[i]->find("end")->as_number()->to_f64();
            EXPECT_LE(last_end, start);
            EXPECT_LT(start, end);
            last_end = end;
        }
        EXPECT_LE(last_end, reply.find("duration")->as_number()->to_f64());
    }
}

}  // namespace
}  // namespace vestral::kernel
