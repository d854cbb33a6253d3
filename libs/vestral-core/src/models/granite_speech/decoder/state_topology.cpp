/*
 * Works out how many key-value positions, and how many bytes, a decode needs for a given audio
 * length. Samples become frames, stacked frames, projector windows and then audio tokens; the text
 * positions and the generation allowance are added on top. Bad shapes are refused before any
 * division, and the capacity check runs before bytes are computed. The result is one allocation,
 * charged to either host or device.
 */
#include "models/granite_speech/decoder/state_topology.h"

#include <fmt/format.h>

#include "registry/kv_state.h"

namespace vestral::models::granite_speech {

using registry::DecoderStateError;

namespace {

constexpr std::uint32_t kSampleRate = 16000;
constexpr std::uint64_t kSamplesPerFrame = 160;

std::unexpected<DecoderStateError> overflow(std::string_view what) { return std::unexpected(DecoderStateError{DecoderStateError::ArithmeticOverflow{what}}); }

}  // namespace

std::expected<std::vector<registry::DecoderStateAllocation>, DecoderStateError> granite_decoder_state_topology(const GraniteStateQuoteParams& p,
                                                                                                               const registry::DecoderInvocationShape& shape) {
    if (shape.sample_rate != kSampleRate) return std::unexpected(DecoderStateError{DecoderStateError::UnsupportedSampleRate{kSampleRate, shape.sample_rate}});
    if (shape.samples > kGraniteMaxSamples) {
        return std::unexpected(DecoderStateError{DecoderStateError::InvocationSampleLimitExceeded{shape.samples, kGraniteMaxSamples}});
    }
    if (p.window_size == 0 || p.downsample_rate == 0) return std::unexpected(DecoderStateError{DecoderStateError::DivisionByZero{}});
    // Divisibility keeps the tokens per window a whole number: window 15 with rate 5 gives 3.
    if (p.window_size % p.downsample_rate != 0) {
        return std::unexpected(DecoderStateError{DecoderStateError::Unavailable{
            fmt::format("granite projector window_size {} is not divisible by downsample_rate {}", p.window_size, p.downsample_rate)}});
    }
    const std::uint64_t tokens_per_window = p.window_size / p.downsample_rate;
    const std::uint64_t frames = shape.samples / kSamplesPerFrame;
    // An odd last frame still makes a stacked frame, so 1 frame gives 1. Fewer than 160 samples
    // give 0 frames and are refused below.
    const std::uint64_t stacked = (frames + 1) / 2;
    if (stacked == 0) {
        return std::unexpected(DecoderStateError{DecoderStateError::Unavailable{"granite-speech audio is too short to produce one stacked frame"}});
    }
    // A partial window counts as a whole one. Ten seconds is 160000 samples, 1000 frames and 500
    // stacked frames; with window 15 that is 34 windows, or 102 tokens at 3 each.
    const std::uint64_t windows = stacked / p.window_size + (stacked % p.window_size != 0);
    std::uint64_t audio_tokens = 0, prompt = 0, bytes = 0;
    if (__builtin_mul_overflow(windows, tokens_per_window, &audio_tokens)) return overflow("granite projector audio-token count");
    if (__builtin_add_overflow(audio_tokens, p.text_positions, &prompt)) return overflow("granite prompt positions");
    auto fits = registry::check_prompt_generation_capacity(kGraniteSelfKvState, prompt, kGraniteGeneratedTokens, kGranitePositionCap);
    if (!fits) return std::unexpected(fits.error());
    // One less than prompt plus generation, because the last generated token is not fed back and
    // needs no row. A prompt of 122 needs 377 rows.
    const std::uint64_t rows = prompt + kGraniteGeneratedTokens - 1;
    // The 2 stands for keys and values, and the starting 4 is the bytes of one f32. Each
    // multiplication is checked, so a wrapped size is never reported.
    const std::uint64_t factors[] = {shape.sequences, rows, p.head_dim, p.num_key_value_heads, 2, p.num_hidden_layers};
    bytes = 4;
    for (std::uint64_t f : factors) {
        if (__builtin_mul_overflow(bytes, f, &bytes)) return overflow("granite decoder KV bytes");
    }
    registry::DecoderStateAllocation a;
    a.state_id = kGraniteSelfKvState;
    a.positions = rows;
    a.hard_cap = kGranitePositionCap;
    a.bytes = p.resident ? registry::StateBytes{0, bytes} : registry::StateBytes{bytes, 0};
    a.kind = registry::DecoderStateKind::SelfAttentionKv;
    return std::vector{a};
}

}  // namespace vestral::models::granite_speech
