#pragma once
// Zipformer token ids to transcript text: word-boundary marks become blanks where a blank belongs
// (none between CJK characters, before a closing mark or after an opening one), control pieces
// are dropped; the emissions' frames become word timings.
#include <cstdint>
#include <optional>
#include <string>
#include <expected>
#include <span>
#include <vector>

#include "config/transcript.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::xasr_zipformer {

struct XasrTokenTable {
    std::vector<std::string> pieces;  // never empty
    uint32_t blank_id = 0;            // below the piece count
};

struct XasrTokenTextState {
    std::string text;
    uint64_t pending_blanks = 0;
    bool word_started = false;  // the next character starts a word, marked or not
    std::optional<char32_t> previous;
};

// The error text on an id outside the table; the state is then unchanged.
std::optional<std::string> append_xasr_token_text(XasrTokenTextState& state, const XasrTokenTable& table,
                                                  uint32_t token_id);
// The next character starts a word: a blank goes before it where one belongs, as after a
// word-boundary mark; the marks already pending, or its piece's own, count as that blank.
void start_xasr_word(XasrTokenTextState& state);

// The pack's tokenizer.ggml.tokens with the blank id of its geometry.
std::expected<XasrTokenTable, std::string> load_xasr_token_table(const ggml_runtime::GgufMetadata& metadata, uint32_t blank_id);
std::expected<uint64_t, std::string> quote_xasr_token_table(const XasrTokenTable& table);
// The text of a whole utterance's ids, trimmed.
std::expected<std::string, std::string> xasr_tokens_to_text(const XasrTokenTable& table, std::span<const uint32_t> ids);

// Each token spans its encoder frame's share of the duration; the pieces become words.
std::expected<std::vector<config::WordTimestamp>, std::string> xasr_token_timings(const XasrTokenTable& table, std::span<const uint32_t> ids,
                                                                                 std::span<const uint64_t> frames, std::span<const float> probabilities,
                                                                                 uint64_t total_frames, float duration);

struct XasrTranscript {
    std::string text;
    std::vector<config::WordTimestamp> words;
};
// The words (when asked for) span the audio and its 0.8 s of appended silence, clamped to the audio.
std::expected<XasrTranscript, std::string> assemble_xasr_transcript(const XasrTokenTable& table, std::span<const uint32_t> ids,
                                                                   std::span<const uint64_t> frames, std::span<const float> probabilities,
                                                                   uint64_t total_frames, std::string text, bool timestamps, float duration);

}  // namespace vestral::models::xasr_zipformer
