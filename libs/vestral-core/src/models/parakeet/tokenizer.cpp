/*
 * Turns a pack's token list into a two-way vocabulary and uses it to produce text and word times.
 * The build step copies the list, so ids are positions in it, and derives the reverse map; the
 * other functions read the result without changing it. Text and timing both check ids against the
 * list and fail as a whole on a bad one, leaving the joining of pieces to the shared decoders.
 */
#include "models/parakeet/tokenizer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "decoding/spm_decode.h"
#include "decoding/timed_words.h"

namespace vestral::models::parakeet {

namespace {

std::expected<std::uint64_t, std::string> add(std::uint64_t total, std::uint64_t more, const char* label) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(total, more, &out)) return std::unexpected(fmt::format("{} retained system-memory byte sum overflowed", label));
    return out;
}

std::string out_of_range(std::uint32_t id, std::size_t vocab) { return fmt::format("token id {} out of range (vocab {})", id, vocab); }

}  // namespace

std::expected<ParakeetTokenizer, std::string> build_parakeet_tokenizer(ParakeetVariant variant, const ggml_runtime::GgufMetadata& metadata) {
    const char* family = fastconformer::variant_word(variant);
    const auto* strings = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, "tokenizer.ggml.tokens");
    if (strings == nullptr) return std::unexpected(fmt::format("{} pack missing tokenizer.ggml.tokens", family));
    ParakeetTokenizer out;
    out.tokens = *strings;
    if (out.tokens.empty()) return std::unexpected(fmt::format("{} tokenizer vocab is empty", family));
    for (std::size_t n = 0; n < out.tokens.size(); ++n) {
        // Must precede the cast below, which would otherwise wrap a large index onto a small id.
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(fmt::format("{} token index exceeds u32", family));
        // Indexes ascend and try_emplace leaves an existing key alone, so {"a", "b", "a"} maps a
        // to 0 and b to 1, while tokens still holds all three.
        out.token_ids.try_emplace(out.tokens[n], static_cast<std::uint32_t>(n));
    }
    return out;
}

std::expected<std::uint64_t, std::string> measure_parakeet_tokenizer_bytes(ParakeetVariant variant, const ParakeetTokenizer& t) {
    const std::string family = fastconformer::variant_word(variant);
    std::uint64_t total = 0;
    // Capacity is charged, not size: with 32-byte string objects, a table of three tokens with
    // room for four counts 128 bytes. The text capacities are added on top.
    if (__builtin_mul_overflow(std::uint64_t{t.tokens.capacity()}, std::uint64_t{sizeof(std::string)}, &total)) {
        return std::unexpected(fmt::format("{} tokenizer token table Vec capacity byte count overflowed", family));
    }
    const std::string text_label = family + " tokenizer token text";
    for (const std::string& token : t.tokens) {
        auto sum = add(total, token.capacity(), text_label.c_str());
        if (!sum) return sum;
        total = *sum;
    }
    std::uint64_t entries = 0;
    // The map is charged per entry, as key and id without the tree's node links. Repeated texts
    // share one entry, so this count can be lower than the token count.
    if (__builtin_mul_overflow(std::uint64_t{t.token_ids.size()}, std::uint64_t{sizeof(std::pair<std::string, std::uint32_t>)}, &entries)) {
        return std::unexpected(fmt::format("{} tokenizer map bytes overflowed", family));
    }
    const std::string entries_label = family + " tokenizer map entries", key_label = family + " tokenizer map key";
    auto sum = add(total, entries, entries_label.c_str());
    if (!sum) return sum;
    total = *sum;
    for (const auto& [key, id] : t.token_ids) {
        sum = add(total, key.capacity(), key_label.c_str());
        if (!sum) return sum;
        total = *sum;
    }
    return total;
}

std::expected<std::string, std::string> parakeet_token_text(const ParakeetTokenizer& t, std::span<const std::uint32_t> ids) {
    std::vector<std::string_view> pieces;
    pieces.reserve(ids.size());
    for (std::uint32_t id : ids) {
        if (id >= t.tokens.size()) return std::unexpected(out_of_range(id, t.tokens.size()));
        // The views point into t.tokens, which must stay unchanged until the decode below returns.
        pieces.push_back(t.tokens[id]);
    }
    decoding::SpmDecodeOptions options;
    options.no_byte_fallback = true;
    options.keep_control_pieces = true;
    options.leading_space = static_cast<std::uint8_t>(decoding::SpmLeadingSpace::Trim);
    return decoding::spm_decode_pieces(pieces, options);
}

std::expected<std::vector<config::WordTimestamp>, std::string> parakeet_timed_words(const ParakeetTokenizer& t,
                                                                                    std::span<const ParakeetTdtToken> tokens,
                                                                                    float duration, std::uint64_t frames) {
    // An empty result, not an error, when there is nothing to time; zero frames would also divide
    // by zero below. This comes before the id check, so a bad id goes unreported in these cases.
    if (!std::isfinite(duration) || tokens.empty() || frames == 0) return std::vector<config::WordTimestamp>{};
    duration = std::max(duration, 0.0f);
    const float f = static_cast<float>(frames);
    std::vector<decoding::TimedSentencePiece> pieces;
    pieces.reserve(tokens.size());
    for (const ParakeetTdtToken& token : tokens) {
        if (token.token_id >= t.tokens.size()) return std::unexpected(out_of_range(token.token_id, t.tokens.size()));
        // Clamping the frame keeps times within the duration: with 100 frames over 8 seconds,
        // frame 25 gives 2.0 and frame 130 gives 8.0.
        const float start = static_cast<float>(std::min(token.start_frame, frames)) * duration / f;
        float end = static_cast<float>(std::min(token.end_frame, frames)) * duration / f;
        // An end before its start is raised to it, giving a piece of zero length: frames 30 to 20
        // of 100 over 10 seconds become 3.0 to 3.0.
        end = std::isnan(end) ? start : std::max(start, end);
        pieces.push_back({token.confidence, t.tokens[token.token_id], start, end});
    }
    return decoding::assemble_timed_words(pieces);
}

}  // namespace vestral::models::parakeet
