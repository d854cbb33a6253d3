/*
 * Pins the outcomes and exact wording of the checks made on tensor shapes, runtime contracts and
 * prefill embeddings. Shape rules are tried alone first, then as contract lists matched against a
 * small tensor index, and the resulting failures are rendered for each listed contract user. The
 * other tests cover which architectures the shared composer materializes, the names expanded for a
 * layer, and the value checks on embeddings. Messages are compared as whole strings, so a change
 * of wording in the checked code has to be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/qwen/pack_check.h"
#include "pack_test_packs.h"
#include "registry/prefill_embeddings.h"
#include "registry/runtime_contracts.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::registry {
namespace {

using Dims = std::vector<std::uint64_t>;

// Wanted sizes may share a dimension under Rank2OrRank3WithDims: {4, 4} passes on {4, 7}, which
// has a single 4, while {4, 5} fails there because no dimension is 5.
TEST(TensorShapeRules, EachRuleOnItsEdgeCases) {
    struct Case {
        TensorShapeRule rule;
        Dims dims;
        bool passes;
    };
    // ExactDims forgives an extra 1 on either side of a vector: {512} accepts {512, 1} and {1,
    // 512} but not {512, 2}. A wanted {1} still refuses {1, 1}. An axis at or past the rank makes
    // the rule fail instead of being read, as axis 2 does for {3, 8}.
    const std::vector<Case> cases = {
        {Rank2EitherDims{1024, 80}, {80, 1024}, true},
        {Rank2EitherDims{1024, 80}, {80, 80}, false},
        {Rank2WithDim{80}, {80, 1024}, true},
        {Rank2WithDim{80}, {80}, false},
        {VectorLen{80}, {80, 1024}, false},
        {VectorLen{80}, {80}, true},
        {NonEmptyVector{}, {3}, true},
        {NonEmptyVector{}, {0}, false},
        {NonEmptyVector{}, {3, 1}, false},
        {ExactDims{{512}}, {512, 1}, true},
        {ExactDims{{512}}, {1, 512}, true},
        {ExactDims{{512}}, {512, 2}, false},
        {ExactDims{{1, 1}}, {1, 1}, true},
        {ExactDims{{1}}, {1, 1}, false},
        {Rank2OrRank3WithDims{4, 4}, {4, 7}, true},
        {Rank2OrRank3WithDims{4, 7}, {2, 7, 4}, true},
        {Rank2OrRank3WithDims{4, 4}, {4, 4, 4, 4}, false},
        {Rank2OrRank3WithDims{4, 5}, {4, 7}, false},
        {RankAtLeastWithDimAt{2, 1, 8}, {3, 8}, true},
        {RankAtLeastWithDimAt{2, 2, 8}, {3, 8}, false},
        {RankAtLeastWithDimAt{1, 3, 8}, {3, 8, 1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tensor_shape_rule_passes(c.rule, c.dims), c.passes)
            << tensor_shape_rule_debug(c.rule) << " on " << ggml_runtime::format_dims(c.dims);
    }
    EXPECT_EQ(tensor_shape_rule_debug(RankAtLeastWithDimAt{2, 1, 8}), "RankAtLeastWithDimAt { min_rank: 2, axis: 1, dim: 8 }");
    EXPECT_EQ(tensor_shape_rule_debug(ExactDims{{512, 2}}), "ExactDims([512, 2])");
}

TEST(TensorShapeContractCheck, TheFirstFailingEntryDecides) {
    const auto index = test_packs::index_of({{"enc.w", {1024, 80}}, {"enc.b", {80}}});
    // Both entries would fail on their own, so the kind of failure returned tells which one was
    // reached first; missing_first below turns the order of the two tensors round.
    const std::vector<TensorShapeContract> mismatch_first = {
        {"enc.w", VectorLen{80}, "projection must be a vector"}, {"missing.w", NonEmptyVector{}, "-"}};
    const auto failure = check_tensor_shape_contract(index, mismatch_first);
    ASSERT_TRUE(failure);
    // std::get throws if the failure is of the other kind, so the kind is checked along with the
    // texts.
    EXPECT_EQ(std::get<TensorShapeMismatch>(*failure), (TensorShapeMismatch{"enc.w", "[1024, 80]", "projection must be a vector"}));

    const std::vector<TensorShapeContract> missing_first = {{"missing.w", NonEmptyVector{}, "-"}, {"enc.w", VectorLen{80}, "-"}};
    EXPECT_EQ(std::get<MissingContractTensor>(*check_tensor_shape_contract(index, missing_first)).tensor, "missing.w");
    EXPECT_FALSE(check_tensor_shape_contract(index, {}));
    EXPECT_FALSE(check_tensor_shape_contract(index, {{"enc.b", VectorLen{80}, "-"}, {"enc.w", Rank2WithDim{80}, "-"}}));
}

TEST(TensorShapeContractCheck, EachUserWordsItsFailures) {
    using U = TensorContractUser;
    struct Case {
        U user;
        std::string missing, mismatch;
    };
    // The wording differs between users in small ways, such as "has shape" against "has invalid
    // shape", so each row spells out both texts in full.
    const Case cases[] = {
        {U::FireRedAed, "firered-aed runtime tensor contract is missing required tensor 'x.w'", "firered-aed runtime tensor 'enc.b' has shape [80]: r"},
        {U::GraniteSpeech, "granite-speech pack is missing required tensor 'x.w'", "granite-speech tensor 'enc.b' has shape [80]: r"},
        {U::Qwen3Asr, "qwen3-asr missing required GGUF tensor 'x.w'", "qwen3-asr GGUF tensor 'enc.b' has invalid shape [80]: r"},
        {U::SenseVoice, "sensevoice runtime tensor contract is missing required tensor 'x.w'", "sensevoice runtime tensor 'enc.b' has shape [80]: r"},
        {U::FunAsrNano, "funasr-nano runtime tensor contract is missing required tensor 'x.w'", "funasr-nano runtime tensor 'enc.b' has shape [80]: r"},
        {U::MimoAsr, "mimo-asr pack is missing required tensor 'x.w'", "mimo-asr tensor 'enc.b' has invalid shape [80]: r"},
        {U::ParakeetTdt, "parakeet-tdt runtime tensor contract is missing required tensor 'x.w'", "parakeet-tdt runtime tensor 'enc.b' has shape [80]: r"},
        {U::QwenDecoderTail, "required tail tensor 'x.w' is missing", "tail tensor 'enc.b' has invalid shape [80]: r"},
        {U::CohereTranscribe, "cohere-transcribe missing required GGUF tensor 'x.w'", "cohere-transcribe GGUF tensor 'enc.b' has invalid shape [80]: r"},
        {U::FireRedLlm, "firered-llm missing required GGUF tensor 'x.w'", "firered-llm GGUF tensor 'enc.b' has invalid shape [80]: r"},
        {U::MossTranscribeDiarize, "moss-transcribe-diarize missing required GGUF tensor 'x.w'",
         "moss-transcribe-diarize GGUF tensor 'enc.b' has invalid shape [80]: r"},
        {U::ParakeetCtc, "parakeet-ctc runtime tensor contract is missing required tensor 'x.w'", "parakeet-ctc runtime tensor 'enc.b' has shape [80]: r"},
    };
    // The index holds only enc.b with 80 elements: asking for x.w gives the missing failure, and
    // asking enc.b for length 81 gives the mismatch. The failures are made without naming a user,
    // so one pair serves all the rows.
    const auto index = test_packs::index_of({{"enc.b", {80}}});
    const auto missing = check_tensor_shape_contract(index, {{"x.w", NonEmptyVector{}, "-"}});
    const auto mismatch = check_tensor_shape_contract(index, {{"enc.b", VectorLen{81}, "r"}});
    ASSERT_TRUE(missing && mismatch);
    for (const auto& c : cases) {
        EXPECT_EQ(tensor_contract_failure_text(c.user, *missing), c.missing);
        EXPECT_EQ(tensor_contract_failure_text(c.user, *mismatch), c.mismatch);
    }
}

TEST(RuntimeContracts, SharedComposerResolution) {
    struct Case {
        std::string architecture;
        std::string expected;
    };
    // The first two are architectures that the shared composer declines, naming the runtime that
    // owns them; the last two are not recognised at all. An unknown id is quoted unchanged, even
    // when it is empty.
    const std::vector<Case> cases = {
        {"firered-llm-conformer-adapter-qwen2",
         "runtime tensor contract 'firered-llm.runtime-tensors.v0' belongs to family-owned runtime 'firered2-llm' and is not "
         "materialized by the shared composer registry"},
        {"moonshine-encoder-decoder",
         "runtime tensor contract 'moonshine.runtime-tensors.v0' belongs to family-owned runtime 'moonshine' and is not "
         "materialized by the shared composer registry"},
        {"Whisper-encoder-decoder", "unknown builtin model architecture 'Whisper-encoder-decoder'"},
        {"", "unknown builtin model architecture ''"},
    };
    const ggml_runtime::GgufMetadata metadata;
    const auto index = test_packs::index_of({});
    // Gives an empty string on success, so an architecture that was materialized by mistake fails
    // the comparison with its expected text.
    auto refusal = [&](std::string_view architecture) {
        auto contract = models::qwen::materialize_shared_composer_contract(architecture, metadata, index);
        return contract ? std::string() : contract.error().to_string();
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.architecture), c.expected) << c.architecture;
    // Qwen3-ASR is materialized: here it reads the (empty) metadata and fails there.
    EXPECT_EQ(refusal("qwen3-asr-encoder-decoder"),
              "runtime tensor contract 'qwen3-asr.runtime-tensors.v1' metadata parse failed: qwen3-asr missing required GGUF "
              "metadata key 'general.architecture'");
    // Cohere's contract has no family-owned runtime.
    EXPECT_EQ(refusal("cohere-transcribe-conformer-transformer"), "unknown runtime tensor contract 'cohere-transcribe.runtime-tensors.v1'");
    EXPECT_FALSE(runtime_tensors_contract_id("moonshine.runtime-tensors.v0"));
    EXPECT_EQ(runtime_tensors_contract_id("whisper.runtime-tensors.v1")->runtime, "whisper");

    // The validation error is turned into text first and then becomes the detail of the outer
    // message, which is why the expected string says "validation failed" twice.
    const RuntimeTensorContractError validation{RuntimeTensorContractError::Validation{std::string(kQwen3AsrContractId), "bad"}};
    EXPECT_EQ(runtime_tensor_contract_error(validation.to_string()),
              "runtime tensor contract validation failed: runtime tensor contract 'qwen3-asr.runtime-tensors.v1' validation failed: bad");
    EXPECT_EQ(runtime_contract_error("whisper tokenizer", "missing key"),
              "whisper tokenizer runtime metadata contract validation failed: missing key (this pack was likely produced by an "
              "outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)");
}

TEST(RuntimeContracts, Wav2Vec2LayerNames) {
    // Each name is the prefix, a dot and a suffix, and the order counts: position 0 is a weight, 1
    // its bias, 8 the attention norm's weight and 15 the last bias.
    const auto names = expand_layer_tensor_names("enc.blk.0", wav2vec2_layer_tensor_suffixes());
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.front(), (LayerTensorName{"enc.blk.0.attn.q.weight", false}));
    EXPECT_EQ(names[1], (LayerTensorName{"enc.blk.0.attn.q.bias", true}));
    EXPECT_EQ(names[8], (LayerTensorName{"enc.blk.0.attn.norm.weight", true}));
    EXPECT_EQ(names.back(), (LayerTensorName{"enc.blk.0.final.norm.bias", true}));
}

TEST(PrefillEmbeddings, ShapeAndFiniteness) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::string shape_text = "qwen3-asr llm prefill embeddings shape is invalid: token_count=";
    struct Case {
        std::vector<float> values;
        std::uint64_t tokens, hidden;
        std::string expected;  // empty: accepted
    };
    // Zero tokens need zero values whatever the hidden size, so one stray value is refused. 2
    // tokens of size 2 need 4 values, so 3 are too few. In the fourth case the product is 2^32 *
    // 2^32 = 2^64, one more than 64 bits can hold, and a bad shape is reported. Negative zero and
    // the subnormal 1e-45f count as finite.
    const std::vector<Case> cases = {
        {{}, 0, 8, ""},
        {{1.0f}, 0, 8, shape_text + "0 hidden_size=8 values_len=1"},
        {{1, 2, 3}, 2, 2, shape_text + "2 hidden_size=2 values_len=3"},
        {{1}, 1ull << 32, 1ull << 32, shape_text + "4294967296 hidden_size=4294967296 values_len=1"},
        {{-0.0f, 1e-45f, 2, 3}, 2, 2, ""},
        {{1, 2, 3, -inf}, 2, 2, "qwen3-asr llm prefill embeddings contain non-finite values"},
        {{std::nanf(""), 2}, 1, 2, "qwen3-asr llm prefill embeddings contain non-finite values"},
    };
    for (const auto& c : cases) {
        auto result = check_prefill_embeddings(c.values, c.tokens, c.hidden);
        if (c.expected.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->values, c.values);
        } else {
            ASSERT_FALSE(result) << c.expected;
            EXPECT_EQ(result.error().to_string(), c.expected);
        }
    }
}

}  // namespace
}  // namespace vestral::registry
