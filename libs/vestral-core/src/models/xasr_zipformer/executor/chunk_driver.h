#pragma once
// One chunk of a feature matrix at a time: the window of decode_chunk_len + 13 rows (the last real
// row repeated past the end), the streaming encoder on it, then the greedy search on its frames.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/xasr_zipformer/decoder/greedy_search.h"
#include "models/xasr_zipformer/executor/prepared_runtime.h"

namespace vestral::models::xasr_zipformer {

struct XasrDecodeState {
    std::optional<XasrEncoderStreamState> encoder;  // none before the first chunk and after chunks let go
    XasrEmissions emissions;
    std::uint64_t cursor = 0;          // feature rows consumed
    std::uint64_t encoder_frames = 0;  // encoder frames produced, and those of chunks let go before them
    // Chunks let go undecoded since the last decoded one: the next decoded chunk counts their
    // frames, as many each as it gives, before its own.
    std::uint64_t skipped_chunks = 0;
    // Of the held tokens, ascending, those that start a word whatever their piece: the first after
    // chunks let go, as a gap in the audio ends the word before it; the last may be the count of
    // held tokens, for the next token to come.
    std::vector<std::size_t> word_starts;
    std::uint64_t chunk_index = 0;
    bool first_chunk = true;
};

XasrDecodeState init_xasr_decode_state(const XasrZipformerPreparedRuntime& runtime);

// `chunks` chunks from the cursor on go undecoded. The audio after them does not follow what the
// encoder's caches and the search's context hold, so both start afresh, as at a stream's start;
// the tokens so far stay, the first token after them starts a word, and the frames of those after
// count the chunks let go.
void let_go_xasr_chunks(XasrDecodeState& state, const XasrZipformerPreparedRuntime& runtime, std::uint64_t chunks);

// The first `count` held tokens go, as delivered; the word starts after them move with them.
void forget_xasr_tokens(XasrDecodeState& state, std::size_t count);

struct XasrFeatures {
    std::span<const float> values;  // rows × columns
    std::uint64_t rows = 0, columns = 0;
};

// The tokens the chunk emitted, or none when no chunk is due. `final`: no rows will follow.
// `chunks` > 1: that many chunks through the encoder at once when they are all due, else one. A
// failure inside such a batch leaves the state as before it, the batch's chunks waiting again.
std::expected<std::optional<std::uint64_t>, std::string> decode_xasr_chunk(XasrDecodeState& state, XasrZipformerPreparedRuntime& runtime,
                                                                           const XasrFeatures& features, bool final,
                                                                           const std::function<bool()>& canceled, std::uint64_t chunks = 1);

// Every chunk due, `chunks` at a time as decode_xasr_chunk takes them: the tokens they emitted. One
// profile line covers their greedy searches together.
std::expected<std::uint64_t, std::string> decode_xasr_chunks(XasrDecodeState& state, XasrZipformerPreparedRuntime& runtime, const XasrFeatures& features,
                                                             bool final, const std::function<bool()>& canceled, std::uint64_t chunks = 1);

}  // namespace vestral::models::xasr_zipformer
