/*
 * Adapts the two Parakeet configurations to the one shared FastConformer builder, and runs samples
 * through the frontend and then the encoder. The overloads of encoder_config hold what differs
 * between the variants, so both build functions forward to the same call.
 */
#include "models/parakeet/encoder_builds.h"

namespace vestral::models::parakeet {

using fastconformer::FastConformerEncoderConfig;
using fastconformer::ParakeetVariant;

namespace {

// Values are passed by position, and many neighbours are plain sizes, so two swapped ones could go
// unnoticed by the compiler. The eighth is the output width: vocab_size here, joint_hidden for
// TDT.
FastConformerEncoderConfig encoder_config(const ParakeetCtcRuntimeConfig& c) {
    return {ParakeetVariant::Ctc, c.n_mels, c.hidden_size, c.n_heads, c.head_dim, c.conv_kernel, c.subsampling_channels, c.vocab_size, true};
}

FastConformerEncoderConfig encoder_config(const ParakeetTdtRuntimeConfig& c) {
    return {ParakeetVariant::Tdt, c.n_mels,       c.hidden_size,  c.n_heads,      c.head_dim,
            c.conv_kernel,        c.subsampling_channels, c.joint_hidden, c.scale_input};
}

}  // namespace

EncoderRuntimeResult build_ctc_encoder_runtime(const fastconformer::FastConformerEncoderWeights& weights, const ParakeetCtcRuntimeConfig& config,
                                               const ggml_runtime::RuntimeSource& source, bool accelerated) {
    return fastconformer::build_fastconformer_encoder_runtime(weights, encoder_config(config), source, accelerated);
}

EncoderRuntimeResult build_tdt_encoder_runtime(const fastconformer::FastConformerEncoderWeights& weights, const ParakeetTdtRuntimeConfig& config,
                                               const ggml_runtime::RuntimeSource& source, bool accelerated) {
    return fastconformer::build_fastconformer_encoder_runtime(weights, encoder_config(config), source, accelerated);
}

// Takes no variant: CTC and TDT share this log-mel path, and the encoder passed in decides the
// output. Errors of either stage are flattened to text, so callers can't branch on their kind.
std::expected<fastconformer::EncoderOutput, std::string> encode_parakeet_samples(const ParakeetMelFrontend& frontend,
                                                                                 fastconformer::FastConformerEncoderRuntime& encoder,
                                                                                 std::span<const float> samples) {
    auto mel = parakeet_ctc_logmel(frontend, samples);
    if (!mel) return std::unexpected(mel.error().to_string());
    // The mel result stays a named local, so its values outlive the compute call.
    auto out = fastconformer::compute_fastconformer_encoder(encoder, {mel->values, mel->n_frames, mel->n_mels});
    if (!out) return std::unexpected(out.error().to_string());
    // The returned expected has a different error type from out, so the output is moved across
    // explicitly; returning *out would copy it.
    return std::move(*out);
}

}  // namespace vestral::models::parakeet
