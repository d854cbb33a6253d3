/*
 * Runs the prompts of new slots through the decoder, appends the resulting keys and values to each
 * slot's host cache, and picks each slot's first token. Device prompts are turned into host rows
 * first, then entries are grouped by prompt length; a group runs as one multi-sequence prefill, or
 * slot by slot when it has one member, zero length or no native GQA lane. Chunks must run in
 * order, since each graph run reads the cache rows appended by the ones before it. The last hidden
 * row of the last chunk gives the logits for the pick. Errors come back per entry key, so one
 * entry's failure can leave the others running.
 */
#include "models/qwen_decoder/serve_batch/prefill.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "models/qwen_decoder/device_prompt.h"
#include "models/qwen_decoder/serve_batch/slots.h"

namespace vestral::models::qwen_decoder {

namespace {

// Wraps plain text as a decode failure; as a std::unexpected it converts to whichever expected
// type the caller returns. Graph errors take qwen_batch_graph_failure instead.
std::unexpected<ServeBatchError> prefill_failed(std::string text) { return std::unexpected(ServeBatchError::decode_failed(std::move(text))); }

bool slot_canceled(const QwenServeBatchSlot& slot) { return ggml_runtime::cancel_requested(slot.state.request.control); }

// Null while the slot still holds a device prompt. The pointer looks into the slot's variant, so
// take it after ensure_slot_prompt_rows, which replaces the prompt.
const QwenServeBatchHostPrompt* slot_host_prompt(const QwenServeBatchSlot& slot) { return std::get_if<QwenServeBatchHostPrompt>(&slot.state.request.prompt); }

// Rows of the next chunk, at most `chunk_rows`, which must be at least 1 or the callers' loops
// would not advance.
std::uint64_t prefill_next_chunk(std::uint64_t remaining, std::uint64_t chunk_rows, bool even_chunks) {
    std::uint64_t rows = std::min(chunk_rows, remaining);
    // With even chunks, 5 remaining rows under a limit of 8 give 4 now and 1 next time. A single
    // row stays 1, otherwise the last position would never be covered.
    if (even_chunks && rows >= 2 && rows % 2 == 1) --rows;
    return rows;
}

// The logits of one final hidden row through the decoder's head.
std::expected<std::vector<float>, ServeBatchError> qwen_serve_batch_logits(QwenDecoderRuntime& decoder, const QwenServeBatchRequest& request,
                                                                           std::span<const float> hidden) {
    // The request serves only for this check; the head that computes the logits belongs to the
    // decoder.
    if (!request.prepared_runtime) return std::unexpected(ServeBatchError::owner_failed("qwen serve batch job carries a non-qwen prepared runtime"));
    auto logits = qwen_decoder_logits(decoder, hidden);
    if (!logits) return prefill_failed(std::move(logits.error()));
    return std::move(*logits);
}

// The logits of the final hidden row, then the first pick.
std::expected<void, ServeBatchError> prefill_first_pick(QwenServeBatchSlot& slot, QwenDecoderRuntime& decoder, std::uint64_t prompt_length,
                                                      const std::optional<std::vector<float>>& final_hidden) {
    QwenSlotDecodeState& state = slot.state;
    // Set before anything can fail, so the length is recorded even when the pick is not made.
    state.prompt_length = prompt_length;
    if (!final_hidden) return prefill_failed("qwen serve batch prefill produced no hidden state");
    auto logits = qwen_serve_batch_logits(decoder, state.request, *final_hidden);
    if (!logits) return std::unexpected(std::move(logits.error()));
    state.pending_logits = std::move(*logits);
    // Takes the logits out and leaves the field empty, so once the pick is made no stale row is
    // left for a later step to pick from again.
    std::optional<std::vector<float>> pending = std::exchange(state.pending_logits, std::nullopt);
    if (!pending) return prefill_failed("qwen serve batch prefill produced no logits");
    return qwen_slot_greedy_pick(state, std::move(*pending));
}

std::expected<WholeDecoderStepOutput, ServeBatchError> run_prefill_chunk(QwenDecoderRuntime& decoder, std::span<const float> hidden, std::uint64_t rows,
                                                                   std::uint64_t n_seq, std::uint64_t history,
                                                                   std::span<const QwenHostKvCache* const> caches) {
    // `history` is the number of positions already in each cache, and history + rows the number
    // after this chunk: with 8 cached and 8 new, 8 and 16.
    auto out = run_whole_decoder_prefill(decoder, {hidden, rows, n_seq, history, history + rows, caches, kQwenServeBatchRopeBase, true});
    if (!out) return std::unexpected(qwen_batch_graph_failure(out.error()));
    return std::move(*out);
}

// Rows of one prefill chunk: 8 on the CPU or a GPU of a known vendor, else 1.
std::uint64_t qwen_prefill_chunk_rows(const QwenDecoderRuntime& decoder) {
    return decoder.runner.backend_kind == BackendClass::Cpu || decoder.runner.traits.known_gpu_api ? 8 : 1;
}

// HIP-like devices take even chunks only: an odd chunk of two or more rows loses its last row.
bool qwen_prefill_even_chunks(const QwenDecoderRuntime& decoder) { return decoder.runner.backend_kind != BackendClass::Cpu && decoder.runner.traits.family == 2; }

// Appends rows [p, p + rows) of sequence j of n to the slot's host cache; returns the sequence's
// last hidden row.
std::expected<std::vector<float>, ServeBatchError> copy_prefill_rows_to_host_kv(QwenServeBatchSlot& slot, std::uint64_t j, std::uint64_t n,
                                                                                std::uint64_t p, std::uint64_t rows,
                                                                                const WholeDecoderStepOutput& output) {
    constexpr std::string_view kLabel = "qwen serve batch prefill ";
    // The output holds n sequences one after another, `rows` rows each. For j = 1, n = 3, rows = 8
    // the sequence starts at output row 8, its last row is 15, and the total is 24.
    if (j >= n) return prefill_failed("qwen serve batch prefill sequence index out of bounds");
    const auto& g = slot.state.request.geometry;
    std::uint64_t total, first_row, kv_width, final_row;
    if (__builtin_mul_overflow(n, rows, &total)) return prefill_failed("qwen serve batch prefill token/sequence count overflowed");
    // Values in one key or value row of one position: 8 heads of 128 make 1024.
    if (__builtin_mul_overflow(g.n_kv_heads, g.head_dim, &kv_width)) return prefill_failed("qwen serve batch prefill KV row width overflowed");
    if (__builtin_mul_overflow(j, rows, &first_row)) return prefill_failed("qwen serve batch prefill output row overflowed");
    // Source and destination differ: `first_row` is where the sequence starts in the batch output,
    // `p` the position its rows take in the slot's own cache.
    const PrefillRowsAt at{first_row, p, rows};
    if (auto ok = append_prefill_kv_rows(slot.host_kv, output.layer_kv, at, kv_width, kLabel); !ok) return prefill_failed(std::move(ok.error()));
    // Zero rows is tested first because rows - 1 would wrap around in unsigned arithmetic.
    if (rows == 0 || __builtin_add_overflow(first_row, rows - 1, &final_row)) return prefill_failed("qwen serve batch prefill final-hidden index overflowed");
    if (final_row >= total) return prefill_failed("qwen serve batch prefill final-hidden index out of bounds");
    auto last = last_prefill_hidden_row(output.hidden, at, g.d_model, kLabel);
    if (!last) return prefill_failed(std::move(last.error()));
    return std::move(*last);
}

// Members index the entries span; they are not the caller's keys, which are looked up only when a
// failure is reported.
struct QwenPrefillGroup {
    std::uint64_t prompt_length;
    std::vector<std::size_t> members;  // entry numbers
};

// One group of equal prompt lengths in shared chunks. A member whose control fires is answered
// Canceled and leaves the group; the others go on.
void prefill_qwen_group(QwenDecoderRuntime& decoder, std::span<const QwenPrefillEntry> entries, const QwenPrefillGroup& group,
                   std::vector<QwenPrefillFailure>& failures) {
    // A working copy that shrinks as members are canceled; its order is the sequence order of
    // every chunk.
    std::vector<std::size_t> members = group.members;
    // Reports one error for each member still in the group. `members` is captured by reference, so
    // those already answered as canceled are not reported twice.
    auto fail_group = [&](const ServeBatchError& error) {
        const bool cancel = std::holds_alternative<ServeBatchError::Canceled>(error.kind);
        for (std::size_t m : members) {
            // A cancel is passed on as it is; any other error is rewritten as a decode failure
            // with the same text. The rewrite makes a new error, so the poisoned flag has to be
            // copied over on the next line, or the owner would not learn that the decoder is
            // unusable.
            ServeBatchError failure = cancel ? error : ServeBatchError::decode_failed(qwen_serve_batch_error_text(error));
            failure.runtime_poisoned = error.runtime_poisoned;
            failures.push_back({entries[m].key, std::move(failure)});
        }
    };
    const std::uint64_t t = group.prompt_length;
    // Groups are formed by length alone, so the width is checked here: the first member's is the
    // reference, and one mismatch fails the whole group.
    const std::uint64_t width = slot_host_prompt(*entries[members.front()].slot)->width;
    for (std::size_t m : members) {
        const auto* prompt = slot_host_prompt(*entries[m].slot);
        if (prompt == nullptr || prompt->positions != t || prompt->width != width) {
            return fail_group(ServeBatchError::decode_failed("qwen serve batch grouped prefill shape mismatch"));
        }
        // The host cache holds one element per layer, so its size must equal the decoder's layer
        // count.
        if (entries[m].slot->host_kv.size() != decoder.geometry.n_layers) {
            return fail_group(ServeBatchError::decode_failed("qwen serve batch decoder/cache layer count mismatch"));
        }
    }
    const std::uint64_t chunk_rows = qwen_prefill_chunk_rows(decoder);
    const bool even = qwen_prefill_even_chunks(decoder);
    // Indexed by entry number rather than by place in `members`, since places shift when a
    // canceled member leaves between chunks.
    std::vector<std::optional<std::vector<float>>> final_hidden(entries.size());
    for (std::uint64_t p = 0; p < t;) {
        // Controls are read before each chunk, so a cancel that fires during the last chunk is not
        // noticed here. Dropped members take no part in the chunk built below.
        std::erase_if(members, [&](std::size_t m) {
            if (!slot_canceled(*entries[m].slot)) return false;
            failures.push_back({entries[m].key, ServeBatchError::canceled()});
            return true;
        });
        if (members.empty()) return;
        const std::uint64_t rows = prefill_next_chunk(t - p, chunk_rows, even);
        std::uint64_t offset, values, end, next;
        // The chunk is the value range [offset, end) of each member's rows. With width 1024, p = 8
        // and rows = 8, offset is 8192, values 8192 and end 16384.
        if (__builtin_mul_overflow(width, p, &offset)) return fail_group(ServeBatchError::decode_failed("qwen serve batch grouped prefill hidden offset overflowed"));
        if (__builtin_mul_overflow(width, rows, &values)) return fail_group(ServeBatchError::decode_failed("qwen serve batch grouped prefill hidden width overflowed"));
        if (__builtin_add_overflow(offset, values, &end)) return fail_group(ServeBatchError::decode_failed("qwen serve batch grouped prefill hidden end overflowed"));
        if (__builtin_add_overflow(p, rows, &next)) return fail_group(ServeBatchError::decode_failed("qwen serve batch grouped prefill span overflowed"));
        std::vector<float> chunk;
        chunk.reserve(values * members.size());
        std::vector<const QwenHostKvCache*> caches;
        // Rows and caches are gathered in the same member order, because the copy below finds
        // sequence j of the output by that order.
        for (std::size_t m : members) {
            const auto* prompt = slot_host_prompt(*entries[m].slot);
            if (prompt->rows.size() < end) return fail_group(ServeBatchError::decode_failed("qwen serve batch grouped prefill hidden slice out of bounds"));
            chunk.insert(chunk.end(), prompt->rows.begin() + static_cast<std::ptrdiff_t>(offset), prompt->rows.begin() + static_cast<std::ptrdiff_t>(end));
            caches.push_back(&entries[m].slot->host_kv);
        }
        auto out = run_prefill_chunk(decoder, chunk, rows, members.size(), p, caches);
        if (!out) return fail_group(out.error());
        for (std::size_t j = 0; j < members.size(); ++j) {
            // Must finish for every member before the next chunk, whose history counts these rows.
            // If one copy fails the whole group fails, including members whose rows were already
            // appended.
            auto last = copy_prefill_rows_to_host_kv(*entries[members[j]].slot, j, members.size(), p, rows, *out);
            if (!last) return fail_group(last.error());
            // Overwritten by each chunk, so after the loop it holds the hidden row of the prompt's
            // last position.
            final_hidden[members[j]] = std::move(*last);
        }
        p = next;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (auto picked = prefill_first_pick(*entries[members[i]].slot, decoder, t, final_hidden[members[i]]); !picked) {
            // Members before i already have their first token and must not be reported as failed.
            // With members 0, 3, 5 and a failure at i = 1, entry 0 is kept while 3 and 5 fail. The
            // loop index is stale after the erase, hence the immediate return.
            members.erase(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i));
            return fail_group(picked.error());
        }
    }
}

// A device prompt becomes host rows; host rows stay.
std::expected<void, ServeBatchError> ensure_slot_prompt_rows(QwenServeBatchSlot& slot, QwenDecoderRuntime& decoder) {
    auto* device = std::get_if<QwenServeBatchDevicePrompt>(&slot.state.request.prompt);
    // Makes a second call harmless: the batch entry point converts every slot, and the single-slot
    // path calls this again.
    if (device == nullptr) return {};
    auto rows = materialize_device_prompt(decoder, device->token_ids, device->audio_rows, device->audio_positions);
    if (!rows) return std::unexpected(qwen_batch_graph_failure(rows.error()));
    // Two layers of result: the outer one carries a graph failure, the inner one is empty when
    // there were no rows to make.
    if (!*rows) return prefill_failed("qwen serve batch GPU lane has no device token embedding");
    // Read before the assignment below, which destroys the device prompt that `device` points
    // into.
    const std::uint64_t positions = device->token_ids.size();
    slot.state.request.prompt = QwenServeBatchHostPrompt{std::move(**rows), positions, slot.state.request.geometry.d_model};
    return {};
}

// Prefills one slot alone: in chunks on a native GQA lane, otherwise one position at a time. Rows
// appended before a failure or a cancel stay in the slot's cache.
std::expected<void, ServeBatchError> prefill_qwen_serve_batch_slot(QwenServeBatchSlot& slot, QwenDecoderRuntime& decoder) {
    if (auto ok = ensure_slot_prompt_rows(slot, decoder); !ok) return ok;
    const auto* prompt = slot_host_prompt(slot);
    const std::uint64_t t = prompt->positions, width = prompt->width;
    if (t == 0) return prefill_failed("qwen serve batch prefill token count is zero");
    if (decoder.geometry.n_layers != slot.host_kv.size()) return prefill_failed("qwen serve batch decoder/cache layer count mismatch");
    std::uint64_t values;
    // Proves that t × width fits and that the rows are there, so the offsets p * width and g *
    // width below need no checks of their own.
    if (__builtin_mul_overflow(t, width, &values) || prompt->rows.size() < values) return prefill_failed("qwen serve batch prefill hidden slice out of bounds");
    const QwenHostKvCache* caches[1] = {&slot.host_kv};
    std::optional<std::vector<float>> final_hidden;
    if (decoder.native_gqa_lane) {
        const std::uint64_t chunk_rows = qwen_prefill_chunk_rows(decoder);
        const bool even = qwen_prefill_even_chunks(decoder);
        for (std::uint64_t p = 0; p < t;) {
            // A prompt of one chunk runs without a look at the control.
            if (t > chunk_rows && slot_canceled(slot)) return std::unexpected(ServeBatchError::canceled());
            const std::uint64_t rows = t <= chunk_rows ? t : prefill_next_chunk(t - p, chunk_rows, even);
            const std::span<const float> chunk(prompt->rows.data() + p * width, rows * width);
            auto out = run_prefill_chunk(decoder, chunk, rows, 1, p, caches);
            if (!out) return std::unexpected(std::move(out.error()));
            auto last = copy_prefill_rows_to_host_kv(slot, 0, 1, p, rows, *out);
            if (!last) return std::unexpected(std::move(last.error()));
            final_hidden = std::move(*last);
            p += rows;
        }
    } else {
        // Here g is a position, not the geometry. Each step reads the g positions cached so far,
        // so its keys and values are appended before the next one runs; the control is read before
        // every token.
        for (std::uint64_t g = 0; g < t; ++g) {
            if (slot_canceled(slot)) return std::unexpected(ServeBatchError::canceled());
            const std::span<const float> row(prompt->rows.data() + g * width, width);
            auto step = decode_step_whole_decoder_host(decoder, row, g, slot.host_kv, kQwenServeBatchRopeBase);
            if (!step) return std::unexpected(qwen_batch_graph_failure(step.error()));
            if (auto ok = append_step_kv(slot.host_kv, *step, g, 1); !ok) return std::unexpected(qwen_batch_graph_failure(ok.error()));
            final_hidden = std::move(step->hidden);
        }
    }
    return prefill_first_pick(slot, decoder, t, final_hidden);
}

}  // namespace

