#pragma once
// One row of a serve batch: a live request's decoding state beside its reply context, or an
// empty row that keeps its place in the batch runtime until the table is compacted.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decoding/seq2seq_greedy.h"

namespace vestral::serve_batch {

// Anything but Running means the slot has stopped.
enum class SlotFinishReason : uint8_t { EndOfText = 0, DegenerateRepeat = 1, TokenBudget = 2, Running = 3 };

template <class Request>
struct SlotState {
    Request request;
    std::vector<uint32_t> stop_ids;
    std::vector<uint32_t> generated_tokens;
    std::vector<float> token_probabilities;
    SlotFinishReason finish = SlotFinishReason::Running;
};

template <class State, class Context>
struct LiveSlot {
    State state;
    Context context;
};

template <class State, class Context>
using ServeBatchSlot = std::optional<LiveSlot<State, Context>>;

// The live slots in their old order, then empty slots up to width; a live slot is never dropped.
template <class Slot>
std::vector<std::optional<Slot>> compact_serve_batch_slots(std::vector<std::optional<Slot>> slots, size_t width) {
    std::vector<std::optional<Slot>> out;
    out.reserve(std::max(width, slots.size()));
    for (auto& slot : slots)
        if (slot) out.push_back(std::move(slot));
    while (out.size() < width) out.emplace_back();
    return out;
}

// One greedy pick for one slot from its logit row, with the serial loop's rules and repeat
// guard. A failed pick leaves the slot as it was.
std::expected<void, decoding::Seq2SeqGreedyDecodeError> serve_batch_greedy_step(const decoding::Seq2SeqGreedyRequest& request,
                                                                                std::vector<uint32_t>& generated_tokens,
                                                                                std::vector<float>& token_probabilities,
                                                                                SlotFinishReason& finish,
                                                                                std::span<const uint32_t> stop_ids,
                                                                                std::vector<float> logit_row);

// A request's slot, holding its schedule's stop ids; the refusal, named for the family `word`, of a
// schedule without a prompt token, a vocabulary or a token budget.
template <class Request>
std::expected<SlotState<Request>, std::string> open_serve_batch_slot(std::string_view word, Request request) {
    const decoding::Seq2SeqGreedyRequest& greedy = request.greedy;
    if (greedy.prompt_tokens.empty()) return std::unexpected(std::string(word) + " serve batch requires at least one prompt token");
    if (greedy.vocab_size == 0) return std::unexpected(std::string(word) + " serve batch requires vocab_size > 0");
    if (greedy.max_generated_tokens == 0) return std::unexpected(std::string(word) + " serve batch requires max_generated_tokens > 0");
    auto stop_ids = decoding::collect_stop_token_ids(greedy);
    return SlotState<Request>{std::move(request), std::move(stop_ids), {}, {}, SlotFinishReason::Running};
}

// The greedy pick above on the slot's own schedule and state.
template <class Request>
std::expected<void, decoding::Seq2SeqGreedyDecodeError> serve_batch_greedy_step(SlotState<Request>& slot, std::vector<float> logit_row) {
    return serve_batch_greedy_step(slot.request.greedy, slot.generated_tokens, slot.token_probabilities, slot.finish, slot.stop_ids,
                                   std::move(logit_row));
}

}  // namespace vestral::serve_batch
