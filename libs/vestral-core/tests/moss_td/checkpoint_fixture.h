#pragma once
// The seeded checkpoint folder of make_checkpoint.py, written once per content of the script, its
// import into a pack once per test program, and the written pack opened with its metadata.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "checkpoint_pack.h"
#include "models/moss_td/import/checkpoint_import.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::moss_td::test {

// Every file the script reads is an input, as the kernel tests name them, so both share one folder.
inline const testing::ScriptFolder& made_folder() {
    static const std::filesystem::path scripts = std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "../../../../scripts";
    static const std::filesystem::path here = VESTRAL_TEST_SOURCE_DIR;
    static const testing::ScriptFolder made = testing::checked_script_folder(
        "vestral-moss-td-checkpoint", here, "make_checkpoint.py",
        {scripts / "whisper_log_mel.py", scripts / "greedy_steps.py", scripts / "overfit_training.py", here / "overfit.safetensors", here / "train_chunks.py",
         here / "chunks.safetensors"});
    return made;
}
inline bool torch_available() { return made_folder().ready; }

// The package id with spaces around it, which the pack's model id keeps.
inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& output,
                                                              pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    auto r = testing::local_import_request("tiny-moss", source, output, q);
    r.package_id = " tiny-moss ";
    return r;
}

// The seeded folder, or its "scripted" variant, imported once per test program.
inline std::filesystem::path imported_pack(pack_import::ImportQuantization q = pack_import::ImportQuantization::None, bool scripted = false) {
    static testing::ImportedPacks made;
    const std::filesystem::path source = scripted ? made_folder().path / "scripted" : made_folder().path;
    return made.get(fmt::format("moss-{}{}", static_cast<int>(q), scripted ? "-scripted" : ""),
                    [&](const auto& out) { return convert_local_moss_transcribe_diarize_source_to_runtime_pack(import_request(source, out, q)); });
}

// The seeded pack's matrices as each import stores them, with the tolerance relative to the largest
// value and the suffix of the reference records made on weights so rounded: half precision, then
// a quantized import (q8_0 at these widths).
struct StoredMatrices {
    pack_import::ImportQuantization quantization;
    double tolerance;
    std::string reference;
};
inline const StoredMatrices kStoredMatrices[] = {{pack_import::ImportQuantization::None, 1e-4, ""}, {pack_import::ImportQuantization::Q4_K, 3e-2, "_q8_0"}};

using testing::OpenedPack;

}  // namespace vestral::models::moss_td::test
