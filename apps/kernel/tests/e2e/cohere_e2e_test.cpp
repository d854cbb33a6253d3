// Cohere Transcribe checkpoint folders to transcripts over HTTP, with the real kernel executable:
// import, make default, serve the default's pack and transcribe. The tiny model trained on its two
// clips says them; the seeded folder gives the torch reference's text for its clip.
#include <gtest/gtest.h>

#include <filesystem>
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

const fs::path kFixture = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/cohere";

struct Heard {
    fs::path clip;
    std::string text;
};

void expect_transcripts(const fs::path& checkpoint, const std::vector<Heard>& clips) {
    SCOPED_TRACE(checkpoint.string());
    vestral::testing::TempDir home, source;
    // The folder's name becomes the model id.
    const fs::path folder = source.path() / "tiny-cohere";
    fs::copy(checkpoint, folder, fs::copy_options::recursive);
    ImportedModel imported = import_as_default(folder, home.path());
    ASSERT_FALSE(imported.pack.empty());
    ServingKernel kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    for (const Heard& heard : clips) {
        Http h = curl(kernel.port, {"-F", "file=@" + heard.clip.string(), "-F", "model=" + imported.model, "-F", "response_format=json"},
                      "/v1/audio/transcriptions");
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_EQ(text_at(h.json(), "text"), heard.text) << heard.clip;
    }
    stop(kernel.child);
}

TEST(CohereEndToEnd, TheOverfitModelSaysItsClips) {
    const fs::path dir = kFixture / "overfit";
    expect_transcripts(dir, {{dir / "hello_world.wav", "hello world"}, {dir / "good_morning.wav", "good morning"}});
}

TEST(CohereEndToEnd, TheSeededModelTranscribesItsClipAsTheReferenceTwice) {
    auto reference = json::parse(vestral::testing::read_bytes(kFixture / "clip.json"));
    ASSERT_TRUE(reference);
    const Heard heard{kFixture / "clip.wav", text_at(*reference, "text")};
    expect_transcripts(kFixture / "checkpoint", {heard, heard});
}

}  // namespace
}  // namespace vestral::kernel
