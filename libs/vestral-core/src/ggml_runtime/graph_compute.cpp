/*
 * Assembles ggml graphs from a runner graph's side-effect roots and requested outputs, computes
 * them, and reads results back together with evidence of the compute they came from. Public entry
 * points check operands and guards, take the prepared graph or build a one-shot one, and pass it
 * to `compute_runner_graph`, the one function here that starts a backend compute. Marks must come
 * before allocation, since `entry_checks` refuses a graph whose allocation has started. A failed
 * compute status, readback or lifecycle check sets `poisoned`, which nothing here clears and which
 * `graph_guards` turns into a refusal of further work.
 */
#include "ggml_runtime/graph_compute.h"

#include <ggml-backend.h>
#include <ggml-ext.h>

#include <algorithm>
#include <limits>

#include "ggml_runtime/capture_observation.h"
#include "ggml_runtime/compute_binding.h"
#include "ggml_runtime/execution_telemetry.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/thread_graph_state.h"

namespace vestral::ggml_runtime {

namespace {

using Result = std::expected<void, GgmlCpuGraphError>;

// Returns the bare error, not a `Result`, so that callers with different value types can wrap it
// themselves.
GgmlCpuGraphError poison_with_evidence_failure(RunnerGraph& graph, const char* message) {
    graph.poisoned = true;
    if (graph.lifecycle) graph.lifecycle->record_failure_once(GraphFailureCause::Evidence);
    return graph_error::lifecycle_evidence_failed(message);
}

// Poisons like the evidence failure above but records a different cause, and carries the
// observation's own text into the error.
Result lifecycle_failure(RunnerGraph& graph, const GraphLifecycleError& error) {
    graph.poisoned = true;
    if (graph.lifecycle) graph.lifecycle->record_failure_once(GraphFailureCause::LifecycleObservation);
    return std::unexpected(graph_error::lifecycle_evidence_failed(error.to_string()));
}

// The scheduler's private memory is the plain build's own; the status decides alone.
Result reconcile_first_compute(RunnerGraph& graph, int32_t status) {
    // Leases are settled with the status whether the compute succeeded or not, and before the
    // status is turned into a result, since the early return for a failed status would otherwise
    // skip them. A lease failure is reported in place of the status.
    if (auto reconciled = reconcile_deferred_private_leases(graph, status); !reconciled) return reconciled;
    return finish_compute_status(graph, status);
}

// An error decided around the backend call stands for a failed compute: pending private leases
// are settled as after any failure and the runner must be rebuilt.
Result reconcile_failed_compute(RunnerGraph& graph, GgmlCpuGraphError error) {
    (void)reconcile_deferred_private_leases(graph, GGML_STATUS_FAILED);  // a lease failure yields to the error
    // Set here because this road does not go through `finish_compute_status`, which poisons the
    // graph for an ordinary bad status.
    graph.poisoned = true;
    if (graph.lifecycle) graph.lifecycle->record_failure_once(GraphFailureCause::FailedStatus);
    return std::unexpected(std::move(error));
}

// A pair counts only if both halves are known: a cooperative or device mechanism, observed per
// node or per kernel. Reporting none for both is accepted only with a failed status; a successful
// compute has to say how it watched for cancellation. A mixed pair, such as cooperative with no
// granularity, is refused either way.
bool capability_accepted(const ggml_graph_cancellation_capability& cap, int32_t status) {
    bool mech = cap.mechanism == GGML_CANCEL_MECHANISM_COOPERATIVE || cap.mechanism == GGML_CANCEL_MECHANISM_DEVICE;
    bool gran = cap.observation_granularity == GGML_CANCEL_GRANULARITY_NODE ||
                cap.observation_granularity == GGML_CANCEL_GRANULARITY_KERNEL;
    // A backend that failed before it could poll reports no cancellation at all.
    bool none = cap.mechanism == GGML_CANCEL_MECHANISM_NONE && cap.observation_granularity == GGML_CANCEL_GRANULARITY_NONE;
    return (mech && gran) || (none && status != GGML_STATUS_SUCCESS);
}

// Runs one compute in a fixed order: cancellation, binding and poison checks, private memory
// admission, telemetry, lifecycle observation, the backend call, lease settlement, then a second
// observation. Results may be read only after it succeeds.
Result compute_runner_graph(RunnerGraph& graph, ggml_cgraph* cgraph) {
    JobCancelToken token = job_cancel_thread_local();
    // A cancel seen before the backend is called takes the same path as an abort reported by the
    // backend, so leases are settled here too.
    if (cancel_requested(token)) return reconcile_first_compute(graph, GGML_STATUS_ABORTED);
    if (auto binding = check_runner_binding(graph); !binding) return binding;
    if (auto g = graph_guards(graph); !g) return g;
    // Only a direct compute on a non-CPU backend needs this, and only while `private_admitted` is
    // unset.
    if (!graph.scheduler && graph.backend_kind != GraphBackendKind::Cpu && !graph.private_admitted) {
        if (auto admitted = admit_direct_graph_private(graph, cgraph); !admitted) return admitted;
    }
    if (execution_telemetry_active()) {
        // The placement summary is built from the first graph computed with telemetry on and
        // reused afterwards; walking the nodes for each compute would be wasted work.
        if (!graph.placement_summary) graph.placement_summary = build_placement_summary(graph, cgraph);
        record_compute_telemetry(graph.scheduler != nullptr, graph.graph_sequence, *graph.placement_summary);
    }

    if (auto& b = graph.lifecycle) {
        // An empty `roots_covered` means not yet checked. The answer is kept because this searches
        // the node list once per root; marking another root clears it. With no roots the answer is
        // true.
        if (!b->roots_covered) {
            b->roots_covered = std::all_of(b->roots.begin(), b->roots.end(), [&](ggml_tensor* root) {
                auto** nodes = ggml_graph_nodes(cgraph);
                return std::find(nodes, nodes + ggml_graph_n_nodes(cgraph), root) != nodes + ggml_graph_n_nodes(cgraph);
            });
        }
        // The false flag marks the observation before the compute; the matching one with true
        // follows a successful compute.
        if (auto observed = observe_graph_lifecycle(graph, cgraph, false); !observed) {
            return lifecycle_failure(graph, observed.error());
        }
        // The first compute gets 0, the second 1, and so on. At the largest value the count stays
        // put, because wrapping to 0 would make a late compute look like the first.
        uint64_t seq = b->compute_sequence ? (*b->compute_sequence == std::numeric_limits<uint64_t>::max()
                                                  ? *b->compute_sequence
                                                  : *b->compute_sequence + 1)
                                           : 0;
        // Both values must be stored before any readback: `record_compute_evidence` builds its
        // reference from them and gives none if either is empty.
        b->compute_sequence = seq;
        b->output_generation = next_lifecycle_value();
        // The first five computes, 0 to 4, go into the ledger in any case. Later ones do so only
        // while the lifecycle is not terminal and capture is not unsupported, which keeps a long
        // run from growing the ledger for nothing.
        if (seq <= 4 || (!b->terminal && b->support != CaptureSupport::Unsupported)) {
            b->record(LedgerTag::ReadbackOrFailure, 0, seq);
        }
    }

    int32_t status;
    ggml_backend_t backend = graph.backend->get();
    // The backend gets the address of the token's flag, so `token` has to stay in scope until the
    // call returns. Without a token the plain compute calls are used and no capability is checked.
    if (token) {
        ggml_graph_cancellation_capability cap{0, 0};
        status = graph.scheduler ? ggml_backend_sched_graph_compute_with_abort(graph.scheduler->sched, cgraph,
                                                                               graph_abort_requested, &token->flag, &cap)
                                 : ggml_backend_graph_compute_with_abort(backend, cgraph, graph_abort_requested,
                                                                         &token->flag, &cap);
        // Judged before the status, so even a compute that reports success is treated as failed
        // when its cancellation report is not acceptable.
        if (!capability_accepted(cap, status)) {
            return reconcile_failed_compute(graph, graph_error::invalid_cancellation_capability(cap.mechanism, cap.observation_granularity));
        }
    } else {
        status = graph.scheduler ? ggml_backend_sched_graph_compute(graph.scheduler->sched, cgraph)
                                 : ggml_backend_graph_compute(backend, cgraph);
    }
    if (auto done = reconcile_first_compute(graph, status); !done) return done;
    if (graph.lifecycle) {
        if (auto observed = observe_graph_lifecycle(graph, cgraph, true); !observed) {
            return lifecycle_failure(graph, observed.error());
        }
    }
    // Taken at most once per graph, after a successful compute. The flag is set only when a
    // receipt is taken, so a graph first computed outside a memory scope can still give one later.
    if (!graph.after_compute_receipt_taken && lane_memory_scope_active()) {
        record_after_compute_memory_receipt(backend);
        graph.after_compute_receipt_taken = true;
    }
    return {};
}

std::expected<ggml_cgraph*, GgmlCpuGraphError> assemble_graph(RunnerGraph& graph, std::span<ggml_tensor* const> outputs) {
    // The node capacity is fixed here, and the false argument leaves out storage for gradients.
    ggml_cgraph* cgraph = ggml_new_graph_custom(graph.context, static_cast<size_t>(graph.node_capacity), false);
    if (cgraph == nullptr) return std::unexpected(graph_error::construction_failed("ggml_new_graph_custom"));
    if (graph.capture_allowed) ggml_graph_set_capture_allowed(cgraph, true);
    // Expansion adds a tensor's inputs before the tensor and skips nodes already present. Putting
    // the roots first therefore places their nodes, such as a write into a cache, ahead of nodes
    // that only the outputs need.
    for (ggml_tensor* root : graph.side_effect_roots) ggml_build_forward_expand(cgraph, root);
    for (ggml_tensor* out : outputs) ggml_build_forward_expand(cgraph, out);
    // Tested once after all expansions, so a graph too large for its capacity is refused before it
    // is allocated or computed.
    if (ggml_graph_overflowed(cgraph)) return std::unexpected(graph_error::construction_failed("ggml_new_graph_custom"));
    return cgraph;
}

// The prepared graph, or a one-shot graph of the roots and these outputs, allocated.
std::expected<ggml_cgraph*, GgmlCpuGraphError> prepare_one_shot(RunnerGraph& graph,
                                                                 std::span<ggml_tensor* const> outputs) {
    // A prepared graph is returned as it stands and `outputs` is not added to it. The requested
    // tensors must therefore be among those it was prepared to compute.
    if (graph.prepared != nullptr) {
        if (auto a = allocate_step_buffer_tensors(graph); !a) return std::unexpected(a.error());
        return graph.prepared;
    }
    if (auto a = allocate_step_buffer_tensors(graph); !a) return std::unexpected(a.error());
    auto cgraph = assemble_graph(graph, outputs);
    if (!cgraph) return cgraph;
    // Without a scheduler the step buffers allocated above are all that this road provides.
    if (graph.scheduler) {
        // Asked again here so that a cancelled job does not pay for the scheduler's allocation. An
        // aborted status cannot map to success, so `error()` is always present.
        if (cancel_requested(job_cancel_thread_local())) {
            auto aborted = reconcile_first_compute(graph, GGML_STATUS_ABORTED);
            return std::unexpected(aborted.error());
        }
        if (auto a = allocate_graph_with_scheduler(graph, *cgraph); !a) return std::unexpected(a.error());
    }
    return cgraph;
}

std::expected<std::optional<GraphLifecycleEvidence>, GgmlCpuGraphError> record_compute_evidence(RunnerGraph& graph,
                                                                                                int32_t status,
                                                                                                uint64_t bytes) {
    // `status` is that of the readback, not of the compute; a failed read poisons the graph just
    // as a failed compute does.
    if (auto done = finish_compute_status(graph, status); !done) return std::unexpected(done.error());
    auto& b = graph.lifecycle;
    // No reference is not an error at this point. `fold_evidence` decides whether it was required.
    if (!b || !b->compute_sequence || !b->output_generation) return std::nullopt;
    // Below 5 is the same set as `seq <= 4` in `compute_runner_graph`; change both together, or
    // the ledger will hold computes without their outputs.
    if (*b->compute_sequence < 5 || (!b->terminal && b->support != CaptureSupport::Unsupported)) {
        b->record(LedgerTag::OutputEvidence, *b->compute_sequence, *b->output_generation, bytes);
    }
    return GraphLifecycleEvidence{b->graph_instance, b->graph_generation, *b->compute_sequence, *b->output_generation,
                                  0, 0};
}

// Folds one output's evidence into the compute's held reference.
Result fold_evidence(RunnerGraph& graph, const std::optional<GraphLifecycleEvidence>& ref,
                     std::optional<GraphLifecycleEvidence>& held, const char* missing_text) {
    // A graph without a lifecycle may lack evidence; one with a lifecycle must give it for each
    // readback.
    if (graph.lifecycle && !ref) return std::unexpected(poison_with_evidence_failure(graph, missing_text));
    // All reads after one compute must carry equal references. A difference means that the values
    // may not belong to the same compute, so the graph is poisoned rather than the mix returned.
    if (held && ref && !(*held == *ref)) {
        return std::unexpected(poison_with_evidence_failure(graph, "one graph compute produced inconsistent output evidence refs"));
    }
    if (!held && ref) held = ref;
    return {};
}

// The count must cover the tensor exactly: 1000 elements require 4000 bytes, so partial reads are
// refused. The multiplication is checked because a count of 2^62 would wrap to 0 bytes. A view
// with gaps between its rows spans more bytes than its elements fill and fails the comparison too.
Result check_f32_output(ggml_tensor* tensor, uint64_t count) {
    if (tensor->type != GGML_TYPE_F32) return std::unexpected(graph_error::unsupported("operation requires a specific tensor element type"));
    uint64_t bytes;
    if (__builtin_mul_overflow(count, uint64_t{4}, &bytes)) return std::unexpected(graph_error::unsupported("tensor byte width overflow"));
    if (ggml_nbytes(tensor) != bytes) return std::unexpected(graph_error::output_byte_width_mismatch(bytes, ggml_nbytes(tensor)));
    return {};
}

// Checks the requested f32 outputs, then builds (or reuses) the graph and computes it once.
template <class Request>
Result compute_for_f32_outputs(RunnerGraph& graph, std::span<const Request> requests) {
    // Nulls are ruled out for the whole list before the second loop dereferences a tensor, and
    // both loops finish before anything is built or computed.
    for (const auto& r : requests) {
        if (auto c = require_operands({r.tensor}); !c) return c;
    }
    if (auto g = graph_guards(graph); !g) return g;
    // Comes after the guards, so a poisoned graph reports its poisoning even for an empty request.
    if (requests.empty()) return std::unexpected(graph_error::unsupported("at least one output tensor is required"));
    std::vector<ggml_tensor*> tensors;
    for (const auto& r : requests) {
        if (auto c = check_f32_output(r.tensor, r.element_count); !c) return c;
        tensors.push_back(r.tensor);
    }
    auto cgraph = prepare_one_shot(graph, tensors);
    if (!cgraph) return std::unexpected(cgraph.error());
    return compute_runner_graph(graph, *cgraph);
}

constexpr const char* kMissingEvidence = "successful output readback did not produce a compute evidence ref";

// An output in the CPU backend's memory is copied once into the new vector; any other buffer reads
// through its own interface into a zeroed one. A decode step reads its whole vocabulary's logits
// this way every token.
int32_t read_f32_output(const ggml_tensor* tensor, uint64_t count, std::vector<float>& values) {
    // Views take the general road below, as does a tensor without a buffer or data. The byte check
    // made before the compute guarantees that `first + count` stays inside the tensor.
    if (tensor->view_src == nullptr && tensor->buffer != nullptr && tensor->data != nullptr &&
        ggml_backend_buffer_get_type(tensor->buffer) == ggml_backend_cpu_buffer_type()) {
        const auto* first = static_cast<const float*>(tensor->data);
        values.assign(first, first + count);
        return GGML_STATUS_SUCCESS;
    }
    // The vector needs its full size before the read, because the backend writes through the raw
    // pointer. On a failed read the caller discards the values along with the error.
    values.assign(count, 0.0f);
    return ggml_backend_tensor_get(tensor, values.data(), 0, count * 4);
}

}  // namespace

// Scheduler poisoning is reported ahead of the graph's own, so when both are set the caller sees
// the wider fault.
Result graph_guards(const RunnerGraph& graph) {
    if (graph.scheduler_poisoned()) return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerPoisoned));
    if (graph.poisoned) return std::unexpected(graph_error::simple(GraphErrorKind::SessionPoisoned));
    return {};
}

