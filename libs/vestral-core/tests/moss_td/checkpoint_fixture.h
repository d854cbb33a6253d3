#pragma once
// The seeded checkpoint folder of make_checkpoint.py, written once per content of the script, its
// import into a pack once per test program, and the written pack opened with its metadata.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "models/moss_td/import/checkpoint_import.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::moss_td::test {

inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-moss-td-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_checkpoint.py");
    return made;
}
inline bool torch_available() { return made_folder().ready; }

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& output,
                                                              pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = " tiny-moss ";
    r.source_root = source;
    r.output_path = output;
    r.source_name = "local:tiny-moss";
    r.source_revision = "local";
    r.license_name = "unspecified";
    r.license_source = "unspecified";
    r.quantization = q;
    return r;
}

// The seeded folder, or its "scripted" variant, imported once per test program.
inline std::filesystem::path imported_pack(pack_import::ImportQuantization q = pack_import::ImportQuantization::None, bool scripted = false) {
    static testing::TempDir dir;
    static std::map<std::pair<pack_import::ImportQuantization, bool>, std::filesystem::path> made;
    if (auto it = made.find({q, scripted}); it != made.end()) return it->second;
    const std::filesystem::path out = dir.path() / fmt::format("moss-{}{}.vstr", static_cast<int>(q), scripted ? "-scripted" : "");
    const std::filesystem::path source = scripted ? made_folder().path / "scripted" : made_folder().path;
    auto written = convert_local_moss_transcribe_diarize_source_to_runtime_pack(import_request(source, out, q));
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return made[{q, scripted}] = out;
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

struct OpenedPack {
    explicit OpenedPack(const std::filesystem::path& path) {
        auto opened = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(opened);
        if (!opened) return;
        source.emplace(std::move(*opened));
        auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        auto i = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
        EXPECT_TRUE(m && i);
        if (m) metadata = std::move(*m);
        if (i) index = std::move(*i);
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    ggml_runtime::GgufMetadata metadata;
    ggml_runtime::GgufTensorIndex index;
};

}  // namespace vestral::models::moss_td::test
