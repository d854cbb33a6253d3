/*
 * Runs a request in two stages that may use different owners. Encoding builds the prompt, turns
 * audio into mel frames and encoder rows, and derives the token budget and decoder plan; decoding
 * takes that result, makes sure a decoder of sufficient capacity is resident, and runs the greedy
 * decode. Encoding must come first, since its plan and row width also size a rebuilt decoder.
 * Stage errors are turned into one executor error type, and the debug dumps go to stderr only when
 * their switch is present.
 */
#include "models/cohere/owner_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <span>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/cohere/switches.h"
#include "models/cohere/token_budget.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/tensor_reader_open.h"
#include "registry/pack_handle.h"

namespace vestral::models::cohere {

using XE = CohereExecutorError;

namespace {

// The decoder serves requests of up to 30 s without being rebuilt.
constexpr std::uint64_t kWindowSamples = 30 * 16000;

// Ids past the end of the table print as missing instead of being indexed. With six table entries
// and entry 5 being "a", the ids 5 and 9 give "5:a | 9:<missing>".
std::string token_list(const CohereTokenizer& t, std::span<const std::uint32_t> ids) {
    std::string out;
    for (std::uint32_t id : ids) out += fmt::format("{}{}:{}", out.empty() ? "" : " | ", id, id < t.id_table.size() ? t.id_table[id] : "<missing>");
    return out;
}

void dump_tokens(const CohereTokenizer& t, std::span<const std::uint32_t> prompt, const CohereDecodeResult& r) {
    // The switch is tested before any formatting, so a normal run does not pay for building the
    // token lists.
    if (!cohere_switch_present(kCohereDebugTokens)) return;
    std::fputs(fmt::format("vestral cohere prompt tokens: {}\nvestral cohere generated tokens: {}\nvestral cohere decoded text: {}\n",
                           token_list(t, prompt), token_list(t, r.tokens), r.text)
                   .c_str(),
               stderr);
}

std::string four_decimals(std::span<const float> values) {
    std::string out;
    for (float v : values) out += fmt::format("{}{:.4f}", out.empty() ? "" : ", ", v);
    return out;
}

// Mel bin 0 over the first frames, then frame 0 over the first bins (values are frame-major).
void dump_mel(const CohereLogMel& mel) {
    if (!cohere_switch_present(kCohereDebugTokens) || mel.n_frames == 0 || mel.n_mels == 0) return;
    std::vector<float> bin0;
    // Frames lie one after another, so bin 0 of frame t is at t * n_mels: with 80 bins the indices
    // are 0, 80, 160, 240 and 320. Fewer than five frames give a shorter list.
    for (std::uint64_t t = 0; t < std::min<std::uint64_t>(5, mel.n_frames); ++t) bin0.push_back(mel.values[t * mel.n_mels]);
    const std::span<const float> frame0 = std::span(mel.values).first(std::min<std::uint64_t>(5, mel.n_mels));
    std::fputs(fmt::format("vestral cohere mel m=0, t=0..4: [{}]\nvestral cohere mel t=0, m=0..4: [{}]\n", four_decimals(bin0), four_decimals(frame0)).c_str(),
               stderr);
}

// The first values of the encoder rows and the statistics of frame 0.
void dump_encoder(const CohereEncoderRows& rows) {
    // Besides the switch, this guard ensures that frame 0 holds at least one value, which the mean
    // below divides by.
    if (!cohere_switch_present(kCohereDebugEncoder) || rows.rows == 0 || rows.width == 0 || rows.values.empty()) return;
    const std::span<const float> values(rows.values);
    // Clamped because taking more elements than the span holds is undefined, should the values be
    // shorter than one row.
    const std::span<const float> frame0 = values.first(std::min<std::uint64_t>(values.size(), rows.width));
    double sum = 0;
    // Starting from opposite infinities lets the first finite value replace both. A NaN loses both
    // comparisons and leaves lo and hi as they were, but it shows up in the mean.
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (float v : frame0) {
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    std::fputs(fmt::format("vestral cohere encoder: frames={} hidden={} first8=[{}] frame0_mean={:.6} frame0_min={:.6} frame0_max={:.6}\n", rows.rows, rows.width,
                           four_decimals(values.first(std::min<std::size_t>(8, values.size()))), sum / static_cast<double>(frame0.size()), lo, hi)
                   .c_str(),
               stderr);
}

// These flatten a stage's own error to text and keep the stage in the executor error. Any extra
// fields of the source error are lost, which is why the greedy decode below maps its error
// separately.
constexpr auto owner_decoder_error = [](const auto& e) { return XE::decoder(e.to_string()); };
constexpr auto owner_encoder_error = [](const auto& e) { return XE::encoder(e.to_string()); };
constexpr auto owner_frontend_error = [](const auto& e) { return XE::frontend(e.to_string()); };

}  // namespace

CohereDecoderPlan cohere_request_plan(const CohereHyperparameters& h, std::uint64_t cache_positions, std::uint64_t frames) {
    // The 30 s window in encoder frames, at eight hops per frame rounded up, plus one. With a hop
    // of 160, 480000 samples make 3000 hops, then 375, then 376 frames. A zero hop counts as 1 to
    // avoid dividing by zero.
    const std::uint64_t window_frames = (kWindowSamples / std::max<std::uint64_t>(h.hop_length, 1) + 7) / 8 + 1;
    // Short requests share the window's span and only longer ones raise it: 100 frames plan {100,
    // 376, 376}, 500 frames plan {500, 500, 500}.
    const std::uint64_t cross = std::max(frames, window_frames);
    return {{cache_positions, h.decoder_max_ctx, h.decoder_max_ctx}, {frames, cross, cross}};
}

std::expected<CohereEncoderOwner, CohereExecutorError> build_cohere_encoder_owner(std::shared_ptr<const CoherePreparedRuntime> prepared,
                                                                                 const ggml_runtime::RuntimeSource& source) {
    // The runtime is built from prepared before the lambda moves that pointer into the owner. The
    // pointer must not be null, and on failure no owner is made.
    auto encoder = build_cohere_encoder_runtime(*prepared->encoder, prepared->hparams, source, ggml_runtime::GraphBackendKind::Cpu);
    return transform_value(transform_error(std::move(encoder), owner_encoder_error),
                           [&](std::unique_ptr<CohereEncoderRuntime> built) { return CohereEncoderOwner{std::move(prepared), std::move(built)}; });
}

std::expected<CohereEncodedRequest, CohereExecutorError> encode_cohere_owner_request(CohereEncoderOwner& owner, const CohereOwnerRequest& request) {
    const CoherePreparedRuntime& p = *owner.prepared;
    const CohereHyperparameters& h = p.hparams;
    // The steps below dereference earlier results without checking them, so they rely on run
    // skipping a step once one has failed. The first failure is then returned from a single place.
    FirstFailure<XE> run;
    const auto base = run.value([&] { return build_cohere_decode_prompt(*p.tokenizer, request.prompt); }, owner_decoder_error);
    auto prompt = run.value([&] { return extend_cohere_prompt_with_context(*base, request.prompt, h); }, owner_decoder_error);
    // The condition is evaluated even after a failed prompt step, hence the test of base first.
    // Checking here refuses the request before the mel and encoder work, and the final return
    // dereferences end_of_text.
    run.refuse_if(base && !base->end_of_text, [] { return XE::decoder("cohere decode prompt is missing EOS token id"); });

    CohereStageClock clock;
    const auto mel = run.value([&] { return cohere_logmel(request.audio, p.frontend); }, owner_frontend_error);
    if (run) {
        clock.done("frontend", fmt::format("frames={} mels={}", mel->n_frames, mel->n_mels));
        dump_mel(*mel);
    }
    auto rows = run.value([&] { return run_cohere_encoder(*owner.encoder, {mel->values, mel->n_frames, mel->n_mels}); }, owner_encoder_error);
    if (run) {
        clock.done("encoder", fmt::format("frames={} hidden={}", rows->rows, rows->width));
        dump_encoder(*rows);
    }

    // The budget uses the prompt after its context was added, since those tokens also take up
    // decoder positions.
    const auto schedule = run.value([&] { return cohere_token_budget(prompt->size(), rows->rows, h.decoder_max_ctx); }, owner_decoder_error);
    if (!run) return std::move(run).failure();
    const CohereDecoderPlan plan = cohere_request_plan(h, schedule->cache_positions, rows->rows);
    // A rate of 0 becomes 1 so the division is defined; the duration then equals the sample count.
    // Normally 32000 samples at 16000 Hz give 2 s.
    const std::uint32_t rate = request.audio.sample_rate_hz == 0 ? 1 : request.audio.sample_rate_hz;
    const float duration = static_cast<float>(audio::audio_samples_slice(request.audio.samples).size()) / static_cast<float>(rate);
    return CohereEncodedRequest{std::move(*prompt), *base->end_of_text, std::move(*rows), schedule->budget, plan, duration};
}

namespace {

std::expected<std::unique_ptr<CohereDecoderRuntime>, CohereExecutorError> decoder_for(const CoherePreparedRuntime& p, const ggml_runtime::RuntimeSource& source,
                                                                                     const CohereDecoderPlan& plan, std::uint64_t cross_hidden,
                                                                                     const ggml_runtime::GraphRunnerOptions& options) {
    // Both the first build and a later rebuild come through here, so they differ only in plan,
    // cross width and source. The source is passed by address and must outlive the call.
    CohereDecoderBuild build{plan, cross_hidden, options};
    build.weight_source = &source;
    return transform_error(build_cohere_decoder_runtime(*p.decoder, p.hparams, build), owner_decoder_error);
}

}  // namespace

std::expected<CohereDecoderOwner, CohereExecutorError> build_cohere_decoder_owner(std::shared_ptr<const CoherePreparedRuntime> prepared,
                                                                                 const ggml_runtime::RuntimeSource& source, const CohereDecoderPlan& plan,
                                                                                 std::uint64_t cross_hidden, const ggml_runtime::GraphRunnerOptions& options) {
    return transform_value(decoder_for(*prepared, source, plan, cross_hidden, options), [&](std::unique_ptr<CohereDecoderRuntime> decoder) {
        // The owner gets its own clone of the source and the options, so a later rebuild needs
        // nothing from the caller of this function. Moving prepared is fine here because
        // decoder_for has already returned.
        return CohereDecoderOwner{registry::clone_runtime_source(source), std::move(prepared), std::move(decoder), options};
    });
}

std::expected<CohereDecodeResult, CohereExecutorError> decode_cohere_owner_request(CohereDecoderOwner& owner, const CohereEncodedRequest& encoded,
                                                                                  const CohereOwnerRequest& request,
                                                                                  const ggml_runtime::JobCancelToken& control) {
    const CoherePreparedRuntime& p = *owner.prepared;
    CohereStageClock clock;
    // A null decoder is a valid state: it is what a failed rebuild leaves behind, and the next
    // request then tries to build again.
    if (!owner.decoder || !check_cohere_decoder_resident_capacity(*owner.decoder, encoded.plan)) {
        // The old decoder is released before the new one is built, so this owner does not hold two
        // decoders at once.
        owner.decoder.reset();
        auto rebuilt = decoder_for(p, owner.source, encoded.plan, encoded.rows.width, owner.options);
        if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
        owner.decoder = std::move(*rebuilt);
    }
    // Prompt, rows and duration come from encoded, but timestamps and phrases from request, so
    // both arguments must belong to the same request.
    auto decoded = transform_error(cohere_greedy_decode(*owner.decoder, *p.tokenizer,
                                                        {encoded.prompt, encoded.end_of_text, request.word_timestamps, encoded.duration_seconds, request.phrases},
                                                        encoded.rows, control),
                                   [](const CohereDecoderGraphError& e) {
                                       // Unlike the shared decoder mapping, this one carries
                                       // request_refused over, so the caller can still tell a
                                       // refused request from other decoder failures.
                                       XE failed = XE::decoder(e.to_string());
                                       failed.request_refused = e.request_refused;
                                       return failed;
                                   });
    if (decoded) {
        clock.done("decoder", fmt::format("generated_tokens={} text_len={}", decoded->tokens.size(), decoded->text.size()));
        dump_tokens(*p.tokenizer, encoded.prompt, *decoded);
    }
    return decoded;
}

}  // namespace vestral::models::cohere
