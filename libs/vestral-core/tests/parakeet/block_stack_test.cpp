// The Parakeet-CTC block-stack check: the descriptor row's declaration passes, and the first failing
// comparison decides.
#include <gtest/gtest.h>

#include "models/parakeet/block_stack.h"

namespace vestral::models::parakeet {
namespace {

using registry::BlockStackDeclaration;

// Runs the block-stack check with declarations that are wrong in chosen ways and compares the full
// error text. The defaults here describe a declaration that agrees with the check, so a case
// overrides just the parts it wants to break. Some cases break several parts at once, and the one
// error that comes back then shows which comparison runs first.
BlockStackDeclaration declared(arch::OrchestrationShape shape = arch::OrchestrationShape::Ctc,
                               std::string_view hparam = "parakeet.n_layers", std::string_view scope = "enc.blk") {
    return {shape, arch::BlockStack{hparam, scope, arch::BlockKind::ConformerBlock}, std::nullopt};
}

TEST(ParakeetCtcBlockStack, FirstFailingComparisonDecides) {
    fastconformer::FastConformerEncoderWeights seventeen;
    seventeen.layers.resize(17);
    // This overload is given no declaration and takes the layer count from the weights, here 17.
    EXPECT_TRUE(check_parakeet_ctc_block_stack(17, seventeen)) << "the inventory's own row";
    const std::string prefix = "parakeet-ctc encoder block-stack descriptor mismatch: ";
    struct Case {
        // An empty optional stands for a model without a declared block stack.
        std::optional<BlockStackDeclaration> declaration;
        std::uint64_t hparam_layers;
        std::string error;
    };
    // In the first case the 24 is reported as descriptor_count although it is passed as
    // hparam_layers, and family_count is the 17 passed last. The scope case passes 17 so that the
    // counts agree and the scope is the sole mismatch.
    const Case cases[] = {
        {declared(), 24,
         prefix + "LayerCountMismatch { model_architecture: \"parakeet-fastconformer-ctc\", role: Encoder, layer_count_hparam: "
                  "\"parakeet.n_layers\", descriptor_count: 24, family_count: 17 }"},
        // The key is compared before the counts.
        {declared(arch::OrchestrationShape::Ctc, "parakeet-tdt.n_layers"), 24,
         prefix + "LayerCountHparamUnresolved { model_architecture: \"parakeet-fastconformer-ctc\", layer_count_hparam: "
                  "\"parakeet-tdt.n_layers\" }"},
        // The shape is compared before the role, kind and prefix.
        {declared(arch::OrchestrationShape::Seq2SeqEncoderDecoder, "x", "y"), 24,
         prefix + "OrchestrationShapeMismatch { model_architecture: \"parakeet-fastconformer-ctc\", expected: Ctc, declared: "
                  "Seq2SeqEncoderDecoder }"},
        {declared(arch::OrchestrationShape::Ctc, "parakeet.n_layers", "enc.layers"), 17,
         prefix + "TensorScopeMismatch { model_architecture: \"parakeet-fastconformer-ctc\", role: Encoder, descriptor_scope: "
                  "\"enc.layers\", hook_scope: \"enc.blk\" }"},
        {std::nullopt, 17, prefix + "MissingBlockStack { model_architecture: \"parakeet-fastconformer-ctc\" }"},
    };
    for (const Case& c : cases) {
        auto ok = check_parakeet_ctc_block_stack(c.declaration, c.hparam_layers, 17);
        // Must stop the test on success, because the next line reads the error, which exists only
        // after a failure.
        ASSERT_FALSE(ok) << c.error;
        EXPECT_EQ(ok.error(), c.error);
    }
}

}  // namespace
}  // namespace vestral::models::parakeet