// An empty list passes, which lets `entry_checks` be called for the graph state alone.
Result require_operands(std::initializer_list<const ggml_tensor*> operands) {
    for (const ggml_tensor* t : operands) {
        if (t == nullptr) return std::unexpected(graph_error::unsupported("tensor operand must not be null"));
    }
    return {};
}

// Null operands are reported first, then poisoning, then a frozen graph. `label` only names the
// refused operation in the frozen-graph error.
Result entry_checks(const RunnerGraph& graph, const char* label, std::initializer_list<const ggml_tensor*> operands) {
    if (auto c = require_operands(operands); !c) return c;
    if (auto g = graph_guards(graph); !g) return g;
    // Memory is planned when allocation starts, so an operation or flag added later would have no
    // part in that plan.
    if (graph.allocation_started) return std::unexpected(graph_error::graph_frozen(label));
    return {};
}

Result mark_side_effect_root(RunnerGraph& graph, ggml_tensor* tensor) {
    if (auto g = entry_checks(graph, "ggml_build_forward_expand(side_effect)", {tensor}); !g) return g;
    graph.side_effect_roots.push_back(tensor);
    if (graph.lifecycle) {
        graph.lifecycle->roots.push_back(tensor);
        // The new root may not be in the graph checked before, so the kept answer is dropped and
        // the next compute searches again.
        graph.lifecycle->roots_covered.reset();
    }
    return {};
}

