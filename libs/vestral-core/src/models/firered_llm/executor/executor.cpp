/*
 * Turns one transcription request into text: audio becomes fbank features, the encoder and adapter
 * turn those into speech rows, and a prompt sized to the rows is decoded greedily. On the unified
 * route a single checked-out owner runs all three stages on its actor. On the split route the
 * encoder and adapter are built for the request on the calling thread, and the decoder alone comes
 * from a pool. The steps are chained through FirstFailure: later steps dereference earlier results
 * unchecked and rely on being skipped after a failure. The two owner pools are what the executor
 * itself keeps between requests.
 */
#include "models/firered_llm/executor/executor.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "actors/call_pinned_actor.h"
#include "audio_frontend/fbank_frontend_error.h"
#include "common/env.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "execution/native_execution_scope.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/job_cancel.h"
#include "host_memory/host_state_admission.h"
#include "models/firered_aed/encoder/encoder_graph.h"
#include "models/firered_aed/executor/owner_quotes.h"
#include "models/firered_aed/frontend/frontend.h"
#include "models/firered_llm/encoder/adapter_graph.h"
#include "models/firered_llm/executor/decoder_owner.h"
#include "models/firered_llm/executor/unified_owner.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "packs/tensor_reader_open.h"
#include "pools/owner_pool_table.h"
#include "registry/unified_gpu_lane.h"
#include "streaming/snapshot_family_executor.h"

