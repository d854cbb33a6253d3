// A pack's token-embedding matrix in each orientation and storage, and the refusals.
#include "decoding/token_embedding_matrix.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/half_float.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"
#include "test_support.h"

namespace vestral::decoding {
namespace {

using ggml_runtime::GgufPackTensorType;

// Both sizes are multiples of the 32-value Q8_0 block, so either can be the quantized dimension.
// They differ, which lets the dims alone reveal the orientation.
constexpr std::uint64_t kMatrixWidth = 32, kMatrixVocab = 64;

// Token t, feature i: a value unique to both.
float element(std::uint64_t t, std::uint64_t i) { return 0.0625f * static_cast<float>(t % 8) - 0.03125f * static_cast<float>(i); }

struct Written {
    std::string name;
    // Innermost dimension first: {32, 64} stores 64 tokens of 32 features one after another.
    std::vector<std::uint64_t> dims;
    GgufPackTensorType type;
};

// One pack holding every case, each tensor's values laid out for its dims.
struct EmbeddingPack {
    // Members are destroyed in reverse order, so the reader goes first, then the source it was
    // made from, and the directory last.
    vestral::testing::TempDir dir;
    std::optional<ggml_runtime::RuntimeSource> source;
    std::optional<ggml_runtime::GgufTensorReader> reader;

    // Encodes the tensors, writes them to one GGUF file, then reopens that file and builds a
    // reader from its metadata and tensor index, so the tests load through the real file format.
    explicit EmbeddingPack(const std::vector<Written>& tensors) {
        std::vector<std::vector<unsigned char>> payloads;
        std::vector<ggml_runtime::GgufPackTensor> pack;
        for (const Written& w : tensors) {
            // A rank-3 tensor gets zeros of the right total size, as it is refused for its shape.
            // A rank-2 tensor starts empty and is filled by the loop below.
            std::vector<float> values(w.dims.size() == 3 ? w.dims[0] * w.dims[1] * w.dims[2] : 0);
            // The square tensor also counts as token-major here, because its first dimension
            // equals the width.
            const bool token_major = w.dims[0] == kMatrixWidth;
            for (std::uint64_t outer = 0; w.dims.size() == 2 && outer < w.dims[1]; ++outer) {
                // The inner index varies fastest in the file. When the first dimension is the
                // width, the outer index is the token; otherwise the outer index is the feature
                // and the arguments swap.
                for (std::uint64_t inner = 0; inner < w.dims[0]; ++inner) values.push_back(token_major ? element(outer, inner) : element(inner, outer));
            }
            std::vector<unsigned char> bytes;
            if (w.type == GgufPackTensorType::F32) {
                bytes.resize(values.size() * 4);
                std::memcpy(bytes.data(), values.data(), bytes.size());
            } else if (w.type == GgufPackTensorType::F16) {
                for (float v : values) {
                    const std::uint16_t h = ggml_runtime::float_to_half(v);
                    // Low byte first, the little-endian order of the file.
                    bytes.push_back(static_cast<unsigned char>(h & 0xFF));
                    bytes.push_back(static_cast<unsigned char>(h >> 8));
                }
            } else {
                bytes = ggml_runtime::quantize_to_new_bytes(w.type, w.dims, values).value();
            }
            payloads.push_back(std::move(bytes));
        }
        // Runs once payloads has stopped growing, so its elements stay in place until the pack is
        // written.
        for (std::size_t i = 0; i < tensors.size(); ++i) pack.push_back({tensors[i].name, tensors[i].dims, payloads[i], tensors[i].type});
        ggml_runtime::PackMetadataMap metadata;
        ggml_runtime::put_pack_metadata_string(metadata, "general.architecture", "test");
        const auto path = dir.path() / "embedding.gguf";
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor. If the write failed, the value() calls below would
        // throw.
        EXPECT_TRUE(ggml_runtime::write_gguf_pack(path, metadata, pack));
        source.emplace(ggml_runtime::open_runtime_source(path).value());
        auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits).value();
        auto index = std::make_shared<ggml_runtime::GgufTensorIndex>(ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits).value());
        reader.emplace(ggml_runtime::new_gguf_tensor_reader(*source, m, index).value());
    }
};

