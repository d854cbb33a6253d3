#pragma once
// Graph lifecycle: the versioned interface through which a capturing backend reports what it did
// with a graph, the per-graph binding that tracks it, and the observation ledger a job can switch on.
#include <ggml-ext.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vestral::ggml_runtime {

enum class LifecycleInterfaceKind : uint8_t { Unsupported = 0, Incompatible = 1, Compatible = 2 };

struct LifecycleInterfaceState {
    LifecycleInterfaceKind kind = LifecycleInterfaceKind::Unsupported;
    const ggml_backend_graph_lifecycle_api_v1* api = nullptr;
};

LifecycleInterfaceState graph_lifecycle_api_for_backend(ggml_backend_t backend);

struct LifecycleObservation {
    bool has_generation = false;
    uint64_t generation = 0;
    bool supported = false;
    bool executable_tracked = false;
    bool enabled = false;
    uint8_t change_reason = 3;  // 0..2 for the native reasons 1..3, 3 for none
};

enum class GraphLifecycleErrorKind : uint8_t {
    AbiIncompatible,
    ObserveFailed,
    InvalidObservation,
    CaptureStateChanged,
    StoppedTracking,
    NotTrackedAfterCompute,
    ExecutableDisappeared,
    GenerationRegressed,
    GenerationChangedWithoutReason,
    GenerationChangedOutsideCompute,
};

struct GraphLifecycleError {
    GraphLifecycleErrorKind kind;
    int32_t status = 0;
    uint64_t previous = 0;
    uint64_t actual = 0;
    std::string to_string() const;
};

// Absent observation: the backend has no lifecycle interface.
std::expected<std::optional<LifecycleObservation>, GraphLifecycleError> observe_graph_lifecycle_v1(
    const LifecycleInterfaceState& state, ggml_backend_t backend, ggml_cgraph* graph);

struct GraphLifecycleEvidence {
    uint64_t graph_instance = 0;
    uint64_t graph_generation = 0;
    uint64_t compute_sequence = 0;
    uint64_t output_generation = 0;
    uint64_t output_index = 0;
    uint64_t output_count = 0;
    bool operator==(const GraphLifecycleEvidence&) const = default;
};
std::string graph_lifecycle_evidence_json(const GraphLifecycleEvidence& evidence);

// Next value of the process-wide lifecycle counter (starts at 1).
uint64_t next_lifecycle_value();

enum class LedgerTag : uint8_t {
    BindingOpened = 2,
    UploadRegistered = 3,
    IdentityMinted = 4,
    OutputEvidence = 8,
    ContextInstalled = 10,
    ReadbackOrFailure = 11,
    BindingReleased = 12,
    CaptureObservation = 13,
    GenerationChangeOutside = 14,
    GenerationChangeMeasured = 15,
};

struct LedgerEntry {
    LedgerTag tag;
    uint64_t payload[3] = {0, 0, 0};
    uint64_t ledger_tag = 0;
    std::shared_ptr<const std::string> label_a{};
    std::shared_ptr<const std::string> label_b{};
    uint64_t sequence = 0;
    uint64_t graph_instance = 0;
    uint64_t graph_generation = 0;
};

class ObservationLedger {
public:
    static constexpr size_t kMaxEntries = 262144;
    ObservationLedger(bool enabled, uint64_t owner_filter, uint64_t ledger_tag)
        : enabled_(enabled), owner_filter_(owner_filter), ledger_tag_(ledger_tag) {}

    void record(bool filter, uint64_t owner, const std::string& label_a, const std::string& label_b,
                uint64_t instance, uint64_t generation, LedgerTag tag, uint64_t p0 = 0, uint64_t p1 = 0,
                uint64_t p2 = 0);
    std::vector<LedgerEntry> entries() const;
    bool overflowed() const;

private:
    mutable std::mutex mutex_;
    bool enabled_;
    uint64_t owner_filter_;
    uint64_t ledger_tag_;
    std::vector<LedgerEntry> entries_;
    bool overflowed_ = false;
    uint64_t sequence_ = 0;
    std::shared_ptr<const std::string> last_a_, last_b_;
};

struct GraphLifecycleObserver {
    std::shared_ptr<ObservationLedger> ledger;
    uint64_t owner = 0;
    bool ledger_enabled = false;
};

// The calling thread's observer; installing returns the previous one for the caller to restore.
std::optional<GraphLifecycleObserver> set_graph_lifecycle_scope(std::optional<GraphLifecycleObserver> observer);
void set_graph_lifecycle_observer(std::optional<GraphLifecycleObserver> observer);
const std::optional<GraphLifecycleObserver>& current_graph_lifecycle_observer();

enum class CaptureSupport : uint8_t { NotObserved, Supported, Unsupported };

// Why a runner graph failed, as its one failure event in the ledger records it.
enum class GraphFailureCause : uint64_t {
    FailedStatus = 1,          // the compute returned a failed status
    Poisoned = 2,              // a memory reconcile or an incomplete session run poisoned the graph
    LifecycleObservation = 3,  // the backend's lifecycle observation failed
    Evidence = 4,              // the compute's read-back evidence failed
};

// Lifecycle state of one runner graph; writes its events to the observer's ledger.
class LifecycleBinding {
public:
    LifecycleBinding(std::string label_a, std::string label_b, bool scheduler, GraphLifecycleObserver observer);
    ~LifecycleBinding();
    LifecycleBinding(const LifecycleBinding&) = delete;
    LifecycleBinding& operator=(const LifecycleBinding&) = delete;

    void record(LedgerTag tag, uint64_t p0 = 0, uint64_t p1 = 0, uint64_t p2 = 0) const;
    void record_failure_once(GraphFailureCause cause);

    uint64_t graph_instance = 0;
    uint64_t graph_generation = 0;
    bool owner_present = false;
    uint64_t owner = 0;
    bool ledger_enabled = false;
    bool scheduler = false;
    std::string label_a, label_b;
    GraphLifecycleObserver observer;

    // capture state
    CaptureSupport support = CaptureSupport::NotObserved;
    bool executable_tracked = false;
    bool generation_present = false;
    std::optional<bool> enabled;
    bool generation_known = false;
    uint64_t known_generation = 0;
    bool change_accounted = false;
    bool terminal = false;

    // compute state
    std::optional<uint64_t> compute_sequence;
    std::optional<uint64_t> output_generation;
    std::optional<uint64_t> allocation_identity;
    std::optional<uint64_t> upload_generation;
    bool failure_recorded = false;
    std::vector<ggml_tensor*> roots;
    std::optional<bool> roots_covered;
};

std::unique_ptr<LifecycleBinding> open_lifecycle_binding(const std::string& provider_label,
                                                         const std::string& stable_id, bool scheduler);

// Checks an observation against the binding's capture state and updates it.
std::expected<void, GraphLifecycleError> check_capture_observation(LifecycleBinding& binding,
                                                                   const LifecycleObservation& observation,
                                                                   bool measured);

}  // namespace vestral::ggml_runtime
