#pragma once
// The request-execution receipt: how the decode of one request was computed, step by step (the
// graph evidence behind each step's logits, a summary or copy of those logits, the chosen token),
// written as the GPU correctness trace. Recording never fails a decode: every violation turns
// into the inconsistent or incomplete flag. Nested scopes save and restore the state as frames.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ggml_runtime/backend_provider.h"
#include "ggml_runtime/execution_telemetry.h"
#include "ggml_runtime/graph_lifecycle.h"

namespace vestral::execution {

using ggml_runtime::GraphLifecycleEvidence;
struct ReceiptScopeHandles;

inline constexpr std::size_t kMaxTraceLines = 4096;
inline constexpr uint64_t kMaxCapturedStepLogits = 1'000'000;
inline constexpr uint64_t kMaxCapturedLogits = uint64_t{1} << 25;

// What the receipt's creator expects of each step.
struct EvidencePlan {
    bool logits_optional = false;
};

struct TraceStep {
    uint8_t evidence_tag = 0;  // 1: `evidence` is meaningful
    GraphLifecycleEvidence evidence;
    std::optional<std::string> logits_digest;
    bool margin_present = false;
    float margin = 0;
    uint64_t step_index = 0;
    uint32_t token_id = 0;
    uint8_t end_of_text = 0;
};

struct LogitsCapture {
    std::vector<float> logits;
    uint64_t step_index = 0;
    GraphLifecycleEvidence evidence;
};

struct ReceiptSettings {
    bool detailed = false;        // write top-k lines, keep logits digests, capture logits
    bool discard_nested = false;  // a nested scope's state is never kept in place
    std::optional<EvidencePlan> evidence_plan;
    // Marks every lease event written while the receipt is installed and open.
    std::optional<std::array<uint8_t, 16>> stamp;
};

// The events of one receipt scope; an ended scope's events are cut off again.
class LifecycleEventLog {
public:
    void append(std::string event);
    void set_state(uint8_t state);
    std::vector<std::string> events() const;
    uint8_t state() const;
    bool active() const;

    // Counts a scope in and marks the log active; true when it is the first.
    bool enter_scope();
    // Counts a scope out (not below 0); the log goes inactive when at most one was open.
    // True when it went inactive.
    bool leave_scope();
    std::pair<uint64_t, uint8_t> mark() const;

private:
    friend void rewind_receipt_journal(LifecycleEventLog& journal, uint64_t saved_count, uint8_t outcome);
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    uint8_t state_ = 0;
    uint64_t scope_count_ = 0;
    bool active_ = false;
};

// Cuts the journal back to `saved_count` entries when it holds at least that many, then stores
// the outcome byte.
void rewind_receipt_journal(LifecycleEventLog& journal, uint64_t saved_count, uint8_t outcome);

// The device the graph runners of one candidate attempt ran on, as the first runner fixed it.
struct ReceiptRunnerSection {
    static constexpr uint8_t kUnfixedProvider = 7, kUnfixedScheduler = 2;
    uint8_t provider = kUnfixedProvider;
    std::optional<std::string> device_name;
    std::optional<ggml_runtime::BackendDeviceDescription> description;
    uint8_t scheduler_backed = kUnfixedScheduler;
    std::set<uint64_t> backend_keys;  // the runners counted in the section
};

// What a scope or an archived attempt section saw, read out of a receipt.
struct ReceiptContents {
    std::vector<std::string> lines;
    std::vector<TraceStep> steps;
    std::vector<LogitsCapture> captures;
    uint64_t completed_steps = 0;
    bool inconsistent = false;
    bool incomplete = false;
    bool kept = false;
    std::optional<ReceiptRunnerSection> runner_section;
    ggml_runtime::TelemetrySummary telemetry;
};

class RequestExecutionReceipt {
public:
    explicit RequestExecutionReceipt(ReceiptSettings settings = {});
    ReceiptContents contents() const;
    // The sections of earlier attempts that recorded anything, oldest first.
    std::vector<ReceiptContents> section_history() const;
    // Sections started by a thread other than the owner while a scope was open.
    uint64_t foreign_section_starts() const;
    // The stamp while the receipt is open; none once closed.
    std::optional<std::array<uint8_t, 16>> current_stamp() const;
    void close();

    std::optional<ReceiptRunnerSection> runner_section() const;
    // The first runner fixes the section's device; a runner that disagrees changes nothing.
    void record_runner(uint64_t backend_key, ggml_runtime::BackendProvider provider, std::string_view device_name,
                       const ggml_runtime::BackendDeviceDescription& description, bool scheduler_backed);

