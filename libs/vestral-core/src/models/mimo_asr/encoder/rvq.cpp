#include "models/mimo_asr/encoder/rvq.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/dot_product.h"
#include "models/mimo_asr/import/tensor_contract.h"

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
        if (!values) return std::unexpected(MimoRvqError{MimoRvqError::Kind::CodebookRead, 0, 0, 0, name, values.error().to_string()});
        tables.codebooks.push_back(std::move(*values));
        tables.sizes.push_back(config.codebook_sizes[i]);
    }
    return tables;
}

std::expected<MimoRvqCodes, MimoRvqError> encode_mimo_rvq(const MimoHostRvqTables& tables, std::span<const float> hidden, std::uint64_t frames) {
    const std::uint64_t d = tables.d_model;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(frames, d, &expected) || expected != hidden.size()) {
        return std::unexpected(MimoRvqError{MimoRvqError::Kind::HiddenRowsShape, frames, d, hidden.size()});
    }
    MimoRvqCodes codes{std::vector<std::int32_t>(tables.codebooks.size() * frames, 0), frames, tables.codebooks.size()};
    std::vector<std::vector<float>> norms;
    for (std::size_t c = 0; c < tables.codebooks.size(); ++c) norms.push_back(row_norms(tables.codebooks[c], tables.sizes[c], d));
    std::vector<float> residual(d);
    for (std::uint64_t t = 0; t < frames; ++t) {
        std::copy_n(hidden.begin() + static_cast<std::ptrdiff_t>(t * d), d, residual.begin());
        for (std::size_t c = 0; c < tables.codebooks.size(); ++c) {
            const float* rows = tables.codebooks[c].data();
            float best = -std::numeric_limits<float>::infinity();
            std::uint64_t chosen = 0;
            // 2·r·c − ‖c‖²: the larger, the nearer the row; ‖r‖² is the same for every row.
            for (std::uint64_t j = 0; j < tables.sizes[c]; ++j) {
                const float s = 2.0f * dot_f32(residual, std::span<const float>(rows + j * d, d)) - norms[c][j];
                if (s > best) {
                    best = s;
                    chosen = j;
                }
            }
            if (chosen > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                return std::unexpected(MimoRvqError{MimoRvqError::Kind::CodeLayout, frames, codes.channels, codes.values.size()});
            }
            codes.values[c * frames + t] = static_cast<std::int32_t>(chosen);
            for (std::uint64_t i = 0; i < d; ++i) residual[i] -= rows[chosen * d + i];
        }
    }
    return codes;
}

std::expected<void, MimoRvqError> truncate_mimo_rvq_frames(MimoRvqCodes& codes, std::uint64_t frames) {
    if (frames > codes.frames) return std::unexpected(MimoRvqError{MimoRvqError::Kind::CodeLayout, frames, codes.channels, codes.values.size()});
    if (frames == codes.frames) return {};
    std::vector<std::int32_t> kept;
    kept.reserve(frames * codes.channels);
    for (std::uint64_t c = 0; c < codes.channels; ++c) {
        const auto first = codes.values.begin() + static_cast<std::ptrdiff_t>(c * codes.frames);
        kept.insert(kept.end(), first, first + static_cast<std::ptrdiff_t>(frames));
    }
    codes.values = std::move(kept);
    codes.frames = frames;
    return {};
}

}  // namespace vestral::models::mimo_asr
