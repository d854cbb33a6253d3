/*
 * Takes one batch of decode jobs from seating to the last reply, with a QwenRun holding the row
 * table, the deferred jobs and the shared span between steps. run_qwen_serve_batch seats the first
 * jobs, makes sure a decoder exists and prefills the rows, then loops over refill, widen and
 * decode_cycle, which may shrink the batch before it steps. The first step installs the resident
 * key-value planes, so refilling, widening and shrinking wait for it. An error of a single row
 * answers and frees that row, while a failure of the shared context, rebuild or step answers every
 * row and ends the run.
 */
#include "models/qwen_decoder/serve_batch/run.h"

#include <cstdio>

#include "models/qwen_decoder/resident_kv_seed.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "models/qwen_decoder/serve_batch/prefill.h"
#include "models/qwen_decoder/serve_batch/seeding.h"
#include "models/qwen_decoder/serve_batch/slots.h"

namespace vestral::models::qwen_decoder {

namespace {

using serve_batch::serve_batch_width_for;
using serve_batch::within_scope;

// A job taken for a free row: opened, answered with its refusal, or too long for the span and
// put back at the front of the run's deferred jobs.
enum class SeatOutcome : std::uint8_t { Opened, Refused, PutBack, NoJob };

// The decoder lives in the referenced state and outlives the run, since ensure_runtimes reuses one
// it finds there. What is held by value here lasts for one run only.
struct QwenRun {
    QwenServeBatchState& state;
    QwenServeBatchReceiver& receiver;
    std::uint64_t max_width;
    bool trace;
    // Length in positions of a resident row, taken from the first job's stable_reserve in seat and
    // constant afterwards. Jobs that join later have to fit it.
    std::uint64_t span = 0;
    // A row is an index into this table. An empty entry is a free row, which still takes part in
    // every batched step with a filler token.
    QwenSlots slots;
    QwenServeBatchDeferred deferred;
    // Becomes true when the first batched step succeeds. Until then the step has to be given seed
    // caches, and an emptied row has nothing in the planes to clear.
    bool first_step_done = false;

    QwenDecoderRuntime& decoder() { return *state.decoder; }
    // Null before the first step, which makes the slot helpers skip the zeroing of a resident row.
    QwenDecoderRuntime* resident() { return first_step_done ? &*state.decoder : nullptr; }

    // A failure that poisoned the decoder ends the owner once the run is answered.
    void note(const ServeBatchError& error) { state.poisoned = state.poisoned || error.runtime_poisoned; }
    // Rows are emptied without being zeroed, because each caller ends the run right after this.
    void fail_all(const ServeBatchError& error) {
        note(error);
        fail_all_qwen_serve_batch_slots(slots, error);
    }

    // Opens a slot inside the job's scope; a refusal is the job's reply.
    std::optional<QwenServeBatchSlot> open(QwenServeBatchJob job) {
        // The request is moved into the call, but the scope stays in the job until the call has
        // returned, as it must remain alive while the slot is opened inside it.
        auto opened = within_scope(job.scope, [&] { return open_qwen_serve_batch_slot(std::move(job.request), span); });
        if (!opened) {
            (void)std::move(job.reply).send(std::unexpected(std::move(opened.error())));
            return std::nullopt;
        }
        // The slot now owns the scope and the reply channel, so from here on whoever empties the
        // row has to send the reply.
        return QwenServeBatchSlot{std::move(opened->host_kv.admission), std::move(opened->host_kv.cache), std::move(opened->state), std::move(job.scope),
                                  std::move(job.reply)};
    }

    // Deferred jobs go first, so a job that was put back keeps its place ahead of those still in
    // the receiver.
    std::optional<QwenServeBatchJob> take_job() {
        if (!deferred.empty()) {
            QwenServeBatchJob job = std::move(deferred.front());
            deferred.pop_front();
            return job;
        }
        return receiver.try_receive();
    }

