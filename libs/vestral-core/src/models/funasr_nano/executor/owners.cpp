/*
 * Builds the runtimes that the three owner pools hold and checks them out exclusively. Each
 * checkout hands the pool a quote step, which moves the inputs into a FunasrNanoOwnerQuote, and a
 * build step, which makes the runtime from it. The decoder's quote is worked out from the pack's
 * tensor index, and its build runs under admission of that quote, with the retained bytes measured
 * on the finished decoder. The unified build makes encoder, adapter and decoder together and
 * refuses them unless they share one GPU backend and one weight binding.
 */
#include "models/funasr_nano/executor/owners.h"

#include <fmt/format.h>

#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/native_execution_scope.h"
#include "models/funasr_nano/decoder/greedy_decode.h"
#include "models/funasr_nano/encoder/runner_options.h"
#include "models/qwen_decoder/family_loader.h"
#include "models/qwen_decoder/runtime_quote.h"
#include "packs/tensor_reader_open.h"
#include "pools/checkout_pinned_actor.h"

namespace vestral::models::funasr_nano {

namespace {

using Error = FunasrNanoExecutorError;
using K = FunasrNanoExecutorError::Kind;

constexpr std::string_view kEncoderAdapterRole = "encoder-adapter";
constexpr std::string_view kDecoderRole = "decoder";
constexpr std::string_view kUnifiedRole = "unified-runtime";

Error ownership(std::string_view role, std::string text) { return Error{K::RuntimeOwnership, std::move(text), std::string(role)}; }
Error decoder_stage_failure(const host_memory::StageFailure& failure) { return ownership(kDecoderRole, failure.stage + ": " + failure.detail); }
Error unified_contract(std::string_view text) { return Error{K::RuntimeMetadata, std::string(text)}; }

auto actor_failure(std::string_view role) {
    return [role](execution::PinnedRuntimeActorError error) { return ownership(role, error.to_string()); };
}

// The quote's contract and the loader both use this binding, so the bytes quoted are for the same
// tensor names that get loaded.
const auto& kBinding = qwen_decoder::kFunAsrNanoDecoderBinding;

std::expected<qwen_decoder::QwenDecoderContract, Error> decoder_contract(const FunasrNanoLlmMetadata& llm) {
    return transform_error(qwen_decoder::build_qwen_decoder_contract(llm.decoder_geometry(), kBinding.layer_names, kBinding.tail_names, kBinding.family),
                           [](const std::string& e) { return ownership(kDecoderRole, std::string(kBinding.contract_failure) + e); });
}

// Both stages get the same options, as the unified lane needs. The encoder is built first, and the
// adapter is skipped if it fails; the error kind, Encoder or Adapter, tells which one stopped the
// build.
std::expected<FunasrNanoEncoderAdapterRuntime, Error> build_stages(const FunasrNanoOwnerInputs& in, const ggml_runtime::GraphRunnerOptions& options) {
    FirstFailure<Error> build;
    auto encoder = build.value([&] { return build_funasr_nano_encoder_runtime(in.pack.source, in.encoder, options); }, failed_as<Error>(K::Encoder));
    auto adapter = build.value([&] { return funasr_adaptor_weights(in.pack.source, in.adaptor, options); }, failed_as<Error>(K::Adapter));
    return std::move(build).result([&] { return FunasrNanoEncoderAdapterRuntime{std::move(*encoder), std::move(*adapter)}; });
}

// The decoder kinds quote the decoder before any owner thread starts.
auto decoder_quote(FunasrNanoOwnerInputs& inputs, bool booked) {
    // The inputs are captured by reference and moved out on success, so the lambda works once and
    // must run while the checkout function's parameter is alive. The quote is evaluated before the
    // mapping lambda moves them.
    return [&inputs, booked] {
        return transform_value(quote_funasr_nano_decoder(inputs.pack.source, inputs.llm), [&](host_memory::HostStateQuote quote) {
            // With a quote retaining 500 bytes, a decoder owner books 500 and a unified owner 0.
            // The number must be read here, before the quote is moved into the result.
            const std::uint64_t retained = booked ? quote.retained_bytes : 0;
            return FunasrNanoOwnerQuote{std::move(inputs), std::move(quote), retained};
        });
    };
}

// A null runner gives the default binding, whose Cpu backend fails the unified check. The two
// pointers serve only as identities to compare and are not followed.
FunasrNanoRunnerBinding funasr_nano_runner_binding(const ggml_runtime::GgmlGraphRunner* runner, const ggml_runtime::LoadedWeightSet* loaded) {
    if (!runner) return {};
    const void* backend = runner->backend ? static_cast<const void*>(runner->backend->get()) : nullptr;
    const void* weights = loaded != nullptr ? static_cast<const void*>(loaded->context().context()) : nullptr;
    return {runner->backend_kind, runner->scheduler != nullptr, backend, weights};
}

}  // namespace

// No decoder is built here: the bytes come from the tensor index and the decoder contract, so a
// pack whose contract doesn't hold is refused before the costly load.
std::expected<host_memory::HostStateQuote, Error> quote_funasr_nano_decoder(const ggml_runtime::RuntimeSource& source, const FunasrNanoLlmMetadata& llm) {
    FirstFailure<Error> quoting;
    auto reader = quoting.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); }, [](const auto& e) {
        return ownership(kDecoderRole, fmt::format("decoder quote tensor reader failed: {}", e.to_string()));
    });
    auto contract = quoting.value([&] { return decoder_contract(llm); });
    auto runtime = quoting.value(
        [&] { return qwen_decoder::quote_qwen_decoder_runtime(*reader->index, *contract, qwen_decoder::qwen3_llm_logits_ggml_enabled()); },
        [](std::string e) { return ownership(kDecoderRole, std::move(e)); });
    auto quote = quoting.value(
        [&] {
            return host_memory::new_host_state_quote("funasr-nano-decoder-runtime:" + ggml_runtime::runtime_source_content_id(source), runtime->peak,
                                                     runtime->retained);
        },
        decoder_stage_failure);
    return std::move(quoting).result([&] { return std::move(*quote); });
}

