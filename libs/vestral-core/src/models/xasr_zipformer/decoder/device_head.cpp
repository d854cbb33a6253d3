/*
 * Builds the prediction side of a transducer as ggml graphs and runs them. build_xasr_device_head
 * opens a runner, copies the pack tensors into an arena, then prepares a context graph and the
 * joiner graphs over that arena. The graphs meet in one shared tensor, head.projection:
 * project_xasr_head_context writes it and the joiner runs read it, so a changed context has to be
 * projected before the next selection. For a single frame the order is project, upload, select,
 * then ask for the probability. Errors collect in a FirstFailure, and later steps lean on it to
 * skip their work after a failure.
 */
#include "models/xasr_zipformer/decoder/device_head.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "common/first_failure.h"
#include "execution/request_execution_receipt.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/weight_creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "memory_admission/device_lane.h"
#include "memory_admission/execution_scope_reads.h"
#include "models/xasr_zipformer/decoder/stateless_decoder.h"
#include "models/xasr_zipformer/encoder/layer_graph.h"
#include "nn/linear.h"
#include "packs/gguf_tensor_index.h"
#include "registry/env_switch.h"

namespace vestral::models::xasr_zipformer {

using namespace ggml_runtime;

namespace {

// Sizes the runner and the sessions opened on it alike, so a graph that outgrows 64 nodes needs
// only this value raised.
constexpr std::uint64_t kHeadNodes = 64;
// Sizes the arena's tensor context, so it has to grow together with kHeadPayloads.
constexpr std::uint64_t kHeadArenaTensors = 9;     // the eight pack tensors and the resident projection
constexpr std::uint64_t kOutputDownsampling = 4;  // encoder frames per decode_chunk_len rows

std::string failed_at(const LabelledGraphError& e) { return fmt::format("xasr device head GGML backend failed at {}: {}", e.label, e.error.to_string()); }

// Yields nothing once run holds a failure, which keeps the callers from building graphs over
// tensors that build_arena left null.
std::optional<PersistentGraphSession> open_session(FirstFailure<std::string>& run, GgmlGraphRunner& runner) {
    return run.value([&] { return open_persistent_graph_context(runner, graph_context_bytes(kHeadNodes), kHeadNodes, false); });
}

std::string compute_failed(const GgmlCpuGraphError& e) { return failed_at({"xasr_head_joiner_compute", e}); }

// relu(grouped conv over the whole context) projected: the decoder vector into the resident projection.
void context_graph(nn::GraphBuilder& b, const XasrHeadTensors& w, ggml_tensor* ids, ggml_tensor* projection, std::uint64_t k, std::uint64_t d) {
    // The metadata reader's ceilings keep these products small.
    const std::uint64_t width = d / kXasrDecoderConvGroups, packed = k * width;
    ggml_tensor* rows = b.get_rows(w.embedding, ids, "xasr_head_context_rows");                                        // [D, K]
    // The transpose is a view with swapped strides, and the reshape below takes contiguous data,
    // hence the cont. Afterwards the K values of one channel lie side by side.
    ggml_tensor* channels = b.cont(b.transpose(rows, "xasr_head_context_rows"), "xasr_head_context_rows");              // [K, D]
    // The kernel spans the whole context, so the convolution has a single output position and
    // reduces to one matrix product per group. Supposing K = 2, D = 8 and 4 groups, width is 2 and
    // packed is 4: x becomes [4, 1, 4], the kernel [4, 2, 4], and the product [2, 1, 4].
    ggml_tensor* x = b.reshape_3d(channels, packed, 1, kXasrDecoderConvGroups, "xasr_head_decoder_conv");
    ggml_tensor* kernel = b.reshape_3d(w.conv, packed, width, kXasrDecoderConvGroups, "xasr_head_decoder_conv");
    ggml_tensor* y = b.mul_mat(kernel, x, "xasr_head_decoder_conv", true);                                             // [W, 1, G]
    // Flattening to d values holds only if d is a multiple of the group count, since width comes
    // from an integer division.
    ggml_tensor* vector = b.relu(b.reshape_1d(y, d, "xasr_head_decoder_conv"), "xasr_head_decoder_relu");
    ggml_tensor* p = nn::linear(b, vector, w.decoder_proj, w.decoder_bias, "xasr_head_decoder_proj");
    // This copy into the arena is the graph's whole effect. Nothing is read back, so the copy node
    // itself has to be added to the graph for the steps above to be computed.
    b.expand_first(b.cpy(p, projection, "xasr_head_decoder_projection"), "xasr_head_decoder_projection");
}

// The joiner over `count` frames, kept in `slot`: tanh(encoder projection of each frame + the
// resident projection), then the vocabulary linear.
void build_joiner(FirstFailure<std::string>& run, XasrDeviceHead& head, std::optional<XasrHeadJoiner>& slot, std::uint64_t count, const char* name) {
    auto session = open_session(run, *head.runner);
    if (!session) return;
    nn::GraphBuilder b(session->graph());
    // The frame count is fixed into the input's shape, so the one-frame and the batch joiner are
    // separate graphs.
    ggml_tensor* frames = b.new_input(GGML_TYPE_F32, {head.encoder_width, count}, name, name);
    const XasrHeadTensors& w = head.tensors;
    // ggml broadcasts the one-dimensional projection over the frames, so a whole batch is scored
    // against the same context. Its rows therefore hold only up to the first token that changes
    // the context.
    ggml_tensor* sum = b.add(nn::linear(b, frames, w.encoder_proj, w.encoder_bias, "xasr_head_encoder_proj"), head.projection, "xasr_head_joiner_sum");
    ggml_tensor* logits = nn::linear(b, b.tanh(sum, "xasr_head_joiner_tanh"), w.output, w.output_bias, "xasr_head_output");
    b.set_output(logits, "xasr_head_logits");
    b.check("xasr_head_prepare", [&](RunnerGraph& g) { return allocate_runner_graph(g, std::span(&logits, 1)); });
    run.refuse_if(!b, [&] { return failed_at(b.status().error()); });
    // The slot is filled only after the graph was prepared without error, so an engaged slot means
    // a joiner that can be run.
    if (b) slot.emplace(XasrHeadJoiner{std::move(*session), frames, logits, count});
}

std::expected<XasrSelectionEvidence, std::string> xasr_selection_evidence(std::vector<GraphLifecycleEvidence> witnesses, std::vector<float> logits,
                                                                          std::uint64_t vocab, std::uint64_t rows) {
    FirstFailure<std::string> run;
    // trace_xasr_selection slices the logits at row * vocab after checking nothing but the row, so
    // the sizes are settled here. Three rows over a vocabulary of 5 need 15 logits and 3
    // witnesses.
    run.refuse_if(logits.size() != vocab * rows || witnesses.size() != rows, [&] {
        return fmt::format("xasr selection evidence has {} logits and {} witnesses, expected {} rows of {}", logits.size(), witnesses.size(), rows, vocab);
    });
    return std::move(run).result([&] { return XasrSelectionEvidence{std::move(witnesses), std::move(logits), vocab, rows}; });
}

// One CPU thread when the lane runs on the host, never a scheduler, room for 64 nodes.
GraphRunnerOptions xasr_device_head_graph_options(GraphBackendKind lane) {
    GraphRunnerOptions options = resolved_runner_options(lane, {1, 0});
    options.node_capacity = kHeadNodes;
    options.context_bytes = graph_context_bytes(kHeadNodes);
    // On the host lane use_scheduler keeps the value that resolved_runner_options gave it.
    if (options.backend_kind != GraphBackendKind::Cpu) options.use_scheduler = false;
    return options;
}

// The joiner's rows, read back whole, or row by row with their evidence while the thread's trace wants it.
std::expected<std::vector<float>, std::string> run_joiner(XasrDeviceHead& head, XasrHeadJoiner& joiner) {
    RunnerGraph& g = joiner.session.graph();
    FirstFailure<std::string> run;
    // The trace is looked up at run time, not when the graph is built, so the same joiner serves
    // traced and untraced requests.
    if (!execution::current_request_inputs().trace) {
        auto logits = compute_graph_output(g, joiner.logits, head.vocab * joiner.count);
        run.refuse_if(!logits, [&] { return compute_failed(logits.error()); });
        return std::move(run).result([&] { return std::move(logits->values); });
    }
    auto rows = compute_row_partitioned_output(g, joiner.logits, joiner.count, head.vocab);
    run.refuse_if(!rows, [&] { return compute_failed(rows.error()); });
    // A runner that keeps no evidence leaves the selection untraced.
    if (run && !rows->evidence.empty()) {
        // The evidence gets a copy of the logits because the values themselves are returned below.
        // When this branch is not taken, head.evidence keeps its earlier content, which is why the
        // callers clear it before the run.
        head.evidence = run.value([&] { return xasr_selection_evidence(std::move(rows->evidence), rows->values, head.vocab, joiner.count); });
    }
    return std::move(run).result([&] { return std::move(rows->values); });
}

// Ties a pack name to its arena name and to the XasrHeadTensors member that receives the tensor,
// so build_arena can load, create and upload in plain loops over one table.
struct HeadPayload {
    const char* pack_name;
    const char* arena_name;
    bool matrix;
    ggml_tensor* XasrHeadTensors::*slot;
};

// A row's index also links its loaded layout to its destination, so build_arena has to walk the
// table in the same order in each loop.
constexpr HeadPayload kHeadPayloads[] = {
    {"decoder.embedding.weight", "xasr_head_decoder_embedding", false, &XasrHeadTensors::embedding},
    {"decoder.conv.weight", "xasr_head_decoder_conv", false, &XasrHeadTensors::conv},
    {"joiner.encoder_proj.weight", "xasr_head_encoder_proj_weight", true, &XasrHeadTensors::encoder_proj},
    {"joiner.encoder_proj.bias", "xasr_head_encoder_proj_bias", false, &XasrHeadTensors::encoder_bias},
    {"joiner.decoder_proj.weight", "xasr_head_decoder_proj_weight", true, &XasrHeadTensors::decoder_proj},
    {"joiner.decoder_proj.bias", "xasr_head_decoder_proj_bias", false, &XasrHeadTensors::decoder_bias},
    {"joiner.output_linear.weight", "xasr_head_output_weight", true, &XasrHeadTensors::output},
    {"joiner.output_linear.bias", "xasr_head_output_bias", false, &XasrHeadTensors::output_bias},
};

// The three matrices in their stored type, checked against the device; the rest as the pack stores them.
std::optional<ggml_tensor*> arena_tensor(FirstFailure<std::string>& run, StaticTensorArena& arena, const GgufTensorLayout& layout, const HeadPayload& payload) {
    if (payload.matrix) return run.value([&] { return xasr_new_weight_tensor_checked(arena, layout, payload.arena_name); });
    auto made = run.value([&] { return new_tensor_from_weight_payload(arena, layout); });
    // The call above takes no name, so the tensor is named afterwards; the matrix path passes the
    // name as an argument.
    if (made) ggml_set_name(*made, payload.arena_name);
    return made;
}

// The eight pack tensors and the zeroed resident projection in one arena on the head's runner.
void build_arena(FirstFailure<std::string>& run, XasrDeviceHead& head, const GgufTensorReader& reader, const XasrZipformerMetadata& m) {
    const XasrContractMap contract = xasr_runtime_contract_map(m);
    std::vector<GgufTensorLayout> layouts;
    for (const HeadPayload& p : kHeadPayloads) {
        // A failed load adds no layout and would shift the later indices against kHeadPayloads.
        // The same failure stops the arena below from being created, so the pairing by index is
        // used only when all the loads succeeded.
        if (auto layout = run.value([&] { return load_xasr_head_tensor(reader, contract, p.pack_name); })) layouts.push_back(std::move(*layout));
    }
    auto arena = run.value([&] { return create_static_tensor_arena_context(*head.runner, graph_context_bytes(kHeadArenaTensors)); });
    if (!arena) return;
    // The arena moves into the head before any tensor is created in it, so the pointers stored
    // below refer to an arena the head owns.
    StaticTensorArena& a = head.arena.emplace(std::move(*arena));
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        // A tensor that could not be created is left null here. Run then holds the failure, and
        // the uploads below are skipped.
        head.tensors.*kHeadPayloads[i].slot = arena_tensor(run, a, layouts[i], kHeadPayloads[i]).value_or(nullptr);
    }
    head.projection = run.value([&] { return arena_new_tensor_1d_f32(a, m.joiner_dim, "xasr_head_decoder_projection"); }).value_or(nullptr);
    // A second pass, so that all the tensors, the projection included, exist before the first
    // upload.
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(layouts[i].bytes.data()), layouts[i].bytes.size());
        run.then([&] { return upload_static_arena_tensor(a, head.tensors.*kHeadPayloads[i].slot, bytes, kHeadPayloads[i].arena_name); });
    }
    // The zeros give the joiner defined values to read until the context graph first writes here.
    // They stand for no context, so a selection still needs a projection before it.
    run.then([&] { return upload_static_f32(a, head.projection, std::vector<float>(m.joiner_dim, 0.0f), "xasr_head_decoder_projection"); });
}

}  // namespace

