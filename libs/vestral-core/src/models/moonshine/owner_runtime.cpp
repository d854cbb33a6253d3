/*
 * Builds an owner's runtime over a prepared host model, measures the host bytes it retains, and
 * runs requests on it. A request goes from audio to mono samples, to encoder rows, then to a
 * decode under a plan the built decoder has first adopted. Failures on the way come out as
 * MoonshineExecutorError, with the kind telling which stage refused. A decode rewrites the owner's
 * plan and the runtime's logical span, so two requests must not run on one owner at the same time.
 */
#include "models/moonshine/owner_runtime.h"

#include <fmt/format.h>
#include <ggml.h>

#include "common/expected_chain.h"
#include "models/moonshine/tensor_contract.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::moonshine {

namespace {

using XK = MoonshineExecutorError::Kind;

// Sums the data size of the tensors listed in the arena's context, without ggml's headers or
// alignment padding. An arena that was not made counts as 0.
std::uint64_t arena_bytes(const std::optional<ggml_runtime::StaticTensorArena>& arena) {
    std::uint64_t bytes = 0;
    if (!arena) return bytes;
    for (ggml_tensor* t = ggml_get_first_tensor(arena->context()); t != nullptr; t = ggml_get_next_tensor(arena->context(), t)) bytes += ggml_nbytes(t);
    return bytes;
}

// The caches are computed from the geometry and the resident spans, not read from allocated
// tensors. With 6 decoder layers, head_dim 36, 8 heads and 194 resident positions, planes is 4 * 6
// * 36 * 194 * 8 = 1,340,928 bytes; with d_model 288 and 100 cross rows, cross is 8 * 6 * 288 *
// 100 = 1,382,400 bytes.
std::expected<std::uint64_t, std::string> measured_bytes(const MoonshineOwnerRuntime& owner) {
    auto bytes = quote_moonshine_tokenizer_bytes(*owner.tokenizer);
    if (!bytes) return bytes;
    const MoonshineRuntime& rt = *owner.runtime;
    const MoonshineGeometry& g = rt.geometry;
    // For an encoder-only runtime this is 0, which zeroes both products below, so the spans it
    // never set add nothing.
    const std::uint64_t with_decoder = rt.decoder.empty() ? 0 : 1;
    // Keys and values: f16 self-attention planes, f32 cross-attention rows.
    // Every step shares one overflow text, so one check after the last says it.
    std::uint64_t planes = with_decoder * 2 * 2, cross = with_decoder * 2 * 4, total = 0;
    // The builtins store the wrapped result and return true on overflow. Or-ing into one flag
    // keeps an early overflow on record even when the later steps fit.
    bool overflowed = false;
    for (std::uint64_t f : {g.decoder_layers, g.head_dim, rt.self_resident, g.n_heads}) overflowed |= __builtin_mul_overflow(planes, f, &planes);
    for (std::uint64_t f : {g.decoder_layers, g.d_model, rt.cross_resident}) overflowed |= __builtin_mul_overflow(cross, f, &cross);
    for (std::uint64_t part : {*bytes, planes, cross, arena_bytes(rt.arena), arena_bytes(rt.lora_arena)}) {
        overflowed |= __builtin_add_overflow(total, part, &total);
    }
    if (overflowed) return std::unexpected(std::string("moonshine owner retained byte count overflowed"));
    return total;
}

// Fills only the kind and the text; the error's remaining fields keep their defaults.
std::unexpected<MoonshineExecutorError> owner_failure(XK kind, std::string m) { return std::unexpected(MoonshineExecutorError{kind, std::move(m)}); }

// Both axes sound, and no more self-attention positions than the decoder's context holds.
std::expected<void, MoonshineExecutorError> checked_plan(const MoonshineGeometry& g, const MoonshineKvPlan& plan) {
    using execution::KvStateKind;
    using PE = execution::EncoderDecoderPlanError;
    // The first problem found is the one reported: the self axis, then the cross axis, then the
    // context limit. A hard cap equal to max_ctx passes, so with max_ctx 194 a cap of 194 is
    // accepted and 195 is refused.
    std::optional<PE> bad = execution::check_kv_axis_span(plan.self, KvStateKind::SelfAttentionKv);
    if (!bad) bad = execution::check_kv_axis_span(plan.cross, KvStateKind::CrossAttentionKv);
    if (!bad && plan.self.hard_cap > g.max_ctx) {
        bad = PE{.kind = PE::Kind::RuntimeCeilingExceeded, .a = plan.self.logical, .b = plan.self.resident, .hard_cap = plan.self.hard_cap, .ceiling = g.max_ctx};
    }
    if (!bad) return {};
    return owner_failure(XK::Decoder, MoonshineGraphError::invalid(MoonshineGraphError::Stage::Decoder, bad->to_string()).to_string());
}

}  // namespace

