#pragma once
// What the family tests do alike with the seeded checkpoint folders their scripts write: the
// request that imports a local folder, packs imported once per test program, a written pack
// opened with its metadata and tensor index, the float WAV clips beside the checkpoints and the
// error measure against their reference records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack_import/local_source_request.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::testing {

// The import of the local folder `source` into `output` as package `name` ("local:" + name).
inline pack_import::LocalSourceConverterRequest local_import_request(std::string_view name, const std::filesystem::path& source,
                                                                     const std::filesystem::path& output,
                                                                     pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = name;
    r.source_root = source;
    r.output_path = output;
    r.source_name = "local:" + std::string(name);
    r.source_revision = "local";
    r.license_name = "unspecified";
    r.license_source = "unspecified";
    r.quantization = q;
    return r;
}

// Packs imported once per test program, one per key, into a folder of their own: a converter
// takes seconds, and many tests read the same pack.
class ImportedPacks {
public:
    // The pack of `key`; `import(path)` writes it there when it is first asked for.
    template <class Import>
    std::filesystem::path get(const std::string& key, Import&& import) {
        const std::lock_guard lock(mutex_);
        if (auto it = made_.find(key); it != made_.end()) return it->second;
        const std::filesystem::path out = dir_.path() / (key + ".vstr");
        auto written = import(out);
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
        return made_[key] = out;
    }

private:
    std::mutex mutex_;
    TempDir dir_;
    std::map<std::string, std::filesystem::path> made_;
};

// A written pack opened as the runtime opens it, with its metadata.
struct OpenedMetadata {
    explicit OpenedMetadata(const std::filesystem::path& path) {
        auto opened = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(opened) << path;
        if (!opened) return;
        source.emplace(std::move(*opened));
        auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        EXPECT_TRUE(m) << path;
        if (!m) return;
        metadata = std::move(*m);
        parsed = true;
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    ggml_runtime::GgufMetadata metadata;
    bool parsed = false;
};

// ... and its tensor index.
struct OpenedPack : OpenedMetadata {
    explicit OpenedPack(const std::filesystem::path& path) : OpenedMetadata(path) {
        if (!source) return;
        auto i = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
        EXPECT_TRUE(i) << path;
        if (i) index = std::move(*i);
    }
    ggml_runtime::GgufTensorIndex index;
};

// The samples of a mono float WAV as the checkpoint scripts write it.
inline std::vector<float> float_wav_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto at = bytes.find("data");
    EXPECT_NE(at, std::string::npos) << path;
    if (at == std::string::npos || at + 8 > bytes.size()) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 4, 4);
    EXPECT_LE(at + 8 + length, bytes.size()) << path;
    std::vector<float> samples(std::min<std::size_t>(length, bytes.size() - at - 8) / 4);
    std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 4);
    return samples;
}

// The samples of a 16-bit PCM WAV whose data follows a 44-byte header, as the speaker fixtures are.
inline std::vector<float> pcm16_wav_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_GT(bytes.size(), 44u) << path;
    std::vector<float> out;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]), high = static_cast<unsigned char>(bytes[i + 1]);
        out.push_back(static_cast<float>(static_cast<std::int16_t>(low | high << 8)) / 32768.0f);
    }
    return out;
}

// The worst difference from the reference, a NaN infinitely far.
inline double worst_difference(std::span<const float> actual, std::span<const float> expected) {
    EXPECT_EQ(actual.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        const double diff = std::abs(double(actual[i]) - double(expected[i]));
        worst = std::isnan(diff) ? INFINITY : std::max(worst, diff);
    }
    return worst;
}

inline double largest_magnitude(std::span<const float> values) {
    double largest = 0;
    for (float v : values) largest = std::max(largest, std::abs(double(v)));
    return largest;
}

// The worst difference relative to the largest reference value (the difference itself where the
// reference is all zero).
inline double relative_error(std::span<const float> actual, std::span<const float> expected) {
    const double worst = worst_difference(actual, expected), largest = largest_magnitude(expected);
    return largest == 0 ? worst : worst / largest;
}

// The same, an all-zero reference matched only exactly.
inline double relative_to_peak(std::span<const float> actual, std::span<const float> expected) {
    return worst_difference(actual, expected) / std::max(largest_magnitude(expected), 1e-30);
}

// The cosine of two vectors, over the length of the shorter.
inline double cosine(std::span<const float> a, std::span<const float> b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ab += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
    return ab / std::sqrt(aa * bb);
}

// A test that skips when the script folder `Folder` names cannot be made for want of the Python
// modules its script needs (a failure of any other kind fails the test that made it).
template <const ScriptFolder& (*Folder)()>
class ScriptFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Folder().ready) GTEST_SKIP() << "the modules of " << Folder().command << " are not installed";
    }
};

}  // namespace vestral::testing
