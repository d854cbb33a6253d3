/*
 * Builds a decoder that can run from a pack: it checks the tensor index, plans the layers, opens a
 * graph runner and binds or copies the weights into the runtime. Both load functions end in
 * build_planned_runtime, which creates tensors through one Loader and holds back uploads until
 * they all exist. The logits head ends up in the graph, in the runtime's host memory or in a
 * shared host copy, and qwen_decoder_logits_rows picks the matching path. The key/value cache
 * types are set last, from the backend and head width.
 */
#include "models/qwen_decoder/decoder_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <variant>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "registry/env_switch.h"
#include "registry/tensor_shape_contract.h"
#include "models/qwen_decoder/layer_plan.h"
#include "models/qwen_decoder/output_weights.h"
#include "nn/graph_run.h"
#include "nn/norm.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

// Gives the common type under which q, k and v can be stacked into one tensor, or nothing.
// Stacking puts their rows one after another, so the three must share both the element type and
// the row length stored_ne0; the output widths may differ.
std::optional<ggml_type> qwen_fused_qkv_type(const QwenLayerPlan& p, bool forbid) {
    if (forbid || !p.q.native || !p.k.native || !p.v.native) return std::nullopt;
    if (p.q.ggml_type != p.k.ggml_type || p.q.ggml_type != p.v.ggml_type) return std::nullopt;
    if (p.q.stored_ne0 != p.k.stored_ne0 || p.q.stored_ne0 != p.v.stored_ne0) return std::nullopt;
    return static_cast<ggml_type>(p.q.ggml_type);
}

namespace {

// Nine required tensors, two norms and three biases, enough for a layer with both kinds of
// optional tensor. Adapter tensors are counted separately.
constexpr std::uint64_t kTensorsPerLayer = 14;

// The first failed read is kept and every later read hands back nothing, so a layer is read
// without a check after each tensor. Uploads wait: the arena gets its storage with the first one,
// so every tensor exists first.
struct Loader {
    // The reader and the arena are held by reference, and queued uploads capture `this`. The
    // loader must therefore stay where it is, with both alive, until upload_queued has run.
    const GgufTensorReader& reader;
    StaticTensorArena& arena;
    const LoadedWeightSet* loaded;  // matrices are bound from it in place when set
    FirstFailure<std::string> run;
    // Built from `run` and `arena`, so it has to be declared after them.
    WeightPlacement<std::string> place{run, arena, nullptr, false, {}};
    // Sums matrices whether they were bound in place or copied; vectors are not counted.
    std::uint64_t matrix_bytes = 0;

    // Hands back null so that a reader can record its text and leave in one statement.
    ggml_tensor* fail(std::string text) {
        run.fail(std::move(text));
        return nullptr;
    }
    // f32 values another owner keeps.
    void borrow(ggml_tensor* t, std::span<const float> values) {
        // The queue holds only the span, so the owner must keep the values until the uploads run.
        // Adapter values from the options and a shared logits head come in this way.
        place.later([this, t, values] { place.upload(t, values, ggml_get_name(t)); });
    }
    // Stored bytes uploaded as they are, `offset` bytes into `t`.
    void upload_bytes(ggml_tensor* t, std::span<const unsigned char> bytes, std::uint64_t offset) {
        // Captures the span and not the bytes, which must stay valid until the queue runs. An
        // upload that fails is recorded in `run` like a failed read.
        place.later([this, t, bytes, offset] {
            run.take([&] { return upload_static_bytes(arena, t, {bytes.data(), bytes.size()}, offset, ggml_get_name(t)); });
        });
    }

    // `label` names the tensor in its upload's failure.
    ggml_tensor* vector(const std::string& name, std::uint64_t n, const char* label) {
        if (!run) return nullptr;
        const std::uint64_t dims[1] = {n};
        auto values = read_gguf_tensor_values(reader, name, dims);
        if (!values) return fail(fmt::format("qwen decoder tensor '{}': {}", name, values.error().message));
        // A single NaN or infinity in a norm or bias would spread through every later layer, so it
        // is refused at load.
        if (!std::ranges::all_of(*values, [](float v) { return std::isfinite(v); })) {
            return fail(fmt::format("qwen decoder tensor '{}' contains non-finite values", name));
        }
        auto t = arena_new_tensor_1d_f32(arena, n, label);
        if (!t) return fail(fmt::format("qwen decoder tensor '{}': {}", name, t.error().to_string()));
        // The values move into the queued closure, which owns them until the upload; the caller
        // gets the tensor before it holds any data.
        place.later([this, t = *t, values = std::move(*values)] { place.upload(t, values, ggml_get_name(t)); });
        return *t;
    }

    // A matrix [input, output] in its stored type: the loaded tensor itself, or an arena tensor the
    // pack's bytes are uploaded into as they are.
    ggml_tensor* matrix(const std::string& name, std::uint64_t input, std::uint64_t output, const char* label) {
        if (!run) return nullptr;
        const std::string wrong_shape = fmt::format("qwen decoder tensor '{}' is not a [{}, {}] matrix", name, input, output);
        if (loaded) {
            ggml_tensor* t = loaded->find(name);
            // With a loaded set there is no falling back to a copy: a tensor absent from the set
            // fails the load.
            if (t == nullptr) return fail("decode native 2D weight could not be bound zero-copy from the planned runtime source");
            if (ggml_n_dims(t) != 2 || std::uint64_t(t->ne[0]) != input || std::uint64_t(t->ne[1]) != output) return fail(wrong_shape);
            matrix_bytes += ggml_nbytes(t);
            return t;
        }
        auto layout = payload(name);
        if (!layout) return nullptr;
        if (layout->dims.size() != 2 || layout->dims[0] != input || layout->dims[1] != output) return fail(wrong_shape);
        auto t = arena_new_tensor_2d(arena, static_cast<ggml_type>(layout->ggml_type), input, output, label);
        if (!t) return fail(fmt::format("qwen decoder tensor '{}': {}", name, t.error().to_string()));
        // The type and shape fix how many bytes the tensor takes. A payload of another length
        // would leave part of it unset or run past its end.
        if (ggml_nbytes(*t) != layout->bytes.size()) {
            return fail(fmt::format("qwen decoder tensor '{}' holds {} bytes but its shape needs {}", name, layout->bytes.size(), ggml_nbytes(*t)));
        }
        upload_bytes(*t, layout->bytes, 0);
        matrix_bytes += layout->bytes.size();
        return *t;
    }

