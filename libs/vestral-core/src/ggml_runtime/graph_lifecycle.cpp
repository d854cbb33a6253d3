/*
 * Follows a backend's graph capture state over the life of one graph and writes what happens to an
 * observation ledger. An observer is installed per thread first; open_lifecycle_binding then
 * copies it into a binding that carries the graph's identity and last known capture state.
 * observe_graph_lifecycle_v1 asks the backend and rejects malformed replies, and
 * check_capture_observation compares the reply with the binding, updates it and logs the result.
 * Bindings send events to their own observer's ledger, which has a lock, while identities come
 * from one process-wide atomic counter.
 */
#include "ggml_runtime/graph_lifecycle.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <utility>

namespace vestral::ggml_runtime {

namespace {

// Graph instances and generations draw from this same counter, so the two kinds of number never
// share a value short of 64-bit wraparound.
std::atomic<uint64_t> g_lifecycle_counter{1};
// Each thread starts with no observer; installing one on a thread has no effect on graphs opened
// on another.
thread_local std::optional<GraphLifecycleObserver> t_observer;

GraphLifecycleError lifecycle_error(GraphLifecycleErrorKind kind) { return GraphLifecycleError{.kind = kind}; }

// Accepts only flag combinations that fit together: no flag without capture support, nothing
// enabled or generated without a tracked executable, and a generation only while capture is
// enabled. The generation flag, a nonzero generation and a nonzero change reason must all be
// present or all be absent, so generation 7 with reason 0 is refused.
bool valid_observation(const ggml_backend_graph_lifecycle_observation_v1& o) {
    if (o.struct_size < 24 || o.abi_version != 1 || o.flags >= 16) return false;
    bool supported = o.flags & GGML_LIFECYCLE_CAPTURE_SUPPORTED;
    bool enabled = o.flags & GGML_LIFECYCLE_CAPTURE_ENABLED;
    bool generation = o.flags & GGML_LIFECYCLE_GENERATION_PRESENT;
    bool tracked = o.flags & GGML_LIFECYCLE_EXECUTABLE_TRACKED;
    if (!supported && o.flags != 0) return false;
    if (supported && !tracked && (enabled || generation)) return false;
    if (supported && generation && tracked && !enabled) return false;
    if (generation != (o.generation != 0)) return false;
    if (o.change_reason > 3) return false;
    if (!generation && o.change_reason != 0) return false;
    if (generation && o.change_reason == 0) return false;
    return true;
}

}  // namespace

std::string GraphLifecycleError::to_string() const {
    using K = GraphLifecycleErrorKind;
    switch (kind) {
        case K::AbiIncompatible: return "backend graph lifecycle ABI v1 is incompatible";
        case K::ObserveFailed: return fmt::format("backend graph lifecycle observation failed with ggml status {}", status);
        case K::InvalidObservation: return "backend graph lifecycle ABI returned an invalid observation";
        case K::CaptureStateChanged:
            return "backend graph lifecycle capture support or enablement changed within one graph generation";
        case K::StoppedTracking: return "backend graph lifecycle stopped tracking a live graph generation";
        case K::NotTrackedAfterCompute:
            return "backend graph lifecycle did not track a capture-capable graph after compute";
        case K::ExecutableDisappeared:
            return "backend graph lifecycle capture executable disappeared within one graph generation";
        case K::GenerationRegressed:
            return fmt::format("backend graph lifecycle capture generation regressed: previous={}, actual={}", previous,
                               actual);
        case K::GenerationChangedWithoutReason:
            return "backend graph lifecycle capture generation changed without a native change reason";
        case K::GenerationChangedOutsideCompute:
            return "backend graph lifecycle capture generation changed outside the measured compute";
    }
    return {};
}

// A null table means the backend offers no interface, which is not an error. A table that fails
// the checks is reported as Incompatible instead, so that observing it fails rather than passing
// as absent. Larger struct sizes are accepted.
LifecycleInterfaceState graph_lifecycle_api_for_backend(ggml_backend_t backend) {
    const auto* api = ggml_backend_graph_lifecycle_api_for_backend_v1(backend);
    if (api == nullptr) return {};
    bool compatible = api->struct_size >= 24 && api->abi_version == 1 && api->reserved0 == 0 && api->observe != nullptr;
    return {compatible ? LifecycleInterfaceKind::Compatible : LifecycleInterfaceKind::Incompatible, api};
}

std::expected<std::optional<LifecycleObservation>, GraphLifecycleError> observe_graph_lifecycle_v1(
    const LifecycleInterfaceState& state, ggml_backend_t backend, ggml_cgraph* graph) {
    if (state.kind == LifecycleInterfaceKind::Unsupported) return std::nullopt;
    if (state.kind == LifecycleInterfaceKind::Incompatible) {
        return std::unexpected(lifecycle_error(GraphLifecycleErrorKind::AbiIncompatible));
    }
    // The ABI version starts at zero here, so a backend that returns success without filling it in
    // is refused by valid_observation.
    ggml_backend_graph_lifecycle_observation_v1 out{};
    out.struct_size = 24;
    int32_t status = ggml_backend_graph_lifecycle_api_observe_v1(state.api, backend, graph, &out);
    if (status != 0) {
        return std::unexpected(GraphLifecycleError{.kind = GraphLifecycleErrorKind::ObserveFailed, .status = status});
    }
    if (!valid_observation(out)) return std::unexpected(lifecycle_error(GraphLifecycleErrorKind::InvalidObservation));
    LifecycleObservation o;
    o.has_generation = out.flags & GGML_LIFECYCLE_GENERATION_PRESENT;
    o.generation = out.generation;
    o.supported = out.flags & GGML_LIFECYCLE_CAPTURE_SUPPORTED;
    o.executable_tracked = out.flags & GGML_LIFECYCLE_EXECUTABLE_TRACKED;
    o.enabled = out.flags & GGML_LIFECYCLE_CAPTURE_ENABLED;
    // Native reasons 1, 2, 3 become 0, 1, 2, and native 0 becomes 3, the value
    // check_capture_observation reads as no reason.
    o.change_reason = out.change_reason == 0 ? 3 : static_cast<uint8_t>(out.change_reason - 1);
    return o;
}

// Doubled braces are fmt's escape for literal ones. All values are integers, so no JSON string
// escaping is needed.
std::string graph_lifecycle_evidence_json(const GraphLifecycleEvidence& e) {
    return fmt::format(
        "{{\"graph_instance\":{},\"graph_generation\":{},\"compute_sequence\":{},\"output_generation\":{},"
        "\"output_index\":{},\"output_count\":{}}}",
        e.graph_instance, e.graph_generation, e.compute_sequence, e.output_generation, e.output_index, e.output_count);
}

uint64_t next_lifecycle_value() { return g_lifecycle_counter.fetch_add(1); }

void ObservationLedger::record(bool filter, uint64_t owner, const std::string& label_a, const std::string& label_b,
                               uint64_t instance, uint64_t generation, LedgerTag tag, uint64_t p0, uint64_t p1,
                               uint64_t p2) {
    std::lock_guard lock(mutex_);
    // Entries dropped here or by the size cap do not use up a sequence number, so stored entries
    // stay consecutive from 1.
    if (!enabled_ || (filter && owner != owner_filter_)) return;
    if (entries_.size() >= kMaxEntries) {
        overflowed_ = true;
        return;
    }
    if (sequence_ != std::numeric_limits<uint64_t>::max()) ++sequence_;
    // Entries share the label string while it repeats. Only the latest label is remembered, so
    // alternating labels allocate a new copy at each switch.
    if (!last_a_ || *last_a_ != label_a) last_a_ = std::make_shared<const std::string>(label_a);
    if (!last_b_ || *last_b_ != label_b) last_b_ = std::make_shared<const std::string>(label_b);
    LedgerEntry entry{.tag = tag, .payload = {p0, p1, p2}, .ledger_tag = ledger_tag_, .label_a = last_a_,
                      .label_b = last_b_, .sequence = sequence_, .graph_instance = instance,
                      .graph_generation = generation};
    entries_.push_back(std::move(entry));
}

std::vector<LedgerEntry> ObservationLedger::entries() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while other threads keep
    // recording.
    return entries_;
}

