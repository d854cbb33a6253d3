/*
 * Moves a stream's decode state over a feature matrix: pick the windows that are due, run them
 * through the encoder as one batch, search each chunk's frames greedily, then commit. decode_chunk
 * does this once; the two public decode calls wrap it, one for a single step and one looping until
 * nothing is due. XasrDecodeState carries everything between calls, so the same state must come
 * back with the same runtime and a matrix whose rows still line up with its cursor. Letting chunks
 * go and forgetting tokens edit that state between decodes.
 */
#include "models/xasr_zipformer/executor/chunk_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "models/xasr_zipformer/encoder/profile.h"

namespace vestral::models::xasr_zipformer {

namespace {

// The runtime must hold host decoding data or a device head: without the first, the head is
// dereferenced unchecked for its context size and blank id.
XasrDecoderContext blank_context(const XasrZipformerPreparedRuntime& runtime) {
    return runtime.decoding ? blank_xasr_decoder_context(*runtime.decoding)
                            : XasrDecoderContext{std::vector<std::uint32_t>(runtime.head->context_size, runtime.head->blank_id)};
}

// The rows a chunk at `cursor` reads before the last real row repeats, or none when no chunk is due.
std::optional<std::uint64_t> real_rows(std::uint64_t cursor, bool first, std::uint64_t rows, std::uint64_t window_rows, bool final) {
    // Chunks let go can put the cursor past the rows, and the unsigned subtraction below would
    // then wrap to a huge remainder.
    if (cursor >= rows) return std::nullopt;
    const std::uint64_t remaining = rows - cursor;
    // Rows a previous chunk read as its look-ahead alone start no new chunk.
    if (remaining <= kXasrChunkLookahead && !first) return std::nullopt;
    // With a chunk of 32 and a look-ahead of 13, 100 rows give full windows of 45 at cursors 0 and
    // 32. At 64 only 36 rows remain: not due while more may follow, but 36 real rows once final.
    // At 96 the 4 left were already read as look-ahead, so nothing is due.
    if (final) return std::min(window_rows, remaining);
    if (cursor + window_rows > rows) return std::nullopt;
    return window_rows;
}

// The chunks due, as decode_xasr_chunk; their greedy searches' time is added to `greedy` while
// profiling is on.
std::expected<std::optional<std::uint64_t>, std::string> decode_chunk(XasrDecodeState& state, XasrZipformerPreparedRuntime& runtime,
                                                                      const XasrFeatures& features, bool final, const std::function<bool()>& canceled,
                                                                      std::uint64_t chunks, std::chrono::steady_clock::duration& greedy) {
    const std::uint64_t chunk = runtime.metadata.decode_chunk_len, window_rows = chunk + kXasrChunkLookahead;
    // The windows due from the cursor on: `chunks` of them, else the first alone.
    std::vector<std::uint64_t> cursors, reals;
    // Walks a local cursor, as the state must not move before the batch succeeds. Only the batch's
    // first window can be the stream's first chunk, which is exempt from the look-ahead rule.
    for (std::uint64_t cursor = state.cursor; cursors.size() < std::max<std::uint64_t>(chunks, 1);) {
        const auto real = real_rows(cursor, state.first_chunk && cursors.empty(), features.rows, window_rows, final);
        if (!real) break;
        cursors.push_back(cursor);
        reals.push_back(*real);
        cursor += std::min(chunk, features.rows - cursor);
    }
    if (cursors.empty()) return std::nullopt;
    // A partly filled batch shrinks to one chunk, so the encoder sees either the full batch size
    // or 1: with 4 asked for and 3 due, one is decoded and the other two wait.
    if (cursors.size() < chunks) cursors.resize(1), reals.resize(1);
    if (features.columns == 0) return std::unexpected(std::string("xasr feature dimension must be non-zero"));
    // A product that wrapped could match a short matrix, whose rows would then be read past its end.
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(features.rows, features.columns, &values)) return std::unexpected(std::string("xasr feature shape overflows"));
    if (features.values.size() != values) return std::unexpected(fmt::format("xasr feature data has {} values, expected {}", features.values.size(), values));
    // The encoder reads windows of the pack's feature width only.
    if (features.columns != runtime.metadata.feature_dim) {
        return std::unexpected(fmt::format("xasr encoder graph shape error: feature_dim {} does not match metadata {}", features.columns,
                                           runtime.metadata.feature_dim));
    }
    const std::uint64_t count = cursors.size();
    std::vector<float> window(count * window_rows * features.columns);
    for (std::uint64_t j = 0; j < count; ++j) {
        const std::uint64_t end = cursors[j] + reals[j];
        for (std::uint64_t i = 0; i < window_rows; ++i) {
            // Past the real rows the last one repeats: cursor 64 with 36 real rows ends at 100, so
            // rows 36 to 44 of the window all copy row 99. A due window has at least one real row,
            // so end - 1 never falls before its cursor.
            const std::uint64_t source = i < reals[j] ? cursors[j] + i : end - 1;
            std::copy_n(features.values.begin() + source * features.columns, features.columns,
                        window.begin() + (j * window_rows + i) * features.columns);
        }
    }
    const XasrProfileStart encoder_start = xasr_profile_start();
    // Points into the state, so state.encoder must stay untouched until the batch has succeeded or
    // been undone. Null means there are no caches to continue from.
    const XasrEncoderStreamState* previous = state.encoder ? &*state.encoder : nullptr;
    auto encoded = run_xasr_encoder_chunk(*runtime.encoder, window, window_rows, previous, false, count);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    if (encoder_start) {
        xasr_profile_stage("encoder_chunk", encoder_start,
                           fmt::format("chunk={} chunks={} cursor={} real_frames={} padded_frames={} output_frames={}", state.chunk_index, count,
                                       state.cursor, reals.back(), window_rows, encoded->frames));
    }
    const std::uint64_t frames = encoded->frames / count;
    // The encoder's caches come back for the whole batch only, so the rest of the state moves on
    // with them once every chunk is searched: a failure part way leaves the batch all waiting, the
    // device's caches included.
    XasrEmissions& e = state.emissions;
    const XasrEmissionsMark start = mark_xasr_emissions(e);
    // The chunks let go had produced as many frames each, so the tokens' frames count their audio.
    std::uint64_t offset = state.encoder_frames + state.skipped_chunks * frames;
    for (std::uint64_t j = 0; j < count; ++j, offset += frames) {
        const XasrProfileStart greedy_start = xasr_profile_start();
        // The batch's output lies chunk after chunk, so chunk j's frames start at j * frames *
        // width.
        const XasrGreedyChunk part{std::span<const float>(encoded->output).subspan(j * frames * encoded->width, frames * encoded->width), frames,
                                   encoded->width, offset};
        auto emitted = runtime.head ? decode_xasr_greedy_device(part, *runtime.head, kXasrMaxSymbolsPerFrame, e, canceled)
                                    : decode_xasr_greedy_host(part, *runtime.decoding, kXasrMaxSymbolsPerFrame, e, canceled);
        // Drops the tokens of the batch's earlier chunks too, and takes the encoder back to the
        // previous state. Cursor and counters have not moved yet, so a retry reads the same
        // windows.
        if (!emitted) {
            rewind_xasr_emissions(e, start);
            undo_xasr_encoder_chunk(*runtime.encoder, previous);
            return std::unexpected(std::move(emitted.error()));
        }
        if (greedy_start) greedy += std::chrono::steady_clock::now() - *greedy_start;
    }
    // The offset already includes the frames of the chunks let go, so their count is cleared with
    // it; otherwise the next batch would add them again.
    state.encoder_frames = offset;
    state.skipped_chunks = 0;
    // Stops at the last row when the final chunk is short: from 64 of 90 rows, a chunk of 32 moves
    // the cursor by 26.
    for (std::uint64_t j = 0; j < count; ++j) state.cursor += std::min(chunk, features.rows - state.cursor);
    state.first_chunk = false;
    state.chunk_index += count;
    // From here on `previous` no longer describes the old state, so this has to follow the last
    // use of it.
    state.encoder = std::move(encoded->state);
    return e.tokens.size() - start.tokens;
}

}  // namespace

