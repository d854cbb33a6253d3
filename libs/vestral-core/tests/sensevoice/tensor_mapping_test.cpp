/*
 * Checks the renaming of checkpoint tensors to pack names, and two properties that are derived
 * from a pack name alone: whether the tensor stays f32 and which storage class it gets.
 */
#include <gtest/gtest.h>

#include "models/sensevoice/tensor_mapping.h"

namespace vestral::models::sensevoice {
namespace {

TEST(SenseVoiceTensorMapping, CheckpointNamesToPackNames) {
    struct Case {
        std::string_view checkpoint;
        std::optional<std::string> pack;
    };
    // The single block under encoders0 becomes block 0, so blocks under encoders move up by one:
    // 48 becomes 49. Blocks under tp_encoders keep their number. "00" and "+0" are read as 0 under
    // encoders but refused under encoders0, and a number too large for 64 bits gives no name
    // instead of wrapping round.
    const Case cases[] = {
        {"embed.weight", "embed.prompt.weight"},
        {"ctc.ctc_lo.weight", "ctc.head.weight"},
        {"ctc.ctc_lo.bias", "ctc.head.bias"},
        {"encoder.after_norm.weight", "enc.after_norm.weight"},
        {"encoder.tp_norm.bias", "tp.norm.bias"},
        {"encoder.encoders0.0.self_attn.linear_q_k_v.weight", "enc.blk.0.attn.qkv.weight"},
        {"encoder.encoders0.1.norm1.weight", std::nullopt},
        {"encoder.encoders0.00.norm1.weight", std::nullopt},
        {"encoder.encoders.0.self_attn.fsmn_block.weight", "enc.blk.1.attn.fsmn.weight"},
        {"encoder.encoders.48.feed_forward.w_2.bias", "enc.blk.49.ffn.down.bias"},
        {"encoder.encoders.00.norm2.weight", "enc.blk.1.ffn.norm.weight"},
        {"encoder.encoders.+0.norm2.bias", "enc.blk.1.ffn.norm.bias"},
        {"encoder.encoders.x.norm2.bias", std::nullopt},
        {"encoder.encoders.99999999999999999999.norm2.bias", std::nullopt},
        {"encoder.tp_encoders.19.feed_forward.w_1.weight", "tp.blk.19.ffn.up.weight"},
        {"encoder.tp_encoders.0.self_attn.linear_out.bias", "tp.blk.0.attn.out.bias"},
        {"encoder.tp_encoders.0.self_attn.unknown", std::nullopt},
        {"decoder.embed.weight", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sensevoice_pack_tensor_name(c.checkpoint), c.pack) << c.checkpoint;
}

TEST(SenseVoiceTensorMapping, F32KeepersAndStorageClasses) {
    struct Case {
        std::string_view pack;
        bool keeps_f32;
        std::uint8_t storage_class;
    };
    // In these rows a name without the ending ".weight" has class 5, a weight under enc or tp has
    // 0 and other weights have 1. The f32 answer is separate: ctc.head.weight and
    // embed.prompt.weight share class 1 but differ in it.
    const Case cases[] = {
        {"enc.blk.0.attn.qkv.weight", false, 0}, {"tp.blk.3.ffn.down.weight", false, 0}, {"enc.blk.0.attn.norm.weight", true, 0},
        {"enc.blk.0.attn.fsmn.weight", true, 0}, {"enc.blk.0.ffn.up.bias", true, 5},     {"enc.after_norm.weight", true, 0},
        {"tp.norm.bias", true, 5},               {"ctc.head.weight", false, 1},          {"ctc.head.bias", true, 5},
        {"embed.prompt.weight", true, 1},        {"frontend.cmvn.neg_mean", true, 5},   {".weight", false, 1},
        {"weight", false, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sensevoice_tensor_keeps_f32(c.pack), c.keeps_f32) << c.pack;
        EXPECT_EQ(sensevoice_tensor_storage_class(c.pack), c.storage_class) << c.pack;
    }
}

}  // namespace
}  // namespace vestral::models::sensevoice
