/*
 * Turns a pack's inputs into long-lived runtime owners, built on actors of their own. A checkout
 * supplies the pool with two steps: a quote step, which moves the inputs into a quote object, and
 * a build step, which consumes that object to make the encoder, the decoder or both. The split
 * kinds book no bytes, while the unified kind first estimates its layer table and later measures
 * the real one under a host-memory admission. Failures from runners, graph setup and admission are
 * mapped to one execution error type on the way out.
 */
#include "models/qwen/runtime_owners.h"

#include <fmt/format.h>

#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/qwen/lora_adapters.h"
#include "models/qwen/unified_lanes.h"
#include "nn/llm_decoder.h"
#include "pools/checkout_pinned_actor.h"

namespace vestral::models::qwen {

namespace {

using Error = Qwen3AsrExecutionError;

constexpr std::string_view kEncoderComponent = "audio-encoder";
constexpr std::string_view kDecoderComponent = "decoder";
constexpr std::string_view kUnifiedComponent = "unified-runtime";
constexpr std::string_view kUnifiedResourcePrefix = "qwen-unified-gpu-runtime:";

// Reads the setting again on each call; with none set, a decoder is built for one CPU thread.
std::uint64_t cpu_threads() { return ggml_runtime::env_ggml_cpu_threads().value_or(1); }

Error ownership(std::string_view component, std::string message) { return {Error::RuntimeOwnership{component, std::move(message)}}; }
// Folds a host-memory failure into the ownership error as "stage: detail", so the quote and the
// admission fail in the same form.
Error unified_stage_failure(const host_memory::StageFailure& failure) {
    return ownership(kUnifiedComponent, failure.stage + ": " + failure.detail);
}

// Split kinds quote nothing: the inputs pass on unchanged.
auto unquoted(Qwen3AsrOwnerInputs& inputs) {
    // The closure refers to the caller's inputs and moves them out, so it must run while that
    // caller is still active and gives full inputs only once.
    return [&inputs]() -> std::expected<Qwen3AsrOwnerQuote, Error> { return Qwen3AsrOwnerQuote{std::move(inputs), std::nullopt, 0}; };
}

auto actor_failure(std::string_view component) {
    return [component](execution::PinnedRuntimeActorError error) { return ownership(component, error.to_string()); };
}

std::expected<QwenAudioEncoderRunner, Error> build_encoder(const Qwen3AsrOwnerBuilds& builds, const Qwen3AsrOwnerInputs& inputs) {
    // The argument of value_or is evaluated in either case, so the placement's default options are
    // worked out even when the request brought its own.
    return transform_error(builds.encoder(inputs.pack.source, inputs.encoder_options.value_or(qwen3_asr_encoder_runner_options(inputs.placement))),
                           [](std::string message) { return Error{Error::AudioEncoder{std::move(message)}}; });
}

std::expected<qwen_decoder::QwenDecoderRuntime, Error> build_decoder(const Qwen3AsrOwnerBuilds& builds, const Qwen3AsrOwnerInputs& inputs,
                                                                                   bool graph_logits) {
    // The build receives these targets as a span, so the vector has to outlive that call. Without
    // an adapter it is empty.
    const auto targets = inputs.adapter ? qwen3_asr_lora_targets(*inputs.adapter) : std::vector<qwen_decoder::QwenLoraTarget>{};
    // The logits head is built with the decoder: its failure is the head's own.
    return transform_error(builds.decoder(inputs.pack.source, *inputs.host, inputs.placement, graph_logits, targets),
                           [](qwen_decoder::QwenFamilyDecoderError error) {
                               // A failed head keeps its bare message; other decoder failures
                               // become a runtime contract error with a prefix.
                               if (error.kind == qwen_decoder::QwenFamilyDecoderError::Kind::LogitsHead) return Error{Error::LogitsHead{std::move(error.message)}};
                               return Error{Error::RuntimeContract{fmt::format("qwen3-asr whole-decoder graph init failed: {}", error.to_string())}};
                           });
}

std::expected<Qwen3AsrEncoderOwner, Error> build_qwen3_audio_encoder_owner(const Qwen3AsrOwnerBuilds& builds, Qwen3AsrOwnerQuote quote) {
    return transform_value(build_encoder(builds, quote.inputs), [&](QwenAudioEncoderRunner runner) {
        return Qwen3AsrEncoderOwner{std::move(quote.inputs.host), std::move(runner)};
    });
}

}  // namespace

Qwen3AsrOwnerBuilds default_qwen3_asr_owner_builds() {
    return {[](const ggml_runtime::RuntimeSource& source, const ggml_runtime::GraphRunnerOptions& options) -> std::expected<QwenAudioEncoderRunner, std::string> {
                return transform_error(new_qwen_audio_encoder_runner(source, options), [](const QwenAudioEncoderError& error) { return error.to_string(); });
            },
            [](const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host, ggml_runtime::GraphBackendKind placement,
               bool graph_logits, std::span<const qwen_decoder::QwenLoraTarget> lora) {
                // The thread count is looked up when a decoder is built, not when this set of
                // builds is made.
                return build_qwen3_asr_decoder(source, host, placement, cpu_threads(), graph_logits, lora);
            }};
}

std::optional<std::uint64_t> qwen_resident_layer_handle_bytes(std::uint64_t layers) {
    std::uint64_t bytes = 0;
    // Zero layers give zero bytes, which is a valid size; only a product past 64 bits gives none.
    // Callers therefore test the optional, not the number.
    if (__builtin_mul_overflow(layers, std::uint64_t{sizeof(nn::LlmDecoderLayerWeights)}, &bytes)) return std::nullopt;
    return bytes;
}

std::expected<Qwen3AsrOwnerQuote, Error> quote_qwen3_unified_owner(Qwen3AsrOwnerInputs inputs) {
    // The layer count comes from the host half's contract, as no decoder exists yet; the build
    // later counts the layers really loaded.
    auto bytes = qwen_resident_layer_handle_bytes(inputs.host->decoder_contract.geometry.n_layers);
    if (!bytes) return std::unexpected(ownership(kUnifiedComponent, "qwen resident decoder layer handles Vec capacity byte count overflowed"));
    const std::string resource_id = std::string(kUnifiedResourcePrefix) + ggml_runtime::runtime_source_content_id(inputs.pack.source);
    auto quote = transform_error(host_memory::new_host_state_quote(resource_id, *bytes, *bytes), unified_stage_failure);
    return transform_value(std::move(quote), [&](host_memory::HostStateQuote state) {
        // Read before the braces below, which evaluate left to right and would have moved the
        // state away by the time its byte count was needed.
        const std::uint64_t retained = state.retained_bytes;
        return Qwen3AsrOwnerQuote{std::move(inputs), std::move(state), retained};
    });
}

std::expected<Qwen3AsrDecoderOwner, Error> build_qwen3_decoder_owner(const Qwen3AsrOwnerBuilds& builds, Qwen3AsrOwnerQuote quote) {
    // The decoder build reads the host through quote.inputs, so the host moves into the owner only
    // in this callback, after the build has ended. The false leaves the logits head off.
    return transform_value(build_decoder(builds, quote.inputs, false), [&](qwen_decoder::QwenDecoderRuntime decoder) {
        return Qwen3AsrDecoderOwner{std::move(quote.inputs.host), std::move(decoder)};
    });
}

std::expected<Qwen3AsrUnifiedOwner, Error> build_qwen3_unified_owner(const Qwen3AsrOwnerBuilds& builds, Qwen3AsrOwnerQuote quote,
                                                                                   const host_memory::HostAdmissionClock& clock) {
    struct Built {
        QwenAudioEncoderRunner encoder;
        qwen_decoder::QwenDecoderRuntime decoder;
    };
    const Qwen3AsrOwnerInputs& inputs = quote.inputs;
    // Works on quote.inputs by reference and leaves them in place, because the host they hold is
    // still needed for the finished owner.
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Built>, Error> {
        FirstFailure<Error> build;
        std::optional<QwenAudioEncoderRunner> runner;
        std::optional<qwen_decoder::QwenDecoderRuntime> decoder;
        build.put(runner, [&] { return build_encoder(builds, inputs); });
        build.put(decoder, [&] { return build_decoder(builds, inputs, true); });
        // Dereferences both slots, so it depends on FirstFailure passing over this step when
        // either build has failed.
        build.then([&] { return validate_unified_runtime_lanes(qwen_unified_lanes(*runner, *decoder), inputs.placement); },
                   [](std::string message) { return Error{Error::RuntimeContract{std::move(message)}}; });
        // With no decoder the count is a present 0, so the overflow refusal below does not fire on
        // top of a failed build. With 28 loaded layers it is 28 times the size of one
        // LlmDecoderLayerWeights.
        const auto measured = decoder ? qwen_resident_layer_handle_bytes(decoder->layers.size()) : std::optional<std::uint64_t>(0);
        build.refuse_if(!measured, [] { return ownership(kUnifiedComponent, "qwen resident decoder layer handles Vec capacity byte count overflowed"); });
        return std::move(build).result([&] {
            return host_memory::MeasuredHostState<Built>{Built{std::move(*runner), std::move(*decoder)}, *measured, *measured};
        });
    };
    // The claim is provisional until reconciled, which holds system memory for its cohort: the
    // build's own nested claims (graph contexts, loaded weights) must join that cohort, not wait on it.
    execution::ProvisionalCohortGuard cohort;
    // Needs a quote made by quote_qwen3_unified_owner: the split kinds' quotes have no host state
    // to dereference. The host is moved out only in the callback, once the decoder build has
    // finished reading it.
    return transform_value(host_memory::admit_measured_host_state(*quote.host_state, build_measure, unified_stage_failure, clock), [&](auto admitted) {
        // Copied out first, since the admission is the first thing moved in the braces below.
        const std::uint64_t retained = admitted.admission.admitted_retained;
        return Qwen3AsrUnifiedOwner{std::move(admitted.admission), std::move(quote.inputs.host), std::move(admitted.state.encoder),
                                    std::move(admitted.state.decoder), retained};
    });
}

std::expected<Qwen3AsrOwnerCheckout<Qwen3AsrEncoderOwner>, Error> checkout_exclusive_owner_qwen3_audio_encoder(
    const Qwen3AsrOwnerPool<Qwen3AsrEncoderOwner>& pool, const pools::RuntimeOwnerKeyA& key, const Qwen3AsrOwnerBuilds& builds,
    Qwen3AsrOwnerInputs inputs) {
    // Holds builds by reference and runs on the new actor's thread, so it counts on the checkout
    // waiting for the build before this frame ends.
    auto build = [&builds](Qwen3AsrOwnerQuote quote) { return build_qwen3_audio_encoder_owner(builds, std::move(quote)); };
    return pools::checkout_pinned_actor(pool, key, std::nullopt, unquoted(inputs), build, actor_failure(kEncoderComponent));
}

std::expected<Qwen3AsrOwnerCheckout<Qwen3AsrDecoderOwner, Qwen3AsrDecoderKey>, Error> checkout_exclusive_owner_qwen3_decoder(
    const Qwen3AsrOwnerPool<Qwen3AsrDecoderOwner, Qwen3AsrDecoderKey>& pool, const Qwen3AsrDecoderKey& key, const Qwen3AsrOwnerBuilds& builds,
    Qwen3AsrOwnerInputs inputs) {
    auto build = [&builds](Qwen3AsrOwnerQuote quote) { return build_qwen3_decoder_owner(builds, std::move(quote)); };
    // Requests with different adapters need different keys, because the LoRA targets are fixed
    // when the decoder is built and a reused owner ignores these inputs.
    return pools::checkout_pinned_actor(pool, key, std::nullopt, unquoted(inputs), build, actor_failure(kDecoderComponent));
}

std::expected<Qwen3AsrOwnerCheckout<Qwen3AsrUnifiedOwner, Qwen3AsrUnifiedKey>, Error> checkout_exclusive_owner_qwen3_unified(
    const Qwen3AsrOwnerPool<Qwen3AsrUnifiedOwner, Qwen3AsrUnifiedKey>& pool, const Qwen3AsrUnifiedKey& key, const Qwen3AsrOwnerBuilds& builds,
    Qwen3AsrOwnerInputs inputs) {
    // Moves the inputs out, so it is good for one call. Unlike the split kinds' quote it can fail,
    // and it gives the pool a byte count to book.
    auto quote = [&inputs] { return quote_qwen3_unified_owner(std::move(inputs)); };
    auto build = [&builds](Qwen3AsrOwnerQuote quote) { return build_qwen3_unified_owner(builds, std::move(quote)); };
    return pools::checkout_pinned_actor(pool, key, std::nullopt, quote, build, actor_failure(kUnifiedComponent));
}

}  // namespace vestral::models::qwen
