/*
 * Turns one MiMo-ASR request into a transcript: it checks the request, checks a prepared runtime
 * out of a pool and runs the whole pipeline on that runtime's own actor. Samples become RVQ codes,
 * codes become embedded groups, and these enter a prompt that is decoded greedily. The KV span
 * links the two halves: it comes with the request's plan or is planned on the actor, and the job
 * refuses it unless it matches the prompt actually built. Steps are chained through FirstFailure
 * and dereference earlier results, so they rely on being skipped once a step has failed.
 */
#include "models/mimo_asr/executor/executor.h"

#include <fmt/format.h>

#include "actors/call_pinned_actor.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/native_execution_scope.h"
#include "execution/request_inputs.h"
#include "host_memory/host_state_admission.h"
#include "models/mimo_asr/executor/decoder_state_plan.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/admitted_runtime_owner.h"
#include "registry/pack_handle.h"
#include "streaming/snapshot_family_executor.h"

namespace vestral::models::mimo_asr {

namespace {

using registry::ExecutorBindingError;
using XE = MimoExecutorError;
using XK = MimoExecutorError::Kind;

constexpr const char* kOwnerName = "vestral-mimo-asr-runtime-owner";
const registry::DecoderStateComponent kStates[] = {{kMimoSelfKvState, registry::DecoderStateKind::SelfAttentionKv}};

using MimoOwner = registry::AdmittedRuntimeOwner<MimoPreparedRuntime>;

struct MimoOwnerQuote {
    host_memory::HostStateQuote host_state;
    std::uint64_t retained_bytes = 0;
    registry::PackHandle pack;
    bool device_resident = false;
};

// The head, then the request's backend class and accelerator preference: a key builds one variant
// on whatever lane the request runs.
using MimoKey = pools::RuntimeOwnerKeyB;
using MimoActor = actors::PinnedActorOwner<MimoOwner>;

XE ownership(std::string text) { return XE{XK::RuntimeOwnership, std::move(text), "prepared-runtime"}; }

// A transient scheduler working set that could not be released after `stage`'s graph.
auto release_failed(XK kind, const char* stage) {
    return [kind, stage](const auto& e) {
        return XE{kind, fmt::format("mimo-asr {} graph construction failed at '{}': {}", stage, "release_transient_scheduler_working_set", e.to_string())};
    };
}

// Admission gets the quote together with a builder that reports what the finished runtime holds,
// and the admission then travels with the runtime inside the MimoOwner. A failed build keeps its
// own error kind, while a failed admission stage becomes RuntimeOwnership.
std::expected<MimoOwner, XE> build_owner(MimoOwnerQuote quote) {
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<std::unique_ptr<MimoPreparedRuntime>>, XE> {
        return transform_value(build_mimo_prepared_runtime(quote.pack.source, quote.device_resident), [&](MimoBuiltRuntime built) {
            // Neither figure may fall below its quote. With a quoted peak of 300 and retained 100,
            // a measured 120 gives 300 and 120; a measured 350 raises both to 350, so the peak
            // still covers the retained bytes.
            const std::uint64_t peak = std::max(built.measured_retained, quote.host_state.peak_bytes);
            const std::uint64_t retained = std::max(built.measured_retained, quote.host_state.retained_bytes);
            return host_memory::MeasuredHostState<std::unique_ptr<MimoPreparedRuntime>>{std::move(built.runtime), peak, retained};
        });
    };
    execution::ProvisionalCohortGuard cohort;
    auto stage_form = [](const host_memory::StageFailure& f) { return ownership(f.stage + ": " + f.detail); };
    auto owner = host_memory::admit_measured_host_state(quote.host_state, build_measure, stage_form, host_memory::HostAdmissionClock::system());
    if (!owner) return std::unexpected(std::move(owner.error()));
    // Read first, because the braces below are evaluated left to right and the admission may
    // already be moved from when the third value is reached.
    const std::uint64_t retained = owner->admission.admitted_retained;
    return MimoOwner{std::move(owner->admission), std::move(owner->state), retained};
}

std::expected<std::vector<float>, XE> resampled(std::span<const float> samples, std::uint32_t from, std::uint32_t to) {
    // Equal rates copy the samples unchanged. Otherwise a source rate of 0 never reaches the
    // resampler and ends in the same MelFrontend error as a conversion the resampler refuses.
    if (from == to) return std::vector<float>(samples.begin(), samples.end());
    auto out = from == 0 ? std::nullopt : mimo_resampled_input(samples, from, to);
    if (!out) return std::unexpected(XE{XK::MelFrontend, fmt::format("failed to resample {}Hz -> {}Hz", from, to)});
    return std::move(*out);
}

// Codes grouped: the trailing frames that fill no whole group dropped.
std::expected<MimoRvqCodes, XE> request_codes(MimoPreparedRuntime& rt, std::span<const float> samples, std::uint32_t rate) {
    FirstFailure<XE> run;
    auto input = run.value([&] { return resampled(samples, rate, static_cast<std::uint32_t>(rt.mel.sample_rate)); });
    auto mel = run.value([&] { return mimo_logmel(*input, rt.mel_frontend); }, failed_as<XE>(XK::MelFrontend));
    if (!run) return std::move(run).failure();
    input->clear();
    // The encoder's result stays unexamined until its scheduler is released, so the working set is
    // given back after a failed graph too. Recording the outcome before the release result lets an
    // encoder error win over a release error.
    auto encoded = run_mimo_audiotok_encoder(*rt.audio_tokenizer, {mel->values, mel->n_mels, mel->n_frames});
    auto released = ggml_runtime::release_runner_scheduler(*rt.audio_tokenizer->runner);
    auto outcome = run.value([&] { return std::move(encoded); }, failed_as<XE>(XK::AudioTokenizer));
    run.then([&] { return std::move(released); }, release_failed(XK::AudioTokenizer, "audiotok encoder"));
    if (!run) return std::move(run).failure();
    MimoRvqCodes codes;
    // The encoder answers with finished codes or with hidden rows. Rows are quantised here with
    // the codebooks that build_mimo_prepared_runtime loads when the audio tokenizer has none of
    // its own.
    if (auto* c = std::get_if<MimoRvqCodes>(&*outcome)) {
        codes = std::move(*c);
    } else {
        run.refuse_if(!rt.codebooks, [] { return XE{XK::RvqEncode, "host encoder output has no resident CPU RVQ codebooks"}; });
        const auto& rows = std::get<MimoHiddenRows>(*outcome);
        if (auto quantised = run.value([&] { return encode_mimo_rvq(*rt.codebooks, rows.values, rows.frames); }, failed_as<XE>(XK::RvqEncode))) codes = std::move(*quantised);
    }
    const std::uint64_t g = rt.local.group_size;
    // With a group size of 4, 3 frames are refused and 10 frames lose 10 % 4 = 2, leaving 8.
    // Testing run first keeps the empty codes of an earlier failure from being judged as short
    // audio.
    run.refuse_if(run && codes.frames < g, [&] { return XE{XK::RvqEncode, fmt::format("audio too short: {} RVQ frames produced, need at least {}", codes.frames, g)}; });
    run.then([&] { return truncate_mimo_rvq_frames(codes, codes.frames - codes.frames % g); }, failed_as<XE>(XK::RvqEncode));
    return std::move(run).result([&] { return std::move(codes); });
}

std::expected<MimoDecodePrompt, XE> request_prompt(const MimoPreparedRuntime& rt, std::uint64_t groups) {
    FirstFailure<XE> run;
    auto prompt = run.value([&] { return build_mimo_decode_prompt(rt.tokenizer, groups); }, failed_as<XE>(XK::DecodePrompt));
    std::uint64_t end = 0;
    // run_mimo_asr_job later computes audio_start + i for each group without a check, so the end
    // of that range is proved to fit in 64 bits here.
    run.refuse_if(prompt && __builtin_add_overflow(prompt->audio_start, groups, &end), [] { return XE{XK::PromptSplice, "audio pad position overflowed"}; });
    return std::move(run).result([&] { return std::move(*prompt); });
}

// The causal texts of a request whose prompt the model's context or the planned span does not fit.
std::expected<void, XE> check_span(const MimoPreparedRuntime& rt, std::uint64_t prompt, std::uint64_t planned) {
    // The prompt and the full generation budget are checked against the model's context, however
    // short the transcript may turn out. The planned span must then be exactly one less than their
    // sum: a prompt of 40 tokens gives 40 + 512 = 552 and needs 551 positions. A larger span is
    // refused like a smaller one, since either means that plan and prompt disagree.
    const std::uint64_t total = prompt + kMimoGeneratedTokens;
    FirstFailure<XE> run;
    run.take([&] { return registry::check_prompt_generation_capacity(kMimoSelfKvState, prompt, kMimoGeneratedTokens, rt.llm.context_length); },
             [](const registry::DecoderStateError& e) { return XE{XK::MetadataContract, e.to_string()}; });
    run.refuse_if(planned != total - 1, [&] {
        return XE{XK::DecoderStateCapacity, fmt::format("causal decoder runtime measured {} KV positions, but the planner proved {}", total - 1, planned)};
    });
    return std::move(run).result();
}

}  // namespace

// Builds a prompt for one group merely to count its tokens: 21 ids would mean 20 fixed tokens, the
// last one being the group's placeholder. The plan works out the groups from the sample count and
// rate, without running the encoder, and its answer has to agree with the prompt later built from
// the real codes, or check_span refuses the request.
std::expected<std::uint64_t, XE> mimo_planned_positions(MimoPreparedRuntime& rt, std::uint64_t samples, std::uint32_t sample_rate) {
    FirstFailure<XE> run;
    auto prompt = run.value([&] { return build_mimo_decode_prompt(rt.tokenizer, 1); }, failed_as<XE>(XK::DecodePrompt));
    if (!run) return std::move(run).failure();
    MimoDecoderPlanGeometry g{rt.tok, rt.llm, rt.mel, rt.local, prompt->ids.size() - 1, rt.backbone->decoder.host_kv_element_type};
    auto state = run.value([&] { return plan_mimo_decoder_state(g, samples, sample_rate, 1); }, failed_as<XE>(XK::DecoderStateCapacity));
    return std::move(run).result([&] { return state->positions; });
}

std::expected<MimoJobOutput, XE> run_mimo_asr_job(MimoPreparedRuntime& rt, std::span<const float> samples, std::uint32_t sample_rate,
                                                  std::uint64_t planned_logical_positions, const ggml_runtime::JobCancelToken& control) {
    FirstFailure<XE> run;
    auto codes = run.value([&] { return request_codes(rt, samples, sample_rate); });
    if (!run) return std::move(run).failure();
    const std::uint64_t frames = codes->frames, groups = frames / rt.local.group_size;
    // A starting value, replaced on both normal paths. If summing the embeddings fails it stays in
    // place, but run already holds the summing error and reports that one.
    std::expected<std::vector<float>, MimoInputLocalError> audio = std::unexpected(MimoInputLocalError{MimoInputLocalError::Overflow{}});
    // A host runtime has speech tables and sums the embeddings of the codes before the input-local
    // run; a device-resident runtime has none and passes the codes on as they are.
    if (rt.speech_tables) {
        auto sums = run.value([&] { return sum_mimo_speech_embeddings(*rt.speech_tables, *codes); }, failed_as<XE>(XK::InputLocal));
        if (sums) audio = run_mimo_input_local(*rt.input_local, std::span<const float>(*sums), frames, rt.llm.embedding_length);
    } else {
        audio = run_mimo_input_local(*rt.input_local, &*codes, frames, rt.llm.embedding_length);
    }
    auto released = ggml_runtime::release_runner_scheduler(*rt.input_local->runner);
    auto embedded = run.value([&] { return std::move(audio); }, failed_as<XE>(XK::InputLocal));
    run.then([&] { return std::move(released); }, release_failed(XK::InputLocal, "input-local"));
    auto prompt = run.value([&] { return request_prompt(rt, groups); });
    run.then([&] { return check_span(rt, prompt->ids.size(), planned_logical_positions); });
    auto kv = run.value([&] { return allocate_mimo_self_kv(*rt.backbone, planned_logical_positions); }, failed_as<XE>(XK::BackboneDecoder));
    if (!run) return std::move(run).failure();
    std::vector<std::uint64_t> positions(groups);
    // One prompt position for each embedded group, in order: audio_start 5 with 3 groups gives 5,
    // 6 and 7.
    for (std::uint64_t i = 0; i < groups; ++i) positions[i] = prompt->audio_start + i;
    decoding::Seq2SeqGreedyRequest request;
    // Has to come before the decode state is made below, because the ids are moved into it and
    // must not be read from the prompt afterwards.
    request.prompt_tokens = prompt->ids;
    request.vocab_size = rt.llm.vocab_size;
    request.max_generated_tokens = kMimoGeneratedTokens;
    request.eot_token_id = rt.tokenizer.special.im_end;
    MimoDecodeState state(*rt.backbone, std::move(kv->cache), {std::move(prompt->ids), std::move(*embedded), std::move(positions)}, control);
    decoding::Seq2SeqLoopCallbacks callbacks;
    callbacks.decode_text = [&rt](std::span<const std::uint32_t> ids) -> std::expected<std::string, decoding::Seq2SeqGreedyDecodeError> {
        return transform_error(decode_mimo_token_text(rt.tokenizer, ids),
                               [](std::string e) { return decoding::Seq2SeqGreedyDecodeError::tokenizer_decode_failed(std::move(e)); });
    };
    auto decoded = decoding::seq2seq_greedy_decode_loop(request, state, callbacks, control);
    // Done before the result is examined, so the decoder's working set is released on every return
    // path below.
    qwen_decoder::release_qwen_decoder_working_set(rt.backbone->decoder);
    if (decoded) {
        const registry::DecodeStop stop = registry::decode_stop_for_reason(decoding::stop_reason_of(*decoded));
        return MimoJobOutput{std::move(decoded->text), std::move(decoded->tokens), stop};
    }
    // Using up the 512-token budget arrives as an error but counts as a result: the tokens travel
    // inside the error, are turned into text and are returned with the BudgetUsedUp stop. Other
    // kinds fail the request.
    if (decoded.error().kind == decoding::Seq2SeqGreedyDecodeError::Kind::MaxGeneratedTokensReached) {
        auto text = decode_mimo_token_text(rt.tokenizer, decoded.error().tokens);
        if (!text) return std::unexpected(XE{XK::GreedyDecode, std::move(text.error())});
        return MimoJobOutput{std::move(*text), std::move(decoded.error().tokens),
                             registry::decode_stop_for_reason(decoding::DecodeStopReason::BudgetUsedUp)};
    }
    return std::unexpected(XE{XK::GreedyDecode, decoded.error().to_string()});
}

namespace {

// Fits the job to the registry's executor interface. Planning needs just the pack metadata and the
// request, while running needs a pooled owner; the job is a replaceable callable, so the checks,
// pooling and result handling around it stay the same whichever one is given.
class MimoExecutor final : public streaming::SnapshotFamilyExecutor {
public:
    explicit MimoExecutor(MimoAsrJob job)
        : SnapshotFamilyExecutor({.executor_id = kMimoExecutorId,
                                  .streaming_executor_id = kMimoStreamingExecutorId,
                                  .adapter_id = kMimoAdapterId,
                                  .planning_family = "mimo-asr",
                                  .streaming_family = "mimo-asr",
                                  .states = kStates}),
          job_(std::move(job)), owners_(pools::new_named_owner_pool<MimoKey, MimoActor>(kOwnerName)) {}

