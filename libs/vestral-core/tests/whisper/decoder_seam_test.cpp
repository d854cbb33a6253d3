// The decoder's tensor source over shared payloads, and the integer graph inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "models/whisper/decoder/decoder_seam.h"

namespace vestral::models::whisper {
namespace {

using GK = WhisperDecoderGraphError::Kind;

// Each payload sits in just one table, so a name asked for in another form shows which conversions
// exist: f16 widens to f32, while f32 does not narrow to f16 and quantised bytes do not decode to
// f32.
TEST(WhisperDecoderSeam, AnswersEachFormFromItsOwnTableAndSharesPayloads) {
    WhisperDecoderPayloads payloads;
    auto f32 = std::make_shared<const std::vector<float>>(std::vector<float>{1.5f, -2.0f});
    payloads.f32["bias"] = f32;
    // As IEEE half floats these are 1.0, the smallest subnormal 2^-24, and positive infinity, one
    // input for each branch of a widening routine.
    payloads.f16["weight"] = {std::make_shared<const std::vector<std::uint16_t>>(std::vector<std::uint16_t>{0x3C00, 0x0001, 0x7C00}), {}};
    payloads.quantized["q"] = {8, std::make_shared<const std::vector<unsigned char>>(std::vector<unsigned char>{1, 2})};
    const DecoderMaterializationSeam seam(payloads);
    EXPECT_EQ(seam.resolved_tensor_count(), 3u);

    // The count is taken after the seam is built, so the owners it already has are included and
    // the later difference of one is the returned handle alone.
    const long before = f32.use_count();
    auto shared = seam.shared_f32_values("bias");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->get(), f32.get());
    EXPECT_EQ(f32.use_count(), before + 1);

    auto widened = seam.f32_values("weight");
    ASSERT_TRUE(widened);
    EXPECT_EQ((*widened)[0], 1.0f);
    EXPECT_EQ((*widened)[1], 5.960464477539063e-08f);  // the smallest subnormal becomes a normal f32
    EXPECT_TRUE(std::isinf((*widened)[2]));
    EXPECT_EQ(seam.f16_values("weight")->size(), 3u);
    EXPECT_FALSE(seam.f16_values("bias"));

    // A name held only in quantised form is refused exactly like an unknown one, with the same
    // kind and message.
    for (const char* name : {"q", "missing"}) {
        auto refused = seam.f32_values(name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, GK::MissingTensor);
        EXPECT_EQ(refused.error().message, "tensor is absent from decoder materialization seam");
        EXPECT_FALSE(seam.shared_f32_values(name));
    }
    EXPECT_EQ(seam.quantized_bytes("q")->ggml_type, 8u);
    EXPECT_FALSE(seam.quantized_bytes("weight"));
    EXPECT_EQ(DecoderMaterializationSeam().resolved_tensor_count(), 0u);
}

// The largest i32, 2147483647, passes and comes back unchanged. Narrowing 4294967295 unchecked
// would give -1, so it must be refused by value.
TEST(WhisperDecoderSeam, IntegerInputsRefuseValuesBeyondI32) {
    EXPECT_EQ(*token_ids_to_i32(std::vector<std::uint32_t>{0, 2147483647u}), (std::vector<std::int32_t>{0, 2147483647}));
    auto big = token_ids_to_i32(std::vector<std::uint32_t>{1, 4294967295u});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(), "whisper decoder execution input is invalid: token id 4294967295 exceeds ggml i32 input range");
    // The last two arguments are a half-open range added to the first: 2147483640 + 7 is the last
    // position and just fits, while an end of 9 would reach 2147483648.
    auto range = position_range_to_i32(2147483640u, 0, 8);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->back(), 2147483647);
    EXPECT_FALSE(position_range_to_i32(2147483640u, 0, 9));
    // The 64-bit sum wraps here: UINT64_MAX - 1 + 2 is 0, which would look like a valid position
    // if only the result were compared with the i32 limit.
    EXPECT_FALSE(position_range_to_i32(UINT64_MAX - 1, 2, 3));
    EXPECT_TRUE(position_range_to_i32(5, 3, 3)->empty());
    EXPECT_EQ(positions_to_i32(std::vector<std::uint64_t>{2147483648u}).error().message,
              "decoder position id exceeds ggml i32 input range");
}

TEST(WhisperDecoderSeam, IdInputsPairTokensWithPositionsTokensFirst) {
    auto ids = decoder_id_inputs(std::vector<std::uint32_t>{7, 2147483647u}, std::vector<std::uint64_t>{3, 2147483647u});
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->tokens, (std::vector<std::int32_t>{7, 2147483647}));
    EXPECT_EQ(ids->positions, (std::vector<std::int32_t>{3, 2147483647}));
    const std::vector<std::uint32_t> bad_token{4294967295u};
    const std::vector<std::uint64_t> bad_position{2147483648u};
    // Both lists are bad in this call, so the token message shows that tokens are converted before
    // positions.
    EXPECT_EQ(decoder_id_inputs(bad_token, bad_position).error().message, "token id 4294967295 exceeds ggml i32 input range");
    EXPECT_EQ(decoder_id_inputs(std::vector<std::uint32_t>{1}, bad_position).error().message,
              "decoder position id exceeds ggml i32 input range");
}

}  // namespace
}  // namespace vestral::models::whisper
