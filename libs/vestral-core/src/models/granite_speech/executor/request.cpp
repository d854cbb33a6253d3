/*
 * Takes one request from mono samples to text: the samples are length-checked, encoded into audio
 * rows, joined to a tokenized prompt and decoded greedily through the runtime's session. A
 * FirstFailure carries the outcome from step to step, so later steps are skipped once one has
 * failed and the earliest failure is what the caller reads. The decode session belongs to the
 * runtime and is shared between requests, so a guard resets it after the decoder step is gone.
 * Running out of token budget is turned back into a normal result that holds the text so far.
 */
#include "models/granite_speech/executor/request.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/job_cancel.h"
#include "models/granite_speech/executor/prepared_runtime.h"
#include "models/granite_speech/text/prompt.h"

namespace vestral::models::granite_speech {

namespace {

using decoding::Seq2SeqGreedyDecodeError;

// Overrides nothing, so the driver sees the base class's behaviour; generated ids become text
// through the decode_text callback instead.
class GranitePolicyTokenizer final : public decoding::DecodePolicyTokenizer {};

// Drops the session's per-request state on every exit.
struct SessionReset {
    // Held by reference: the session must outlive the guard.
    GraniteDecodeSession& session;
    ~SessionReset() { reset_granite_decode_session(session); }
};

}  // namespace

std::string granite_stage_failure(std::string_view stage, std::string_view text) { return fmt::format("granite-speech ggml executor {} failed: {}", stage, text); }

std::string granite_audio_failure(const GraniteSpeechAudioError& error) {
    using Stage = GraniteSpeechAudioError::Stage;
    // Frontend errors carry two prefixes: message "x" reads "granite-speech ggml executor frontend
    // failed: granite-speech frontend stft failed: x".
    if (error.stage == Stage::Frontend) return granite_stage_failure("frontend", "granite-speech frontend stft failed: " + error.message);
    // A stage that is neither Frontend nor Encoder is reported as the projector.
    return granite_stage_failure(error.stage == Stage::Encoder ? "encoder" : "projector", error.message);
}

std::expected<void, std::string> check_granite_audio_length(std::uint64_t mono_samples) {
    // A length equal to the cap passes. Past it, the message divides by 16000 samples a second, so
    // 6,400,000 samples read as 400.0s; the 381 and the 10 are literals and do not follow the
    // constants.
    if (mono_samples <= kGraniteMaxSamples) return {};
    return std::unexpected(fmt::format(
        "granite-speech audio duration {:.1f}s exceeds the derived {:.0f}s single-decode cap (decoder context {} tokens at {:.0f} audio tokens/s; "
        "longer audio is the shared longform slicer's job)",
        static_cast<float>(mono_samples) / 16000.0f, 381.0, kGranitePositionCap, 10.0));
}

std::vector<float> granite_mono_samples(std::span<const float> interleaved, std::uint16_t channels) {
    // Zero channels also takes this copy, which keeps the division below from dividing by zero.
    if (channels < 2) return {interleaved.begin(), interleaved.end()};
    // Integer division drops a partial last frame: 7 values in 2 channels give 3 frames.
    std::vector<float> mono(interleaved.size() / channels);
    for (std::size_t f = 0; f < mono.size(); ++f) {
        // Negative zero is the exact identity of float addition: a frame of negative zeros stays
        // -0.0, where a start of +0.0 would turn it positive.
        float sum = -0.0f;
        for (std::uint16_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
        mono[f] = sum / static_cast<float>(channels);
    }
    return mono;
}

std::expected<GraniteDecodedText, std::string> execute_granite_speech_request(GraniteSpeechPreparedRuntime& rt,
                                                                                        std::span<const float> samples,
                                                                                        const std::optional<std::vector<std::string>>& phrases,
                                                                                        const std::optional<GranitePlannedSpans>& planned) {
    FirstFailure<std::string> ready;
    ready.take(check_granite_audio_length(samples.size()));
    if (!ready) return std::move(ready).failure();
    // The result is not inspected yet, so that both schedulers are released even when encoding
    // failed.
    auto encoded = encode_granite_speech_pcm(rt.audio, samples);
    auto encoder_released = ggml_runtime::release_runner_scheduler(*rt.audio.encoder->runner);
    auto projector_released = ggml_runtime::release_runner_scheduler(*rt.audio.projector->runner);
    // An encoding failure is taken before the release results, so it is the one reported when both
    // went wrong; among releases the encoder comes first.
    auto audio = ready.value([&] { return std::move(encoded); }, granite_audio_failure);
    for (const auto& [stage, released] : {std::pair{"encoder", &encoder_released}, std::pair{"projector", &projector_released}}) {
        ready.take(std::move(*released), [stage](const auto& e) {
            return granite_stage_failure(stage, fmt::format("release_transient_scheduler_working_set: {}", e.to_string()));
        });
    }

    const std::string text = granite_prompt_text(phrases ? std::span<const std::string>(*phrases) : std::span<const std::string>());
    // The audio row count goes into tokenization, so the prompt can only be built after encoding;
    // reading audio-> is sound because this step is skipped after a failure.
    const std::vector<std::uint32_t> prompt = ready.then([&] { return tokenize_granite_prompt(rt.tokenizer, text, audio->rows); }, at_stage("prompt assembly"));
    const std::uint64_t p = prompt.size();
    // The budget is subtracted from the cap rather than added to p, so the comparison cannot wrap.
    // A prompt of exactly the difference still fits.
    ready.refuse_if(p > kGranitePositionCap - kGraniteGeneratedTokens,
                    [] { return granite_capacity_failure("granite-speech prompt-plus-generation position arithmetic overflowed"); });
    // The last generated token needs no position, as it is never fed back: a prompt of 100 with a
    // budget of 50 would span 149.
    const std::uint64_t span = p + kGraniteGeneratedTokens - 1;
    // A plan made for another span is refused rather than adapted, since the cache sizes below
    // come from it.
    ready.refuse_if(planned && planned->logical != span, [&] {
        return granite_capacity_failure(fmt::format("granite-speech runtime measured {} KV positions, but the planner proved {}", span, planned->logical));
    });
    // Everything below dereferences audio and trusts span, so no failure may pass this point.
    if (!ready) return std::move(ready).failure();
    std::vector<std::int32_t> ids(prompt.begin(), prompt.end());
    // Declared before step, so it is destroyed after it: the session is reset only once the step
    // that uses it is gone.
    SessionReset reset{*rt.session};
    // Without a plan the resident size equals the whole span.
    GraniteAudioDecoderStep step(*rt.session, rt.embedding, std::move(ids), std::move(audio->values), span, planned ? planned->resident : span);
    const decoding::Seq2SeqDecodeOptions options{prompt, rt.decoder_metadata.vocab_size, kGraniteGeneratedTokens, static_cast<std::uint32_t>(kGraniteStopTokenId)};
    const decoding::Seq2SeqTextDecoder decode_text = [&rt](std::span<const std::uint32_t> generated) {
        return transform_error(decode_granite_tokens(rt.tokenizer, generated),
                               [](const GraniteTokenizerError& e) { return Seq2SeqGreedyDecodeError::tokenizer_decode_failed(e.to_string()); });
    };
    // The cancel token comes from the current request inputs, not from a parameter, so the call
    // depends on that context being set.
    auto decoded = decoding::run_seq2seq_greedy_decode(kGraniteDecodePolicy, options, GranitePolicyTokenizer(), std::nullopt, step, decode_text,
                                                       execution::current_request_inputs().cancel_token);
    if (decoded) return GraniteDecodedText{std::move(decoded->text), decoding::stop_reason_of(*decoded)};
    // A decode cut at its token budget is still a transcript.
    const auto* loop = std::get_if<Seq2SeqGreedyDecodeError>(&decoded.error().error);
    // Another error type gives a null pointer here, and it fails the request like other decode
    // errors do.
    if (loop == nullptr || loop->kind != Seq2SeqGreedyDecodeError::Kind::MaxGeneratedTokensReached) {
        return std::unexpected(granite_stage_failure("decode", decoded.error().to_string()));
    }
    // The error carries the tokens generated so far; they are decoded here, and a tokenizer
    // failure at this point still fails the request.
    return transform_value(transform_error(decode_granite_tokens(rt.tokenizer, loop->tokens), at_stage("decode")),
                           [](std::string cut) { return GraniteDecodedText{std::move(cut), decoding::DecodeStopReason::BudgetUsedUp}; });
}

}  // namespace vestral::models::granite_speech
