#pragma once
// The seeded FireRed AED folder of make_aed.py, written once per content of the scripts that
// make it, imported into packs once per test program, and its torch reference records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "../nn/nn_fixture.h"
#include "models/firered_aed/import/checkpoint_import.h"
#include "models/firered_aed/import/config.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/runtime_source.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::firered_aed::test {

// Written once for each content of the scripts that make it, shared by the test processes.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-firered-aed-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_aed.py",
                                                                            {std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "overfit.safetensors"});
    return made;
}

inline const std::filesystem::path& aed_folder() { return made_folder().path; }

// False when the folder is not there and torch cannot write it.
inline bool torch_available() { return made_folder().ready; }

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& output,
                                                               pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "tiny-firered-aed";
    r.source_root = source;
    r.output_path = output;
    r.source_name = "local:tiny-firered-aed";
    r.source_revision = "local";
    r.license_name = "unspecified";
    r.license_source = "unspecified";
    r.quantization = q;
    return r;
}

// The folder imported with f16 or q8_0 matrices, each once per test program when first asked for.
struct ImportedPack {
    explicit ImportedPack(pack_import::ImportQuantization q) {
        auto written = convert_local_firered_aed_source_to_runtime_pack(import_request(aed_folder(), path(), q));
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
    }
    testing::TempDir dir;
    std::filesystem::path path() const { return dir.path() / "tiny.vstr"; }
};

inline std::filesystem::path imported_pack(pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    if (q == pack_import::ImportQuantization::Q8_0) {
        static const ImportedPack quantized(q);
        return quantized.path();
    }
    static const ImportedPack plain(pack_import::ImportQuantization::None);
    return plain.path();
}

// The folder's overfit model (it says hello.wav and morning.wav), imported once per test program.
inline std::filesystem::path overfit_pack() {
    static const struct Overfit {
        Overfit() {
            auto written = convert_local_firered_aed_source_to_runtime_pack(import_request(aed_folder() / "overfit", path()));
            EXPECT_TRUE(written) << (written ? "" : written.error().message);
        }
        testing::TempDir dir;
        std::filesystem::path path() const { return dir.path() / "overfit.vstr"; }
    } made;
    return made.path();
}

// A pack opened with its metadata and configuration.
struct OpenedPack {
    explicit OpenedPack(const std::filesystem::path& path) {
        auto opened = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(opened);
        if (!opened) return;
        source.emplace(std::move(*opened));
        auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        EXPECT_TRUE(m);
        if (!m) return;
        metadata = std::move(*m);
        auto c = read_firered_config(metadata);
        EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
        if (c) config = *c;
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    ggml_runtime::GgufMetadata metadata;
    FireRedConfig config;
};

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((aed_folder() / "reference.bin").string());
    return goldens;
}

// Worst difference relative to the largest reference value.
inline double relative_error(std::span<const float> actual, std::span<const float> expected) {
    EXPECT_EQ(actual.size(), expected.size());
    double largest = 0, worst = 0;
    for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        largest = std::max(largest, std::abs(double(expected[i])));
        worst = std::max(worst, std::abs(double(actual[i]) - double(expected[i])));
    }
    return largest == 0 ? worst : worst / largest;
}

class AedCheckpoint : public ::testing::Test {
protected:
    void SetUp() override {
        if (!torch_available()) GTEST_SKIP() << "torch is not installed";
    }
};

}  // namespace vestral::models::firered_aed::test
