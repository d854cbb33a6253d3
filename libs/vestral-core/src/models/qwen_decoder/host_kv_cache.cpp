/*
 * Keeps a decoder's past keys and values in system memory and copies them back into graph inputs.
 * Building fixes each layer's geometry and element type, appending writes one position into both
 * planes and raises `written_positions`, and uploading refuses a prefix beyond that mark. A plane
 * is one flat array ordered by head, then position, then element. Planes left empty by a deferred
 * build get their full size in the first append. The element type decides which vector type the
 * planes hold, and the view and upload paths check that the two agree before they read.
 */
#include "models/qwen_decoder/host_kv_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/graph_refusal.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_memory.h"
#include "nn/resident_kv.h"
#include "registry/env_switch.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

// Returns true on success, the reverse of the builtin it wraps, so callers test `!mul(...)` for
// overflow.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// An allocation refusal, also noted for whoever observes the work's failures.
std::unexpected<std::string> allocation_refused(std::string text) {
    note_stage_failure(text, "decoder_host_state_allocate");
    return std::unexpected(std::move(text));
}

// a·b·c, multiplied in that order, or nothing when a step overflows.
std::optional<std::uint64_t> kv_product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t out;
    if (!mul(a, b, out) || !mul(out, c, out)) return std::nullopt;
    return out;
}

// Where head h's row of `position` starts in a plane, in `unit`s of one head row; false on overflow.
bool head_row_offset(const QwenHostKvLayer& layer, std::uint64_t h, std::uint64_t position, std::uint64_t unit,
                     std::uint64_t& out) {
    // Each head owns `max_positions` consecutive rows. With max_positions 8 and a unit of 4, head
    // 1 at position 2 starts at (1 × 8 + 2) × 4 = 40. The result is in elements for float planes
    // and in bytes for q8 planes, as `unit` is.
    return mul(h, layer.max_positions, out) && !__builtin_add_overflow(out, position, &out) && mul(out, unit, out);
}

// A zeroed plane of `count` elements (none: the size overflowed).
template <class T>
std::expected<QwenHostKvStorage, std::string> zeroed_plane(std::optional<std::uint64_t> count, const char* what, const char* unit) {
    const char* refusal = "";
    if (count) {
        // The vector reports failure by exception, bad_alloc when memory runs out and length_error
        // when the count is above what a vector can hold. Both become text here, so callers deal
        // only with expected values.
        try {
            return QwenHostKvStorage{std::vector<T>(*count)};
        } catch (const std::bad_alloc&) {
            refusal = "out of memory";
        } catch (const std::length_error&) {
            refusal = "too large";
        }
    }
    // With no count nothing was attempted, so this refusal goes back without the stage-failure
    // note that a failed allocation gets.
    if (!count) return std::unexpected(fmt::format("qwen3-asr kv-cache {} allocation overflowed", what));
    return allocation_refused(fmt::format("qwen3-asr host KV {} allocation failed for {} {}: {}", what, *count, unit, refusal));
}

// A plane whose geometry gives zero elements also stays empty, and so reads as not allocated.
bool is_allocated(const QwenHostKvStorage& s) {
    return std::visit([](const auto& v) { return !v.empty(); }, s);
}

std::size_t storage_length(const QwenHostKvStorage& s) {
    return std::visit([](const auto& v) { return v.size(); }, s);
}

bool kv_row_finite(std::span<const float> row) {
    return std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); });
}

