/*
 * Runs decoder passes that read earlier keys and values from host caches, and stores the rows
 * those passes read back. A prefill or a one-token step checks its sizes and positions first, then
 * gives run_decoder_pass a pass whose fill callback uploads the history of one layer. Prefill
 * history goes up either as gathered f32 planes or as q8_0 bytes, depending on the runtime's host
 * element type. The passes leave the caches unchanged, so the new rows must be appended before a
 * later pass can use them as history. The chunked prefill runs this cycle itself, one pass and one
 * append per chunk.
 */
#include "models/qwen_decoder/whole_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ggml_runtime/graph_refusal.h"
#include "models/qwen_decoder/pass_graph.h"
#include "models/qwen_decoder/layer_spec.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

// Both overloads give the unsupported kind: this one takes fixed texts, the next takes strings
// built elsewhere, such as the host cache's own refusal in append_step_kv.
std::unexpected<GgmlCpuGraphError> refused(const char* reason) { return std::unexpected(graph_error::unsupported(reason)); }
std::unexpected<GgmlCpuGraphError> refused(std::string reason) { return std::unexpected(graph_error::unsupported(std::move(reason))); }

// Bytes of one head row of a quantized cache.
std::expected<std::uint64_t, GgmlCpuGraphError> history_row_bytes(KvElementType type, std::uint64_t head_dim) {
    // The caller handles F32 before it gets here, so with F16 refused the size below is the q8_0
    // one.
    if (type == KvElementType::F16) return refused("host prefill history upload rejects f16 storage");
    auto q = quantized_row_bytes(KvElementType::Q8_0, head_dim);
    if (!q) return refused("q8_0 host prefill empty history row size invalid");
    return *q;
}

// [head_dim, span, n_kv_heads, n_seq] planes: each sequence's first `history` rows of layer `i`, zero elsewhere.
std::expected<void, GgmlCpuGraphError> upload_history_planes(RunnerGraph& g, const QwenDecoderRuntime& rt,
                                                             std::span<const QwenHostKvCache* const> histories,
                                                             std::uint64_t history, std::uint64_t span, std::uint64_t n_seq,
                                                             std::uint64_t i, ggml_tensor* key, ggml_tensor* value) {
    GraphRun run;
    // One gather yields keys and values together, already zero past the history, so each plane
    // goes up as it is.
    if (rt.host_kv_element_type == KvElementType::F32) {
        const auto planes = run.take([&] { return gather_whole_decoder_prefill_history(rt.geometry, span, n_seq, i, history, histories); });
        run.take([&] { return upload_f32_input(g, key, planes.first, ggml_get_name(key)); });
        run.take([&] { return upload_f32_input(g, value, planes.second, ggml_get_name(value)); });
        return std::move(run).result();
    }
    const std::uint64_t row_bytes = run.take([&] { return history_row_bytes(rt.host_kv_element_type, rt.geometry.head_dim); });
    const std::uint64_t heads = rt.geometry.n_kv_heads;
    std::uint64_t total = 0;
    // Multiplied in steps so that a wrap at any factor refuses the upload before `total` sizes a
    // buffer.
    refuse_unsupported_if(run,
                          __builtin_mul_overflow(row_bytes, span, &total) || __builtin_mul_overflow(total, heads, &total) ||
                              __builtin_mul_overflow(total, n_seq, &total),
                          "q8_0 host prefill empty history size overflow");
    // Keys first, then values. A refusal recorded in `run` ends both loops, and the last line
    // returns it.
    for (int plane = 0; run && plane < 2; ++plane) {
        // Starts zeroed for each plane, so rows from `history` up to `span` stay zero bytes. With
        // no history the copy loop is skipped, the `histories` entries are not read, and the zero
        // plane is still uploaded.
        std::vector<std::uint8_t> bytes(total, 0);
        for (std::uint64_t s = 0; run && s < n_seq && history > 0; ++s) {
            const QwenHostKvLayer& layer = (*histories[s])[i];
            refuse_unsupported_if(run, layer.written_positions < history, "whole-decoder prefill history requested unwritten prefix");
            refuse_unsupported_if(run, layer.element_type != KvElementType::Q8_0, "qwen kv-cache upload q8 storage missing");
            // `row_bytes` and `heads` come from the runtime's geometry, so the copies below land
            // on row starts only if the layer has the same shape.
            refuse_unsupported_if(run, layer.head_dim != rt.geometry.head_dim || layer.n_kv_heads != heads,
                                  "whole-decoder prefill history host cache shape mismatch");
            const auto view = run.take([&] { return qwen_host_kv_layer_storage(layer); }, as_unsupported);
            // The checks above record a refusal without leaving the loop body, so this must come
            // before `view` is used.
            if (!run) break;
            const std::uint8_t* src = (plane == 0 ? view.q8_keys : view.q8_values).data();
            // Heads are copied one at a time because the strides differ: the cache spaces them by
            // `max_positions` rows, the plane by `span` rows. With 2 heads, span 10, history 4 and
            // max_positions 512, sequence 1 head 1 reads from row 512 and writes from row (1 * 2 +
            // 1) * 10 = 30, filling rows 30 to 33 and leaving 34 to 39 zero.
            for (std::uint64_t h = 0; h < heads; ++h) {
                std::memcpy(bytes.data() + ((s * heads + h) * span) * row_bytes, src + h * layer.max_positions * row_bytes,
                            history * row_bytes);
            }
        }
        ggml_tensor* target = plane == 0 ? key : value;
        run.take([&] { return upload_input_bytes(g, target, bytes, ggml_get_name(target)); });
    }
    return std::move(run).result();
}

}  // namespace