XasrDecodeState init_xasr_decode_state(const XasrZipformerPreparedRuntime& runtime) {
    XasrDecodeState state;
    state.emissions.context = blank_context(runtime);
    return state;
}

// Leaves encoder_frames alone, since the frames per chunk are known only once the next chunk has
// been encoded; skipped_chunks holds the debt until then.
void let_go_xasr_chunks(XasrDecodeState& state, const XasrZipformerPreparedRuntime& runtime, std::uint64_t chunks) {
    state.encoder.reset();
    state.emissions.context = blank_context(runtime);
    state.cursor += chunks * runtime.metadata.decode_chunk_len;
    state.skipped_chunks += chunks;
    const std::size_t next = state.emissions.tokens.size();
    // Two calls with no token between them would record the same index twice; the check keeps the
    // list strictly ascending.
    if (state.word_starts.empty() || state.word_starts.back() != next) state.word_starts.push_back(next);
}

// Tokens, frames and probabilities are parallel arrays and must lose the same prefix. The search
// context and the frame counter stay, so decoding goes on as if nothing had been removed.
void forget_xasr_tokens(XasrDecodeState& state, std::size_t count) {
    XasrEmissions& e = state.emissions;
    count = std::min(count, e.tokens.size());
    const auto n = static_cast<std::ptrdiff_t>(count);
    e.tokens.erase(e.tokens.begin(), e.tokens.begin() + n);
    e.frames.erase(e.frames.begin(), e.frames.begin() + n);
    e.probabilities.erase(e.probabilities.begin(), e.probabilities.begin() + n);
    // Forgetting 3 tokens turns starts {2, 5} into {2}: the first goes with its token, the second
    // shifts. A start equal to the count survives as 0.
    std::erase_if(state.word_starts, [&](std::size_t start) { return start < count; });
    for (std::size_t& start : state.word_starts) start -= count;
}