std::expected<FunasrNanoDecoderRuntime, Error> measure_funasr_nano_decoder_host_state(const ggml_runtime::RuntimeSource& source,
                                                                                      const FunasrNanoLlmMetadata& llm,
                                                                                      ggml_runtime::GraphBackendKind placement,
                                                                                      const host_memory::HostStateQuote& quote,
                                                                                      const host_memory::HostAdmissionClock& clock) {
    // Holds the two parts until admission returns, because FunasrNanoDecoderRuntime also needs the
    // admission, which isn't available while the build is running.
    struct Built {
        qwen_decoder::QwenDecoderRuntime decoder;
        decoding::MappedTokenEmbedding embedding;
    };
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Built>, Error> {
        qwen_decoder::QwenDecoderRuntimeOptions options;
        options.backend = placement;
        // On a device the decoder multiplies the pack's loaded tensors, the binding the encoder shares.
        if (placement != ggml_runtime::GraphBackendKind::Cpu) options.bind_native = &source;
        FirstFailure<Error> build;
        auto decoder = build.value([&] { return qwen_decoder::load_qwen_llm_decoder_runtime(source, llm.decoder_geometry(), kBinding, options); },
                                   failed_as<Error>(K::Decoder));
        auto reader = build.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); }, failed_as<Error>(K::Decoder));
        auto embedding = build.value([&] { return decoding::map_token_embedding(*reader, "token_embd.weight", llm.d_model, llm.vocab_size); },
                                     [](const auto& e) { return Error{K::Decoder, fmt::format("token-embedding gather failed: {}", e.to_string())}; });
        // What the built decoder keeps on the host, measured on it.
        auto retained = build.value([&] { return quote_funasr_nano_logits_and_embedding(*decoder, *embedding); },
                                    [](std::string e) { return ownership(kDecoderRole, std::move(e)); });
        return std::move(build).result([&] {
            // Only the retained bytes are measured; the peak is restated from the quote. A quote
            // of peak 900 and retained 500 whose finished decoder keeps 480 yields 900 and 480.
            return host_memory::MeasuredHostState<Built>{Built{std::move(*decoder), std::move(*embedding)}, quote.peak_bytes, *retained};
        });
    };
    // The build's own nested claims (graph contexts, loaded weights) join the provisional claim's cohort.
    execution::ProvisionalCohortGuard cohort;
    // The guard above is a local, so it covers the whole admission, build included. The admission
    // and the state it admitted then go into one object, so the reservation lasts as long as the
    // decoder it covers.
    return transform_value(host_memory::admit_measured_host_state(quote, build_measure, decoder_stage_failure, clock), [](auto admitted) {
        return FunasrNanoDecoderRuntime{std::move(admitted.admission), std::move(admitted.state.decoder), std::move(admitted.state.embedding)};
    });
}

std::expected<void, Error> check_funasr_nano_unified_runtime(const FunasrNanoRunnerBinding& encoder, const FunasrNanoRunnerBinding& adapter,
                                                             const FunasrNanoRunnerBinding& decoder) {
    auto direct = [](const FunasrNanoRunnerBinding& b) { return b.backend == ggml_runtime::GraphBackendKind::Gpu && !b.scheduled; };
    // Adapter and decoder are each compared with the encoder, which makes all three equal. Three
    // null weight pointers would compare equal too, so the null tests below are needed. The
    // adapter needs none of its own: once the encoder's weights are non-null, a null adapter
    // binding fails this comparison.
    const bool coalesced = adapter.weights == encoder.weights && decoder.weights == encoder.weights &&
                           adapter.backend_handle == encoder.backend_handle && decoder.backend_handle == encoder.backend_handle;
    return FirstFailure<Error>()
        .refuse_if(!direct(encoder) || !direct(adapter) || !direct(decoder),
                   [] { return unified_contract("unified FunASR-Nano runtime requires direct GPU encoder, adapter, and decoder lanes"); })
        .refuse_if(encoder.weights == nullptr, [] { return unified_contract("unified FunASR-Nano encoder did not retain a loaded weight binding"); })
        .refuse_if(decoder.weights == nullptr, [] { return unified_contract("unified FunASR-Nano decoder did not retain a loaded weight binding"); })
        .refuse_if(!coalesced, [] { return unified_contract("unified FunASR-Nano runtime did not coalesce its pack-wide weight binding"); })
        .status();
}