// Sizes and offsets here count floats, not bytes. `plane` is one sequence's share of the keys or
// of the values: span 8 with 2 heads of 4 gives 64, and two sequences make vectors of 128.
std::expected<WholeDecoderHistoryPlanes, GgmlCpuGraphError> gather_whole_decoder_prefill_history(
    const QwenDecoderContractGeometry& geometry, std::uint64_t span, std::uint64_t n_seq, std::uint64_t layer_index, std::uint64_t prefix,
    std::span<const QwenHostKvCache* const> caches) {
    const std::uint64_t head_dim = geometry.head_dim, heads = geometry.n_kv_heads, kv_width = heads * head_dim;
    std::uint64_t plane, total;
    if (__builtin_mul_overflow(span, kv_width, &plane)) return refused("whole-decoder prefill history plane size overflow");
    if (__builtin_mul_overflow(n_seq, plane, &total)) return refused("whole-decoder prefill history tensor size overflow");
    WholeDecoderHistoryPlanes out{std::vector<float>(total, 0.0f), std::vector<float>(total, 0.0f)};
    // Returns before `caches` is looked at, so without history the list may hold null entries, as
    // prefill_whole_decoder_single passes.
    if (prefix == 0) return out;
    if (caches.size() != n_seq) return refused("whole-decoder prefill history sequence count mismatch");
    std::uint64_t prefix_size, target_stride;
    if (__builtin_mul_overflow(prefix, head_dim, &prefix_size)) return refused("whole-decoder prefill history prefix size overflow");
    if (__builtin_mul_overflow(span, head_dim, &target_stride)) return refused("whole-decoder prefill history stride overflow");
    for (std::uint64_t t = 0; t < n_seq; ++t) {
        if (caches[t] == nullptr || layer_index >= caches[t]->size()) return refused("whole-decoder prefill history layer/cache count mismatch");
        const QwenHostKvLayer& layer = (*caches[t])[layer_index];
        if (layer.element_type == KvElementType::Q8_0) return refused("whole-decoder f32 prefill history helper requires host f32 KV");
        const auto view = qwen_host_kv_layer_storage(layer);
        if (!view) return refused("whole-decoder prefill history host cache storage invalid");
        if (view->head_dim != head_dim || view->n_kv_heads != heads) return refused("whole-decoder prefill history host cache shape mismatch");
        // Rows past `written_positions` hold no history yet, so a longer prefix is refused rather
        // than copied.
        if (view->written_positions < prefix) return refused("whole-decoder prefill history requested unwritten prefix");
        std::uint64_t source_stride, sequence_offset;
        if (__builtin_mul_overflow(head_dim, view->max_positions, &source_stride)) {
            return refused("whole-decoder prefill history source stride overflow");
        }
        if (__builtin_mul_overflow(t, plane, &sequence_offset)) return refused("whole-decoder prefill history sequence offset overflow");
        // With head_dim 4, span 8, 2 heads, prefix 3 and max_positions 100, sequence 1 head 1
        // copies floats 400 to 411 of the cache to 96 to 107 of the plane: sequence offset 64 plus
        // target stride 32.
        for (std::uint64_t h = 0; h < heads; ++h) {
            std::uint64_t source, source_end, target, target_end;
            if (__builtin_mul_overflow(h, source_stride, &source)) return refused("whole-decoder prefill history source offset overflow");
            if (__builtin_add_overflow(source, prefix_size, &source_end)) return refused("whole-decoder prefill history source end overflow");
            if (__builtin_mul_overflow(h, target_stride, &target) || __builtin_add_overflow(sequence_offset, target, &target)) {
                return refused("whole-decoder prefill history target offset overflow");
            }
            // A prefix longer than the span would run into the next head's rows.
            if (__builtin_add_overflow(target, prefix_size, &target_end) || target_end > sequence_offset + plane) {
                // The bound is the sequence's end, not the head's, so an overlong prefix is caught
                // at the last head. With span 8, prefix 9 and 2 heads of 4, head 0 ends at 36 and
                // passes, head 1 ends at 32 + 36 = 68, past 64, and the whole result is dropped.
                return refused("whole-decoder prefill history target end overflow");
            }
            std::copy(view->f32_keys.begin() + source, view->f32_keys.begin() + source_end, out.first.begin() + target);
            std::copy(view->f32_values.begin() + source, view->f32_values.begin() + source_end, out.second.begin() + target);
        }
    }
    return out;
}

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> run_whole_decoder_prefill(QwenDecoderRuntime& rt,
                                                                                   const WholeDecoderPrefillRequest& r) {
    if (r.n_seq >= 2 && !rt.native_gqa_lane) return refused("whole-decoder multi-sequence execution requires a validated native GQA lane");
    if (r.token_count == 0) return refused("whole-decoder prefill token count must be positive");
    std::uint64_t end;
    // `end` is one past the last position written. The span may be larger, which leaves unused
    // positions after the new tokens, but never smaller.
    if (__builtin_add_overflow(r.history_len, r.token_count, &end)) return refused("whole-decoder prefill token span overflow");
    if (r.total_span < end) return refused("whole-decoder prefill total span smaller than query span");
    // Histories are checked only when some history is asked for. The q8_0 upload then dereferences
    // them without testing for null or for the layer index, so it depends on this loop.
    if (r.history_len > 0) {
        if (r.histories.size() != r.n_seq) return refused("whole-decoder prefill history sequence count mismatch");
        for (const QwenHostKvCache* h : r.histories) {
            if (h == nullptr || h->size() != rt.geometry.n_layers) return refused("whole-decoder prefill history layer/cache count mismatch");
        }
    }
    std::uint64_t rows, values;
    if (r.n_seq == 0 || __builtin_mul_overflow(r.n_seq, r.token_count, &rows)) return refused("whole-decoder prefill token/sequence count overflow");
    if (__builtin_mul_overflow(rt.geometry.d_model, rows, &values)) return refused("whole-decoder prefill hidden width overflow");
    if (r.hidden.size() != values) return refused("whole-decoder prefill hidden width mismatch");
    // `end` is at least 1 here because a zero token count was refused above, so the subtraction
    // cannot wrap. The last cache index has to fit ggml's 32-bit int.
    if (end - 1 > kGraphI32Max) return refused("whole-decoder prefill cache index exceeds ggml int boundary");
    DecoderPass pass{&kPrefillPass, {r.token_count, r.n_seq, r.total_span}, r.history_len, {.hidden = r.hidden}, r.rope_base};
    // Captures `rt` and `r` by reference, which holds because the pass runs before this function
    // returns.
    pass.fill = [&](RunnerGraph& g, std::uint64_t i, ggml_tensor* key, ggml_tensor* value) {
        return upload_history_planes(g, rt, r.histories, r.history_len, r.total_span, r.n_seq, i, key, value);
    };
    pass.export_kv = r.materialize_layer_kv;
    pass.allocation_profile = true;
    return run_decoder_pass(rt, pass);
}