    // The next waiting job as a slot for a free row, without waiting.
    SeatOutcome seat_next(std::optional<QwenServeBatchSlot>& seated) {
        auto job = take_job();
        if (!job) return SeatOutcome::NoJob;
        // The length is checked before anything is allocated, and while the job is still whole
        // enough to be put back.
        auto last = qwen_slot_max_position(job->request);
        if (!last) {
            (void)std::move(job->reply).send(std::unexpected(std::move(last.error())));
            return SeatOutcome::Refused;
        }
        // A job that needs exactly span positions still fits. With a span of 512, a last position
        // count of 512 is seated and 513 is put back.
        if (*last > span) {
            // The span never grows during a run, so this job is met again by each later attempt
            // and no job behind it is seated. That keeps the order of arrival.
            deferred.push_front(std::move(*job));
            return SeatOutcome::PutBack;
        }
        seated = open(std::move(*job));
        return seated ? SeatOutcome::Opened : SeatOutcome::Refused;
    }

    // Slots that are not in the table yet have to be passed in, since their scopes must be
    // compatible with the running rows before any work is done for them. The collected pointers
    // are used only for the merge.
    std::expected<QwenBatchContext, ServeBatchError> context_with(const std::vector<QwenServeBatchSlot>& extra) {
        std::vector<const QwenServeBatchSlot*> all = live_qwen_slots(slots);
        for (const QwenServeBatchSlot& slot : extra) all.push_back(&slot);
        return merge_qwen_batch_context(all);
    }

