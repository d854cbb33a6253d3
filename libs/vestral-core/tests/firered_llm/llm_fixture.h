#pragma once
// A FireRed LLM pack's metadata for the reader, contract and tokenizer tests: a two-layer
// conformer of width 32 over 80 features, adapter rate 4, and a two-layer Qwen2 decoder of width
// 32 (4 query and 2 key-value heads of 8) over the 256 byte symbols and the four special tokens.
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "decoding/gpt2_bpe.h"
#include "models/firered_llm/import/checkpoint_import.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"
#include "script_folder.h"

namespace vestral::models::firered_llm::test {

inline constexpr std::uint32_t kEndOfText = 256, kImStart = 257, kImEnd = 258, kSpeech = 259, kVocab = 260;

inline std::vector<std::string> byte_vocabulary() {
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        std::string symbol;
        decoding::gpt2_bytes_to_unicode(std::string_view(&byte, 1), symbol);
        tokens.push_back(symbol);
    }
    for (const char* special : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<speech>"}) tokens.emplace_back(special);
    return tokens;
}

inline ggml_runtime::GgufMetadata llm_metadata() {
    ggml_runtime::GgufMetadata m;
    auto u = [&m](const std::string& key, std::uint32_t value) { m.values[key] = {value}; };
    using Entry = std::pair<const char*, std::uint32_t>;
    const Entry encoder[] = {{"n_layers", 2},           {"d_model", 32},           {"n_heads", 4},      {"head_dim", 8},   {"ffn_dim", 64},
                             {"conv_kernel", 3},        {"subsample_channels", 8}, {"subsample_out_dim", 152}, {"feature_dim", 80}, {"pe_len", 1599}};
    for (auto [key, value] : encoder) {
        u(std::string("firered.encoder.") + key, value);
    }
    u("firered_llm.adapter.downsample_rate", 4);
    u("firered_llm.adapter.llm_dim", 32);
    const Entry decoder[] = {{"n_layers", 2},       {"d_model", 32},       {"n_heads", 4},
                             {"n_kv_heads", 2},     {"head_dim", 8},       {"ffn_dim", 64},
                             {"vocab_size", kVocab}, {"max_positions", 1024}, {"chatml_im_start_token_id", kImStart},
                             {"chatml_im_end_token_id", kImEnd}, {"endoftext_token_id", kEndOfText}, {"speech_token_id", kSpeech}};
    for (auto [key, value] : decoder) {
        u(std::string("firered_llm.llm.") + key, value);
    }
    m.values["tokenizer.ggml.model"] = {std::string("gpt2")};
    m.values["tokenizer.ggml.tokens"] = {byte_vocabulary()};
    m.values["tokenizer.ggml.merges"] = {std::vector<std::string>{"Ġ Ġ"}};
    return m;
}

struct PackTensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // ggml order
    std::vector<float> values;
};

inline void write_tensors_pack(const std::filesystem::path& path, const ggml_runtime::PackMetadataMap& metadata, const std::vector<PackTensor>& tensors) {
    std::vector<ggml_runtime::GgufPackTensor> pack;
    for (const auto& t : tensors) {
        pack.push_back({t.name, t.dims, {reinterpret_cast<const unsigned char*>(t.values.data()), t.values.size() * sizeof(float)}});
    }
    auto written = ggml_runtime::write_gguf_pack(path, metadata, pack);
    EXPECT_TRUE(written) << written.error().to_string();
}

// The Qwen2 decoder of llm_metadata() as a chain: attention outputs and MLP down projections zero,
// so each position's hidden state is its own token's embedding; basis embeddings for "\n", "h",
// "i" and <|im_end|>, and head rows next("\n") = "h", next("h") = "i", next("i") = <|im_end|>.
// With `looping`, next("i") = "h" instead, so <|im_end|> never comes.
inline std::vector<PackTensor> chain_decoder_tensors(bool looping = false) {
    constexpr std::uint64_t kD = 32, kQ = 32, kKv = 16, kFfn = 64;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<PackTensor> tensors;
    auto add = [&](std::string name, std::vector<std::uint64_t> dims, bool zero = false, float fill = 0) -> std::vector<float>& {
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        std::vector<float> v(n, fill);
        if (!zero && fill == 0) for (float& x : v) x = normal(rng);
        tensors.push_back({std::move(name), std::move(dims), std::move(v)});
        return tensors.back().values;
    };
    tensors.reserve(32);
    for (int l = 0; l < 2; ++l) {
        const std::string p = "llm.blk." + std::to_string(l) + ".";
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
    auto& embedding = add("llm.tok_emb.weight", {kD, kVocab});
    for (float& x : embedding) x *= 0.01f;
    const std::uint32_t chain[] = {10, 'h', 'i', kImEnd};
    for (std::uint32_t b = 0; b < 4; ++b) {
        for (std::uint64_t j = 0; j < kD; ++j) embedding[chain[b] * kD + j] = j == b ? 1.0f : 0.0f;
    }
    add("llm.out_norm.weight", {kD}, false, 1.0f);
    auto& head = add("llm.lm_head.weight", {kD, kVocab}, true);
    for (std::uint32_t b = 0; b < 3; ++b) head[chain[b + 1] * kD + b] = 4.0f;
    if (looping) {
        head[kImEnd * kD + 2] = 0.0f;
        head['h' * kD + 2] = 4.0f;
    }
    return tensors;
}

// make_llm.py's folder, written once for each content of the script.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder folder = testing::checked_script_folder("vestral-firered-llm", VESTRAL_TEST_SOURCE_DIR, "make_llm.py");
    return folder;
}

// make_llm_checkpoint.py's folder in the importer's layout, written once for each content of the
// scripts behind it, and the import of it (or of a checkpoint folder in it).
inline const testing::ScriptFolder& checkpoint_folder() {
    static const std::filesystem::path here = VESTRAL_TEST_SOURCE_DIR;
    static const testing::ScriptFolder folder = testing::checked_script_folder(
        "vestral-firered-llm-checkpoint", here, "make_llm_checkpoint.py",
        {here / "../firered_aed/make_aed.py", here / "make_llm.py", here / "../../../../scripts/greedy_steps.py",
         here / "../../../../scripts/overfit_training.py", here / "../firered_aed/overfit.safetensors", here / "overfit.safetensors"});
    return folder;
}

inline FireRedLlmImportRequest import_request(const std::filesystem::path& folder, const std::filesystem::path& output,
                                              pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    return {folder, folder / "Qwen2-Instruct/model.safetensors", folder / "Qwen2-Instruct", output, " abc ", q};
}

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((made_folder().path / "reference.bin").string());
    return goldens;
}

// A pack of the reference's tensors whose names `keep` accepts, stored as f32 in their dims.
inline void write_reference_pack(const std::filesystem::path& path, const std::function<bool(const std::string&)>& keep) {
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    for (const auto& [name, t] : reference().all()) {
        if (!keep(name)) continue;
        std::vector<std::uint64_t> dims(t.dims.begin(), t.dims.end());
        tensors.push_back({name, dims, {reinterpret_cast<const unsigned char*>(t.values.data()), t.values.size() * sizeof(float)}});
    }
    auto written = ggml_runtime::write_gguf_pack(path, {}, tensors);
    EXPECT_TRUE(written) << written.error().to_string();
}

using testing::relative_error;

}  // namespace vestral::models::firered_llm::test
