/*
 * Runs a planned transcription request on one of three routes and shapes the decoded tokens into a
 * result. Each route starts from a host model taken from a shared cache. A request then goes to a
 * unified owner that both encodes and decodes, or it is encoded on a pooled encoder owner and
 * decoded either in a serve-batch lane or on a pooled decoder owner. Owners live in pools keyed by
 * pack and device, so later requests can reuse them, and releasing a pack has to clear pools,
 * lanes and cache alike. Errors travel as CohereExecutorError and are mapped to the registry's
 * type at the outer edge.
 */
#include "models/cohere/executor.h"

#include <fmt/format.h>

#include <utility>

#include "actors/call_pinned_actor.h"
#include "common/expected_chain.h"
#include "execution/request_inputs.h"
#include "models/cohere/decoder_state_plan.h"
#include "models/cohere/owner_runtime.h"
#include "models/cohere/hyperparameters.h"
#include "models/cohere/prepared_runtime.h"
#include "models/cohere/runner_options.h"
#include "models/cohere/serve_batch_route.h"
#include "models/cohere/tensor_contract.h"
#include "models/cohere/unified_owner.h"
#include "packs/gguf_metadata.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/builtin_prepared_runtime.h"
#include "registry/family_result.h"
#include "registry/snapshot_request.h"
#include "registry/unified_gpu_lane.h"
#include "streaming/snapshot_family_executor.h"

namespace vestral::models::cohere {

namespace {

using registry::ExecutorBindingError;
using EncoderKey = pools::RuntimeOwnerKeyA;
using EncoderOwner = actors::PinnedActorOwner<CohereEncoderOwner>;
// Decoder owners are shared by requests of the same resident spans.
using DecoderKey = pools::RuntimeOwnerKeyD;
using DecoderOwner = actors::PinnedActorOwner<CohereDecoderOwner>;
using XE = CohereExecutorError;

constexpr std::string_view kStreamingExecutorId = "cohere-transcribe-ggml-snapshot-streaming-executor-v1";
constexpr const char* kEncoderOwnerName = "vestral-cohere-encoder-owner";
constexpr const char* kDecoderOwnerName = "vestral-cohere-decoder-owner";
constexpr const char* kUnifiedOwnerName = "vestral-cohere-unified-gpu-owner";
constexpr float kPhraseWeight = 2.0f;
// Upper limit on the width a lane runs with; the requested width is still passed beside it. A
// request for 12 passes 8 and 12, a request for 4 passes 4 and 4.
constexpr std::uint64_t kServeBatchWidthCap = 8;
// At namespace scope the array lives as long as the program, so a view of it held by the base
// class cannot dangle.
const registry::DecoderStateComponent kStates[] = {{kCohereSelfKvState, registry::DecoderStateKind::SelfAttentionKv},
                                                   {kCohereCrossKvState, registry::DecoderStateKind::CrossAttentionKv}};

// Carries what the encoder build needs from the quote step to the build step. It holds its own
// pack handle and a share of the model, so the build lambda can do without captures.
struct OwnerQuote {
    std::uint64_t retained_bytes = 0;
    registry::PackHandle pack;
    std::shared_ptr<const CoherePreparedRuntime> prepared;
};

// What a decoder owner's build takes: its device memory is the runner's, its host state the
// encoder owner's prepared runtime.
struct DecoderQuote {
    std::uint64_t retained_bytes = 0;
    registry::PackHandle pack;
    std::shared_ptr<const CoherePreparedRuntime> prepared;
    // Borrowed from a local of run(), which outlives the checkout call that builds from it. A
    // DecoderQuote must not be kept beyond that call.
    const CohereEncodedRequest* encoded = nullptr;
};

// The request's encoding and the host model it came from, off the encoder owner.
struct Encoded {
    // Keeps the encoding together with the model of the owner that made it. A pooled owner may
    // date from an earlier request, so its model can be a different instance from the one this
    // request acquired.
    CohereEncodedRequest request;
    std::shared_ptr<const CoherePreparedRuntime> prepared;
};

// The pools, lanes and cache are shared by all requests to this object, while the state of a
// single request stays in the locals of run().
class CohereExecutor final : public streaming::SnapshotFamilyExecutor {
public:
    CohereExecutor()
        : SnapshotFamilyExecutor({.executor_id = kCohereExecutorId,
                                  .streaming_executor_id = kStreamingExecutorId,
                                  .adapter_id = kCohereAdapterId,
                                  .planning_family = "cohere",
                                  .streaming_family = "cohere-transcribe",
                                  .states = kStates}),
          prepared_(registry::new_builtin_prepared_runtime_cache("cohere")),
          encoders_(pools::new_named_owner_pool<EncoderKey, EncoderOwner>(kEncoderOwnerName)),
          decoders_(pools::new_named_owner_pool<DecoderKey, DecoderOwner>(kDecoderOwnerName)),
          unified_(pools::new_named_owner_pool<CohereUnifiedKey, CohereUnifiedActor>(kUnifiedOwnerName)) {}

