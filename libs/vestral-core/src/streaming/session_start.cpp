#include "streaming/session_start.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "arch/architecture_ids.h"

namespace vestral::streaming {

namespace {

using K = StreamingWorkerKind;

constexpr SnapshotStreamingOptions kContextOptions(uint32_t interval) { return {true, 32, std::nullopt, 30000, interval, 800}; }
constexpr SnapshotStreamingOptions kPlainOptions(uint32_t interval, uint32_t first) {
    return {false, 0, std::nullopt, 30000, interval, first};
}

constexpr std::array<StreamingFamily, 15> kFamilies = {{
    {"whisper", "whisper-ggml-snapshot-streaming-executor-v1", "ggml-family-whisper-runtime-v1", K::Snapshot, kContextOptions(250)},
    {"cohere-transcribe", "cohere-transcribe-ggml-snapshot-streaming-executor-v1", "ggml-family-cohere-transcribe-runtime-v1",
     K::Snapshot, kContextOptions(300)},
    {"granite-speech", "granite-speech-ggml-snapshot-streaming-executor-v1", "ggml-family-granite-speech-runtime-v1", K::Snapshot,
     kContextOptions(300)},
    {"qwen3-asr", "qwen3-asr-ggml-snapshot-streaming-executor-v1", "ggml-family-qwen3-asr-runtime-v1", K::Snapshot,
     kContextOptions(300)},
    {"mimo-asr", "mimo-asr-ggml-snapshot-streaming-executor-v1", "ggml-family-mimo-asr-runtime-v1", K::Snapshot,
     kPlainOptions(300, 500)},
    {"firered-aed", "firered-aed-ggml-snapshot-streaming-executor-v1", "ggml-family-firered-aed-runtime-v1", K::Snapshot,
     kPlainOptions(300, 500)},
    {"firered-llm", "firered-llm-ggml-snapshot-streaming-executor-v1", "ggml-family-firered-llm-runtime-v1", K::Snapshot,
     kPlainOptions(300, 500)},
    {"funasr-nano", "funasr-nano-ggml-snapshot-streaming-executor-v1", "ggml-family-funasr-nano-runtime-v1", K::Snapshot,
     kPlainOptions(300, 500)},
    {"moss-transcribe-diarize", "moss-transcribe-diarize-ggml-snapshot-streaming-executor-v1",
     "ggml-family-moss-transcribe-diarize-runtime-v1", K::Snapshot, kPlainOptions(300, 500)},
    // Dolphin's minimum sample count depends on its pack; its family start fills it in.
    {"dolphin", "dolphin-ggml-snapshot-streaming-executor-v1", "ggml-family-dolphin-runtime-v1", K::Snapshot,
     kPlainOptions(300, 500)},
    {"moonshine", "moonshine-ggml-snapshot-streaming-executor-v1", "ggml-family-moonshine-runtime-v1", K::Snapshot,
     kPlainOptions(150, 0)},
    {"parakeet-tdt", "parakeet-tdt-ggml-redecode-streaming-executor-v1", "ggml-family-parakeet-tdt-runtime-v1", K::Snapshot,
     kPlainOptions(150, 0)},
    {"sensevoice", "sensevoice-ggml-snapshot-streaming-executor-v1", "ggml-family-sensevoice-runtime-v1", K::Ctc,
     kPlainOptions(150, 0)},
    {"parakeet-ctc", "parakeet-ctc-ggml-snapshot-streaming-executor-v1", "ggml-family-parakeet-ctc-runtime-v1", K::Ctc,
     kPlainOptions(150, 0)},
    {"wav2vec2-ctc", "wav2vec2-ctc-ggml-snapshot-streaming-executor-v1", "ggml-family-wav2vec2-ctc-runtime-v1", K::Ctc,
     kPlainOptions(150, 0)},
}};

}  // namespace

std::span<const StreamingFamily> streaming_families() { return kFamilies; }

const StreamingFamily* find_streaming_family(std::string_view family_word) {
    const auto it = std::ranges::find(kFamilies, family_word, &StreamingFamily::family_word);
    return it == kFamilies.end() ? nullptr : &*it;
}

std::expected<void, registry::ExecutorBindingError> check_streaming_adapter(const StreamingFamily& family,
                                                                            const StreamingStartRequest& request) {
    if (request.adapter == family.runtime_id) return {};
    return std::unexpected(registry::ExecutorBindingError{registry::ExecutorBindingError::ExecutorFailed{
        family.executor_id, request.adapter,
        fmt::format("{} streaming executor requires adapter '{}', got '{}'", family.family_word, family.runtime_id, request.adapter)}});
}

std::expected<std::unique_ptr<SnapshotStreamingWorker>, registry::ExecutorBindingError> start_snapshot_worker(
    const StreamingFamily& family, const SnapshotStreamingOptions& options, const StreamingStartRequest& request,
    SnapshotDecodeCallback decode, MonotonicClock clock) {
    if (auto checked = check_streaming_adapter(family, request); !checked) return std::unexpected(std::move(checked.error()));
    SnapshotWorkerSettings settings{
        .identity = {family.executor_id, family.runtime_id},
        .session_id = request.session_id,
        .decode = std::move(decode),
        .clock = std::move(clock),
        .min_interval_ms = request.partial_interval_override_ms.value_or(options.min_interval_ms),
        .first_partial_ms = options.first_partial_ms,
        .context_words = options.use_context && options.context_words != 0 ? std::optional(options.context_words) : std::nullopt,
        .min_samples = options.min_samples,
        .max_window_ms = options.max_window_ms,
        .partials_enabled = request.partials_enabled,
        .granularity = arch::builtin_partial_granularity(request.architecture_id),
    };
    return std::make_unique<SnapshotStreamingWorker>(std::move(settings));
}

std::expected<std::unique_ptr<CtcFrameStreamingWorker>, registry::ExecutorBindingError> start_ctc_worker(
    const StreamingFamily& family, const StreamingStartRequest& request, CtcPartialDecodeCallback partial_decode,
    CtcFinalDecodeCallback final_decode, MonotonicClock clock) {
    if (auto checked = check_streaming_adapter(family, request); !checked) return std::unexpected(std::move(checked.error()));
    return std::make_unique<CtcFrameStreamingWorker>(CtcWorkerSettings{
        .identity = {family.executor_id, family.runtime_id},
        .session_id = request.session_id,
        .partial_decode = std::move(partial_decode),
        .final_decode = std::move(final_decode),
        .clock = std::move(clock),
        .partial_interval_override_ms = request.partial_interval_override_ms,
        .partials_enabled = request.partials_enabled,
    });
}

}  // namespace vestral::streaming
