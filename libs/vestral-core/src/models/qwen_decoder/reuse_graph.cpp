/*
 * Runs the decoder one new token per sequence on a graph that stays installed in the runtime
 * together with the key and value planes it was built over. The building functions pair planes
 * (fresh, seeded or taken from the previous graph) with a new graph through `install_on_planes`.
 * The step functions check shapes and positions, build or convert the graph when its shape or
 * input kind does not fit, then hand over to `step_installed`, which uploads, computes and reads
 * back. State passes between steps through `rt.reuse_graph`, whose planes hold the history, so an
 * incomplete compute makes the graph unfit for further steps.
 */
#include "models/qwen_decoder/reuse_graph.h"

#include <algorithm>
#include <chrono>

#include "common/expected_chain.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/graph_refusal.h"
#include "ggml_runtime/runner_memory.h"
#include "models/qwen_decoder/layer_spec.h"
#include "models/qwen_decoder/resident_kv_seed.h"
#include "nn/masks.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

// Lower bound for the node budget; a runner with a larger capacity raises it in
// `install_on_planes`.
constexpr std::uint64_t kReuseGraphNodes = 4096;

std::unexpected<GgmlCpuGraphError> reuse_refused(const char* reason) { return std::unexpected(graph_error::unsupported(reason)); }

// Callers see the graph error alone.
constexpr const char* kReuseLabel = "qwen_llm_reuse_graph";

// Planes for `n_seq` sequences of `span` positions in every layer. The element type passed last is
// the one `zero_batched_resident_kv_slot` uses to compute byte offsets, so the two must stay in
// agreement.
std::expected<nn::ResidentKvCache, GgmlCpuGraphError> fresh_planes(QwenDecoderRuntime& rt, std::uint64_t n_seq, std::uint64_t span) {
    const auto& geo = rt.geometry;
    return nn::build_resident_kv_cache(rt.runner, geo.n_layers, geo.head_dim, span, geo.n_kv_heads, n_seq, "qwen_llm_resident_kv",
                                       rt.host_kv_element_type, rt.resident_kv_element_type);
}

// Builds the step graph over `planes` and installs it; on failure the planes go and the runtime
// keeps what it had.
std::expected<void, GgmlCpuGraphError> install_on_planes(QwenDecoderRuntime& rt, nn::ResidentKvCache&& planes, std::uint64_t n_seq,
                                                         std::uint64_t span, const RopeParams& rope, bool token_input) {
    GraphRun run;
    refuse_unsupported_if(run, token_input && rt.device_token_embedding == nullptr, "whole-decoder device token embedding is not configured");
    // The same count sizes the context memory and limits the graph, so both arguments below must
    // come from this one value.
    const std::uint64_t nodes = std::max(kReuseGraphNodes, rt.runner.node_capacity);
    auto session = run.value([&] { return open_persistent_graph_context(rt.runner, graph_context_bytes(nodes), nodes, false); });
    if (!session) return std::move(run).failure();
    RunnerGraph& g = session->graph();
    GraphBuilder b(g);
    // The 1 is the number of new tokens per sequence. History length is not part of the graph: the
    // span is fixed, and the mask uploaded at each step decides which rows count.
    nn::LlmDecoderLayerSpec spec = whole_decoder_layer_spec(rt, 1, n_seq, span, rope, false);
    spec.flash_attention = true;
    const PassGraph pass = build_pass_graph(b, rt, kReusePass, {1, n_seq, span, token_input}, spec, &planes);
    ggml_tensor* hidden = pass.stack.hidden;
    ggml_tensor* logits = nullptr;
    // Logits are fused only for one sequence with token input and a graph head. In the other cases
    // `logits` stays null, which `step_installed` later reads as the sign to return hidden rows
    // instead.
    if (token_input && n_seq == 1 && rt.logits_head.graph_output != nullptr) logits = build_fused_logits_output(b, rt.logits_head, hidden, kReuseLabel);
    for (ggml_tensor* out : {hidden, logits}) {
        if (out == nullptr) continue;
        b.set_output(out, kReuseLabel);
        b.side_effect(out, kReuseLabel);
    }
    b.check(kReuseLabel, [](RunnerGraph& graph) { return prepare_side_effect_graph(graph); });
    run.take(b.status(), without_label);
    if (run) {
        // The graph's tensors refer to the planes, so session and planes move into one object and
        // live equally long. The assignment is the last step, which is why an earlier failure
        // leaves `rt.reuse_graph` as it was.
        rt.reuse_graph = std::make_shared<WholeDecoderReuseGraph>(
            WholeDecoderReuseGraph{std::move(*session), std::move(planes), pass.inputs, hidden, span, logits, n_seq});
    }
    return std::move(run).result();
}

