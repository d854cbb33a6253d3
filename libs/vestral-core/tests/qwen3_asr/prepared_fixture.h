/*
 * Building makes the host half first, then the audio encoder, then the decoder, which needs the
 * finished host. A request turns samples into features, features into encoder output and that
 * output into the result. The first step to fail ends either function, with its error turned into
 * text so that callers handle one error type.
 */
#pragma once
// A Qwen3-ASR pack's host and device halves in one object on the test's thread, and one request
// through it: the feature, encoder and decode halves in turn.
#include <expected>
#include <span>
#include <string>

#include "models/qwen/prepared_runtime.h"
#include "models/qwen/request_path.h"

namespace vestral::models::qwen::test {

// Deriving from the host runtime lets the whole object be passed wherever a step expects the host
// half.
struct Qwen3AsrPreparedRuntime : Qwen3AsrHostRuntime {
    QwenAudioEncoderRunner encoder;
    qwen_decoder::QwenDecoderRuntime decoder;
};

inline std::expected<Qwen3AsrPreparedRuntime, std::string> build_qwen3_asr_prepared_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                          ggml_runtime::GraphBackendKind placement,
                                                                                          std::uint64_t cpu_threads) {
    auto host = build_qwen3_asr_host_runtime(source);
    if (!host) return std::unexpected(host.error().to_string());
    auto encoder = new_qwen_audio_encoder_runner(source, placement);
    if (!encoder) return std::unexpected(encoder.error().to_string());
    // Reads the host, so it has to come before the host is moved into the result.
    auto decoder = build_qwen3_asr_decoder(source, *host, placement, cpu_threads, false);
    if (!decoder) return std::unexpected(decoder.error().to_string());
    return Qwen3AsrPreparedRuntime{std::move(*host), std::move(*encoder), std::move(*decoder)};
}

inline std::expected<Qwen3AsrRequestResult, std::string> run_qwen3_asr_request(Qwen3AsrPreparedRuntime& runtime, std::span<const float> samples,
                                                                              const registry::TranscriptionOptions& options,
                                                                              const ggml_runtime::JobCancelToken& control) {
    auto mel = qwen3_asr_features(runtime, samples);
    if (!mel) return std::unexpected(mel.error().to_string());
    auto encoded = run_qwen3_asr_encoder(runtime, runtime.encoder, *mel);
    if (!encoded) return std::unexpected(encoded.error().to_string());
    // The decoder takes the original sample count beside the encoder output, which is moved in and
    // must not be used afterwards.
    auto decoded = decode_qwen3_asr_request(runtime, runtime.decoder, samples.size(), std::move(*encoded), options, control);
    if (!decoded) return std::unexpected(decoded.error().to_string());
    return std::move(*decoded);
}

}  // namespace vestral::models::qwen::test
