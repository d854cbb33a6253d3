/*
 * Turns a request's audio into a transcript with speaker segments: it prepares the pack, encodes
 * the audio to rows, builds the prompt for them, checks the decoder positions, decodes text and
 * parses it. The model runs on owners checked out of pools, either one for the encoder and then
 * one for the decoder, or a single unified owner held across both stages. Batch requests and
 * streaming snapshots follow the same path and differ only in whether the unified owner is allowed
 * and in the executor id on their errors. Stages fail with plain strings, which run_request wraps
 * at the end.
 */
#include "models/moss_td/executor/executor.h"

#include <fmt/format.h>

#include "actors/call_pinned_actor.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/device_lane.h"
#include "models/moss_td/decoder/decode_request.h"
#include "models/moss_td/decoder/kv_capacity.h"
#include "models/moss_td/encoder/audio_rows.h"
#include "models/moss_td/executor/owners.h"
#include "models/moss_td/executor/request_checks.h"
#include "models/moss_td/executor/speaker_segments.h"
#include "models/moss_td/runtime/runner_options.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "streaming/snapshot_family_executor.h"

namespace vestral::models::moss_td {

namespace {

using registry::ExecutorBindingError;
using MossKey = MossTdOwnerKey;
using EncoderActor = actors::PinnedActorOwner<MossTdEncoderOwner>;
using DecoderActor = actors::PinnedActorOwner<MossTdDecoderOwner>;
using UnifiedActor = actors::PinnedActorOwner<MossTdUnifiedOwner>;
using UnifiedCheckout = pools::ExclusiveOwnerCheckout<MossKey, UnifiedActor>;

constexpr std::string_view kFamily = "moss-transcribe-diarize";
constexpr std::uint32_t kSampleRate = 16'000;
// The one state this family declares; planned_span looks for the same id and kind in a request's
// plan, so the two must change together.
const registry::DecoderStateComponent kStates[] = {{kMossTdSelfKvState, registry::DecoderStateKind::SelfAttentionKv}};

std::string ownership(std::string_view role, const execution::PinnedRuntimeActorError& e) {
    return fmt::format("moss-transcribe-diarize {} runtime ownership failed: {}", role, e.to_string());
}

// Audio at another rate is refused, not resampled: a 44,100 Hz buffer fails with "audio must be
// 16000 Hz, got 44100".
std::expected<std::vector<float>, std::string> mono_samples(const audio::AudioBuffer& buffer) {
    auto mono = audio::audio_to_mono_at_rate(buffer, kSampleRate);
    if (mono) {
        const auto s = audio::audio_samples_slice(*mono);
        return std::vector<float>(s.begin(), s.end());
    }
    using K = audio::AudioError::Kind;
    // Empty audio is no failure at this point; it becomes zero samples and check_moss_td_audio
    // gives the verdict on the count.
    if (mono.error().kind == K::Empty) return std::vector<float>{};
    if (mono.error().kind == K::SampleRateMismatch) {
        return std::unexpected(fmt::format("moss-transcribe-diarize mel frontend failed: audio must be {} Hz, got {}", kSampleRate, mono.error().got));
    }
    // Every kind not handled above ends up with this message, so a new AudioError kind that means
    // something else needs its own branch.
    return std::unexpected(std::string("moss-transcribe-diarize mel frontend failed: audio samples must be finite"));
}

// The logical and resident spans of the request's plan; a request without one plans its own.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> planned_span(const registry::RequestExecutionPlan& request,
                                                                                 const MossTdPreparedRuntime& prepared, std::uint64_t samples) {
    const std::string prefix = "moss-transcribe-diarize decoder-state capacity contract failed: ";
    // Without a finished plan the capacity is planned from the pack's metadata and this request's
    // sample count, and the one figure serves as both the logical and the resident span.
    if (!request.decoder_state_plan || !request.decoder_state_plan->planned) {
        const MossTdCapacityTopology topology = moss_td_capacity_topology(prepared.metadata, prepared.fixed_prompt_tokens, false);
        auto own = plan_moss_td_kv_capacity(topology, samples, kSampleRate, 1);
        if (!own) return std::unexpected(prefix + own.error().to_string());
        return std::pair{own->positions, own->positions};
    }
    // Id and kind must both match. The logical positions come first in the pair and the reserved
    // ones second, the order in which check_moss_td_planned_kv is given them.
    for (const auto& [logical, reserve] : request.decoder_state_plan->planned->states) {
        if (logical.state_id == kMossTdSelfKvState && logical.kind == registry::DecoderStateKind::SelfAttentionKv) return std::pair{logical.positions, reserve.positions};
    }
    return std::unexpected(prefix + fmt::format("causal decoder state axis '{}' is invalid: decoder-state plan is missing required allocation '{}'",
                                                kMossTdSelfKvState, kMossTdSelfKvState));
}

// Holds nothing of a single request: run is const and keeps the samples, rows and prompt in
// locals, while the prepared cache and the three owner pools carry what is reused between
// requests.
class MossTdExecutor final : public streaming::SnapshotFamilyExecutor {
public:
    MossTdExecutor()
        : SnapshotFamilyExecutor({.executor_id = kMossTdExecutorId,
                                  .streaming_executor_id = kMossTdStreamingExecutorId,
                                  .adapter_id = kMossTdAdapterId,
                                  .planning_family = kFamily,
                                  .streaming_family = kFamily,
                                  .states = kStates}),
          prepared_(new_moss_td_prepared_cache()),
          encoders_(pools::new_named_owner_pool<MossKey, EncoderActor>(kMossTdEncoderOwnerName)),
          decoders_(pools::new_named_owner_pool<MossKey, DecoderActor>(kMossTdDecoderOwnerName)),
          unified_(pools::new_named_owner_pool<MossKey, UnifiedActor>(kMossTdUnifiedOwnerName)) {}

