// The tiny checkpoint of each family whose windows run on a pool of encoder owners (the CTC
// families, the TDT and Zipformer transducers), served by a kernel just started: three files of
// two windows each (40 s: the clip after pauses of three lengths, so that no two windows hold the
// same number of clips) sent at once, while the owners are still being built and then lent
// between the requests' windows, say in each reply what one request for that file says
// afterwards. Two windows per file already lend owners between the requests; more only repeat it. Granite Speech's tiny chain pack says "hi" for any such file, so it cannot show
// this and is left out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "curl_exchange.h"
#include "family_checkpoints.h"
#include "kernel_process.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

// These families set no limit of their own, so a file runs in windows of this length.
constexpr double kWindowSeconds = 30;

class FamilyConcurrentRequests : public ::testing::TestWithParam<std::string> {};

TEST_P(FamilyConcurrentRequests, ThreeAtOnceOnAFreshKernelSayWhatOneSays) {
    vestral::testing::TempDir scratch, home;
    const FamilyCheckpoint checkpoint = family_checkpoint(GetParam(), scratch.path());
    // Looked for only when the checkpoint could not be made: it costs a process start.
    if (checkpoint.imported.empty() && !vestral::testing::python_modules_installed({"torch", "torchaudio"})) {
        GTEST_SKIP() << "the family's checkpoint script needs torch";
    }
    ASSERT_FALSE(checkpoint.imported.empty()) << "the family's checkpoint could not be made";
    std::vector<std::filesystem::path> files;
    for (double pause : {0.3, 1.0, 2.0}) {
        files.push_back(scratch.path() / fmt::format("long-{}.wav", files.size()));
        ASSERT_TRUE(write_clips_repeated(files.back(), {checkpoint.clip}, pause, 40));
    }
    const ImportedModel model = import_as_default(checkpoint.imported, home.path());
    ASSERT_FALSE(model.pack.empty());
    ServingKernel kernel = serve_kernel({"--model-pack", model.pack}, home.path().string());
    const StoppedOnExit stopped{kernel.child};
    ASSERT_NE(kernel.port, 0u);
    auto transcribe = [&](const std::filesystem::path& file) {
        return curl(kernel.port, {"-F", "file=@" + file.string(), "-F", "model=" + model.model, "-F", "response_format=verbose_json"},
                    "/v1/audio/transcriptions", 600);
    };

    std::vector<std::future<Http>> pending;
    for (const auto& file : files) pending.push_back(std::async(std::launch::async, transcribe, file));
    std::vector<Http> together;
    for (auto& reply : pending) together.push_back(reply.get());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        const Http alone = transcribe(files[i]);
        ASSERT_EQ(alone.status, 200u) << alone.body;
        ASSERT_EQ(together[i].status, 200u) << together[i].body;
        EXPECT_GT(alone.json().find("duration")->as_number()->to_f64(), kWindowSeconds) << "more than one window";
        const std::string text = text_at(alone.json(), "text");
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text_at(together[i].json(), "text"), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyConcurrentRequests,
                         ::testing::Values("wav2vec2_ctc", "parakeet_ctc", "sensevoice", "parakeet_tdt", "xasr_zipformer"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace vestral::kernel
