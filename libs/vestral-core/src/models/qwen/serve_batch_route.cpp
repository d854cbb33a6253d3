/*
 * Connects one encoded audio request to the shared Qwen decode batch. A gate decides whether the
 * request qualifies, a prepared object gives the batch its embeddings, token text and decoder, and
 * the request builder combines prompt, token budget and decode policy into one decode request. The
 * run step then sends that request down a lane and waits for the reply, which becomes either a
 * transcription result or a failure that says whether the batch was merely busy. The prepared
 * object and the gate read the same grouped-query switch, so they have to stay in step.
 */
#include "models/qwen/serve_batch_route.h"

#include <fmt/format.h>

#include <numeric>

#include "arch/registry_error.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "decoding/decode_policy_prompt.h"
#include "models/qwen/decode_prompt.h"
#include "models/qwen/policy_tokenizer.h"
#include "models/qwen/request_checks.h"
#include "registry/env_switch.h"
#include "registry/family_result.h"
#include "registry/pack_handle.h"

namespace vestral::models::qwen {

namespace {

using qwen_decoder::QwenServeBatchRequest;

// Holds its own share of the host half and its own source, so it does not depend on the request
// that created it.
class Qwen3AsrServeBatchPrepared final : public qwen_decoder::QwenServeBatchPrepared {
public:
    Qwen3AsrServeBatchPrepared(SharedQwen3AsrHost host, ggml_runtime::RuntimeSource source, std::uint64_t cpu_threads)
        : host_(std::move(host)), source_(std::move(source)), cpu_threads_(cpu_threads) {}

