// The language model of the imported seeded pack, teacher-forced against the torch reference:
// the prompt's last logits with audio rows spliced in, then one decode step.
#include <gtest/gtest.h>

#include "../nn/nn_fixture.h"
#include "checkpoint_fixture.h"
#include "decoding/token_embedding_matrix.h"
#include "models/moss_td/decoder/llm_decoder.h"
#include "models/moss_td/runtime/runner_options.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::moss_td {
namespace {

TEST(MossTdDecoder, TeacherForcedLogitsMatchTheReference) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const test::OpenedPack pack(test::imported_pack());
    ASSERT_TRUE(pack.source);
    const nn::test::Goldens reference((test::made_folder().path / "reference.bin").string());
    const MossTdLlmMetadata llm = read_moss_td_llm_metadata(pack.metadata).value();
    auto decoder = load_moss_td_decoder(*pack.source, llm, moss_td_decoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
    ASSERT_TRUE(decoder) << decoder.error();
    auto reader = ggml_runtime::open_gguf_tensor_reader(*pack.source);
    ASSERT_TRUE(reader);
    auto embedding = decoding::load_token_embedding_matrix(*reader, "moss.llm.tok_embd.weight", llm.d_model, llm.vocab_size);
    ASSERT_TRUE(embedding) << embedding.error().to_string();

    const std::vector<std::uint32_t> prompt = {257, 10, 20, 259, 261, 261, 261, 260, 30, 258};
    const std::vector<std::uint64_t> pads = {4, 5, 6};
    const std::vector<float>& audio = reference["adaptor"].values;
    auto spliced = qwen_decoder::splice_prompt_audio_embeddings(prompt.size(), pads, llm.d_model, decoding::gather_mapped_token_embeddings(*embedding, prompt).value(),
                                                                std::span<const float>(audio).first(3 * llm.d_model));
    ASSERT_TRUE(spliced);
    auto cache = qwen_decoder::build_qwen_host_kv_cache(llm.n_layers, 16, llm.n_kv_heads, llm.head_dim, ggml_runtime::KvElementType::F32, false);
    ASSERT_TRUE(cache) << cache.error();
    MossTdStepDecoder step(*decoder, *embedding, std::move(*cache), std::move(spliced->rows), llm.rope_theta, ggml_runtime::new_job_cancel_token());

    auto first = step.run_decoder_step({prompt, {}, 0});
    ASSERT_TRUE(first);
    nn::test::expect_close(first->logits, reference["prompt_logits"].values, 1e-4, "prompt logits");
    const std::uint32_t generated[] = {42};
    auto second = step.run_decoder_step({prompt, generated, 1});
    ASSERT_TRUE(second);
    nn::test::expect_close(second->logits, reference["step_logits"].values, 1e-4, "step logits");
}

}  // namespace
}  // namespace vestral::models::moss_td
