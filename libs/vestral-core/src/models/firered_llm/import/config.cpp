/*
 * Reads a pack's declared sizes back into the encoder, adapter and decoder records and refuses
 * values that cannot belong together. Each reader lists its keys with a destination field and a
 * ceiling, has the shared size reader fill them, and returns the record or a failure. The encoder
 * and decoder readers then compare values with each other, which makes sense only after the plain
 * reads have succeeded.
 */
#include "models/firered_llm/import/config.h"

#include <fmt/format.h>

#include <span>

#include "common/first_failure.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_size_keys.h"

namespace vestral::models::firered_llm {

namespace {

using ggml_runtime::MetadataEntryError;

// Builds the failure for a value that was read but breaks a rule, as opposed to one the size
// reader reports itself.
MetadataEntryError invalid(std::string_view key, std::string message) {
    return MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)};
}

}  // namespace

std::expected<firered_aed::FireRedConfig, MetadataEntryError> read_firered_llm_encoder_config(const ggml_runtime::GgufMetadata& m) {
    firered_aed::FireRedConfig c;
    c.decoder_n_layers = c.decoder_ffn_dim = c.decoder_pe_len = c.vocab_size = 1;
    // The entries point into c, so reading the table fills the record directly.
    const ggml_runtime::GgufSizeKey keys[] = {
        {"firered.encoder.n_layers", &c.encoder_n_layers, ggml_runtime::kPackLayerCeiling},
        {"firered.encoder.d_model", &c.d_model, 65536},
        {"firered.encoder.n_heads", &c.n_heads, 1024},
        {"firered.encoder.head_dim", &c.head_dim, 1024},
        {"firered.encoder.ffn_dim", &c.ffn_dim, 262144},
        {"firered.encoder.conv_kernel", &c.conv_kernel, 4096},
        {"firered.encoder.subsample_channels", &c.subsample_channels, 4096},
        {"firered.encoder.subsample_out_dim", &c.subsample_out_dim, 16777216},
        {"firered.encoder.feature_dim", &c.feature_dim, 4096},
        {"firered.encoder.pe_len", &c.pe_len, 1048576},
    };
    // Indices into the table above, with subsample_out_dim (7) moved behind feature_dim and
    // pe_len. They are positions, so inserting or moving a key means adjusting them; the order
    // decides which of several oversized values is reported.
    constexpr std::size_t ceiling_order[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 7};
    FirstFailure<MetadataEntryError> read;
    read.take(ggml_runtime::read_gguf_sizes(m, keys, {}, ceiling_order));
    // Leaves before the cross-checks, which would otherwise judge fields that were never filled.
    if (!read) return std::move(read).failure();
    read.take(ggml_runtime::check_gguf_head_width("firered.encoder.head_dim", c.n_heads, c.head_dim, c.d_model));
    // An odd kernel has a centre frame with equal padding on both sides: 33 needs 16 left and 16
    // right.
    read.refuse_if(c.conv_kernel % 2 == 0,
                   [&] { return invalid("firered.encoder.conv_kernel", fmt::format("conv kernel {} must be odd (symmetric padding)", c.conv_kernel)); });
    // One entry per relative offset from -(max-1) to max-1. A max of 3 gives the five offsets -2
    // to 2, so the length is odd.
    read.refuse_if(c.pe_len % 2 == 0, [&] { return invalid("firered.encoder.pe_len", fmt::format("rel-pos table length {} must be odd (2*max-1)", c.pe_len)); });
    // Also guards the width formula below, whose subtractions are unsigned: a feature_dim of 1
    // would give (0 >> 1) - 1 and wrap around to a huge width.
    constexpr std::uint64_t kMinFeatures = 5;
    read.refuse_if(c.feature_dim < kMinFeatures, [&] {
        return invalid("firered.encoder.feature_dim",
                       fmt::format("feature_dim {} is too small for two stride-2 subsampling stages (need >= {})", c.feature_dim, kMinFeatures));
    });
    // Judged only once the feature width is known to survive both subsampling stages.
    const std::uint64_t width = c.feature_dim < kMinFeatures ? 0 : ((((c.feature_dim - 1) >> 1) - 1) >> 1);
    // Each stage maps n to (n - 1) >> 1, so 80 features become 39 and then 19. Widths 5 and 6 pass
    // the minimum but end at 0 and are refused here; 7 becomes 3 and then 1.
    read.refuse_if(width == 0, [&] {
        return invalid("firered.encoder.feature_dim", fmt::format("feature_dim {} underflows the second stride-2 subsample stage", c.feature_dim));
    });
    std::uint64_t product = 0;
    read.refuse_if(__builtin_mul_overflow(c.subsample_channels, width, &product), [&] {
        return invalid("firered.encoder.subsample_channels", fmt::format("subsample_channels {} * subsampled_width {} overflows", c.subsample_channels, width));
    });
    // The flattened size is channels times remaining width, for example 32 x 19 = 608 for 80
    // features. It must match exactly, as the pack declares it separately.
    read.refuse_if(product != c.subsample_out_dim, [&] {
        return invalid("firered.encoder.subsample_out_dim", fmt::format("subsample_out_dim {} != channels {} x subsampled {}-mel width ({})", c.subsample_out_dim,
                                                                        c.subsample_channels, c.feature_dim, product));
    });
    return std::move(read).result(c);
}