bool ObservationLedger::overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
}

std::optional<GraphLifecycleObserver> set_graph_lifecycle_scope(std::optional<GraphLifecycleObserver> observer) {
    // To end a scope, pass the returned observer back in; dropping it loses the outer one.
    return std::exchange(t_observer, std::move(observer));
}

void set_graph_lifecycle_observer(std::optional<GraphLifecycleObserver> observer) { t_observer = std::move(observer); }

const std::optional<GraphLifecycleObserver>& current_graph_lifecycle_observer() { return t_observer; }

LifecycleBinding::LifecycleBinding(std::string a, std::string b, bool sched, GraphLifecycleObserver obs)
    : scheduler(sched), label_a(std::move(a)), label_b(std::move(b)), observer(std::move(obs)) {
    // Ownership follows the ledger switch: with the ledger off, owner is 0 whatever the observer
    // says.
    owner_present = observer.ledger_enabled;
    owner = owner_present ? observer.owner : 0;
    ledger_enabled = observer.ledger_enabled;
    graph_instance = next_lifecycle_value();
    graph_generation = next_lifecycle_value();
}

LifecycleBinding::~LifecycleBinding() {
    const auto& current = current_graph_lifecycle_observer();
    // The release is logged only if the destroying thread's current observer still has the same
    // ledger and owner. A binding destroyed after its scope ended, or on a thread without that
    // observer, leaves no release entry.
    if (current && current->ledger == observer.ledger && owner_present && current->ledger_enabled &&
        current->owner == owner && ledger_enabled) {
        record(LedgerTag::BindingReleased);
    }
}