std::expected<FunasrNanoOwnerCheckout<FunasrNanoEncoderAdapterRuntime, FunasrNanoRuntimeKey>, Error> checkout_exclusive_owner_funasr_encoder_adapter(
    const FunasrNanoOwnerPool<FunasrNanoEncoderAdapterRuntime, FunasrNanoRuntimeKey>& pool, FunasrNanoRuntimeKey key, FunasrNanoOwnerInputs inputs) {
    // There is no host-state quote and zero bytes are booked, so this step can't fail, and the
    // build below must not read host_state.
    auto quote = [&inputs]() -> std::expected<FunasrNanoOwnerQuote, Error> { return FunasrNanoOwnerQuote{std::move(inputs), std::nullopt, 0}; };
    auto build = [](FunasrNanoOwnerQuote q) { return build_stages(q.inputs, funasr_nano_stage_runner_options(q.inputs.placement)); };
    return pools::checkout_pinned_actor(pool, std::move(key), std::nullopt, quote, build, actor_failure(kEncoderAdapterRole));
}

std::expected<FunasrNanoOwnerCheckout<FunasrNanoDecoderOwner, FunasrNanoDecoderRuntimeKey>, Error> checkout_exclusive_owner_funasr_decoder(
    const FunasrNanoOwnerPool<FunasrNanoDecoderOwner, FunasrNanoDecoderRuntimeKey>& pool, FunasrNanoDecoderRuntimeKey key, FunasrNanoOwnerInputs inputs) {
    // The quote step for this kind fills host_state on success, which is why it is dereferenced
    // here without a test.
    auto build = [](FunasrNanoOwnerQuote q) {
        return transform_value(measure_funasr_nano_decoder_host_state(q.inputs.pack.source, q.inputs.llm, q.inputs.placement, *q.host_state),
                               [](FunasrNanoDecoderRuntime runtime) {
                                   // Read before the runtime is moved into the owner. The figure
                                   // comes from the admission and not from the quote: if 480 is
                                   // settled against a quoted 500, the owner carries 480.
                                   const std::uint64_t retained = runtime.admission.admitted_retained;
                                   return FunasrNanoDecoderOwner{std::move(runtime), retained};
                               });
    };
    return pools::checkout_pinned_actor(pool, std::move(key), std::nullopt, decoder_quote(inputs, true), build, actor_failure(kDecoderRole));
}

std::expected<FunasrNanoOwnerCheckout<FunasrNanoUnifiedRuntime, FunasrNanoUnifiedRuntimeKey>, Error> checkout_exclusive_owner_funasr_unified(
    const FunasrNanoOwnerPool<FunasrNanoUnifiedRuntime, FunasrNanoUnifiedRuntimeKey>& pool, FunasrNanoDecoderRuntimeKey key, FunasrNanoOwnerInputs inputs,
    const ggml_runtime::GraphRunnerOptions& stage_options) {
    // The options are copied into the lambda, so the build does not lean on the caller's
    // reference. They must be the ones added to the key below, or an owner would be stored under
    // options it was not built with.
    auto build = [stage_options](FunasrNanoOwnerQuote q) -> std::expected<FunasrNanoUnifiedRuntime, Error> {
        FirstFailure<Error> build;
        auto stages = build.value([&] { return build_stages(q.inputs, stage_options); });
        // The placement has to be a GPU one: only then is the decoder told to bind the pack's
        // loaded tensors, which the check below needs in order to find the same weights in all
        // three.
        auto decoder = build.value([&] { return measure_funasr_nano_decoder_host_state(q.inputs.pack.source, q.inputs.llm, q.inputs.placement, *q.host_state); });
        // Runs last, because the backends and weight contexts it compares exist only after the
        // builds. A refusal drops stages and decoder alike, and no owner is made.
        build.take([&] {
            const FunasrNanoEncoderRuntime& e = *stages->encoder;
            const FunasrNanoAdapterRuntime& a = *stages->adapter;
            return check_funasr_nano_unified_runtime(funasr_nano_runner_binding(e.runner ? &*e.runner : nullptr, e.loaded.get()),
                                                     funasr_nano_runner_binding(a.runner ? &*a.runner : nullptr, a.loaded.get()),
                                                     funasr_nano_runner_binding(&decoder->decoder.runner, decoder->decoder.loaded.get()));
        });
        return std::move(build).result([&] { return FunasrNanoUnifiedRuntime{std::move(*stages), std::move(*decoder)}; });
    };
    // The stage options become part of the key, so requests with different runner options don't
    // share an owner. Passing false books 0 bytes in the pool, which leaves the decoder's host
    // bytes to its own admission.
    return pools::checkout_pinned_actor(pool, pools::with_stage_runners(std::move(key), stage_options), std::nullopt, decoder_quote(inputs, false), build,
                                        actor_failure(kUnifiedRole));
}

}  // namespace vestral::models::funasr_nano
