#pragma once
// What one Moonshine owner's actor holds for a pack (geometry, tokenizer and the runtime on one
// runner), and one request run on it from samples to decoded text.
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_buffer.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/runner_options.h"
#include "models/moonshine/decoder_state_plan.h"
#include "models/moonshine/executor_error.h"
#include "models/lora_adapter/adapter_resolution.h"
#include "models/moonshine/greedy_decode.h"
#include "models/moonshine/prepared_runtime.h"
#include "packs/runtime_source.h"

namespace vestral::models::moonshine {

struct MoonshineOwnerRuntime {
    std::shared_ptr<const MoonshinePreparedRuntime> prepared;  // the pack's host model, shared
    std::shared_ptr<const MoonshineTokenizer> tokenizer;       // the host model's
    lora::ResolvedAdapter adapter;  // none without one; its factors are in the runtime
    std::unique_ptr<MoonshineRuntime> runtime;
    MoonshineKvPlan plan;  // a decoder's: the plan it was built for, then the last one it adopted
    // What the owner keeps in system memory, measured once built (the pool's idle limit reads it):
    // the tokenizer, the arenas' tensors and the caches its first decode makes.
    std::uint64_t retained_host_bytes = 0;
};

// Builds the stages' runtime over the pack's host model on the calling thread, which then owns it;
// a runtime with the decoder is built for `plan`, its steps ending in the device's top-1 id when
// `device_top1` is set.
std::expected<MoonshineOwnerRuntime, MoonshineExecutorError> build_moonshine_owner_runtime(
    std::shared_ptr<const MoonshinePreparedRuntime> prepared, const ggml_runtime::RuntimeSource& source, lora::ResolvedAdapter adapter,
    MoonshineStages stages, const ggml_runtime::GraphRunnerOptions& options, const MoonshineKvPlan& plan, bool device_top1 = false);
// The same over a host model of its own, read and checked from the pack first, on the CPU and
// for the plan of a request of `samples`.
std::expected<MoonshineOwnerRuntime, MoonshineExecutorError> build_moonshine_owner_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                          lora::ResolvedAdapter adapter = nullptr,
                                                                                          MoonshineStages stages = MoonshineStages::Both,
                                                                                          std::uint64_t samples = 16000);

struct MoonshineOwnerRequest {
    audio::AudioBuffer audio;
    MoonshineDecodeRequest decode;
};

// A request's samples as the model hears them: mono at its rate, not empty, all finite.
std::expected<audio::AudioSamples, MoonshineExecutorError> moonshine_mono_samples(const audio::AudioBuffer& audio, std::uint32_t sample_rate);

// The two jobs of a request: the samples to encoder rows on an encoder (or a both-stage) owner,
// then the rows to text on a decoder (or a both-stage) owner once it adopted the request's plan.
std::expected<MoonshineEncoderOutput, MoonshineExecutorError> encode_moonshine_owner_request(MoonshineOwnerRuntime& owner, const audio::AudioBuffer& audio);
std::expected<MoonshineGreedyResult, MoonshineExecutorError> decode_moonshine_owner_request(MoonshineOwnerRuntime& owner, const MoonshineEncoderOutput& rows,
                                                                                           const MoonshineDecodeRequest& request, const MoonshineKvPlan& plan,
                                                                                           const ggml_runtime::JobCancelToken& control);

// Both jobs on one owner of both stages.
std::expected<MoonshineGreedyResult, MoonshineExecutorError> run_moonshine_owner_request(MoonshineOwnerRuntime& owner, const MoonshineOwnerRequest& request,
                                                                                        const ggml_runtime::JobCancelToken& control);

}  // namespace vestral::models::moonshine