    bool seat(std::vector<QwenServeBatchJob> jobs);
    std::expected<void, ServeBatchError> ensure_runtimes();
    void answer_cancels_and_budgets();
    template <class Place>
    bool admit(std::vector<QwenServeBatchSlot>& fresh, const std::vector<std::uint64_t>& rows, Place&& place);
    bool refill();
    bool widen();
    bool shrink();
    bool decode_cycle();
};

// Expects at least one job, because the span is read from the front one. Refused jobs are answered
// here and take no row, so the seated slots are contiguous from row 0. False means that nothing
// was seated and there is no one left to answer.
bool QwenRun::seat(std::vector<QwenServeBatchJob> jobs) {
    span = jobs.front().request.stable_reserve;
    for (QwenServeBatchJob& job : jobs) {
        if (auto last = qwen_slot_max_position(job.request); !last) {
            (void)std::move(job.reply).send(std::unexpected(std::move(last.error())));
            continue;
        }
        if (auto slot = open(std::move(job))) slots.emplace_back(std::move(*slot));
    }
    if (slots.empty()) return false;
    // The added rows are empty. They pad the batch to its bucket width and can be refilled after
    // the first step.
    slots.resize(serve_batch_width_for(slots.size(), max_width));
    return true;
}

std::expected<void, ServeBatchError> QwenRun::ensure_runtimes() {
    // The two are set together below, so one without the other means the state was left half built
    // and neither can be relied on.
    if (state.decoder.has_value() != state.logits.has_value()) {
        return std::unexpected(ServeBatchError::owner_failed("qwen serve batch decoder/logits runtime cache is inconsistent"));
    }
    if (state.decoder) return {};
    // Needs a live row to take the request from, which holds because run_qwen_serve_batch goes on
    // only when seat has filled one. Any later request uses the decoder built from this one.
    const QwenServeBatchRequest& request = live_qwen_slots(slots).front()->state.request;
    if (!request.prepared_runtime) return std::unexpected(ServeBatchError::owner_failed("qwen serve batch job carries a non-qwen prepared runtime"));
    auto built = request.prepared_runtime->build_decoder(request.backend_class);
    if (!built) return std::unexpected(ServeBatchError::owner_failed("qwen whole-decoder init failed: " + built.error()));
    if (built->device_token_embedding == nullptr) return std::unexpected(ServeBatchError::owner_failed("qwen serve batch requires canonical device token embedding"));
    state.decoder.emplace(std::move(*built));
    // The pointer leads into the decoder stored in state, so it is taken after the emplace. Taken
    // from the temporary, it would dangle once that is gone.
    state.logits = &state.decoder->logits_head;
    record_qwen_serve_batch_receipts(state);
    return {};
}

// Slots that stopped by themselves were already answered after the prefill or at the end of the
// last cycle, so a slot found here is still running. Reaching the budget is therefore an error:
// with a budget of 4, a slot holding 4 tokens and no stop fails instead of being stepped again. A
// cancel is looked at first and wins over the budget.
void QwenRun::answer_cancels_and_budgets() {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        const QwenSlotDecodeState& s = slots[i]->state;
        if (ggml_runtime::cancel_requested(s.request.control)) {
            fail_qwen_serve_batch_slot(slots, i, resident(), first_step_done, ServeBatchError::canceled());
        } else if (s.tokens.size() >= s.request.greedy.max_generated_tokens) {
            fail_qwen_serve_batch_slot(slots, i, resident(), first_step_done,
                                       qwen_batch_decode_failed("seq2seq greedy decode reached max_generated_tokens=" +
                                                                std::to_string(s.request.greedy.max_generated_tokens) + " before EOT"));
        }
    }
}

// The new slots prefilled for `rows` in one context over the whole batch: a failed or finished
// slot is answered, the running ones go to `place` inside the scope. False once the run failed.
template <class Place>
bool QwenRun::admit(std::vector<QwenServeBatchSlot>& fresh, const std::vector<std::uint64_t>& rows, Place&& place) {
    // The merged context covers the running rows too, so one incompatible newcomer ends the whole
    // run and not just its own job.
    auto context = context_with(fresh);
    if (!context) {
        // The new rows' submitters hear why.
        const std::string text = qwen_serve_batch_error_text(context.error());
        // The fresh slots are not in the table yet, so fail_all below cannot reach them and they
        // need their own replies.
        for (QwenServeBatchSlot& slot : fresh) (void)std::move(slot.reply).send(std::unexpected(ServeBatchError::owner_failed(text)));
        fail_all(context.error());
        return false;
    }
    return within_scope(*context, [&] {
        std::vector<QwenPrefillEntry> entries;
        // The row number doubles as the key by which a prefill failure is matched to its slot
        // further down.
        for (std::size_t k = 0; k < fresh.size(); ++k) entries.push_back({&fresh[k], rows[k]});
        const std::vector<QwenPrefillFailure> failures = prefill_qwen_serve_batch(decoder(), entries);
        std::vector<std::pair<std::uint64_t, QwenServeBatchSlot>> running;
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            QwenServeBatchSlot& slot = fresh[k];
            auto failed = std::ranges::find_if(failures, [&](const QwenPrefillFailure& f) { return f.key == rows[k]; });
            if (failed != failures.end()) {
                // The reply carries only the text of the error, so a poisoned decoder has to be
                // recorded before that detail is lost.
                note(failed->error);
                (void)std::move(slot.reply).send(std::unexpected(qwen_batch_decode_failed(qwen_serve_batch_error_text(failed->error))));
            } else if (slot.state.stop_state != QwenSlotStop::Running) {
                QwenServeBatchReply reply = finish_qwen_serve_batch_slot(slot.state);
                (void)std::move(slot.reply).send(std::move(reply));
            } else {
                running.emplace_back(rows[k], std::move(slot));
            }
        }
        return place(running);
    });
}