std::expected<MoonshineOwnerRuntime, MoonshineExecutorError> build_moonshine_owner_runtime(std::shared_ptr<const MoonshinePreparedRuntime> prepared,
                                                                                          const ggml_runtime::RuntimeSource& source,
                                                                                          lora::ResolvedAdapter adapter, MoonshineStages stages,
                                                                                          const ggml_runtime::GraphRunnerOptions& options,
                                                                                          const MoonshineKvPlan& plan, bool device_top1) {
    // The adapter is lent as a raw pointer here and moved into the owner only after the build, so
    // it stays alive throughout.
    auto runtime = build_moonshine_runtime(prepared->geometry, prepared->kernels, source, options, adapter.get(), stages);
    // A failed build of both stages is reported under Encoder; only a decoder-only build reports
    // under Decoder.
    if (!runtime) return owner_failure(stages == MoonshineStages::Decoder ? XK::Decoder : XK::Encoder, runtime.error().to_string());
    // The tokenizer pointer is copied out before prepared is moved into the owner. Reading it
    // through prepared inside the braces would come after that move and dereference an empty
    // pointer.
    std::shared_ptr<const MoonshineTokenizer> tokenizer = prepared->tokenizer;
    MoonshineOwnerRuntime owner{std::move(prepared), std::move(tokenizer), std::move(adapter), std::move(*runtime)};
    // This block has to run before the measuring below, which reads the resident spans from the
    // runtime. An encoder-only owner ignores the plan and device_top1 arguments and keeps its
    // default plan.
    if (stages != MoonshineStages::Encoder) {
        // A refused plan drops the owner on return, and the runtime just built goes with it.
        if (auto ok = checked_plan(owner.runtime->geometry, plan); !ok) return std::unexpected(std::move(ok.error()));
        owner.plan = plan;
        owner.runtime->self_logical = plan.self.logical;
        owner.runtime->self_resident = plan.self.resident;
        owner.runtime->cross_resident = plan.cross.resident;
        owner.runtime->device_top1 = device_top1;
    }
    // Measured last, when the arenas exist and the spans are set.
    auto bytes = measured_bytes(owner);
    if (!bytes) return owner_failure(XK::RuntimePreparation, bytes.error());
    owner.retained_host_bytes = *bytes;
    return owner;
}

// Reads the metadata and the tensor index from the source under the same parse limits, builds a
// host model that no cache holds, then hands over to the overload above with device_top1 left off.
std::expected<MoonshineOwnerRuntime, MoonshineExecutorError> build_moonshine_owner_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                          lora::ResolvedAdapter adapter, MoonshineStages stages,
                                                                                          std::uint64_t samples) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return owner_failure(XK::RuntimePreparation, metadata.error().message);
    auto index = ggml_runtime::parse_gguf_tensor_index(source, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return owner_failure(XK::RuntimePreparation, index.error().message);
    auto prepared = build_moonshine_prepared_runtime(source, *metadata, *index);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // The plan depends on the pack's geometry, so it is made once the host model is read and
    // before that model is moved into its shared pointer.
    const MoonshineKvPlan plan = moonshine_request_kv_plan(prepared->geometry, samples);
    return build_moonshine_owner_runtime(std::make_shared<const MoonshinePreparedRuntime>(std::move(*prepared)), source, std::move(adapter), stages,
                                         ggml_runtime::resolved_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}), plan);
}

