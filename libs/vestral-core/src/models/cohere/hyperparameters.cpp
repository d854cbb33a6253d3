/*
 * Reads the family's hyperparameters from GGUF metadata and refuses a pack whose values contradict
 * each other. It works in three stages: the architecture name must match, then the keys are read
 * in a fixed order, then the values are checked against zero, ceilings and one another. A read
 * failure returns before the value checks, so these work on values that were really in the pack.
 * Failures are kept as a kind with its parts and become text on request.
 */
#include "models/cohere/hyperparameters.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "packs/declared_layer_counts.h"
#include "packs/pack_metadata.h"

namespace vestral::models::cohere {
namespace {

// The same constants serve the lookups and the error texts, so a message names exactly the key
// that was read.
constexpr std::string_view kVocab = "cohere_transcribe.vocab_size";
constexpr std::string_view kEncLayers = "cohere_transcribe.encoder.n_layers";
constexpr std::string_view kEncDModel = "cohere_transcribe.encoder.d_model";
constexpr std::string_view kEncHeads = "cohere_transcribe.encoder.n_heads";
constexpr std::string_view kEncHeadDim = "cohere_transcribe.encoder.head_dim";
constexpr std::string_view kEncFfn = "cohere_transcribe.encoder.ffn_dim";
constexpr std::string_view kEncKernel = "cohere_transcribe.encoder.conv_kernel";
constexpr std::string_view kDecLayers = "cohere_transcribe.decoder.n_layers";
constexpr std::string_view kDecDModel = "cohere_transcribe.decoder.d_model";
constexpr std::string_view kDecHeads = "cohere_transcribe.decoder.n_heads";
constexpr std::string_view kDecHeadDim = "cohere_transcribe.decoder.head_dim";
constexpr std::string_view kDecFfn = "cohere_transcribe.decoder.ffn_dim";
constexpr std::string_view kDecMaxCtx = "cohere_transcribe.decoder.max_ctx";
constexpr std::string_view kStartToken = "cohere_transcribe.decoder.start_token_id";
constexpr std::string_view kSampleRate = "cohere_transcribe.audio.sample_rate";
constexpr std::string_view kMels = "cohere_transcribe.audio.n_mels";
constexpr std::string_view kFft = "cohere_transcribe.audio.n_fft";
constexpr std::string_view kHop = "cohere_transcribe.audio.hop_length";
constexpr std::string_view kWin = "cohere_transcribe.audio.win_length";

// A missing key gets its own kind; any other trouble with an entry is reported as invalid, with
// the reader's message as detail.
CoherePackError from_entry_error(const ggml_runtime::MetadataEntryError& e) {
    if (e.kind == ggml_runtime::MetadataEntryError::Kind::Missing) return CoherePackError::missing_key(e.key);
    return CoherePackError::invalid(e.key, e.message);
}

// Multiplies without wrapping. With 2^32 heads of width 2^32 a plain product would wrap to 0; this
// returns the largest 64-bit value instead.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Attention splits the model width evenly among its heads, so d_model must equal heads * head_dim
// exactly: 1024 with 8 heads needs 128, and 127 is refused because the product is 1016.
std::expected<void, CoherePackError> check_width(std::string_view d_key, std::uint64_t d, std::string_view heads_key, std::uint64_t heads,
                                                 std::string_view head_dim_key, std::uint64_t head_dim) {
    if (d == saturating_product(heads, head_dim)) return {};
    return std::unexpected(
        CoherePackError::invalid(d_key, fmt::format("{}={} must equal {}={} * {}={}", d_key, d, heads_key, heads, head_dim_key, head_dim)));
}

std::expected<std::uint64_t, CoherePackError> read_gguf_required_u64_cohere(const ggml_runtime::GgufMetadata& metadata, std::string_view key) {
    return transform_error(ggml_runtime::require_import_u64_entry(metadata, key), from_entry_error);
}

// Used for the two fields stored as 32 bits, which the 64-bit table below cannot point to.
std::expected<std::uint32_t, CoherePackError> read_gguf_u32_value_cohere(const ggml_runtime::GgufMetadata& metadata, std::string_view key) {
    return transform_error(ggml_runtime::read_gguf_u32_metadata(metadata, key), from_entry_error);
}

}  // namespace

std::string CoherePackError::to_string() const {
    switch (kind) {
        case Kind::MissingMetadataKey: return fmt::format("cohere-transcribe missing required GGUF metadata key '{}'", name);
        case Kind::InvalidMetadata: return fmt::format("cohere-transcribe GGUF metadata '{}' is invalid: {}", name, detail);
        case Kind::ArchitectureMismatch: return fmt::format("cohere-transcribe expected general.architecture='{}', got '{}'", name, detail);
        case Kind::MissingTensor: return fmt::format("cohere-transcribe missing required GGUF tensor '{}'", name);
        // `shape` is used by this kind alone; the others need the name and at most the detail.
        case Kind::InvalidTensorShape: return fmt::format("cohere-transcribe GGUF tensor '{}' has invalid shape {}: {}", name, shape, detail);
    }
    return {};
}

std::expected<CohereHyperparameters, CoherePackError> read_cohere_hyperparameters(const ggml_runtime::GgufMetadata& metadata) {
    const auto* arch_text = ggml_runtime::metadata_string_value(metadata, "general.architecture");
    if (!arch_text) return std::unexpected(CoherePackError::missing_key("general.architecture"));
    // Checked apart from the mismatch below, so an empty name is reported as invalid metadata and
    // not as a different architecture.
    if (arch_text->empty()) return std::unexpected(CoherePackError::invalid("general.architecture", "value must be non-empty"));
    if (*arch_text != kCohereGgufArchitecture) {
        // The expected name goes into `name` and the one found into `detail`, the order in which
        // to_string prints them.
        return std::unexpected(CoherePackError{CoherePackError::Kind::ArchitectureMismatch, std::string(kCohereGgufArchitecture), *arch_text, {}});
    }

    // The table that follows holds pointers into this object, so it has to exist before the table
    // and stay in place while the table is in use.
    CohereHyperparameters h;
    // The metadata contract order; the first missing or unreadable key decides.
    const std::array<std::pair<std::string_view, std::uint64_t*>, 17> wide = {{
        {kVocab, &h.vocab_size},
        {kEncLayers, &h.encoder_n_layers},
        {kEncDModel, &h.encoder_d_model},
        {kEncHeads, &h.encoder_n_heads},
        {kEncHeadDim, &h.encoder_head_dim},
        {kEncFfn, &h.encoder_ffn_dim},
        {kEncKernel, &h.encoder_conv_kernel},
        {kDecLayers, &h.decoder_n_layers},
        {kDecDModel, &h.decoder_d_model},
        {kDecHeads, &h.decoder_n_heads},
        {kDecHeadDim, &h.decoder_head_dim},
        {kDecFfn, &h.decoder_ffn_dim},
        {kDecMaxCtx, &h.decoder_max_ctx},
        {kMels, &h.n_mels},
        {kFft, &h.n_fft},
        {kHop, &h.hop_length},
        {kWin, &h.win_length},
    }};
    FirstFailure<CoherePackError> read;
    // Reads the half-open range [from, to) of the table and writes each value through its pointer.
    // Later keys cannot replace an earlier failure, because `read` keeps the first.
    const auto read_wide = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) *wide[i].second = read.take([&] { return read_gguf_required_u64_cohere(metadata, wide[i].first); });
    };
    // Entries 0 to 12 run from the vocabulary size to the decoder context. The two 32-bit keys
    // come next in the contract, which is why the table is read in two parts.
    read_wide(0, 13);
    h.start_token_id = read.take([&] { return read_gguf_u32_value_cohere(metadata, kStartToken); });
    h.sample_rate = read.take([&] { return read_gguf_u32_value_cohere(metadata, kSampleRate); });
    // The remaining entries, 13 to 16, are the mel count, FFT size, hop and window.
    read_wide(13, wide.size());
    // Stops before validation: otherwise a key that could not be read might also be judged by its
    // value.
    if (auto ok = read.status(); !ok) return std::unexpected(ok.error());

    // Every check below is independent; the first one that fails decides.
    FirstFailure<CoherePackError> valid;
    // Covers the 64-bit fields. The start token is not in this table, and 0 is a legitimate token
    // id.
    for (const auto& [key, value] : wide) {
        if (*value == 0) valid.fail(CoherePackError::invalid(key, "value must be greater than 0"));
    }
    // Each layer adds its block to the tensor list the pack check builds before any lookup.
    for (auto [key, layers] : {std::pair{kEncLayers, h.encoder_n_layers}, std::pair{kDecLayers, h.decoder_n_layers}}) {
        // Encoder and decoder are held to the same ceiling separately; their sum is not checked.
        valid.take([&] { return ggml_runtime::check_metadata_value_ceiling(layers, ggml_runtime::kPackLayerCeiling, key); }, from_entry_error);
    }
    // An even kernel has no centre tap, so the convolution's output would shift against its residual.
    if (h.encoder_conv_kernel % 2 == 0) {
        valid.fail(CoherePackError::invalid(kEncKernel, fmt::format("depthwise conv kernel {} must be odd", h.encoder_conv_kernel)));
    }
    // Encoder and decoder have widths of their own, and nothing here requires the two to be equal.
    valid.take([&] { return check_width(kEncDModel, h.encoder_d_model, kEncHeads, h.encoder_n_heads, kEncHeadDim, h.encoder_head_dim); });
    valid.take([&] { return check_width(kDecDModel, h.decoder_d_model, kDecHeads, h.decoder_n_heads, kDecHeadDim, h.decoder_head_dim); });
    // Token ids count from 0, so with a vocabulary of 1000 the last valid id is 999 and 1000 is
    // refused.
    if (h.start_token_id >= h.vocab_size) {
        valid.fail(CoherePackError::invalid(kStartToken, fmt::format("token id {} out of range for vocab_size {}", h.start_token_id, h.vocab_size)));
    }
    // The front-end loader requires the same order of sizes; checking it here refuses the pack
    // from its metadata, before a tensor is read.
    if (!(h.hop_length <= h.win_length && h.win_length <= h.n_fft)) {
        // Filed under the window key because the window takes part in both comparisons; the text
        // gives all three sizes.
        valid.fail(CoherePackError::invalid(kWin, fmt::format("{}={} and {}={} must satisfy hop <= win <= fft ({})", kHop, h.hop_length, kWin,
                                                              h.win_length, h.n_fft)));
    }
    // Hands out `h` when no check has failed, else the first failure recorded above.
    return valid.result(h);
}

}  // namespace vestral::models::cohere
