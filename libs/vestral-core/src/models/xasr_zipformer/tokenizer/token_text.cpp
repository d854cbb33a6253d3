/*
 * Turns token ids into text and word timings through one shared table of pieces. Text grows a
 * character at a time: blanks are only counted when met and are written once the next character
 * shows whether they belong, so the state must be carried from token to token in order. Timings
 * take the same ids with their frames, drop the blank id and control pieces likewise, and leave
 * the grouping into words to assemble_timed_words.
 */
#include "models/xasr_zipformer/tokenizer/token_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/first_failure.h"
#include "common/text.h"
#include "common/utf8_encode.h"
#include "decoding/timed_words.h"
#include "host_memory/host_state_quote.h"

namespace vestral::models::xasr_zipformer {

namespace {

bool is_control(std::string_view piece) { return !piece.empty() && piece.front() == '<' && piece.back() == '>'; }

bool is_cjk(char32_t c) {
    // Both ends are inclusive and the gaps matter: fullwidth digits (FF10 to FF19) and letters
    // fall between the ranges, and kana and Hangul syllables lie outside them, so this test drops
    // no blank beside those.
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x2E80, 0x2EFF}, {0x3000, 0x303F}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF},   {0xFE10, 0xFE1F},
        {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0x20000, 0x2EBEF}};
    return std::any_of(std::begin(ranges), std::end(ranges), [&](auto r) { return c >= r.first && c <= r.second; });
}

// Decodes one scalar value of well-formed UTF-8 at i and advances i.
char32_t next_char(const std::string& s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    // The lead byte gives the length and its own payload bits, each later byte six more: E2 96 81
    // starts with 2, becomes 0x96, then 0x2581, the word-boundary mark that append_xasr_token_text
    // looks for.
    size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // The second bound stops at the end of the string if a sequence is cut short; i may then pass
    // the size, which ends the caller's loop.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    i += len;
    return c;
}

// p is the character already written and c the one to come, so the order of the arguments matters:
// "a (" keeps its blank while "( a" loses it.
bool xasr_no_space_between(char32_t p, char32_t c) {
    if (is_cjk(p) && is_cjk(c)) return true;
    static constexpr char32_t closing[] = {U'!', U')', U',', U'.', U':', U';', U'?', U']', U'}', U'\u00BB', U'\u2026'};
    if (std::find(std::begin(closing), std::end(closing), c) != std::end(closing)) return true;
    static constexpr char32_t opening[] = {U'(', U'[', U'{', U'\u00AB'};
    return std::find(std::begin(opening), std::end(opening), p) != std::end(opening);
}

}  // namespace

std::optional<std::string> append_xasr_token_text(XasrTokenTextState& state, const XasrTokenTable& table,
                                                  uint32_t token_id) {
    if (token_id == table.blank_id) return std::nullopt;
    if (token_id >= table.pieces.size()) {
        return fmt::format("xasr-zipformer token id {} out of range (vocab {})", token_id, table.pieces.size());
    }
    const std::string& piece = table.pieces[token_id];
    if (piece.empty()) return std::nullopt;
    if (is_control(piece)) return std::nullopt;
    for (size_t i = 0; i < piece.size();) {
        char32_t c = next_char(piece, i);
        if (c == U' ' || c == U'\u2581') {
            ++state.pending_blanks;
            continue;
        }
        // A word start asks for one blank but does not add to the marks already counted: one mark
        // with a word start gives 1, two marks give 2, a word start alone gives 1.
        const uint64_t blanks = std::max<uint64_t>(state.pending_blanks, state.word_started ? 1 : 0);
        // With no previous character the blanks are dropped, so the text does not open with one;
        // trailing blanks stay in the counter, unwritten until a character follows.
        if (blanks > 0 && state.previous && !xasr_no_space_between(*state.previous, c)) state.text.append(blanks, ' ');
        // Cleared even when the blanks were not written, or they would turn up before a later
        // character.
        state.pending_blanks = 0;
        state.word_started = false;
        append_utf8(state.text, c);
        state.previous = c;
    }
    return std::nullopt;
}

void start_xasr_word(XasrTokenTextState& state) { state.word_started = true; }

std::expected<XasrTokenTable, std::string> load_xasr_token_table(const ggml_runtime::GgufMetadata& metadata, uint32_t blank_id) {
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, "tokenizer.ggml.tokens");
    FirstFailure<std::string> run;
    run.refuse_if(!tokens, [] { return std::string("xasr-zipformer pack missing tokenizer.ggml.tokens"); });
    // The condition is evaluated before refuse_if is entered, so the run test in front is what
    // keeps a missing token list from being dereferenced.
    run.refuse_if(run && tokens->empty(), [] { return std::string("xasr-zipformer tokenizer vocab is empty"); });
    run.refuse_if(run && blank_id >= tokens->size(), [&] { return fmt::format("xasr-zipformer blank id {} out of range for vocab {}", blank_id, tokens->size()); });
    return std::move(run).result([&] { return XasrTokenTable{*tokens, blank_id}; });
}