namespace vestral::models::firered_llm {

namespace {

using registry::ExecutorBindingError;
using XE = FireRedLlmExecutorError;
using XK = FireRedLlmExecutorError::Kind;
using DecoderActor = actors::PinnedActorOwner<FireRedLlmDecoderOwner>;
using UnifiedActor = actors::PinnedActorOwner<FireRedLlmUnifiedOwner>;

constexpr const char* kDecoderOwnerName = "vestral-firered-llm-decoder-owner";
constexpr const char* kUnifiedOwnerName = "vestral-firered-llm-unified-gpu-owner";
// The one decoder state this family declares; check_planned_span finds its entry in a plan by the
// same id.
const registry::DecoderStateComponent kStates[] = {{kFireRedLlmSelfKvState, registry::DecoderStateKind::SelfAttentionKv}};

// A session's planned self-KV span must be the one this prompt needs.
std::optional<XE> check_planned_span(const registry::RequestExecutionPlan& request, std::uint64_t measured) {
    // Without a plan there is nothing to compare, so the request goes on.
    if (!request.decoder_state_plan || !request.decoder_state_plan->planned) return std::nullopt;
    for (const auto& [logical, reserve] : request.decoder_state_plan->planned->states) {
        // The test is for equality, not for enough room: a plan of 600 positions is refused for a
        // prompt that measures 599, just as one of 598 is. Entries for other state ids are passed
        // over.
        if (logical.state_id != kFireRedLlmSelfKvState || logical.positions == measured) continue;
        return XE{XK::DecoderStateCapacity,
                  fmt::format("causal decoder runtime measured {} KV positions, but the planner proved {}", measured, logical.positions)};
    }
    return std::nullopt;
}

// Returns the bare unexpected, so it converts to whichever expected type the caller returns.
std::unexpected<XE> refused(XK kind, std::string message) { return std::unexpected(XE{kind, std::move(message)}); }

// Tests whether a value is there at all; what the value says is not looked at.
bool profile_enabled() { return env_var("VESTRAL_FIRERED_LLM_PROFILE").has_value(); }

// What a request reads from the pack's metadata, parsed again for each request. Tensor data is not
// part of it; the runtimes load theirs from the same source.
struct PackModel {
    firered_aed::FireRedConfig encoder;
    FireRedLlmAdapterConfig adapter;
    FireRedLlmDecoderConfig decoder;
    FireRedLlmTokenizer tokenizer;
};


// Parses the metadata once, within the runtime pack limits, and derives all four parts from that
// one parse. A tokenizer failure has its own error kind, while a bad parse or config is reported
// as RuntimeMetadata.
std::expected<PackModel, XE> read_pack_model(const ggml_runtime::RuntimeSource& source) {
    FirstFailure<XE> read;
    auto metadata = read.value([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                               [](const auto& e) { return XE{XK::RuntimeMetadata, e.message}; });
    auto encoder = read.value([&] { return read_firered_llm_encoder_config(*metadata); }, failed_as<XE>(XK::RuntimeMetadata));
    auto adapter = read.value([&] { return read_firered_llm_adapter_config(*metadata); }, failed_as<XE>(XK::RuntimeMetadata));
    auto decoder = read.value([&] { return read_firered_llm_decoder_config(*metadata); }, failed_as<XE>(XK::RuntimeMetadata));
    auto tokenizer = read.value([&] { return materialize_firered_llm_tokenizer(*metadata); }, failed_as<XE>(XK::TokenizerMaterialization));
    return std::move(read).result([&] { return PackModel{*encoder, *adapter, *decoder, std::move(*tokenizer)}; });
}

// The CMVN-normalised 80-bin Povey fbank of 16 kHz mono audio, frame-major.
std::expected<std::pair<std::vector<float>, std::uint64_t>, XE> request_features(const ggml_runtime::RuntimeSource& source, const firered_aed::FireRedConfig& c,
                                                                                  std::span<const float> samples) {
    // The pack supplies the two CMVN vectors, and the fbank itself is fixed here. The pair
    // returned holds the values and the frame count; the width is not returned because it has been
    // checked against the config.
    FirstFailure<XE> run;
    auto reader = run.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); },
                            [](const auto& e) { return XE{XK::CmvnVectors, e.to_string()}; });
    std::vector<float> neg_mean, inv_stddev;
    // A vector whose read failed stays empty, which does no harm because the CMVN step below is
    // then skipped.
    for (auto [name, slot] : {std::pair{"frontend.cmvn.neg_mean", &neg_mean}, std::pair{"frontend.cmvn.inv_stddev", &inv_stddev}}) {
        if (auto t = run.value([&] { return ggml_runtime::read_named_gguf_tensor(*reader, name); }, failed_as<XE>(XK::CmvnVectors))) *slot = std::move(t->values);
    }
    // Built by the first request to get here and shared by later ones; C++ initialises a local
    // static once even when several threads arrive together.
    static const audio_frontend::KaldiFbank fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS);
    // The bank's mel count is fixed at 80, so a pack whose encoder wants, say, 40 features is
    // refused before any audio is processed.
    run.refuse_if(c.feature_dim != fbank.options.n_mels, [&] {
        return XE{XK::Frontend, fmt::format("firered frontend makes {} features, the pack wants {}", fbank.options.n_mels, c.feature_dim)};
    });
    auto frames = run.value([&] { return audio_frontend::compute_family_fbank(fbank, samples); },
                            [](const auto&) { return XE{XK::Frontend, "firered frontend requires finite 16 kHz mono f32 audio"}; });
    // The condition is an ordinary argument and is evaluated even after an earlier failure, unlike
    // the lambdas. Testing `frames` first keeps it from dereferencing a result that isn't there.
    run.refuse_if(frames && frames->frames == 0, [] { return XE{XK::Frontend, "firered frontend produced no fbank frames from the request audio"}; });
    // Normalises frames->values in place; the same buffer is moved out below.
    run.take([&] { return firered_aed::apply_firered_cmvn(frames->values, frames->width, neg_mean, inv_stddev); },
             [](const auto& e) { return XE{XK::Frontend, firered_aed::fmt_firered_frontend_error(e)}; });
    return std::move(run).result([&] { return std::pair{std::move(frames->values), frames->frames}; });
}

// The adapter's rows in the decoder's width, one per speech placeholder of the prompt.
struct SpeechRows {
    std::vector<float> values;
    // The adapter's own output frame count. It sets the size of the prompt, so it has to agree
    // with the rows held in `values`.
    std::uint64_t rows = 0;
};

// Shared by both routes: the split route calls it on the request's thread, the unified route
// inside a job on the owner's actor.
std::expected<firered_aed::FireRedEncoderOutput, XE> encode(firered_aed::FireRedConformerEncoderRuntime& encoder, const std::vector<float>& features,
                                                           std::uint64_t frames) {
    return transform_error(firered_aed::run_firered_aed_encoder_graph(encoder, features, frames), failed_as<XE>(XK::Encoder));
}

