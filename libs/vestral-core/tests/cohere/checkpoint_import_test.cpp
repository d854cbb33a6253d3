// The seeded checkpoint folder of make_checkpoint.py imported into a pack, and the pack transcribing
// the clip to the torch reference's text on an owner runtime; the importer's refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "json/reader.h"
#include "json/value.h"
#include "models/cohere/checkpoint_import.h"
#include "models/cohere/checkpoint_tensors.h"
#include "models/cohere/owner_runtime.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::models::cohere {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = VESTRAL_TEST_SOURCE_DIR;

pack_import::LocalSourceConverterRequest request_for(const fs::path& source, const fs::path& output) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "tiny-cohere";
    r.source_root = source;
    r.output_path = output;
    r.source_name = "local:tiny-cohere";
    r.source_revision = "local";
    r.license_name = "unspecified";
    r.license_source = "unspecified";
    return r;
}

// The clip's PCM16 samples as floats.
audio::AudioBuffer clip_audio() {
    const std::string wav = vestral::testing::read_bytes(kDir / "clip.wav");
    std::vector<float> samples;
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) | (static_cast<unsigned char>(wav[at + 1]) << 8));
        samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    return {audio::AudioSamples::shared(std::move(samples)), 16000, 1};
}

std::string reference_text() {
    auto v = json::parse(vestral::testing::read_bytes(kDir / "clip.json"));
    EXPECT_TRUE(v);
    return v ? *v->find("text")->as_string() : std::string();
}

TEST(CohereCheckpointImport, TheImportedPackTranscribesTheClipAsTheReference) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    for (auto quantization : {pack_import::ImportQuantization::None, pack_import::ImportQuantization::Q8_0}) {
        vestral::testing::TempDir out;
        const fs::path pack = out.path() / "tiny.vstr";
        auto written = convert_local_cohere_source_to_runtime_pack(request_for(kDir / "checkpoint", pack));
        ASSERT_TRUE(written) << written.error().message;
        auto source = ggml_runtime::open_runtime_source(pack);
        ASSERT_TRUE(source);
        auto runtime = build_cohere_owner_runtime(*source);
        ASSERT_TRUE(runtime) << fmt_cohere_executor_error(runtime.error());
        for (int round = 0; round < 2; ++round) {
            auto decoded = run_cohere_owner_request(*runtime, {clip_audio(), {}, false, std::nullopt}, {});
            ASSERT_TRUE(decoded) << fmt_cohere_executor_error(decoded.error());
            EXPECT_EQ(decoded->text, reference_text()) << static_cast<int>(quantization) << " round " << round;
        }
    }
}

}  // namespace
}  // namespace vestral::models::cohere