    bool supports_phrase_bias() const override { return false; }
    void release_pack(std::string_view pack_content_key) override { pools::release_content_owners(owners_.pool, pack_content_key); }
    void release_all() override { pools::clear_exclusive_owner_pool(owners_.pool); }

private:
    std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_from_metadata(
        const ggml_runtime::GgufMetadata& metadata, const registry::DecoderStatePlanRequest& request) const override {
        // Any placement but Cpu counts as accelerated. run draws the same line when it chooses a
        // device-resident runtime, and the two must stay alike for the plan to describe the
        // runtime that is built.
        return plan_mimo_decoder_states_for_pack(metadata, request.invocation, request.envelope, request.placement_class != registry::PlacementClass::Cpu);
    }

    // A snapshot runs as a batch request does.
    std::expected<registry::TranscriptionResult, ExecutorBindingError> run_request(const registry::RequestExecutionPlan& request,
                                                                                   streaming::RequestRun) const override {
        auto result = run(request);
        if (!result) {
            return std::unexpected(
                ExecutorBindingError{ExecutorBindingError::ExecutorFailed{kMimoExecutorId, request.adapter_route.adapter_id, result.error().to_string()}});
        }
        return std::move(*result);
    }

    // The planned span a session's request carries; a request without one is planned here.
    static std::expected<std::optional<std::uint64_t>, XE> carried_span(const registry::RequestExecutionPlan& request) {
        // Having no plan is a normal case and makes run plan on the actor. A plan that lacks the
        // self-attention KV state is an error instead, not a reason to plan again.
        if (!request.decoder_state_plan || !request.decoder_state_plan->planned) return std::nullopt;
        for (const auto& [logical, reserve] : request.decoder_state_plan->planned->states) {
            if (logical.state_id != kMimoSelfKvState) continue;
            if (logical.kind != registry::DecoderStateKind::SelfAttentionKv) break;
            if (logical.positions == 0) return std::unexpected(XE{XK::DecoderStateCapacity, "causal decoder logical KV span must be positive"});
            // The reserve may exceed the logical span but not fall short of it: logical 551 with
            // reserve 1024 returns 551, while reserve 512 is refused.
            if (reserve.positions < logical.positions) {
                return std::unexpected(XE{XK::DecoderStateCapacity, fmt::format("causal decoder resident KV span {} does not cover logical span {}", reserve.positions, logical.positions)});
            }
            return std::optional<std::uint64_t>(logical.positions);
        }
        return std::unexpected(XE{XK::DecoderStateCapacity, fmt::format("causal decoder state axis '{}' is invalid: decoder-state plan is missing required allocation '{}'",
                                                                         kMimoSelfKvState, kMimoSelfKvState)});
    }

