// Element types: the traits table, f16/bf16 rounding, quantisation error bounds and golden vectors
// computed independently by tests/golden/make_quant_golden.py.
#include "ggml.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

using namespace ggml_test;

namespace {

// Checks the element types against fixed tables, golden vectors and each other. The golden tests
// take the lines of one kind from golden_lines, turn their text fields into bytes or float bit
// patterns with the small parsers, and compare exactly with what ggml produces. The remaining
// tests need no fixture: they bound the round-trip error on seeded random input, split one
// quantisation into chunks, and hold the graph's copy operation to the result of direct calls.
ggml_type type_by_name(const std::string & name) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        // The block size is tested first, so ids with an empty table slot are passed over before
        // their name is compared.
        if (ggml_blck_size((ggml_type)t) > 0 && name == ggml_type_name((ggml_type)t)) {
            return (ggml_type)t;
        }
    }
    // GGML_TYPE_COUNT stands for "not found", since no valid id equals it.
    return GGML_TYPE_COUNT;
}

// Two digits make one byte: "0aff" gives {10, 255}. The halved size drops an odd last digit.
std::vector<uint8_t> from_hex(const std::string & hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = (uint8_t)std::stoul(hex.substr(2 * i, 2), nullptr, 16);
    }
    return out;
}

// Parses comma-separated hex words, usually float bit patterns: "3f800000,40000000" gives two
// words that as_float turns into 1 and 2.
std::vector<uint32_t> words(const std::string & list) {
    std::vector<uint32_t> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        out.push_back((uint32_t)std::stoul(item, nullptr, 16));
    }
    return out;
}

// Reinterprets the bits instead of converting the number: 0x3f800000 becomes 1.0f. Going through
// bits keeps golden values free of decimal rounding.
float as_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Returns the whitespace-separated fields of each line whose first field is kind. That field stays
// in the result, so the tests read their data from index 1 on.
std::vector<std::vector<std::string>> golden_lines(const std::string & kind) {
    std::ifstream f(std::string(VESTRAL_TEST_SOURCE_DIR) + "/../golden/quant_golden.txt");
    // EXPECT is used because gtest's ASSERT macros can only return from void functions. With no
    // file the loop reads nothing and the check below fails too.
    EXPECT_TRUE(f.good()) << "golden fixture missing";
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(f, line)) {
        std::stringstream in(line);
        std::vector<std::string> fields;
        std::string field;
        while (in >> field) {
            fields.push_back(field);
        }
        if (!fields.empty() && fields[0] == kind) {
            lines.push_back(fields);
        }
    }
    // Without this, a kind that matches no line would leave the caller's loop empty and its test
    // would pass having compared nothing.
    EXPECT_FALSE(lines.empty()) << kind;
    return lines;
}

TEST(TypeTraits, TableCoversEveryIdWithRetiredSlotsEmpty) {
    // Each pair is elements per block, then bytes per block: Q4_K packs 256 elements into 144
    // bytes.
    const std::map<int, std::pair<int64_t, size_t>> published = {
        {GGML_TYPE_F32, {1, 4}},     {GGML_TYPE_F16, {1, 2}},      {GGML_TYPE_Q4_0, {32, 18}},
        {GGML_TYPE_Q4_1, {32, 20}},  {GGML_TYPE_Q5_0, {32, 22}},   {GGML_TYPE_Q5_1, {32, 24}},
        {GGML_TYPE_Q8_0, {32, 34}},  {GGML_TYPE_Q8_1, {32, 36}},   {GGML_TYPE_Q2_K, {256, 84}},
        {GGML_TYPE_Q3_K, {256, 110}}, {GGML_TYPE_Q4_K, {256, 144}}, {GGML_TYPE_Q5_K, {256, 176}},
        {GGML_TYPE_Q6_K, {256, 210}}, {GGML_TYPE_Q8_K, {256, 292}}, {GGML_TYPE_I8, {1, 1}},
        {GGML_TYPE_I16, {1, 2}},     {GGML_TYPE_I32, {1, 4}},      {GGML_TYPE_I64, {1, 8}},
        {GGML_TYPE_F64, {1, 8}},     {GGML_TYPE_BF16, {1, 2}},     {GGML_TYPE_IQ4_NL, {32, 18}},
    };
    for (const auto & [type, expected] : published) {
        EXPECT_EQ(ggml_blck_size((ggml_type)type), expected.first) << type;
        EXPECT_EQ(ggml_type_size((ggml_type)type), expected.second) << type;
    }
    for (int retired : {4, 5, 31, 32, 33, 36, 37, 38}) {
        EXPECT_EQ(ggml_blck_size((ggml_type)retired), 0) << retired;
    }
    // Id 42 is still a filled slot, while 43 has to be answered with a zero block size and null
    // traits.
    EXPECT_GT(ggml_blck_size((ggml_type)42), 0);
    EXPECT_EQ(ggml_blck_size((ggml_type)43), 0);
    EXPECT_EQ(ggml_get_type_traits((ggml_type)43), nullptr);
    EXPECT_STREQ(ggml_type_name(GGML_TYPE_Q4_K), "q4_K");
    EXPECT_TRUE(ggml_is_quantized(GGML_TYPE_Q6_K));
    EXPECT_FALSE(ggml_is_quantized(GGML_TYPE_BF16));
    // 512 elements are two blocks of 256, so 2 * 144 = 288 bytes. A length that leaves a partial
    // block yields 0 instead of being rounded.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_K, 512), 288u);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_K, 257), 0u) << "not a whole block";
}

