/*
 * Checks how token embedding rows are gathered from mapped or owned matrices, and how the memory
 * for them is quoted. Tensors are built in anonymous memory with a helper, wrapped as elements,
 * whole rows or an owned f32 matrix, and read back by token id. Expected values come from a golden
 * JSON file or from matrices small enough to work out by hand. The refusal cases pin the error
 * texts, so the order in which the gather makes its checks matters to them.
 */
#include "decoding/mapped_token_embedding.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "bpe_fixture.h"
#include "common/half_float.h"
#include "json/reader.h"

namespace vestral::decoding {
namespace {

using ggml_runtime::GgufOwnedTensor;

// A tensor record over an anonymous mapping holding `bytes` after an 8-byte lead-in.
GgufOwnedTensor mapped_tensor(const std::vector<unsigned char>& bytes, std::int32_t type) {
    // The lead-in gives the payload a non-zero offset, so a read that ignored payload_offset would
    // return wrong values. It also keeps the size above zero for an empty payload, since mmap
    // rejects a length of 0.
    const std::size_t size = bytes.size() + 8;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base, MAP_FAILED);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(static_cast<unsigned char*>(base) + 8, bytes.data(), bytes.size());
    GgufOwnedTensor t{};
    t.metadata.name = "token_embd.weight";
    t.ggml_type = type;
    // Held by shared_ptr, so copies of the record made while building an embedding refer to the
    // same mapping.
    t.mapped = std::make_shared<const ggml_runtime::MappedRegion>(base, size);
    t.payload_offset = 8;
    t.payload_length = bytes.size();
    return t;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    // Two digits make one byte, so "3c00" becomes 0x3C, 0x00. An odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies the values' bytes in the host's order, so T must be trivially copyable.
template <class T>
std::vector<unsigned char> raw(const std::vector<T>& values) {
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

struct Golden {
    // Must stay the first member: width and vocab are initialised from it, and members are
    // initialised in declaration order.
    json::Value doc = *json::parse(testing::read_data_file("embedding_golden.json"));
    std::uint64_t width = doc.find("width")->as_number()->u64();
    std::uint64_t vocab = doc.find("vocab")->as_number()->u64();
    std::vector<std::uint32_t> ids() const {
        std::vector<std::uint32_t> out;
        for (const auto& v : *doc.find("ids")->as_array()) out.push_back(static_cast<std::uint32_t>(v.as_number()->u64()));
        return out;
    }
    std::vector<unsigned char> bytes(const char* key) const { return from_hex(*doc.find(key)->find("hex")->as_string()); }
    std::vector<float> expected(const char* key) const {
        std::vector<float> out;
        for (const auto& v : *doc.find(key)->find("expected")->as_array()) out.push_back(static_cast<float>(v.as_number()->to_f64()));
        return out;
    }
};

TEST(MappedTokenEmbedding, GathersEveryLayoutLikeNumpy) {
    Golden g;
    // The flag of MappedElements is true when the matrix is vocabulary-major. The row formats pack
    // 32 values into a block of 34 bytes for q8_0 and 18 for q4_0, so a width of 64 would need
    // rows of 68 and 36 bytes.
    const struct {
        const char* key;
        MappedTokenEmbedding embedding;
    } cases[] = {
        {"f16_token_major", {MappedElements{mapped_tensor(g.bytes("f16_token_major"), 1), false}, g.width, g.vocab}},
        {"f16_vocab_major", {MappedElements{mapped_tensor(g.bytes("f16_vocab_major"), 1), true}, g.width, g.vocab}},
        {"q8_0", {MappedRows{mapped_tensor(g.bytes("q8_0"), 8), g.width / 32 * 34}, g.width, g.vocab}},
        {"q4_0", {MappedRows{mapped_tensor(g.bytes("q4_0"), 2), g.width / 32 * 18}, g.width, g.vocab}},
    };
    for (const auto& c : cases) {
        auto rows = gather_mapped_token_embeddings(c.embedding, g.ids());
        ASSERT_TRUE(rows) << c.key << ": " << rows.error().to_string();
        // The comparison is exact, with no tolerance, so a change in how values are scaled or
        // rounded shows up here.
        EXPECT_EQ(*rows, g.expected(c.key)) << c.key;
    }
}

TEST(MappedTokenEmbedding, F32OrientationsAndOwnedRowsAgree) {
    // 3 tokens of width 2, token-major: token t = {10t, 10t + 1}.
    const std::vector<float> token_major = {0, 1, 10, 11, 20, 21};
    // The result is {0, 10, 20, 1, 11, 21}: value i of token t moves from t * 2 + i to i * 3 + t.
    auto vocab_major = transpose_f32_embedding_matrix(token_major, "w", 3, 2);
    ASSERT_TRUE(vocab_major);
    // Out of order and with a repeat: rows come back in request order, and a repeated id gets its
    // row again.
    const std::vector<std::uint32_t> ids = {2, 0, 2};
    const std::vector<float> want = {20, 21, 0, 1, 20, 21};
    MappedTokenEmbedding a{MappedElements{mapped_tensor(raw(token_major), 0), false}, 2, 3};
    MappedTokenEmbedding b{MappedElements{mapped_tensor(raw(*vocab_major), 0), true}, 2, 3};
    MappedTokenEmbedding c{OwnedF32Embedding{token_major}, 2, 3};
    for (const auto* e : {&a, &b, &c}) EXPECT_EQ(gather_mapped_token_embeddings(*e, ids).value(), want);
    EXPECT_TRUE(gather_mapped_token_embeddings(a, {}).value().empty());
    // Ids run from 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(gather_mapped_token_embeddings(a, std::vector<std::uint32_t>{3}).error().to_string(),
              "mapped token embedding row gather token id 3 is out of vocab_size=3");
}

TEST(MappedTokenEmbedding, F16SpecialValues) {
    // Three rows of two values. Row 0 is finite and must load although the other rows are not, so
    // the finite check covers the gathered rows and not the whole tensor.
    const std::vector<std::uint16_t> halves = {0x0001, 0x3C00, 0x7C00, 0x3C00, 0x7E00, 0x3C00};  // subnormal, 1, inf, 1, NaN, 1
    MappedTokenEmbedding e{MappedElements{mapped_tensor(raw(halves), 1), false}, 2, 3};
    auto row0 = gather_mapped_token_embeddings(e, std::vector<std::uint32_t>{0});
    ASSERT_TRUE(row0);
    // 0x0001 is the smallest half-precision subnormal, 2^-24, which a float holds exactly.
    // Flushing subnormals to zero would fail here.
    EXPECT_EQ((*row0)[0], std::ldexp(1.0f, -24));
    for (std::uint32_t bad : {1u, 2u}) {
        EXPECT_EQ(gather_mapped_token_embeddings(e, std::vector<std::uint32_t>{bad}).error().to_string(),
                  "mapped token embedding tensor contains non-finite values");
    }
}

TEST(MappedTokenEmbedding, Refusals) {
    const std::vector<float> four = {1, 2, 3, 4};
    MappedTokenEmbedding quantized{MappedElements{mapped_tensor(raw(four), 8), false}, 2, 2};
    EXPECT_EQ(gather_mapped_token_embeddings(quantized, std::vector<std::uint32_t>{0}).error().to_string(),
              "mapped token embedding tensor read failed: mapped scalar gather does not support ggml_type 8; quantized tensors "
              "must be token-major");
    // Declared vocabulary larger than the payload: the read would run past it.
    MappedTokenEmbedding short_payload{MappedElements{mapped_tensor(raw(four), 0), false}, 2, 3};
    // Id 2 passes the vocabulary check, but its row would take bytes 16 to 24 of a 16-byte
    // payload.
    EXPECT_EQ(gather_mapped_token_embeddings(short_payload, std::vector<std::uint32_t>{2}).error().to_string(),
              "mapped token embedding row gather overflowed");
    // Two rows of 34 bytes are present, and row 2 would start at byte 68, where the payload ends.
    MappedTokenEmbedding short_rows{MappedRows{mapped_tensor(std::vector<unsigned char>(34 * 2), 8), 34}, 32, 3};
    EXPECT_EQ(gather_mapped_token_embeddings(short_rows, std::vector<std::uint32_t>{2}).error().to_string(),
              "mapped token embedding row gather overflowed");
    // Row 1 covers bytes 33 to 66 and fits the payload, so the bounds check passes and the row
    // length is what gets refused.
    MappedTokenEmbedding bad_row{MappedRows{mapped_tensor(std::vector<unsigned char>(33 * 2), 8), 33}, 32, 2};
    EXPECT_EQ(gather_mapped_token_embeddings(bad_row, std::vector<std::uint32_t>{1}).error().to_string(),
              "mapped token embedding tensor read failed: quantized row dequantize length mismatch for ggml_type 8: row is 33 "
              "bytes, expected 34");
    // The width is 2^64 - 1, so the size of two rows cannot be held in 64 bits.
    MappedTokenEmbedding huge{OwnedF32Embedding{}, std::numeric_limits<std::uint64_t>::max(), 5};
    EXPECT_EQ(gather_mapped_token_embeddings(huge, std::vector<std::uint32_t>{1, 2}).error().to_string(),
              "mapped token embedding row gather overflowed");
}

TEST(MappedTokenEmbedding, TransposeAndQuotes) {
    const std::vector<float> m = {1, 2, 3, 4, 5, 6};
    // The rows {1, 2, 3} and {4, 5, 6} become columns.
    EXPECT_EQ(transpose_f32_embedding_matrix(m, "w", 2, 3).value(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(transpose_f32_embedding_matrix(m, "w", 4, 2).error().to_string(),
              "mapped token embedding tensor 'w' has invalid shape [4, 2]: expected 8 values from shape, got 6");
    std::vector<float> owned;
    // The vector has size 0 but room for 10 floats, and the shape 2 by 5 also gives 10. Either
    // count makes 40 bytes, while the vector's size would make none.
    owned.reserve(10);
    EXPECT_EQ(quote_mapped_token_embedding_bytes({OwnedF32Embedding{std::move(owned)}, 2, 5}), 40u);
}

TEST(MappedTokenEmbedding, OwnedTensorQuotes) {
    auto tensor = [](std::string name, std::vector<std::uint64_t> dims, std::uint32_t type, std::string type_name) {
        ggml_runtime::GgufTensorMetadata m;
        m.name = std::move(name);
        m.dims = std::move(dims);
        m.ggml_type = type;
        m.type_name = std::move(type_name);
        return m;
    };
    auto index = ggml_runtime::gguf_tensor_index_from_snapshot(
        {"pack.gguf", 0,
         {tensor("emb", {64, 1000}, 8, "q8_0"), tensor("swapped", {1000, 64}, 8, "q8_0"), tensor("half", {1000, 64}, 1, "f16"),
          tensor("flat", {64000}, 0, "f32"), tensor("odd", {64, 999}, 0, "f32")}});
    ASSERT_TRUE(index);
    // A tensor that can be gathered as stored is charged for the length of its name and type name
    // plus 32 bytes, not for its matrix. Here that is "emb" and "q8_0", 3 + 4 + 32.
    EXPECT_EQ(quote_owned_tensor_bytes(*index, "emb", 64, 1000), (TensorByteQuote{3 + 4 + 32, 3 + 4 + 32}));
    EXPECT_EQ(quote_owned_tensor_bytes(*index, "half", 64, 1000), (TensorByteQuote{4 + 3 + 32, 4 + 3 + 32}));
    // Vocabulary-major q8_0 cannot be gathered in place, so it is quoted as an f32 transpose: the
    // first figure is the size of two f32 copies of the 64,000 values, the second of one.
    EXPECT_EQ(quote_owned_tensor_bytes(*index, "swapped", 64, 1000), (TensorByteQuote{64000 * 8, 64000 * 4}));
    EXPECT_EQ(quote_owned_tensor_bytes(*index, "none", 64, 1000).error(), "required tensor 'none' is missing");
    EXPECT_EQ(quote_owned_tensor_bytes(*index, "flat", 64, 1000).error(), "tensor 'flat' must be rank 2, got 1");
    EXPECT_EQ(quote_owned_tensor_bytes(*index, "odd", 64, 1000).error(),
              "tensor 'odd' has shape [64, 999], expected [64, 1000] or [1000, 64]");
    // The two tensors overflow at different steps. "big" has 2^70 values, too many for 64 bits.
    // "wide" has 2^61, so one f32 copy is 2^63 bytes and fits, but two make 2^64 and do not.
    auto huge = ggml_runtime::gguf_tensor_index_from_snapshot(
        {"p", 0, {tensor("big", {1ull << 40, 1ull << 30}, 8, "q8_0"), tensor("wide", {1ull << 31, 1ull << 30}, 8, "q8_0")}});
    EXPECT_EQ(quote_owned_tensor_bytes(*huge, "big", 1ull << 30, 1ull << 40).error(), "tensor 'big' f32 transpose quote overflowed");
    EXPECT_EQ(quote_owned_tensor_bytes(*huge, "wide", 1ull << 30, 1ull << 31).error(), "tensor 'wide' transpose peak quote overflowed");
}

}  // namespace
}  // namespace vestral::decoding