// Writes each head's part of `row` into plane row h·max_positions + position (q8_0 planes quantize it first).
std::expected<void, std::string> write_row(QwenHostKvStorage& plane, const QwenHostKvLayer& layer, std::uint64_t position,
                                           std::span<const float> row) {
    const std::uint64_t hd = layer.head_dim;
    auto* floats = std::get_if<std::vector<float>>(&plane);
    FirstFailure<std::string> run;
    // One offset formula serves both types because the unit follows the plane: head_dim floats, or
    // the encoded bytes of one head row. It has to match the pointer that `dst` is later added to.
    const std::uint64_t unit = floats ? hd : run.take(quantized_row_bytes(KvElementType::Q8_0, hd));
    const char* overflow =
        floats ? "qwen3-asr kv-cache storage indexing overflowed" : "qwen3-asr kv-cache q8 storage indexing overflowed";
    for (std::uint64_t h = 0; run && h < layer.n_kv_heads; ++h) {
        // subspan does not check its bounds, so the caller must pass a row of exactly n_kv_heads ×
        // head_dim values. With head_dim 4, head 1 takes values 4 to 7.
        const auto head = row.subspan(h * hd, hd);
        std::vector<std::uint8_t> q;
        if (!floats) {
            // Each head is quantized on its own, so its encoded blocks hold no values of another
            // head and can be stored in that head's part of the plane.
            q = run.take(quantize_rows_q8_0(KvElementType::Q8_0, head, hd, 1));
            // The copy below uses the size of `q`, and a longer row would run into the next
            // position's bytes.
            run.refuse_if(q.size() != unit, [&] {
                return fmt::format("qwen3-asr kv-cache q8 row size mismatch: got {} expected {}", q.size(), unit);
            });
        }
        std::uint64_t dst = 0;
        run.refuse_if(!head_row_offset(layer, h, position, unit, dst), [overflow] { return std::string(overflow); });
        // Leaves before the copy, as `dst` or `q` may be unusable. Heads copied in earlier rounds
        // stay in the plane; nothing is rolled back.
        if (!run) break;
        if (floats) {
            std::memcpy(floats->data() + dst, head.data(), hd * sizeof(float));
        } else {
            std::memcpy(std::get<std::vector<std::uint8_t>>(plane).data() + dst, q.data(), q.size());
        }
    }
    return std::move(run).result();
}

// How a plane type is named in the texts of its checks.
struct PlaneWords {
    const char* label;  // after "kv-cache"
    const char* type;
    const char* other;
};

// Both planes of `layer` as spans, of the length its geometry gives for `row_units` per head row.
template <class T>
std::expected<void, std::string> view_planes(const QwenHostKvLayer& layer, std::uint64_t row_units, PlaneWords words, std::span<const T>& keys,
                                             std::span<const T>& values) {
    // Full capacity is expected, not just the written part: 8 positions, 2 heads and 4 units a row
    // give 64. A deferred layer that has not been written has length 0 and fails the comparison
    // below.
    const auto expected = kv_product(layer.max_positions, layer.n_kv_heads, row_units);
    const auto* k = std::get_if<std::vector<T>>(&layer.keys);
    const auto* v = std::get_if<std::vector<T>>(&layer.values);
    FirstFailure<std::string> run;
    // The conditions are plain arguments and are evaluated even after an earlier refusal. That is
    // why the last one tests `k`, `v` and `expected` again before dereferencing them.
    run.refuse_if(!expected, [&] { return fmt::format("qwen3-asr kv-cache{} storage length overflowed", words.label); })
        .refuse_if(k == nullptr || v == nullptr, [&] { return fmt::format("host kv storage is {}, not {}", words.other, words.type); })
        .refuse_if(k && v && expected && (k->size() != *expected || v->size() != *expected), [&] {
            return fmt::format("qwen3-asr kv-cache{} storage length mismatch: keys={} values={} expected={}", words.label, k->size(),
                               v->size(), *expected);
        });
    // The pointers are known to be non-null only here. The spans borrow the layer's vectors, so
    // they are valid only while the layer lives and its planes are not replaced.
    if (run) {
        keys = *k;
        values = *v;
    }
    return std::move(run).result();
}

