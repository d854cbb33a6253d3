#include "models/funasr_nano/executor/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "audio_frontend/kaldi_fbank.h"
#include "audio_frontend/lfr_stack.h"
#include "ggml_runtime/job_cancel.h"
#include "models/funasr_nano/decoder/greedy_decode.h"
#include "models/funasr_nano/encoder/encoder_graph.h"
#include "nn/sinusoid.h"

namespace vestral::models::funasr_nano {

namespace {

std::unexpected<std::string> failed(std::string_view kind, std::string text) { return std::unexpected(fmt::format("funasr-nano {} failed: {}", kind, text)); }

std::string frontend_text(const audio_frontend::FbankFrontendError& e) {
    using K = audio_frontend::FbankFrontendError::Kind;
    if (e.kind == K::NonFiniteSample) return "funasr-nano frontend requires finite 16 kHz mono f32 audio";
    if (e.kind == K::TooShort) return fmt::format("funasr-nano audio is too short to produce one fbank frame ({} samples)", e.samples);
    return fmt::format("LFR features {}x{} do not match feature dim {}", e.rows, e.cols, e.dim);
}

// Encoder then adaptor on the owner's runners, each runner's transient working set released
// after its graph whatever the graph returned; the first N adaptor rows are the audio tokens.
std::expected<std::pair<std::vector<float>, std::uint64_t>, std::string> run_funasr_nano_encoder_adaptor(FunasrNanoRuntime& rt,
                                                                                                        std::span<const float> rows,
                                                                                                        std::uint64_t frames) {
    auto hidden = run_funasr_nano_encoder_graph(*rt.encoder, rows, frames, rt.encoder_metadata.feature_dim);
    auto released = ggml_runtime::release_runner_scheduler(*rt.encoder->runner);
    if (!hidden) return failed("encoder", hidden.error().to_string());
    if (!released) return failed("encoder", FunasrNanoEncoderError::graph_build("release_transient_scheduler_working_set", released.error()).to_string());
    auto adapted = run_funasr_nano_adapter_graph(*rt.adapter, hidden->data, hidden->rows, hidden->cols);
    released = ggml_runtime::release_runner_scheduler(*rt.adapter->runner);
    if (!adapted) return failed("adapter", adapted.error().to_string());
    if (!released) {
        return failed("adapter", FunasrNanoAdapterError{FunasrNanoAdapterError::Kind::GraphStage, "release_transient_scheduler_working_set", released.error()}.to_string());
    }
    if (adapted->rows == 0) return failed("adapter", "no audio tokens produced");
    const std::uint64_t n = std::min(funasr_nano_audio_token_count(hidden->rows), adapted->rows), l = rt.adaptor_metadata.llm_dim;
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(n, l, &count)) return failed("adapter", "audio token row length overflowed");
    if (adapted->values.size() < count) return failed("adapter", fmt::format("adapter returned {} values, expected at least {}", adapted->values.size(), count));
    adapted->values.resize(count);
    return std::pair{std::move(adapted->values), n};
}

}  // namespace

std::expected<std::string, std::string> execute_funasr_nano_request(FunasrNanoRuntime& rt, std::span<const float> samples) {
    const float duration = static_cast<float>(samples.size()) / static_cast<float>(kFunasrNanoSampleRate);
    if (duration > kFunasrNanoAudioCapSeconds) {
        return std::unexpected(fmt::format("funasr-nano audio duration {:.1f}s exceeds the upstream {:.1f}s hard cap", duration, kFunasrNanoAudioCapSeconds));
    }
    const auto fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_HAMMING_OPTIONS);
    auto frames = audio_frontend::compute_kaldi_fbank(fbank, samples);
    if (!frames) return failed("frontend", frontend_text(audio_frontend::FbankFrontendError::from_fbank(frames.error())));
    auto lfr = audio_frontend::stack_lfr_frames(frames->values, frames->width);
    if (!lfr) return failed("frontend", frontend_text(lfr.error()));
    if (lfr->width != rt.encoder_metadata.feature_dim) {
        return failed("frontend", fmt::format("LFR feature dim {} does not match encoder feature dim {}", lfr->width, rt.encoder_metadata.feature_dim));
    }
    auto rows = nn::sanm_position_encoding({}, lfr->values, lfr->width, rt.encoder_metadata.d_model);
    if (!rows) return failed("frontend", std::move(rows.error()));
    auto audio = run_funasr_nano_encoder_adaptor(rt, rows->values, rows->rows);
    if (!audio) return std::unexpected(std::move(audio.error()));

    auto prompt = build_funasr_nano_prompt_tokens(rt.tokenizer, audio->second);
    if (!prompt) return failed("decode prompt", prompt.error().to_string());
    const std::uint64_t p = prompt->ids.size(), cap = rt.llm_metadata.max_positions;
    if (p + kFunasrNanoGenerationBudget > cap) {
        return failed("decoder-state capacity contract",
                      fmt::format("decoder state 'funasr-nano.decoder.self_kv' semantic context requires prompt {} + generation {} = {} positions, "
                                  "exceeding model cap {}",
                                  p, kFunasrNanoGenerationBudget, p + kFunasrNanoGenerationBudget, cap));
    }
    FunasrNanoDecodeJob job{std::move(*prompt), std::move(audio->first), p + kFunasrNanoGenerationBudget - 1};
    auto decoded = decode_funasr_nano_request(*rt.decoder, rt.embedding, rt.tokenizer, std::move(job), ggml_runtime::new_job_cancel_token());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(decoded->text);
}

}  // namespace vestral::models::funasr_nano