    // Phrases work on the unified route and on a pooled decoder owner; run() keeps such requests
    // out of the serve-batch lanes.
    bool supports_phrase_bias() const override { return true; }

    // Owners hold shares of the prepared model, so they are released before the cache entry is
    // evicted. The pools and the cache go by the pack's key, but the lane reset takes none and is
    // not limited to this pack.
    void release_pack(std::string_view pack_content_key) override {
        pools::release_content_owners(encoders_.pool, pack_content_key);
        pools::release_content_owners(decoders_.pool, pack_content_key);
        pools::release_content_owners(unified_.pool, pack_content_key);
        lanes_.reset();
        registry::evict_cached_prepared_runtime(*prepared_, pack_content_key);
    }
    // Clearing the cache ahead of the pools is possible because the models are shared pointers: an
    // owner keeps its model until its own pool is cleared.
    void release_all() override {
        lanes_.reset();
        prepared_->clear_cache();
        pools::clear_exclusive_owner_pool(encoders_.pool);
        pools::clear_exclusive_owner_pool(decoders_.pool);
        pools::clear_exclusive_owner_pool(unified_.pool);
    }

private:
    // Plans from the pack's metadata alone, with no prepared runtime involved. A request without
    // options is planned with a default prompt.
    std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_from_metadata(
        const ggml_runtime::GgufMetadata& metadata, const registry::DecoderStatePlanRequest& request) const override {
        const CoherePromptRequest prompt = request.options ? cohere_prompt_request(*request.options) : CoherePromptRequest{};
        return plan_cohere_decoder_state_from_pack(metadata, prompt, request.invocation, request.envelope);
    }

    // Snapshots never take the unified owner.
    std::expected<registry::TranscriptionResult, ExecutorBindingError> run_request(const registry::RequestExecutionPlan& request,
                                                                                   streaming::RequestRun kind) const override {
        // Only a Batch run passes true here. Mapping the error at this one place lets everything
        // below work in CohereExecutorError.
        return transform_error(run(request, kind == streaming::RequestRun::Batch),
                               [&](const XE& e) { return map_cohere_executor_error(e, request.adapter_route.adapter_id); });
    }