// One sequence's hidden-row graph over fresh planes.
std::expected<void, GgmlCpuGraphError> install_fresh(QwenDecoderRuntime& rt, std::uint64_t span, const RopeParams& rope) {
    // Allocates the new planes while any installed graph still holds its own, so both sets can
    // exist at once. A caller that wants the old memory back first has to reset `rt.reuse_graph`
    // before calling.
    return and_then(fresh_planes(rt, 1, span), [&](nn::ResidentKvCache&& planes) { return install_on_planes(rt, std::move(planes), 1, span, rope, false); });
}

// Accepts a position whose own row still fits in the span. With a span of 256, position 255 needs
// 256 rows and passes, while 256 needs 257 and is refused. The largest 64-bit position is caught
// by the overflow test before the comparison could see a wrapped count of 0. The last test lets
// callers narrow the position to i32.
std::expected<void, GgmlCpuGraphError> check_step_position(std::uint64_t position, std::uint64_t span) {
    std::uint64_t count;
    if (__builtin_add_overflow(position, 1, &count)) return reuse_refused("whole-decoder token count overflow");
    if (span < count) return reuse_refused("whole-decoder fixed KV span smaller than current token count");
    if (position > kGraphI32Max) return reuse_refused("whole-decoder cache index exceeds ggml int boundary");
    return {};
}

// One step on the installed graph: the inputs, the positions and the mask of `visible` rows per
// sequence uploaded, then the logits (a graph head) or the final hidden rows read back.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> step_installed(QwenDecoderRuntime& rt, const WholeDecoderStepInput& input,
                                                                        std::span<const std::int32_t> ids, std::span<const std::int32_t> rows,
                                                                        std::span<const std::uint64_t> visible) {
    GraphRun run;
    // The pointer doubles as the input-kind flag: null means the step carries token ids, and `ids`
    // must then already be checked and converted.
    const auto* hidden = std::get_if<std::span<const float>>(&input);  // none: token ids
    const std::uint64_t n_seq = rows.size();
    WholeDecoderReuseGraph& reuse = *rt.reuse_graph;
    RunnerGraph& g = reuse.session.graph();
    // The graph holds an input tensor for one kind of input, so a mismatch in either direction is
    // refused before anything is uploaded.
    refuse_unsupported_if(run, !hidden && reuse.inputs.token_ids_input == nullptr, "whole-decoder token-input graph is missing its input tensor");
    refuse_unsupported_if(run, hidden && reuse.inputs.hidden_input == nullptr, "whole-decoder hidden-input graph is missing its input tensor");
    // `visible` counts the new token's row too: a step at position 5 writes row 5 and attends to 6
    // rows, 0 to 5. The rest of the fixed span is masked out, so what those rows contain does not
    // matter.
    const auto mask = run.take([&] { return nn::build_fixed_kv_attention_mask(reuse.fixed_kv_span, visible); });
    run.take([&] { return upload_pass_inputs(g, reuse.inputs, {hidden ? *hidden : std::span<const float>(), ids, {}, {}, rows, mask}); });
    WholeDecoderStepOutput out;
    // The clock starts after the upload, so `compute_us` covers the compute and the readback but
    // not the mask or the inputs.
    const auto start = std::chrono::steady_clock::now();
    if (run && reuse.logits_output != nullptr) {
        std::uint64_t width = 0;
        refuse_unsupported_if(run, __builtin_mul_overflow(n_seq, rt.logits_head.vocab, &width), "fused logits width overflow");
        auto logits = run.value([&] { return compute_graph_output(g, reuse.logits_output, width); });
        if (logits) {
            // Taken before the values are moved out two lines below, because it is derived from
            // them.
            rt.last_logits_evidence = evidence_of(*logits);
            if (rt.last_logits_evidence) {
                rt.last_logits_evidence->output_index = 0;
                rt.last_logits_evidence->output_count = 1;
            }
            out.logits = std::move(logits->values);
        }
    } else if (run) {
        // This step yields no logits, so evidence left by an earlier step is cleared rather than
        // being read as belonging to this one.
        rt.last_logits_evidence.reset();
        // The product is not checked here: the batched entry point has already tested d_model
        // times n_seq for overflow, and the serial one passes a single row.
        out.hidden = run.take([&] { return compute_graph_output(g, reuse.hidden_output, rt.geometry.d_model * n_seq); }).values;
    }
    out.compute_us = qwen_micros_since(start);
    return std::move(run).result(std::move(out));
}

