/*
 * Checks a decoder's planned state against the reserve held for it and words the errors of that
 * planning. A plan starts from two lists of allocations, demand and reserve; `state_footprint_sum`
 * matches them by state id, refuses the first disagreement it meets and adds up the bytes of both
 * sides. `request_state_footprint` runs the same pairing again for a later request, setting new
 * demand against the reserve already admitted. Failures travel as variants that hold plain data,
 * and text is made only when `to_string` is called, with an outer planning error appending the
 * text of the state error it wraps.
 */
#include "registry/decoder_state.h"

#include <fmt/format.h>

#include "arch/debug_form.h"

namespace vestral::registry {

// The rate must match exactly, while samples and steps are upper bounds: with a 480000-sample
// envelope, 480000 samples pass and 480001 do not. An invocation of zero samples also passes, so
// emptiness has to be checked elsewhere.
bool invocation_within_envelope(const DecoderInvocation& invocation, const DecoderInvocationEnvelope& envelope) {
    return invocation.sample_rate_hz == envelope.sample_rate_hz && invocation.samples <= envelope.max_samples &&
           invocation.generation_steps <= envelope.max_generation_steps;
}

// Any kind other than SelfAttentionKv reads as CrossAttentionKv, so a new enumerator needs its own
// branch here.
std::string_view decoder_state_kind_name(DecoderStateKind kind) {
    return kind == DecoderStateKind::SelfAttentionKv ? "SelfAttentionKv" : "CrossAttentionKv";
}

std::string_view placement_class_name(PlacementClass placement) {
    // Indexed by the enumerator's numeric value, so the names must keep the order of
    // `PlacementClass`: Metal is 1 and picks the second entry. Only declared enumerators are valid
    // input.
    static constexpr std::string_view names[] = {"Cpu", "Metal", "Gpu"};
    return names[static_cast<size_t>(placement)];
}

std::string state_bytes_debug(const StateBytes& bytes) {
    return arch::debug_struct("StateBytes", {{"host", std::to_string(bytes.host)}, {"resident", std::to_string(bytes.resident)}});
}

namespace {

using E = DecoderStateError;

// Visitor with one overload for each alternative of `DecoderStateError::kind`. There is no
// catch-all, so an alternative added to the variant without an overload here stops `std::visit`
// from compiling.
struct StateDisplay {
    std::string operator()(const E::EmptyInvocation&) const { return "decoder invocation must contain at least one sample"; }
    std::string operator()(const E::EmptyInvocationEnvelope&) const {
        return "decoder invocation envelope must contain at least one sample";
    }
    std::string operator()(const E::EmptyGenerationBudget&) const {
        return "causal decoder generation budget must contain at least one step";
    }
    std::string operator()(const E::InvocationOutsideEnvelope&) const {
        return "decoder invocation lies outside its declared session envelope";
    }
    std::string operator()(const E::InvocationSampleLimitExceeded& e) const {
        return fmt::format("decoder invocation contains {} samples, exceeding the family limit {}", e.required_samples,
                           e.max_samples);
    }
    std::string operator()(const E::UnsupportedSampleRate& e) const {
        return fmt::format("decoder topology requires {} Hz audio, got {} Hz", e.expected_hz, e.actual_hz);
    }
    std::string operator()(const E::EmptyStateId&) const { return "decoder state id must not be empty"; }
    std::string operator()(const E::ZeroPositionCap& e) const {
        return fmt::format("decoder state '{}' must have a positive hard position cap", e.state);
    }
    std::string operator()(const E::ZeroPositions& e) const {
        return fmt::format("decoder state '{}' must contain at least one position", e.state);
    }
    std::string operator()(const E::ZeroSequenceCount& e) const {
        return fmt::format("decoder state '{}' must have a positive sequence count", e.state);
    }
    std::string operator()(const E::PositionCapExceeded& e) const {
        return fmt::format("decoder state '{}' requires {} positions, exceeding its hard cap {}", e.state, e.required,
                           e.hard_cap);
    }
    std::string operator()(const E::SemanticContextCapExceeded& e) const {
        // The total is printed as stored, not added up here, so whoever builds the error must set
        // `required` to prompt plus generation.
        return fmt::format(
            "decoder state '{}' semantic context requires prompt {} + generation {} = {} positions, exceeding model cap {}",
            e.state, e.prompt_positions, e.generated_positions, e.required, e.hard_cap);
    }
    std::string operator()(const E::StateCountMismatch& e) const {
        return fmt::format("logical/reserve decoder state counts differ: logical={}, reserve={}", e.logical, e.reserve);
    }
    std::string operator()(const E::EmptyStateSet&) const {
        return "a planned decoder-state topology must declare at least one state stream";
    }
    std::string operator()(const E::StateSetMismatch& e) const {
        return fmt::format("logical/reserve decoder state sets differ: logical='{}', reserve='{}'", e.logical, e.reserve);
    }
    std::string operator()(const E::DuplicateStateId& e) const {
        return fmt::format("decoder topology returned duplicate state id '{}'", e.id);
    }
    std::string operator()(const E::StateIdMissing& e) const {
        return fmt::format("decoder-state plan is missing required allocation '{}'", e.id);
    }
    std::string operator()(const E::StateKindMismatch& e) const {
        // The message names the actual kind before the expected one, the reverse of the field
        // order in the struct.
        return fmt::format("decoder-state allocation '{}' has kind {}, expected {}", e.id,
                           decoder_state_kind_name(e.actual), decoder_state_kind_name(e.expected));
    }
    std::string operator()(const E::StateIdSetMismatch& e) const {
        return fmt::format("logical/reserve decoder state id sets differ at '{}'", e.id);
    }
    std::string operator()(const E::StateCapMismatch& e) const {
        return fmt::format("decoder state '{}' hard caps differ: logical={}, reserve={}", e.state, e.logical, e.reserve);
    }
    std::string operator()(const E::ReserveDoesNotCoverLogical& e) const {
        return fmt::format("decoder state '{}' reserve does not cover logical demand: logical={}, reserve={}", e.state,
                           e.logical, e.reserve);
    }
    std::string operator()(const E::ReserveBytesDoNotCoverLogical& e) const {
        return fmt::format("decoder state '{}' reserve bytes do not cover logical bytes: logical={}, reserve={}", e.state,
                           state_bytes_debug(e.logical), state_bytes_debug(e.reserve));
    }
    std::string operator()(const E::InvalidStateLayout& e) const {
        return fmt::format("decoder state '{}' has an invalid storage layout: {}", e.state, e.reason);
    }
    std::string operator()(const E::ArithmeticOverflow& e) const {
        return fmt::format("decoder-state capacity arithmetic overflowed during {}", e.operation);
    }
    std::string operator()(const E::DivisionByZero&) const {
        return "decoder-state capacity arithmetic attempted division by zero";
    }
    std::string operator()(const E::Unavailable& e) const {
        return fmt::format("decoder-state topology is unavailable: {}", e.reason);
    }
};

using P = DecoderStatePlanningError;

// The same visitor scheme for planning errors. Alternatives with a `source` append that error's
// own text, so a topology failure over an empty id ends in "topology failed: decoder state id must
// not be empty".
struct PlanningDisplay {
    std::string operator()(const P::InvalidSampleRate& e) const {
        return fmt::format("decoder-state planning received invalid sample rate {} Hz", e.sample_rate_hz);
    }
    std::string operator()(const P::InvalidEnvelopeDuration& e) const {
        return fmt::format("decoder-state planning received invalid envelope duration '{}' seconds", e.value);
    }
    std::string operator()(const P::InvalidShape& e) const {
        return "decoder-state planning shape is invalid: " + e.source.to_string();
    }
    std::string operator()(const P::MetadataUnavailable& e) const {
        return fmt::format("model family '{}' decoder-state metadata is unavailable: {}", e.family, e.reason);
    }
    std::string operator()(const P::PromptTokenCountUnavailable& e) const {
        return fmt::format("model family '{}' exact prompt token count is unavailable: {}", e.family, e.reason);
    }
    std::string operator()(const P::Topology& e) const {
        return fmt::format("model family '{}' decoder-state topology failed: {}", e.family, e.source.to_string());
    }
    std::string operator()(const P::ResidentRebind& e) const {
        return "streaming decoder-state logical demand no longer fits the admitted resident session envelope: " +
               e.source.to_string();
    }
    std::string operator()(const P::StateClassChanged&) const {
        return "streaming decoder-state family changed persistent-state class within one session";
    }
};

}  // namespace

// Ids, families and operations are held as views, so the text behind them must still exist when
// the message is made.
std::string DecoderStateError::to_string() const { return std::visit(StateDisplay{}, kind); }

std::string DecoderStatePlanningError::to_string() const { return std::visit(PlanningDisplay{}, kind); }

namespace {

// Linear search that yields a pointer into the caller's storage, or null when the id is absent;
// the pointer lasts no longer than that storage.
const DecoderStateAllocation* find_state(std::span<const DecoderStateAllocation> states, std::string_view id) {
    for (const auto& s : states) {
        if (s.state_id == id) return &s;
    }
    return nullptr;
}

// Looks for each entry among those before it, so for ids a, b, a the match comes at index 2,
// against the prefix a, b. The cost is quadratic in the list length.
std::optional<std::string_view> repeated_id(std::span<const DecoderStateAllocation> states) {
    for (size_t i = 0; i < states.size(); ++i) {
        if (find_state(states.subspan(0, i), states[i].state_id)) return states[i].state_id;
    }
    return std::nullopt;
}

// The builtin stores the wrapped sum even when it reports overflow, so `total` must be thrown away
// after a false return. `overflow` is written only on failure and then views a string literal,
// which lets it outlive the call inside an error.
bool add_bytes(StateBytes& total, const StateBytes& bytes, std::string_view& overflow) {
    if (__builtin_add_overflow(total.host, bytes.host, &total.host)) {
        overflow = "host state byte sum";
        return false;
    }
    if (__builtin_add_overflow(total.resident, bytes.resident, &total.resident)) {
        overflow = "resident state byte sum";
        return false;
    }
    return true;
}

}  // namespace

std::expected<PlannedDecoderState, DecoderStateError> state_footprint_sum(std::span<const DecoderStateAllocation> logical,
                                                                         std::span<const DecoderStateAllocation> reserve) {
    auto fail = [](auto kind) { return std::unexpected(DecoderStateError{std::move(kind)}); };
    // The checks run from the lists as a whole down to single entries, and the later steps rely on
    // the earlier ones having passed.
    if (logical.empty() || reserve.empty()) return fail(E::EmptyStateSet{});
    if (logical.size() != reserve.size()) return fail(E::StateCountMismatch{logical.size(), reserve.size()});
    for (auto states : {logical, reserve}) {
        if (auto id = repeated_id(states)) return fail(E::DuplicateStateId{*id});
    }
    // One direction is enough: with equal counts and no repeats, every reserve id found in the
    // demand means that both sets are the same. For demand a, b and reserve a, c, the error names
    // c.
    for (const auto& r : reserve) {
        if (!find_state(logical, r.state_id)) return fail(E::StateIdSetMismatch{r.state_id});
    }
    PlannedDecoderState planned;
    for (const auto& l : logical) {
        // The lookup cannot give null here, because the id sets were just shown to be equal;
        // moving this loop above those checks would break the dereference.
        const DecoderStateAllocation& r = *find_state(reserve, l.state_id);
        // This error carries the names of the two kinds, not the state ids.
        if (l.kind != r.kind) return fail(E::StateSetMismatch{decoder_state_kind_name(l.kind), decoder_state_kind_name(r.kind)});
        if (l.hard_cap != r.hard_cap) return fail(E::StateCapMismatch{l.state_id, l.hard_cap, r.hard_cap});
        if (r.positions < l.positions) return fail(E::ReserveDoesNotCoverLogical{l.state_id, l.positions, r.positions});
        // Host and resident bytes are compared separately, so spare room in one does not make up
        // for the other: a demand of 10 host bytes is refused by a reserve of 0 host and 20
        // resident.
        if (r.bytes.host < l.bytes.host || r.bytes.resident < l.bytes.resident) {
            return fail(E::ReserveBytesDoNotCoverLogical{l.state_id, l.bytes, r.bytes});
        }
        std::string_view overflow;
        // A failed sum leaves a wrapped total in `planned`, which is local and is dropped with the
        // error return.
        if (!add_bytes(planned.logical_bytes, l.bytes, overflow) || !add_bytes(planned.reserve_bytes, r.bytes, overflow)) {
            return fail(E::ArithmeticOverflow{overflow});
        }
        // Demand goes first and reserve second; `request_state_footprint` depends on this order
        // when it takes the pairs apart.
        planned.states.emplace_back(l, r);
    }
    return planned;
}

std::expected<SharedPlannedDecoderState, DecoderStatePlanningError> request_state_footprint(
    SharedPlannedDecoderState current, const PlannedDecoderState* admitted) {
    using P = DecoderStatePlanningError;
    // A null pointer inside a successful result means there is no plan, which callers must tell
    // apart from an error.
    if (!current && !admitted) return SharedPlannedDecoderState{};
    if (!current || !admitted) return std::unexpected(P{P::StateClassChanged{}});
    std::vector<DecoderStateAllocation> logical, reserve;
    // Only the demand half of `current` and the reserve half of `admitted` are used. The result
    // therefore carries the admitted reserve on, in the order of the current demand.
    for (const auto& pair : current->states) logical.push_back(pair.first);
    for (const auto& pair : admitted->states) reserve.push_back(pair.second);
    // Gives up this reference before the new plan is built, which frees the old plan if no one
    // else holds it. Both plans have to be copied out by now, since `admitted` could point at the
    // same object.
    current.reset();
    auto paired = state_footprint_sum(logical, reserve);
    // If 450 positions are now needed and 448 were admitted, ReserveDoesNotCoverLogical comes back
    // wrapped in ResidentRebind.
    if (!paired) return std::unexpected(P{P::ResidentRebind{std::move(paired.error())}});
    return std::make_shared<const PlannedDecoderState>(std::move(*paired));
}

// Takes over `source` but keeps only a view of `family`, so the name must outlive the error.
DecoderStatePlanningError topology_failed(std::string_view family, DecoderStateError source) {
    return {DecoderStatePlanningError::Topology{family, std::move(source)}};
}

}  // namespace vestral::registry
