/*
 * Keeps the fixed table of streaming families and builds workers from its rows. A caller looks up
 * a row by its word, and the row then supplies the runtime id an adapter must equal, the ids a
 * worker reports and, for snapshot workers, the cadence and context options. Both worker starts
 * repeat the adapter check before they move any callback, and request values are merged with the
 * row's defaults only after it passes.
 */
#include "streaming/session_start.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "arch/architecture_ids.h"
#include "registry/request_dispatch.h"

namespace vestral::streaming {

namespace {

using K = StreamingWorkerKind;

// The values are positional and follow the field order of SnapshotStreamingOptions: 32 context
// words, no minimum of its own, a 30 s window, the interval, and a first partial after 800 ms.
constexpr SnapshotStreamingOptions kContextOptions(uint32_t interval) { return {true, 32, std::nullopt, 30000, interval, 800}; }
// Without context, the family also chooses its first partial; a value of 0 leaves the first one
// without a wait of its own.
constexpr SnapshotStreamingOptions kPlainOptions(uint32_t interval, uint32_t first) {
    return {false, 0, std::nullopt, 30000, interval, first};
}

// A family's streaming executor and runtime are named after its word.
#define VESTRAL_STREAMING_FAMILY(word, executor_kind, worker, options) \
    StreamingFamily { word, word "-ggml-" executor_kind "-streaming-executor-v1", "ggml-family-" word "-runtime-v1", worker, options }

// The macro joins string literals: "whisper" with "snapshot" gives
// "whisper-ggml-snapshot-streaming-executor-v1" and "ggml-family-whisper-runtime-v1". The last row
// is written out because its executor id has another form. Keep the array size equal to the number
// of rows: a larger size would compile and add rows with an empty word, which a search for an
// empty word would find.
constexpr std::array<StreamingFamily, 16> kFamilies = {
    VESTRAL_STREAMING_FAMILY("whisper", "snapshot", K::Snapshot, kContextOptions(250)),
    VESTRAL_STREAMING_FAMILY("cohere-transcribe", "snapshot", K::Snapshot, kContextOptions(300)),
    VESTRAL_STREAMING_FAMILY("granite-speech", "snapshot", K::Snapshot, kContextOptions(300)),
    VESTRAL_STREAMING_FAMILY("qwen3-asr", "snapshot", K::Snapshot, kContextOptions(300)),
    VESTRAL_STREAMING_FAMILY("mimo-asr", "snapshot", K::Snapshot, kPlainOptions(300, 500)),
    VESTRAL_STREAMING_FAMILY("firered-aed", "snapshot", K::Snapshot, kPlainOptions(300, 500)),
    VESTRAL_STREAMING_FAMILY("firered-llm", "snapshot", K::Snapshot, kPlainOptions(300, 500)),
    VESTRAL_STREAMING_FAMILY("funasr-nano", "snapshot", K::Snapshot, kPlainOptions(300, 500)),
    VESTRAL_STREAMING_FAMILY("moss-transcribe-diarize", "snapshot", K::Snapshot, kPlainOptions(300, 500)),
    VESTRAL_STREAMING_FAMILY("dolphin", "snapshot", K::Snapshot, kPlainOptions(300, 500)),
    VESTRAL_STREAMING_FAMILY("moonshine", "snapshot", K::Snapshot, kPlainOptions(150, 0)),
    VESTRAL_STREAMING_FAMILY("parakeet-tdt", "redecode", K::Snapshot, kPlainOptions(150, 0)),
    VESTRAL_STREAMING_FAMILY("sensevoice", "snapshot", K::Ctc, kPlainOptions(150, 0)),
    VESTRAL_STREAMING_FAMILY("parakeet-ctc", "snapshot", K::Ctc, kPlainOptions(150, 0)),
    VESTRAL_STREAMING_FAMILY("wav2vec2-ctc", "snapshot", K::Ctc, kPlainOptions(150, 0)),
    StreamingFamily{"xasr-zipformer", "xasr-zipformer.ggml-streaming-executor.v0", "ggml-family-xasr-zipformer-runtime-v1", K::Transducer, {}},
};

#undef VESTRAL_STREAMING_FAMILY

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const StreamingFamily> streaming_families() { return kFamilies; }

// Matches the word exactly, case included, and returns null for an unknown one. The pointer goes
// into the static table, so callers may keep it and must not free it.
const StreamingFamily* find_streaming_family(std::string_view family_word) {
    const auto it = std::ranges::find(kFamilies, family_word, &StreamingFamily::family_word);
    return it == kFamilies.end() ? nullptr : &*it;
}

std::expected<void, registry::ExecutorBindingError> check_streaming_adapter(const StreamingFamily& family,
                                                                            const StreamingStartRequest& request) {
    return check_streaming_adapter(family, std::string_view(request.adapter));
}

std::expected<void, registry::ExecutorBindingError> check_streaming_adapter(const StreamingFamily& family, std::string_view adapter) {
    // The whole runtime id must match; for "whisper" that is "ggml-family-whisper-runtime-v1", not
    // the family word.
    if (adapter == family.runtime_id) return {};
    return std::unexpected(registry::ExecutorBindingError{registry::ExecutorBindingError::ExecutorFailed{
        family.executor_id, adapter, fmt::format("{} streaming executor requires adapter '{}', got '{}'", family.family_word, family.runtime_id, adapter)}});
}

std::expected<uint64_t, registry::ExecutorBindingError> session_min_samples(const registry::StreamingSessionRequest& request,
                                                                            std::string_view executor_id) {
    // Without a pack there is no source to ask, so one sample is taken as the minimum.
    if (!request.pack) return 1;
    auto minimum = registry::minimum_window_samples(request.adapter_route.model_architecture, request.pack->source);
    if (!minimum) {
        return std::unexpected(registry::ExecutorBindingError{
            registry::ExecutorBindingError::ExecutorFailed{executor_id, request.adapter_route.adapter_id, std::move(minimum.error())}});
    }
    return *minimum;
}

std::expected<std::unique_ptr<SnapshotStreamingWorker>, registry::ExecutorBindingError> start_snapshot_worker(
    const StreamingFamily& family, const SnapshotStreamingOptions& options, const StreamingStartRequest& request,
    SnapshotDecodeCallback decode, MonotonicClock clock) {
    if (auto checked = check_streaming_adapter(family, request); !checked) return std::unexpected(std::move(checked.error()));
    // An interval in the request replaces the family's, so "whisper" uses 250 ms only when none is
    // given. Context is passed on only if it is enabled and its word count is not zero; otherwise
    // it is nullopt. The minimum is the larger of the family's and the request's, so a family
    // without one leaves the request's value in force.
    SnapshotWorkerSettings settings{
        .identity = {family.executor_id, family.runtime_id},
        .session_id = request.session_id,
        .decode = std::move(decode),
        .clock = std::move(clock),
        .min_interval_ms = request.partial_interval_override_ms.value_or(options.min_interval_ms),
        .first_partial_ms = options.first_partial_ms,
        .context_words = options.use_context && options.context_words != 0 ? std::optional(options.context_words) : std::nullopt,
        .min_samples = std::max(options.min_samples.value_or(1), request.min_samples),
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
    // The family's options are not read here: without an interval in the request, the worker falls
    // back to kCtcDefaultIntervalMs. The request's minimum is passed on as it is.
    return std::make_unique<CtcFrameStreamingWorker>(CtcWorkerSettings{
        .identity = {family.executor_id, family.runtime_id},
        .session_id = request.session_id,
        .partial_decode = std::move(partial_decode),
        .final_decode = std::move(final_decode),
        .clock = std::move(clock),
        .partial_interval_override_ms = request.partial_interval_override_ms,
        .partials_enabled = request.partials_enabled,
        .min_samples = request.min_samples,
    });
}

}  // namespace vestral::streaming