// Field 1 holds the f32 bits and field 2 the expected f16 bits, both in hex.
TEST(Fp16, RoundsToNearestEvenLikeTheIndependentReference) {
    for (const auto & f : golden_lines("fp16")) {
        const float x = as_float((uint32_t)std::stoul(f[1], nullptr, 16));
        const uint16_t expected = (uint16_t)std::stoul(f[2], nullptr, 16);
        EXPECT_EQ(ggml_fp32_to_fp16(x), expected) << f[1];
        // Every finite f16 value is exact in f32, so widening and narrowing again must restore the
        // same bits.
        EXPECT_EQ(ggml_fp32_to_fp16(ggml_fp16_to_fp32(expected)), expected) << "round trip of " << f[2];
    }
    // Only NaN-ness is checked, which leaves the payload bits free.
    EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(ggml_fp32_to_fp16(NAN))));
}

TEST(Bf16, RoundsToNearestEvenLikeTheIndependentReference) {
    for (const auto & f : golden_lines("bf16")) {
        const float x = as_float((uint32_t)std::stoul(f[1], nullptr, 16));
        // Compares the stored bits, so zeros of different sign count as different.
        EXPECT_EQ(ggml_fp32_to_bf16(x).bits, (uint16_t)std::stoul(f[2], nullptr, 16)) << f[1];
    }
    EXPECT_TRUE(std::isnan(ggml_bf16_to_fp32(ggml_fp32_to_bf16(NAN))));
}

// Fields are the type name, one encoded block in hex, and the expected f32 bits of each element.
TEST(Quantization, DequantisesGoldenBlocksExactly) {
    for (const auto & f : golden_lines("dequant")) {
        const ggml_type type = type_by_name(f[1]);
        // Stops here on an unknown name, before the id is used to look up sizes and traits.
        ASSERT_NE(type, GGML_TYPE_COUNT) << f[1];
        const std::vector<uint8_t> block = from_hex(f[2]);
        ASSERT_EQ(block.size(), ggml_type_size(type));
        const std::vector<uint32_t> expected = words(f[3]);
        ASSERT_EQ((int64_t)expected.size(), ggml_blck_size(type));
        std::vector<float> out(expected.size());
        ggml_get_type_traits(type)->to_float(block.data(), out.data(), (int64_t)out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            // Equality without a tolerance: decoding must reproduce the reference float. As a
            // float comparison it still accepts -0 for +0.
            EXPECT_EQ(out[i], as_float(expected[i])) << f[1] << " element " << i;
        }
    }
}

// The opposite direction to the dequant lines: field 2 holds the input floats as bits and field 3
// the encoded bytes.
TEST(Quantization, ReferenceQuantisersMatchGoldenBytes) {
    for (const auto & f : golden_lines("quant")) {
        const ggml_type type = type_by_name(f[1]);
        std::vector<float> x;
        for (uint32_t w : words(f[2])) {
            x.push_back(as_float(w));
        }
        const std::vector<uint8_t> expected = from_hex(f[3]);
        std::vector<uint8_t> out(ggml_row_size(type, (int64_t)x.size()));
        ASSERT_EQ(out.size(), expected.size());
        // The input is quantised as a single row without importance weights (the null argument),
        // and the return value is the number of bytes written.
        EXPECT_EQ(ggml_quantize_chunk(type, x.data(), out.data(), 0, 1, (int64_t)x.size(), nullptr), out.size());
        EXPECT_EQ(out, expected) << f[1];
    }
}

struct Bound {
    ggml_type type;
    // Being relative, one limit serves inputs of every scale.
    double max_rms_error; // relative to the RMS of the input
};

class QuantizationBounds : public ::testing::TestWithParam<Bound> {};