void LifecycleBinding::record(LedgerTag tag, uint64_t p0, uint64_t p1, uint64_t p2) const {
    if (!ledger_enabled || !observer.ledger) return;
    observer.ledger->record(true, owner, label_a, label_b, graph_instance, graph_generation, tag, p0, p1, p2);
}

void LifecycleBinding::record_failure_once(GraphFailureCause cause) {
    if (failure_recorded) return;
    // Set even when the ledger is off. The first cause wins: Poisoned after FailedStatus adds
    // nothing.
    failure_recorded = true;
    record(LedgerTag::ReadbackOrFailure, 2, static_cast<uint64_t>(cause));
}

std::unique_ptr<LifecycleBinding> open_lifecycle_binding(const std::string& provider_label,
                                                         const std::string& stable_id, bool scheduler) {
    const auto& observer = current_graph_lifecycle_observer();
    // Without an observer there is no binding, so callers must handle null. An observer with its
    // ledger disabled still yields a binding, whose capture state is checked but not logged.
    if (!observer) return nullptr;
    auto binding = std::make_unique<LifecycleBinding>(provider_label, stable_id, scheduler, *observer);
    binding->record(LedgerTag::BindingOpened, scheduler ? 1 : 0);
    return binding;
}

// All checks run before the first write, so a failed observation leaves the binding unchanged and
// logs nothing. Here, measured marks an observation tied to a compute; only such a one may move an
// already known generation.
std::expected<void, GraphLifecycleError> check_capture_observation(LifecycleBinding& b, const LifecycleObservation& o,
                                                                   bool measured) {
    using K = GraphLifecycleErrorKind;
    bool seen = b.support != CaptureSupport::NotObserved;
    bool was_supported = b.support == CaptureSupport::Supported;
    // Enablement has meaning only for a tracked executable, so it stays empty otherwise.
    std::optional<bool> enabled_now = o.executable_tracked ? std::optional<bool>(o.enabled) : std::nullopt;
    auto fail = [](K kind) { return std::unexpected(GraphLifecycleError{.kind = kind}); };

    if (measured && o.supported && !o.executable_tracked) return fail(K::NotTrackedAfterCompute);
    if (measured && o.supported && was_supported) {
        // The first test asks whether a value was stored, not whether it is true. Once tracked,
        // enablement may not flip either way, even from false to true.
        if (b.executable_tracked && (!b.enabled || b.enabled != enabled_now)) return fail(K::CaptureStateChanged);
        if (b.generation_present && !o.has_generation) return fail(K::ExecutableDisappeared);
    } else if (seen) {
        // Also reached by a measured observation whose support differs from the earlier one, which
        // fails here.
        if (was_supported != o.supported) return fail(K::CaptureStateChanged);
        if (b.executable_tracked && !o.executable_tracked) return fail(K::StoppedTracking);
        if (b.executable_tracked && (!b.enabled || b.enabled != enabled_now)) return fail(K::CaptureStateChanged);
        if (b.generation_present && !o.has_generation) return fail(K::ExecutableDisappeared);
    }
    bool accept_change = false;
    // With known generation 5, an observed 4 is a regression, 5 passes without a change event, and
    // 6 is accepted only when measured and given a reason. The first generation seen may arrive
    // outside a compute.
    if (b.generation_known) {
        if (!o.has_generation) return fail(K::ExecutableDisappeared);
        if (o.generation < b.known_generation) {
            return std::unexpected(GraphLifecycleError{
                .kind = K::GenerationRegressed, .previous = b.known_generation, .actual = o.generation});
        }
        if (o.generation > b.known_generation) {
            if (!measured) return fail(K::GenerationChangedOutsideCompute);
            if (o.change_reason == 3) return fail(K::GenerationChangedWithoutReason);
            accept_change = true;
        }
    } else if (o.has_generation) {
        if (o.change_reason == 3) return fail(K::GenerationChangedWithoutReason);
        accept_change = true;
    }

    // The second value packs bits: supported 1, tracked 2, generation 4, so tracked capture
    // without a generation gives 3. The third is 1 for enabled, 0 for disabled, 2 for untracked.
    b.record(LedgerTag::CaptureObservation, measured ? 1 : 0,
             (o.supported ? 1u : 0u) | (o.executable_tracked ? 2u : 0u) | (o.has_generation ? 4u : 0u),
             enabled_now ? (*enabled_now ? 1 : 0) : 2);
    b.support = o.supported ? CaptureSupport::Supported : CaptureSupport::Unsupported;
    b.executable_tracked = o.executable_tracked;
    b.generation_present = o.has_generation;
    b.enabled = enabled_now;
    if (accept_change) {
        // Logged after the observation that revealed it, with the remapped reason from 0 to 2.
        b.record(measured ? LedgerTag::GenerationChangeMeasured : LedgerTag::GenerationChangeOutside, o.generation,
                 o.change_reason);
        b.generation_known = true;
        b.known_generation = o.generation;
        b.change_accounted = true;
    }
    if (measured) b.terminal = true;
    return {};
}

}  // namespace vestral::ggml_runtime
