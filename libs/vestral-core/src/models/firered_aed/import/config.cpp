/*
 * Reads the model's sizes and token ids from pack metadata into one struct and refuses values that
 * contradict each other. The keys are first read through tables of pointers into the struct, and
 * the cross-checks then work on the filled fields. The width formula is shared with the importer,
 * so a pack is held to the same subsampling rule when it is made and when it is read.
 */
#include "models/firered_aed/import/config.h"

#include <fmt/format.h>

#include "packs/declared_layer_counts.h"
#include "packs/gguf_size_keys.h"

namespace vestral::models::firered_aed {

namespace {

using ggml_runtime::MetadataEntryError;

std::unexpected<MetadataEntryError> invalid(std::string_view key, std::string message) {
    return std::unexpected(MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)});
}

}  // namespace

std::uint64_t firered_subsampled_width(std::uint64_t features) {
    // Keeps the unsigned subtractions below from wrapping for 0 to 2 features; 3 to 6 would give 0
    // anyway. 7 features leave (6 / 2 - 1) / 2 = 1, and 80 leave (79 / 2 - 1) / 2 = 19.
    if (features < 7) return 0;
    return ((features - 1) / 2 - 1) / 2;
}

std::expected<FireRedConfig, MetadataEntryError> read_firered_config(const ggml_runtime::GgufMetadata& m) {
    FireRedConfig c;
    // Only the two layer counts carry an explicit ceiling.
    const ggml_runtime::GgufSizeKey sizes[] = {
        {"firered.encoder.n_layers", &c.encoder_n_layers, ggml_runtime::kPackLayerCeiling},
        {"firered.encoder.d_model", &c.d_model},
        {"firered.encoder.n_heads", &c.n_heads},
        {"firered.encoder.head_dim", &c.head_dim},
        {"firered.encoder.ffn_dim", &c.ffn_dim},
        {"firered.encoder.conv_kernel", &c.conv_kernel},
        {"firered.encoder.subsample_channels", &c.subsample_channels},
        {"firered.encoder.subsample_out_dim", &c.subsample_out_dim},
        {"firered.encoder.feature_dim", &c.feature_dim},
        {"firered.encoder.pe_len", &c.pe_len},
        {"firered.decoder.n_layers", &c.decoder_n_layers, ggml_runtime::kPackLayerCeiling},
        {"firered.decoder.ffn_dim", &c.decoder_ffn_dim},
        {"firered.decoder.pe_len", &c.decoder_pe_len},
        {"firered.vocab_size", &c.vocab_size},
    };
    // Kept apart from the sizes because the ids are used twice: once to be read, and again at the
    // end against vocab_size, which is known only after the read.
    const ggml_runtime::GgufTokenIdKey ids[] = {
        {"firered.sos_token_id", &c.sos_token_id},
        {"firered.eos_token_id", &c.eos_token_id},
        {"firered.pad_token_id", &c.pad_token_id},
    };
    if (auto read = ggml_runtime::read_gguf_sizes(m, sizes, ids); !read) return std::unexpected(read.error());
    if (auto heads = ggml_runtime::check_gguf_head_width("firered.encoder.head_dim", c.n_heads, c.head_dim, c.d_model); !heads) return std::unexpected(heads.error());
    if (c.conv_kernel % 2 == 0) return invalid("firered.encoder.conv_kernel", fmt::format("conv kernel {} must be odd (symmetric padding)", c.conv_kernel));
    if (c.pe_len % 2 == 0) return invalid("firered.encoder.pe_len", fmt::format("rel-pos table length {} must be odd (2*max-1)", c.pe_len));
    const std::uint64_t width = firered_subsampled_width(c.feature_dim);
    std::uint64_t expected = 0;
    // The multiplication runs only for a width above 0, and an overflow is refused before the
    // wrapped product is compared. With 80 features and 32 channels, subsample_out_dim must be 19
    // * 32 = 608.
    if (width == 0 || __builtin_mul_overflow(width, c.subsample_channels, &expected) || expected != c.subsample_out_dim) {
        return invalid("firered.encoder.subsample_out_dim", fmt::format("subsample_out_dim {} != channels {} x subsampled {}-mel width ({})", c.subsample_out_dim,
                                                                        c.subsample_channels, c.feature_dim, expected));
    }
    if (auto in_range = ggml_runtime::check_gguf_token_ids(ids, c.vocab_size); !in_range) return std::unexpected(in_range.error());
    return c;
}

}  // namespace vestral::models::firered_aed