void trace_xasr_selection(const XasrSelectionEvidence* evidence, std::uint64_t row, std::uint32_t token) {
    const std::optional<execution::ReceiptScopeHandles> handles = execution::current_request_inputs().trace;
    // A null pointer or a row past the end records nothing, so the search can pass on whatever
    // evidence it has without testing it first.
    if (!handles || !evidence || row >= evidence->rows) return;
    // A transducer numbers its steps as they complete: one per selection, blanks included.
    const std::uint64_t step = execution::set_pending_evidence_next(*handles->receipt, evidence->witnesses[row]);
    // Row 2 over a vocabulary of 5 covers logits 10 to 14.
    execution::record_step_logits(*handles->receipt, step, std::span(evidence->logits).subspan(row * evidence->vocab, evidence->vocab), true);
    execution::record_gpu_correctness_trace(*handles, step, token, 0);
    execution::close_trace_step(*handles, step);
}

bool xasr_speculative_blank_batch_enabled(GraphBackendKind lane) {
    const execution::RequestInputs inputs = execution::current_request_inputs();
    if (lane != GraphBackendKind::Gpu || inputs.lane_placement != static_cast<std::uint8_t>(execution::LanePlacement::FullDevice)) return false;
    if (execution::coarse_device_lane(&inputs.graph_backend) == execution::kNoProvider) return false;
    // Only Off disables speculation; any other value the switch reads as leaves it on.
    return registry::read_env_switch(registry::kXasrSpeculativeBlankBatch) != registry::SwitchValue::Off;
}