// Free rows take waiting jobs in place: prefilled, then zeroed and seeded from their host caches.
bool QwenRun::refill() {
    std::vector<QwenServeBatchSlot> fresh;
    std::vector<std::uint64_t> rows;
    for (std::uint64_t i = 0; i < slots.size(); ++i) {
        if (slots[i]) continue;
        std::optional<QwenServeBatchSlot> seated;
        const SeatOutcome outcome = seat_next(seated);
        // A put-back job would be the next one taken again, so trying the remaining rows is
        // pointless. After a refusal the loop goes on, and this row stays free until the next
        // refill.
        if (outcome == SeatOutcome::NoJob || outcome == SeatOutcome::PutBack) break;
        if (outcome == SeatOutcome::Opened) {
            fresh.push_back(std::move(*seated));
            rows.push_back(i);
        }
    }
    if (fresh.empty()) return true;
    return admit(fresh, rows, [&](std::vector<std::pair<std::uint64_t, QwenServeBatchSlot>>& running) {
        for (auto& [row, slot] : running) {
            // Zeroing comes before seeding, as the other order would wipe the seed. The row may
            // hold what its former occupant or the filler steps wrote, and the seed is given only
            // prompt_length positions of the span.
            auto seeded = zero_batched_resident_kv_slot(decoder(), row, span);
            if (seeded) seeded = seed_resident_kv_slot_from_host(decoder(), row, span, slot.host_kv, slot.state.prompt_length);
            if (!seeded) {
                note(qwen_batch_graph_failure(seeded.error()));
                (void)std::move(slot.reply).send(std::unexpected(qwen_batch_decode_failed(seeded.error().to_string())));
                continue;
            }
            // The slot enters the table only after its row is seeded. On a failure the row simply
            // stays free and the other newcomers go on.
            slots[row] = std::move(slot);
            if (trace) std::fprintf(stderr, "vestral qwen serve batch: refilled slot %llu\n", static_cast<unsigned long long>(row));
        }
        return true;
    });
}

// A full batch below the maximum width takes waiting jobs into new rows and is rebuilt wider.
bool QwenRun::widen() {
    const std::uint64_t w = slots.size();
    // Free rows are left to refill, which is cheaper because it seeds in place, while this path
    // replays every live slot and rebuilds the graph.
    if (live_qwen_slot_count(slots) != w || w >= max_width) return true;
    std::vector<QwenServeBatchSlot> fresh;
    std::vector<std::uint64_t> rows;
    // A refused job does not count, so the loop moves on to the next waiting one. It has to stop
    // at a put-back job, which would otherwise be taken again forever.
    while (fresh.size() < max_width - w) {
        std::optional<QwenServeBatchSlot> seated;
        const SeatOutcome outcome = seat_next(seated);
        if (outcome == SeatOutcome::NoJob || outcome == SeatOutcome::PutBack) break;
        if (outcome == SeatOutcome::Opened) {
            fresh.push_back(std::move(*seated));
            // These rows are provisional and serve as prefill keys. From w = 4, three newcomers
            // get 4, 5 and 6.
            rows.push_back(w + rows.size());
        }
    }
    if (fresh.empty()) return true;
    return admit(fresh, rows, [&](std::vector<std::pair<std::uint64_t, QwenServeBatchSlot>>& running) {
        if (running.empty()) return true;
        // The final row is the place of appending, not the provisional key. If key 5 failed its
        // prefill, the slot with key 6 lands in row 5 and no gap is left.
        for (auto& [row, slot] : running) slots.emplace_back(std::move(slot));
        const std::uint64_t wider = serve_batch_width_for(slots.size(), max_width);
        // The maximum makes sure that the resize only adds free rows and never cuts off a slot
        // just appended.
        slots.resize(std::max<std::uint64_t>(wider, slots.size()));
        // The planes have a fixed number of rows, so a new width needs a new graph. Host caches
        // are brought up to date first, because they are what the new planes are seeded from.
        if (auto replayed = replay_qwen_host_kv(slots, decoder(), span); !replayed) {
            fail_all(replayed.error());
            return false;
        }
        if (trace) std::fprintf(stderr, "vestral qwen serve batch: rebucketed %llu->%zu slot(s)\n", static_cast<unsigned long long>(w), slots.size());
        return true;
    });
}