TEST(TokenEmbeddingMatrix, LoadsEveryOrientationAndStorage) {
    const EmbeddingPack pack({{"f16.token", {kMatrixWidth, kMatrixVocab}, GgufPackTensorType::F16},
                              {"f32.feature", {kMatrixVocab, kMatrixWidth}, GgufPackTensorType::F32},
                              {"q8.token", {kMatrixWidth, kMatrixVocab}, GgufPackTensorType::Q8_0},
                              {"q8.feature", {kMatrixVocab, kMatrixWidth}, GgufPackTensorType::Q8_0},
                              {"q8.square", {kMatrixWidth, kMatrixWidth}, GgufPackTensorType::Q8_0},
                              {"rank3", {kMatrixWidth, kMatrixVocab, 2}, GgufPackTensorType::F32},
                              {"wrong", {kMatrixWidth, kMatrixVocab + 1}, GgufPackTensorType::F32}});
    struct Row {
        const char* name;
        // Compared with the index of the variant held in the loaded matrix.
        std::size_t form;  // 0 mapped elements, 1 quantized rows, 2 owned f32 rows
        bool transposed;
    };
    // Out of order, so the gathered rows must follow the request: row 0 of the result is token 2.
    const std::uint32_t ids[] = {2, 0, 1};
    // Q8_0 blocks run along the first dimension. With the vocabulary there, one token's features
    // are scattered over 32 rows of blocks and cannot be taken as one quantized row, hence the
    // owned f32 form for "q8.feature".
    for (const Row& r : {Row{"f16.token", 0, false}, Row{"f32.feature", 0, true}, Row{"q8.token", 1, false}, Row{"q8.feature", 2, false}}) {
        auto e = load_token_embedding_matrix(*pack.reader, r.name, kMatrixWidth, kMatrixVocab);
        ASSERT_TRUE(e) << r.name << ": " << e.error().to_string();
        // Must hold before std::get below, which throws when another alternative is stored.
        ASSERT_EQ(e->data.index(), r.form) << r.name;
        if (r.form == 0) {
            EXPECT_EQ(std::get<MappedElements>(e->data).vocab_major, r.transposed) << r.name;
        }
        auto rows = gather_mapped_token_embeddings(*e, ids).value();
        ASSERT_EQ(rows.size(), 3 * kMatrixWidth);
        for (std::size_t k = 0; k < 3; ++k) {
            // Neighbouring features differ by 0.03125, so 0.02 still catches a shift by one. It
            // leaves room for Q8_0 rounding: the largest magnitude is 0.96875, spread over 127
            // steps of about 0.008.
            for (std::uint64_t i = 0; i < kMatrixWidth; ++i) EXPECT_NEAR(rows[k * kMatrixWidth + i], element(ids[k], i), 0.02) << r.name << " " << k << " " << i;
        }
    }
    // With equal dimensions the shape fits both orientations, and the token-major reading wins:
    // the quantized rows are kept as they are.
    EXPECT_EQ(load_token_embedding_matrix(*pack.reader, "q8.square", kMatrixWidth, kMatrixWidth).value().data.index(), 1u);
    // In "wrong" the width matches but 65 does not, so one fitting dimension is not enough. A
    // missing tensor is reported as an invalid shape with empty dims.
    const std::pair<const char*, std::string> refusals[] = {
        {"rank3", "mapped token embedding tensor 'rank3' has invalid shape [32, 64, 2]: expected rank-2 matrix"},
        {"wrong", "mapped token embedding tensor 'wrong' has invalid shape [32, 65]: expected [32 x 64] or [64 x 32]"},
        {"absent", "mapped token embedding tensor 'absent' has invalid shape []: tensor is missing from GGUF tensor index"},
    };
    for (const auto& [name, text] : refusals) EXPECT_EQ(load_token_embedding_matrix(*pack.reader, name, kMatrixWidth, kMatrixVocab).error().to_string(), text);
}

}  // namespace
}  // namespace vestral::decoding