    // Checks come first, then the choice of route, then encoding and decoding. The call waits for
    // each owner's answer, which is why the lambdas may refer to locals such as `job` and
    // `encoded`.
    std::expected<registry::TranscriptionResult, XE> run(const registry::RequestExecutionPlan& request, bool allow_unified) const {
        if (request.adapter_route.adapter_id != kCohereAdapterId) return std::unexpected(XE::adapter_mismatch(std::string(request.adapter_route.adapter_id)));
        CohereStageClock clock;
        CohereOwnerRequest job{request.audio, cohere_prompt_request(request.options), request.options.word_timestamps,
                               registry::requested_bias_phrases(request.options, kPhraseWeight)};
        clock.done("runtime_preflight");
        auto acquired = registry::acquire_builtin_prepared_runtime(prepared_, kCohereModelArchitecture, request.pack.source);
        if (!acquired) return std::unexpected(XE::runtime_preparation(std::move(acquired.error())));
        // The cache deals in a runtime type common to the model families, so the cast can come
        // back null; that is reported as a preparation error.
        const auto prepared = registry::builtin_prepared_runtime_as<CoherePreparedRuntime>(*acquired);
        if (!prepared) {
            return std::unexpected(
                XE::runtime_preparation(fmt::format("prepared runtime registry returned non-cohere runtime for architecture '{}'", kCohereModelArchitecture)));
        }
        clock.done("prepared_runtime");
        // Compares the loaded layer counts with the hyperparameters before any owner is checked
        // out, so a mismatch costs no runner build.
        if (auto stacks = check_cohere_request_block_stacks(prepared->encoder->layers.size(), prepared->decoder->layers.size(), prepared->hparams); !stacks) {
            return std::unexpected(XE::runtime_preparation(std::move(stacks.error())));
        }
        const execution::ExecutionLaneKey& device = request.lane;
        const ggml_runtime::JobCancelToken control = execution::current_request_inputs().cancel_token;
        // A device request may share a decoder with others; phrase-biased ones decode alone.
        const bool gpu_class = request.placement.placement_class != registry::PlacementClass::Cpu;
        const std::uint64_t width = request.serve_batch.width;
        // All four conditions must hold. Width 4 on a GPU without phrases is batched; width 1, a
        // CPU placement or any bias phrases turn batching off.
        const bool serve_batch = request.serve_batch.enabled && width >= 2 && gpu_class && !job.phrases;
        if (allow_unified && !serve_batch) {
            const CohereStageRunners runners = cohere_stage_runners(ggml_runtime::GraphBackendKind::Gpu);
            // A lane that does not qualify falls through to the separate owners below. One that
            // does is final: an error from the unified run is returned, not retried on the split
            // route.
            if (registry::pinned_unified_gpu_lane(request, {runners.decoder, runners.encoder})) {
                return transform_value(run_unified(request, prepared, device, job, control, runners),
                                       [&](CohereDecodeResult decoded) { return transcription_result(request, std::move(decoded)); });
            }
        }
        // The host model is the cache's; an encoder owner adds its runtime's bytes only.
        auto quote = [&]() -> std::expected<OwnerQuote, std::string> {
            return OwnerQuote{0, registry::clone_pack_handle(request.pack), prepared};
        };
        // Captures nothing, so all it uses must arrive in the quote. The build's error is turned
        // into text because the pool's checkout deals in strings.
        auto build = [](OwnerQuote q) -> std::expected<CohereEncoderOwner, std::string> {
            return transform_error(build_cohere_encoder_owner(std::move(q.prepared), q.pack.source), fmt_cohere_executor_error);
        };
        auto wrap = [](execution::PinnedRuntimeActorError e) { return e.to_string(); };
        std::expected<Encoded, XE> encoded_or;
        {
            // The key holds only the pack and the device, so clips of any length can use the same
            // encoder owner. The enclosing block ends the checkout before decoding starts, which
            // leaves the encoder free for other requests meanwhile.
            auto checkout = pools::checkout_pinned_actor(encoders_, pools::runtime_owner_key<pools::NoExtras>(request.pack.source, device), std::nullopt,
                                                         quote, build, wrap);
            encoded_or = and_then(transform_error(std::move(checkout), [](std::string e) { return XE::runtime_ownership("encoder", std::move(e)); }),
                                  [&job](auto held) {
                                      return pools::run_on_checkout(
                                          held,
                                          [&job](CohereEncoderOwner& owner) {
                                              // Takes the model from the owner, not from this
                                              // request's acquisition, so that the decoder is
                                              // built from the same instance that produced the
                                              // encoding.
                                              return transform_value(encode_cohere_owner_request(owner, job),
                                                                     [&](CohereEncodedRequest e) { return Encoded{std::move(e), owner.prepared}; });
                                          },
                                          [](execution::PinnedRuntimeActorError e) { return XE::runtime_ownership("encoder", e.to_string()); });
                                  });
        }
        if (!encoded_or) return std::unexpected(std::move(encoded_or.error()));
        Encoded& encoded = *encoded_or;

        std::expected<CohereDecodeResult, XE> decoded_or;
        if (serve_batch) {
            // CPU placements never get here, because serve_batch requires gpu_class; whatever is
            // not Metal can therefore be treated as Gpu.
            const auto placement = request.placement.placement_class == registry::PlacementClass::Metal ? ggml_runtime::GraphBackendKind::Metal
                                                                                                       : ggml_runtime::GraphBackendKind::Gpu;
            std::string identity = registry::runtime_cache_key_with_adapter(request, "cohere", request.placement.placement_class, request.pack.source).identity;
            // Moves the model and the encoding out of `encoded`, whereas the other branch only
            // borrows them. Nothing after the branches may read `encoded`.
            decoded_or = run_cohere_serve_batch_decode(lanes_,
                                                       cohere_serve_batch_request(std::move(encoded.prepared), request.pack.source, std::move(encoded.request),
                                                                                  std::move(identity), placement, job.word_timestamps, control),
                                                       std::min(width, kServeBatchWidthCap), width);
        } else {
            auto decoder_quote = [&]() -> std::expected<DecoderQuote, std::string> {
                return DecoderQuote{0, registry::clone_pack_handle(request.pack), encoded.prepared, &encoded.request};
            };
            auto build_decoder = [](DecoderQuote q) -> std::expected<CohereDecoderOwner, std::string> {
                return transform_error(build_cohere_decoder_owner(std::move(q.prepared), q.pack.source, q.encoded->plan, q.encoded->rows.width),
                                       fmt_cohere_executor_error);
            };
            // A reference into `encoded`, which stays in place throughout this branch.
            const CohereDecoderPlan& plan = encoded.request.plan;
            // The resident spans are part of the key because the owner is built for that plan. Two
            // requests with spans 256 and 512 can share an owner; one with 256 and 1024 needs
            // another. The last two key slots are unused here and stay 0.
            auto checkout = pools::checkout_pinned_actor(
                decoders_, pools::runtime_owner_key<pools::TwoValuesTwoChoices>(request.pack.source, device, {plan.self.resident, plan.cross.resident, 0, 0}),
                std::nullopt, decoder_quote, build_decoder, wrap);
            auto owned = transform_error(std::move(checkout),
                                         [](const std::string& e) { return XE::runtime_ownership("decoder", "decoder runtime actor checkout failed: " + e); });
            // A failed checkout skips the decode and keeps its own message, so "checkout failed"
            // and "call failed" tell the two stages apart.
            decoded_or = and_then(std::move(owned), [&](auto held) {
                return pools::run_on_checkout(
                    held, [&job, &encoded, control](CohereDecoderOwner& owner) { return decode_cohere_owner_request(owner, encoded.request, job, control); },
                    [](execution::PinnedRuntimeActorError e) { return XE::runtime_ownership("decoder", "decoder runtime actor call failed: " + e.to_string()); });
            });
        }
        return transform_value(std::move(decoded_or), [&](CohereDecodeResult decoded) { return transcription_result(request, std::move(decoded)); });
    }

