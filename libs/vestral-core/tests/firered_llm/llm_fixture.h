#pragma once
// A FireRed LLM pack's metadata for the reader, contract and tokenizer tests: a two-layer
// conformer of width 32 over 80 features, adapter rate 4, and a two-layer Qwen2 decoder of width
// 32 (4 query and 2 key-value heads of 8) over the 256 byte symbols and the four special tokens.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "decoding/gpt2_bpe.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_write.h"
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

// make_llm.py's folder, written once for each content of the script.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder folder = testing::checked_script_folder("vestral-firered-llm", VESTRAL_TEST_SOURCE_DIR, "make_llm.py");
    return folder;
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

// Worst difference relative to the largest reference value.
inline double relative_error(std::span<const float> actual, std::span<const float> expected) {
    EXPECT_EQ(actual.size(), expected.size());
    double largest = 0, worst = 0;
    for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        largest = std::max(largest, std::abs(double(expected[i])));
        worst = std::max(worst, std::abs(double(actual[i]) - double(expected[i])));
    }
    return largest == 0 ? worst : worst / largest;
}

}  // namespace vestral::models::firered_llm::test