// An installed, healthy graph of this many sequences over planes of this span.
bool reuse_graph_fits(const QwenDecoderRuntime& rt, std::uint64_t n_seq, std::uint64_t span) {
    // The null test comes first because the later terms dereference the graph. The span must match
    // exactly; a larger installed span does not count as fitting, since the mask and the planes
    // are laid out for one span.
    return rt.reuse_graph && reuse_graph_healthy(*rt.reuse_graph) && rt.reuse_graph->n_seq == n_seq && rt.reuse_graph->fixed_kv_span == span;
}

}  // namespace

std::expected<std::vector<std::int32_t>, GgmlCpuGraphError> check_whole_decoder_token_embedding(std::span<const std::uint32_t> ids,
                                                                                               std::uint64_t vocab_rows) {
    // The bound is exclusive: with 1000 rows, id 999 passes and 1000 is refused. One bad id
    // refuses the whole batch. An empty list passes this test, so callers compare the count with
    // n_seq themselves.
    if (std::ranges::any_of(ids, [&](std::uint32_t id) { return id >= vocab_rows; })) return reuse_refused("whole-decoder token id is outside the embedding vocabulary");
    return graph_i32_values(ids, "whole-decoder token id exceeds ggml int boundary");
}

bool reuse_graph_healthy(const WholeDecoderReuseGraph& reuse) {
    // The session's graph is only read here.
    auto& g = const_cast<WholeDecoderReuseGraph&>(reuse).session.graph();
    // Two separate flags, since either the graph or its scheduler can be marked after an
    // incomplete compute. Both must be clear before the planes are read or reused.
    return !g.poisoned && !g.scheduler_poisoned();
}

std::expected<void, GgmlCpuGraphError> check_qwen_host_kv_plan(const QwenDecoderRuntime& rt, const QwenHostKvCache& host,
                                                               std::uint64_t planned_capacity) {
    // The layer count is compared first, so a cache with no layers cannot pass the loop below
    // simply by having nothing to check.
    if (host.size() != rt.geometry.n_layers) return reuse_refused("whole-decoder layer/cache count mismatch");
    for (const QwenHostKvLayer& layer : host) {
        if (layer.max_positions != planned_capacity) return reuse_refused("whole-decoder host KV span does not match planned logical capacity");
    }
    return {};
}

std::expected<void, GgmlCpuGraphError> build_whole_decoder_reuse_graph(QwenDecoderRuntime& rt, std::uint64_t span, float rope_base) {
    GraphRun run;
    refuse_unsupported_if(run, span == 0, "whole-decoder reuse graph span must be positive");
    const RopeParams rope = run.take([&] { return nn::llm_rope_params(rt.geometry.head_dim, span, rope_base); });
    // The old graph goes before the new planes are allocated, so its memory can be reused. Refused
    // arguments leave it installed, but once this line has run a failed build leaves the runtime
    // without a graph.
    if (run) rt.reuse_graph.reset();
    return and_then(std::move(run).status(), [&] { return install_fresh(rt, span, rope); });
}

