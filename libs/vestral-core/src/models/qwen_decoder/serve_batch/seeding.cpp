/*
 * Keeps host-side key-value caches ready to seed the decoder's batched planes, which is needed
 * when they are first installed and again when the batch width changes. For a width change,
 * replay_qwen_host_kv makes dummy seeds for the free rows, lets replay_slot run each live slot's
 * missing tokens through the host decoder, and rebuilds the graph from the caches in row order.
 * The first decode step uses only the dummy seeds and the row list, since prefilled caches need no
 * replay then. Row lists hold plain pointers into the slots and seeds, which must stay in place
 * until the graph has been built.
 */
#include "models/qwen_decoder/serve_batch/seeding.h"

#include <algorithm>

#include "models/qwen_decoder/reuse_graph.h"
#include "models/qwen_decoder/serve_batch/slots.h"
#include "models/qwen_decoder/whole_decoder.h"

namespace vestral::models::qwen_decoder {

namespace {

std::unexpected<ServeBatchError> seeding_failed(std::string text) { return std::unexpected(qwen_batch_decode_failed(std::move(text))); }

// One host replay step of generated token k at position w.
std::expected<void, ServeBatchError> replay_position(QwenServeBatchSlot& slot, QwenDecoderRuntime& decoder, std::uint64_t w) {
    const QwenSlotDecodeState& state = slot.state;
    // Prompt positions have no generated token to replay, and without this test the subtraction
    // would wrap to a huge index. With a prompt of 10, position 11 is generated token 1, the
    // second one.
    if (w < state.prompt_length) return seeding_failed("qwen serve batch host KV replay index underflowed");
    const std::uint64_t k = w - state.prompt_length;
    if (k >= state.tokens.size()) return seeding_failed("qwen serve batch host KV replay token index out of bounds");
    if (!state.request.prepared_runtime) return std::unexpected(ServeBatchError::owner_failed("qwen serve batch job carries a non-qwen prepared runtime"));
    auto row = state.request.prepared_runtime->token_embedding_row(state.tokens[k]);
    if (!row) return seeding_failed(std::move(row.error()));
    // Position w builds on the w positions already in the host cache, so positions have to be
    // replayed in ascending order, one at a time.
    auto step = decode_step_whole_decoder_host(decoder, *row, w, slot.host_kv, kQwenServeBatchRopeBase);
    if (!step) {
        // A cancel is no different here: the replay fails with the graph's text.
        ServeBatchError failure = qwen_batch_decode_failed(step.error().to_string());
        // The flag travels with the error to the run, which records it when it fails the batch.
        failure.runtime_poisoned = ggml_runtime::poisons_runtime(step.error());
        return std::unexpected(std::move(failure));
    }
    // Compared before anything is appended, so the loop below can index both lists by the same
    // layer and a mismatch leaves the cache untouched.
    if (step->layer_kv.size() != slot.host_kv.size()) return seeding_failed("qwen serve batch host KV replay layer count mismatch");
    for (std::size_t l = 0; l < slot.host_kv.size(); ++l) {
        if (auto ok = append_qwen_host_kv_rows(slot.host_kv[l], w, step->layer_kv[l].first, step->layer_kv[l].second); !ok) {
            return seeding_failed(std::move(ok.error()));
        }
    }
    return {};
}

// Catches the cache up from what it holds to the target. With a prompt of 10, 4 generated tokens
// and 10 positions written, the target is 13 and positions 10, 11 and 12 are replayed. The fourth
// token is left for the next batched step. A later replay starts where this one ended, so no token
// is run twice.
std::expected<void, ServeBatchError> replay_slot(QwenServeBatchSlot& slot, QwenDecoderRuntime& decoder) {
    if (decoder.geometry.n_layers != slot.host_kv.size()) return seeding_failed("qwen serve batch decoder/cache layer count mismatch");
    auto target = qwen_replay_target(slot.state);
    if (!target) return std::unexpected(std::move(target.error()));
    if (slot.host_kv.empty()) return seeding_failed("qwen serve batch host KV replay has no layers");
    std::uint64_t written = 0;
    for (std::size_t l = 0; l < slot.host_kv.size(); ++l) {
        auto view = qwen_host_kv_layer_storage(slot.host_kv[l]);
        if (!view) return seeding_failed("qwen serve batch host KV replay cache invalid: " + view.error());
        if (l == 0) written = view->written_positions;
        // All layers must hold the same number of positions, because a single counter drives the
        // replay for all of them.
        if (view->written_positions != written) return seeding_failed("qwen serve batch host KV replay layer prefix mismatch");
    }
    // Replay can only append. A cache that is already past the target cannot be brought back to
    // it.
    if (*target < written) return seeding_failed("qwen serve batch host KV replay prefix moved backwards");
    for (; written < *target; ++written) {
        if (auto ok = replay_position(slot, decoder, written); !ok) return ok;
    }
    return {};
}

}  // namespace

// The span is only checked to be positive and does not set the size: the cache has room for one
// position, whatever the span.
std::expected<QwenDummySeed, ServeBatchError> build_qwen_serve_batch_dummy_seed(const QwenDecoderContractGeometry& g, BackendClass backend_class,
                                                                              std::uint64_t span) {
    if (g.n_layers == 0) return seeding_failed("qwen serve batch dummy seed requires at least one llm layer");
    std::uint64_t width;
    // One position of one layer, keys or values, takes n_kv_heads times head_dim floats, so 2
    // heads of 128 need 256.
    if (__builtin_mul_overflow(g.n_kv_heads, g.head_dim, &width)) return seeding_failed("qwen serve batch dummy seed row width overflowed");
    const std::vector<float> zeros(width, 0.0f);
    // Chosen by the same function as for a real slot, so dummy and live rows of one batch agree in
    // element type.
    const KvElementType type = qwen_serve_batch_kv_type(backend_class, g.head_dim);
    if (span == 0) return seeding_failed("qwen serve batch dummy seed requires a positive resident span");
    auto seed = allocate_qwen_host_kv_cache("qwen3-asr.serve-batch.dummy-seed.self-kv.host", g.n_layers, 1, g.n_kv_heads, g.head_dim, type, false);
    if (!seed) return seeding_failed(std::move(seed.error()));
    for (QwenHostKvLayer& layer : seed->cache) {
        if (auto ok = append_qwen_host_kv_rows(layer, 0, zeros, zeros); !ok) return seeding_failed(std::move(ok.error()));
    }
    return std::move(*seed);
}

// The result runs parallel to the table, with an empty entry for each live row, so one index
// serves both. At least one live slot is needed, as the geometry and backend class come from its
// request.
std::expected<QwenDummySeeds, ServeBatchError> build_dummy_seeds_for_empty_slots(const QwenSlots& slots, std::uint64_t span) {
    auto first = std::ranges::find_if(slots, [](const auto& s) { return s.has_value(); });
    if (first == slots.end()) return std::unexpected(ServeBatchError::owner_failed("qwen serve batch cannot build dummy seed without an active slot"));
    const QwenServeBatchRequest& request = (*first)->state.request;
    QwenDummySeeds seeds;
    for (const auto& slot : slots) {
        if (slot) {
            seeds.emplace_back();
            continue;
        }
        auto seed = build_qwen_serve_batch_dummy_seed(request.geometry, request.backend_class, span);
        if (!seed) return std::unexpected(std::move(seed.error()));
        seeds.emplace_back(std::move(*seed));
    }
    return seeds;
}

// Borrows and copies nothing: the table and the seeds have to outlive the returned pointers and
// must not be resized meanwhile. The kind only selects the wording of the error.
std::expected<std::vector<const QwenHostKvCache*>, ServeBatchError> qwen_seed_rows(const QwenSlots& slots, const QwenDummySeeds& seeds,
                                                                                  QwenSeedingKind kind) {
    std::vector<const QwenHostKvCache*> rows;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i]) {
            rows.push_back(&slots[i]->host_kv);
        } else if (i < seeds.size() && seeds[i]) {
            rows.push_back(&seeds[i]->cache);
        } else {
            return std::unexpected(ServeBatchError::owner_failed(kind == QwenSeedingKind::Initial ? "qwen serve batch cannot seed an empty initial slot"
                                                                                                   : "qwen serve batch cannot seed an empty rebucketed slot"));
        }
    }
    return rows;
}