std::expected<GgufTensorLayout, std::string> load_xasr_head_tensor(const GgufTensorReader& reader, const XasrContractMap& contract, std::string_view long_name) {
    const std::string compact = compact_xasr_tensor_name(long_name);
    const auto expected = contract.find(compact);
    FirstFailure<std::string> run;
    run.refuse_if(expected == contract.end(), [&] { return fmt::format("tensor '{}' is not part of the xasr-zipformer runtime contract", long_name); });
    auto slice = run.value([&] { return require_gguf_tensor(reader, compact); });
    // The slice can be dereferenced because run skips this step once the lookup above has failed.
    auto layout = run.value([&] { return describe_gguf_tensor_payload(reader, *slice); });
    // The contract entry is read only when a layout was obtained, which a name missing from the
    // contract rules out.
    run.refuse_if(layout && !xasr_expectation_holds(expected->second, layout->dims), [&] {
        return fmt::format("xasr device head tensor '{}' has dims {}: {}", compact, ggml_runtime::format_dims(layout->dims), describe_xasr_tensor_expectation(expected->second));
    });
    return std::move(run).result([&] { return std::move(*layout); });
}

std::expected<XasrDeviceHead, std::string> build_xasr_device_head(const GgufTensorReader& reader, const XasrZipformerMetadata& m, GraphBackendKind lane,
                                                                  bool speculative) {
    const std::uint64_t d = m.joiner_dim, k = m.decoder_context_size;
    // encoder_width is the largest encoder dimension, and the frames handed in later must have
    // exactly this width.
    XasrDeviceHead head{.context_size = k, .joiner_dim = d, .encoder_width = m.max_encoder_dim(), .vocab = m.vocab_size, .blank_id = m.blank_id};
    auto runner = init_graph_runner_backend(xasr_device_head_graph_options(lane));
    if (!runner) return std::unexpected(failed_at({"xasr_head_runner_init", runner.error()}));
    // The runner has to be in place before anything else, because the arena and the graph sessions
    // are created on it.
    head.runner.emplace(std::move(*runner));
    FirstFailure<std::string> run;
    build_arena(run, head, reader, m);
    if (auto session = open_session(run, *head.runner)) {
        nn::GraphBuilder b(head.context_graph.emplace(std::move(*session)).graph());
        head.context = b.new_input(GGML_TYPE_I32, {k}, "xasr_head_context", "xasr_head_context");
        context_graph(b, head.tensors, head.context, head.projection, k, d);
        // The graph has no output tensor to allocate for, unlike the joiners, so it is prepared
        // for its side effect on the projection.
        b.check("xasr_head_context_prepare", [](RunnerGraph& g) { return prepare_side_effect_graph(g); });
        run.refuse_if(!b, [&] { return failed_at(b.status().error()); });
    }
    // Needed with speculation too: it scores the frame that ends a run of blanks and the frames
    // too few for a batch.
    build_joiner(run, head, head.frame, 1, "xasr_head_encoder_frame");
    if (speculative) {
        const std::uint64_t chunk = m.decode_chunk_len;
        // A chunk length of 32 gives a batch of 8 frames, while 30 leaves a remainder of 2 and
        // fails the build.
        run.refuse_if(chunk % kOutputDownsampling != 0, [&] {
            return fmt::format("xasr decode chunk length {} is not divisible by output downsampling factor {}", chunk, kOutputDownsampling);
        });
        build_joiner(run, head, head.speculative, chunk / kOutputDownsampling, "xasr_head_speculative_encoder_frames");
    }
    return std::move(run).result([&] { return std::move(head); });
}