std::expected<void, GgmlCpuGraphError> build_whole_decoder_batched_reuse_graph(QwenDecoderRuntime& rt, std::uint64_t n_seq,
                                                                               std::uint64_t span, float rope_base,
                                                                               const ResidentKvSeed* seed, bool token_input) {
    GraphRun run;
    refuse_unsupported_if(run, n_seq >= 2 && !rt.native_gqa_lane, "whole-decoder multi-sequence execution requires a validated native GQA lane");
    refuse_unsupported_if(run, n_seq == 0, "whole-decoder n_seq must be positive");
    const RopeParams rope = run.take([&] { return nn::llm_rope_params(rt.geometry.head_dim, span, rope_base); });
    // Returns while the installed graph is still untouched; past this point its planes may be
    // taken and the graph is dropped.
    if (!run) return std::move(run).result();
    std::optional<nn::ResidentKvCache> kept;
    // The planes must be moved out before the reset below destroys their owner. This is how a
    // change of input kind keeps the history: only the graph is rebuilt. A seed rules it out,
    // because the seed replaces the contents.
    if (seed == nullptr && reuse_graph_fits(rt, n_seq, span)) kept.emplace(std::move(rt.reuse_graph->planes));
    rt.reuse_graph.reset();
    // `put` stores the fresh planes in `kept` and reports success, so seeding runs only on planes
    // that exist. Planes taken over above skip both the allocation and the seeding.
    if (!kept && run.put(kept, [&] { return fresh_planes(rt, n_seq, span); }) && seed != nullptr) {
        run.take([&] { return seed_batched_resident_kv(rt, *kept, span, *seed); });
    }
    // `kept` is filled whenever the status is good, so the dereference is valid. If the install
    // fails, the planes are lost with it and nothing is installed, so the history has to be seeded
    // or prefilled again.
    return and_then(std::move(run).status(), [&] { return install_on_planes(rt, std::move(*kept), n_seq, span, rope, token_input); });
}

bool can_reuse_whole_decoder_graph(const QwenDecoderRuntime& rt, std::uint64_t n_seq, std::uint64_t span, bool token_input) {
    // The token-id tensor exists in token graphs alone, so its presence tells the input kind
    // without a separate flag.
    return reuse_graph_fits(rt, n_seq, span) && (rt.reuse_graph->inputs.token_ids_input != nullptr) == token_input;
}