// Because the root is not added to the lifecycle's list, it does not count when `roots_covered` is
// worked out.
Result mark_side_effect_root_plain(RunnerGraph& graph, ggml_tensor* tensor) {
    if (auto g = entry_checks(graph, "ggml_build_forward_expand(side_effect)", {tensor}); !g) return g;
    graph.side_effect_roots.push_back(tensor);
    return {};
}

Result checked_set_output(RunnerGraph& graph, ggml_tensor* tensor) {
    if (auto g = entry_checks(graph, "ggml_set_output", {tensor}); !g) return g;
    // The flag keeps the allocator from reusing the tensor's memory for later nodes, which would
    // overwrite the result before it is read.
    ggml_set_output(tensor);
    graph.outputs.insert(tensor);
    return {};
}

// Takes a matrix with the candidates along the first dimension and one row per result: lengths 5,
// 3, 1, 1 mean three rows of five values. Negative lengths are tested apart from zero because ggml
// stores lengths as signed numbers.
std::expected<TensorHandle, GgmlCpuGraphError> checked_argmax_first(RunnerGraph& graph, ggml_tensor* tensor) {
    if (auto c = require_operands({tensor}); !c) return std::unexpected(c.error());
    for (int i = 0; i < 4; ++i) {
        if (tensor->ne[i] < 0) return std::unexpected(graph_error::unsupported("tensor shape dimensions exceed usize boundary"));
        if (tensor->ne[i] == 0) return std::unexpected(graph_error::unsupported("tensor shape dimensions must be positive"));
    }
    if (tensor->ne[2] != 1 || tensor->ne[3] != 1) {
        return std::unexpected(graph_error::unsupported("ggml_argmax_first input must be a rank-2 row matrix"));
    }
    if (auto g = entry_checks(graph, "ggml_argmax_first"); !g) return std::unexpected(g.error());
    if (tensor->type != GGML_TYPE_F32) return std::unexpected(graph_error::unsupported("operation requires a specific tensor element type"));
    if (!ggml_is_contiguous(tensor)) return std::unexpected(graph_error::unsupported("operation requires contiguous input tensor"));
    ggml_tensor* out = ggml_argmax_first(graph.context, tensor);
    if (out == nullptr) return std::unexpected(graph_error::tensor_allocation_failed("ggml_argmax_first"));
    return TensorHandle{out, graph.context};
}

