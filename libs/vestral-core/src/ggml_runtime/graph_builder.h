#pragma once
// Builds one runner graph through the checked operations, step by step, without a check after
// each step: the first refusal is kept with its step's label, and every later step on the failed
// builder adds nothing. The caller checks `status()` once before anything is uploaded or computed;
// it holds the same refusal and label the step that failed would have returned on its own.
//
// A failed step, and every step after it, hands back one inert tensor of the builder (one f32
// element, no data, never in a graph), so code between steps may read a shape without a check.
#include <ggml.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "ggml_runtime/checked_ops/attention.h"
#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/rows_norm.h"

namespace vestral::ggml_runtime {

class GraphBuilder {
public:
    explicit GraphBuilder(RunnerGraph& graph);
    GraphBuilder(const GraphBuilder&) = delete;
    GraphBuilder& operator=(const GraphBuilder&) = delete;

    RunnerGraph& graph() const { return graph_; }
    GraphBackendKind backend_kind() const { return graph_.backend_kind; }
    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }
    // The first failure, or nothing.
    std::expected<void, LabelledGraphError> status() const;
    // `tensor` as a step result, or the first failure.
    Labelled<TensorHandle> result(ggml_tensor* tensor) const;

    // Keeps a failure unless one came before.
    void fail(LabelledGraphError error);
    void refuse(const char* label, const char* reason);
    void refuse(const char* label, std::string reason);

    // One checked operation `op(graph)` under `label`; skipped once the builder has failed.
    template <class Op>
    ggml_tensor* step(const char* label, Op&& op) {
        if (failure_) return &inert_;
        CheckedTensor out = std::forward<Op>(op)(graph_);
        if (!out) return keep(label, std::move(out.error()));
        return out->tensor;
    }
    // A check or mark `op(graph)` returning nothing; false once the builder has failed.
    template <class Op>
    bool check(const char* label, Op&& op) {
        if (failure_) return false;
        Checked out = std::forward<Op>(op)(graph_);
        if (!out) keep(label, std::move(out.error()));
        return ok();
    }
    // A block built by a routine that labels its own steps, `op(graph)` returning
    // Labelled<TensorHandle>; skipped once the builder has failed.
    template <class Op>
    ggml_tensor* block(Op&& op) {
        if (failure_) return &inert_;
        Labelled<TensorHandle> out = std::forward<Op>(op)(graph_);
        if (!out) {
            failure_.emplace(std::move(out.error()));
            return &inert_;
        }
        return out->tensor;
    }
    // A value looked up beside the graph (a bound weight, say) that may fail with a label of its own.
    ggml_tensor* take(std::expected<ggml_tensor*, LabelledGraphError> value);

    // ---- element-wise arithmetic and products ----
    ggml_tensor* add(ggml_tensor* a, ggml_tensor* b, const char* label);
    ggml_tensor* sub(ggml_tensor* a, ggml_tensor* b, const char* label);
    ggml_tensor* mul(ggml_tensor* a, ggml_tensor* b, const char* label);
    ggml_tensor* div(ggml_tensor* a, ggml_tensor* b, const char* label);
    ggml_tensor* mul_mat(ggml_tensor* a, ggml_tensor* b, const char* label, bool f32_precision = false);
    ggml_tensor* scale(ggml_tensor* x, float factor, const char* label);

    // ---- one-input operations ----
    ggml_tensor* cos(ggml_tensor* x, const char* label);
    ggml_tensor* sin(ggml_tensor* x, const char* label);
    ggml_tensor* log(ggml_tensor* x, const char* label);
    ggml_tensor* sqr(ggml_tensor* x, const char* label);
    ggml_tensor* sqrt(ggml_tensor* x, const char* label);
    ggml_tensor* mean(ggml_tensor* x, const char* label);
    ggml_tensor* gelu(ggml_tensor* x, const char* label);
    ggml_tensor* gelu_erf(ggml_tensor* x, const char* label);
    ggml_tensor* relu(ggml_tensor* x, const char* label);
    ggml_tensor* silu(ggml_tensor* x, const char* label);
    ggml_tensor* tanh(ggml_tensor* x, const char* label);
    ggml_tensor* sigmoid(ggml_tensor* x, const char* label);
    ggml_tensor* swoosh(ggml_tensor* x, float offset, float bias, float slope, const char* label);
    // A gated unit over each row's two halves (see checked_glu).
    ggml_tensor* glu(ggml_tensor* x, ggml_glu_op op, bool swapped, const char* label);

    // ---- rows, norms, positions ----
    ggml_tensor* norm(ggml_tensor* x, float epsilon, const char* label);
    ggml_tensor* rms_norm(ggml_tensor* x, float epsilon, const char* label);
    ggml_tensor* soft_max(ggml_tensor* x, const char* label);
    ggml_tensor* soft_max_ext(ggml_tensor* x, ggml_tensor* mask, float scale, float max_bias, const char* label);
    ggml_tensor* rope(ggml_tensor* x, ggml_tensor* positions, const RopeParams& params, const char* label);
    ggml_tensor* get_rows(ggml_tensor* table, ggml_tensor* indices, const char* label);
    // Writes rows of `dst`; the node is a side effect of the graph.
    ggml_tensor* set_rows(ggml_tensor* dst, ggml_tensor* src, ggml_tensor* indices, const char* label);
    // The i32 index of each row's largest value, the first of equals.
    ggml_tensor* argmax_first(ggml_tensor* x, const char* label);