// The sizes add up to `rows`: 13 rows in chunks of 8 give 8, 5, or 8, 4, 1 when chunks must be
// even. Zero rows give an empty plan.
std::vector<std::uint64_t> qwen_prefill_chunk_plan(std::uint64_t rows, std::uint64_t chunk_rows, bool even_chunks) {
    std::vector<std::uint64_t> plan;
    for (std::uint64_t p = 0; p < rows;) {
        plan.push_back(prefill_next_chunk(rows - p, chunk_rows, even_chunks));
        p += plan.back();
    }
    return plan;
}

std::expected<void, ServeBatchError> qwen_slot_greedy_pick(QwenSlotDecodeState& state, std::vector<float> logits) {
    // Tokens, scores and the stop state belong to the slot, so this one step serves both the
    // prefill's first pick and later picks.
    auto picked = serve_batch::serve_batch_greedy_step(state.request.greedy, state.tokens, state.scores, state.stop_state, state.stop_ids, std::move(logits));
    if (!picked) return prefill_failed(picked.error().to_string());
    return {};
}

std::vector<QwenPrefillFailure> prefill_qwen_serve_batch(QwenDecoderRuntime& decoder, std::span<const QwenPrefillEntry> entries) {
    std::vector<QwenPrefillFailure> failures;
    std::vector<QwenPrefillGroup> groups;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto ok = ensure_slot_prompt_rows(*entries[i].slot, decoder); !ok) {
            failures.push_back({entries[i].key, std::move(ok.error())});
            // An entry whose prompt could not be made joins no group, so it is reported once and
            // not prefilled.
            continue;
        }
        const std::uint64_t t = slot_host_prompt(*entries[i].slot)->positions;
        // Groups keep the order in which their lengths first appear: lengths 12, 40, 12 give 12
        // with entries 0 and 2, then 40 with entry 1.
        auto group = std::ranges::find_if(groups, [t](const QwenPrefillGroup& g) { return g.prompt_length == t; });
        if (group == groups.end()) {
            groups.push_back({t, {i}});
        } else {
            group->members.push_back(i);
        }
    }
    for (const QwenPrefillGroup& group : groups) {
        // Zero-length prompts go to the single-slot path too, which rejects each with its own
        // error; a shared run would have no chunk to execute.
        if (group.members.size() == 1 || !decoder.native_gqa_lane || group.prompt_length == 0) {
            for (std::size_t m : group.members) {
                // A failure here concerns this slot alone, and the loop goes on with the next
                // member.
                if (auto ok = prefill_qwen_serve_batch_slot(*entries[m].slot, decoder); !ok) failures.push_back({entries[m].key, std::move(ok.error())});
            }
            continue;
        }
        prefill_qwen_group(decoder, entries, group, failures);
    }
    return failures;
}

}  // namespace vestral::models::qwen_decoder