std::expected<std::uint64_t, ServeBatchError> qwen_replay_target(const QwenSlotDecodeState& state) {
    std::uint64_t target;
    // Raising the count to at least 1 before the subtraction keeps an empty token list from
    // wrapping. A prompt of 10 gives 10 with no tokens or with one, and 13 with four.
    if (__builtin_add_overflow(state.prompt_length, std::max<std::uint64_t>(state.tokens.size(), 1) - 1, &target)) {
        return seeding_failed("qwen serve batch host KV replay target prefix overflowed");
    }
    return target;
}

// A failure in any slot fails the call, as the new graph needs all rows. Caches that were already
// caught up stay so, and the caller is left to answer the batch.
std::expected<void, ServeBatchError> replay_qwen_host_kv(QwenSlots& slots, QwenDecoderRuntime& decoder, std::uint64_t span) {
    auto seeds = build_dummy_seeds_for_empty_slots(slots, span);
    if (!seeds) return std::unexpected(std::move(seeds.error()));
    // Has to be finished before the graph is built, because the seed prefixes below count on
    // positions that only the replay adds to the host caches.
    for (auto& slot : slots) {
        if (!slot) continue;
        if (auto ok = replay_slot(*slot, decoder); !ok) return ok;
    }
    auto rows = qwen_seed_rows(slots, *seeds, QwenSeedingKind::Rebucketed);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::uint64_t> prefixes;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) {
            // A free row gets prefix 0 although its dummy cache holds one position.
            prefixes.push_back(0);
            continue;
        }
        auto target = qwen_replay_target(slots[i]->state);
        // Read without a test because replay_slot has computed the same target for this slot and
        // would have returned its error. The replay changes neither the prompt length nor the
        // tokens.
        prefixes.push_back(*target);
    }
    // Built for token ids, the input of every step after it.
    const ResidentKvSeed seed{std::move(prefixes), *rows};
    // The width of the graph is the number of rows, free ones included, so it always matches the
    // table.
    auto built = build_whole_decoder_batched_reuse_graph(decoder, rows->size(), span, kQwenServeBatchRopeBase, &seed, true);
    if (!built) return std::unexpected(qwen_batch_graph_failure(built.error()));
    return {};
}

}  // namespace vestral::models::qwen_decoder
