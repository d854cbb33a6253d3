// The sections of a request receipt: each candidate attempt records which device its graph runners
// actually used, its execution telemetry and its trace afresh; the earlier attempts' sections are
// kept as history.
#include <limits>
#include <thread>
#include <tuple>

#include "execution/request_execution_receipt.h"

namespace vestral::execution {

namespace {

// Copies the state field by field in the order ReceiptContents expects, so the result outlives
// later changes. The callers hold the receipt's mutex meanwhile.
ReceiptContents contents_of(const RequestExecutionReceipt::ScopeState& state) {
    return {state.lines,        state.steps,      state.captures,        state.completed_steps, state.inconsistent,
            state.incomplete,   state.kept,       state.runner_section,  state.telemetry};
}

// A section opened by begin_receipt_section counts even if no runner reported, because its runner
// section is already present. State from before the first section needs a line or a step to count.
bool holds_section_record(const RequestExecutionReceipt::ScopeState& state) {
    return state.runner_section || !state.lines.empty() || !state.steps.empty();
}

}  // namespace

ReceiptContents RequestExecutionReceipt::contents() const {
    std::lock_guard lock(mutex_);
    return contents_of(state_);
}

std::vector<ReceiptContents> RequestExecutionReceipt::section_history() const {
    std::lock_guard lock(mutex_);
    std::vector<ReceiptContents> out;
    for (const auto& section : section_history_) out.push_back(contents_of(section));
    return out;
}

uint64_t RequestExecutionReceipt::foreign_section_starts() const {
    std::lock_guard lock(mutex_);
    return foreign_section_starts_;
}

std::optional<ReceiptRunnerSection> RequestExecutionReceipt::runner_section() const {
    std::lock_guard lock(mutex_);
    return state_.runner_section;
}

// Starts a new attempt on the owner's thread by moving the current state into the history and
// leaving a fresh one. A start from another thread while the owner's scope is active is merely
// counted.
void begin_receipt_section(const ReceiptScopeHandles& handles) {
    RequestExecutionReceipt& receipt = *handles.receipt;
    const auto me = std::this_thread::get_id();
    bool foreign;
    {
        std::lock_guard lock(receipt.mutex_);
        // This must be read before open_lifecycle_generation, which sets the active flag;
        // afterwards an inactive scope would look active and the start would be taken for a
        // foreign one. The lock is released in between, and the event log uses its own.
        foreign = receipt.owner_ && *receipt.owner_ != me && handles.active->load();
    }
    open_lifecycle_generation(handles);
    std::lock_guard lock(receipt.mutex_);
    if (foreign) {
        // A pinned actor's start must not cut the owner's attempt short.
        if (receipt.foreign_section_starts_ != std::numeric_limits<uint64_t>::max()) ++receipt.foreign_section_starts_;
        return;
    }
    if (!receipt.owner_) receipt.owner_ = me;
    // Whatever is not copied back below starts over, including lines, steps, the completed-step
    // count and the pending step.
    RequestExecutionReceipt::ScopeState section = std::exchange(receipt.state_, {});
    // The evidence plan and the kept mark belong to the scope, not to one attempt.
    receipt.state_.evidence_plan = std::move(section.evidence_plan);
    receipt.state_.kept = section.kept;
    // The mark is the event count and state at this moment, so a later rewind in end_receipt_scope
    // goes back to the start of this section.
    std::tie(receipt.state_.mark_length, receipt.state_.mark_state) = handles.events->mark();
    receipt.state_.runner_section.emplace();
    // The evidence plan has been moved out of the old section by now, which is harmless to this
    // test because it looks at the runner section, lines and steps.
    if (holds_section_record(section)) receipt.section_history_.push_back(std::move(section));
}

void store_receipt_telemetry(RequestExecutionReceipt& receipt, ggml_runtime::TelemetrySummary telemetry) {
    std::lock_guard lock(receipt.mutex_);
    receipt.state_.telemetry = std::move(telemetry);
}

void RequestExecutionReceipt::record_runner(uint64_t backend_key, ggml_runtime::BackendProvider provider,
                                            std::string_view device_name,
                                            const ggml_runtime::BackendDeviceDescription& description, bool scheduler_backed) {
    std::lock_guard lock(mutex_);
    // Without an open section there is nothing to attach the runner to, and the report is dropped.
    if (!state_.runner_section) return;
    ReceiptRunnerSection& section = *state_.runner_section;
    const auto provider_byte = static_cast<uint8_t>(provider);
    const uint8_t scheduler_byte = scheduler_backed ? 1 : 0;
    const bool is_new = !section.backend_keys.contains(backend_key);
    // All comparisons come before the first assignment, so a runner that disagrees leaves the
    // section untouched. If the first runner fixed one device name, a second runner with another
    // name is ignored and its key is not added.
    if (section.provider != ReceiptRunnerSection::kUnfixedProvider && section.provider != provider_byte) return;
    if (section.device_name && *section.device_name != device_name) return;
    if (section.scheduler_backed != ReceiptRunnerSection::kUnfixedScheduler && section.scheduler_backed != scheduler_byte) return;
    // A runner already counted is not compared on its description.
    if (is_new && section.description && *section.description != description) return;
    if (section.provider == ReceiptRunnerSection::kUnfixedProvider) section.provider = provider_byte;
    if (!section.device_name) section.device_name = std::string(device_name);
    if (!section.description) section.description = description;
    if (section.scheduler_backed == ReceiptRunnerSection::kUnfixedScheduler) section.scheduler_backed = scheduler_byte;
    if (is_new) section.backend_keys.insert(backend_key);
}

}  // namespace vestral::execution