// The request has one sequence, no history and a span equal to `count`. The null entry fills the
// history slot and is not read at history length 0.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> prefill_whole_decoder_single(QwenDecoderRuntime& rt,
                                                                                      std::span<const float> hidden,
                                                                                      std::uint64_t count, float rope_base) {
    const QwenHostKvCache* none[1] = {nullptr};
    return run_whole_decoder_prefill(rt, {hidden, count, 1, 0, count, none, rope_base, true});
}

std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder_host(QwenDecoderRuntime& rt,
                                                                                        std::span<const float> hidden_row,
                                                                                        std::uint64_t position,
                                                                                        const QwenHostKvCache& cache,
                                                                                        float rope_base) {
    if (hidden_row.size() != rt.geometry.d_model) return refused("whole-decoder hidden width mismatch");
    if (cache.size() != rt.geometry.n_layers) return refused("whole-decoder layer/cache count mismatch");
    // The span covers the `position` rows already cached plus the new one: position 5 gives span
    // 6, and position 0 gives span 1 with no history.
    std::uint64_t span;
    if (__builtin_add_overflow(position, 1, &span)) return refused("whole-decoder token count overflow");
    if (position > kGraphI32Max) return refused("whole-decoder cache index exceeds ggml int boundary");
    DecoderPass pass{&kStepPass, {1, 1, span}, position, {.hidden = hidden_row}, rope_base};
    // `i` indexes the cache directly, which the layer count check above makes valid.
    pass.fill = [&](RunnerGraph& g, std::uint64_t i, ggml_tensor* key, ggml_tensor* value) {
        return upload_qwen_host_kv_prefix(cache[i], g, key, value, position, span, kStepPass.key_history,
                                          kStepPass.value_history);
    };
    pass.export_kv = true;
    return run_decoder_pass(rt, pass);
}