// Computes once for all requests, then reads them in order, so `values[i]` belongs to
// `requests[i]`. If one read fails, the outputs already read are dropped with it.
std::expected<ComputeOutputs, GgmlCpuGraphError> compute_graph_outputs_f32(RunnerGraph& graph,
                                                                           std::span<const OutputRequest> requests) {
    if (auto c = compute_for_f32_outputs(graph, requests); !c) return std::unexpected(c.error());
    ComputeOutputs result;
    std::optional<GraphLifecycleEvidence> held;
    for (const auto& r : requests) {
        std::vector<float> values;
        int32_t status = read_f32_output(r.tensor, r.element_count, values);
        auto ref = record_compute_evidence(graph, status, r.element_count * 4);
        if (!ref) return std::unexpected(ref.error());
        if (auto f = fold_evidence(graph, *ref, held, kMissingEvidence); !f) return std::unexpected(f.error());
        result.values.push_back(std::move(values));
    }
    result.evidence_present = held.has_value();
    if (held) result.evidence = *held;
    return result;
}

std::expected<ComputeOutput, GgmlCpuGraphError> compute_graph_output(RunnerGraph& graph, ggml_tensor* tensor,
                                                                     uint64_t element_count) {
    OutputRequest request{tensor, element_count};
    auto outputs = compute_graph_outputs_f32(graph, std::span<const OutputRequest>(&request, 1));
    if (!outputs) return std::unexpected(outputs.error());
    // `front()` is valid because one request always yields one vector on success.
    return ComputeOutput{outputs->evidence_present, outputs->evidence, std::move(outputs->values.front())};
}