    // ---- layout ----
    ggml_tensor* reshape_1d(ggml_tensor* x, uint64_t ne0, const char* label);
    ggml_tensor* reshape_2d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, const char* label);
    ggml_tensor* reshape_3d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, const char* label);
    ggml_tensor* reshape_4d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3, const char* label);
    ggml_tensor* view_1d(ggml_tensor* x, uint64_t ne0, uint64_t offset, const char* label);
    ggml_tensor* view_2d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t nb1, uint64_t offset, const char* label);
    ggml_tensor* view_3d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t nb1, uint64_t nb2,
                         uint64_t offset, const char* label);
    ggml_tensor* view_4d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3, uint64_t nb1,
                         uint64_t nb2, uint64_t nb3, uint64_t offset, const char* label);
    // Overlapping windows along the source, read only (see checked_window_view_4d).
    ggml_tensor* window_view_4d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3, uint64_t nb1,
                                uint64_t nb2, uint64_t nb3, uint64_t offset, const char* label);
    ggml_tensor* permute(ggml_tensor* x, uint32_t ax0, uint32_t ax1, uint32_t ax2, uint32_t ax3, const char* label);
    ggml_tensor* transpose(ggml_tensor* x, const char* label);
    ggml_tensor* cont(ggml_tensor* x, const char* label);
    // x itself when its elements already lie in order, else a contiguous copy.
    ggml_tensor* contiguous(ggml_tensor* x, const char* label);
    ggml_tensor* cpy(ggml_tensor* src, ggml_tensor* dst, const char* label);
    ggml_tensor* cast(ggml_tensor* x, const char* label);
    ggml_tensor* concat(ggml_tensor* a, ggml_tensor* b, uint32_t axis, const char* label);
    ggml_tensor* repeat(ggml_tensor* x, ggml_tensor* target, const char* label);
    ggml_tensor* repeat_4d(ggml_tensor* x, uint64_t ne0, uint64_t ne1, uint64_t ne2, uint64_t ne3, const char* label);

    // ---- attention and convolution ----
    ggml_tensor* flash_attn_ext(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                                const char* label, bool f32_precision = false);
    ggml_tensor* flash_attn_rel_pos(ggml_tensor* q_u, ggml_tensor* q_v, ggml_tensor* k, ggml_tensor* r,
                                    ggml_tensor* v, ggml_tensor* mask, float scale, const char* label);
    ggml_tensor* conv_1d(ggml_tensor* kernel, ggml_tensor* x, uint64_t stride, uint64_t padding, uint64_t dilation,
                         const char* label);
    ggml_tensor* conv_2d(ggml_tensor* kernel, ggml_tensor* x, const Conv2dParams& params, const char* label);
    ggml_tensor* conv_2d_dw(ggml_tensor* kernel, ggml_tensor* x, const Conv2dParams& params, const char* label);
    // The same of an input whose pixels hold their channels adjacent; the result is [C, W, H, N].
    ggml_tensor* conv_2d_dw_channels(ggml_tensor* kernel, ggml_tensor* x, const Conv2dParams& params,
                                     const char* label);

    // ---- graph inputs, outputs and side effects ----
    // A new tensor of the graph of 1 to 4 dims; `name` goes into its allocation failure.
    ggml_tensor* new_tensor(ggml_type type, std::initializer_list<uint64_t> dims, const char* name, const char* label);
    // The same, marked as an input of the graph.
    ggml_tensor* new_input(ggml_type type, std::initializer_list<uint64_t> dims, const char* name, const char* label);
    // Marks tensors as inputs (nulls are passed over).
    bool set_input(std::span<ggml_tensor* const> tensors, const char* label);
    bool set_input(std::initializer_list<ggml_tensor*> tensors, const char* label) {
        return set_input(std::span<ggml_tensor* const>(tensors.begin(), tensors.end()), label);
    }
    bool set_output(ggml_tensor* x, const char* label);
    // A root the graph computes for its effect; the first also goes to the lifecycle binding.
    bool side_effect(ggml_tensor* x, const char* label);
    // The same, for nodes expanded first only to set their order.
    bool expand_first(ggml_tensor* x, const char* label);

    // ---- uploads into the built graph's inputs (`name` goes into the upload's failure) ----
    bool upload_f32(ggml_tensor* x, std::span<const float> values, const char* name, const char* label);
    bool upload_i32(ggml_tensor* x, std::span<const std::int32_t> values, const char* name, const char* label);
    // The values as f16 bit patterns.
    bool upload_f16(ggml_tensor* x, std::span<const std::uint16_t> values, const char* name, const char* label);

private:
    ggml_tensor* keep(const char* label, GgmlCpuGraphError error);

    RunnerGraph& graph_;
    std::optional<LabelledGraphError> failure_;
    ggml_tensor inert_{};
};

}  // namespace vestral::ggml_runtime
