// The language model of the imported seeded pack, teacher-forced against the torch reference
// layer by layer: each layer's keys and values, the last layer's rows and every position's
// logits of one prefill, then the step decoder's prompt logits with audio rows spliced in and its
// one decode step. Half-precision matrices, then the q8_0 ones of a quantized import.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../nn/nn_fixture.h"
#include "checkpoint_fixture.h"
#include "decoding/token_embedding_matrix.h"
#include "models/moss_td/decoder/llm_decoder.h"
#include "models/moss_td/runtime/runner_options.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::moss_td {
namespace {

using nn::test::relative_to_largest;

// Row `i` of a reference of `width` values a row.
std::vector<float> row_of(const std::vector<float>& values, std::size_t width, std::size_t i) {
    return {values.begin() + static_cast<std::ptrdiff_t>(i * width), values.begin() + static_cast<std::ptrdiff_t>((i + 1) * width)};
}

// Where the reference's top-1 leads its runner-up by more than twice the tolerance of the largest
// value, the engine picks the same token.
void expect_same_pick(const std::vector<float>& got, const std::vector<float>& want, double tolerance, const std::string& what) {
    std::vector<float> sorted = want;
    std::ranges::sort(sorted, std::greater<>());
    double largest = 0;
    for (float v : want) largest = std::max(largest, double(std::abs(v)));
    if (sorted[0] - sorted[1] <= 2 * tolerance * largest) return;
    EXPECT_EQ(std::ranges::max_element(got) - got.begin(), std::ranges::max_element(want) - want.begin()) << what;
}

TEST(MossTdDecoder, TeacherForcedLayersAndLogitsMatchTheReference) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const nn::test::Goldens reference((test::made_folder().path / "reference.bin").string());
    for (const test::StoredMatrices& s : test::kStoredMatrices) {
        const auto& [quantization, tolerance, stored] = s;
        SCOPED_TRACE(stored);
        const test::OpenedPack pack(test::imported_pack(quantization));
        ASSERT_TRUE(pack.source);
        const MossTdLlmMetadata llm = read_moss_td_llm_metadata(pack.metadata).value();
        auto decoder = load_moss_td_decoder(*pack.source, llm, moss_td_decoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
        ASSERT_TRUE(decoder) << decoder.error();
        auto reader = ggml_runtime::open_gguf_tensor_reader(*pack.source);
        ASSERT_TRUE(reader);
        auto embedding = decoding::load_token_embedding_matrix(*reader, "moss.llm.tok_embd.weight", llm.d_model, llm.vocab_size);
        ASSERT_TRUE(embedding) << embedding.error().to_string();

        const std::vector<std::uint32_t> prompt = {257, 10, 20, 259, 261, 261, 261, 260, 30, 258};
        const std::uint32_t generated[] = {42};
        std::vector<std::uint32_t> ids = prompt;
        ids.push_back(generated[0]);
        const std::vector<std::uint64_t> pads = {4, 5, 6};
        const std::vector<float>& audio = reference["adaptor" + stored].values;
        auto splice = [&](std::span<const std::uint32_t> tokens) {
            return qwen_decoder::splice_prompt_audio_embeddings(tokens.size(), pads, llm.d_model, decoding::gather_mapped_token_embeddings(*embedding, tokens).value(),
                                                                std::span<const float>(audio).first(3 * llm.d_model));
        };
        const std::vector<float>& logits = reference["logits" + stored].values;

        auto whole = splice(ids);
        ASSERT_TRUE(whole);
        auto prefill = qwen_decoder::prefill_whole_decoder_single(*decoder, whole->rows, ids.size(), llm.rope_theta);
        ASSERT_TRUE(prefill) << prefill.error().to_string();
        ASSERT_EQ(prefill->layer_kv.size(), llm.n_layers);
        for (std::uint64_t i = 0; i < llm.n_layers; ++i) {
            EXPECT_LE(relative_to_largest(prefill->layer_kv[i].first, reference[fmt::format("llm_kv{}{}", 2 * i, stored)].values), tolerance) << "keys " << i;
            EXPECT_LE(relative_to_largest(prefill->layer_kv[i].second, reference[fmt::format("llm_kv{}{}", 2 * i + 1, stored)].values), tolerance) << "values " << i;
        }
        EXPECT_LE(relative_to_largest(prefill->hidden, reference["llm_hidden" + stored].values), tolerance);
        for (std::size_t t = 0; t < ids.size(); ++t) {
            auto got = qwen_decoder::qwen_decoder_logits(*decoder, row_of(prefill->hidden, llm.d_model, t));
            ASSERT_TRUE(got) << got.error();
            const std::vector<float> want = row_of(logits, llm.vocab_size, t);
            EXPECT_LE(relative_to_largest(*got, want), tolerance) << "position " << t;
            expect_same_pick(*got, want, tolerance, fmt::format("position {}", t));
        }

        // The step decoder: the chunked prefill of the prompt, then the step after id 42.
        auto spliced = splice(prompt);
        ASSERT_TRUE(spliced);
        auto cache = qwen_decoder::build_qwen_host_kv_cache(llm.n_layers, 16, llm.n_kv_heads, llm.head_dim, ggml_runtime::KvElementType::F32, false);
        ASSERT_TRUE(cache) << cache.error();
        MossTdStepDecoder step(*decoder, *embedding, std::move(*cache), std::move(spliced->rows), llm.rope_theta, ggml_runtime::new_job_cancel_token());
        auto first = step.run_decoder_step({prompt, {}, 0});
        ASSERT_TRUE(first);
        EXPECT_LE(relative_to_largest(first->logits, row_of(logits, llm.vocab_size, prompt.size() - 1)), tolerance) << "prompt logits";
        auto second = step.run_decoder_step({prompt, generated, 1});
        ASSERT_TRUE(second);
        EXPECT_LE(relative_to_largest(second->logits, row_of(logits, llm.vocab_size, prompt.size())), tolerance) << "step logits";
    }
}

}  // namespace
}  // namespace vestral::models::moss_td