// Follows the f32 road for a single tensor, but checks type and size itself because the shared
// helper accepts f32 only.
std::expected<ComputeI32Output, GgmlCpuGraphError> compute_i32_output(RunnerGraph& graph, ggml_tensor* tensor,
                                                                      uint64_t element_count) {
    if (auto c = require_operands({tensor}); !c) return std::unexpected(c.error());
    if (auto g = graph_guards(graph); !g) return std::unexpected(g.error());
    if (tensor->type != GGML_TYPE_I32) return std::unexpected(graph_error::unsupported("compute_output_i32 output must be i32"));
    uint64_t bytes;
    if (__builtin_mul_overflow(element_count, uint64_t{4}, &bytes)) return std::unexpected(graph_error::unsupported("tensor byte width overflow"));
    if (ggml_nbytes(tensor) != bytes) return std::unexpected(graph_error::output_byte_width_mismatch(bytes, ggml_nbytes(tensor)));
    ggml_tensor* outputs[1] = {tensor};
    auto cgraph = prepare_one_shot(graph, outputs);
    if (!cgraph) return std::unexpected(cgraph.error());
    if (auto c = compute_runner_graph(graph, *cgraph); !c) return std::unexpected(c.error());
    // Sized in elements while the read takes bytes; the check above has made sure that the two
    // agree.
    std::vector<int32_t> values(element_count, 0);
    int32_t status = ggml_backend_tensor_get(tensor, values.data(), 0, bytes);
    auto ref = record_compute_evidence(graph, status, bytes);
    if (!ref) return std::unexpected(ref.error());
    std::optional<GraphLifecycleEvidence> held;
    if (auto f = fold_evidence(graph, *ref, held, "successful i32 output readback did not produce a compute evidence ref"); !f) {
        return std::unexpected(f.error());
    }
    ComputeI32Output result{held.has_value(), held.value_or(GraphLifecycleEvidence{}), std::move(values)};
    return result;
}