// Frames and width come from the encoder's output, while the downsample rate and target width come
// from the pack's adapter config. The row count is taken from what the graph reports and is not
// recomputed here.
std::expected<SpeechRows, XE> adapt(FireRedLlmAdapterRuntime& adapter, const firered_aed::FireRedEncoderOutput& rows, const FireRedLlmAdapterConfig& c) {
    auto adapted = run_firered_llm_adapter_graph(adapter, rows.data, rows.frames, rows.width, c.downsample_rate, c.llm_dim);
    return transform_error(transform_value(std::move(adapted), [](auto out) { return SpeechRows{std::move(out.values), out.out_frames}; }),
                           failed_as<XE>(XK::Adapter));
}

// What the figure covers depends on where the caller took `started`. The split route starts before
// the adapter is quoted and built, the unified route just before the job is sent to the actor, so
// the two figures measure different work.
void print_adapter_time(std::chrono::steady_clock::time_point started) {
    if (!profile_enabled()) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    fmt::print(stderr, "VESTRAL_FIRERED_LLM_PROFILE stage=adapter ms={:.2f}\n", ms);  // a point under any locale
}

// A split lane's runtime, built for this one request under a host-memory admission of its quote.
template <class Build>
auto admitted_split_build(const char* label, const host_memory::HostStateQuote& quote, Build build) {
    using Runtime = typename std::invoke_result_t<Build&>::value_type;
    // Provisional until reconciled, so the build's nested claims (its loaded weights) join its cohort.
    execution::ProvisionalCohortGuard cohort;
    // The build runs inside the admission. Its own error comes back unchanged, while a failure of
    // the admission itself becomes a RuntimeOwnership error carrying the label.
    return host_memory::admit_measured_host_state(
        quote,
        [&]() -> std::expected<host_memory::MeasuredHostState<Runtime>, XE> {
            auto runtime = build();
            if (!runtime) return std::unexpected(std::move(runtime.error()));
            // The peak and retained bytes reported as measured are the quote's own figures;
            // nothing is counted after the build, so the accounting is as exact as the quote.
            return host_memory::MeasuredHostState<Runtime>{std::move(*runtime), quote.peak_bytes, quote.retained_bytes};
        },
        [label](const host_memory::StageFailure& f) { return XE{XK::RuntimeOwnership, f.stage + ": " + f.detail, label}; },
        host_memory::HostAdmissionClock::system());
}

// Runs `job` on a checked-out owner's actor; an actor failure is the decoder error naming the lane.
template <class Owner, class Key, class Job>
auto on_actor(pools::ExclusiveOwnerCheckout<Key, actors::PinnedActorOwner<Owner>>& checkout, const char* label, Job job)
    -> std::invoke_result_t<Job&, Owner&> {
    // There are two layers of result. The outer one says whether the actor ran the job, and its
    // failure becomes a Decoder error even for the encoder and adapter labels. The inner one is
    // the job's own result and is returned as it is. Jobs hold references to the request's locals,
    // so the call must be over before this returns.
    auto result = actors::call_pinned_actor(checkout.owner(), job);
    if (!result) return refused(XK::Decoder, fmt::format("{} runtime ownership failed: {}", label, result.error().to_string()));
    return std::move(*result);
}

// Serves batch requests and streaming snapshots through the same run(). The kind of request
// decides two things: whether the unified owner may be used and which executor id an error
// carries.
class FireRedLlmExecutor final : public streaming::SnapshotFamilyExecutor {
public:
    FireRedLlmExecutor()
        : SnapshotFamilyExecutor({.executor_id = kFireRedLlmExecutorId,
                                  .streaming_executor_id = kFireRedLlmStreamingExecutorId,
                                  .adapter_id = kFireRedLlmAdapterId,
                                  .planning_family = "firered-llm",
                                  .streaming_family = "firered-llm",
                                  .states = kStates}),
          decoders_(pools::new_named_owner_pool<FireRedLlmDecoderKey, DecoderActor>(kDecoderOwnerName)),
          unified_(pools::new_named_owner_pool<FireRedLlmUnifiedKey, UnifiedActor>(kUnifiedOwnerName)) {}