    // q, k and v one after the other along the output axis of one tensor of their common type.
    ggml_tensor* fused(std::span<const QwenProjectionPlan* const> parts) {
        std::uint64_t out = 0;
        // The layouts are kept because the full output width must be known before the tensor can
        // be created, and the uploads need that tensor.
        std::vector<GgufTensorLayout> layouts;
        for (const QwenProjectionPlan* p : parts) {
            auto layout = payload(p->tensor_name);
            if (!layout) return nullptr;
            layouts.push_back(std::move(*layout));
            if (__builtin_add_overflow(out, p->out_dim, &out)) return fail("fused qkv projection width overflow");
        }
        auto t = arena_new_tensor_2d(arena, static_cast<ggml_type>(parts[0]->ggml_type), parts[0]->in_dim, out, "qwen_llm_decode_qkv_weight");
        if (!t) return fail(fmt::format("qwen decoder fused qkv weight: {}", t.error().to_string()));
        // Rows are contiguous, so stacking outputs means joining the payloads. For 1024 inputs in
        // F16 with outputs 2048, 1024 and 1024, q starts at byte 0, k at 4,194,304 and v at
        // 6,291,456, and the end is 8,388,608, the size of a [1024, 4096] tensor.
        std::uint64_t offset = 0;
        for (const GgufTensorLayout& layout : layouts) {
            upload_bytes(*t, layout.bytes, offset);
            if (__builtin_add_overflow(offset, layout.bytes.size(), &offset)) return fail("fused qkv upload byte offset overflow");
        }
        // Confirms that the three payloads together fill the tensor exactly.
        if (offset != ggml_nbytes(*t)) return fail(fmt::format("qwen decoder fused qkv weight holds {} bytes but its shape needs {}", offset, ggml_nbytes(*t)));
        matrix_bytes += offset;
        return *t;
    }