// The short path for a graph known to be installed: it never builds or converts, and refuses
// instead. Callers must step in order, since every row below `position` is attended to and has to
// be written already.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder_serial(QwenDecoderRuntime& rt,
                                                                                          std::span<const float> hidden_row,
                                                                                          std::uint64_t position) {
    if (!rt.reuse_graph) return reuse_refused("whole-decoder reuse graph is not installed");
    const WholeDecoderReuseGraph& reuse = *rt.reuse_graph;
    GraphRun run;
    refuse_unsupported_if(run, !reuse_graph_healthy(reuse), "whole-decoder reuse graph is poisoned");
    refuse_unsupported_if(run, reuse.inputs.hidden_input == nullptr || reuse.n_seq != 1, "whole-decoder hidden-input graph is missing its input tensor");
    refuse_unsupported_if(run, hidden_row.size() != rt.geometry.d_model, "whole-decoder hidden width mismatch");
    refuse_unsupported_if(run, position >= reuse.fixed_kv_span, "whole-decoder host KV span does not match planned logical capacity");
    const std::int32_t at[1] = {static_cast<std::int32_t>(position)};
    // Cannot overflow, as `position` was found to be below the span. On a refusal the value goes
    // unused, because `and_then` does not run the step.
    const std::uint64_t visible[1] = {position + 1};
    return and_then(std::move(run).status(), [&] { return step_installed(rt, hidden_row, {}, at, visible); });
}

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder_serial(
    QwenDecoderRuntime& rt, std::span<const float> hidden_row, std::uint64_t position, const QwenHostKvCache& host,
    std::uint64_t planned_capacity, std::uint64_t span, float rope_base) {
    GraphRun run;
    // Checked in both modes, although the resident path below does not read its history from
    // `host`.
    run.take([&] { return check_qwen_host_kv_plan(rt, host, planned_capacity); });
    if (run && !qwen_resident_mode(rt)) return decode_step_whole_decoder_host(rt, hidden_row, position, host, rope_base);
    refuse_unsupported_if(run, hidden_row.size() != rt.geometry.d_model, "whole-decoder hidden width mismatch");
    // Done before any build, so an impossible position does not cost a graph.
    run.take([&] { return check_step_position(position, span); });
    if (run && !can_reuse_whole_decoder_graph(rt, 1, span, false)) {
        if (can_reuse_whole_decoder_graph(rt, 1, span, true)) {
            // A token graph of this shape becomes a hidden-row graph over the same planes.
            run.take([&] { return build_whole_decoder_batched_reuse_graph(rt, 1, span, rope_base, nullptr, false); });
        } else {
            // A failed build keeps the installed graph.
            const RopeParams rope = run.take([&] { return nn::llm_rope_params(rt.geometry.head_dim, span, rope_base); });
            run.take([&] { return install_fresh(rt, span, rope); });
        }
    }
    // By now a one-sequence hidden-row graph of `span` is installed, so the call goes to the
    // shorter overload, which repeats its checks against that graph.
    return and_then(std::move(run).status(), [&] { return decode_step_whole_decoder_serial(rt, hidden_row, position); });
}

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder(
    QwenDecoderRuntime& rt, const WholeDecoderStepInput& input, std::span<const std::uint64_t> positions, std::uint64_t n_seq,
    float rope_base, std::uint64_t span, std::optional<std::span<const QwenHostKvCache* const>> seed_caches) {
    GraphRun run;
    refuse_unsupported_if(run, n_seq >= 2 && !rt.native_gqa_lane, "whole-decoder multi-sequence execution requires a validated native GQA lane");
    refuse_unsupported_if(run, n_seq == 0, "whole-decoder n_seq must be positive");
    std::uint64_t hidden_values = 0;
    // `step_installed` relies on this test for the size of its hidden readback, so it is made for
    // token input as well.
    refuse_unsupported_if(run, __builtin_mul_overflow(rt.geometry.d_model, n_seq, &hidden_values), "whole-decoder hidden width overflow");
    const bool token_input = std::holds_alternative<std::span<const std::uint32_t>>(input);
    std::vector<std::int32_t> ids;
    if (token_input) {
        const auto& tokens = std::get<std::span<const std::uint32_t>>(input);
        refuse_unsupported_if(run, rt.device_token_embedding == nullptr, "whole-decoder device token embedding is not configured");
        refuse_unsupported_if(run, tokens.size() != n_seq, "whole-decoder token-id batch width mismatch");
        ids = run.take([&] { return check_whole_decoder_token_embedding(tokens, rt.device_token_rows); });
    } else {
        refuse_unsupported_if(run, std::get<std::span<const float>>(input).size() != hidden_values, "whole-decoder hidden width mismatch");
    }
    refuse_unsupported_if(run, positions.size() != n_seq, "whole-decoder position batch width mismatch");
    std::vector<std::int32_t> rows;
    std::vector<std::uint64_t> counts;
    // Stops at the first bad position, leaving `rows` and `counts` short; the failed status keeps
    // them from being used. For position 7 the row index is 7 and the visible count 8.
    for (std::uint64_t p : positions) {
        if (!run.take([&] { return check_step_position(p, span); })) break;
        rows.push_back(static_cast<std::int32_t>(p));
        counts.push_back(p + 1);
    }
    if (run && seed_caches) {
        refuse_unsupported_if(run, seed_caches->size() != n_seq, "whole-decoder batched KV seed sequence count mismatch");
        // The positions double as prefix lengths: a sequence stepping at position 7 has rows 0 to
        // 6 copied from its cache, and the step then writes row 7.
        const ResidentKvSeed seed{{positions.begin(), positions.end()}, *seed_caches};
        // A seed rebuilds even when the installed graph fits, since its planes would hold other
        // contents.
        run.take([&] { return build_whole_decoder_batched_reuse_graph(rt, n_seq, span, rope_base, &seed, token_input); });
    } else if (run && !can_reuse_whole_decoder_graph(rt, n_seq, span, token_input)) {
        // With no seed, a graph that differs just in input kind passes its planes on; a different
        // n_seq or span starts from fresh ones.
        run.take([&] { return build_whole_decoder_batched_reuse_graph(rt, n_seq, span, rope_base, nullptr, token_input); });
    }
    return and_then(std::move(run).status(), [&] { return step_installed(rt, input, ids, rows, counts); });
}