    bool supports_phrase_bias() const override { return false; }
    void release_pack(std::string_view pack_content_key) override {
        // One pack can have owners in both pools, a unified one from batch requests and a split
        // decoder from snapshots, so a release has to reach both.
        pools::release_owner_pools(pack_content_key, decoders_, unified_);
    }
    // Every idle owner of both pools goes; owners out now go when they come back.
    void release_all() override {
        pools::purge_owner_pools(decoders_, unified_);
    }

private:
    std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_from_metadata(
        const ggml_runtime::GgufMetadata& metadata, const registry::DecoderStatePlanRequest& request) const override {
        // A placement class other than Gpu is planned as Cpu. The positions planned here are what
        // check_planned_span later holds against the request's real prompt.
        const auto backend = request.placement_class == registry::PlacementClass::Gpu ? ggml_runtime::GraphBackendKind::Gpu : ggml_runtime::GraphBackendKind::Cpu;
        return plan_firered_llm_decoder_state(metadata, request.invocation, request.envelope, backend);
    }

    // Snapshots never take the unified owner; their failures name the streaming executor.
    std::expected<registry::TranscriptionResult, ExecutorBindingError> run_request(const registry::RequestExecutionPlan& request,
                                                                                   streaming::RequestRun kind) const override {
        // One flag drives both differences, so the route allowed and the id reported can't drift
        // apart.
        const bool batch = kind == streaming::RequestRun::Batch;
        auto result = run(request, batch);
        if (!result) {
            return std::unexpected(map_firered_llm_executor_error(result.error(), batch ? kFireRedLlmExecutorId : kFireRedLlmStreamingExecutorId,
                                                                  request.adapter_route.adapter_id));
        }
        return std::move(*result);
    }

    // The encoder and the adapter live for this request on the calling thread, each admitted first.
    static std::expected<SpeechRows, XE> split_speech(const registry::RequestExecutionPlan& request, const PackModel& model, const std::vector<float>& features,
                                                      std::uint64_t frames) {
        // This route runs the encoder and adapter on the CPU whatever lane the request has.
        constexpr auto kCpu = ggml_runtime::GraphBackendKind::Cpu;
        const auto& source = request.pack.source;
        FirstFailure<XE> run;
        // Declared outside the block so that the rows outlive the encoder. The encoder and what
        // was admitted for it go at the closing brace, before the adapter is built, so the two
        // runtimes are never held together.
        std::optional<firered_aed::FireRedEncoderOutput> rows;
        {
            auto quote = run.value([&] { return firered_aed::quote_firered_aed_encoder_layers(source.path_text(), model.encoder.encoder_n_layers); },
                                   [](std::string e) { return XE{XK::RuntimeOwnership, std::move(e), "split-encoder"}; });
            auto encoder = run.value([&] {
                return admitted_split_build("split-encoder", *quote, [&] {
                    return transform_error(firered_aed::build_firered_conformer_encoder_runtime(source, model.encoder, kCpu), failed_as<XE>(XK::Encoder));
                });
            });
            // `encoder` is the admitted wrapper and its `state` is a pointer to the runtime, hence
            // the two dereferences.
            rows = run.value([&] { return encode(*encoder->state, features, frames); });
        }
        // Taken before the quote, so the printed time includes quoting and building the adapter as
        // well as running it.
        const auto started = std::chrono::steady_clock::now();
        // Covers the runtime object alone and serves as both peak and retained. The weights make
        // their own claim during the build, which joins the cohort opened in admitted_split_build.
        const std::uint64_t held = sizeof(FireRedLlmAdapterRuntime);
        auto quote = run.value(
            [&] { return host_memory::new_host_state_quote(fmt::format("firered-llm-split-adapter:{}", ggml_runtime::runtime_source_content_id(source)), held, held); },
            [](const auto& e) { return XE{XK::RuntimeOwnership, e.stage + ": " + e.detail, "split-adapter"}; });
        auto adapter = run.value([&] {
            return admitted_split_build("split-adapter", *quote,
                                        [&] { return transform_error(build_firered_llm_adapter_runtime(source, kCpu), failed_as<XE>(XK::Adapter)); });
        });
        auto speech = run.value([&] { return adapt(*adapter->state, *rows, model.adapter); });
        if (speech) print_adapter_time(started);
        return std::move(run).result([&] { return std::move(*speech); });
    }