// Reads straight into the callers' memory, so each destination must have room for `element_count`
// times 4 bytes. When a later read fails, earlier destinations have already been written.
std::expected<BuildOutputsResult, GgmlCpuGraphError> build_compute_outputs(RunnerGraph& graph,
                                                                           std::span<const BufferRequest> requests) {
    if (auto c = compute_for_f32_outputs(graph, requests); !c) return std::unexpected(c.error());
    std::optional<GraphLifecycleEvidence> held;
    for (const auto& r : requests) {
        int32_t status = ggml_backend_tensor_get(r.tensor, r.destination, 0, r.element_count * 4);
        auto ref = record_compute_evidence(graph, status, r.element_count * 4);
        if (!ref) return std::unexpected(ref.error());
        if (auto f = fold_evidence(graph, *ref, held, kMissingEvidence); !f) return std::unexpected(f.error());
    }
    BuildOutputsResult result{held.has_value(), held.value_or(GraphLifecycleEvidence{})};
    // The reads count as one output here, however many requests there were.
    if (held) result.evidence.output_count = 1;
    return result;
}

// Reads the whole tensor once and repeats the evidence per row. For 3 rows of 4 values it asks for
// 12 elements and returns three references with indices 0, 1 and 2, each with a count of 3. The
// values stay one flat vector, where row i starts at `i * row_length`.
std::expected<RowPartitionedOutput, GgmlCpuGraphError> compute_row_partitioned_output(RunnerGraph& graph,
                                                                                      ggml_tensor* tensor,
                                                                                      uint64_t rows,
                                                                                      uint64_t row_length) {
    if (auto c = require_operands({tensor}); !c) return std::unexpected(c.error());
    if (rows == 0 || row_length == 0) {
        return std::unexpected(graph_error::unsupported("row-partitioned output dimensions must be positive"));
    }
    uint64_t count;
    if (__builtin_mul_overflow(rows, row_length, &count)) {
        return std::unexpected(graph_error::unsupported("row-partitioned output element count overflow"));
    }
    auto output = compute_graph_output(graph, tensor, count);
    if (!output) return std::unexpected(output.error());
    RowPartitionedOutput result{std::move(output->values), {}};
    // Without evidence the list stays empty, so its length may be 0 rather than `rows`.
    if (output->evidence_present) {
        for (uint64_t i = 0; i < rows; ++i) {
            GraphLifecycleEvidence e = output->evidence;
            e.output_index = i;
            e.output_count = rows;
            result.evidence.push_back(e);
        }
    }
    return result;
}