TEST_P(QuantizationBounds, RoundTripErrorStaysWithinTheTypesBound) {
    const Bound b = GetParam();
    const int64_t n = 4096;
    // A type that keeps a scale per block should show the same relative error for tiny and large
    // inputs, so one bound is applied to all three.
    for (float scale : {1.0f, 1e-3f, 300.0f}) {
        const std::vector<float> x = random_values((size_t)n, 11, scale);
        std::vector<uint8_t> q(ggml_row_size(b.type, n));
        // Four rows of 1024 elements, each a whole number of blocks for both 32- and 256-element
        // types. The rows are packed back to back, so to_float can decode all 4096 elements in one
        // call.
        ASSERT_EQ(ggml_quantize_chunk(b.type, x.data(), q.data(), 0, 4, n / 4, nullptr), q.size());
        std::vector<float> y((size_t)n);
        ggml_get_type_traits(b.type)->to_float(q.data(), y.data(), n);
        double err = 0, ref = 0;
        for (int64_t i = 0; i < n; ++i) {
            err += (double)(x[(size_t)i] - y[(size_t)i]) * (x[(size_t)i] - y[(size_t)i]);
            ref += (double)x[(size_t)i] * x[(size_t)i];
        }
        // The element count cancels, leaving RMS error over RMS input. Uniform values in [-1, 1)
        // have an RMS near 0.577, so a bound of 0.006 allows an RMS error of about 0.0035.
        EXPECT_LT(std::sqrt(err / ref), b.max_rms_error) << ggml_type_name(b.type) << " scale " << scale;
    }
    // An all-zero row stays zero.
    std::vector<float> zeros(256, 0.0f), back(256, 1.0f);
    // back starts as ones, so a decoder that wrote nothing would fail the comparison.
    std::vector<uint8_t> q(ggml_row_size(b.type, 256));
    ggml_quantize_chunk(b.type, zeros.data(), q.data(), 0, 1, 256, nullptr);
    ggml_get_type_traits(b.type)->to_float(q.data(), back.data(), 256);
    EXPECT_EQ(back, zeros);
}

// Bounds for uniform inputs: about one half step of each type's levels, with some margin.
INSTANTIATE_TEST_SUITE_P(Types, QuantizationBounds,
                         ::testing::Values(Bound{GGML_TYPE_Q8_0, 0.006}, Bound{GGML_TYPE_Q8_K, 0.006},
                                           Bound{GGML_TYPE_Q6_K, 0.025}, Bound{GGML_TYPE_Q5_K, 0.05},
                                           Bound{GGML_TYPE_Q4_K, 0.1}, Bound{GGML_TYPE_Q4_0, 0.12},
                                           Bound{GGML_TYPE_Q3_K, 0.2}, Bound{GGML_TYPE_F16, 0.001},
                                           Bound{GGML_TYPE_BF16, 0.005}),
                         [](const ::testing::TestParamInfo<Bound> & info) {
                             // gtest requires parameter names that are unique and made of letters,
                             // digits and underscores, which names such as "q4_K" satisfy.
                             return std::string(ggml_type_name(info.param.type));
                         });

// The start argument counts elements, and it moves the read and the write position together. A row
// of 64 Q8_0 elements is two blocks, 68 bytes, so start 128 reads from row 2 and writes from byte
// 136.
TEST(Quantization, ChunkWritesAtTheRowOfItsStart) {
    const int64_t n_per_row = 64;
    const std::vector<float> x = random_values(4 * n_per_row, 5);
    const size_t row = ggml_row_size(GGML_TYPE_Q8_0, n_per_row);
    std::vector<uint8_t> whole(4 * row), parts(4 * row, 0);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), whole.data(), 0, 4, n_per_row, nullptr);
    // The result counts the bytes of this call alone, so both halves report two rows.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), parts.data(), 0, 2, n_per_row, nullptr), 2 * row);
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), parts.data(), 2 * n_per_row, 2, n_per_row, nullptr), 2 * row);
    EXPECT_EQ(whole, parts);
    // Refused requests return 0: 33 elements are not whole 32-element blocks, and IQ2_XS is turned
    // down here even with a full 256.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), parts.data(), 0, 1, 33, nullptr), 0u);
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_IQ2_XS, x.data(), parts.data(), 0, 1, 256, nullptr), 0u);
}

TEST(Quantization, CopyOpConvertsThroughTheTypes) {
    Backend backend(ggml_backend_cpu_init());
    Context ctx(ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * src = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 2);
    ggml_tensor * q = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q6_K, 256, 2);
    ggml_tensor * back = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 2);
    ggml_tensor * to_q = ggml_cpy(ctx.get(), src, q);
    // Copying from to_q, not from q, makes the first copy a dependency. Expanding the graph from
    // to_f therefore reaches both copies; with q as source the quantising step would be left out.
    ggml_tensor * to_f = ggml_cpy(ctx.get(), to_q, back);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, to_f);
    // The context was made without data memory, so this has to come after all tensors are created
    // and before the upload to src.
    Buffer buf(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    const std::vector<float> x = random_values(512, 9);
    ggml_backend_tensor_set(src, x.data(), 0, x.size() * 4);
    ASSERT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_SUCCESS);
    std::vector<uint8_t> expected_q(ggml_nbytes(q)), got_q(ggml_nbytes(q));
    // The expected bytes come from a direct call over the same two rows: 2 * 210 = 420 bytes.
    ggml_quantize_chunk(GGML_TYPE_Q6_K, x.data(), expected_q.data(), 0, 2, 256, nullptr);
    ggml_backend_tensor_get(q, got_q.data(), 0, got_q.size());
    EXPECT_EQ(got_q, expected_q);
    std::vector<float> expected_f(512), got_f(512);
    // Decodes the expected bytes, not those read back, so the second copy is checked against a
    // result the graph had no part in.
    ggml_get_type_traits(GGML_TYPE_Q6_K)->to_float(expected_q.data(), expected_f.data(), 512);
    ggml_backend_tensor_get(back, got_f.data(), 0, got_f.size() * 4);
    EXPECT_EQ(got_f, expected_f);
}

} // namespace
