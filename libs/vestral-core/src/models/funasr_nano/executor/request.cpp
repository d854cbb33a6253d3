/*
 * Turns one audio request into a decode job through a chain of functions, where each output is the
 * next one's input. The pack records are read first, because their feature width, model width,
 * adaptor width and position limit drive the later stages. Samples become position-encoded LFR
 * rows, the encoder and adaptor graphs turn those into audio token rows, and the last step wraps
 * the rows with a prompt and a position count. Every stage returns an expected value whose error
 * kind names the failing stage. The only state changed in place is the encoder-adapter runtime,
 * whose runners give up their scheduler after use.
 */
#include "models/funasr_nano/executor/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio_frontend/kaldi_fbank.h"
#include "audio_frontend/lfr_stack.h"
#include "models/funasr_nano/decoder/state_plan.h"
#include "models/funasr_nano/encoder/encoder_graph.h"
#include "models/qwen_decoder/planned_capacity.h"
#include "nn/sinusoid.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "registry/executor_interface.h"
#include "registry/kv_state.h"

namespace vestral::models::funasr_nano {

namespace {

using Error = FunasrNanoExecutorError;
using K = FunasrNanoExecutorError::Kind;

// Builds errors that carry a text. The audio length refusal fills Error directly instead, since it
// carries the duration and leaves the text empty.
std::unexpected<Error> failed(K kind, std::string text) { return std::unexpected(Error{kind, std::move(text)}); }

// Any kind other than the first two is worded as a shape mismatch, so a new FbankFrontendError
// kind needs its own branch here.
std::string frontend_text(const audio_frontend::FbankFrontendError& e) {
    using FK = audio_frontend::FbankFrontendError::Kind;
    if (e.kind == FK::NonFiniteSample) return "funasr-nano frontend requires finite 16 kHz mono f32 audio";
    if (e.kind == FK::TooShort) return fmt::format("funasr-nano audio is too short to produce one fbank frame ({} samples)", e.samples);
    return fmt::format("LFR features {}x{} do not match feature dim {}", e.rows, e.cols, e.dim);
}

}  // namespace

std::expected<FunasrNanoPackRecords, Error> read_funasr_nano_pack_records(const ggml_runtime::RuntimeSource& source) {
    // The metadata is parsed once, within limits, and all four readers below work on that one map.
    // The first reader to fail decides the error.
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return failed(K::RuntimeMetadata, metadata.error().message);
    auto encoder = read_funasr_nano_encoder_metadata(*metadata);
    if (!encoder) return failed(K::RuntimeMetadata, encoder.error().to_string());
    auto adaptor = read_funasr_nano_adaptor_metadata(*metadata);
    if (!adaptor) return failed(K::RuntimeMetadata, adaptor.error().to_string());
    auto llm = read_funasr_nano_llm_metadata(*metadata);
    if (!llm) return failed(K::RuntimeMetadata, llm.error().to_string());
    auto tokenizer = load_funasr_nano_pack_tokenizer(*metadata);
    if (!tokenizer) return failed(K::Tokenizer, std::move(tokenizer.error()));
    // The tokenizer is shared and const, so copies of the records refer to one instance.
    return FunasrNanoPackRecords{*encoder, *adaptor, *llm, std::make_shared<const FunasrNanoPackTokenizer>(std::move(*tokenizer))};
}

std::expected<FunasrNanoEncoderInput, Error> funasr_nano_encoder_input(std::span<const float> samples, std::uint32_t sample_rate,
                                                                      const FunasrNanoEncoderMetadata& encoder) {
    // At 16000 Hz, 640000 samples give 40 s, which passes a 40 s cap because the comparison is
    // strict. The cap is tested before any feature work, so overlong audio costs no fbank.
    const float duration = static_cast<float>(samples.size()) / static_cast<float>(sample_rate == 0 ? 1 : sample_rate);
    if (duration > kFunasrNanoAudioCapSeconds) return std::unexpected(Error{K::AudioTooLong, {}, {}, duration});
    const auto fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_HAMMING_OPTIONS);
    auto frames = audio_frontend::compute_family_fbank(fbank, samples);
    if (!frames) return failed(K::Frontend, frontend_text(frames.error()));
    auto lfr = audio_frontend::stack_lfr_frames(frames->values, frames->width);
    if (!lfr) return failed(K::Frontend, frontend_text(lfr.error()));
    // The stacked width is fixed by the frontend, while feature_dim comes from the pack; they must
    // agree before the rows are scaled and given positions.
    if (lfr->width != encoder.feature_dim) {
        return failed(K::Frontend, fmt::format("LFR feature dim {} does not match encoder feature dim {}", lfr->width, encoder.feature_dim));
    }
    auto rows = nn::sanm_position_encoding({}, lfr->values, lfr->width, encoder.d_model);
    if (!rows) return failed(K::Frontend, std::move(rows.error()));
    return FunasrNanoEncoderInput{std::move(rows->values), rows->rows, lfr->width, duration};
}

