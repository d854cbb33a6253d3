/*
 * Generates a synthetic tokenizer as GGUF metadata, and a model configuration that agrees with it
 * on vocabulary size and marker ids because both take them from the same constants. Tokens are
 * appended in id order, so a token's index in the list is its id. A smaller vocabulary is a
 * shorter prefix of the same list with low marker ids in place of the Qwen ones.
 */
#pragma once
// A pack's tokenizer metadata in the Qwen layout: ids 0..255 are the byte symbols (byte b at id b),
// 256 is "qz" (the one merge), filler up to the vocabulary size, the Qwen marker ids.
#include <string>
#include <vector>

#include "decoding/gpt2_bpe.h"
#include "models/qwen/pack_contract.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::qwen::test {

inline constexpr std::uint32_t kQwenVocab = 151677;
inline constexpr std::uint32_t kQz = 256;
inline constexpr std::uint32_t kImStart = 151644, kImEnd = 151645, kEndOfText = 151643;
inline constexpr std::uint32_t kAudioStart = 151669, kAudioEnd = 151670, kAudioPad = 151676;

// The explicit length of 1 lets byte 0 through as a character instead of ending the string.
inline std::string byte_symbol(unsigned char b) {
    std::string out;
    decoding::gpt2_bytes_to_unicode(std::string_view(reinterpret_cast<const char*>(&b), 1), out);
    return out;
}

inline ggml_runtime::GgufMetadata qwen_tokenizer_metadata(std::uint32_t vocab = kQwenVocab) {
    using ggml_runtime::GgufMetadataValue;
    std::vector<std::string> tokens;
    tokens.reserve(vocab);
    for (unsigned b = 0; b < 256 && tokens.size() < vocab; ++b) tokens.push_back(byte_symbol(static_cast<unsigned char>(b)));
    // "qz" gets id 256 only because all 256 byte symbols come before it; kQz depends on this
    // order.
    if (tokens.size() < vocab) tokens.push_back("qz");
    while (tokens.size() < vocab) tokens.push_back("<unused" + std::to_string(tokens.size()) + ">");
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.model"] = GgufMetadataValue{std::string("gpt2")};
    // The list is moved out here, so the vocabulary size below comes from the parameter and not
    // from tokens.size().
    m.values["tokenizer.ggml.tokens"] = GgufMetadataValue{std::move(tokens)};
    m.values["tokenizer.ggml.merges"] = GgufMetadataValue{std::vector<std::string>{"q z"}};
    m.values["qwen3-asr.llm.vocab_size"] = GgufMetadataValue{std::uint32_t{vocab}};
    // A shortened list cannot hold the real marker ids: with 151650 tokens, kAudioPad (151676)
    // would be past the end. The stand-by ids 100 to 104 need at least 105 tokens to be in range.
    const bool full = vocab == kQwenVocab;
    m.values["qwen3-asr.audio_start_token_id"] = GgufMetadataValue{std::uint32_t{full ? kAudioStart : 100}};
    m.values["qwen3-asr.audio_end_token_id"] = GgufMetadataValue{std::uint32_t{full ? kAudioEnd : 101}};
    m.values["qwen3-asr.audio_pad_token_id"] = GgufMetadataValue{std::uint32_t{full ? kAudioPad : 102}};
    m.values["qwen3-asr.eos_token_id"] = GgufMetadataValue{std::uint32_t{full ? kImEnd : 103}};
    m.values["qwen3-asr.pad_token_id"] = GgufMetadataValue{std::uint32_t{full ? kEndOfText : 104}};
    return m;
}

// The configuration of the same tiny pack: 16 kHz, n_fft 400, hop 160, 2 LLM layers of 2 KV heads.
inline Qwen3AsrModelConfig tiny_qwen_config() {
    Qwen3AsrModelConfig c;
    c.n_mels = 32, c.n_fft = 400, c.win_length = 400, c.hop_length = 160;
    c.audio_n_layers = 2, c.audio_d_model = 32, c.audio_n_heads = 4;
    // The head width is set on its own and is not d_model / n_heads: 4 heads of 16 make 64, while
    // d_model is 32.
    c.llm_n_layers = 2, c.llm_d_model = 32, c.llm_n_heads = 4, c.llm_n_kv_heads = 2, c.llm_head_dim = 16, c.llm_vocab_size = kQwenVocab;
    c.llm_max_positions = 1024;
    c.sample_rate = 16000;
    c.audio_start_token_id = kAudioStart, c.audio_end_token_id = kAudioEnd, c.audio_pad_token_id = kAudioPad;
    c.eos_token_id = kImEnd, c.pad_token_id = kEndOfText;
    return c;
}

}  // namespace vestral::models::qwen::test