// Goes layer by layer, all rows of one layer before the next. A refusal part way rolls nothing
// back: layers already handled keep their new rows.
std::expected<void, GgmlCpuGraphError> append_step_kv(QwenHostKvCache& cache, const WholeDecoderStepOutput& step,
                                                      std::uint64_t first_position, std::uint64_t rows) {
    if (step.layer_kv.size() != cache.size()) return refused("whole-decoder layer/cache count mismatch");
    for (std::size_t i = 0; i < cache.size(); ++i) {
        QwenHostKvLayer& layer = cache[i];
        const std::uint64_t width = layer.n_kv_heads * layer.head_dim;
        const auto& [keys, values] = step.layer_kv[i];
        // The size must match exactly, since the step holds just these rows. With 2 heads of 4 and
        // 3 rows each vector has 24 floats, and row 2 starts at 16 and goes to `first_position` +
        // 2.
        if (keys.size() != width * rows || values.size() != width * rows) return refused("whole-decoder KV read-back width mismatch");
        for (std::uint64_t t = 0; t < rows; ++t) {
            const std::span<const float> k(keys.data() + t * width, width), v(values.data() + t * width, width);
            if (auto ok = append_qwen_host_kv_rows(layer, first_position + t, k, v); !ok) return refused(ok.error());
        }
    }
    return {};
}

std::expected<void, std::string> append_prefill_kv_rows(QwenHostKvCache& cache,
                                                        std::span<const std::pair<std::vector<float>, std::vector<float>>> layer_kv,
                                                        const PrefillRowsAt& at, std::uint64_t kv_width, std::string_view label) {
    // Label and cause are joined with nothing between them, so the label has to bring its own
    // separator.
    const auto failed = [label](const char* cause) { return std::unexpected(fmt::format("{}{}", label, cause)); };
    if (layer_kv.size() != cache.size()) return failed("layer-KV count mismatch");
    // `row` finds the data in the read-back and `position` says where it goes in the cache; the
    // two advance together. With first_row 5, first_position 40 and kv_width 8, the second pass
    // reads floats 48 to 55 and appends them at position 41. Zero rows append nothing and succeed.
    for (std::uint64_t i = 0; i < at.rows; ++i) {
        std::uint64_t position, row, offset, end;
        if (__builtin_add_overflow(at.first_position, i, &position)) return failed("absolute row overflowed");
        if (__builtin_add_overflow(at.first_row, i, &row)) return failed("output row overflowed");
        if (__builtin_mul_overflow(row, kv_width, &offset)) return failed("KV row offset overflowed");
        if (__builtin_add_overflow(offset, kv_width, &end)) return failed("KV row end overflowed");
        for (std::size_t l = 0; l < cache.size(); ++l) {
            const auto& [keys, values] = layer_kv[l];
            // A lower bound rather than an exact size, because the read-back may also hold other
            // sequences' rows. The test runs per row, so rows appended before a refusal stay in
            // the cache.
            if (keys.size() < end) return failed("K row out of bounds");
            if (values.size() < end) return failed("V row out of bounds");
            const std::span<const float> key_row(keys.data() + offset, kv_width), value_row(values.data() + offset, kv_width);
            if (auto ok = append_qwen_host_kv_rows(cache[l], position, key_row, value_row); !ok) return std::unexpected(std::move(ok.error()));
        }
    }
    return {};
}