std::expected<void, std::string> project_xasr_head_context(XasrDeviceHead& head, std::span<const std::uint32_t> context) {
    FirstFailure<std::string> run;
    run.refuse_if(context.size() != head.context_size,
                  [&] { return fmt::format("xasr device head context has {} tokens, expected {}", context.size(), head.context_size); });
    std::vector<std::int32_t> ids;
    for (std::uint32_t id : context) {
        // Ids index rows of the embedding, so an id equal to vocab is already out of range. The
        // loop runs on after a refusal, but the upload below is then skipped.
        run.refuse_if(id >= head.vocab, [&] { return fmt::format("xasr device head token {} exceeds vocab {}", id, head.vocab); });
        ids.push_back(static_cast<std::int32_t>(id));
    }
    RunnerGraph& g = head.context_graph->graph();
    run.then([&] { return upload_i32_input(g, head.context, ids, "xasr_head_context"); });
    // On success the resident projection belongs to this context until the next call replaces it;
    // the caller has to track whether its context has moved on since.
    if (run) {
        auto computed = compute_side_effect_graph(g);
        run.refuse_if(!computed, [&] { return failed_at({"xasr_head_context_compute", computed.error()}); });
    }
    return std::move(run).result();
}

std::expected<void, std::string> upload_xasr_head_frame(XasrDeviceHead& head, std::span<const float> frame) {
    FirstFailure<std::string> run;
    run.refuse_if(frame.size() != head.encoder_width,
                  [&] { return fmt::format("xasr device head encoder frame has {} values, expected {}", frame.size(), head.encoder_width); });
    // The search relies on this input staying in place: it uploads a frame once and may select
    // from it several times while the context changes.
    run.then([&] { return upload_f32_input(head.frame->session.graph(), head.frame->frames, frame, "xasr_head_encoder_frame"); });
    return std::move(run).result();
}

