#pragma once
// What every family's live transcription start shares: the adapter check, the family's cadence
// options and the worker built from them.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "streaming/ctc_worker.h"
#include "streaming/snapshot_worker.h"

namespace vestral::streaming {

// Transducer: no worker, the session drives the family's stream itself.
enum class StreamingWorkerKind : uint8_t { Snapshot, Ctc, Transducer };

struct SnapshotStreamingOptions {
    bool use_context = false;
    uint64_t context_words = 0;
    std::optional<uint64_t> min_samples;
    uint64_t max_window_ms = 30000;
    uint32_t min_interval_ms = 0;
    uint32_t first_partial_ms = 0;
};

struct StreamingFamily {
    std::string_view family_word;
    std::string_view executor_id;
    std::string_view runtime_id;
    StreamingWorkerKind worker;
    SnapshotStreamingOptions options;  // the CTC worker takes only the interval
};

std::span<const StreamingFamily> streaming_families();
const StreamingFamily* find_streaming_family(std::string_view family_word);

// The fields of a live session request a start reads.
struct StreamingStartRequest {
    std::string session_id;
    std::string adapter;
    std::string architecture_id;
    std::optional<uint32_t> partial_interval_override_ms;
    bool partials_enabled = true;
    uint64_t min_samples = 1;  // the fewest samples a decode takes: fewer wait for more audio
};

// The fewest samples a decode of the session request's pack takes (its family's front end's
// minimum); the executor's failure when the pack cannot tell.
std::expected<uint64_t, registry::ExecutorBindingError> session_min_samples(const registry::StreamingSessionRequest& request,
                                                                            std::string_view executor_id);

// Fails with the family's adapter text when the request was resolved to another runtime. The
// error borrows the request's adapter text.
std::expected<void, registry::ExecutorBindingError> check_streaming_adapter(const StreamingFamily& family,
                                                                            const StreamingStartRequest& request);
// The same on the adapter text alone, which the error borrows.
std::expected<void, registry::ExecutorBindingError> check_streaming_adapter(const StreamingFamily& family, std::string_view adapter);

std::expected<std::unique_ptr<SnapshotStreamingWorker>, registry::ExecutorBindingError> start_snapshot_worker(
    const StreamingFamily& family, const SnapshotStreamingOptions& options, const StreamingStartRequest& request,
    SnapshotDecodeCallback decode, MonotonicClock clock);

std::expected<std::unique_ptr<CtcFrameStreamingWorker>, registry::ExecutorBindingError> start_ctc_worker(
    const StreamingFamily& family, const StreamingStartRequest& request, CtcPartialDecodeCallback partial_decode,
    CtcFinalDecodeCallback final_decode, MonotonicClock clock);

}  // namespace vestral::streaming