std::expected<std::vector<float>, std::string> last_prefill_hidden_row(std::span<const float> hidden, const PrefillRowsAt& at,
                                                                       std::uint64_t d_model, std::string_view label) {
    const auto failed = [label](const char* cause) { return std::unexpected(fmt::format("{}{}", label, cause)); };
    std::uint64_t last, offset, end;
    // The zero test comes first so that `rows` - 1 cannot wrap; an empty share is refused with the
    // overflow text. With first_row 5, rows 3 and d_model 4, the last row is 7 and its values are
    // floats 28 to 31.
    if (at.rows == 0 || __builtin_add_overflow(at.first_row, at.rows - 1, &last) || __builtin_mul_overflow(last, d_model, &offset)) {
        return failed("final-hidden offset overflowed");
    }
    if (__builtin_add_overflow(offset, d_model, &end)) return failed("final-hidden end overflowed");
    if (hidden.size() < end) return failed("final hidden out of bounds");
    return std::vector<float>(hidden.begin() + static_cast<std::ptrdiff_t>(offset), hidden.begin() + static_cast<std::ptrdiff_t>(end));
}

// Each chunk runs over the history left by the chunks before it, so they must go in order. 600
// rows in chunks of 256 run as 256, 256 and 88, over spans of 256, 512 and 600. On a refusal or
// cancel, the rows of finished chunks remain in `cache`.
std::expected<std::vector<float>, GgmlCpuGraphError> prefill_whole_decoder_chunked(
    QwenDecoderRuntime& rt, std::span<const float> hidden, std::uint64_t count, QwenHostKvCache& cache, std::uint64_t chunk_rows,
    float rope_base, const std::function<bool()>& canceled) {
    const std::uint64_t d = rt.geometry.d_model;
    GraphRun run;
    refuse_unsupported_if(run, count == 0 || chunk_rows == 0, "whole-decoder prefill token count must be positive");
    refuse_unsupported_if(run, hidden.size() != count * d, "whole-decoder prefill hidden width mismatch");
    std::vector<float> last;
    for (std::uint64_t start = 0; run && start < count; start += chunk_rows) {
        // An empty `canceled` is allowed and means no cancel. This refusal has the ComputeCanceled
        // kind, not unsupported, so callers can tell it from a failure.
        run.refuse_if(start > 0 && canceled && canceled(), [] { return graph_error::simple(GraphErrorKind::ComputeCanceled); });
        const std::uint64_t n = std::min(chunk_rows, count - start);
        const QwenHostKvCache* history[1] = {&cache};
        // Key-value export is on because the append below needs the rows. The pass reads the first
        // `start` rows of the cache.
        const auto step = run.take(
            [&] { return run_whole_decoder_prefill(rt, {hidden.subspan(start * d, n * d), n, 1, start, start + n, history, rope_base, true}); });
        // Must follow the pass and come before the next one, whose history check requires these
        // `n` rows to be written.
        run.take([&] { return append_step_kv(cache, step, start, n); });
        // Keeps the chunk's last `d_model` values, overwritten each time so that the final chunk's
        // row remains. The guard matters because after a refusal `step` may have no hidden values
        // to step back over.
        if (run) last.assign(step.hidden.end() - static_cast<std::ptrdiff_t>(d), step.hidden.end());
    }
    return std::move(run).result(std::move(last));
}

}  // namespace vestral::models::qwen_decoder
