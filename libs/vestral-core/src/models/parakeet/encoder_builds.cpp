#include "models/parakeet/encoder_builds.h"

namespace vestral::models::parakeet {

using fastconformer::FastConformerEncoderConfig;
using fastconformer::ParakeetVariant;

FastConformerEncoderConfig encoder_config(const ParakeetCtcRuntimeConfig& c) {
    return {ParakeetVariant::Ctc, c.n_mels, c.hidden_size, c.n_heads, c.head_dim, c.conv_kernel, c.subsampling_channels, c.vocab_size, true};
}

FastConformerEncoderConfig encoder_config(const ParakeetTdtRuntimeConfig& c) {
    return {ParakeetVariant::Tdt, c.n_mels,       c.hidden_size,  c.n_heads,      c.head_dim,
            c.conv_kernel,        c.subsampling_channels, c.joint_hidden, c.scale_input};
}

EncoderRuntimeResult build_ctc_encoder_runtime(const fastconformer::FastConformerEncoderWeights& weights, const ParakeetCtcRuntimeConfig& config,
                                               const ggml_runtime::RuntimeSource& source, bool accelerated) {
    return fastconformer::build_fastconformer_encoder_runtime(weights, encoder_config(config), source, accelerated);
}

EncoderRuntimeResult build_tdt_encoder_runtime(const fastconformer::FastConformerEncoderWeights& weights, const ParakeetTdtRuntimeConfig& config,
                                               const ggml_runtime::RuntimeSource& source, bool accelerated) {
    return fastconformer::build_fastconformer_encoder_runtime(weights, encoder_config(config), source, accelerated);
}

}  // namespace vestral::models::parakeet