// A batch whose live rows fit a smaller bucket is compacted and rebuilt at that width.
bool QwenRun::shrink() {
    const std::uint64_t n = live_qwen_slot_count(slots), w = slots.size();
    if (n == 0 || n >= w) return true;
    const std::uint64_t t = serve_batch_width_for(n, max_width);
    // Rebuilding costs a host replay for each live slot, so it is done only when the bucket really
    // gets smaller.
    if (t >= w) return true;
    slots = serve_batch::compact_serve_batch_slots(std::move(slots), t);
    // The row numbers after compaction no longer match the old planes. No step may run between the
    // compaction and this rebuild.
    if (auto replayed = replay_qwen_host_kv(slots, decoder(), span); !replayed) {
        fail_all(replayed.error());
        return false;
    }
    if (trace) std::fprintf(stderr, "vestral qwen serve batch: shrank %llu->%llu slot(s)\n", static_cast<unsigned long long>(w), static_cast<unsigned long long>(t));
    return true;
}

// Budget, shrink, rows, one batched step and the picks; false once the run is over.
bool QwenRun::decode_cycle() {
    // Rows are emptied before the width is looked at, so a canceled or exhausted slot can already
    // let the batch shrink in this cycle.
    answer_cancels_and_budgets();
    if (live_qwen_slot_count(slots) == 0) return false;
    if (first_step_done && !shrink()) return false;
    // Read after shrink, since all per-row arrays below must have the width that the planes have
    // now.
    const std::uint64_t width = slots.size();
    std::vector<std::uint32_t> tokens(width, 0);
    // Free rows are fed token 0 at position 0 in the first step and at the last position of the
    // span later, for example 511 for a span of 512. Live rows overwrite both values below.
    std::vector<std::uint64_t> positions(width, first_step_done && span > 0 ? span - 1 : 0);
    bool row_failed = false;
    for (std::size_t i = 0; i < width; ++i) {
        if (!slots[i]) continue;
        const QwenSlotDecodeState& s = slots[i]->state;
        std::uint64_t position;
        if (s.tokens.empty()) {
            fail_qwen_serve_batch_slot(slots, i, resident(), first_step_done, qwen_batch_decode_failed("qwen serve batch generated token history is unexpectedly empty"));
            row_failed = true;
        } else if (__builtin_add_overflow(s.prompt_length, s.tokens.size(), &position) || position == 0) {
            fail_qwen_serve_batch_slot(slots, i, resident(), first_step_done, qwen_batch_decode_failed("qwen serve batch cache position underflowed"));
            row_failed = true;
        } else {
            tokens[i] = s.tokens.back();
            // The newest token has not been through the decoder yet, and this is its position. A
            // prompt of 10 with 3 generated tokens gives 13 - 1 = 12, as the prompt fills 0 to 9
            // and the tokens 10 to 12.
            positions[i] = position - 1;
        }
    }
    // Without a step this cycle is over, but the run is not. The main loop then merges a new
    // context from the rows that are left.
    if (row_failed) return true;
    const std::uint64_t d_model = live_qwen_slots(slots).front()->state.request.geometry.d_model;
    // Both are declared outside the branch because the row pointers lead into the seeds, which
    // must stay alive through the step.
    std::optional<QwenDummySeeds> seeds;
    std::optional<std::vector<const QwenHostKvCache*>> seed_rows;
    if (!first_step_done) {
        auto built = build_dummy_seeds_for_empty_slots(slots, span);
        if (!built) return fail_all(built.error()), false;
        seeds = std::move(*built);
        auto rows = qwen_seed_rows(slots, *seeds, QwenSeedingKind::Initial);
        if (!rows) return fail_all(rows.error()), false;
        seed_rows = std::move(*rows);
    }
    std::optional<std::span<const QwenHostKvCache* const>> seed_caches;
    if (seed_rows) seed_caches = std::span<const QwenHostKvCache* const>(*seed_rows);
    // Seed caches are passed for the first step only. Later steps continue on the planes in place,
    // and a change of width seeds them through replay_qwen_host_kv.
    auto step = decode_step_whole_decoder(decoder(), std::span<const std::uint32_t>(tokens), positions, width, kQwenServeBatchRopeBase, span, seed_caches);
    if (!step) {
        // A poisoned runtime is marked by hand, so that fail_all can record it in the state before
        // the rows get their text.
        ServeBatchError failure = qwen_batch_decode_failed(step.error().to_string());
        failure.runtime_poisoned = ggml_runtime::poisons_runtime(step.error());
        fail_all(failure);
        return false;
    }
    first_step_done = true;
    // Each live row's slice of the hidden rows; the logits of all of them from one head product.
    std::vector<std::size_t> picked_rows;
    std::vector<float> hidden;
    // Errors are collected by row and answered after all picks, so a bad row does not keep the
    // others from getting their token.
    std::vector<std::optional<ServeBatchError>> failed(width);
    for (std::size_t k = 0; k < width; ++k) {
        if (!slots[k]) continue;
        std::uint64_t start, end;
        if (step->logits && width == 1) {
            // A one-row step on a decoder with a graph head gives the row's logits in place of its hidden row.
            picked_rows.push_back(k);
        } else if (__builtin_mul_overflow(k, d_model, &start)) {
            failed[k] = qwen_batch_decode_failed("qwen serve batch hidden scatter offset overflowed");
        } else if (__builtin_add_overflow(start, d_model, &end)) {
            failed[k] = qwen_batch_decode_failed("qwen serve batch hidden scatter end overflowed");
        } else if (end > step->hidden.size()) {
            failed[k] = qwen_batch_decode_failed("qwen serve batch hidden scatter out of bounds");
        } else if (!slots[k]->state.request.prepared_runtime) {
            failed[k] = ServeBatchError::owner_failed("qwen serve batch job carries a non-qwen prepared runtime");
        } else {
            // Live rows are packed without gaps for the head product. With a d_model of 1024, row
            // 2 copies the values 2048 to 3071, and picked_rows remembers which batch row each
            // packed one came from.
            hidden.insert(hidden.end(), step->hidden.begin() + static_cast<std::ptrdiff_t>(start), step->hidden.begin() + static_cast<std::ptrdiff_t>(end));
            picked_rows.push_back(k);
        }
    }
    // This initial error is never read: with a picked row one of the branches below replaces it,
    // and without one the pick loop does not run.
    std::expected<std::vector<float>, std::string> logits = std::unexpected(std::string());
    if (step->logits && width == 1) {
        logits = std::move(*step->logits);
    } else if (!picked_rows.empty()) {
        logits = qwen_decoder_logits_rows(decoder(), hidden, picked_rows.size());
    }
    // Rows are equally long, so 3 picked rows and 3000 values give 1000 each. The test for no rows
    // also prevents a division by zero.
    const std::uint64_t vocab = picked_rows.empty() || !logits ? 0 : logits->size() / picked_rows.size();
    // Each pick takes a row of its own; the first row, picked last, keeps the product's vector.
    for (std::size_t i = picked_rows.size(); i-- > 0;) {
        // Here i counts packed rows and k batch rows. If only rows 0 and 2 are live, i = 1 stands
        // for k = 2.
        const std::size_t k = picked_rows[i];
        if (!logits) {
            failed[k] = qwen_batch_decode_failed(logits.error());
            continue;
        }
        std::vector<float> row;
        if (i == 0) {
            // The rows cut off here were copied in earlier rounds of the loop. Counting upwards,
            // the move below would leave them nothing to copy from.
            logits->resize(vocab);
            row = std::move(*logits);
        } else {
            row.assign(logits->begin() + static_cast<std::ptrdiff_t>(i * vocab), logits->begin() + static_cast<std::ptrdiff_t>((i + 1) * vocab));
        }
        if (auto picked = qwen_slot_greedy_pick(slots[k]->state, std::move(row)); !picked) failed[k] = std::move(picked.error());
    }
    // The step has written into the live rows, so each one emptied here is also zeroed in the
    // planes.
    for (std::size_t k = 0; k < width; ++k) {
        if (!slots[k]) continue;
        if (failed[k]) {
            // The error is moved into the reply on the next line, so it has to be noted first.
            note(*failed[k]);
            fail_qwen_serve_batch_slot(slots, k, &decoder(), true, std::move(*failed[k]));
        } else if (slots[k]->state.stop_state != QwenSlotStop::Running) {
            complete_qwen_serve_batch_slot(slots, k, &decoder(), true);
        }
    }
    // Even if no row is live now the answer is true, as the main loop refills before the live rows
    // are counted again.
    return true;
}

}  // namespace

