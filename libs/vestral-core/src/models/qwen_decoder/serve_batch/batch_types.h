#pragma once
// The Qwen serve batch's data: the decode request a family hands in (its prompt as host rows or
// as token ids with audio rows), its lane key and family type on the engine's lane, one row of the
// batch (its host key-value cache and decode state), and what the owner keeps across batches (the
// decoder runtime and its logits head).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/mpsc_channel.h"
#include "config/transcript.h"
#include "decoding/decode_policy.h"
#include "decoding/seq2seq_greedy.h"
#include "execution/content_id.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/job_cancel.h"
#include "memory_admission/execution_lane_key.h"
#include "memory_admission/memory_lease_ledger.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "serve_batch/lane_entry.h"

namespace vestral::models::qwen_decoder {

using serve_batch::ServeBatchError;

inline constexpr std::string_view kQwenServeBatchWord = "qwen";
inline constexpr float kQwenServeBatchRopeBase = 1000000.0f;

// What the batch needs of a family's prepared runtime; the family implements it over its own.
class QwenServeBatchPrepared {
public:
    virtual ~QwenServeBatchPrepared() = default;
    // The host embedding row of one token id (d_model values).
    virtual std::expected<std::vector<float>, std::string> token_embedding_row(std::uint32_t id) const = 0;
    // Text of generated ids; none when the pack has no tokenizer.
    virtual std::optional<std::expected<std::string, std::string>> token_text(std::span<const std::uint32_t> ids) const = 0;
    // The owner's decoder on `backend_class`, with a device token embedding and a host logits head.
    virtual std::expected<QwenDecoderRuntime, std::string> build_decoder(BackendClass backend_class) const = 0;
};

// Pack identity, runtime label and adapter label: requests batch together only when all agree.
struct QwenServeBatchRuntimeKey {
    std::string pack, runtime, adapter;
    bool operator==(const QwenServeBatchRuntimeKey&) const = default;
};

struct QwenServeBatchHostPrompt {
    std::vector<float> rows;  // positions × width
    std::uint64_t positions = 0;
    std::uint64_t width = 0;
};
// Spliced into embedding rows on the device before the prefill reads it.
struct QwenServeBatchDevicePrompt {
    std::vector<std::uint32_t> token_ids;
    std::vector<float> audio_rows;
    std::vector<std::uint64_t> audio_positions;
};
using QwenServeBatchPrompt = std::variant<QwenServeBatchHostPrompt, QwenServeBatchDevicePrompt>;

struct QwenServeBatchRequest {
    std::filesystem::path pack_path;
    QwenServeBatchRuntimeKey runtime_key;
    decoding::Seq2SeqGreedyRequest greedy;
    QwenServeBatchPrompt prompt;
    BackendClass backend_class = BackendClass::Gpu;
    std::shared_ptr<const QwenServeBatchPrepared> prepared_runtime;
    ggml_runtime::JobCancelToken control;
    QwenDecoderContractGeometry geometry;
    std::uint64_t max_positions = 0;      // the model's position cap
    std::uint64_t planned_positions = 0;  // the positions the request's decoder-state plan proved
    std::uint64_t stable_reserve = 0;     // the resident span reserved for it
    float audio_seconds = 0;
    bool word_timestamps = false;
    decoding::DecodeTextRule text_policy = decoding::DecodeTextRule::KeepText;
};

struct QwenServeBatchResult {
    std::string text;
    std::vector<config::WordTimestamp> words;
    std::vector<std::uint32_t> tokens;
    std::uint32_t finish[3] = {0, 0, 0};  // (2, 0, 0) after end of text, (0, 0, 0) after a repeat
};

// Requests share a lane only when every field is equal.
struct QwenServeBatchLaneKey {
    std::string runtime_identity;
    execution::ExecutionLaneKey lane;  // the calling thread's device lane
    std::uint64_t resident_positions = 0;
    std::uint64_t max_batch = 0;
    bool native_gqa = false;
    bool operator==(const QwenServeBatchLaneKey&) const = default;
};
void feed_key(execution::KeyStream& stream, const QwenServeBatchLaneKey& key);

// Qwen on the engine's lane, queue and owner thread; the owner loop is Qwen's own, since each row
// keeps a prompt and a host cache of its own.
struct QwenServeBatchFamily {
    using Request = QwenServeBatchRequest;
    using Output = QwenServeBatchResult;
    static constexpr std::string_view word = kQwenServeBatchWord;
    // Same three runtime-key strings and the same pack path, compared component by component.
    static bool is_batch_compatible(const Request& a, const Request& b);
    static serve_batch::ServeBatchLaneRequest lane_request(const Request& request);
    static QwenServeBatchLaneKey lane_key(const Request& request, std::size_t width);
    static void run_owner(serve_batch::RequestReceiver<QwenServeBatchFamily> receiver, const serve_batch::ServeBatchConfig& config,
                          const std::shared_ptr<serve_batch::ServeBatchLeaseHandoff>& handoff);
};

using QwenServeBatchReply = serve_batch::ServeBatchReply<QwenServeBatchFamily>;
using QwenServeBatchJob = serve_batch::ServeBatchRequest<QwenServeBatchFamily>;
using QwenServeBatchReceiver = serve_batch::RequestReceiver<QwenServeBatchFamily>;
using QwenServeBatchDeferred = serve_batch::DeferredQueue<QwenServeBatchFamily>;

using QwenSlotStop = serve_batch::SlotFinishReason;

struct QwenSlotDecodeState {
    QwenServeBatchRequest request;
    std::vector<std::uint32_t> stop_ids;
    std::vector<std::uint32_t> tokens;
    std::vector<float> scores;
    std::optional<std::vector<float>> pending_logits;  // the last prefill's or step's, for the next pick
    std::uint64_t prompt_length = 0;
    QwenSlotStop stop_state = QwenSlotStop::Running;
};

struct QwenServeBatchSlot {
    std::optional<host_memory::AdmittedHostReservation> host_kv_admission;  // released after the cache is freed
    QwenHostKvCache host_kv;
    QwenSlotDecodeState state;
    std::optional<execution::NativeExecutionScope> scope;
    ReplySender<QwenServeBatchReply> reply;
};
using QwenSlots = std::vector<std::optional<QwenServeBatchSlot>>;

struct QwenServeBatchOwnerConfig : serve_batch::ServeBatchConfig {
    // Told on the owner thread as each decode cycle starts (true) and ends (false), so the decode
    // work can be timed apart from seating and prefill.
    std::function<void(bool started)> decode_cycle_observer;
};

// Kept by the owner across batches: built once from the first batch, then reused.
struct QwenServeBatchState {
    std::optional<QwenDecoderRuntime> decoder;
    // The head the logits are computed with: the decoder's own, host or graph.
    std::optional<const QwenLogitsHead*> logits;
    // A failure left the decoder unable to serve again: the owner ends after the run.
    bool poisoned = false;
    // The runtime receipt the owner's runtimes are recorded in, once, when it records; the records'
    // leases live as long as the runtimes.
    std::optional<execution::MemoryLeaseLedgerHandle> receipt;
    std::vector<execution::MemoryLease> receipt_records;
    bool receipt_recorded = false;
};

}  // namespace vestral::models::qwen_decoder
