/*
 * Quantises hidden rows by greedy search: each codebook picks the nearest row for every frame, and
 * that row is subtracted before the next codebook looks. The loaded tables feed the encoder, whose
 * codes can then be cut to fewer frames. Codebook order is part of the result, because each pass
 * depends on the remainder of the one before.
 */
#include "models/mimo_asr/encoder/rvq.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/dot_product.h"
#include "models/mimo_asr/import/tensor_contract.h"
#include "tensor/host_linear.h"

namespace vestral::models::mimo_asr {

namespace {

// ‖c‖² of every row of a codebook of `d`-wide rows.
std::vector<float> row_norms(const std::vector<float>& rows, std::uint64_t count, std::uint64_t d) {
    std::vector<float> norms(count);
    for (std::uint64_t j = 0; j < count; ++j) {
        const std::span<const float> row(rows.data() + j * d, d);
        norms[j] = dot_f32(row, row);
    }
    return norms;
}

}  // namespace

std::string MimoRvqError::to_string() const {
    switch (kind) {
        case Kind::HiddenRowsShape: return fmt::format("mimo-asr RVQ encoder hidden rows shape is invalid: frame_count={} d_model={} values_len={}", a, b, c);
        case Kind::CodeLayout: return fmt::format("mimo-asr RVQ code tensor layout is invalid: frame_count={} channels={} values_len={}", a, b, c);
        // Leaves the switch for the shared return below, so every path returns a string.
        case Kind::CodebookRead: break;
    }
    return fmt::format("mimo-asr RVQ codebook '{}' could not be read: {}", tensor, cause);
}

std::expected<MimoHostRvqTables, MimoRvqError> load_mimo_rvq_codebooks(const ggml_runtime::GgufTensorReader& reader, const MimoAudioTokenizerConfig& config) {
    MimoHostRvqTables tables;
    tables.d_model = config.embedding_length;
    for (std::size_t i = 0; i < config.codebook_sizes.size(); ++i) {
        const std::string name = mimo_stack_tensor_name("audiotok.quant", i, "codebook");
        const std::uint64_t dims[] = {config.embedding_length, config.codebook_sizes[i]};
        auto values = ggml_runtime::read_gguf_tensor_values(reader, name, dims);
        // A read failure has no shape to report, so the counts are 0 and the tensor name and cause
        // carry the detail.
        if (!values) return std::unexpected(MimoRvqError{MimoRvqError::Kind::CodebookRead, 0, 0, 0, name, values.error().to_string()});
        tables.codebooks.push_back(std::move(*values));
        tables.sizes.push_back(config.codebook_sizes[i]);
    }
    return tables;
}

std::expected<MimoRvqCodes, MimoRvqError> encode_mimo_rvq(const MimoHostRvqTables& tables, std::span<const float> hidden, std::uint64_t frames) {
    const std::uint64_t d = tables.d_model;
    std::uint64_t expected = 0;
    // The overflow test comes first, so a wrapped product is never compared with the real length.
    if (__builtin_mul_overflow(frames, d, &expected) || expected != hidden.size()) {
        return std::unexpected(MimoRvqError{MimoRvqError::Kind::HiddenRowsShape, frames, d, hidden.size()});
    }
    MimoRvqCodes codes{std::vector<std::int32_t>(tables.codebooks.size() * frames, 0), frames, tables.codebooks.size()};
    // Empty input is valid: the channel count is still set, with no values.
    if (frames == 0) return codes;
    // A working copy, because every pass subtracts from it and the input is read-only.
    std::vector<float> residual(hidden.begin(), hidden.end());
    // The frames of one codebook's pass are independent: every frame's dot products with a run of
    // rows come from one product, the runs short enough for the host tensors' element limit.
    const std::uint64_t run = std::max<std::uint64_t>(1, tensor::HOST_TENSOR_ELEMENT_LIMIT / std::max<std::uint64_t>({frames, d, 1}));
    std::vector<float> best(frames);
    std::vector<std::uint64_t> chosen(frames);
    for (std::size_t c = 0; c < tables.codebooks.size(); ++c) {
        const std::uint64_t size = tables.sizes[c];
        const float* rows = tables.codebooks[c].data();
        const std::vector<float> norms = row_norms(tables.codebooks[c], size, d);
        // Scores from one codebook mean nothing to the next, so both arrays start afresh. They
        // persist across the runs of one codebook, which makes the winner the best of the whole
        // table.
        std::fill(best.begin(), best.end(), -std::numeric_limits<float>::infinity());
        std::fill(chosen.begin(), chosen.end(), 0);
        for (std::uint64_t first = 0; first < size; first += run) {
            const std::uint64_t count = std::min(run, size - first);
            // `x` views the residual without copying, so the residual must stay unchanged until
            // every run of this codebook has been scored; the subtraction therefore waits until
            // after this loop.
            const tensor::HostTensor x{{frames, d}, {d, 1}, residual, {}};
            const tensor::HostTensor w{{count, d}, {d, 1}, std::span<const float>(rows + first * d, count * d), {}};
            auto dots = tensor::host_linear(x, w, std::nullopt);
            if (!dots) return std::unexpected(MimoRvqError{MimoRvqError::Kind::HiddenRowsShape, frames, d, hidden.size()});
            // 2·r·c − ‖c‖²: the larger, the nearer the row (‖r‖² is the same for every row); the first maximum wins.
            for (std::uint64_t t = 0; t < frames; ++t) {
                for (std::uint64_t j = 0; j < count; ++j) {
                    // With d = 1, a residual of 3 and rows 1 and 4, the scores are 6 - 1 = 5 and
                    // 24 - 16 = 8. Row 4 wins, as its distance of 1 is below 2. `first + j` turns
                    // the position in the run into a table index.
                    const float score = 2.0f * (*dots)[t * count + j] - norms[first + j];
                    if (score > best[t]) {
                        best[t] = score;
                        chosen[t] = first + j;
                    }
                }
            }
        }
        for (std::uint64_t t = 0; t < frames; ++t) {
            // Checked before the narrowing cast, since codes are stored as signed 32-bit values.
            if (chosen[t] > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                return std::unexpected(MimoRvqError{MimoRvqError::Kind::CodeLayout, frames, codes.channels, codes.values.size()});
            }
            codes.values[c * frames + t] = static_cast<std::int32_t>(chosen[t]);
            float* r = residual.data() + t * d;
            // What remains is the next codebook's target: 3 less the chosen 4 leaves -1.
            for (std::uint64_t i = 0; i < d; ++i) r[i] -= rows[chosen[t] * d + i];
        }
    }
    return codes;
}

std::expected<void, MimoRvqError> truncate_mimo_rvq_frames(MimoRvqCodes& codes, std::uint64_t frames) {
    // Truncation can only shorten; asking for more frames fails and leaves the codes untouched.
    if (frames > codes.frames) return std::unexpected(MimoRvqError{MimoRvqError::Kind::CodeLayout, frames, codes.channels, codes.values.size()});
    if (frames == codes.frames) return {};
    std::vector<std::int32_t> kept;
    kept.reserve(frames * codes.channels);
    for (std::uint64_t c = 0; c < codes.channels; ++c) {
        // Each channel is a separate block, so cutting the tail of the vector would drop whole
        // channels. Going from 4 frames to 2 with 2 channels keeps positions 0, 1, 4 and 5.
        const auto first = codes.values.begin() + static_cast<std::ptrdiff_t>(c * codes.frames);
        kept.insert(kept.end(), first, first + static_cast<std::ptrdiff_t>(frames));
    }
    // Values and frame count change together, because the frame count is the stride used to find a
    // channel.
    codes.values = std::move(kept);
    codes.frames = frames;
    return {};
}

}  // namespace vestral::models::mimo_asr
