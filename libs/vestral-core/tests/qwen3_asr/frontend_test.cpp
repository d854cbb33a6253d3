// The mel front end's tables read from a small pack by name, at the shapes its metadata gives, and
// the refusals of a front end this one cannot run or of a table it cannot read.
#include <gtest/gtest.h>

#include <cstring>

#include "models/qwen/frontend.h"
#include "tensor_pack.h"
#include "test_support.h"

namespace vestral::models::qwen {
namespace {

constexpr QwenMelMetadata kMetadata{4, 8, 8, 2, 16000};

// The pack's f32 tables, each value its index.
std::expected<QwenMelFrontend, QwenMelFrontendError> load(bool with_window, const QwenMelMetadata& m = kMetadata) {
    testing::TempDir dir;
    auto bytes_of = [](std::size_t n) {
        std::vector<unsigned char> bytes(n * sizeof(float));
        for (std::size_t i = 0; i < n; ++i) {
            const float v = static_cast<float>(i);
            std::memcpy(bytes.data() + i * sizeof(float), &v, sizeof(float));
        }
        return bytes;
    };
    const auto filters = bytes_of(4 * 5), window = bytes_of(8);
    std::vector<ggml_runtime::GgufPackTensor> tensors{{"audio.mel_filters", {4, 5}, filters, ggml_runtime::GgufPackTensorType::F32}};
    if (with_window) tensors.push_back({"audio.mel_window", {8}, window, ggml_runtime::GgufPackTensorType::F32});
    return load_qwen_mel_tensors(test::written_tensor_reader(dir.path() / "mel.gguf", {}, tensors), m);
}

TEST(QwenMelFrontend, TheTablesAreReadByNameAtTheMetadatasShapes) {
    auto frontend = load(true);
    ASSERT_TRUE(frontend) << frontend.error().to_string();
    EXPECT_EQ(frontend->mel_filters.size(), 20u);
    EXPECT_EQ(frontend->mel_filters[19], 19.0f);
    EXPECT_EQ(frontend->window, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(frontend->hop_length, 2u);
    EXPECT_EQ(frontend->sample_rate, 16000u);
}

TEST(QwenMelFrontend, AMissingTableIsNamedAndAnUnsupportedGeometryIsRefused) {
    auto missing = load(false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("qwen3-asr mel frontend could not read GGUF tensor 'audio.mel_window': "))
        << missing.error().to_string();
    const std::pair<QwenMelMetadata, std::string> refused[] = {
        {{4, 8, 6, 2, 16000}, "qwen3-asr mel frontend metadata is unsupported: win_length=6 must equal n_fft=8 for current frontend"},
        {{4, 8, 8, 9, 16000}, "qwen3-asr mel frontend metadata is unsupported: hop_length=9 must be <= n_fft=8"},
    };
    for (const auto& [metadata, text] : refused) {
        auto frontend = load(true, metadata);
        ASSERT_FALSE(frontend) << text;
        EXPECT_EQ(frontend.error().to_string(), text);
    }
}

}  // namespace
}  // namespace vestral::models::qwen
