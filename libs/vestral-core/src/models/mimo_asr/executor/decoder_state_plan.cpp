/*
 * Predicts the decoder's key/value state from a sample count, a sample rate and pack metadata,
 * without touching any audio. Token frames are found by following the length through resampling,
 * STFT, two convolutions and a down-sampling step; whole groups of them plus the fixed prompt give
 * the positions to store. The pack-level planner reads the geometry once and reuses it for each
 * ask, while the audio minimum searches with the same frame arithmetic. A change to the encoder's
 * length rules has to be mirrored here, or the plan no longer fits the real prompt.
 */
#include "models/mimo_asr/executor/decoder_state_plan.h"

#include <fmt/format.h>

#include <numeric>

#include "audio_frontend/stft_framer.h"
#include "common/fewest_accepted.h"
#include "common/first_failure.h"
#include "models/mimo_asr/encoder/audio_tokenizer.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "models/mimo_asr/tokenizer/tokenizer.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::mimo_asr {

namespace {

using registry::DecoderStateError;
using PlanError = registry::DecoderStatePlanningError;
constexpr std::string_view kFamily = "mimo-asr";

std::unexpected<DecoderStateError> state_error(auto kind) { return std::unexpected(DecoderStateError{std::move(kind)}); }
std::unexpected<DecoderStateError> overflow(std::string_view what) { return state_error(DecoderStateError::ArithmeticOverflow{what}); }
std::unexpected<DecoderStateError> too_short() { return state_error(DecoderStateError::Unavailable{"mimo-asr audio is too short to produce one input-local group"}); }

// The encoder's stride-`stride` convolution of width `kernel` padded by kernel / 2 on each side.
std::expected<std::uint64_t, DecoderStateError> padded_conv(std::uint64_t length, std::uint64_t kernel, std::uint64_t stride) {
    // An empty result is reported as an overflow of the padded length.
    if (auto out = conv1d_output_length(length, kernel, stride, kernel / 2)) return *out;
    return overflow("mimo convolution padded length");
}

}  // namespace