std::expected<FireRedLlmAdapterConfig, MetadataEntryError> read_firered_llm_adapter_config(const ggml_runtime::GgufMetadata& m) {
    FireRedLlmAdapterConfig c;
    // The llm_dim ceiling equals the one for the decoder's d_model, the width it has to match.
    // That match spans two records and is made during import, not in this reader.
    const ggml_runtime::GgufSizeKey keys[] = {{"firered_llm.adapter.downsample_rate", &c.downsample_rate, 64}, {"firered_llm.adapter.llm_dim", &c.llm_dim, 65536}};
    if (auto read = ggml_runtime::read_gguf_sizes(m, keys); !read) return std::unexpected(read.error());
    return c;
}

std::expected<FireRedLlmDecoderConfig, MetadataEntryError> read_firered_llm_decoder_config(const ggml_runtime::GgufMetadata& m) {
    FireRedLlmDecoderConfig c;
    const ggml_runtime::GgufSizeKey keys[] = {
        {"firered_llm.llm.n_layers", &c.n_layers, ggml_runtime::kPackLayerCeiling},       {"firered_llm.llm.d_model", &c.d_model, 65536},
        {"firered_llm.llm.n_heads", &c.n_heads, 1024},        {"firered_llm.llm.n_kv_heads", &c.n_kv_heads, 1024},
        {"firered_llm.llm.head_dim", &c.head_dim, 1024},      {"firered_llm.llm.ffn_dim", &c.ffn_dim, 262144},
        {"firered_llm.llm.vocab_size", &c.vocab_size, kFireRedLlmMaxVocabulary}, {"firered_llm.llm.max_positions", &c.max_positions, 1048576},
    };
    // The same table serves twice: the size reader fills the ids through these pointers, and the
    // later check compares them with the vocabulary size.
    const ggml_runtime::GgufTokenIdKey ids[] = {
        {"firered_llm.llm.chatml_im_start_token_id", &c.chatml_im_start_token_id},
        {"firered_llm.llm.chatml_im_end_token_id", &c.chatml_im_end_token_id},
        {"firered_llm.llm.endoftext_token_id", &c.endoftext_token_id},
        {"firered_llm.llm.speech_token_id", &c.speech_token_id},
    };
    FirstFailure<MetadataEntryError> read;
    read.take(ggml_runtime::read_gguf_sizes(m, keys, ids));
    if (!read) return std::move(read).failure();
    read.take(ggml_runtime::check_gguf_head_width("firered_llm.llm.head_dim", c.n_heads, c.head_dim, c.d_model));
    // Head groups and token ids are judged in lazy steps after the head width, so the first broken
    // rule is the one reported.
    read.then([&] { return ggml_runtime::check_gguf_head_groups("firered_llm.llm.n_kv_heads", c.n_heads, c.n_kv_heads); });
    read.then([&] { return ggml_runtime::check_gguf_token_ids(ids, c.vocab_size); });
    return std::move(read).result(c);
}

}  // namespace vestral::models::firered_llm
