/*
 * Keeps a request's receipt: per-step logits, margins, tokens and trace lines, plus nested scopes
 * that can be kept or thrown away. A step is announced with its evidence, then takes its logits
 * and its token, and is closed; record_seq2seq_step does all of this in one call. Calls that break
 * this order mark the receipt inconsistent, while data over a limit marks it incomplete, and
 * neither raises an error. The receipt's mutex guards its state and the event log has its own, so
 * functions that lock the receipt must not be called with that lock held.
 */
#include "execution/request_execution_receipt.h"

#include <cmath>
#include <limits>

#include "execution/correctness_trace.h"
#include "execution/gpu_correctness_trace_lines.h"
#include "execution/logits_summary.h"

namespace vestral::execution {

using State = RequestExecutionReceipt::ScopeState;

// Hands the free functions below references into the receipt. The accessors do not lock, so a
// caller must hold mutex(r) for as long as it uses a reference.
struct ReceiptAccess {
    static std::mutex& mutex(RequestExecutionReceipt& r) { return r.mutex_; }
    static State& state(RequestExecutionReceipt& r) { return r.state_; }
    static bool detailed(RequestExecutionReceipt& r) { return r.detailed_; }
    static bool discard_nested(RequestExecutionReceipt& r) { return r.discard_nested_; }
    static std::vector<State>& frames(RequestExecutionReceipt& r) { return r.frames_; }
    static std::optional<std::thread::id>& owner(RequestExecutionReceipt& r) { return r.owner_; }
    static uint64_t& nesting_depth(RequestExecutionReceipt& r) { return r.nesting_depth_; }
};

namespace {

using A = ReceiptAccess;

// Counting from 1 keeps the ids apart from the 0 that new handles start with.
std::atomic<uint64_t> g_scope_ids{1};

thread_local std::optional<ReceiptScopeHandles> t_receipt_scope;

TieOrder tie_order(bool later_index_wins_ties) {
    return later_index_wins_ties ? TieOrder::LaterIndexFirst : TieOrder::EarlierIndexFirst;
}

TraceStep* find_step(State& state, uint64_t step) {
    for (auto& s : state.steps) {
        if (s.step_index == step) return &s;
    }
    return nullptr;
}

void store_margin(State& state, uint64_t step, float margin) {
    // The margin is kept by step number even if the step has no entry yet;
    // record_gpu_correctness_trace copies it in when the token creates that entry.
    state.margins[step] = margin;
    if (TraceStep* s = find_step(state, step)) {
        s->margin = margin;
        s->margin_present = true;
    }
}

// The pending step's logits arrive; false when they do not fit the pending step.
bool consume_pending_logits(State& state, uint64_t step) {
    // Tag 2 means no step is pending, 1 a pending step with evidence and 0 one without. A second
    // set of logits for the same step is refused here as well.
    if (state.pending_tag == 2 || state.pending_step != step || state.logits_recorded) {
        state.inconsistent = true;
        return false;
    }
    state.logits_recorded = true;
    return true;
}

// Advances the completed-step count; at its largest value it stays and the receipt is incomplete.
void advance_completed(State& state) {
    if (state.completed_steps == std::numeric_limits<uint64_t>::max()) {
        state.incomplete = true;
    } else {
        ++state.completed_steps;
    }
}

bool logits_count_present(const State& state) {
    // Logits are required only when a plan exists and does not make them optional.
    return !state.evidence_plan || state.evidence_plan->logits_optional || state.logits_recorded;
}

bool holds_scope_record(const State& state) {
    // A plan alone is enough, so a parent scope that has recorded nothing yet is still set aside
    // and its plan comes back with it.
    return state.evidence_plan || !state.steps.empty() || !state.lines.empty();
}

// A scope that starts empty, with nothing pending.
State fresh_state(const LifecycleEventLog& events) {
    State state;
    std::tie(state.mark_length, state.mark_state) = events.mark();
    return state;
}

void capture_logits(State& state, uint64_t step, std::span<const float> logits, uint64_t consumed_tag,
                    const GraphLifecycleEvidence& evidence) {
    if (consumed_tag != 1) {
        state.inconsistent = true;
        return;
    }
    const uint64_t count = logits.size();
    // Comparing with the limit minus count avoids an overflow in captured_values + count. With a
    // limit of 100 and 90 already held, 10 more values fit and 11 do not. Empty logits are refused
    // too.
    const bool within_limits = count != 0 && count <= kMaxCapturedStepLogits &&
                               state.captured_values <= kMaxCapturedLogits - count;
    bool finite = true;
    for (float v : logits) finite = finite && std::isfinite(v);
    // One NaN or infinity rejects the whole step's logits, and captured_values is left as it was.
    if (!within_limits || !finite) {
        state.incomplete = true;
        return;
    }
    state.captured_values += count;
    state.captures.push_back({{logits.begin(), logits.end()}, step, evidence});
}

}  // namespace

void LifecycleEventLog::append(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

void LifecycleEventLog::set_state(uint8_t state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

std::vector<std::string> LifecycleEventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

uint8_t LifecycleEventLog::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool LifecycleEventLog::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool LifecycleEventLog::enter_scope() {
    std::lock_guard lock(mutex_);
    active_ = true;
    // The count is compared before it is raised, so only the outermost scope gets true.
    return scope_count_++ == 0;
}

bool LifecycleEventLog::leave_scope() {
    std::lock_guard lock(mutex_);
    const uint64_t before = scope_count_;
    if (scope_count_ > 0) --scope_count_;
    // Going from 2 to 1 leaves the log active and returns false; going from 1 to 0 ends it and
    // returns true. An extra call at 0 also returns true, and the count does not wrap.
    if (before >= 2) return false;
    active_ = false;
    return true;
}

std::pair<uint64_t, uint8_t> LifecycleEventLog::mark() const {
    std::lock_guard lock(mutex_);
    // Both values are read under one lock, so the state belongs to exactly that number of events.
    return {events_.size(), state_};
}

void rewind_receipt_journal(LifecycleEventLog& journal, uint64_t saved_count, uint8_t outcome) {
    std::lock_guard lock(journal.mutex_);
    // A log already shorter than the saved count is left alone, since resizing it upwards would
    // add empty events.
    if (journal.events_.size() >= saved_count) journal.events_.resize(saved_count);
    journal.state_ = outcome;
}

RequestExecutionReceipt::RequestExecutionReceipt(ReceiptSettings settings)
    : detailed_(settings.detailed), discard_nested_(settings.discard_nested), stamp_(settings.stamp) {
    state_.evidence_plan = settings.evidence_plan;
}

std::optional<std::array<uint8_t, 16>> RequestExecutionReceipt::current_stamp() const {
    std::lock_guard lock(mutex_);
    // Closing withdraws the stamp without erasing it.
    if (closed_) return std::nullopt;
    return stamp_;
}

void RequestExecutionReceipt::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

ReceiptScopeHandles new_receipt_scope_handles(ReceiptSettings settings) {
    return receipt_scope_handles(std::make_shared<RequestExecutionReceipt>(std::move(settings)));
}

ReceiptScopeHandles receipt_scope_handles(std::shared_ptr<RequestExecutionReceipt> receipt) {
    // Copies of these handles share one receipt, log, scope id and active flag. Calling this again
    // for the same receipt gives it a separate log, id and flag.
    return {std::move(receipt), std::make_shared<LifecycleEventLog>(), std::make_shared<std::atomic<uint64_t>>(0),
            std::make_shared<std::atomic<bool>>(false)};
}

const std::optional<ReceiptScopeHandles>& current_receipt_scope() { return t_receipt_scope; }

// Swaps the thread's slot and remembers the old value, which the destructor puts back. Nested
// installs must therefore end in reverse order, on the thread that made them.
InstalledReceiptScope::InstalledReceiptScope(std::optional<ReceiptScopeHandles> handles)
    : previous_(std::exchange(t_receipt_scope, std::move(handles))) {}

InstalledReceiptScope::~InstalledReceiptScope() { t_receipt_scope = std::move(previous_); }

void set_pending_evidence(RequestExecutionReceipt& receipt, uint64_t step, const GraphLifecycleEvidence& evidence,
                          bool expect_in_order) {
    std::lock_guard lock(A::mutex(receipt));
    State& state = A::state(receipt);
    // A step still pending was not closed. That marks the receipt inconsistent, but the new step
    // replaces it all the same.
    if (state.pending_tag != 2) state.inconsistent = true;
    if (expect_in_order && state.completed_steps != step) state.inconsistent = true;
    state.pending_tag = 1;
    state.pending_evidence = evidence;
    state.pending_step = step;
    state.logits_recorded = false;
    state.token_recorded = false;
}

uint64_t set_pending_evidence_next(RequestExecutionReceipt& receipt, const GraphLifecycleEvidence& evidence) {
    uint64_t step;
    {
        std::lock_guard lock(A::mutex(receipt));
        step = A::state(receipt).completed_steps;
    }
    // The lock has to be released first, because set_pending_evidence takes the same non-recursive
    // mutex.
    set_pending_evidence(receipt, step, evidence, false);
    return step;
}

void record_step_logits(RequestExecutionReceipt& receipt, uint64_t step, std::span<const float> logits,
                        bool later_index_wins_ties) {
    const TieOrder ties = tie_order(later_index_wins_ties);
    bool detailed;
    {
        std::lock_guard lock(A::mutex(receipt));
        detailed = A::detailed(receipt);
    }
    // Without detail only the margin and the arrival of the logits are noted; no digest, capture
    // or trace line is made.
    if (!detailed) {
        const auto margin = two_value_margin(logits, ties);
        std::lock_guard lock(A::mutex(receipt));
        State& state = A::state(receipt);
        if (margin) store_margin(state, step, *margin);
        consume_pending_logits(state, step);
        return;
    }

    // The digest and the top list are worked out before the lock is taken, so other threads do not
    // wait while all the logits are read.
    std::string digest = gpu_correctness_digest(logits);
    const auto top = top8_logits(logits, ties);
    const auto margin = list_margin(top);
    uint64_t consumed_tag = 0;
    GraphLifecycleEvidence evidence;
    {
        std::lock_guard lock(A::mutex(receipt));
        State& state = A::state(receipt);
        if (margin) store_margin(state, step, *margin);
        if (TraceStep* s = find_step(state, step)) s->logits_digest = digest;
        state.digests[step] = std::move(digest);
        // Margin and digest are stored even if the logits do not fit the pending step. In that
        // case the tag stays 0 and the evidence empty, so capture_logits stores nothing and the
        // trace line carries no evidence.
        if (consume_pending_logits(state, step)) {
            consumed_tag = state.pending_tag;
            evidence = state.pending_evidence;
        }
        if (state.evidence_plan && !state.evidence_plan->logits_optional) {
            capture_logits(state, step, logits, consumed_tag, evidence);
        }
    }
    // Called after the block because append_trace_line locks the receipt itself.
    append_trace_line(receipt, top_k_trace_line(consumed_tag == 1 ? &evidence : nullptr, top, step, margin));
}

void record_gpu_correctness_trace(const ReceiptScopeHandles& handles, uint64_t step, uint32_t token, uint8_t end_of_text) {
    RequestExecutionReceipt& receipt = *handles.receipt;
    uint64_t tag = 0;
    GraphLifecycleEvidence evidence;
    {
        std::lock_guard lock(A::mutex(receipt));
        State& state = A::state(receipt);
        const auto margin = state.margins.find(step);
        const auto digest = state.digests.find(step);
        // A token that does not fit the pending step, or a second one for it, marks the receipt
        // inconsistent but is still written to the step below, with tag 0 and empty evidence.
        if (state.pending_tag == 2 || state.pending_step != step || state.token_recorded) {
            state.inconsistent = true;
        } else {
            state.token_recorded = true;
            tag = state.pending_tag;
            evidence = state.pending_evidence;
        }
        TraceStep* s = find_step(state, step);
        // Logits may have come before the token, so a new step picks up the margin and digest
        // stored under its number. An existing step has only its gaps filled, while token,
        // evidence and end-of-text are overwritten.
        if (s == nullptr) {
            TraceStep added;
            added.step_index = step;
            if (digest != state.digests.end()) added.logits_digest = digest->second;
            if (margin != state.margins.end()) {
                added.margin_present = true;
                added.margin = margin->second;
            }
            s = &state.steps.emplace_back(std::move(added));
        } else {
            if (!s->margin_present && margin != state.margins.end()) {
                s->margin_present = true;
                s->margin = margin->second;
            }
            if (!s->logits_digest && digest != state.digests.end()) s->logits_digest = digest->second;
        }
        s->evidence_tag = static_cast<uint8_t>(tag);
        s->evidence = evidence;
        s->token_id = token;
        s->end_of_text = end_of_text;
    }
    append_trace_line(receipt, token_trace_line(tag == 1 ? &evidence : nullptr, end_of_text, step, token));
}

void close_trace_step(const ReceiptScopeHandles& handles, uint64_t step) {
    std::lock_guard lock(A::mutex(*handles.receipt));
    State& state = A::state(*handles.receipt);
    // The pending step is cleared before any check, so even a failed close lets the next step
    // begin without an unclosed one behind it.
    const uint64_t tag = std::exchange(state.pending_tag, 2);
    if (tag == 2 || state.pending_step != step) {
        state.inconsistent = true;
        return;
    }
    const bool good = step == state.completed_steps && tag == 1 && state.token_recorded && logits_count_present(state);
    if (!good) state.inconsistent = true;
    // A faulty step still counts if its number is the expected one. With 3 steps completed,
    // closing step 3 gives 4; closing a pending step 5 leaves 3 and marks the receipt
    // inconsistent.
    if (step == state.completed_steps) advance_completed(state);
}

void record_seq2seq_step(const ReceiptScopeHandles& handles, const std::optional<GraphLifecycleEvidence>& evidence,
                         uint32_t token, uint8_t end_of_text, std::span<const float> logits) {
    RequestExecutionReceipt& receipt = *handles.receipt;
    bool detailed;
    {
        std::lock_guard lock(A::mutex(receipt));
        detailed = A::detailed(receipt);
    }
    std::optional<std::string> digest;
    if (detailed && !logits.empty()) digest = gpu_correctness_digest(logits);
    const auto margin = two_value_margin(logits, TieOrder::EarlierIndexFirst);
    // Announcing, filling and closing the step happen under one lock, so no other thread can see
    // it pending or take its number.
    uint64_t step;
    {
        std::lock_guard lock(A::mutex(receipt));
        State& state = A::state(receipt);
        step = state.completed_steps;
        // Either an earlier step was left open or this one has no evidence; the step is recorded
        // in both cases.
        if (state.pending_tag != 2 || !evidence) state.inconsistent = true;
        state.pending_tag = evidence ? 1 : 0;
        state.pending_evidence = evidence.value_or(GraphLifecycleEvidence{});
        state.pending_step = step;
        state.logits_recorded = !logits.empty();
        state.token_recorded = true;
        if (margin) state.margins[step] = *margin;
        if (digest) state.digests[step] = *digest;
        TraceStep added;
        added.evidence_tag = static_cast<uint8_t>(state.pending_tag);
        added.evidence = state.pending_evidence;
        added.logits_digest = digest;
        added.margin_present = margin.has_value();
        added.margin = margin.value_or(0);
        added.step_index = step;
        added.token_id = token;
        added.end_of_text = end_of_text;
        state.steps.push_back(std::move(added));

        const uint64_t tag = std::exchange(state.pending_tag, 2);
        // Empty logits are accepted here even when the plan requires them, unlike in
        // close_trace_step.
        const bool logits_ok = !state.evidence_plan || state.logits_recorded || logits.empty() ||
                               state.evidence_plan->logits_optional;
        if (!(tag == 1 && state.token_recorded && logits_ok)) state.inconsistent = true;
        advance_completed(state);
    }
    const GraphLifecycleEvidence* compute = evidence ? &*evidence : nullptr;
    if (detailed && !logits.empty()) {
        const auto top = top8_logits(logits, TieOrder::EarlierIndexFirst);
        append_trace_line(receipt, top_k_trace_line(compute, top, step, margin));
    }
    append_trace_line(receipt, token_trace_line(compute, end_of_text, step, token));
}

void append_trace_line(RequestExecutionReceipt& receipt, std::string line) {
    std::lock_guard lock(A::mutex(receipt));
    State& state = A::state(receipt);
    // At the limit new lines are dropped and the earlier ones stay.
    if (state.lines.size() >= kMaxTraceLines) {
        state.incomplete = true;
        return;
    }
    state.lines.push_back(std::move(line));
}

bool open_lifecycle_generation(const ReceiptScopeHandles& handles) {
    // A nested scope keeps the id of the outermost one. The return value is the active flag as it
    // was before this call, which tells begin_nested_receipt_scope whether a scope was already
    // running.
    if (handles.events->enter_scope()) handles.scope_id->store(g_scope_ids.fetch_add(1));
    return handles.active->exchange(true);
}

void begin_nested_receipt_scope(const ReceiptScopeHandles& handles) {
    const bool was_active = open_lifecycle_generation(handles);
    RequestExecutionReceipt& receipt = *handles.receipt;
    const auto me = std::this_thread::get_id();
    std::lock_guard lock(A::mutex(receipt));
    auto& owner = A::owner(receipt);
    // A thread takes the scope over if it has no owner, already belongs to this thread or was not
    // active. Otherwise the owner's state is left alone and only the depth is raised.
    if (!owner || *owner == me || !was_active) {
        owner = me;
        State parent = std::exchange(A::state(receipt), fresh_state(*handles.events));
        // A parent that is empty or already kept is not put on the stack, so ending the child does
        // not bring it back.
        if (holds_scope_record(parent) && !parent.kept) A::frames(receipt).push_back(std::move(parent));
    } else {
        ++A::nesting_depth(receipt);
    }
}

// Undoes one begin: a foreign end lowers the depth, while an owner's end restores the parent,
// marks the state as kept or clears it.
void end_receipt_scope(const ReceiptScopeHandles& handles, bool keep) {
    RequestExecutionReceipt& receipt = *handles.receipt;
    const auto me = std::this_thread::get_id();
    std::optional<std::pair<uint64_t, uint8_t>> dropped_mark;  // the mark of a child scope not kept
    {
        std::lock_guard lock(A::mutex(receipt));
        auto& owner = A::owner(receipt);
        auto& depth = A::nesting_depth(receipt);
        State& state = A::state(receipt);
        if (depth != 0 && owner && *owner != me) {
            // A scope begun on another thread while the owner's was active.
            const uint64_t before = depth--;
            // When the last foreign scope ends and the owner's state is already kept, nobody needs
            // the ownership any more.
            if (before < 2 && state.kept) owner.reset();
        } else {
            // Copied before the state is overwritten below, because the mark belongs to the ending
            // scope and not to its parent.
            const std::pair<uint64_t, uint8_t> child_mark{state.mark_length, state.mark_state};
            const bool keep_child = keep && !A::discard_nested(receipt);
            auto& frames = A::frames(receipt);
            std::optional<State> frame;
            if (!frames.empty()) {
                frame = std::move(frames.back());
                frames.pop_back();
            }
            // A waiting parent replaces the child's state even if keep was requested. If the child
            // began at 5 events and the log now holds 8, the rewind below cuts it back to 5.
            if (frame && !frame->kept && holds_scope_record(*frame)) {
                state = std::move(*frame);
                dropped_mark = child_mark;
            } else if (keep_child) {
                state.kept = true;
            } else {
                state = State{};
                dropped_mark = child_mark;
            }
            // Ownership lasts while a parent is stacked or a foreign scope is open; after that
            // another thread can take the receipt.
            if (frames.empty() && depth == 0) owner.reset();
        }
    }
    // The ended scope's lifecycle events go with its state.
    if (dropped_mark) rewind_receipt_journal(*handles.events, dropped_mark->first, dropped_mark->second);
    // The active flag falls only when the outermost scope leaves, so an inner end does not make
    // the receipt look free.
    if (handles.events->leave_scope()) handles.active->store(false);
}

}  // namespace vestral::execution
