/*
 * Reads tensors of a small written pack through each payload reader and checks which of two forms
 * comes back: values decoded to host floats, or a payload that leaves the bytes in the pack. The
 * form depends on the stored type, the orientation and what the caller asks for, and some reads
 * return both. Further tests pin the refusal texts and the byte quotes, which have to agree with
 * that choice. The tests share one fixture layout, and GoogleTest builds a new fixture, and so a
 * new pack, for each test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "models/cohere/payload.h"
#include "written_pack.h"

namespace vestral::models::cohere {
namespace {

using testing::PackTensor;
using testing::ramp;
using testing::WrittenPack;
using T = ggml_runtime::GgufPackTensorType;

// ggml's numeric type ids for F16 and Q8_0, as payloads report them and as callers name the type
// they want kept.
constexpr std::uint32_t kF16 = 1, kQ8 = 8;

class CoherePayload : public ::testing::Test {
protected:
    // Dims are in ggml order, with the fastest-varying dimension first. "wide" and "tall" both
    // hold 2048 values, so a count cannot tell them apart and the orientation has to come from the
    // dims. The q8 row is 32 long because Q8_0 packs values in blocks of 32.
    WrittenPack pack{{
        {"square", {8, 8}, ramp(64)},
        {"wide", {64, 32}, ramp(2048), T::F16},  // [cols, rows] for rows 32, cols 64
        {"tall", {32, 64}, ramp(2048), T::F16},  // [rows, cols]
        {"vec", {8}, ramp(8)},
        {"nan", {4}, {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 2.0f}},
        {"bf16", {8}, ramp(8), T::BF16},
        {"q8", {32, 2}, ramp(64), T::Q8_0},
        {"conv", {3, 3, 1, 4}, ramp(36)},
        {"block", {32, 5}, ramp(160)},
    }};
    // Bound to the pack's own reader, so it must stay declared after pack: members are initialized
    // in declaration order.
    const ggml_runtime::GgufTensorReader& r = pack.reader();

    // Turns success into "ok", so a table of expected errors also catches a read that unexpectedly
    // succeeds.
    template <typename Result>
    static std::string error_of(const Result& result) {
        return result ? std::string("ok") : result.error().to_string();
    }
};

TEST_F(CoherePayload, MatrixOrientationAndOwnedOnly) {
    // The arguments after the name are rows, columns, whether row-major is required, and whether
    // the payload may stay in the pack. Equal sides fit both orientations, so here the requirement
    // decides what row_major reports.
    auto square = read_cohere_matrix_payload(r, "square", 8, 8, true, true);
    ASSERT_TRUE(square) << square.error().to_string();
    EXPECT_TRUE(square->row_major);
    EXPECT_TRUE(square->values.empty());
    EXPECT_TRUE(square->payload);
    auto square_plain = read_cohere_matrix_payload(r, "square", 8, 8, false, false);
    ASSERT_TRUE(square_plain);
    EXPECT_FALSE(square_plain->row_major);
    EXPECT_EQ(square_plain->values, ramp(64));

    auto wide = read_cohere_matrix_payload(r, "wide", 32, 64, true, true);
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->row_major);
    EXPECT_TRUE(wide->values.empty());
    ASSERT_TRUE(wide->payload);
    EXPECT_EQ(wide->payload->ggml_type, kF16);
    // 2048 F16 values at 2 bytes each make 4096 bytes, so the view covers the whole tensor in its
    // stored type.
    EXPECT_EQ(cohere_owned_payload_bytes(*wide->payload).size(), 2048u * 2);

    // Stored [rows, cols] with a row-major requirement: decoded in stored order, payload kept too.
    auto tall = read_cohere_matrix_payload(r, "tall", 32, 64, true, true);
    ASSERT_TRUE(tall);
    EXPECT_FALSE(tall->row_major);
    ASSERT_EQ(tall->values.size(), 2048u);
    // Element 1 tells stored order from transposed order: with 32 as the fast dimension, a
    // transpose would put stored element 32 there.
    EXPECT_EQ(tall->values[1], ramp(2048)[1]);
    EXPECT_TRUE(tall->payload);
    // Without the requirement both orientations stay in the pack.
    EXPECT_TRUE(read_cohere_matrix_payload(r, "tall", 32, 64, false, true)->values.empty());
    EXPECT_TRUE(read_cohere_matrix_payload(r, "wide", 32, 64, false, true)->values.empty());
}

TEST_F(CoherePayload, NonFiniteOnlyWhenDecoded) {
    // Leaving the vector in the pack decodes nothing, so the NaN goes unnoticed; the second read
    // decodes the same bytes and finds it.
    EXPECT_EQ(error_of(read_cohere_vector_payload(r, "nan", 4, true)), "ok");
    EXPECT_EQ(error_of(read_cohere_vector_payload(r, "nan", 4, false)), "cohere-transcribe tensor 'nan' contains non-finite values");
}

TEST_F(CoherePayload, Refusals) {
    const std::uint64_t rank23[] = {2, 3};
    const std::uint64_t dims_8_8[] = {8, 8};
    const std::uint64_t dims_32_7[] = {32, 7};
    struct Case {
        const char* name;
        std::string actual;
        std::string expected_prefix;
    };
    // Prefixes are compared because a wrapped read failure continues with the reader's own text. A
    // missing matrix fails at the shape check, with empty dims, while a missing vector fails in
    // the read itself. For "wide" asked as 32 by 32, the two accepted orientations print alike
    // because the sides are equal.
    const std::vector<Case> cases = {
        {"missing matrix", error_of(read_cohere_matrix_payload(r, "absent", 2, 2, false, false)),
         "cohere-transcribe tensor 'absent' has invalid shape []: tensor is missing from GGUF tensor index"},
        {"missing vector", error_of(read_cohere_vector_payload(r, "absent", 2, false)), "cohere-transcribe tensor read failed: "},
        {"matrix rank", error_of(read_cohere_matrix_payload(r, "vec", 8, 1, false, false)),
         "cohere-transcribe tensor 'vec' has invalid shape [8]: expected rank-2 matrix"},
        {"matrix orientation", error_of(read_cohere_matrix_payload(r, "wide", 32, 32, false, false)),
         "cohere-transcribe tensor 'wide' has invalid shape [64, 32]: expected [32 x 32] or [32 x 32]"},
        {"exact dims swapped", error_of(read_cohere_exact_dims_payload(r, "tall", 64, 32)),
         "cohere-transcribe tensor 'tall' has invalid shape [32, 64]: expected exact GGUF dims [64, 32]"},
        {"rank not allowed", error_of(read_cohere_ranked_payload(r, "conv", rank23, dims_8_8, false)),
         "cohere-transcribe tensor 'conv' has invalid shape [3, 3, 1, 4]: expected tensor rank in [2, 3]"},
        {"required dim", error_of(read_cohere_ranked_payload(r, "block", rank23, dims_32_7, false)),
         "cohere-transcribe tensor 'block' has invalid shape [32, 5]: expected one dimension to equal 7"},
        {"rank n", error_of(read_cohere_rank_n_payload(r, "block", 4, 0)),
         "cohere-transcribe tensor 'block' has invalid shape [32, 5]: expected rank-4 tensor"},
        {"bf16 vector", error_of(read_cohere_vector_payload(r, "bf16", 8, false)), "cohere-transcribe tensor read failed: "},
        {"bf16 with dims", error_of(read_cohere_payload_with_dims(r, "bf16", std::vector<std::uint64_t>{8}, 0)),
         "cohere-transcribe tensor read failed: "},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.actual.starts_with(c.expected_prefix)) << c.name << ": " << c.actual;
    // The shared prefix says only that a read failed, so this also requires the message to mention
    // bf16.
    EXPECT_NE(error_of(read_cohere_vector_payload(r, "bf16", 8, false)).find("bf16"), std::string::npos);
}

TEST_F(CoherePayload, ExactRankedConvAndTyped) {
    auto exact = read_cohere_exact_dims_payload(r, "tall", 32, 64);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->len, 2048u);
    EXPECT_FALSE(exact->payload);
    const std::uint64_t rank23[] = {2, 3};
    // Each required dim is looked up on its own, so both entries of 32 are met by the single 32 in
    // [32, 5]. In the refusal test {32, 7} fails on the 7.
    const std::uint64_t twice[] = {32, 32};
    auto ranked = read_cohere_ranked_payload(r, "block", rank23, twice, false);
    ASSERT_TRUE(ranked) << ranked.error().to_string();
    EXPECT_EQ(ranked->dims, (std::vector<std::uint64_t>{32, 5}));
    EXPECT_EQ(ranked->values, ramp(160));
    const std::uint64_t rank4[] = {4};
    const std::uint64_t four[] = {4};
    // The last argument is the type to keep, and 0 is ggml's id for F32, so the convolution stays
    // in the pack with its four dims.
    auto conv = read_cohere_conv_payload(r, "conv", rank4, four, 0);
    ASSERT_TRUE(conv);
    EXPECT_TRUE(conv->values.empty());
    EXPECT_EQ(conv->payload->platform_dims, (std::vector<std::uint64_t>{3, 3, 1, 4}));
    // A quantized tensor stays in the pack only for its own type; otherwise it is dequantized.
    auto q_owned = read_cohere_rank_n_payload(r, "q8", 2, kQ8);
    ASSERT_TRUE(q_owned);
    EXPECT_TRUE(q_owned->values.empty());
    auto q_decoded = read_cohere_rank_n_payload(r, "q8", 2, kF16);
    ASSERT_TRUE(q_decoded);
    ASSERT_EQ(q_decoded->values.size(), 64u);
    const auto expected = ramp(64);
    // Q8_0 rounds each block of 32 to 8-bit steps of one scale, so the decoded values are compared
    // within a tolerance.
    for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(q_decoded->values[i], expected[i], 0.02f) << i;
}

TEST_F(CoherePayload, QuotesCountHostCopiesOnly) {
    EXPECT_EQ(ggml_runtime::format_dims(std::vector<std::uint64_t>{5}), "[5]");
    EXPECT_EQ(ggml_runtime::format_dims({}), "[]");
    // Both reads keep a payload, but only "tall" also fills values, which isolates the cost of the
    // decoded copy.
    auto owned = *read_cohere_matrix_payload(r, "wide", 32, 64, true, true);
    auto decoded = *read_cohere_matrix_payload(r, "tall", 32, 64, true, true);
    std::uint64_t owned_total = 0, decoded_total = 0;
    ASSERT_TRUE(quote_cohere_payload_weight(owned, owned_total, "w"));
    ASSERT_TRUE(quote_cohere_payload_weight(decoded, decoded_total, "w"));
    // The values' 2048 f32 are the difference; the mapped bytes are never counted.
    EXPECT_EQ(decoded_total - owned_total, 4 * decoded.values.capacity());
    // The mapped F16 data is 4096 bytes, so a total under 1024 shows it was left out.
    EXPECT_LT(owned_total, 1024u);
    // Only 2 bytes of room remain below the maximum, so the decoded values cannot fit. The total
    // must come back unchanged after the failure, with no partial sum left in it.
    std::uint64_t near_max = std::numeric_limits<std::uint64_t>::max() - 2;
    auto overflow = quote_cohere_payload_weight(decoded, near_max, "cohere decoder head");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), "cohere decoder head retained system-memory byte sum overflowed");
    EXPECT_EQ(near_max, std::numeric_limits<std::uint64_t>::max() - 2);
    auto tensor = *read_cohere_ranked_payload(r, "block", std::vector<std::uint64_t>{2}, std::vector<std::uint64_t>{5}, false);
    std::uint64_t tensor_total = 0;
    ASSERT_TRUE(quote_cohere_payload_tensor(tensor, tensor_total, "t"));
    // For [32, 5] the lower bound is at least 4 * 160 + 8 * 2 = 656 bytes; the dims vector counts
    // as well as the values.
    EXPECT_GE(tensor_total, 4 * tensor.values.capacity() + 8 * tensor.dims.capacity());
}

}  // namespace
}  // namespace vestral::models::cohere
