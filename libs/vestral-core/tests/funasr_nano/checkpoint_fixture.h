#pragma once
// The seeded source folders of make_checkpoint.py (written once per content of the script),
// imported into packs once per test program, the packs opened, and the torch reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/funasr_nano/import/checkpoint_import.h"
#include "models/funasr_nano/tokenizer/written_pack_check.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::funasr_nano::test {

inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made =
        testing::checked_script_folder("vestral-funasr-nano-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_checkpoint.py",
                                       {VESTRAL_TEST_SOURCE_DIR "/overfit.safetensors", VESTRAL_TEST_SOURCE_DIR "/../../../../scripts/greedy_steps.py",
                                        VESTRAL_TEST_SOURCE_DIR "/../../../../scripts/overfit_training.py"});
    return made;
}
inline bool torch_available() { return made_folder().ready; }
// "" the seeded folder, "chain" the one that says "hi", "random" the one with the wide head rows.
inline std::filesystem::path source_folder(const std::string& variant = "") {
    return variant.empty() ? made_folder().path : made_folder().path / variant;
}

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& output,
                                                              pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    return testing::local_import_request("tiny-funasr-nano", source, output, q);
}

inline std::filesystem::path imported_pack(const std::string& variant = "", pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    static testing::ImportedPacks made;
    return made.get((variant.empty() ? "seeded" : variant) + "-" + std::string(pack_import::import_quantization_name(q)),
                    [&](const auto& out) { return convert_local_funasr_nano_source_to_runtime_pack(import_request(source_folder(variant), out, q), check_funasr_nano_written_tokenizer); });
}

using testing::OpenedPack;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((made_folder().path / "reference.bin").string());
    return goldens;
}

// Relative to the largest reference value, with the pack's matrices in f16 (the CPU multiplies
// them with f16-rounded activations).
inline constexpr double kF16Tolerance = 2e-3;

using testing::relative_error;

using FunasrNanoCheckpoint = testing::ScriptFolderTest<made_folder>;

// The chain pack, opened.
class FunasrNanoChainPack : public FunasrNanoCheckpoint {
protected:
    void SetUp() override {
        FunasrNanoCheckpoint::SetUp();
        if (IsSkipped()) return;
        auto opened = ggml_runtime::open_runtime_source(imported_pack("chain"));
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
    }
    std::optional<ggml_runtime::RuntimeSource> source;
};

// A quiet sine the chain pack answers "hi" to, like any audio.
inline std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    return out;
}

}  // namespace vestral::models::funasr_nano::test
