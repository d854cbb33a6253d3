// Ops along a sequence's frames: max pooling over windows of a row, and the LSTM recurrence, whose tasks
// each take whole sequences (a batch item in one direction), since a step needs the one before it.
#include "../cpu-impl.h"
#include "../simd/kernels.h"
#include "tensor_rows.h"

#include <cmath>

namespace ggml_cpu {

namespace {

constexpr size_t LINE = 64;
// Counted in frames: a sequence asks at steps 0, 64, 128 and so on, which bounds the work done
// after a stop without asking at every step.
constexpr int64_t STEPS_BETWEEN_STOP_CHECKS = 64;

struct Lstm {
    int64_t input, hidden, directions, frames, batch;
};

// Sizes come from the tensors' shapes: x is [input, frames, batch], and the recurrent weights give
// hidden as ne[0] and directions as ne[2].
Lstm lstm_of(const struct ggml_tensor * dst) {
    const struct ggml_tensor * x = dst->src[0];
    const struct ggml_tensor * r = dst->src[2];
    return {x->ne[0], r->ne[0], r->ne[2], x->ne[1], x->ne[2]};
}

// Per task: the input and recurrent products of a step (4H each) and the cell state (H), a line apart.
size_t lstm_task_bytes(const Lstm & l) {
    // 4H + 4H + H floats, rounded up to whole lines so that neighbouring tasks' scratch does not
    // overlap: H = 10 is 360 bytes, taken as 384.
    const size_t floats = (size_t)(9 * l.hidden);
    return (floats * sizeof(float) + LINE - 1) / LINE * LINE;
}

float sigmoid_of(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

// One direction of one sequence, from zero states.
void lstm_sequence(const compute_params * params, struct ggml_tensor * dst, const Lstm & l, int64_t item, int64_t d,
                   float * work) {
    const struct ggml_tensor * x = dst->src[0];
    // The G = 4H values of a step lie in blocks of H: input gate, forget gate, candidate, output
    // gate. Weights and bias must be stored in that order.
    const int64_t H = l.hidden, G = 4 * H;
    const auto * w = (const float *)dst->src[1]->data + d * G * l.input;
    const auto * r = (const float *)dst->src[2]->data + d * G * H;
    const auto * b = (const float *)dst->src[3]->data + d * G;
    float * from_input = work;
    float * from_state = work + G;
    float * cell = work + 2 * G;
    const KernelTable & k = kernels();
    for (int64_t i = 0; i < H; ++i) {
        cell[i] = 0.0f;
    }
    // Null on the first step, where the state is zero and the recurrent product would add nothing.
    const float * previous = nullptr;
    for (int64_t s = 0; s < l.frames; ++s) {
        // A stop leaves the remaining frames of dst unwritten.
        if (s % STEPS_BETWEEN_STOP_CHECKS == 0 && should_stop(params)) {
            return;
        }
        // Direction 1 walks back from the last frame but writes at the frame it read, so both
        // directions line up: of 5 frames, step 0 is frame 4.
        const int64_t t = d == 0 ? s : l.frames - 1 - s;
        k.rows_f32(l.input, w, (size_t)l.input * sizeof(float), G, row_at(x, t, item, 0), from_input);
        k.add_f32(from_input, b, from_input, G);
        if (previous) {
            k.rows_f32(H, r, (size_t)H * sizeof(float), G, previous, from_state);
            k.add_f32(from_input, from_state, from_input, G);
        }
        // Each frame's row in dst holds the directions side by side, H values each, so tasks on
        // the same item write disjoint parts.
        float * h = (float *)row_at(dst, t, item, 0) + d * H;
        for (int64_t i = 0; i < H; ++i) {
            const float in = sigmoid_of(from_input[i]);
            const float forget = sigmoid_of(from_input[H + i]);
            const float candidate = std::tanh(from_input[2 * H + i]);
            const float out = sigmoid_of(from_input[3 * H + i]);
            // The new cell value must be stored before h[i], which is taken from it.
            cell[i] = forget * cell[i] + in * candidate;
            h[i] = out * std::tanh(cell[i]);
        }
        // The state is not copied: the next step reads it back from dst.
        previous = h;
    }
}

} // namespace

bool supports_sequence(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    if (dst->type != GGML_TYPE_F32 || !a || a->type != GGML_TYPE_F32) {
        return false;
    }
    if (dst->op == GGML_OP_MAX_POOL_1D) {
        return true;
    }
    // Input, weights, recurrent weights and bias; lstm_sequence finds each direction's weights by
    // plain offsets from data, which holds only without gaps.
    for (int i = 0; i < 4; ++i) {
        const struct ggml_tensor * s = dst->src[i];
        if (!s || s->type != GGML_TYPE_F32 || !ggml_is_contiguous(s)) {
            return false;
        }
    }
    return ggml_is_contiguous(dst);
}

void forward_max_pool_1d(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int32_t k = ((const int32_t *)dst->op_params)[0], s = ((const int32_t *)dst->op_params)[1];
    int64_t r0, r1;
    split_rows(ggml_nrows(dst), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const char * x = row_of(a, r);
        auto * y = (float *)row_of(dst, r);
        for (int64_t o = 0; o < dst->ne[0]; ++o) {
            // Window o covers k values from o * s, with no padding: k = 3, s = 2 puts window 1 on
            // values 2 to 4. The last window must end within the row, as nothing here clips it.
            float best = -INFINITY;
            for (int32_t j = 0; j < k; ++j) {
                const float v = *(const float *)(x + (o * s + j) * a->nb[0]);
                // A NaN is taken at once and ends the window, so it reaches the output instead of
                // being lost in a comparison.
                best = (std::isnan(v) || v > best) ? v : best;
                if (std::isnan(best)) {
                    break;
                }
            }
            y[o] = best;
        }
    }
}

size_t work_size_lstm_seq(const struct ggml_tensor * dst, int n_threads) {
    return (size_t)n_threads * lstm_task_bytes(lstm_of(dst));
}

void forward_lstm_seq(const compute_params * params, struct ggml_tensor * dst) {
    const Lstm l = lstm_of(dst);
    // The same lstm_task_bytes sizes wdata in work_size_lstm_seq, so slice ith stays inside it for
    // up to n_threads tasks.
    auto * work = (float *)((char *)params->wdata + (size_t)params->ith * lstm_task_bytes(l));
    int64_t first, last;
    split_rows(l.batch * l.directions, params->ith, params->nth, &first, &last);
    for (int64_t q = first; q < last && !stopped(params); ++q) {
        // With 2 directions, q = 3 is item 1, direction 1.
        lstm_sequence(params, dst, l, q / l.directions, q % l.directions, work);
    }
}

int64_t lstm_seq_work(const struct ggml_tensor * dst) {
    const Lstm l = lstm_of(dst);
    // Multiplications in the matrix products: each step takes 4H rows of input + hidden values.
    return l.batch * l.directions * l.frames * 4 * l.hidden * (l.input + l.hidden);
}

} // namespace ggml_cpu