std::expected<void, GgmlCpuGraphError> zero_batched_resident_kv_slot(QwenDecoderRuntime& rt, std::uint64_t slot, std::uint64_t span) {
    if (!rt.reuse_graph) return reuse_refused("whole-decoder batched reuse graph is not initialized");
    WholeDecoderReuseGraph& reuse = *rt.reuse_graph;
    GraphRun run;
    run.refuse_if(!reuse_graph_healthy(reuse), [] { return graph_error::simple(GraphErrorKind::SessionPoisoned); });
    refuse_unsupported_if(run, reuse.fixed_kv_span != span, "whole-decoder batched reuse max-position mismatch");
    refuse_unsupported_if(run, slot >= reuse.n_seq, "whole-decoder batched reuse slot index out of range");
    auto row = quantized_row_bytes(rt.resident_kv_element_type, rt.geometry.head_dim);
    std::uint64_t slot_bytes = 0, offset = 0;
    // One slot is row bytes times span times heads. With 128-byte rows, a span of 256 and 2 heads
    // that is 65536 bytes, so slot 3 starts at byte 196608. An element type without a row size is
    // refused by the first term, before it is dereferenced.
    refuse_unsupported_if(run,
                    !row || __builtin_mul_overflow(*row, span, &slot_bytes) ||
                        __builtin_mul_overflow(slot_bytes, rt.geometry.n_kv_heads, &slot_bytes),
                    "batched resident KV slot zero plane size overflow");
    refuse_unsupported_if(run, __builtin_mul_overflow(slot, slot_bytes, &offset), "batched resident KV slot zero offset overflow");
    if (!run) return std::move(run).result();
    // One zero block serves every layer, since keys and values have the same slot size. It is
    // allocated after all the checks, so a refused size costs nothing.
    const std::vector<std::uint8_t> zeros(slot_bytes, 0);
    for (const nn::ResidentKvLayer& layer : reuse.planes.layers) {
        // Writes just this slot's byte range, leaving the other sequences' rows alone. Layers
        // zeroed before a failing upload stay zeroed, so after an error the slot must be treated
        // as partly cleared.
        run.take([&] { return upload_arena_tensor_bytes(layer.key, zeros.data(), offset, slot_bytes, "qwen_llm_resident_kv_slot_zero_key", true); });
        run.take([&] { return upload_arena_tensor_bytes(layer.value, zeros.data(), offset, slot_bytes, "qwen_llm_resident_kv_slot_zero_value", true); });
    }
    return std::move(run).result();
}

void release_qwen_decoder_working_set(QwenDecoderRuntime& rt) {
    // Dropping a poisoned graph frees its planes too, and the next step has to build anew. A
    // healthy one keeps its planes with their contents, which spares the following job a rebuild
    // of the same shape.
    if (rt.reuse_graph && !reuse_graph_healthy(*rt.reuse_graph)) rt.reuse_graph.reset();
    if (rt.runner.step_pool) free_step_buffer(*rt.runner.step_pool);
}

}  // namespace vestral::models::qwen_decoder