QwenServeBatchDeferred run_qwen_serve_batch(QwenServeBatchState& state, std::vector<QwenServeBatchJob> jobs, QwenServeBatchReceiver& receiver,
                                            std::uint64_t width, bool trace, const std::function<void(bool started)>& decode_cycle_observer) {
    // A width of 0 is treated as 1, so there is room for at least one row.
    QwenRun run{state, receiver, std::max<std::uint64_t>(width, 1), trace};
    // The test for an empty list comes first because seat reads the front job. The move is spelled
    // out since a member of a local object is not moved implicitly on return.
    if (jobs.empty() || !run.seat(std::move(jobs))) return std::move(run.deferred);
    auto context = merge_qwen_batch_context(live_qwen_slots(run.slots));
    if (!context) {
        run.fail_all(context.error());
        return std::move(run.deferred);
    }
    const bool started = within_scope(*context, [&] {
        if (auto ready = run.ensure_runtimes(); !ready) {
            // Every seated job hears the owner's failure in full.
            const std::string text = qwen_serve_batch_error_text(ready.error());
            for (std::size_t i = 0; i < run.slots.size(); ++i) {
                // No step of this run has written a row, so no decoder is passed and nothing is
                // cleared.
                fail_qwen_serve_batch_slot(run.slots, i, nullptr, false, ServeBatchError::owner_failed(text));
            }
            return false;
        }
        std::vector<QwenPrefillEntry> entries;
        for (std::size_t i = 0; i < run.slots.size(); ++i)
            if (run.slots[i]) entries.push_back({&*run.slots[i], i});
        for (QwenPrefillFailure& failure : prefill_qwen_serve_batch(run.decoder(), entries)) {
            run.note(failure.error);
            fail_qwen_serve_batch_slot(run.slots, failure.key, nullptr, false, std::move(failure.error));
        }
        // A slot may stop on what the prefill produced. It is answered here, because the decode
        // cycle expects every live slot to be running.
        for (std::size_t i = 0; i < run.slots.size(); ++i) {
            if (run.slots[i] && run.slots[i]->state.stop_state != QwenSlotStop::Running) complete_qwen_serve_batch_slot(run.slots, i, nullptr, false);
        }
        return live_qwen_slot_count(run.slots) > 0;
    });
    if (!started) return std::move(run.deferred);
    while (true) {
        // Refill writes into planes that the first step installs, so waiting jobs are taken from
        // the second round on.
        if (run.first_step_done) {
            if (!run.refill()) break;
            if (live_qwen_slot_count(run.slots) > 0 && !run.widen()) break;
        }
        // Merged anew each round, because the set of live rows changes as slots finish, fail or
        // join.
        auto cycle = merge_qwen_batch_context(live_qwen_slots(run.slots));
        if (!cycle) {
            run.fail_all(cycle.error());
            break;
        }
        if (decode_cycle_observer) decode_cycle_observer(true);
        const bool more = within_scope(*cycle, [&] { return run.decode_cycle(); });
        // Reported before the result is looked at, so the last cycle also gets its end call.
        if (decode_cycle_observer) decode_cycle_observer(false);
        if (!more) break;
    }
    return std::move(run.deferred);
}

}  // namespace vestral::models::qwen_decoder