    // Encoder and decoder on one device owner, chosen by the resident spans the clip's frames give.
    std::expected<CohereDecodeResult, XE> run_unified(const registry::RequestExecutionPlan& request, const std::shared_ptr<const CoherePreparedRuntime>& prepared,
                                                      const execution::ExecutionLaneKey& device, const CohereOwnerRequest& job,
                                                      const ggml_runtime::JobCancelToken& control, const CohereStageRunners& runners) const {
        const CohereHyperparameters& h = prepared->hparams;
        // The owner has to be chosen before anything is encoded, so the frame count is worked out
        // from the sample count and rate. On the split route the plan comes with the finished
        // encoding instead.
        auto frames = cohere_encoder_frame_count(h, audio::audio_samples_slice(request.audio.samples).size(), request.audio.sample_rate_hz);
        auto checkout = and_then(transform_error(std::move(frames), [](const auto& e) { return XE::decoder(e.to_string()); }), [&](std::uint64_t frames) {
            // Plans with the model's full decoder context as the limit; the resident spans that
            // result select the owner.
            const CohereDecoderPlan plan = cohere_request_plan(h, h.decoder_max_ctx, frames);
            auto key = pools::runtime_owner_key<pools::TwoValuesTwoChoices>(request.pack.source, device, {plan.self.resident, plan.cross.resident, 0, 0});
            return checkout_cohere_unified_runtime(unified_, std::move(key), request.pack, prepared, plan, runners);
        });
        return and_then(std::move(checkout), [&](auto held) {
            return pools::run_on_checkout(
                held,
                [&](CohereUnifiedOwner& owner) {
                    // Both stages run inside one call on the owner, so the encoding never leaves
                    // it and no other checkout is needed in between. A failed encode skips the
                    // decode.
                    return and_then(encode_cohere_owner_request(owner.encoder, job),
                                    [&](const CohereEncodedRequest& encoded) { return decode_cohere_owner_request(owner.decoder, encoded, job, control); });
                },
                [](execution::PinnedRuntimeActorError e) {
                    return XE::runtime_ownership("unified-runtime", "unified decoder runtime actor call failed: " + e.to_string());
                });
        });
    }

    // The order of the statements matters: the text is copied first because it is needed again for
    // the detail, and the tokens are read for the next prompt before the last step moves them.
    static registry::TranscriptionResult transcription_result(const registry::RequestExecutionPlan& request, CohereDecodeResult decoded) {
        registry::TranscriptionResult out;
        out.text = decoded.text;
        out.segments = std::move(decoded.segments);
        const auto samples = audio::audio_samples_slice(request.audio.samples).size();
        // A rate of 0 is replaced by 1 to keep the division finite. 32000 samples at 16000 Hz give
        // 2.0 seconds.
        const float rate = static_cast<float>(request.audio.sample_rate_hz == 0 ? 1 : request.audio.sample_rate_hz);
        registry::add_whole_clip_segment(out, static_cast<float>(samples) / rate);
        out.next_prompt_token_ids = cohere_next_previous_context(request.options, decoded.tokens);
        out.decode_detail = registry::DecodeDetail{std::move(decoded.text), std::move(decoded.tokens)};
        return out;
    }

    // Members are destroyed in reverse order, so lanes and owner pools go before this handle to
    // the cache.
    std::shared_ptr<registry::BuiltinPreparedRuntimeCache> prepared_;
    pools::OwnerPoolHandle<EncoderKey, EncoderOwner> encoders_;
    pools::OwnerPoolHandle<DecoderKey, DecoderOwner> decoders_;
    CohereUnifiedPool unified_;
    CohereServeBatchLaneRegistry lanes_{registry::LaneResetLocking::Nested};
};

}  // namespace

// Creates one executor object per call, and with it one set of pools, lanes and cache behind the
// returned pair.
registry::BuiltinExecutorPair new_cohere_executors() { return registry::executor_pair(std::make_shared<CohereExecutor>()); }

}  // namespace vestral::models::cohere