std::expected<std::uint32_t, std::string> select_xasr_head_token(XasrDeviceHead& head) {
    // Clearing first means that a failed selection leaves no earlier token whose probability could
    // still be asked for.
    head.selected.reset();
    head.evidence.reset();
    FirstFailure<std::string> run;
    const auto logits = run.value([&] { return run_joiner(head, *head.frame); });
    const std::optional<std::uint32_t> token = logits ? xasr_argmax_finite(*logits) : std::nullopt;
    // The 0 is a placeholder for a missing token. It does not leave the function, because the
    // refusal below fails the run.
    const std::uint32_t id = token.value_or(0);
    // The token is also empty when the joiner itself failed; run then keeps that earlier error
    // instead of this message.
    run.refuse_if(!token, [] { return std::string("xasr device head produced no finite logits"); });
    // The logits are dereferenced only while run is good. The 0.0 used otherwise is finite, so the
    // check below adds no second failure.
    const float probability = run ? xasr_token_probability(*logits, id) : 0.0f;
    run.refuse_if(!std::isfinite(probability), [] { return std::string("xasr device head selected a non-finite probability"); });
    if (run) {
        head.selected = id;
        head.probability = probability;
    }
    return std::move(run).result([&] { return id; });
}

std::expected<float, std::string> xasr_head_probability(const XasrDeviceHead& head, std::uint32_t token) {
    // An empty selection compares unequal to any token, so a call after a failed selection ends
    // here as well.
    if (head.selected != token) return std::unexpected(fmt::format("xasr device head probability requested for token {} before selection", token));
    return head.probability;
}