    bool supports_phrase_bias() const override { return false; }
    // The owners and the prepared runtime of a pack are kept in separate stores, so both have to
    // be told that the content id is going away.
    void release_pack(std::string_view content_id) override {
        pools::release_owner_pools(content_id, encoders_, decoders_, unified_);
        registry::evict_cached_prepared_runtime(*prepared_, content_id);
    }
    void release_all() override { pools::purge_owner_pools(encoders_, decoders_, unified_); }

private:
    std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_from_metadata(
        const ggml_runtime::GgufMetadata& metadata, const registry::DecoderStatePlanRequest& request) const override {
        // Every placement class but Cpu is planned as off the CPU, the same split run uses when it
        // picks the backend kind.
        return plan_moss_td_decoder_state(metadata, request.invocation, request.envelope, request.placement_class != registry::PlacementClass::Cpu);
    }

    // Snapshots of live sessions never take the unified owner; their failures name the streaming executor.
    std::expected<registry::TranscriptionResult, ExecutorBindingError> run_request(const registry::RequestExecutionPlan& request,
                                                                                   streaming::RequestRun kind) const override {
        const bool batch = kind == streaming::RequestRun::Batch;
        return transform_error(run(request, batch), [&](std::string message) {
            return ExecutorBindingError{
                ExecutorBindingError::ExecutorFailed{batch ? kMossTdExecutorId : kMossTdStreamingExecutorId, request.adapter_route.adapter_id, std::move(message)}};
        });
    }

    // Both stages on one owner only for a batch request placed on the GPU, on a full-device lane of
    // an accelerator whose stages run unscheduled.
    static bool unified_lane(const registry::RequestExecutionPlan& request, const MossTdLane& lane, const ggml_runtime::GraphRunnerOptions& encoder,
                             const ggml_runtime::GraphRunnerOptions& decoder) {
        // This test asks for exactly the Gpu class, while run sends every class but Cpu to the GPU
        // backend; a class that is neither would use the GPU with separate owners.
        constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
        if (request.placement.placement_class != registry::PlacementClass::Gpu || lane.mode != ggml_runtime::NativeExecutionMode::FullDevice) return false;
        // The device comes from the current request's inputs, not from an argument, so this has to
        // be called while that request is the current one.
        const ggml_runtime::LaneDevice device = execution::current_request_inputs().graph_backend;
        if (execution::coarse_device_lane(&device) == execution::kNoProvider) return false;
        // The same condition that quote_moss_td_unified_owner insists on; if this one were looser,
        // such requests would fail at the quote and not take the separate owners.
        return encoder.backend_kind == kGpu && !encoder.use_scheduler && decoder.backend_kind == kGpu && !decoder.use_scheduler;
    }

    // Runs `job` on the checked-out owner's actor; an actor failure names the stage's role.
    template <class Runtime, class Job>
    static auto call(pools::ExclusiveOwnerCheckout<MossKey, actors::PinnedActorOwner<Runtime>>& checkout, std::string_view role, Job job)
        -> std::invoke_result_t<Job&, Runtime&> {
        // Two results are nested here: the outer one says whether the actor ran the job, the inner
        // one is the job's own. Only the outer failure gets the ownership text; the job's error
        // passes through as it is. The job must therefore return an expected whose error is a
        // string.
        auto reply = actors::call_pinned_actor(checkout.owner(), job);
        if (!reply) return std::unexpected(ownership(role, reply.error()));
        return std::move(*reply);
    }