// Computes once but copies the result out in pieces, so host memory holds one chunk instead of the
// whole output. The span given to `visit` points into a buffer that the next chunk overwrites; a
// visitor that needs a row later must copy it.
std::expected<bool, GgmlCpuGraphError> compute_output_rows_chunked(RunnerGraph& graph, ggml_tensor* tensor, uint64_t rows,
                                                                   uint64_t row_length, uint64_t chunk_bytes,
                                                                   const OutputRowVisitor& visit) {
    if (auto c = require_operands({tensor}); !c) return std::unexpected(c.error());
    if (rows == 0 || row_length == 0) {
        return std::unexpected(graph_error::unsupported("row-partitioned output dimensions must be positive"));
    }
    uint64_t count, row_bytes;
    if (__builtin_mul_overflow(rows, row_length, &count)) {
        return std::unexpected(graph_error::unsupported("row-partitioned output element count overflow"));
    }
    if (__builtin_mul_overflow(row_length, uint64_t{4}, &row_bytes)) return std::unexpected(graph_error::unsupported("row byte width overflow"));
    const OutputRequest request{tensor, count};
    if (auto c = compute_for_f32_outputs(graph, std::span<const OutputRequest>(&request, 1)); !c) return std::unexpected(c.error());
    // With rows of 100 values, 400 bytes each, and a `chunk_bytes` of 1000, two rows fit, so 5
    // rows are read as 2, 2 and 1. A limit below one row gives 0 and is raised to 1, as a step of
    // 0 would never end the loop. `row_bytes` is not zero here, because an empty row was refused
    // above.
    const uint64_t per_chunk = std::max<uint64_t>(1, std::min(rows, chunk_bytes / row_bytes));
    std::vector<float> chunk;
    std::optional<GraphLifecycleEvidence> held;
    for (uint64_t first = 0; first < rows; first += per_chunk) {
        const uint64_t n = std::min(per_chunk, rows - first);
        chunk.assign(n * row_length, 0.0f);
        int32_t status = ggml_backend_tensor_get(tensor, chunk.data(), first * row_bytes, n * row_bytes);
        auto ref = record_compute_evidence(graph, status, n * row_bytes);
        if (!ref) return std::unexpected(ref.error());
        if (auto f = fold_evidence(graph, *ref, held, kMissingEvidence); !f) return std::unexpected(f.error());
        for (uint64_t r = 0; r < n; ++r) {
            // A visitor that returns false ends the walk at once: the result is false, not an
            // error, the remaining chunks are not read and the graph stays usable.
            if (!visit(first + r, std::span<const float>(chunk).subspan(r * row_length, row_length))) return false;
        }
    }
    return true;
}

Result compute_side_effect_graph(RunnerGraph& graph) {
    if (auto g = graph_guards(graph); !g) return g;
    // A prepared graph may have been made from outputs alone by `allocate_runner_graph`, so
    // missing roots matter only when a graph still has to be built.
    if (graph.prepared == nullptr && graph.side_effect_roots.empty()) {
        return std::unexpected(graph_error::unsupported("at least one side-effect root is required"));
    }
    auto cgraph = prepare_one_shot(graph, {});
    if (!cgraph) return std::unexpected(cgraph.error());
    return compute_runner_graph(graph, *cgraph);
}

namespace {

// Builds the graph of the side-effect roots and these outputs once, allocates it on the graph's
// road and keeps it.
Result prepare_graph(RunnerGraph& graph, std::span<ggml_tensor* const> outputs, bool use_step_buffers) {
    auto cgraph = assemble_graph(graph, outputs);
    if (!cgraph) return std::unexpected(cgraph.error());
    // Kept and never grown again, and its tensors stay where this allocation puts them (a scheduler that
    // places it again takes new keys): the backend plans it once, not per compute.
    ggml_graph_freeze(*cgraph);
    // Step buffers are allocated before a scheduler places the graph, the same order as on the
    // one-shot road.
    if (use_step_buffers) {
        if (auto a = allocate_step_buffer_tensors(graph); !a) return a;
    } else {
        // Inputs are uploaded after allocation: storage-less leaves must not share memory.
        for (int i = 0; i < ggml_graph_n_leafs(*cgraph); ++i) {
            ggml_tensor* leaf = ggml_graph_leaf(*cgraph, i);
            // A leaf that views another tensor is left out, because its storage is that of its
            // source.
            if (leaf->data == nullptr && leaf->view_src == nullptr) ggml_set_input(leaf);
        }
    }
    // A scheduler allocates on either setting. Without one, the graph allocator is used only when
    // step buffers were not asked for.
    if (graph.scheduler) {
        if (auto a = allocate_graph_with_scheduler(graph, *cgraph); !a) return a;
    } else if (!use_step_buffers) {
        if (auto a = allocate_graph_direct_gallocr(graph, *cgraph); !a) return a;
    }
    // Stored only after allocation has succeeded, so a failed preparation does not leave a graph
    // that later computes would reuse.
    graph.prepared = *cgraph;
    // The identity is made once and kept, since later preparations return early and computes reuse
    // this allocation.
    if (graph.lifecycle && !graph.lifecycle->allocation_identity) {
        graph.lifecycle->allocation_identity = next_lifecycle_value();
        graph.lifecycle->record(LedgerTag::IdentityMinted, *graph.lifecycle->allocation_identity);
    }
    return {};
}

}  // namespace