    std::expected<registry::TranscriptionResult, XE> run(const registry::RequestExecutionPlan& request) const {
        const std::span<const float> samples = audio::audio_samples_slice(request.audio.samples);
        const std::uint32_t rate = request.audio.sample_rate_hz;
        // A rate of 0 is divided as 1 to avoid a division by zero; 32000 samples at 16000 Hz give
        // 2 seconds.
        const float seconds = static_cast<float>(samples.size()) / static_cast<float>(std::max<std::uint32_t>(rate, 1));
        FirstFailure<XE> run;
        // These checks stand before the checkout, so a wrong adapter, overlong audio or an
        // unusable plan does not cost a runtime build.
        run.refuse_if(request.adapter_route.adapter_id != kMimoAdapterId, [&] { return XE{XK::AdapterMismatch, std::string(request.adapter_route.adapter_id)}; });
        run.refuse_if(seconds > kMimoChunkCapSeconds, [&] { return XE{XK::AudioTooLong, {}, {}, seconds}; });
        auto carried = run.value([&] { return carried_span(request); });

        const bool resident = request.placement.placement_class != registry::PlacementClass::Cpu;
        auto quote = [&]() -> std::expected<MimoOwnerQuote, XE> {
            FirstFailure<XE> quoting;
            auto bytes = quoting.value([&] { return quote_mimo_prepared_runtime(request.pack.source, resident); });
            if (!quoting) return std::move(quoting).failure();
            auto host = quoting.value([&] { return host_memory::new_host_state_quote(fmt::format("mimo-asr-runtime:{}", request.pack.source.path_text()), bytes->peak, bytes->retained); },
                                      [](const auto& e) { return ownership(e.stage + ": " + e.detail); });
            return std::move(quoting).result([&] { return MimoOwnerQuote{std::move(*host), bytes->retained, registry::clone_pack_handle(request.pack), resident}; });
        };
        auto build = [](MimoOwnerQuote q) { return build_owner(std::move(q)); };
        auto wrap = [](execution::PinnedRuntimeActorError e) { return ownership(e.to_string()); };
        // Placement class and accelerator preference join the pack and the lane in the key, so a
        // runtime built for the CPU is not handed to a request placed elsewhere.
        const pools::TwoChoices placement{static_cast<std::uint8_t>(request.placement.placement_class), request.placement.accelerator_preference};
        auto key = pools::runtime_owner_key<pools::TwoChoices>(request.pack.source, request.lane, placement);
        auto checkout = run.value([&] { return pools::checkout_pinned_actor(owners_, std::move(key), std::nullopt, quote, build, wrap); });
        if (!run) return std::move(run).failure();
        const ggml_runtime::JobCancelToken control = execution::current_request_inputs().cancel_token;
        // The job captures this copy by reference, so it has to stay alive until call_pinned_actor
        // has returned.
        std::vector<float> owned(samples.begin(), samples.end());
        auto job = [this, &owned, rate, carried = *carried, control](MimoOwner& owner) -> std::expected<MimoJobOutput, XE> {
            // Planning waits until the job runs on the actor, because it needs the tokenizer and
            // configs of the checked-out runtime.
            auto planned = carried ? std::expected<std::uint64_t, XE>(*carried) : mimo_planned_positions(*owner.runtime, owned.size(), rate);
            return and_then(std::move(planned), [&](std::uint64_t positions) { return job_(*owner.runtime, owned, rate, positions, control); });
        };
        auto reply = run.value([&] { return actors::call_pinned_actor(checkout->owner(), job); }, [](const auto& e) { return ownership(e.to_string()); });
        // Two failures can come back: that of the actor call, handled on the line above, and the
        // job's own error inside the reply, unwrapped here with its kind kept.
        auto output = reply ? run.value([&] { return std::move(*reply); }) : std::nullopt;
        if (!run) return std::move(run).failure();
        MimoJobOutput& out = *output;
        registry::TranscriptionResult result;
        // The clean-up reads the raw text before it is moved into decode_detail, so the result
        // carries both the cleaned transcript and the text as decoded.
        result.text = clean_mimo_transcript_text(out.text);
        result.segments.push_back({.start = 0.0f, .end = std::max(seconds, 0.0f), .text = result.text});
        result.decode_detail = registry::DecodeDetail{std::move(out.text), std::move(out.tokens)};
        result.stop = out.stop;
        return result;
    }

    MimoAsrJob job_;
    pools::OwnerPoolHandle<MimoKey, MimoActor> owners_;
};

}  // namespace

registry::BuiltinExecutorPair new_mimo_asr_executors() { return new_mimo_asr_executors(run_mimo_asr_job); }

// The pair is made from one shared executor object, so both of its sides draw on the same pool of
// runtimes.
registry::BuiltinExecutorPair new_mimo_asr_executors(MimoAsrJob job) { return registry::executor_pair(std::make_shared<MimoExecutor>(std::move(job))); }

}  // namespace vestral::models::mimo_asr
