// From the seeded Cohere Transcribe checkpoint folder to a transcript over HTTP, with the real
// kernel executable: import, make default, serve the default's pack, transcribe the clip into the
// torch reference's text, twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

const fs::path kFixture = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/cohere";

TEST(CohereEndToEnd, TheImportedDefaultTranscribesTheClipAsTheReference) {
    vestral::testing::TempDir home, source;
    // The folder's name becomes the model id.
    const fs::path folder = source.path() / "tiny-cohere";
    fs::copy(kFixture / "checkpoint", folder, fs::copy_options::recursive);
    ImportedModel imported = import_as_default(folder, home.path());
    ASSERT_FALSE(imported.pack.empty());
    ServingKernel kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    auto reference = json::parse(vestral::testing::read_bytes(kFixture / "clip.json"));
    ASSERT_TRUE(reference);
    for (int round = 0; round < 2; ++round) {
        Http h = curl(kernel.port, {"-F", "file=@" + (kFixture / "clip.wav").string(), "-F", "model=" + imported.model, "-F", "response_format=json"},
                      "/v1/audio/transcriptions");
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_EQ(text_at(h.json(), "text"), text_at(*reference, "text")) << round;
    }
    stop(kernel.child);
}

}  // namespace
}  // namespace vestral::kernel