    // Checks a stage's own owner out of its pool and runs `job` on it.
    template <class Runtime, class Quote, class Build, class Job>
    static auto call_checked_out(const pools::OwnerPoolHandle<MossKey, actors::PinnedActorOwner<Runtime>>& pool, const MossKey& key, Quote quote, Build build,
                                 std::string_view role, Job job) -> std::invoke_result_t<Job&, Runtime&> {
        // The checkout lasts only for this call, so the job's result must own its data and not
        // point into the owner. A failed checkout skips the job and is returned as it stands.
        auto checkout = pools::checkout_pinned_actor(pool, key, std::nullopt, quote, build, [role](execution::PinnedRuntimeActorError e) { return ownership(role, e); });
        return and_then(std::move(checkout), [&](auto&& owner) { return call(owner, role, job); });
    }

    std::expected<registry::TranscriptionResult, std::string> run(const registry::RequestExecutionPlan& request, bool allow_unified) const {
        // Checked before anything is loaded, so a misrouted request costs no pack work and no
        // owner.
        if (request.adapter_route.adapter_id != kMossTdAdapterId) {
            return std::unexpected(fmt::format("moss-transcribe-diarize executor requires adapter '{}', got '{}'", kMossTdAdapterId, request.adapter_route.adapter_id));
        }
        auto prepared = moss_td_prepared_runtime_for_pack(prepared_, request.pack.source);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        // The backend kind settles the lane and both stages' runner options, and through those
        // options the owner keys below.
        const auto placement = request.placement.placement_class == registry::PlacementClass::Cpu ? ggml_runtime::GraphBackendKind::Cpu : ggml_runtime::GraphBackendKind::Gpu;
        const MossTdLane lane = current_moss_td_lane(placement);
        const ggml_runtime::GraphRunnerOptions encoder_options = moss_td_encoder_runner_options(placement, lane);
        const ggml_runtime::GraphRunnerOptions decoder_options = moss_td_decoder_runner_options(placement, lane);
        // The options of both stages are part of the key, so an owner built with one set of runner
        // options is not handed to a request that needs another. A stage with its own owner passes
        // empty options as the second part.
        auto key = [&](const ggml_runtime::GraphRunnerOptions& stage, const ggml_runtime::GraphRunnerOptions& second) {
            return pools::runtime_owner_key<MossTdStageOptions>(request.pack.source, request.lane, {stage, second});
        };
        // Declared at this level so that the checkout spans both stages: no other request can get
        // the owner between encode and decode, and it goes back when run returns.
        std::optional<UnifiedCheckout> unified;
        if (allow_unified && unified_lane(request, lane, encoder_options, decoder_options)) {
            auto quote = [&] { return quote_moss_td_unified_owner(registry::clone_pack_handle(request.pack), *prepared, encoder_options, decoder_options); };
            auto checkout = pools::checkout_pinned_actor(unified_, key(encoder_options, decoder_options), std::nullopt, quote, build_moss_td_unified_owner,
                                                         [](execution::PinnedRuntimeActorError e) { return ownership("unified-runtime", e); });
            // There is no fall back to separate owners: once the unified lane is chosen, failing
            // to get its owner fails the request. This also comes before the audio checks, so on
            // this lane an ownership failure is reported ahead of bad audio.
            if (!checkout) return std::unexpected(std::move(checkout.error()));
            unified.emplace(std::move(*checkout));
        }

        // On the separate path these checks come before the first checkout, so refused audio never
        // takes an encoder owner.
        FirstFailure<std::string> checks;
        const auto samples = checks.take([&] { return mono_samples(request.audio); });
        checks.take([&] { return check_moss_td_audio(samples.size()); });
        if (!checks) return std::move(checks).failure();
        const std::uint64_t count = samples.size();
        // The audio's length for the segment parser: 480,000 samples are 30 seconds.
        const float seconds = static_cast<float>(count) / static_cast<float>(kSampleRate);
        // Handed explicitly to the decode job, the only one of the two jobs that is passed a
        // token.
        const ggml_runtime::JobCancelToken control = execution::current_request_inputs().cancel_token;

        // Works on an encoder owner wherever it comes from, a pool of its own or the encoder half
        // of a unified owner, so both paths run the same code and report the same errors.
        auto encode = [&samples](MossTdEncoderOwner& owner) {
            return transform_error(run_moss_td_audio_rows(*owner.runtime, samples),
                                   [](const MossTdEncoderError& e) { return e.request_text(); });
        };
        // An empty failure as a starting value; one of the two branches below replaces it.
        std::expected<MossTdAudioRows, std::string> rows = std::unexpected(std::string());
        if (unified) {
            rows = call(*unified, "unified-encoder", [&](MossTdUnifiedOwner& owner) { return encode(owner.encoder); });
        } else {
            // The encoder owner goes back to its pool as soon as the audio rows are out.
            auto quote = [&] { return quote_moss_td_encoder_owner(registry::clone_pack_handle(request.pack), *prepared, encoder_options); };
            // The rows are plain host vectors, so they stay usable after the encoder owner has
            // gone back and while the decoder owner is being checked out.
            rows = call_checked_out(encoders_, key(encoder_options, {}), quote, build_moss_td_encoder_owner, "encoder", encode);
        }
        if (!rows) return std::unexpected(std::move(rows.error()));

        // These steps have to follow the encoder and keep their order: the number of audio rows
        // goes into the prompt, the prompt's length into the position plan, and that plan is then
        // compared with the spans reserved for the request. A mismatch is thus reported before any
        // decoding starts.
        FirstFailure<std::string> planned;
        auto prompt = planned.take([&] { return build_moss_td_decode_prompt((*prepared)->tokenizer, rows->rows); },
                                   [](const auto& e) { return fmt::format("moss-transcribe-diarize decode prompt failed: {}", e.to_string()); });
        const MossTdLlmMetadata& llm = (*prepared)->metadata.llm;
        auto positions = planned.take([&] { return plan_moss_td_request_positions(count, prompt.token_ids.size(), llm.max_positions); });
        auto span = planned.take([&] { return planned_span(request, **prepared, count); });
        planned.take([&] { return check_moss_td_planned_kv(span.first, span.second, positions, llm.max_positions); });
        if (!planned) return std::move(planned).failure();

        const MossTdTokenizer& tokenizer = (*prepared)->tokenizer;
        // Borrows the prompt, rows and tokenizer from this call, which keeps them alive until the
        // decode result is back. The budget is the one planned above, so generation is bounded by
        // what the capacity check accepted.
        auto decode = [&](MossTdDecoderOwner& owner) {
            return decode_moss_td_request(*owner.decoder, owner.embedding, tokenizer, {prompt, rows->values, positions.budget, llm.rope_theta}, control);
        };
        std::expected<MossTdDecodeOutput, std::string> decoded = std::unexpected(std::string());
        if (unified) {
            decoded = call(*unified, "unified-decoder", [&](MossTdUnifiedOwner& owner) { return decode(owner.decoder); });
        } else {
            auto quote = [&] { return quote_moss_td_decoder_owner(registry::clone_pack_handle(request.pack), *prepared, decoder_options); };
            // The decoder is checked out only after the prompt and capacity checks have passed, so
            // a request that fails them does not occupy one.
            decoded = call_checked_out(decoders_, key(decoder_options, {}), quote, build_moss_td_decoder_owner, "decoder", decode);
        }
        if (!decoded) return std::unexpected(std::move(decoded.error()));

        // The third argument is true when decoding stopped for a reason other than the end token,
        // which tells the parser that the text may break off in the middle of a segment.
        MossTdSpeakerTranscript transcript = parse_moss_speaker_segments(decoded->text, seconds, decoded->stop_reason != decoding::DecodeStopReason::EndToken, true);
        registry::TranscriptionResult result;
        result.text = std::move(transcript.text);
        result.segments = std::move(transcript.segments);
        // The stop reason is kept in the result, so a caller can tell a finished transcript from
        // one that was cut short.
        result.stop = registry::decode_stop_for_reason(decoded->stop_reason);
        return result;
    }

    // Requests and their quotes hold shared pointers to the prepared runtime, so evicting an entry
    // in release_pack does not pull it from under a request still running.
    std::shared_ptr<MossTdPreparedCache> prepared_;
    pools::OwnerPoolHandle<MossKey, EncoderActor> encoders_;
    pools::OwnerPoolHandle<MossKey, DecoderActor> decoders_;
    pools::OwnerPoolHandle<MossKey, UnifiedActor> unified_;
};

}  // namespace

registry::BuiltinExecutorPair new_moss_td_executors() { return registry::executor_pair(std::make_shared<MossTdExecutor>()); }

}  // namespace vestral::models::moss_td