std::expected<std::optional<std::uint64_t>, std::string> speculate_xasr_blank_prefix(XasrDeviceHead& head, std::optional<std::span<const std::uint32_t>> context,
                                                                                    std::span<const float> frames, std::uint64_t remaining,
                                                                                    std::uint64_t width) {
    head.evidence.reset();
    // An empty result means that nothing ran and that a given context was not projected either, so
    // the caller still has to do so. With a batch of 8, 5 remaining frames end here. A result of 0
    // is different: the batch ran and its first frame is not blank.
    if (!head.speculative || remaining < head.speculative->count || width != head.encoder_width) return std::nullopt;
    FirstFailure<std::string> run;
    if (context) run.then([&] { return project_xasr_head_context(head, *context); });
    XasrHeadJoiner& batch = *head.speculative;
    const std::uint64_t values = width * batch.count;
    // Taking the first values of a span requires that many to be there, so this check has to come
    // before the upload.
    run.refuse_if(frames.size() < values, [] { return std::string("xasr speculative frame shape overflowed"); });
    run.then([&] { return upload_f32_input(batch.session.graph(), batch.frames, frames.first(values), "xasr_head_speculative_encoder_frames"); });
    const auto logits = run.value([&] { return run_joiner(head, batch); });
    std::uint64_t blanks = 0;
    // Counts rows up to the first token that is not blank. The tokens blank, blank, 7, blank give
    // 2: emitting 7 changes the context, so the last row was scored against an outdated one and is
    // ignored.
    for (; logits && blanks < batch.count; ++blanks) {
        const auto token = xasr_argmax_finite(std::span(*logits).subspan(blanks * head.vocab, head.vocab));
        // A row without finite logits fails the whole call, but only if the loop gets to it; rows
        // behind a non-blank token are not examined.
        run.refuse_if(!token, [&] { return fmt::format("xasr speculative device head produced no finite logits for frame {}", blanks); });
        if (!token || *token != head.blank_id) break;
    }
    return std::move(run).result([&] { return std::optional<std::uint64_t>(blanks); });
}

}  // namespace vestral::models::xasr_zipformer