// The search time is collected but not reported here; only the looping call writes the greedy
// profile line.
std::expected<std::optional<std::uint64_t>, std::string> decode_xasr_chunk(XasrDecodeState& state, XasrZipformerPreparedRuntime& runtime,
                                                                           const XasrFeatures& features, bool final,
                                                                           const std::function<bool()>& canceled, std::uint64_t chunks) {
    std::chrono::steady_clock::duration greedy{};
    return decode_chunk(state, runtime, features, final, canceled, chunks, greedy);
}

// On failure the count is lost, but batches decoded earlier in the loop stay committed in the
// state with their tokens.
std::expected<std::uint64_t, std::string> decode_xasr_chunks(XasrDecodeState& state, XasrZipformerPreparedRuntime& runtime, const XasrFeatures& features,
                                                             bool final, const std::function<bool()>& canceled, std::uint64_t chunks) {
    const std::uint64_t first = state.chunk_index;
    std::uint64_t tokens = 0;
    std::chrono::steady_clock::duration greedy{};
    for (;;) {
        auto decoded = decode_chunk(state, runtime, features, final, canceled, chunks, greedy);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        // Only an empty optional ends the loop. A chunk that emitted zero tokens, as silence may,
        // still counts as decoded and the next one is tried.
        if (!*decoded) break;
        tokens += **decoded;
    }
    if (state.chunk_index > first && xasr_profile_enabled()) {
        xasr_profile_stage("greedy", greedy, fmt::format("chunks={} new_tokens={}", state.chunk_index - first, tokens));
    }
    return tokens;
}

}  // namespace vestral::models::xasr_zipformer