std::expected<FunasrNanoAudioTokens, Error> run_funasr_nano_encoder_adaptor(FunasrNanoEncoderAdapterRuntime& rt, const FunasrNanoEncoderInput& input,
                                                                           const FunasrNanoAdaptorMetadata& adaptor) {
    auto hidden = run_funasr_nano_encoder_graph(*rt.encoder, input.values, input.rows, input.columns);
    auto released = ggml_runtime::release_runner_scheduler(*rt.encoder->runner);
    // Results are looked at only after the release, so an early return can't skip it. If both
    // failed, the graph's error is the one reported.
    if (!hidden) return failed(K::Encoder, hidden.error().to_string());
    if (!released) return failed(K::Encoder, FunasrNanoEncoderError::graph_build("release_transient_scheduler_working_set", released.error()).to_string());
    auto adapted = run_funasr_nano_adapter_graph(*rt.adapter, hidden->data, hidden->rows, hidden->cols);
    released = ggml_runtime::release_runner_scheduler(*rt.adapter->runner);
    if (!adapted) return failed(K::Adapter, adapted.error().to_string());
    if (!released) {
        const FunasrNanoAdapterError release{FunasrNanoAdapterError::Kind::GraphStage, "release_transient_scheduler_working_set", released.error()};
        return failed(K::Adapter, release.to_string());
    }
    if (adapted->rows == 0) return failed(K::Adapter, "no audio tokens produced");
    // Takes the smaller of the count derived from the encoder rows and the rows the adapter
    // returned. With 50 and 52 at an llm_dim of 1024, 50 rows are kept, or 51200 values.
    const std::uint64_t n = std::min(funasr_nano_audio_token_count(hidden->rows), adapted->rows), l = adaptor.llm_dim;
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(n, l, &count)) return failed(K::Adapter, "audio token row length overflowed");
    if (adapted->values.size() < count) {
        return failed(K::Adapter, fmt::format("adapter returned {} values, expected at least {}", adapted->values.size(), count));
    }
    // The size check above makes this a pure cut: trailing rows are dropped and no zero rows are
    // added.
    adapted->values.resize(count);
    return FunasrNanoAudioTokens{std::move(adapted->values), n};
}

std::expected<FunasrNanoDecodeJob, Error> funasr_nano_decode_job(const FunasrNanoPackRecords& records, FunasrNanoAudioTokens audio,
                                                                 const registry::DecoderStatePlan* plan) {
    if (!std::ranges::all_of(audio.rows, [](float v) { return std::isfinite(v); })) return failed(K::Adapter, "adapter output contains non-finite values");
    // The prompt is built for audio.count tokens, so the count must be that of the rows moved into
    // the job.
    auto prompt = build_funasr_nano_prompt_tokens(*records.tokenizer, audio.count);
    if (!prompt) return failed(K::DecodePrompt, prompt.error().to_string());
    const std::uint64_t p = prompt->ids.size(), cap = records.llm.max_positions;
    auto fits = registry::check_prompt_generation_capacity(kFunasrNanoSelfKvState, p, kFunasrNanoGenerationBudget, cap);
    if (!fits) return failed(K::RuntimeMetadata, fits.error().to_string());
    // The last token of the budget needs no position, as nothing is decoded after it. A prompt of
    // 100 tokens with a budget of 200 would need 299 positions.
    const std::uint64_t positions = p + kFunasrNanoGenerationBudget - 1;
    // Batch requests reach the executor without a plan; a planned one must have proved these positions.
    if (plan != nullptr) {
        auto planned = qwen_decoder::check_causal_planned_capacity(plan, kFunasrNanoSelfKvState, positions);
        if (!planned) return failed(K::DecoderStateCapacity, planned.error().to_string());
    }
    return FunasrNanoDecodeJob{std::move(*prompt), std::move(audio.rows), positions};
}

}  // namespace vestral::models::funasr_nano
