/*
 * Decodes feature rows one fixed-size window at a time, running the encoder and then the greedy
 * search on each. One state object carries the row cursor, the encoder's streaming state and the
 * emissions from call to call, so it is initialised once per stream and then passed to every chunk
 * in order. The cursor, counters and encoder state move on only after both stages succeed.
 */
#include "models/xasr_zipformer/runtime/chunk_driver.h"

#include <fmt/format.h>

#include <algorithm>

#include "models/xasr_zipformer/encoder/profile.h"

namespace vestral::models::xasr_zipformer {

// The starting context is all blanks, taken from the host decoding weights when present and
// otherwise from the device head, so a runtime needs at least one of them.
XasrDecodeState init_xasr_decode_state(const XasrZipformerPreparedRuntime& runtime) {
    XasrDecodeState state;
    state.emissions.context = runtime.decoding ? blank_xasr_decoder_context(*runtime.decoding)
                                               : XasrDecoderContext{std::vector<std::uint32_t>(runtime.head->context_size, runtime.head->blank_id)};
    return state;
}

// An empty optional means no chunk can run now: the rows are used up, or a non-final call lacks a
// full window. A number is the chunk's emitted token count, and zero still means progress.
std::expected<std::optional<std::uint64_t>, std::string> decode_xasr_chunk(XasrDecodeState& state, XasrZipformerPreparedRuntime& runtime,
                                                                           const XasrFeatures& features, bool final,
                                                                           const std::function<bool()>& canceled) {
    const std::uint64_t chunk = runtime.metadata.decode_chunk_len, window_rows = chunk + kXasrChunkLookahead;
    if (state.cursor >= features.rows) return std::nullopt;
    const std::uint64_t remaining = features.rows - state.cursor;
    // Rows a previous chunk read as its look-ahead alone start no new chunk.
    if (remaining <= kXasrChunkLookahead && !state.first_chunk) return std::nullopt;
    // Say the chunk is 32 rows and the look-ahead 8, with 100 rows in a final call. Windows start
    // at 0, 32 and 64; the last has 36 real rows and 4 padded, and the 4 rows left at 96 start no
    // chunk.
    std::uint64_t real = window_rows;
    if (final) real = std::min(window_rows, remaining);
    else if (state.cursor + window_rows > features.rows) return std::nullopt;
    if (features.columns == 0) return std::unexpected(std::string("xasr feature dimension must be non-zero"));
    if (features.values.size() != features.rows * features.columns) {
        return std::unexpected(fmt::format("xasr feature data has {} values, expected {}", features.values.size(), features.rows * features.columns));
    }
    std::vector<float> window(window_rows * features.columns);
    const std::uint64_t end = state.cursor + real;
    for (std::uint64_t i = 0; i < window_rows; ++i) {
        // Past the real rows the last one is repeated, so the encoder gets a full window. `real`
        // is at least 1 here, which keeps end - 1 valid.
        const std::uint64_t source = i < real ? state.cursor + i : end - 1;
        std::copy_n(features.values.begin() + source * features.columns, features.columns, window.begin() + i * features.columns);
    }
    const XasrProfileStart encoder_start = xasr_profile_start();
    auto encoded = run_xasr_encoder_chunk(*runtime.encoder, window, window_rows, state.encoder ? &*state.encoder : nullptr);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    if (encoder_start) {
        xasr_profile_stage("encoder_chunk", encoder_start,
                           fmt::format("chunk={} cursor={} real_frames={} padded_frames={} output_frames={}", state.chunk_index, state.cursor, real,
                                       window_rows, encoded->frames));
    }
    const std::uint64_t offset = state.encoder_frames;
    const XasrProfileStart greedy_start = xasr_profile_start();
    const XasrGreedyChunk frames{encoded->output, encoded->frames, encoded->width, offset};
    auto emitted = runtime.head ? decode_xasr_greedy_device(frames, *runtime.head, kXasrMaxSymbolsPerFrame, state.emissions, canceled)
                                : decode_xasr_greedy_host(frames, *runtime.decoding, kXasrMaxSymbolsPerFrame, state.emissions, canceled);
    if (!emitted) return std::unexpected(std::move(emitted.error()));
    if (greedy_start) xasr_profile_stage("greedy", greedy_start, fmt::format("chunk={} frames={} tokens={}", state.chunk_index, encoded->frames, *emitted));
    state.encoder_frames += encoded->frames;
    state.encoder = std::move(encoded->state);
    // Advances by the chunk without its look-ahead, so the next window reads those rows again; the
    // minimum stops a short final chunk from passing the end.
    state.cursor += std::min(chunk, remaining);
    state.first_chunk = false;
    ++state.chunk_index;
    return *emitted;
}

}  // namespace vestral::models::xasr_zipformer