    std::expected<std::vector<float>, std::string> token_embedding_row(std::uint32_t id) const override {
        // The lookup takes a span of ids; this one covers just the by-value parameter, which lives
        // until the call returns.
        return transform_error(decoding::gather_mapped_token_embeddings(host_->embedding, std::span(&id, 1)),
                               [](const auto& error) { return error.to_string(); });
    }
    std::optional<std::expected<std::string, std::string>> token_text(std::span<const std::uint32_t> ids) const override {
        // An absent value means the pack has no tokenizer, which is distinct from the inner error
        // of a tokenizer that failed on these ids.
        if (!host_->tokenizer) return std::nullopt;
        return qwen3_asr_token_text(*host_->tokenizer, ids);
    }
    std::expected<qwen_decoder::QwenDecoderRuntime, std::string> build_decoder(qwen_decoder::BackendClass backend_class) const override {
        // The false leaves the logits head off, and no LoRA targets are passed, as requests with
        // an adapter do not take this route.
        auto decoder = transform_error(build_qwen3_asr_decoder(source_, *host_, backend_class, cpu_threads_, false),
                                       [](const auto& error) { return error.to_string(); });
        // Several rows a step need the native grouped-query lane, on any device unless switched off.
        if (decoder) decoder->native_gqa_lane = qwen_decoder::qwen_llm_native_gqa_enabled(false);
        return decoder;
    }

private:
    SharedQwen3AsrHost host_;
    ggml_runtime::RuntimeSource source_;
    std::uint64_t cpu_threads_;
};

}  // namespace

bool qwen3_asr_takes_serve_batch(std::uint64_t max_batch, bool adapter, bool snapshot, ggml_runtime::GraphBackendKind placement) {
    // A max_batch of 1 leaves nobody to share a step with. The last test is the same call that
    // build_decoder stores as the decoder's lane, so an admitted request does not meet a decoder
    // with that lane switched off.
    return max_batch >= 2 && !adapter && !snapshot && placement != ggml_runtime::GraphBackendKind::Cpu &&
           qwen_decoder::qwen_llm_native_gqa_enabled(false);
}

std::shared_ptr<const qwen_decoder::QwenServeBatchPrepared> qwen3_asr_serve_batch_prepared(SharedQwen3AsrHost host,
                                                                                          const ggml_runtime::RuntimeSource& source,
                                                                                          std::uint64_t cpu_threads) {
    // The source arrives by reference, so a clone is stored and the shared object can outlive the
    // caller's.
    return std::make_shared<const Qwen3AsrServeBatchPrepared>(std::move(host), registry::clone_runtime_source(source), cpu_threads);
}

std::expected<QwenServeBatchRequest, Qwen3AsrExecutionError> qwen3_asr_serve_batch_request(const Qwen3AsrHostRuntime& host, const Qwen3AsrServeBatchInputs& inputs,
                                                                              QwenAudioEncoderOutput encoded, const registry::TranscriptionOptions& options) {
    const Qwen3AsrModelConfig& config = host.config;
    // Null when the pack has no tokenizer; the prompt and policy steps receive that null, and the
    // end token then comes from the config.
    const Qwen3AsrTokenizer* tokenizer = host.tokenizer ? &*host.tokenizer : nullptr;
    const auto registry_text = [](const arch::BuiltinRegistryError& error) { return arch::fmt_builtin_registry_error(error); };
    FirstFailure<std::string> build;
    const auto prompt = build.then([&] { return build_qwen3_asr_decode_prompt(config, tokenizer, encoded.rows, options); });
    const std::uint64_t prompt_len = prompt.token_ids.size();
    // Turns prompt length and audio length into a token budget and a count of cache positions,
    // bounded by the model's maximum. The budget limits the decode; the positions are checked
    // against the plan.
    const auto capacity = build.then([&] { return qwen3_asr_decode_capacity(prompt_len, inputs.samples, config.sample_rate, config.llm_max_positions); },
                                     prefixed("qwen3-asr decode token budget is unavailable: "));
    // Every request of a pack and envelope shares the planned resident span; without a plan, the model's.
    const std::uint64_t reserve = inputs.plan == nullptr ? config.llm_max_positions
                                                         : build.then([&] { return check_qwen3_asr_planned_capacity(inputs.plan, capacity.kv_positions); });
    const auto policy = build.then([] { return decoding::lookup_decode_policy(kQwen3AsrDecodePolicy); }, registry_text);
    const decoding::Seq2SeqDecodeOptions decode_options{prompt.token_ids, static_cast<std::size_t>(config.llm_vocab_size),
                                                        static_cast<std::size_t>(capacity.budget), tokenizer ? tokenizer->eos_id : config.eos_token_id};
    const auto phrases = registry::requested_bias_phrases(options, kQwen3AsrPhraseBoost);
    const auto loop_failure = [](std::string message, bool refused) {
        return std::unexpected(Qwen3AsrExecutionError{Qwen3AsrExecutionError::GreedyDecodeLoop{std::move(message)}, refused});
    };
    // After a failure the values above may be mere defaults, so this check has to come before the
    // policy is used. These failures are not marked as refusals; a policy prompt error below
    // decides that for itself.
    if (!build) return loop_failure(std::move(build).failure().error(), false);
    auto greedy = decoding::build_decode_policy_prompt(policy, decode_options, Qwen3AsrPolicyTokenizer(config, tokenizer), phrases);
    if (!greedy) return loop_failure(registry_text(greedy.error()), arch::refuses_request(greedy.error()));

    // Lists the prompt positions that the encoder rows replace, in order: a span starting at 9
    // with length 3 gives 9, 10, 11.
    std::vector<std::uint64_t> positions(prompt.audio_span_len);
    std::iota(positions.begin(), positions.end(), std::uint64_t{prompt.audio_span_start});
    QwenServeBatchRequest r;
    r.pack_path = inputs.pack_path;
    // The adapter part is constant because this route serves requests without one.
    r.runtime_key = {inputs.runtime_identity, "qwen", "adapter=none"};
    r.greedy = std::move(*greedy);
    // The encoder values are moved only here, after the last step that can fail and after their
    // row count has shaped the prompt.
    r.prompt = qwen_decoder::QwenServeBatchDevicePrompt{prompt.token_ids, std::move(encoded.values), std::move(positions)};
    r.backend_class = inputs.placement;
    r.prepared_runtime = inputs.prepared;
    r.control = inputs.control;
    r.geometry = host.decoder_contract.geometry;
    r.max_positions = config.llm_max_positions;
    r.planned_positions = capacity.kv_positions;
    r.stable_reserve = reserve;
    // 48000 samples at a rate of 16000 give 3 seconds. The floor of 1 keeps a configured rate of 0
    // from dividing by zero.
    r.audio_seconds = static_cast<float>(inputs.samples) / static_cast<float>(std::max<std::uint32_t>(config.sample_rate, 1));
    r.word_timestamps = options.word_timestamps;
    r.text_policy = policy.text_rule;
    return r;
}

Qwen3AsrServeBatchFailure map_qwen3_asr_serve_batch_error(const serve_batch::ServeBatchError& error) {
    std::string text = serve_batch::serve_batch_error_text(qwen_decoder::kQwenServeBatchWord, error);
    // The queue_full flag is set only together with busy, so a caller may test busy first and use
    // queue_full to pick the kind of retry.
    if (const auto busy = serve_batch::serve_batch_busy(error)) return {std::move(text), true, busy->queue_full};
    return {std::move(text), false, false};
}

std::expected<Qwen3AsrRequestResult, Qwen3AsrServeBatchFailure> run_qwen3_asr_serve_batch(const Qwen3AsrServeBatchLanes& lanes,
                                                                                         QwenServeBatchRequest request, std::uint64_t max_batch) {
    // Copied before the call, because the request is moved in the same argument list and the order
    // in which arguments are evaluated is not fixed.
    const auto control = request.control;
    auto reply = serve_batch::serve_batch_lane<qwen_decoder::QwenServeBatchFamily>(
        lanes, serve_batch::serve_batch_route_config(std::min(max_batch, kQwen3AsrServeBatchWidthCap), max_batch), std::move(request), control);
    auto result = transform_value(std::move(reply), [](qwen_decoder::QwenServeBatchResult done) {
        return Qwen3AsrRequestResult{std::move(done.text), std::move(done.words), std::move(done.tokens)};
    });
    return transform_error(std::move(result), [](const serve_batch::ServeBatchError& error) { return map_qwen3_asr_serve_batch_error(error); });
}

}  // namespace vestral::models::qwen