// A zeroed plane of the layer's type and geometry.
std::expected<QwenHostKvStorage, std::string> allocate_qwen_host_kv_storage(const QwenHostKvLayer& layer) {
    switch (layer.element_type) {
        case KvElementType::F32:
            return zeroed_plane<float>(kv_product(layer.n_kv_heads, layer.head_dim, layer.max_positions), "f32", "elements");
        case KvElementType::F16: return std::unexpected(std::string("host KV rejects f16 storage"));
        // Leaves the switch because the q8 size depends on the encoded row length, which has to be
        // worked out first and can be refused. The count is then in bytes, where f32 counts
        // elements.
        case KvElementType::Q8_0: break;
    }
    return and_then(quantized_row_bytes(KvElementType::Q8_0, layer.head_dim), [&](std::uint64_t row_bytes) {
        return zeroed_plane<std::uint8_t>(kv_product(layer.max_positions, layer.n_kv_heads, row_bytes), "q8", "bytes");
    });
}

}  // namespace

std::expected<QwenHostKvCache, std::string> build_qwen_host_kv_cache(std::uint64_t n_layers, std::uint64_t max_positions,
                                                                    std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                                                    KvElementType element_type, bool deferred) {
    QwenHostKvCache cache;
    FirstFailure<std::string> run;
    try {
        // Reserving the whole table first brings a failure out before any plane is allocated, and
        // later push_backs do not move the layers. The catch is wide enough for both an
        // out-of-memory and a too-large count.
        cache.reserve(n_layers);
    } catch (const std::exception&) {
        run.fail(allocation_refused(fmt::format("qwen-shaped host KV layer table allocation failed for {} layers: out of memory", n_layers)).error());
    }
    // The type and head width are checked inside the loop, so a request for zero layers returns an
    // empty cache without checking either.
    for (std::uint64_t i = 0; run && i < n_layers; ++i) {
        run.refuse_if(element_type == KvElementType::F16, [] { return std::string("host KV cache does not use f16 storage; use resident f16"); });
        run.take([&] { return check_quant_block_multiple(element_type, head_dim); });
        QwenHostKvLayer layer;
        // The variant starts out as a float vector. A q8 layer needs the byte alternative even
        // while empty, because the upload and view code test which alternative is held.
        if (element_type == KvElementType::Q8_0) layer.keys = layer.values = std::vector<std::uint8_t>{};
        layer.max_positions = max_positions;
        layer.n_kv_heads = n_kv_heads;
        layer.head_dim = head_dim;
        layer.element_type = element_type;
        for (QwenHostKvStorage* plane : {&layer.keys, &layer.values}) {
            if (deferred) continue;
            if (auto storage = run.value([&] { return allocate_qwen_host_kv_storage(layer); })) *plane = std::move(*storage);
        }
        // A layer enters the table only once its checks and allocations have succeeded, and the
        // first failure ends the loop.
        if (run) cache.push_back(std::move(layer));
    }
    return std::move(run).result(std::move(cache));
}

