#pragma once
// One Granite Speech request on its owner's runtime: the single-decode cap, the audio rows of the
// encoder and projector, the prompt with its keywords, the position budget and the greedy decode.
// The session's per-request state is dropped whatever the outcome.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/seq2seq_greedy.h"
#include "models/granite_speech/decoder/state_topology.h"
#include "models/granite_speech/executor/decoder_state_plan.h"
#include "models/granite_speech/projector/audio_embeddings.h"

namespace vestral::models::granite_speech {

struct GraniteSpeechPreparedRuntime;

inline constexpr std::string_view kGraniteDecodePolicy = "granite-speech.greedy.seq2seq.v0";

// "granite-speech ggml executor {stage} failed: {text}".
std::string granite_stage_failure(std::string_view stage, std::string_view text);
std::string granite_audio_failure(const GraniteSpeechAudioError& error);
// Describes a failure of the stage `stage` by its display text.
inline auto at_stage(const char* stage) {
    return [stage](const auto& error) { return granite_stage_failure(stage, error.to_string()); };
}

// The request's text cut at the cap; the mono samples of interleaved frames (a partial frame dropped).
std::expected<void, std::string> check_granite_audio_length(std::uint64_t mono_samples);
std::vector<float> granite_mono_samples(std::span<const float> interleaved, std::uint16_t channels);

struct GraniteDecodedText {
    std::string text;
    decoding::DecodeStopReason stop_reason = decoding::DecodeStopReason::EndToken;
};

// The failure is the family's request text. A carried plan's spans must be the ones the request
// measures; without one the cache is sized to the measure.
std::expected<GraniteDecodedText, std::string> execute_granite_speech_request(GraniteSpeechPreparedRuntime& runtime,
                                                                                        std::span<const float> samples_16k_mono,
                                                                                        const std::optional<std::vector<std::string>>& phrases,
                                                                                        const std::optional<GranitePlannedSpans>& planned = std::nullopt);

}  // namespace vestral::models::granite_speech
