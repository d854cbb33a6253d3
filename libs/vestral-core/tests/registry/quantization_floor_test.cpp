/*
 * Checks which tensors of a pack must keep at least Q8 precision and how a breach is reported. The
 * architecture name selects the rule: a role classifier, protection of everything, protection of
 * nothing, or no contract at all. The report counts the block-quantized tensors, the protected
 * ones among them, and lists the protected ones below the floor. An unknown architecture is an
 * error only when the pack has block-quantized tensors.
 */
#include <gtest/gtest.h>

#include "arch/tensor_roles.h"
#include "pack_test_packs.h"
#include "registry/quantization_floor.h"

namespace vestral::registry {
namespace {

using T = ggml_runtime::GgufTensorMetadata;

// The dims are the same for all tensors, so in these tests the name and the type number decide the
// outcome.
T tensor(std::string name, std::uint32_t type) { return T{std::move(name), {32, 2}, type, "", 0, 0}; }

// All six names have a protected role. Types 8, 9, 15 and 12 count as block-quantized, and 12
// alone is below the floor. Types 0 and 30 are left out of both counts, which is why
// protected_count is 4 and not 6.
TEST(QuantizationFloor, Q8TypesMeetTheFloorAndOthersAreViolations) {
    const std::vector<T> tensors = {tensor("audiotok.a.weight", 8), tensor("audiotok.b.weight", 9), tensor("audiotok.c.weight", 15),
                                    tensor("audiotok.d.weight", 12), tensor("audiotok.e.weight", 0), tensor("audiotok.f.weight", 30)};
    auto report = check_quantization_floor("mimo-asr", tensors);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->block_quantized, 4u);
    EXPECT_EQ(report->protected_count, 4u);
    ASSERT_EQ(report->violations.size(), 1u);
    EXPECT_EQ(report->violations[0], (QuantizationFloorViolation{"audiotok.d.weight", {32, 2}, 12}));
}

TEST(QuantizationFloor, MimoRolesDecideWhatIsProtected) {
    struct Case {
        std::string name;
        std::uint8_t role;
    };
    // A name must end in ".weight" to be judged by its prefix, otherwise it gets role 5, as the
    // bias and the bare "weight" do. Any other weight gets role 1, even ".weight" with nothing
    // before it.
    const std::vector<Case> roles = {
        {"speech_group_proj.weight", 0}, {"speech_group_proj.bias", 5}, {"audiotok.x.weight", 0}, {"inlocal.x.weight", 0},
        {"speech_embd.0.weight", 0},     {"llm.blk.0.weight", 1},       {"weight", 5},            {".weight", 1},
        {"x.weigh", 5},
    };
    for (const auto& c : roles) EXPECT_EQ(arch::classify_mimo_tensor(c.name), c.role) << c.name;

    // Four tensors are block-quantized, but only the two with role 0 are protected. Of these, type
    // 8 meets the floor and type 2 does not, so the bias and the llm tensor may have low types
    // without a violation.
    const std::vector<T> tensors = {tensor("speech_group_proj.weight", 2), tensor("speech_group_proj.bias", 2),
                                    tensor("audiotok.q.weight", 8), tensor("llm.blk.0.ffn.weight", 12)};
    auto report = check_quantization_floor("mimo-asr", tensors);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->block_quantized, 4u);
    EXPECT_EQ(report->protected_count, 2u);
    ASSERT_EQ(report->violations.size(), 1u);
    EXPECT_EQ(report->violations[0].tensor, "speech_group_proj.weight");
}

TEST(QuantizationFloor, FloorKindsWithoutTierOrContract) {
    const std::vector<T> floats = {tensor("a", 0), tensor("b", 1)};
    const std::vector<T> one_q4k = {tensor("a", 0), tensor("enc.b.weight", 12)};

    // This architecture has a contract that protects nothing, so the same pack that is refused
    // below for an unknown architecture passes here with its quantized tensor merely counted.
    auto punc = check_quantization_floor("firered-punc", one_q4k);
    ASSERT_TRUE(punc);
    EXPECT_TRUE(punc->violations.empty());
    EXPECT_EQ(punc->protected_count, 0u);
    EXPECT_EQ(punc->block_quantized, 1u);

    auto plain = check_quantization_floor("no-such-architecture", floats);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->block_quantized, 0u);

    auto refused = check_quantization_floor("no-such-architecture", one_q4k);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "cannot verify the quantization floor: architecture 'no-such-architecture' has no tensor-role contract but the pack "
              "contains 1 block-quantized tensor(s); add a contract to the architecture inventory before shipping");

    // A row without its own classifier protects the encoder's weights.
    auto whisper = check_quantization_floor("whisper-encoder-decoder", one_q4k);
    ASSERT_TRUE(whisper);
    EXPECT_EQ(whisper->violations.size(), 1u);
    // Kind 1 protects every block-quantized tensor.
    auto redimnet = check_quantization_floor("redimnet2", std::vector<T>{tensor("x", 2), tensor("y", 8)});
    ASSERT_TRUE(redimnet);
    EXPECT_EQ(redimnet->protected_count, 2u);
    EXPECT_EQ(redimnet->violations.size(), 1u);
}

}  // namespace
}  // namespace vestral::registry