std::expected<void, std::string> append_qwen_host_kv_rows(QwenHostKvLayer& layer, std::uint64_t position,
                                                          std::span<const float> key_row, std::span<const float> value_row) {
    FirstFailure<std::string> run;
    // Empty, non-finite or out-of-range input is refused before the allocation below, so such a
    // call does not make a deferred layer take its full memory.
    run.refuse_if(key_row.empty() || value_row.empty(), [] { return std::string("qwen3-asr kv-cache write rejected empty key/value row"); })
        .refuse_if(!kv_row_finite(key_row) || !kv_row_finite(value_row),
                   [] { return std::string("qwen3-asr kv-cache write rejected non-finite key/value row"); })
        .refuse_if(position >= layer.max_positions, [&] {
            return fmt::format("qwen3-asr kv-cache write position {} exceeds max_positions={}", position, layer.max_positions);
        });
    std::uint64_t width;
    // No row can have UINT64_MAX floats, so an overflowing width ends in the mismatch refusal
    // further down instead of needing its own check.
    if (!mul(layer.n_kv_heads, layer.head_dim, width)) width = UINT64_MAX;
    for (QwenHostKvStorage* plane : {&layer.keys, &layer.values}) {
        if (!run || is_allocated(*plane)) continue;
        // Reached only for a plane that is still empty, so layers already allocated can be written
        // inside a native execution scope. allocation_refused is called for its failure note, and
        // `error()` takes the text back out.
        run.refuse_if(execution::current_native_execution_scope().has_value(), [] {
            return allocation_refused(
                       "qwen-shaped host KV attempted lazy allocation inside a native execution scope; construct an admitted "
                       "Qwen3AsrHostKvCacheOwner first")
                .error();
        });
        if (auto storage = run.value([&] { return allocate_qwen_host_kv_storage(layer); })) *plane = std::move(*storage);
    }
    // write_row cuts the rows by head without checking, so the width must be settled first. With 2
    // heads of 4 values, both rows must hold exactly 8 floats.
    run.refuse_if(key_row.size() != width || value_row.size() != width, [&] {
        return fmt::format("qwen3-asr kv-cache row width mismatch: key={} (expected {}), value={} (expected {})", key_row.size(),
                           width, value_row.size(), width);
    });
    run.take([&] { return write_row(layer.keys, layer, position, key_row); });
    run.take([&] { return write_row(layer.values, layer, position, value_row); });
    // The mark is the highest written position plus one, and it moves only when both planes were
    // written. With 10 positions written, rewriting position 3 leaves it at 10, while writing
    // position 10 makes it 11.
    if (run) layer.written_positions = std::max(layer.written_positions, position + 1);
    return std::move(run).result();
}

std::expected<QwenHostKvHistoryView, std::string> qwen_host_kv_layer_storage(const QwenHostKvLayer& layer) {
    // Only the span pair of the layer's own type is filled and the other stays empty, so a reader
    // must go by `element_type`. The spans cover all `max_positions` rows; `written_positions`
    // tells how far they hold history.
    QwenHostKvHistoryView view{layer.max_positions, layer.n_kv_heads, layer.head_dim, layer.written_positions, {}, {}, {}, {},
                               layer.element_type};
    if (layer.element_type == KvElementType::F16) return std::unexpected(std::string("host kv-cache history does not support f16"));
    FirstFailure<std::string> run;
    if (layer.element_type == KvElementType::F32) {
        run.take([&] { return view_planes<float>(layer, layer.head_dim, {"", "f32", "q8_0"}, view.f32_keys, view.f32_values); });
    } else {
        const auto row_bytes = run.take(quantized_row_bytes(KvElementType::Q8_0, layer.head_dim));
        run.take([&] { return view_planes<std::uint8_t>(layer, row_bytes, {" q8", "q8_0", "f32"}, view.q8_keys, view.q8_values); });
    }
    return std::move(run).result(std::move(view));
}

