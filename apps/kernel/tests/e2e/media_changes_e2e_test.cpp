// Uploads whose audio changes channel layout or sample rate mid-stream, through the kernel
// executable on the tiny Whisper fixture: each is transcribed whole (or refused with a reason) and
// the kernel keeps serving.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "curl_exchange.h"
#include "kernel_process.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

TEST(MediaChangesThroughTheKernel, JoinedAndChainedStreamsTranscribeAndTheKernelStaysUp) {
    auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture.has_value());
    vestral::testing::TempDir home;
    const ImportedModel imported = import_as_default(*fixture, home.path());
    ServingKernel kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    const fs::path corpus = fs::path(VESTRAL_SOURCE_DIR) / "apps" / "kernel" / "fuzz" / "media_corpus";
    const struct {
        const char* file;
        double seconds;  // as the media tests decode it
    } uploads[] = {
        {"layout_change.aac", 1.324},  // ADTS stereo, mono, stereo
        {"layout_change.ogg", 0.797},  // chained Ogg Vorbis, stereo then mono
        {"rate_change.ogg", 0.845},    // and 44.1 kHz then 16 kHz
        {"rate_change.aac", 0.906},
    };
    for (const auto& upload : uploads) {
        SCOPED_TRACE(upload.file);
        Http h = curl(kernel.port, {"-F", "file=@" + (corpus / upload.file).string(), "-F", "model=" + imported.model, "-F",
                                    "response_format=verbose_json"},
                      "/v1/audio/transcriptions");
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_NEAR(h.json().find("duration")->as_number()->to_f64(), upload.seconds, 0.01) << h.body;
        EXPECT_EQ(curl(kernel.port, {}, "/health").status, 200u);
    }
    stop(kernel.child);
}

}  // namespace
}  // namespace vestral::kernel