// A repeated call does nothing and succeeds. `reuse_memory` is the inverse of the step-buffer
// choice: true lets the scheduler or graph allocator share memory between nodes.
Result prepare_side_effect_graph(RunnerGraph& graph, bool reuse_memory) {
    if (auto g = graph_guards(graph); !g) return g;
    if (graph.prepared != nullptr) return {};
    if (graph.side_effect_roots.empty()) {
        return std::unexpected(graph_error::unsupported("at least one side-effect root is required"));
    }
    return prepare_graph(graph, {}, !reuse_memory);
}

// Once a graph is prepared, a later call succeeds without looking at `outputs`, so the first call
// fixes which tensors are kept.
Result allocate_runner_graph(RunnerGraph& graph, std::span<ggml_tensor* const> outputs, bool use_step_buffers) {
    if (auto g = graph_guards(graph); !g) return g;
    if (graph.prepared != nullptr) return {};
    if (outputs.empty()) return std::unexpected(graph_error::unsupported("at least one output tensor is required"));
    // Must precede the allocation in `prepare_graph`, which would otherwise be free to reuse the
    // outputs' memory within the graph.
    for (ggml_tensor* out : outputs) ggml_set_output(out);
    return prepare_graph(graph, outputs, use_step_buffers);
}

// Most failures map to a kind alone; the plain failed status and unknown ones keep their number so
// that the message can show it.
Result map_ggml_status(int32_t status) {
    switch (status) {
        case GGML_STATUS_SUCCESS: return {};
        case GGML_STATUS_ABORTED: return std::unexpected(graph_error::simple(GraphErrorKind::ComputeAborted));
        case GGML_STATUS_EXEC_FAILED: return std::unexpected(graph_error::simple(GraphErrorKind::ExecutionFailed));
        case GGML_STATUS_DEVICE_LOST: return std::unexpected(graph_error::simple(GraphErrorKind::DeviceLost));
        case GGML_STATUS_BACKEND_POISONED: return std::unexpected(graph_error::simple(GraphErrorKind::BackendPoisoned));
        case GGML_STATUS_FAILED:
            return std::unexpected(graph_error::status_error(GraphErrorKind::ComputeFailedStatus, GGML_STATUS_FAILED));
        case GGML_STATUS_ALLOC_FAILED: return std::unexpected(graph_error::simple(GraphErrorKind::AllocationFailed));
        default: return std::unexpected(graph_error::status_error(GraphErrorKind::UnknownStatus, status));
    }
}

// Used for computes and for readbacks alike; any status but success poisons the graph for good.
Result finish_compute_status(RunnerGraph& graph, int32_t status) {
    if (status == GGML_STATUS_SUCCESS) return {};
    graph.poisoned = true;
    if (graph.lifecycle) graph.lifecycle->record_failure_once(GraphFailureCause::FailedStatus);
    auto mapped = map_ggml_status(status);
    // Success has already returned, so the mapping always holds an error here.
    GraphErrorKind kind = mapped.error().kind;
    // These two mean that the backend itself is unusable, not just this graph, so the backend is
    // retired and a scheduler built on it is poisoned too. Other failures leave both alone.
    if (kind == GraphErrorKind::DeviceLost || kind == GraphErrorKind::BackendPoisoned) {
        // The next job on this thread builds a new backend.
        retire_backend(*graph.backend);
        if (graph.scheduler) graph.scheduler->poisoned = true;
    }
    return mapped;
}

// Trims ASCII whitespace and cuts to at most `max_chars` UTF-8 characters without splitting one. "
// héllo " with a limit of 3 gives "hél", which is 4 bytes. Blank text or a limit of 0 gives an
// empty string.
std::string graph_node_label(std::string_view text, size_t max_chars) {
    size_t begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string_view::npos) return {};
    text = text.substr(begin, text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
    size_t i = 0;
    for (size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
        // Steps over the lead byte, after which the inner loop takes its continuation bytes, those
        // of the form 10xxxxxx, so one turn covers one character.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

}  // namespace vestral::ggml_runtime