// Returns the token frames for `c` samples at rate `r`, or an error when they do not fill one
// group. The result need not be a multiple of group_size.
std::expected<std::uint64_t, DecoderStateError> mimo_token_frames(const MimoDecoderPlanGeometry& g, std::uint64_t c, std::uint32_t r) {
    const std::uint64_t R = g.mel.sample_rate, N = g.mel.n_fft, H = g.mel.hop_length;
    // These are divisors here or in the caller, so zeros are refused before any arithmetic.
    if (H == 0 || g.local.group_size == 0 || R == 0) return state_error(DecoderStateError::DivisionByZero{});
    std::uint64_t resampled = c;
    // Audio already at the model's rate keeps its length. Zero samples also skip this branch and
    // are refused later as having no frames.
    if (c != 0 && r != R) {
        if (r == 0) return state_error(DecoderStateError::DivisionByZero{});
        // `i` and `o` are the rates in lowest terms and `m` scales them so that an input chunk
        // holds at least 2048 samples. From 44100 to 24000 the divisor is 300, so i = 147, o = 80
        // and m = 14, giving chunks of 2058 in and 1120 out.
        const std::uint64_t d = std::gcd<std::uint64_t>(r, R), i = r / d, o = R / d, m = (2048 + i - 1) / i;
        // The rounding below can add up to 4096, so lengths near the top of the range are refused
        // first.
        if (c > UINT64_MAX - 4097) return overflow("padded input length");
        // Rounds up to a multiple of 4096 that is strictly larger: 5000 becomes 8192, and so does
        // 4096.
        const std::uint64_t padded = (c & ~std::uint64_t{4095}) + 4096;
        std::uint64_t in_chunk = 0, out_chunk = 0;
        if (__builtin_mul_overflow(m, i, &in_chunk) || __builtin_mul_overflow(m, o, &out_chunk)) return overflow("output FFT size");
        // Only whole chunks produce output: 8192 / 2058 is 3, so 5000 samples at 44100 become 3 *
        // 1120 = 3360.
        if (__builtin_mul_overflow(padded / in_chunk, out_chunk, &resampled)) return overflow("output sample count");
    }
    using K = audio_frontend::StftError::Kind;
    auto stft = [&](K kind) {
        const std::string text = audio_frontend::StftError{.kind = kind, .samples = resampled, .n_fft = N, .hop = H}.to_string();
        return state_error(DecoderStateError::Unavailable{"mimo-asr STFT shape is invalid: " + text});
    };
    // A zero window has to be caught before the frame count, where it would pass as valid
    // geometry.
    if (N == 0) return stft(K::InvalidGeometry);
    std::uint64_t padded = 0;
    // Half a window is added on each side, rounded down when N is odd.
    if (__builtin_add_overflow(resampled, 2 * (N / 2), &padded)) return stft(K::PaddingOverflow);
    // Zero samples need their own test: for an even N the padding alone would fill one window and
    // count as a frame.
    if (resampled == 0 || padded < N) return stft(K::NoFrames);
    // With N = 960, H = 240 and 24000 samples, the padded length is 24960 and there are 24000 /
    // 240 + 1 = 101 frames.
    const std::uint64_t t1 = (padded - N) / H + 1;
    auto t2 = padded_conv(t1, g.tokenizer.conv_kernel_size, g.tokenizer.conv1_stride);
    if (!t2) return t2;
    auto t3 = padded_conv(*t2, g.tokenizer.conv_kernel_size, g.tokenizer.conv2_stride);
    if (!t3) return t3;
    // Guards the unsigned subtraction below, which would wrap for a length of 0 or 1.
    if (*t3 < 2) return too_short();
    // Counts windows of two steps: a length of 51 with stride 2 gives 49 / 2 + 1 = 25 frames.
    const std::uint64_t frames = (*t3 - 2) / g.tokenizer.down_sample_stride + 1;
    if (frames < g.local.group_size) return too_short();
    return frames;
}

std::expected<registry::DecoderStateAllocation, DecoderStateError> plan_mimo_decoder_state(const MimoDecoderPlanGeometry& g, std::uint64_t c, std::uint32_t r,
                                                                                          std::uint64_t sequences) {
    std::uint64_t limit = 0, scaled = 0;
    // Compares c * 1000 with r * 30000, which is the 30 s limit in integers. At 16000 Hz, 480000
    // samples pass and 480001 do not.
    if (__builtin_mul_overflow(c, 1000, &scaled) || __builtin_mul_overflow(std::uint64_t{r}, 30000, &limit)) return overflow("mimo-asr family sample limit");
    if (scaled > limit) return state_error(DecoderStateError::InvocationSampleLimitExceeded{c, std::uint64_t{r} * 30});
    auto frames = mimo_token_frames(g, c, r);
    if (!frames) return std::unexpected(std::move(frames.error()));
    std::uint64_t prompt = 0;
    // Each whole group takes one prompt position and leftover frames take none: 27 frames in
    // groups of 4 add 6 positions.
    if (__builtin_add_overflow(*frames / g.local.group_size, g.fixed_prompt_tokens, &prompt)) return overflow("mimo-asr prompt positions");
    auto fits = registry::check_prompt_generation_capacity(kMimoSelfKvState, prompt, kMimoGeneratedTokens, g.llm.context_length);
    if (!fits) return std::unexpected(std::move(fits.error()));
    // The last generated token is not fed back to the decoder, so it needs no position: a prompt
    // of 100 with 20 generated tokens would need 119.
    return registry::kv_state_bytes({.state_id = kMimoSelfKvState,
                                     .kind = registry::DecoderStateKind::SelfAttentionKv,
                                     .positions = prompt + kMimoGeneratedTokens - 1,
                                     .hard_cap = g.llm.context_length,
                                     .geometry = {g.llm.block_count, g.llm.head_count_kv, g.llm.key_length},
                                     .host = g.kv,
                                     .resident = g.kv,
                                     .sequences = sequences});
}

