// The greedy decode over the shared Qwen2 decoder on a hand-built chain pack: attention outputs
// and MLP down projections zero, so each position's hidden state is its own token's embedding, and
// the head maps "\n" to "h", "h" to "i" and "i" to <|im_end|>, whatever the speech rows say.
#include <gtest/gtest.h>

#include <random>

#include "llm_fixture.h"
#include "models/firered_llm/decoder/greedy_decode.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::models::firered_llm {
namespace chain_pack {
namespace {

constexpr std::uint64_t kD = 32, kQ = 32, kKv = 16, kFfn = 64, kV = test::kVocab;
constexpr std::uint32_t kNewline = 10, kH = 'h', kI = 'i';

struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<float> values;
};

// The chain pack; `zero` zeroes what keeps positions independent.
std::filesystem::path write_chain_pack(const std::filesystem::path& path) {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<Tensor> tensors;
    auto add = [&](std::string name, std::vector<std::uint64_t> dims, bool zero = false, float fill = 0) {
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        std::vector<float> v(n, fill);
        if (!zero && fill == 0) for (float& x : v) x = normal(rng);
        tensors.push_back({std::move(name), std::move(dims), std::move(v)});
        return &tensors.back().values;
    };
    tensors.reserve(40);
    for (int l = 0; l < 2; ++l) {
        const std::string p = fmt::format("llm.blk.{}.", l);
        add(p + "attn_norm.weight", {kD}, false, 1.0f);
        add(p + "attn_q.weight", {kD, kQ});
        add(p + "attn_q.bias", {kQ});
        add(p + "attn_k.weight", {kD, kKv});
        add(p + "attn_k.bias", {kKv});
        add(p + "attn_v.weight", {kD, kKv});
        add(p + "attn_v.bias", {kKv});
        add(p + "attn_out.weight", {kQ, kD}, true);
        add(p + "ffn_norm.weight", {kD}, false, 1.0f);
        add(p + "ffn_gate.weight", {kD, kFfn});
        add(p + "ffn_up.weight", {kD, kFfn});
        add(p + "ffn_down.weight", {kFfn, kD}, true);
    }
    // Basis embeddings for the chain's four tokens; every other row small noise.
    auto* embedding = add("llm.tok_emb.weight", {kD, kV});
    for (float& x : *embedding) x *= 0.01f;
    const std::uint32_t chain[] = {kNewline, kH, kI, test::kImEnd};
    for (std::uint32_t b = 0; b < 4; ++b) {
        for (std::uint64_t j = 0; j < kD; ++j) (*embedding)[chain[b] * kD + j] = j == b ? 1.0f : 0.0f;
    }
    add("llm.out_norm.weight", {kD}, false, 1.0f);
    auto* head = add("llm.lm_head.weight", {kD, kV}, true);
    for (std::uint32_t b = 0; b < 3; ++b) (*head)[chain[b + 1] * kD + b] = 4.0f;
    std::vector<ggml_runtime::GgufPackTensor> pack;
    for (const auto& t : tensors) {
        pack.push_back({t.name, t.dims, {reinterpret_cast<const unsigned char*>(t.values.data()), t.values.size() * sizeof(float)}});
    }
    auto written = ggml_runtime::write_gguf_pack(path, {}, pack);
    EXPECT_TRUE(written) << written.error().to_string();
    return path;
}

TEST(FireRedLlmDecode, TheChainPackSaysHiWhateverTheSpeechRows) {
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_chain_pack(dir.path() / "chain.gguf"));
    ASSERT_TRUE(source);
    auto config = read_firered_llm_decoder_config(test::llm_metadata());
    ASSERT_TRUE(config);
    auto runtime = build_firered_llm_decoder_runtime(*source, *config);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    auto tokenizer = materialize_firered_llm_tokenizer(test::llm_metadata());
    ASSERT_TRUE(tokenizer);
    auto prompt = build_firered_llm_prompt(*tokenizer, 3);
    ASSERT_TRUE(prompt);
    std::vector<float> speech(3 * kD);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = std::sin(float(i));
    for (int request = 0; request < 2; ++request) {
        auto decoded = decode_firered_llm_request(**runtime, *tokenizer, *prompt, speech, prompt->ids.size() + 511, {});
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(decoded->text, "hi");
        EXPECT_EQ(decoded->tokens, (std::vector<std::uint32_t>{kH, kI}));  // the stop id is not kept
    }
}

}  // namespace
}  // namespace chain_pack
}  // namespace vestral::models::firered_llm