    // The per-scope state; a nested scope moves its parent's out as a frame.
    struct ScopeState {
        uint64_t pending_tag = 2;  // 2: nothing pending; 1: pending with evidence; 0: without
        GraphLifecycleEvidence pending_evidence;
        uint64_t pending_step = 0;
        bool logits_recorded = false;
        bool token_recorded = false;
        std::vector<std::string> lines;
        std::vector<TraceStep> steps;
        std::vector<LogitsCapture> captures;
        std::optional<EvidencePlan> evidence_plan;
        std::map<uint64_t, float> margins;
        std::map<uint64_t, std::string> digests;
        uint64_t captured_values = 0;
        uint64_t completed_steps = 0;
        bool inconsistent = false;
        bool incomplete = false;
        bool kept = false;
        uint64_t mark_length = 0;  // the lifecycle event log when the scope began
        uint8_t mark_state = 0;
        // What the runners and computes of the scope's current attempt observed.
        std::optional<ReceiptRunnerSection> runner_section;
        ggml_runtime::TelemetrySummary telemetry;
    };

private:
    friend struct ReceiptAccess;
    friend void begin_receipt_section(const ReceiptScopeHandles& handles);
    friend void store_receipt_telemetry(RequestExecutionReceipt& receipt, ggml_runtime::TelemetrySummary telemetry);
    mutable std::mutex mutex_;
    ScopeState state_;
    std::vector<ScopeState> frames_;
    bool detailed_;
    bool discard_nested_;
    std::optional<std::thread::id> owner_;
    uint64_t nesting_depth_ = 0;
    uint64_t foreign_section_starts_ = 0;
    std::vector<ScopeState> section_history_;
    std::optional<std::array<uint8_t, 16>> stamp_;
    bool closed_ = false;
};

// The four handles a thread carries while a receipt is installed.
struct ReceiptScopeHandles {
    std::shared_ptr<RequestExecutionReceipt> receipt;
    std::shared_ptr<LifecycleEventLog> events;
    std::shared_ptr<std::atomic<uint64_t>> scope_id;
    std::shared_ptr<std::atomic<bool>> active;
};

ReceiptScopeHandles new_receipt_scope_handles(ReceiptSettings settings);
// The receipt with a fresh lifecycle log, scope number and active flag.
ReceiptScopeHandles receipt_scope_handles(std::shared_ptr<RequestExecutionReceipt> receipt);

// Counts a scope or an attempt section into the receipt's lifecycle log and marks it active; the
// first one since the log went idle draws a fresh scope number. True when the active flag was
// already set.
bool open_lifecycle_generation(const ReceiptScopeHandles& handles);

// The calling thread's installed receipt, if any.
const std::optional<ReceiptScopeHandles>& current_receipt_scope();
// Installs handles on the calling thread for its lifetime; the previous ones come back after.
class InstalledReceiptScope {
public:
    explicit InstalledReceiptScope(std::optional<ReceiptScopeHandles> handles);
    ~InstalledReceiptScope();
    InstalledReceiptScope(const InstalledReceiptScope&) = delete;
    InstalledReceiptScope& operator=(const InstalledReceiptScope&) = delete;

private:
    std::optional<ReceiptScopeHandles> previous_;
};

// Makes `step` the pending step with its evidence. `expect_in_order` also flags a step whose
// index is not the completed-step count (the CTC decode numbers its own steps).
void set_pending_evidence(RequestExecutionReceipt& receipt, uint64_t step, const GraphLifecycleEvidence& evidence,
                          bool expect_in_order);
// Set the pending evidence at the completed-step count (the transducer numbering); returns that index.
uint64_t set_pending_evidence_next(RequestExecutionReceipt& receipt, const GraphLifecycleEvidence& evidence);
void record_step_logits(RequestExecutionReceipt& receipt, uint64_t step, std::span<const float> logits,
                        bool later_index_wins_ties);
void record_gpu_correctness_trace(const ReceiptScopeHandles& handles, uint64_t step, uint32_t token, uint8_t end_of_text);
void close_trace_step(const ReceiptScopeHandles& handles, uint64_t step);
void record_seq2seq_step(const ReceiptScopeHandles& handles, const std::optional<GraphLifecycleEvidence>& evidence,
                         uint32_t token, uint8_t end_of_text, std::span<const float> logits);
void append_trace_line(RequestExecutionReceipt& receipt, std::string line);

void begin_nested_receipt_scope(const ReceiptScopeHandles& handles);
void end_receipt_scope(const ReceiptScopeHandles& handles, bool keep);

// Starts the section of a candidate attempt: the previous attempt's section, trace and counters
// move to the section history (when they hold anything) and an empty section opens for the
// runners of this attempt. A thread other than the owner, while a scope is open, only counts its
// start.
void begin_receipt_section(const ReceiptScopeHandles& handles);
// The execution telemetry of the attempt whose section is current.
void store_receipt_telemetry(RequestExecutionReceipt& receipt, ggml_runtime::TelemetrySummary telemetry);

}  // namespace vestral::execution
