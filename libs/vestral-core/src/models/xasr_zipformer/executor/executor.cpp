/*
 * Plugs the zipformer model into the shared CTC family executor by filling a table of jobs. A
 * request's plan first gives an owner key, then a quote that opens the pack; build turns that
 * opened pack into a runtime, on which the decode and partial jobs run. Live streams get a decoder
 * of their own that reaches the runtime through a call object. The job lambdas capture nothing, so
 * what lasts between requests lives in the runtime and its pool.
 */
#include "models/xasr_zipformer/executor/executor.h"

#include <memory>
#include <utility>

#include "common/expected_chain.h"
#include "execution/request_execution_receipt.h"
#include "models/xasr_zipformer/executor/live_decoder.h"
#include "models/xasr_zipformer/executor/utterance.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"
#include "streaming/transducer_family_session.h"

namespace vestral::models::xasr_zipformer {

namespace {

using Key = pools::RuntimeOwnerKey<pools::OneFlag>;  // the flag: built for an accelerated lane
using Runtime = XasrZipformerPreparedRuntime;
using registry::CtcJobError;
using registry::CtcJobInput;
using registry::CtcJobOutput;

// Any placement class other than Cpu counts as accelerated and maps to the Gpu lane.
bool accelerated(const registry::ExecutionPlacement& placement) { return placement.placement_class != registry::PlacementClass::Cpu; }
ggml_runtime::GraphBackendKind lane_of(bool accelerated) { return accelerated ? ggml_runtime::GraphBackendKind::Gpu : ggml_runtime::GraphBackendKind::Cpu; }
ggml_runtime::GraphBackendKind lane_of(const registry::ExecutionPlacement& placement) { return lane_of(accelerated(placement)); }
CtcJobError job_error(std::string text) { return CtcJobError{std::move(text)}; }

}  // namespace

registry::BuiltinExecutorPair new_xasr_zipformer_executors() {
    auto pool = pools::new_named_owner_pool<Key, actors::PinnedActorOwner<Runtime>>("vestral-xasr-runtime-owner");
    registry::CtcFamilyJobs<Key, Runtime> jobs;
    // The flag is part of the key, so one pack used on both the CPU and an accelerated lane gets
    // two separate runtimes.
    jobs.owner_key = [](const registry::RequestExecutionPlan& plan) {
        return pools::runtime_owner_key<pools::OneFlag>(plan.pack.source, plan.lane,
                                                        pools::OneFlag{static_cast<std::uint8_t>(accelerated(plan.placement))});
    };
    // Opening the pack here lets build reuse the result instead of opening it again.
    jobs.quote = [](const Key&, const registry::RequestExecutionPlan& plan) -> std::expected<registry::CtcFamilyQuote, std::string> {
        auto opened = quote_xasr_pack(plan.pack.source, lane_of(plan.placement));
        if (!opened) return std::unexpected(std::move(opened.error()));
        // The quote runs on the requesting thread, in the request's scope.
        opened->speculative_blank_batch = xasr_speculative_blank_batch_enabled(lane_of(plan.placement));
        // Copied out first, because the next line moves the whole opened pack, quote included,
        // into the shared pointer.
        host_memory::HostStateQuote quote = opened->quote;
        return registry::CtcFamilyQuote{std::move(quote), std::make_shared<XasrOpenedPack>(std::move(*opened))};
    };
    // The void pointer carries no type, so the cast must name the very type the quote job stored.
    // The lane comes from the key's flag, not the placement, so the runtime matches the key it is
    // filed under.
    jobs.build = [](const Key& key, registry::PackHandle pack, registry::ExecutionPlacement, std::shared_ptr<void> opened) {
        return build_xasr_prepared_runtime(*std::static_pointer_cast<const XasrOpenedPack>(opened), pack.source, lane_of(key.extras.value != 0));
    };
    jobs.measure_retained = measure_xasr_prepared_runtime_retained;
    jobs.decode = [](Runtime& runtime, CtcJobInput input) -> std::expected<CtcJobOutput, CtcJobError> {
        // A traced request's trace is the actor's for the decode: the device head records into it.
        const execution::InstalledReceiptScope traced(std::move(input.receipt_recorder));
        auto output = transform_value(transcribe_xasr_utterance(runtime, input.samples, input.word_timestamps),
                                      [](XasrTranscript t) { return CtcJobOutput{std::move(t.text), std::move(t.words), std::nullopt}; });
        return transform_error(std::move(output), job_error);
    };
    // Transcribes the samples it is given from scratch, with word timestamps off since a partial
    // result carries text alone. It keeps no decode state from one partial to the next.
    jobs.partial = [](Runtime& runtime, CtcJobInput input) -> std::expected<registry::CtcPartialResult, CtcJobError> {
        auto partial = transform_value(transcribe_xasr_utterance(runtime, input.samples, false),
                                       [](XasrTranscript t) { return registry::CtcPartialResult{std::move(t.text)}; });
        return transform_error(std::move(partial), job_error);
    };
    // A live session's decoder runs on the session's thread and sends its decodes to the runtime's actor.
    jobs.start_transducer_stream = streaming::transducer_family_stream_start<Key, Runtime>(
        [](XasrLiveDecoder::RuntimeCall call) -> std::expected<std::unique_ptr<streaming::TransducerStream>, std::string> {
            // The inner lambda's return type turns the concrete decoder pointer into the interface
            // pointer, handing over ownership; a failed open passes through as its error text.
            return transform_value(XasrLiveDecoder::open(std::move(call)),
                                   [](std::unique_ptr<XasrLiveDecoder> live) -> std::unique_ptr<streaming::TransducerStream> { return live; });
        });
    // Pool and jobs are moved in, so the returned executors own both and nothing here outlives the
    // call.
    return registry::make_ctc_family_executor(registry::kZipformerTraits, std::move(pool), std::move(jobs));
}

}  // namespace vestral::models::xasr_zipformer