namespace {

// Adopts a request's plan on a built decoder: sound spans, the same resident spans it was built
// for, and a self-attention cap within the decoder's context.
std::expected<void, MoonshineExecutorError> check_moonshine_decoder_resident_capacity(MoonshineOwnerRuntime& owner, const MoonshineKvPlan& plan) {
    // Both checks come before the first write, so a refused plan leaves the owner on the one it
    // had.
    if (auto ok = checked_plan(owner.runtime->geometry, plan); !ok) return ok;
    // Only the resident spans must match. An owner built for 194/400 adopts a plan with 194/400
    // and a shorter logical span, but refuses 194/512, because its retained bytes and caches are
    // sized by the resident spans.
    if (plan.self.resident != owner.plan.self.resident || plan.cross.resident != owner.plan.cross.resident) {
        return owner_failure(XK::Decoder, MoonshineGraphError::invalid(MoonshineGraphError::Stage::Decoder,
                                                                       fmt::format("moonshine cached decoder resident capacity mismatch: cached self/cross={}/{}, requested={}/{}",
                                                                                   owner.plan.self.resident, owner.plan.cross.resident, plan.self.resident,
                                                                                   plan.cross.resident))
                                              .to_string());
    }
    // The resident spans are equal by now, so of the runtime's span fields only self_logical needs
    // updating.
    owner.plan = plan;
    owner.runtime->self_logical = plan.self.logical;
    return {};
}

}  // namespace

// Turns audio failures into Frontend errors. A kind other than a rate mismatch or empty audio gets
// the non-finite text, so a new kind in AudioError needs a branch of its own.
std::expected<audio::AudioSamples, MoonshineExecutorError> moonshine_mono_samples(const audio::AudioBuffer& audio, std::uint32_t sample_rate) {
    auto mono = audio::audio_to_mono_at_rate(audio, sample_rate);
    if (mono) return std::move(*mono);
    const audio::AudioError& e = mono.error();
    using AK = audio::AudioError::Kind;
    return owner_failure(XK::Frontend, e.kind == AK::SampleRateMismatch
                                           ? fmt::format("moonshine frontend received unexpected sample rate {} (expected {})", e.got, e.expected)
                                       : e.kind == AK::Empty ? std::string("moonshine frontend received empty audio")
                                                             : std::string("moonshine frontend received non-finite samples"));
}

// The encoder runs only once the samples pass; a Frontend failure goes through unchanged, and a
// graph failure is rewrapped under Encoder.
std::expected<MoonshineEncoderOutput, MoonshineExecutorError> encode_moonshine_owner_request(MoonshineOwnerRuntime& owner, const audio::AudioBuffer& audio) {
    return and_then(moonshine_mono_samples(audio, owner.runtime->geometry.sample_rate), [&](const audio::AudioSamples& mono) {
        return transform_error(run_moonshine_encoder(*owner.runtime, audio::audio_samples_slice(mono)),
                               [](const auto& e) { return MoonshineExecutorError{XK::Encoder, e.to_string()}; });
    });
}

std::expected<MoonshineGreedyResult, MoonshineExecutorError> decode_moonshine_owner_request(MoonshineOwnerRuntime& owner, const MoonshineEncoderOutput& rows,
                                                                                           const MoonshineDecodeRequest& request, const MoonshineKvPlan& plan,
                                                                                           const ggml_runtime::JobCancelToken& control) {
    // The plan is adopted before decoding because the greedy loop takes its token budget from the
    // runtime's self-attention span.
    if (auto ok = check_moonshine_decoder_resident_capacity(owner, plan); !ok) return std::unexpected(std::move(ok.error()));
    auto decoded = moonshine_greedy_decode(*owner.runtime, *owner.tokenizer, rows, request, control);
    // Released whether the decode succeeded or not; the decode's own failure goes first.
    auto released = release_moonshine_request_residency(*owner.runtime);
    // Built by hand instead of through owner_failure, so that the graph error's request_refused
    // flag reaches the caller.
    if (!decoded) return std::unexpected(MoonshineExecutorError{XK::Decoder, decoded.error().to_string(), {}, false, decoded.error().request_refused});
    // A failed release turns even a finished decode into an error, and its text is dropped.
    if (!released) return owner_failure(XK::Decoder, released.error().to_string());
    return std::move(*decoded);
}

std::expected<MoonshineGreedyResult, MoonshineExecutorError> run_moonshine_owner_request(MoonshineOwnerRuntime& owner, const MoonshineOwnerRequest& request,
                                                                                        const ggml_runtime::JobCancelToken& control) {
    return and_then(encode_moonshine_owner_request(owner, request.audio), [&](const MoonshineEncoderOutput& rows) {
        // Each request gets a plan from its own sample count. On an owner built for another count,
        // it is accepted only if it comes to the same resident spans.
        const MoonshineKvPlan plan = moonshine_request_kv_plan(owner.runtime->geometry, audio::audio_samples_slice(request.audio.samples).size());
        return decode_moonshine_owner_request(owner, rows, request.decode, plan, control);
    });
}

}  // namespace vestral::models::moonshine