std::expected<void, GgmlCpuGraphError> upload_qwen_host_kv_prefix(const QwenHostKvLayer& layer, RunnerGraph& graph,
                                                                  ggml_tensor* key_tensor, ggml_tensor* value_tensor,
                                                                  std::uint64_t prefix, std::uint64_t span,
                                                                  const char* key_label, const char* value_label) {
    // Without history there is nothing to copy. Returning here also spares a deferred layer with
    // empty planes from the refusals below, and leaves the graph's tensors unallocated by this
    // call.
    if (prefix == 0) return {};
    GraphRun run;
    const auto refuse_if = [&run](bool failed, const char* reason) { refuse_unsupported_if(run, failed, reason); };
    refuse_if(span < prefix, "qwen kv-cache upload fixed span smaller than prefix");
    refuse_if(layer.written_positions < prefix, "qwen kv-cache upload requested unwritten prefix");
    std::uint64_t row_bytes = 0;
    switch (layer.element_type) {
        case KvElementType::F32:
            refuse_if(!std::holds_alternative<std::vector<float>>(layer.keys) || !std::holds_alternative<std::vector<float>>(layer.values),
                      "qwen kv-cache upload f32 storage missing");
            refuse_if(!mul(layer.head_dim, 4, row_bytes), "qwen kv-cache upload prefix overflow");
            break;
        case KvElementType::F16: refuse_if(true, "host kv-cache upload does not support f16 storage"); break;
        case KvElementType::Q8_0: {
            auto q = quantized_row_bytes(KvElementType::Q8_0, layer.head_dim);
            refuse_if(!q, "qwen kv-cache upload q8 row size invalid");
            refuse_if(!std::holds_alternative<std::vector<std::uint8_t>>(layer.keys) ||
                          !std::holds_alternative<std::vector<std::uint8_t>>(layer.values),
                      "qwen kv-cache upload q8 storage missing");
            // The zero only lets the size arithmetic below go on; a missing row size was already
            // refused above.
            row_bytes = q.value_or(0);
            break;
        }
    }
    // Source and target have different strides, since the plane spaces heads by `max_positions`
    // and the tensor by `span`. With 16-byte rows, prefix 3, span 4 and max_positions 8, these are
    // 48, 64 and 128 bytes: head 1 is read from byte 128 and written at byte 64.
    std::uint64_t prefix_bytes = 0, span_bytes = 0, head_bytes = 0;
    refuse_if(!mul(prefix, row_bytes, prefix_bytes), "qwen kv-cache upload prefix overflow");
    refuse_if(!mul(span, row_bytes, span_bytes), "qwen kv-cache upload stride overflow");
    refuse_if(!mul(layer.max_positions, row_bytes, head_bytes), "qwen kv-cache upload storage indexing overflow");
    const std::pair<const QwenHostKvStorage*, std::pair<ggml_tensor*, const char*>> planes[2] = {
        {&layer.keys, {key_tensor, key_label}}, {&layer.values, {value_tensor, value_label}}};
    // Comes before the copy loop because the input tensors need memory behind them before bytes
    // can be uploaded.
    run.take([&] { return allocate_step_buffer_tensors(graph); });
    for (const auto& [plane, target] : planes) {
        // Viewed as bytes so that one copy loop serves both types, as all strides above are in
        // bytes.
        const auto* base = std::visit([](const auto& v) { return reinterpret_cast<const std::uint8_t*>(v.data()); }, *plane);
        refuse_if(storage_length(*plane) == 0, "qwen kv-cache upload requested unwritten prefix");
        for (std::uint64_t h = 0; run && h < layer.n_kv_heads; ++h) {
            std::uint64_t src = 0, dst = 0;
            refuse_if(!mul(h, head_bytes, src), "qwen kv-cache upload storage indexing overflow");
            refuse_if(!mul(h, span_bytes, dst), "qwen kv-cache upload output indexing overflow");
            // One copy a head is enough because a head's positions lie next to each other. The
            // tensor's rows from `prefix` up to `span` are not written here.
            run.take([&] { return upload_tensor_bytes(graph, target.first, base + src, dst, prefix_bytes, target.second); });
        }
    }
    return std::move(run).result();
}

bool qwen_kv_cache_uses_q8(BackendClass backend_class, std::uint64_t head_dim, bool native_gqa, bool flash_attn) {
    // The switch is read first, so it forces f32 whatever the geometry check would say.
    if (registry::read_env_flag(kQwenKvCacheF32Switch)) return false;
    // Keys and values are both checked as q8_0, so there is no mixed choice. Only success matters:
    // the reason for a refusal is dropped and the caller just gets false.
    return nn::check_quantized_kv_geometry(KvElementType::Q8_0, KvElementType::Q8_0, backend_class, head_dim, native_gqa,
                                           flash_attn)
        .has_value();
}

}  // namespace vestral::models::qwen_decoder
