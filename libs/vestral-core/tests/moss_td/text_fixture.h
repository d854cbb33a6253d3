/*
 * Builds a pack's metadata as a plain value, so each caller gets its own copy and may break a key
 * without touching another test. A token's id is its position in the vocabulary, so the id
 * constants, the order in which tokens are appended and the token-id keys of the metadata have to
 * agree. The vocabulary is built first, because both the token list and the vocabulary size come
 * from it.
 */
#pragma once
// A MOSS pack's metadata in memory: a byte-level vocabulary (one token per byte, so any text
// encodes), the five specials, one merge, and the moss_td.* keys of a small model.
#include <string>
#include <vector>

#include "decoding/gpt2_bpe.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::moss_td::test {

// Bytes take ids 0 to 255, so the entries appended after them start at 256 and "hi" lands on 261.
inline constexpr std::uint32_t kImStart = 256, kImEnd = 257, kAudioStart = 258, kAudioEnd = 259, kAudioPad = 260, kHelloId = 261;

inline std::vector<std::string> byte_vocabulary() {
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) {
        std::string mapped;
        // GPT-2 vocabularies hold the printable form of a byte, such as U+0120 for a space, not
        // the raw byte.
        decoding::gpt2_bytes_to_unicode(std::string(1, static_cast<char>(b)), mapped);
        tokens.push_back(mapped);
    }
    // The order here fixes the ids, so a new entry belongs at the end, with its constant.
    for (const char* special : {"<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>", "hi"}) tokens.emplace_back(special);
    return tokens;
}

inline ggml_runtime::GgufMetadata pack_metadata() {
    ggml_runtime::GgufMetadata m;
    auto set = [&](const std::string& key, ggml_runtime::GgufMetadataValue v) { m.values[key] = std::move(v); };
    const std::vector<std::string> tokens = byte_vocabulary();
    set("general.architecture", {std::string("moss-transcribe-diarize-whisper-qwen3")});
    set("tokenizer.ggml.model", {std::string("gpt2")});
    set("tokenizer.ggml.tokens", {tokens});
    set("tokenizer.ggml.merges", {std::vector<std::string>{"h i"}});
    // The sizes fit together: 4 merged frames of width 32 give the adaptor input 128, and 4 heads
    // of 8 give the decoder width 32.
    const std::pair<const char*, std::uint32_t> sizes[] = {
        {"moss_td.encoder.n_layers", 1},   {"moss_td.encoder.d_model", 32},     {"moss_td.encoder.n_heads", 2},
        {"moss_td.encoder.ffn_dim", 128},  {"moss_td.encoder.n_mels", 80},      {"moss_td.encoder.max_source_positions", 1500},
        {"moss_td.adaptor.merge_size", 4}, {"moss_td.adaptor.input_dim", 128},  {"moss_td.llm.n_layers", 2},
        {"moss_td.llm.d_model", 32},       {"moss_td.llm.ffn_dim", 64},         {"moss_td.llm.n_heads", 4},
        {"moss_td.llm.n_kv_heads", 2},     {"moss_td.llm.head_dim", 8},         {"moss_td.llm.max_positions", 4096},
        {"moss_td.llm.audio_start_token_id", kAudioStart}, {"moss_td.llm.audio_end_token_id", kAudioEnd},
        {"moss_td.llm.audio_pad_token_id", kAudioPad}};
    for (const auto& [key, value] : sizes) set(key, {value});
    set("moss_td.llm.vocab_size", {static_cast<std::uint32_t>(tokens.size())});
    return m;
}

}  // namespace vestral::models::moss_td::test
