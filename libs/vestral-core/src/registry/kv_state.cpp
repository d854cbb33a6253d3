/*
 * Sizes decoder key/value caches and refuses plans that cannot fit. A geometry becomes bytes per
 * position, kv_state_bytes multiplies that by positions and sequences, and state_allocation
 * applies the last checks on id and cap. Audio prompts go through the same path once their row
 * count is known. Products and sums of request sizes are overflow-checked, so a huge request ends
 * in an error, not a small wrapped number.
 */
#include "registry/kv_state.h"

#include <fmt/format.h>

#include "arch/debug_form.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"

namespace vestral::registry {

std::string kv_geometry_debug(const KvGeometry& g) {
    return arch::debug_struct("KvGeometry", {{"n_layers", std::to_string(g.n_layers)},
                                             {"kv_heads", std::to_string(g.kv_heads)},
                                             {"head_dim", std::to_string(g.head_dim)}});
}

// Returns bytes for one position of one sequence. head_dim is not tested here; an error from
// quantized_row_bytes is passed on as it is.
std::expected<StateBytes, std::string> check_kv_geometry(const KvGeometry& geometry, KvElementType host,
                                                         KvElementType resident) {
    if (geometry.n_layers == 0 || geometry.kv_heads == 0) {
        return std::unexpected(fmt::format("kv geometry must have positive n_layers and kv_heads (got {})", kv_geometry_debug(geometry)));
    }
    uint64_t rows = 0;
    // The factor 2 stands for one key row and one value row per head: 12 layers with 8 heads give
    // 12 * 2 * 8 = 192 rows.
    if (__builtin_mul_overflow(geometry.n_layers, uint64_t{2}, &rows) || __builtin_mul_overflow(rows, geometry.kv_heads, &rows)) {
        return std::unexpected(fmt::format("kv geometry row count overflowed: {}", kv_geometry_debug(geometry)));
    }
    auto host_row = ggml_runtime::quantized_row_bytes(host, geometry.head_dim);
    if (!host_row) return std::unexpected(std::move(host_row.error()));
    auto resident_row = ggml_runtime::quantized_row_bytes(resident, geometry.head_dim);
    if (!resident_row) return std::unexpected(std::move(resident_row.error()));
    StateBytes bytes;
    // With 192 rows of 128 bytes, one position takes 24576 bytes. Host and resident differ only in
    // row size, as their element types may differ.
    if (__builtin_mul_overflow(rows, *host_row, &bytes.host)) return std::unexpected(std::string("kv host byte count overflowed"));
    if (__builtin_mul_overflow(rows, *resident_row, &bytes.resident)) {
        return std::unexpected(std::string("kv resident byte count overflowed"));
    }
    return bytes;
}

std::expected<DecoderStateAllocation, DecoderStateError> kv_state_bytes(const KvStateRequest& r) {
    using E = DecoderStateError;
    auto fail = [](auto kind) { return std::unexpected(E{std::move(kind)}); };
    // Checked first because zero sequences would otherwise yield a zero-byte state that looks
    // valid.
    if (r.sequences == 0) return fail(E::ZeroSequenceCount{r.state_id});
    auto per_position = check_kv_geometry(r.geometry, r.host, r.resident);
    if (!per_position) return fail(E::InvalidStateLayout{r.state_id, std::move(per_position.error())});
    uint64_t demand = 0;
    // 100 positions for 2 sequences make a demand of 200, or 4915200 bytes at 24576 per position.
    if (__builtin_mul_overflow(r.positions, r.sequences, &demand)) return fail(E::ArithmeticOverflow{"KV positions times sequences"});
    StateBytes bytes;
    if (__builtin_mul_overflow(demand, per_position->host, &bytes.host)) return fail(E::ArithmeticOverflow{"host KV byte count"});
    if (__builtin_mul_overflow(demand, per_position->resident, &bytes.resident)) {
        return fail(E::ArithmeticOverflow{"resident KV byte count"});
    }
    // Positions are passed per sequence, without the multiplication, because hard_cap limits one
    // sequence. Zero positions get this far with zero bytes and are refused there.
    return state_allocation(r.state_id, r.positions, r.hard_cap, bytes, r.kind);
}

std::expected<DecoderStateAllocation, DecoderStateError> state_allocation(std::string_view state_id, uint64_t positions, uint64_t hard_cap,
                                                                          StateBytes bytes, DecoderStateKind kind) {
    using E = DecoderStateError;
    auto fail = [](auto reason) { return std::unexpected(E{std::move(reason)}); };
    // The order decides which error is seen: a blank id comes before a zero cap, and a zero cap
    // before any comparison with it.
    if (trim_unicode_whitespace(state_id).empty()) return fail(E::EmptyStateId{});
    if (hard_cap == 0) return fail(E::ZeroPositionCap{state_id});
    if (positions == 0) return fail(E::ZeroPositions{state_id});
    // Filling the cap exactly is allowed.
    if (positions > hard_cap) return fail(E::PositionCapExceeded{state_id, positions, hard_cap});
    return DecoderStateAllocation{state_id, positions, hard_cap, bytes, std::nullopt, kind};
}

std::expected<std::array<DecoderStateAllocation, 2>, DecoderStateError> self_cross_kv_states(const ResidentKvSpan& self,
                                                                                            const ResidentKvSpan& cross) {
    const auto state = [](const ResidentKvSpan& s, DecoderStateKind kind) {
        // These states have resident bytes only, so the host size is 0.
        return state_allocation(s.state_id, s.positions, s.hard_cap, {0, s.resident_bytes}, kind);
    };
    FirstFailure<DecoderStateError> states;
    auto self_kv = states.value([&] { return state(self, DecoderStateKind::SelfAttentionKv); });
    auto cross_kv = states.value([&] { return state(cross, DecoderStateKind::CrossAttentionKv); });
    // Both values are dereferenced here, which is valid only when neither state failed.
    return std::move(states).result([&] { return std::array{*self_kv, *cross_kv}; });
}

std::expected<void, DecoderStateError> check_prompt_generation_capacity(std::string_view state_id, uint64_t prompt, uint64_t budget,
                                                                        uint64_t hard_cap) {
    using E = DecoderStateError;
    uint64_t total = 0;
    if (__builtin_add_overflow(prompt, budget, &total)) return std::unexpected(E{E::ArithmeticOverflow{"causal semantic prompt plus generation positions"}});
    // A prompt of 1500 with a budget of 548 fits a cap of 2048; a budget of 549 makes 2049 and is
    // refused.
    if (total > hard_cap) return std::unexpected(E{E::SemanticContextCapExceeded{state_id, prompt, budget, total, hard_cap}});
    return {};
}

std::expected<DecoderStateAllocation, DecoderStateError> plan_audio_prompt_kv_state(const AudioPromptKvPlan& p, uint32_t sample_rate,
                                                                                    uint64_t samples, const AudioPromptRows& audio_rows) {
    using E = DecoderStateError;
    FirstFailure<E> plan;
    plan.refuse_if(sample_rate != 16000, [&] { return E{E::UnsupportedSampleRate{16000, sample_rate}}; });
    plan.refuse_if(samples > p.max_samples, [&] { return E{E::InvocationSampleLimitExceeded{samples, p.max_samples}}; });
    auto audio = plan.value([&] { return audio_rows(samples); });
    uint64_t prompt = 0;
    // The audio row count is tested first because it is empty after a failure; prompt then stays 0
    // and no overflow is reported.
    const bool overflows = audio && __builtin_add_overflow(*audio, p.text_positions, &prompt);
    plan.refuse_if(overflows, [&] { return E{E::ArithmeticOverflow{p.prompt_overflow}}; });
    plan.take([&] { return check_prompt_generation_capacity(p.kv.state_id, prompt, p.budget, p.kv.hard_cap); });
    if (!plan) return std::move(plan).failure();
    KvStateRequest kv = p.kv;
    // The token from the last step is not fed back, so it needs no cache position: 1500 + 548 - 1
    // = 2047. The capacity check above has already shown that the sum does not overflow.
    kv.positions = prompt + p.budget - 1;
    return kv_state_bytes(kv);
}

}  // namespace vestral::registry