std::expected<uint64_t, std::string> quote_xasr_token_table(const XasrTokenTable& table) {
    uint64_t sum = 0;
    FirstFailure<std::string> run;
    run.then([&] { return host_memory::add_retained_vec_bytes(sum, table.pieces, "xasr tokenizer token descriptors"); });
    for (const std::string& piece : table.pieces) run.then([&] { return host_memory::add_retained_capacity_bytes(sum, piece.capacity(), 1, "xasr tokenizer token text"); });
    return std::move(run).result([&] { return sum; });
}

// The stream's assembly already keeps no space at either end; the trim takes other white space.
std::expected<std::string, std::string> xasr_tokens_to_text(const XasrTokenTable& table, std::span<const uint32_t> ids) {
    XasrTokenTextState state;
    for (uint32_t id : ids) {
        if (auto failed = append_xasr_token_text(state, table, id)) return std::unexpected(std::move(*failed));
    }
    return trim_ascii(state.text);
}

std::expected<std::vector<config::WordTimestamp>, std::string> xasr_token_timings(const XasrTokenTable& table, std::span<const uint32_t> ids,
                                                                                 std::span<const uint64_t> frames, std::span<const float> probabilities,
                                                                                 uint64_t total, float duration) {
    FirstFailure<std::string> run;
    // Both lengths are settled before the loop indexes frames and probabilities by token; empty
    // probabilities are allowed and leave each piece without one.
    run.refuse_if(frames.size() != ids.size(),
                  [&] { return fmt::format("xasr-zipformer emission alignment mismatch: {} tokens vs {} frames", ids.size(), frames.size()); });
    run.refuse_if(!probabilities.empty() && probabilities.size() != ids.size(), [&] {
        return fmt::format("xasr-zipformer emission probability mismatch: {} tokens vs {} probabilities", ids.size(), probabilities.size());
    });
    if (!run) return std::move(run).failure();
    if (!std::isfinite(duration) || total == 0 || ids.empty()) return std::vector<config::WordTimestamp>{};
    const float d = std::max(duration, 0.0f), t = static_cast<float>(total);
    std::vector<decoding::TimedSentencePiece> pieces;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == table.blank_id) continue;
        if (ids[i] >= table.pieces.size()) return std::unexpected(fmt::format("xasr-zipformer token id {} out of range (vocab {})", ids[i], table.pieces.size()));
        const std::string& piece = table.pieces[ids[i]];
        if (is_control(piece)) continue;
        // Frame 10 of 50 over 2 s spans 0.40 to 0.44 s; a frame at or past the total is held at
        // it, so both ends equal the duration.
        const float start = static_cast<float>(std::min(frames[i], total)) * d / t;
        float end = static_cast<float>(std::min(frames[i] + 1, total)) * d / t;
        // A frame of the largest 64-bit value wraps to 0 when 1 is added, which would put the end
        // before the start.
        if (!(end >= start)) end = start;
        pieces.push_back({probabilities.empty() ? std::nullopt : std::optional<float>(probabilities[i]), piece, start, end});
    }
    return decoding::assemble_timed_words(pieces);
}

std::expected<XasrTranscript, std::string> assemble_xasr_transcript(const XasrTokenTable& table, std::span<const uint32_t> ids,
                                                                   std::span<const uint64_t> frames, std::span<const float> probabilities,
                                                                   uint64_t total_frames, std::string text, bool timestamps, float duration) {
    if (!timestamps) return XasrTranscript{std::move(text), {}};
    // The frames cover the silence too, so the time scale must as well: 4 s of audio in 120 frames
    // gives 4.8 / 120 = 0.04 s a frame, and a token at frame 110 starts at 4.4 s, which the loop
    // below clamps to 4 s.
    auto words = xasr_token_timings(table, ids, frames, probabilities, total_frames, duration > 0 ? duration + 0.8f : duration);
    if (!words) return std::unexpected(std::move(words.error()));
    for (config::WordTimestamp& w : *words) {
        if (!(w.start <= duration)) w.start = duration;
        if (!(w.end <= duration)) w.end = duration;
    }
    return XasrTranscript{std::move(text), std::move(*words)};
}

}  // namespace vestral::models::xasr_zipformer