std::expected<registry::PlannedDecoderState, PlanError> plan_mimo_decoder_states_for_pack(const ggml_runtime::GgufMetadata& metadata,
                                                                                           const registry::DecoderInvocation& invocation,
                                                                                           const registry::DecoderInvocationEnvelope& envelope,
                                                                                           bool accelerated) {
    auto metadata_failed = [](const MimoMetadataError& e) { return PlanError{PlanError::MetadataUnavailable{kFamily, e.to_string()}}; };
    auto family_failed = [](std::string text) { return PlanError{PlanError::PromptTokenCountUnavailable{kFamily, std::move(text)}}; };
    FirstFailure<PlanError> plan;
    auto llm = plan.value([&] { return read_mimo_llm_config(metadata); }, metadata_failed);
    auto mel = plan.value([&] { return read_mimo_mel_config(metadata); }, metadata_failed);
    auto tok = plan.value([&] { return read_mimo_audio_tokenizer_config(metadata); }, metadata_failed);
    auto local = plan.value([&] { return read_mimo_input_local_config(metadata); }, metadata_failed);
    auto special = plan.value([&] { return read_mimo_special_token_ids(metadata); }, metadata_failed);
    auto tokenizer = plan.value([&] { return build_mimo_tokenizer(metadata, *special); }, family_failed);
    // Built with a single audio position so that the fixed part of the prompt can be measured.
    auto prompt = plan.value([&] { return build_mimo_decode_prompt(*tokenizer, 1); }, family_failed);
    // An empty prompt would make the size() - 1 below wrap to a huge token count.
    plan.refuse_if(prompt && prompt->ids.empty(), [&] { return family_failed("dummy audio span was absent from the tokenized prompt"); });
    if (!plan) return std::move(plan).failure();
    // The one dummy audio position is taken off again, because real audio positions are added per
    // ask.
    MimoDecoderPlanGeometry g{std::move(*tok), *llm, *mel, *local, prompt->ids.size() - 1, registry::KvElementType::F32};
    const auto backend = accelerated ? qwen_decoder::BackendClass::Gpu : qwen_decoder::BackendClass::Cpu;
    // The element type changes the byte count, so it is settled by backend and key length before
    // the first ask is planned.
    if (qwen_decoder::qwen_kv_cache_uses_q8_for_backend(backend, g.llm.key_length)) g.kv = registry::KvElementType::Q8_0;
    return registry::plan_within_envelope(kFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        return plan_mimo_decoder_state(g, ask.samples, ask.sample_rate_hz, ask.generation_steps);
    });
}

std::expected<std::uint64_t, std::string> mimo_asr_audio_minimum(const ggml_runtime::GgufMetadata& metadata) {
    FirstFailure<std::string> read;
    // Only the three configs that the frame arithmetic reads are filled in.
    MimoDecoderPlanGeometry g;
    g.tokenizer = read.take([&] { return read_mimo_audio_tokenizer_config(metadata); });
    g.mel = read.take([&] { return read_mimo_mel_config(metadata); });
    g.local = read.take([&] { return read_mimo_input_local_config(metadata); });
    if (!read) return std::move(read).failure();
    // The returned minimum is a number of samples at this rate, not at the model's own.
    constexpr std::uint32_t kRate = 16000;
    const std::uint64_t upper = std::uint64_t{kRate} * 30;  // the family's sample limit
    // A length is accepted when it gives at least one full group; every error, whatever its kind,
    // counts as a refusal.
    const auto fewest = fewest_accepted(upper, [&](std::uint64_t samples) { return mimo_token_frames(g, samples, kRate).has_value(); });
    if (!fewest) return std::unexpected(std::string("mimo-asr audio of 30 s gives no input-local group"));
    return *fewest;
}

}  // namespace vestral::models::mimo_asr
