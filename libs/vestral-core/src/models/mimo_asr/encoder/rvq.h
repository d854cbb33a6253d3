#pragma once
// The residual vector quantiser on the host: each token frame's hidden row becomes one code per
// codebook, each codebook choosing the row nearest to what the earlier ones left over.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "models/mimo_asr/import/pack_metadata.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::mimo_asr {

struct MimoHostRvqTables {
    std::vector<std::vector<float>> codebooks;  // rows of d_model values
    std::vector<std::uint64_t> sizes;
    std::uint64_t d_model = 0;
};

// Channel-major: the code of codebook c at frame t is values[c * frames + t].
struct MimoRvqCodes {
    std::vector<std::int32_t> values;
    std::uint64_t frames = 0;
    std::uint64_t channels = 0;
};

struct MimoRvqError {
    enum class Kind : std::uint8_t { HiddenRowsShape, CodeLayout, CodebookRead };
    Kind kind;
    std::uint64_t a = 0, b = 0, c = 0;  // frames, d_model or channels, value count
    std::string tensor, cause;          // CodebookRead
    std::string to_string() const;
};

std::expected<MimoHostRvqTables, MimoRvqError> load_mimo_rvq_codebooks(const ggml_runtime::GgufTensorReader& reader, const MimoAudioTokenizerConfig& config);

// Frame-major hidden rows of `frames` × d_model values.
std::expected<MimoRvqCodes, MimoRvqError> encode_mimo_rvq(const MimoHostRvqTables& tables, std::span<const float> hidden, std::uint64_t frames);

// Keeps the first `frames` codes of every channel.
std::expected<void, MimoRvqError> truncate_mimo_rvq_frames(MimoRvqCodes& codes, std::uint64_t frames);

}  // namespace vestral::models::mimo_asr
