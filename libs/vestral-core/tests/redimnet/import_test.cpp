// The import of a ReDimNet2 checkpoint folder that the engine must refuse: a model_config asking
// for a block kind it does not run, or tensors whose shapes do not prove the config's geometry; the
// refusal names the folder and what is wrong.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "common/file_io.h"
#include "common/utf8_lossy.h"
#include "f32_safetensors.h"
#include "json/reader.h"
#include "reference_fixture.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::models::redimnet::test {
namespace {

// Holds the checkpoint in memory, config as raw text and weights by name, so a case can break
// either one before it is written out.
struct Folder {
    std::string config;
    speaker_packs::EmbedderWeights weights;
};

// The committed tiny embedder's folder as its files hold it.
Folder tiny() {
    // value() throws when a file cannot be read, which fails the test at once instead of going on
    // with an empty folder.
    Folder f{read_file(kHere / "tiny_embedder.json", 1u << 20).value(), {}};
    const std::string bytes = read_file(kHere / "tiny_embedder.safetensors", 16u << 20).value();
    // The span only views the bytes, so the string holding them has to outlive this call.
    f.weights = speaker_packs::read_raw_safetensors_weights(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())).value();
    return f;
}

// Writes the folder to dir/source and converts it. The pack goes beside that folder, not into it,
// so the source holds just the two checkpoint files.
std::expected<std::filesystem::path, pack_import::LocalSourceImportError> import(const Folder& f, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "source");
    testing::write_bytes(dir / "source" / "model_config.json", f.config);
    std::vector<testing::CheckpointTensor> tensors;
    for (const auto& [name, t] : f.weights) tensors.push_back({name, t.shape, t.values});
    testing::write_safetensors(dir / "source" / "model.safetensors", tensors);
    return convert_local_redimnet_source_to_pack(testing::local_import_request("redimnet-refused", dir / "source", dir / "out.vstr"));
}

TEST(RedimnetImport, AFolderTheEngineCannotRunIsRefusedWithItsReason) {
    // The unedited folder has to import first; otherwise the refusals below could come from the
    // fixture or from the way it is written.
    ASSERT_TRUE(import(tiny(), testing::TempDir().path()));
    struct Case {
        std::function<void(Folder&)> edit;
        std::string reason;
    };
    // The 17 characters replaced are the whole of "dual_agg": false, quotes included. The reshaped
    // stem keeps its element count, 4 * 1 * 9 * 1 = 4 * 1 * 3 * 3 = 36, so its values still fit
    // and only the shape is wrong.
    for (const Case& c : std::vector<Case>{
             {[](Folder& f) { f.config.replace(f.config.find("\"dual_agg\": false"), 17, "\"dual_agg\": true"); },
              "model_config: 'dual_agg' must be boolean `false` (the only kind this engine runs)"},
             {[](Folder& f) { f.config = "{\"F\": "; }, "model_config is not valid JSON: "},
             {[](Folder& f) { f.weights.at("stem.0.weight").shape = {4, 1, 9, 1}; },
              "tensor 'stem.0.weight' has shape [4, 1, 9, 1], expected [4, 1, 3, 3]"},
             {[](Folder& f) { f.weights.erase("stage2.5.tcm.2.attention.q_proj.bias"); }, "weights are missing tensor 'stage2.5.tcm.2.attention.q_proj.bias'"},
             {[](Folder& f) { f.weights["stage0.0.extra"] = {{1}, {0.0f}}; }, "weights contain unexpected tensor 'stage0.0.extra'"},
         }) {
        testing::TempDir dir;
        // Read afresh for each case, so no edit carries over into the next.
        Folder f = tiny();
        c.edit(f);
        auto refused = import(f, dir.path());
        ASSERT_FALSE(refused) << c.reason;
        const std::string prefix = fmt::format("redimnet checkpoint '{}': ", utf8_lossy_path(dir.path() / "source"));
        // Only the start is compared, because the invalid JSON case ends in a colon that the
        // parser's own detail follows.
        EXPECT_TRUE(refused.error().message.starts_with(prefix + c.reason)) << refused.error().message;
    }
}

}  // namespace
}  // namespace vestral::models::redimnet::test
