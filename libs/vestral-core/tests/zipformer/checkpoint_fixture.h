#pragma once
// The seeded folder of make_checkpoint.py, written once per content of the scripts that make it,
// imported into packs once per test program, its pack opened for the weight readers, and its
// float64 references.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/xasr_zipformer/decoder/greedy_search.h"
#include "models/xasr_zipformer/import/checkpoint_import.h"
#include "models/xasr_zipformer/import/metadata.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "packs/runtime_source.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::xasr_zipformer::test {

// Written once for each content of the scripts that make it, shared by the test processes.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-zipformer-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_checkpoint.py");
    return made;
}
inline const std::filesystem::path& checkpoint_folder() { return made_folder().path; }
inline bool torch_available() { return made_folder().ready; }

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& output,
                                                               pack_import::ImportQuantization q) {
    return testing::local_import_request("tiny-zipformer", source, output, q);
}

// "f32" (the plain import) or "q8_0", each imported once per test program when first asked for.
inline std::filesystem::path imported_pack(const std::string& storage) {
    static testing::ImportedPacks made;
    const auto q = storage == "q8_0" ? pack_import::ImportQuantization::Q8_0 : pack_import::ImportQuantization::None;
    return made.get(storage == "q8_0" ? storage : "f32",
                    [&](const auto& out) { return convert_local_xasr_zipformer_source_to_runtime_pack(import_request(checkpoint_folder(), out, q)); });
}

// A pack opened as the runtime opens it: its metadata, geometry and tensor reader.
struct OpenedPack {
    explicit OpenedPack(const std::filesystem::path& path) {
        auto opened = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(opened) << path;
        if (!opened) return;
        source.emplace(std::move(*opened));
        auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(*source);
        EXPECT_TRUE(probe) << (probe ? "" : probe.error().message);
        if (!probe) return;
        metadata = probe->first;
        index = std::make_shared<ggml_runtime::GgufTensorIndex>(std::move(probe->second));
        auto made = ggml_runtime::new_gguf_tensor_reader(*source, metadata, index);
        EXPECT_TRUE(made);
        if (made) reader.emplace(std::move(*made));
        auto read = read_xasr_metadata(metadata);
        EXPECT_TRUE(read) << (read ? "" : read.error().to_string());
        if (read) geometry = std::move(*read);
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    ggml_runtime::GgufMetadata metadata;
    std::shared_ptr<ggml_runtime::GgufTensorIndex> index;
    std::optional<ggml_runtime::GgufTensorReader> reader;
    XasrZipformerMetadata geometry;
};

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((checkpoint_folder() / "reference.bin").string());
    return goldens;
}

// Of the reference search recorded under `at` ("utt.f16." and the like), the selections from the
// first on whose top logit leads the next by more than twice `tolerance` of their scale: a decode
// that close to the reference picks the same, so it emits the reference tokens those picked.
struct SureTokens {
    std::size_t tokens = 0;  // the reference tokens among them
    bool whole = false;      // every selection is among them
};
inline SureTokens sure_reference_tokens(const std::string& at, double tolerance) {
    const auto &selections = reference()[at + "selections"].values, &margins = reference()[at + "margins"].values,
               &scales = reference()[at + "scales"].values;
    SureTokens sure;
    std::size_t k = 0;
    for (; k < margins.size() && margins[k] > 2 * tolerance * scales[k]; ++k) sure.tokens += selections[k] != 0;
    sure.whole = k == margins.size();
    return sure;
}

// The first `count` tokens emitted, and their frames, are those of the reference under `at`.
inline void expect_reference_tokens(const XasrEmissions& emitted, const std::string& at, std::size_t count) {
    const auto &tokens = reference()[at + "tokens"].values, &frames = reference()[at + "frames"].values;
    ASSERT_GE(emitted.tokens.size(), count);
    ASSERT_GE(tokens.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(float(emitted.tokens[i]), tokens[i]) << i;
        ASSERT_EQ(float(emitted.frames[i]), frames[i]) << i;
    }
}

using testing::relative_error;

using TorchFolder = testing::ScriptFolderTest<made_folder>;

}  // namespace vestral::models::xasr_zipformer::test