    // The stored payload of one tensor, or nothing once a read failed.
    std::optional<GgufTensorLayout> payload(const std::string& name) {
        if (!run) return std::nullopt;
        auto slice = require_gguf_tensor(reader, name);
        // The lookup's error is passed on in place of a layout, so one message below covers both
        // steps.
        auto layout = slice ? describe_gguf_tensor_payload(reader, *slice) : std::unexpected(slice.error());
        if (layout) return std::move(*layout);
        fail(fmt::format("qwen decoder tensor '{}': {}", name, layout.error().message));
        return std::nullopt;
    }
};

// One layer's widths and head counts as its plan gives them.
struct QwenLayerGeometry {
    std::uint64_t d_model = 0, q_out = 0, k_out = 0, v_out = 0, head_dim = 0, n_q_heads = 0, n_kv_heads = 0;
    bool operator==(const QwenLayerGeometry&) const = default;
};

// Head counts are not read from the plan but divided out of the projection widths: q 2048 and k
// 1024 with head_dim 128 give 16 and 8 heads, a ratio of 2.
std::expected<QwenLayerGeometry, std::string> qwen_layer_geometry(const QwenLayerPlan& p) {
    const std::uint64_t d = p.d_model, head_dim = p.head_dim;
    const bool inputs = p.q.in_dim == d && p.k.in_dim == d && p.v.in_dim == d && p.gate.in_dim == d && p.up.in_dim == d;
    // The zero test on head_dim stands before the remainders, and the short circuit keeps them
    // from dividing by zero.
    if (!inputs || p.k.out_dim != p.v.out_dim || head_dim == 0 || p.q.out_dim % head_dim != 0 || p.k.out_dim % head_dim != 0) {
        return std::unexpected(std::string("qwen whole-decoder plan has inconsistent layer geometry"));
    }
    const QwenLayerGeometry g{d, p.q.out_dim, p.k.out_dim, p.v.out_dim, head_dim, p.q.out_dim / head_dim, p.k.out_dim / head_dim};
    // A projection of width 0 passes the remainder test above, so zero heads are caught here,
    // again ahead of the remainder.
    if (g.n_q_heads == 0 || g.n_kv_heads == 0 || g.n_q_heads % g.n_kv_heads != 0) {
        return std::unexpected(std::string("qwen whole-decoder plan has invalid q/kv head ratio"));
    }
    return g;
}

// A layer tensor missing or of the wrong shape; a matrix stored output-first gets the re-pack hint.
std::expected<void, std::string> check_layer_obligations(const GgufTensorIndex& index, const std::vector<TensorObligation>& layer) {
    auto failure = registry::check_tensor_shape_contract(index, layer);
    if (!failure) return {};
    // The failure holds one of two alternatives; once it is not a missing tensor, std::get below
    // takes it as a shape mismatch.
    if (const auto* missing = std::get_if<registry::MissingContractTensor>(&*failure)) {
        return std::unexpected(fmt::format("qwen decoder layer contract failed: required tensor '{}' is missing", missing->tensor));
    }
    const auto& mismatch = std::get<registry::TensorShapeMismatch>(*failure);
    std::string text = fmt::format("qwen decoder layer contract failed: tensor '{}' has invalid shape {}: {}", mismatch.tensor,
                                   mismatch.actual, mismatch.requirement);
    for (const TensorObligation& o : layer) {
        const auto* exact = std::get_if<registry::ExactDims>(&o.rule);
        if (o.tensor != mismatch.tensor || exact == nullptr || exact->dims.size() != 2) continue;
        // Compares the reported shape as text, so it depends on the mismatch writing its
        // dimensions as \"[a, b]\". If [1024, 2048] is required and [2048, 1024] was found, the
        // hint is added.
        if (mismatch.actual == fmt::format("[{}, {}]", exact->dims[1], exact->dims[0])) {
            text += fmt::format("; the matrix is stored [out, in], re-pack it as [{}, {}] (input first)", exact->dims[0], exact->dims[1]);
        }
    }
    return std::unexpected(text);
}

// The index entry must still be what planning saw: there, of the planned dims, type and bytes.
bool matches_plan(Loader& l, const std::string& name, const std::vector<std::uint64_t>& dims, std::uint64_t size, std::uint64_t offset,
                  std::uint32_t type, const char* missing) {
    // After a failure no further check is made, so the first text stands.
    if (!l.run) return false;
    const auto* entry = find_gguf_tensor_entry(*l.reader.index, name);
    if (entry == nullptr) {
        l.fail(missing);
        return false;
    }
    // Size and offset are compared as well as shape, so a tensor that has moved within the pack is
    // noticed even if its dimensions still fit.
    if (entry->dims != dims || entry->size_bytes != size || entry->offset_bytes != offset || entry->ggml_type != type) {
        l.fail(fmt::format("qwen decoder tensor '{}' no longer matches its layer plan", name));
        return false;
    }
    return true;
}

bool matches_plan(Loader& l, const QwenVectorPlan& p) {
    return matches_plan(l, p.tensor_name, {p.len}, p.size_bytes, p.offset_bytes, p.ggml_type,
                        "planned qwen vector is missing from materialization source");
}

bool matches_plan(Loader& l, const QwenProjectionPlan& p) {
    // Compares the dimensions in stored order; planned_matrix then asks the loader for the same
    // tensor as input by output.
    return matches_plan(l, p.tensor_name, {p.stored_ne0, p.stored_ne1}, p.size_bytes, p.offset_bytes, p.ggml_type,
                        "planned qwen projection is missing from materialization source");
}

ggml_tensor* planned_vector(Loader& l, const QwenVectorPlan& p, const char* label) {
    return matches_plan(l, p) ? l.vector(p.tensor_name, p.len, label) : nullptr;
}

ggml_tensor* planned_matrix(Loader& l, const QwenProjectionPlan& p, const char* label) {
    return matches_plan(l, p) ? l.matrix(p.tensor_name, p.in_dim, p.out_dim, label) : nullptr;
}

// Whether the pack's index entry of `name`, when there is one, is [ne0, ne1].
bool has_dims(const GgufTensorReader& reader, const std::string& name, std::uint64_t ne0, std::uint64_t ne1) {
    const auto* entry = find_gguf_tensor_entry(*reader.index, name);
    // A missing entry counts as a match, so the read that follows can report it as missing and not
    // as misshapen.
    return entry == nullptr || entry->dims == std::vector<std::uint64_t>{ne0, ne1};
}

// The [d_model, vocab] token embedding that graphs gather rows from: the loaded tensor itself, or
// a copy in the arena when no pack is loaded on the runner.
ggml_tensor* bind_device_token_embedding(Loader& l, const std::string& name, const QwenDecoderContractGeometry& g) {
    if (!l.run) return nullptr;
    // Looked up before has_dims, which would let an absent tensor through.
    if (find_gguf_tensor_entry(*l.reader.index, name) == nullptr) return l.fail(fmt::format("device token embedding tensor '{}' is missing", name));
    if (!has_dims(l.reader, name, g.d_model, g.vocab_size)) return l.fail("device token embedding must use canonical [d_model, vocab] layout");
    // The copy goes through the same matrix reader as the layers and so adds to matrix_bytes.
    if (!l.loaded) return l.matrix(name, g.d_model, g.vocab_size, name.c_str());
    ggml_tensor* t = l.loaded->find(name);
    return t != nullptr ? t : l.fail(fmt::format("device token embedding tensor '{}' was not bound", name));
}

// The adapter pair of one projection when the options target it.
nn::LoraPair allocate_qwen_lora_pair(Loader& l, std::span<const QwenLoraTarget> targets, const QwenProjectionPlan& p) {
    // Targets are matched by the projection's tensor name. One without a target gets an empty
    // pair, which is no failure.
    auto target = std::ranges::find(targets, p.tensor_name, &QwenLoraTarget::name);
    if (!l.run || target == targets.end()) return {};
    const QwenLoraTarget& t = *target;
    // `a` maps the input to the rank and `b` the rank to the output. For a [1024, 2048] projection
    // at rank 8, `a` must hold 8192 values and `b` 16,384.
    if (t.input_dim != p.in_dim || t.output_dim != p.out_dim || t.rank == 0 || t.a.size() != t.input_dim * t.rank ||
        t.b.size() != t.rank * t.output_dim) {
        l.fail(fmt::format("qwen LoRA target '{}' does not fit its projection [{}, {}]", t.name, p.in_dim, p.out_dim));
        return {};
    }
    auto a = arena_new_tensor_2d_f32(l.arena, t.input_dim, t.rank, "qwen_lora_a");
    // When the first allocation failed, its error is carried into `b`, so a single test covers
    // both.
    auto b = a ? arena_new_tensor_2d_f32(l.arena, t.rank, t.output_dim, "qwen_lora_b") : a;
    if (!b) {
        l.fail(b.error().to_string());
        return {};
    }
    l.borrow(*a, t.a);
    l.borrow(*b, t.b);
    return nn::LoraPair{*a, *b};
}

// Tells load_layer whether an adapter touches q, k or v, in which case they stay separate.
bool targets_any(std::span<const QwenLoraTarget> lora, std::initializer_list<const QwenProjectionPlan*> plans) {
    return std::ranges::any_of(plans, [&](const QwenProjectionPlan* p) { return std::ranges::find(lora, p->tensor_name, &QwenLoraTarget::name) != lora.end(); });
}

// One layer's weights; a failed read stays in the loader.
nn::LlmDecoderLayerWeights load_layer(Loader& l, const QwenLayerPlan& p, std::span<const QwenLoraTarget> lora, bool fuse) {
    nn::LlmDecoderLayerWeights w;
    // A failure here does not return: the loader remembers it, and the reads below hand back null.
    if (p.q_norm.has_value() != p.k_norm.has_value()) l.fail("qwen whole-decoder plan has asymmetric q/k norm");
    if (p.q_bias.has_value() != p.k_bias.has_value() || p.q_bias.has_value() != p.v_bias.has_value()) {
        l.fail("qwen whole-decoder plan has asymmetric q/k/v bias");
    }
    w.attn_norm = planned_vector(l, p.attn_norm, "qwen_llm_decode_attn_norm_weight");
    // An adapter pair is sized for one projection on its own, so a layer with one on q, k or v
    // keeps the split layout.
    const bool adapted_qkv = targets_any(lora, {&p.q, &p.k, &p.v});
    // Copied stacking is for a runner without a loaded pack; there the bytes are uploaded anyway
    // and can be joined on the way.
    if (!l.loaded && qwen_fused_qkv_type(p, !fuse || adapted_qkv)) {
        const QwenProjectionPlan* parts[3] = {&p.q, &p.k, &p.v};
        // All three plans are checked before a tensor is made. If one no longer matches,
        // projection1 stays null and the loader holds the reason.
        if (std::ranges::all_of(parts, [&](const QwenProjectionPlan* part) { return matches_plan(l, *part); })) w.projection1 = l.fused(parts);
        w.layout = nn::QkvLayout::FusedQkv;
    } else {
        w.layout = nn::QkvLayout::Split;
        w.projection1 = planned_matrix(l, p.q, "qwen_llm_decode_q_weight");
        w.projection2 = planned_matrix(l, p.k, "qwen_llm_decode_k_weight");
        w.projection3 = planned_matrix(l, p.v, "qwen_llm_decode_v_weight");
        // Loaded q and v that sit one after the other are one matrix without a copy.
        if (l.loaded && fuse && !adapted_qkv && l.run) {
            auto qv = fuse_adjacent_loaded_tensors(l.arena, w.projection1, w.projection3, "qwen_llm_decode_qv_weight");
            if (!qv) l.fail(qv.error().to_string());
            // The outer result is an error, the inner one says whether q and v could be joined. An
            // empty inner value is normal and leaves the split layout as set above.
            if (qv && *qv) {
                w.layout = nn::QkvLayout::FusedQv;
                w.projection1 = **qv;
                // In the joined layout projection1 covers q and v while k keeps its place in
                // projection2.
                w.projection3 = nullptr;
            }
        }
    }
    w.output = planned_matrix(l, p.o, "qwen_llm_decode_output_weight");
    w.ffn_norm = planned_vector(l, p.ffn_norm, "qwen_llm_decode_ffn_norm_weight");
    w.gate = planned_matrix(l, p.gate, "qwen_llm_decode_gate_weight");
    w.up = planned_matrix(l, p.up, "qwen_llm_decode_up_weight");
    w.down = planned_matrix(l, p.down, "qwen_llm_decode_down_weight");
    const std::pair<nn::LoraPair*, const QwenProjectionPlan*> adapted[] = {{&w.lora_q, &p.q},       {&w.lora_k, &p.k},   {&w.lora_v, &p.v},
                                                                         {&w.lora_o, &p.o},       {&w.lora_gate, &p.gate},
                                                                         {&w.lora_up, &p.up},     {&w.lora_down, &p.down}};
    // An untargeted projection gets an empty pair. q, k and v can be targeted here only when they
    // were left unfused above.
    for (const auto& [pair, plan] : adapted) *pair = allocate_qwen_lora_pair(l, lora, *plan);
    if (p.q_norm && p.k_norm) {
        w.q_norm = planned_vector(l, *p.q_norm, "qwen_llm_decode_q_norm_weight");
        w.k_norm = planned_vector(l, *p.k_norm, "qwen_llm_decode_k_norm_weight");
    }
    if (p.q_bias && p.k_bias && p.v_bias) {
        w.q_bias = planned_vector(l, *p.q_bias, "qwen_llm_decode_q_bias");
        w.k_bias = planned_vector(l, *p.k_bias, "qwen_llm_decode_k_bias");
        w.v_bias = planned_vector(l, *p.v_bias, "qwen_llm_decode_v_bias");
    }
    return w;
}

// The runtime from the pack's planned layers; the head comes from the pack, or is shared with a
// prepared runtime that already holds it on the host.
std::expected<QwenDecoderRuntime, QwenDecoderLoadError> build_planned_runtime(const GgufTensorReader& reader,
                                                                         const QwenDecoderContract& contract,
                                                                         std::span<const QwenLayerPlan> plans,
                                                                         std::shared_ptr<const QwenLogitsHead> shared_head,
                                                                         const QwenDecoderRuntimeOptions& options) {
    using Kind = QwenDecoderLoadError::Kind;
    // Pairs a message with the kind of failure, so callers can tell graph, tensor-read and
    // logits-head faults apart.
    auto failed = [](Kind kind, std::string message) { return std::unexpected(QwenDecoderLoadError{kind, std::move(message)}); };
    const QwenDecoderContractGeometry& g = contract.geometry;
    if (plans.empty()) return failed(Kind::Graph, "whole-decoder plan requires at least one layer");
    // The epsilon stops the norms from dividing by zero on an all-zero row; NaN and infinity are
    // refused along with zero and negative values.
    if (!std::isfinite(options.rms_epsilon) || options.rms_epsilon <= 0.0f) {
        return failed(Kind::Graph, "whole-decoder rms norm epsilon must be finite and positive");
    }
    // One layer adds about 60 nodes to a whole-decoder graph.
    GraphRunnerOptions runner_options;
    runner_options.cpu_threads = options.cpu_threads;
    runner_options.backend_kind = options.backend;
    runner_options.use_scheduler = options.scheduled;
    // Rounded up to a power of two: 28 layers give 64 × 28 + 65 = 1857 and so 2048 nodes, 32
    // layers give 2113 and so 4096.
    graph_context_bytes_stored(runner_options, std::bit_ceil(64 * g.n_layers + 65));
    std::optional<GgmlGraphRunner> runner;
    std::shared_ptr<const LoadedWeightSet> loaded;
    FirstFailure<QwenDecoderLoadError> opened;
    const auto graph_failed = [](const char*, const GgmlCpuGraphError& e) { return QwenDecoderLoadError{Kind::Graph, e.to_string()}; };
    // Fills `runner` and `loaded` through the references. Whether `loaded` is set decides later if
    // matrices are bound in place or copied into the arena.
    open_weight_runner(opened, runner, loaded, runner_options, options.bind_native, graph_failed);
    if (!opened) return std::move(opened).failure();
    // Tensor slots: the layers', 16 for the tail and two per adapter.
    std::uint64_t slots = 0;
    // 28 layers with two adapters need 28 × 14 + 16 + 4 = 412 slots. The last condition protects
    // the multiplication by the per-tensor overhead in the arena call below.
    if (__builtin_mul_overflow(g.n_layers, kTensorsPerLayer, &slots) ||
        __builtin_add_overflow(slots, 16 + 2 * std::uint64_t{options.lora_targets.size()}, &slots) || slots > UINT64_MAX / ggml_tensor_overhead()) {
        return failed(Kind::Graph, "qwen static arena byte count overflowed");
    }
    // The size covers tensor headers only; room for the data comes with the first upload.
    auto arena = create_static_tensor_arena_context(*runner, slots * ggml_tensor_overhead());
    if (!arena) return failed(Kind::Graph, arena.error().to_string());

    // The runner, weight set and arena belong to the runtime from here on, and the loader is built
    // on the arena in its new place.
    QwenDecoderRuntime rt{std::move(*runner), std::move(loaded), std::move(*arena)};
    rt.geometry = g;
    rt.q_width = g.n_heads * g.head_dim;
    rt.kv_width = g.n_kv_heads * g.head_dim;
    rt.rms_epsilon = options.rms_epsilon;
    // On the Gpu class the veto is set, so this lane is off there whatever the environment says.
    rt.native_gqa_lane = qwen_llm_native_gqa_enabled(options.backend == BackendClass::Gpu);
    Loader loader{reader, rt.weights, rt.loaded.get()};
    if (plans.size() != g.n_layers) return failed(Kind::Graph, "qwen whole-decoder plan has inconsistent layer geometry");
    rt.layers.reserve(g.n_layers);
    std::optional<QwenLayerGeometry> first;
    for (const QwenLayerPlan& plan : plans) {
        auto geometry = qwen_layer_geometry(plan);
        if (!geometry) return failed(Kind::Graph, geometry.error());
        // The graphs are built from the contract's widths, so the first layer must have them too.
        if (!first && (geometry->d_model != g.d_model || geometry->head_dim != g.head_dim || geometry->n_q_heads != g.n_heads ||
                       geometry->n_kv_heads != g.n_kv_heads)) {
            return failed(Kind::Graph, "qwen whole-decoder plan has inconsistent layer geometry");
        }
        // The first layer is measured against the contract and later ones against the layer
        // before, so all end up with the same widths. Graphs built from one set of widths rely on
        // this.
        if (first && *geometry != *first) return failed(Kind::Graph, "whole-decoder plan layers have inconsistent dimensions");
        first = *geometry;
        rt.layers.push_back(load_layer(loader, plan, options.lora_targets, options.fuse_qkv));
        // Checked after each layer, so a failed read stops the load before another layer is tried.
        if (auto read = loader.run.status(); !read) return failed(Kind::TensorRead, read.error());
    }
    // Taken before the embedding and the head are read, since those add to the same counter.
    rt.layer_weight_bytes = loader.matrix_bytes;
    rt.host_only = options.host_only;
    const QwenTailNames& tail = contract.tail_names;
    // Backends other than Cpu need the embedding beside the layers to look up token rows; on Cpu
    // it is bound only on request.
    if (options.backend != BackendClass::Cpu || options.device_token_embedding) {
        rt.device_token_embedding = bind_device_token_embedding(loader, std::string(tail.token_embd), g);
        rt.device_token_rows = g.vocab_size;
        if (auto read = loader.run.status(); !read) return failed(Kind::Graph, read.error());
    }
    // The head takes one of four routes: in the graph, copied from a shared host head or read from
    // the pack; on the host, shared with a prepared runtime or read afresh. graph_output is set on
    // the graph routes only, and qwen_decoder_logits_rows tells them apart by it.
    if (options.graph_logits) {
        rt.logits_head.hidden = g.d_model;
        rt.logits_head.vocab = g.vocab_size;
        rt.logits_head.epsilon = options.rms_epsilon;
        if (shared_head) {
            auto norm = arena_new_tensor_1d_f32(rt.weights, g.d_model, "qwen_llm_logits_output_norm_weight");
            auto matrix = arena_new_tensor_2d_f32(rt.weights, g.d_model, g.vocab_size, "qwen_llm_logits_output_weight");
            if (!norm || !matrix) return failed(Kind::LogitsHead, (!norm ? norm : matrix).error().to_string());
            // The lengths are checked before the values are queued, because the uploads must fill
            // these tensors exactly.
            if (shared_head->norm.size() != g.d_model) return failed(Kind::LogitsHead, "logits head norm weight width mismatch");
            if (shared_head->output.size() != g.d_model * g.vocab_size) return failed(Kind::LogitsHead, "logits head output weight shape mismatch");
            // The host vectors are borrowed, and this function's own reference to the shared head
            // keeps them alive through upload_queued.
            loader.borrow(*norm, shared_head->norm);
            loader.borrow(*matrix, shared_head->output);
            rt.logits_head.graph_norm = *norm;
            rt.logits_head.graph_output = *matrix;
        } else {
            // The pack's own head beside the layers: its matrix is used in place or copied as stored.
            const std::string output(tail.output_weight.value_or(tail.token_embd));
            rt.logits_head.graph_norm = loader.vector(std::string(tail.output_norm), g.d_model, "qwen_llm_fused_output_norm_weight");
            if (!has_dims(reader, output, g.d_model, g.vocab_size)) loader.fail("fused logits head requires direct [hidden, vocab] output weight");
            rt.logits_head.graph_output = loader.matrix(output, g.d_model, g.vocab_size, "qwen_llm_fused_output_weight");
            if (auto read = loader.run.status(); !read) return failed(Kind::LogitsHead, read.error());
        }
    } else if (shared_head) {
        if (shared_head->hidden != g.d_model || shared_head->vocab != g.vocab_size) {
            return failed(Kind::LogitsHead, "logits head output weight shape mismatch");
        }
        // Shares the host copy and its memory; the runtime's own head stays without values.
        rt.shared_logits_head = shared_head;
    } else {
        auto head = read_qwen_logits_head(reader, contract, options.rms_epsilon);
        if (!head) return failed(Kind::LogitsHead, head.error());
        rt.logits_head = std::move(*head);
    }
    // The last tensor must exist before this call, as the first upload fixes the arena's storage.
    // Tensors added afterwards would have no room.
    loader.place.upload_queued();
    if (auto ok = loader.run.status(); !ok) return failed(Kind::Graph, ok.error());
    // Needs the finished runtime, since the policy checks the cache types against the geometry
    // stored in it.
    if (auto ok = apply_qwen_kv_cache_policy(rt, qwen_kv_cache_uses_q8_for_backend(options.backend, g.head_dim)); !ok) {
        return failed(Kind::Graph, ok.error());
    }
    return rt;
}

}  // namespace