    // The order of the refusals decides which error a request with several faults reports: adapter
    // mismatch, then pack metadata, duration, unusable audio, audio that is too short, features.
    std::expected<registry::TranscriptionResult, XE> run(const registry::RequestExecutionPlan& request, bool allow_unified) const {
        FirstFailure<XE> run;
        run.refuse_if(request.adapter_route.adapter_id != kFireRedLlmAdapterId,
                      [&] { return XE{XK::AdapterMismatch, std::string(request.adapter_route.adapter_id)}; });
        auto model = run.value([&] { return read_pack_model(request.pack.source); });

        // A sample rate of zero is replaced by 1 to keep the division below defined.
        const float rate = request.audio.sample_rate_hz == 0 ? 1.0f : static_cast<float>(request.audio.sample_rate_hz);
        auto mono = audio::audio_to_mono_at_rate(request.audio, 16000);
        // The duration is worked out even when conversion failed, from the raw sample count and
        // the request's own rate, so overlong audio is reported as such and not as a frontend
        // error. 32000 converted samples give 2 s, as do 16000 raw samples at 8000 Hz.
        const std::size_t sample_count = mono ? audio::audio_samples_slice(*mono).size() : audio::audio_samples_slice(request.audio.samples).size();
        const float seconds = static_cast<float>(sample_count) / (mono ? 16000.0f : rate);
        // Audio of exactly the maximum length passes.
        run.refuse_if(seconds > kFireRedLlmMaxSeconds, [&] { return XE{XK::AudioDuration, {}, {}, seconds}; });
        // Empty audio is too short, not non-finite.
        const bool empty = !mono && mono.error().kind == audio::AudioError::Kind::Empty;
        run.refuse_if(!mono && !empty, [] { return XE{XK::Frontend, "firered frontend requires finite 16 kHz mono f32 audio"}; });
        // The helper yields a message or nothing, so its result serves as the condition and then
        // as the error text.
        run.refuse_if((mono || empty) && firered_llm_short_audio(sample_count), [&] { return XE{XK::Frontend, *firered_llm_short_audio(sample_count)}; });
        // Dereferencing `mono` relies on the refusals above having stopped a failed conversion.
        auto features = run.value([&] { return request_features(request.pack.source, model->encoder, audio::audio_samples_slice(*mono)); });

        // One key serves both pools; the unified checkout extends it with the runner options.
        const auto key = pools::runtime_owner_key<pools::NoExtras>(request.pack.source, request.lane);
        // The unified owner is held from the encoder through the decode.
        std::optional<FireRedLlmUnifiedCheckout> unified;
        // Filled by whichever route runs: the prompt needs its row count and the decode its
        // values.
        std::optional<SpeechRows> speech;
        // The unified owner builds with the options its lane was checked with, here on the request's thread.
        const FireRedLlmStageRunners runners = firered_llm_stage_runners(ggml_runtime::GraphBackendKind::Gpu);
        // The unified route needs a batch request and a lane accepted for exactly these runner
        // options. A run that has already failed also lands in the else branch, where value()
        // skips split_speech.
        if (run && allow_unified && registry::pinned_unified_gpu_lane(request, {runners.encoder, runners.adapter})) {
            // A failed checkout is the request's failure; there is no fallback to the split route.
            // `unified` then stays empty, and the steps below are skipped.
            run.put(unified, [&] { return checkout_firered_llm_unified_runtime(unified_, key, request.pack, model->encoder, model->decoder, runners); });
            auto rows = run.value([&] {
                return on_actor(*unified, "unified-encoder",
                                [&](FireRedLlmUnifiedOwner& owner) { return encode(*owner.encoder, features->first, features->second); });
            });
            // Starts once the owner is checked out and the encoder has run, so the time covers the
            // adapter's job on the actor and no build.
            const auto started = std::chrono::steady_clock::now();
            speech = run.value(
                [&] { return on_actor(*unified, "unified-adapter", [&](FireRedLlmUnifiedOwner& owner) { return adapt(*owner.adapter, *rows, model->adapter); }); });
            if (speech) print_adapter_time(started);
        } else {
            speech = run.value([&] { return split_speech(request, *model, features->first, features->second); });
        }

        // Needs the adapter's real row count, which is why the prompt can't be built before the
        // speech stages are done.
        auto prompt = run.value([&] { return build_firered_llm_prompt(model->tokenizer, speech->rows); }, failed_as<XE>(XK::DecodePrompt));
        run.take([&] { return check_firered_llm_position_capacity(prompt->ids.size(), model->decoder.max_positions); }, failed_as<XE>(XK::RuntimeMetadata));
        // Positions for the prompt plus the generation budget, less one because nothing is decoded
        // after the last token. 100 prompt ids and a budget of 50 would give 149. This line also
        // runs after a failure, when there is no prompt and the result is 0.
        const std::uint64_t logical = prompt ? prompt->ids.size() + kFireRedLlmGenerationBudget - 1 : 0;
        // Guarded because `logical` is 0 after a failure and would look like a mismatch with the
        // plan.
        if (run) {
            if (auto bad = check_planned_span(request, logical)) run.fail(std::move(*bad));
        }

        // Read here on the request's thread and handed to the decode, which runs on an owner's
        // actor thread.
        const ggml_runtime::JobCancelToken control = execution::current_request_inputs().cancel_token;
        const bool profile = profile_enabled();
        // Both routes use this one closure and differ in the runtime they pass. It captures by
        // reference, so the prompt, speech rows and tokenizer must stay in place until the actor
        // call returns.
        auto decode = [&](FireRedLlmDecoderRuntime& runtime) {
            if (profile) {
                std::fprintf(stderr, "VESTRAL_FIRERED_LLM_PROFILE decoder_backend=%s native_gqa=%s\n",
                             runtime.decoder.runner.backend_kind == ggml_runtime::GraphBackendKind::Cpu ? "Cpu" : "Gpu",
                             runtime.decoder.native_gqa_lane ? "true" : "false");
            }
            return decode_firered_llm_request(runtime, model->tokenizer, *prompt, speech->values, logical, control);
        };
        std::optional<FireRedLlmDecodeResult> decoded;
        // `unified` is set only if its checkout succeeded, so the decode stays on the owner that
        // made the speech rows.
        if (unified) {
            decoded = run.value([&] { return on_actor(*unified, "unified-decoder", [&](FireRedLlmUnifiedOwner& owner) { return decode(*owner.decoder); }); });
        } else {
            // The pooled decoder is taken after the speech stages and given up at the end of this
            // block, so it is not kept from other requests while this one encodes.
            auto checkout = run.value([&] { return checkout_firered_llm_split_decoder(decoders_, key, request.pack, model->decoder); });
            decoded = run.value([&] { return on_actor(*checkout, "decoder", [&](FireRedLlmDecoderOwner& owner) { return decode(*owner.runtime); }); });
        }
        // The single exit for the failures collected above; past it `decoded` can be dereferenced
        // unchecked.
        if (!run) return std::move(run).failure();

        registry::TranscriptionResult out;
        out.text = std::string(trim_unicode_whitespace(decoded->text));
        // One segment spans the whole clip, from 0 to the duration worked out above. Its text is
        // the trimmed text, the same string that goes into the decode detail.
        out.segments.push_back({.start = 0, .end = std::max(seconds, 0.0f), .text = out.text});
        out.decode_detail = registry::DecodeDetail{out.text, std::move(decoded->tokens)};
        out.stop = registry::decode_stop_for_reason(decoded->stop_reason);
        return out;
    }

    // Kept apart because both the key type and the owner type differ; a split decoder can't stand
    // in for a unified owner.
    pools::OwnerPoolHandle<FireRedLlmDecoderKey, DecoderActor> decoders_;
    pools::OwnerPoolHandle<FireRedLlmUnifiedKey, UnifiedActor> unified_;
};

}  // namespace

// The pair is made from a single shared executor, so batch and streaming requests draw on the same
// pools.
registry::BuiltinExecutorPair new_firered_llm_executors() { return registry::executor_pair(std::make_shared<FireRedLlmExecutor>()); }

}  // namespace vestral::models::firered_llm
