/*
 * Decodes a whole utterance in one call: the samples are checked, padded with silence and turned
 * into feature rows at once, then run through a fresh decode state to the end. Transcribing builds
 * on that, turning the state's tokens into text and then into a transcript. No state is carried
 * from one utterance to the next.
 */
#include "models/xasr_zipformer/executor/utterance.h"

#include <fmt/format.h>

#include <cmath>

#include "common/expected_chain.h"
#include "models/xasr_zipformer/encoder/profile.h"
#include "models/xasr_zipformer/frontend/fbank.h"

namespace vestral::models::xasr_zipformer {

// `canceled` goes only to the chunk decoder, so a cancel during the feature computation takes
// effect no sooner than decoding.
std::expected<XasrDecodeState, std::string> decode_xasr_utterance(XasrZipformerPreparedRuntime& runtime, std::span<const float> samples,
                                                                  const std::function<bool()>& canceled, std::uint64_t chunks) {
    // An empty input and one NaN or infinite sample give the same error, before any work is done.
    if (samples.empty() || !std::ranges::all_of(samples, [](float v) { return std::isfinite(v); })) {
        return std::unexpected(XasrFrontendError{XasrFrontendError::Kind::NoUsableAudio}.to_string());
    }
    const XasrProfileStart decode_start = xasr_profile_start();
    std::vector<float> padded(samples.begin(), samples.end());
    // The silence gives the last spoken frames audio after them: 16000 samples, one second, become
    // 28800 with 0.8 s added.
    padded.resize(samples.size() + kXasrTailSilenceSamples, 0.0f);
    const XasrFbankFrontend frontend = new_xasr_fbank_frontend();
    const std::uint64_t frames = xasr_fbank_frame_count(padded.size());
    auto rows = compute_xasr_fbank_range(frontend, padded, 0, 0, frames);
    if (!rows) return std::unexpected(rows.error().to_string());
    xasr_profile_stage("fbank", decode_start, fmt::format("samples={} frames={}", padded.size(), frames));
    XasrDecodeState state = init_xasr_decode_state(runtime);
    const XasrFeatures features{*rows, frames, kXasrFbankBins};
    // A stream kept in the device's banks goes one chunk at a time.
    if (runtime.encoder->resident) chunks = 1;
    // The `true` marks the input as ending here, as in a live finish; a live push passes false
    // because more audio may follow.
    if (auto decoded = decode_xasr_chunks(state, runtime, features, true, canceled, chunks); !decoded) return std::unexpected(std::move(decoded.error()));
    // Timed from the same start as the fbank stage, so this total includes the feature
    // computation.
    xasr_profile_stage("decode_total", decode_start, fmt::format("chunks={} encoder_frames={}", state.chunk_index, state.encoder_frames));
    return state;
}

std::expected<XasrTranscript, std::string> transcribe_xasr_utterance(XasrZipformerPreparedRuntime& runtime, std::span<const float> samples,
                                                                    bool word_timestamps, const std::function<bool()>& canceled) {
    return and_then(decode_xasr_utterance(runtime, samples, canceled), [&](XasrDecodeState state) {
        const XasrEmissions& e = state.emissions;
        return and_then(xasr_tokens_to_text(runtime.tokens, e.tokens), [&](std::string text) {
            // The duration comes from the caller's samples, without the padding: 48000 samples
            // give 3.0 s. The encoder frame count, in contrast, comes from decoding the padded
            // audio.
            return assemble_xasr_transcript(runtime.tokens, e.tokens, e.frames, e.probabilities, state.encoder_frames, std::move(text), word_timestamps,
                                            static_cast<float>(samples.size()) / 16000.0f);
        });
    });
}

}  // namespace vestral::models::xasr_zipformer