bool qwen_llm_native_gqa_enabled(bool veto) {
    // Returns before the environment is read, so a switch cannot override the veto.
    if (veto) return false;
    // Any reading other than Off leaves the lane on.
    return registry::read_env_switch(registry::kQwenLlmNativeGqa) != registry::SwitchValue::Off;
}

bool qwen_kv_cache_uses_q8_for_backend(BackendClass backend_class, std::uint64_t head_dim) {
    // The Gpu class doubles as the veto, so the policy is told the native lane is off on such a
    // backend.
    return qwen_kv_cache_uses_q8(backend_class, head_dim, qwen_llm_native_gqa_enabled(backend_class == BackendClass::Gpu), true);
}

bool qwen_resident_mode(const QwenDecoderRuntime& runtime) { return !runtime.host_only; }

bool qwen3_llm_logits_ggml_enabled() { return registry::read_env_flag(registry::kQwen3LlmLogitsGgml); }

bool qwen_decode_profile_enabled() {
    // A function-local static is initialised once even when threads race for it, and later changes
    // to the environment have no effect.
    static const bool enabled = registry::read_env_flag(registry::kQwenDecodeProfile);
    return enabled;
}

namespace {

constexpr const char* kLogitsInputsNonFinite = "qwen3-asr llm logits head inputs contain non-finite values";
constexpr const char* kLogitsOutputsNonFinite = "qwen3-asr llm logits head outputs contain non-finite values";

bool all_finite(std::span<const float> values) {
    return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

// One row is a hidden state; more are hidden rows.
std::string logits_hidden_shape_text(std::uint64_t values, std::uint64_t rows, std::uint64_t hidden_size) {
    // The wording depends on the row count alone, so a single-row call through the rows function
    // reads the same as one for a plain hidden state.
    if (rows == 1) return fmt::format("qwen3-asr llm logits head hidden state has invalid shape: got {}, expected hidden_size={}", values, hidden_size);
    return fmt::format("qwen3-asr llm logits head hidden rows have invalid shape: got {} values for {} row(s) of hidden_size={}", values, rows,
                       hidden_size);
}

}  // namespace

// The host path: scales the hidden state by its root mean square and the norm weights, then takes
// its dot product with each vocabulary row. For [3, 4] the mean square is 12.5 and the factor
// about 0.283, giving roughly [0.85, 1.13] before the weights.
std::expected<std::vector<float>, std::string> compute_qwen_logits(const QwenLogitsHead& head, std::span<const float> hidden) {
    if (hidden.size() != head.hidden) return std::unexpected(logits_hidden_shape_text(hidden.size(), 1, head.hidden));
    // Summed in double so that adding many squares loses little precision; the mean is narrowed to
    // float afterwards.
    double sum = 0;
    for (float v : hidden) {
        if (!std::isfinite(v)) return std::unexpected(std::string(kLogitsInputsNonFinite));
        sum += double(v) * v;
    }
    const float inv = 1.0f / std::sqrt(float(sum / double(head.hidden)) + head.epsilon);
    std::vector<float> normed(head.hidden);
    for (std::uint64_t i = 0; i < head.hidden; ++i) normed[i] = hidden[i] * inv * head.norm[i];
    // Each row's products go into independent lane sums the compiler keeps in vector registers: one
    // running sum would make every multiply-add wait for the one before it, and the head is most of
    // a decode step.
    constexpr std::uint64_t kLanes = 16;
    // The part of a row that fills whole lanes. A width of 1000 gives 62 × 16 = 992, and the last
    // 8 products are added one at a time below.
    const std::uint64_t whole = head.hidden / kLanes * kLanes;
    std::vector<float> logits(head.vocab);
    for (std::uint64_t v = 0; v < head.vocab; ++v) {
        const float* row = head.output.data() + v * head.hidden;
        float lanes[kLanes] = {};
        for (std::uint64_t i = 0; i < whole; i += kLanes) {
            for (std::uint64_t j = 0; j < kLanes; ++j) lanes[j] += row[i + j] * normed[i + j];
        }
        // The lanes are added in a fixed order. Changing their number changes the rounding, and so
        // the last bits of the logits.
        float acc = 0;
        for (float lane : lanes) acc += lane;
        for (std::uint64_t i = whole; i < head.hidden; ++i) acc += row[i] * normed[i];
        logits[v] = acc;
    }
    // Finite inputs can still overflow float in the products or sums, so the result is checked
    // too.
    if (!all_finite(logits)) return std::unexpected(std::string(kLogitsOutputsNonFinite));
    return logits;
}

ggml_tensor* build_fused_logits_output(GraphBuilder& b, const QwenLogitsHead& head, ggml_tensor* hidden, const char* label) {
    // mul_mat takes the [hidden, vocab] matrix and [hidden, rows] states and yields [vocab, rows],
    // which in memory is one full set of logits after another, the same order as host_logits_rows.
    return b.mul_mat(head.graph_output, nn::rms_norm(b, hidden, head.epsilon, head.graph_norm, {label, label, label}), label);
}

std::expected<std::vector<float>, std::string> qwen_decoder_logits(QwenDecoderRuntime& rt, std::span<const float> hidden) {
    return qwen_decoder_logits_rows(rt, hidden, 1);
}

namespace {

// Each row's logits from the host head in turn; the first failing row's error stops them.
std::expected<std::vector<float>, std::string> host_logits_rows(const QwenLogitsHead& head, std::span<const float> hidden, std::uint64_t rows) {
    FirstFailure<std::string> run;
    std::vector<float> out;
    out.reserve(rows * head.vocab);
    for (std::uint64_t r = 0; run && r < rows; ++r) {
        // Row r covers the values from r × hidden on, which the caller has already checked to
        // exist.
        const auto logits = run.take(compute_qwen_logits(head, hidden.subspan(r * head.hidden, head.hidden)));
        out.insert(out.end(), logits.begin(), logits.end());
    }
    return std::move(run).result(std::move(out));
}

}  // namespace

// Both paths return rows × vocab values, row after row, and refuse NaN or infinity going in and
// coming out with the same texts.
std::expected<std::vector<float>, std::string> qwen_decoder_logits_rows(QwenDecoderRuntime& rt, std::span<const float> hidden, std::uint64_t rows) {
    const QwenLogitsHead& head = rt.logits_head;
    const bool on_host = head.graph_output == nullptr;
    // A shared head is used only when the graph has none. Without either, the runtime's own host
    // head is read.
    const QwenLogitsHead& used = on_host && rt.shared_logits_head ? *rt.shared_logits_head : head;
    FirstFailure<std::string> run;
    // Zero rows are refused along with a wrong length. This comes first because the host path cuts
    // the input by these numbers without testing them again.
    run.refuse_if(rows == 0 || hidden.size() != rows * used.hidden, [&] { return logits_hidden_shape_text(hidden.size(), rows, used.hidden); });
    if (on_host) return run ? host_logits_rows(used, hidden, rows) : std::move(run).failure();
    // The host path makes this test inside compute_qwen_logits; the graph does not, so it is made
    // here.
    run.refuse_if(!all_finite(hidden), [] { return std::string(kLogitsInputsNonFinite); });
    constexpr const char* kHead = "qwen_llm_logits_head";
    const auto graph_failed = prefixed("qwen3-asr llm logits head ggml graph failed: ");
    // Opening the graph fails in the runner's own words, every later step after the head's prefix.
    auto out = run.value([&] {
        return nn::read_back_once(rt.runner, {kHead, kHead, nullptr}, [&](GraphBuilder& b) {
            ggml_tensor* x = b.new_input(GGML_TYPE_F32, {head.hidden, rows}, "qwen_llm_logits_hidden", kHead);
            return nn::ReadBackGraph{{build_fused_logits_output(b, head, x, kHead), head.vocab * rows}, {}, 0, {{x, hidden, "qwen_llm_logits_hidden", kHead}}};
        });
    }, [&](const nn::GraphOnceError& e) { return e.stage == nn::GraphOnceError::Stage::Start ? e.cause : graph_failed(e.cause); });
    // `out` is empty when the graph failed, and then there are no values to look at.
    run.refuse_if(out && !all_finite(out->result), [] { return std::string(kLogitsOutputsNonFinite); });
    return std::move(run).result([&] { return std::move(out->result); });
}

std::expected<void, std::string> check_qwen_decoder_tail(const GgufTensorIndex& index, const QwenDecoderContract& contract) {
    // The obligations are derived first, so a faulty geometry is reported before the index is
    // looked at.
    return and_then(qwen_decoder_tail_obligations(contract.geometry, contract.tail_names),
                    [&](const std::vector<TensorObligation>& tail) -> std::expected<void, std::string> {
                        if (auto failure = registry::check_tensor_shape_contract(index, tail)) {
                            return std::unexpected(
                                registry::tensor_contract_failure_text(registry::TensorContractUser::QwenDecoderTail, *failure));
                        }
                        return {};
                    });
}

std::expected<QwenDecoderRuntime, QwenDecoderLoadError> load_qwen_decoder_runtime(const GgufTensorReader& reader,
                                                                         const QwenDecoderContract& contract,
                                                                         const QwenDecoderRuntimeOptions& options) {
    using Kind = QwenDecoderLoadError::Kind;
    const auto& g = contract.geometry;
    const auto tensor_read = [](std::string text) { return QwenDecoderLoadError{Kind::TensorRead, std::move(text)}; };
    FirstFailure<QwenDecoderLoadError> run;
    // Layers, tail and plans are checked against the index before a runner is opened, so a pack
    // with wrong shapes fails before the cost of loading weights.
    for (std::uint64_t i = 0; run && i < g.n_layers; ++i) {
        const auto layer = run.take([&] { return qwen_decoder_layer_obligations_at(contract, i); }, tensor_read);
        run.take([&] { return check_layer_obligations(*reader.index, layer); }, tensor_read);
    }
    // A tail fault is reported as a logits-head failure, unlike the layer faults around it.
    run.take([&] { return check_qwen_decoder_tail(*reader.index, contract); }, [](std::string text) {
        return QwenDecoderLoadError{Kind::LogitsHead, fmt_qwen_decoder_tail_error({QwenDecoderTailError::Kind::TailContract, std::move(text)})};
    });
    const auto plans = run.take([&] { return plan_whole_decoder_layers(*reader.index, contract); },
                                [](const auto& error) { return QwenDecoderLoadError{Kind::TensorRead, fmt_qwen_llm_tensor_error(error)}; });
    // The null head tells the builder to take the head from the pack.
    return and_then(std::move(run).status(), [&] { return build_planned_runtime(reader, contract, plans, nullptr, options); });
}

std::expected<QwenDecoderRuntime, QwenDecoderLoadError> load_qwen_decoder_runtime_prepared(
    const GgufTensorReader& reader, const QwenDecoderContract& contract, std::shared_ptr<const std::vector<QwenLayerPlan>> plans,
    std::shared_ptr<const QwenLogitsHead> head, const QwenDecoderRuntimeOptions& options, BackendClass selection) {
    using Kind = QwenDecoderLoadError::Kind;
    FirstFailure<QwenDecoderLoadError> run;
    // The options must name the backend that was already chosen, since the builder follows the
    // options alone. The test for missing plans guards the dereference below.
    run.refuse_if(options.backend != selection, [] {
           return QwenDecoderLoadError{
               Kind::Graph, graph_error::unsupported("prepared decoder graph config backend does not match resolved runtime").to_string()};
       }).refuse_if(!plans, [] { return QwenDecoderLoadError{Kind::Graph, "prepared decoder pieces are missing"}; });
    // The plans stay alive through this function's own shared pointer, while the head is passed on
    // so that the runtime may keep it.
    auto rt = and_then(std::move(run).status(), [&] { return build_planned_runtime(reader, contract, *plans, std::move(head), options); });
    // The prepared form has no tensor-read failure: the plans were checked when they were made.
    if (!rt && rt.error().kind == Kind::TensorRead) rt.error().kind = Kind::Graph;
    return rt;
}

// Host f32 copy of a [d_model, vocab] matrix: row v holds vocabulary entry v.
std::expected<QwenLogitsHead, std::string> read_qwen_logits_head(const GgufTensorReader& reader, const QwenDecoderContract& c,
                                                                 float epsilon) {
    const auto& g = c.geometry;
    const std::string norm_name(c.tail_names.output_norm);
    // With a tied output the token embedding is read a second time as the head matrix.
    const std::string output_name(c.tail_names.output_weight.value_or(c.tail_names.token_embd));
    const std::uint64_t norm_dims[1] = {g.d_model};
    const std::uint64_t output_dims[2] = {g.d_model, g.vocab_size};
    QwenLogitsHead head;
    FirstFailure<std::string> run;
    // Gives both reads one error text and one failure store; the norm is read first, so its
    // failure is the one kept.
    const auto read = [&](const std::string& name, std::span<const std::uint64_t> dims) {
        return run.take([&] { return read_gguf_tensor_values(reader, name, dims); },
                        [&](const auto& error) { return fmt::format("qwen decoder tensor '{}': {}", name, error.message); });
    };
    head.norm = read(norm_name, norm_dims);
    // As f32 this is the large part of the head: d_model 1024 and 150,000 entries take 614,400,000
    // bytes.
    head.output = read(output_name, output_dims);
    head.hidden = g.d_model;
    head.vocab = g.vocab_size;
    head.epsilon = epsilon;
    return std::move(run).result(std::move(head));
}

std::expected<void, std::string> apply_qwen_kv_cache_policy(QwenDecoderRuntime& runtime, bool use_q8) {
    // Without Q8_0 the two caches differ in type, F32 on the host and F16 for the resident one;
    // with it both hold the same type.
    const KvElementType host = use_q8 ? KvElementType::Q8_0 : KvElementType::F32;
    const KvElementType resident = use_q8 ? KvElementType::Q8_0 : KvElementType::F16;
    // A quantised row must consist of whole blocks. Q8_0 has 32 values to a block, so head_dim 128
    // makes 4 blocks while 100 is refused. Both types are tested before anything changes, so a
    // refusal leaves the runtime as it was.
    if (!check_quant_block_multiple(host, runtime.geometry.head_dim) || !check_quant_block_multiple(resident, runtime.geometry.head_dim)) {
        return std::unexpected(std::string("llm KV cache policy is incompatible with decoder head_dim"));
    }
    // Planes of the old types go with the graph that holds them.
    runtime.reuse_graph.reset();
    runtime.host_kv_element_type = host;
    runtime.resident_kv_element_type = resident;
    return {};
}

}  // namespace vestral::models::qwen_decoder
