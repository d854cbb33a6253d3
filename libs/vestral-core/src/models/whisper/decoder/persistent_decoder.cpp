/*
 * Builds and runs a decoder whose weights, self-attention planes and cross-attention store stay on
 * one runner between calls. build() makes these once; populate_cross_cache() then projects a
 * request's encoder output into one sequence's rows of the store, which has to happen before steps
 * read them. step() builds a new graph for a prompt or a token, while reusable_step() runs one
 * token with a graph slot that outlives the call. Both go by the position the caller gives, so
 * positions must follow on from each other. Graphs can be released and made again without losing
 * the planes.
 */
#include "models/whisper/decoder/persistent_decoder.h"

#include <fmt/format.h>

#include "common/env.h"
#include "common/first_failure.h"
#include "decoding/row_scan.h"
#include "decoding/self_kv_step_check.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/trace_output.h"
#include "models/whisper/decoder/cross_store.h"
#include "models/whisper/decoder/decoder_step_host.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/runner_options.h"
#include "models/whisper/runtime/trace.h"
#include "nn/graph_run.h"
#include "nn/labelled.h"
#include "nn/linear.h"
#include "nn/masks.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;

namespace {

// The cross-attention store's key and value planes: the tensor, its creation, and the steps that write one
// sequence's rows into it.
struct CrossPlaneLabels {
    const char *name, *create, *project, *bias, *reshape, *permute, *view, *copy, *root;
};
// Index 0 is the keys and index 1 the values; allocate_cross_store and prepare_cross_cache both
// count on that order. The keys have a null bias label because they are projected without a bias
// tensor, so giving them one would need a label here too.
constexpr CrossPlaneLabels kCrossPlanes[2] = {
    {"decoder_persistent_cross_attn_k_cache", "ggml_new_tensor_4d_f16(persistent_cross_k_storage)", "ggml_mul_mat(cross_k_linear)", nullptr,
     "ggml_reshape_3d(cross_k_write)", "ggml_permute(cross_k_write)", "ggml_view_3d(cross_k_write)", "ggml_cpy(cross_k_write)",
     "ggml_build_forward_expand(cross_k_write)"},
    {"decoder_persistent_cross_attn_v_cache", "ggml_new_tensor_4d_f16(persistent_cross_v_storage)", "ggml_mul_mat(cross_v_linear)",
     "ggml_add(cross_v_linear_bias)", "ggml_reshape_3d(cross_v_write)", "ggml_permute(cross_v_write)", "ggml_view_3d(cross_v_write)",
     "ggml_cpy(cross_v_write)", "ggml_build_forward_expand(cross_v_write)"}};

// A step's logits, then the cross-attention weights when asked; allocated before the uploads.
constexpr nn::ReadBackLabels kStepOutputs{"ggml_set_output(logits)", "ggml_set_output(cross_attention)",
                                          "ggml_backend_sched_alloc_graph(decoder_logits)"};

// Slots count from 0: with n_seq 2, slot 1 passes and slot 2 is refused. prepare_cross_cache turns
// the slot into a byte offset, which for a slot past the last would point beyond the planes.
std::expected<void, WhisperDecoderGraphError> check_cross_slot(std::uint64_t slot, std::uint64_t n_seq) {
    if (slot >= n_seq) return decoder_input_invalid(fmt::format("decoder persistent cross-attention slot {} exceeds n_seq {}", slot, n_seq));
    return {};
}

// Written when VESTRAL_WHISPER_GGML_TRACE is present, with any value.
void trace_cache_build(const DecoderArenaTimings& load, std::uint64_t arena_init_ms, std::uint64_t self_kv_alloc_ms, std::uint64_t borrowed,
                       const TracePhases& phases) {
    if (!env_var("VESTRAL_WHISPER_GGML_TRACE")) return;
    // Linear weights and vectors are read layer by layer together: their time is one figure.
    ggml_runtime::write_trace_line(fmt::format(
        "vestral_whisper_ggml_trace stage=decoder_persistent_cache event=detail status=ok arena_init_ms={} "
        "embeddings_ms={} self_kv_alloc_ms={} linear_weights_ms={} vectors_ms=0 cross_attention_ms=0 upload_count={} "
        "upload_bytes={} upload_ms={} borrowed_count={} total_ms={}",
        arena_init_ms, load.embeddings_ms, self_kv_alloc_ms, load.weights_ms, load.upload_count, load.upload_bytes, load.upload_ms, borrowed,
        elapsed_ms(phases.start())));
}

// The cache's sequences and the decoder's layer and head counts, before anything is made.
std::expected<void, WhisperDecoderGraphError> check_cache_shape(const WhisperDecoderDims& d, std::uint64_t n_seq) {
    if (n_seq == 0) return decoder_input_invalid("whisper decoder persistent cache n_seq must be positive");
    // The order of the tests matters: heads is compared with 0 before the modulo, which would
    // otherwise divide by zero. Width 384 splits into 6 heads of 64; 5 heads leave a remainder of
    // 4 and are refused.
    if (d.layers == 0 || d.heads == 0 || d.hidden % d.heads != 0) {
        return decoder_input_invalid("decoder layer and head counts must be positive and divide the width");
    }
    return {};
}

}  // namespace

// Takes over the runner and what was made on it, and nothing more: dimensions, sequence count,
// store type, weights and cross-attention planes are still unset. build() fills them in before it
// hands the decoder out.
WhisperPersistentDecoder::WhisperPersistentDecoder(GgmlGraphRunner runner, StaticTensorArena weights,
                                                   nn::ResidentKvCache self_kv, StaticTensorArena cross)
    : runner_(std::move(runner)), weights_(std::move(weights)), self_kv_(std::move(self_kv)), cross_(std::move(cross)) {}

// A key and a value row of the cross-attention store at one frame, every layer.
std::uint64_t WhisperPersistentDecoder::cross_row_bytes() const { return 2 * dims_.layers * ggml_row_size(cross_type_, dims_.hidden); }

// The size of the whole store, padding rows and all sequences included, unlike step_read_bytes,
// which counts the encoder's real frames of one sequence.
std::uint64_t WhisperPersistentDecoder::cross_cache_bytes() const { return cross_row_bytes() * padded_context_ * n_seq_; }

// Bytes a one-token step at this position reads: weights, one sequence's cross-attention rows, and
// the self-attention rows from 0 up to and including its own, hence the + 1. With 4 layers at
// width 384 a self-attention row is 2 * 4 * 384 * 2 = 6144 bytes, so position 9 reads ten of them,
// 61440 bytes.
std::uint64_t WhisperPersistentDecoder::step_read_bytes(std::uint64_t position) const {
    const std::uint64_t self_row_bytes = 2 * dims_.layers * dims_.hidden * 2;  // a key and a value row of f16, every layer
    return w_.step_weight_bytes + cross_row_bytes() * dims_.encoder_frames + self_row_bytes * (position + 1);
}

// The three graphs are optional and add their working memory only while they are kept. They are
// the ones release_transient_working_set drops, so the figure falls after that call.
std::uint64_t WhisperPersistentDecoder::held_bytes() const {
    std::uint64_t bytes = kept_runner_bytes(runner_, weights_, self_kv_.arena, cross_);
    for (const auto* kept : {&reusable_, &batched_})
        if (*kept) bytes += graph_working_bytes(kept->value().session.graph());
    if (cross_write_) bytes += graph_working_bytes(cross_write_->session.graph());
    return bytes;
}

// Rounds up to the next multiple of 256: 1500 frames become 1536, 256 stays 256 and 0 stays 0.
std::uint64_t whisper_padded_cross_context(std::uint64_t frames) { return (frames + 255) / 256 * 256; }

// Makes the parts in the order they depend on each other: the runner first, since the arenas are
// made on it, then the decoder that owns them, then the weights and the cross-attention store. The
// store's type has to be set before allocate_cross_store, which sizes and creates the planes with
// it. A failure at any point returns its error, and what was made so far is destroyed on the way
// out.
std::expected<WhisperPersistentDecoder, WhisperDecoderGraphError> WhisperPersistentDecoder::build(
    const WhisperDecoderTensorBinding& b, const DecoderTensorSource& source, std::uint64_t encoder_frames,
    const GraphRunnerOptions& options, WhisperPackWeights pack_weights, std::uint64_t n_seq) {
    const WhisperDecoderDims d = whisper_decoder_dims(b, encoder_frames);
    if (auto ok = check_cache_shape(d, n_seq); !ok) return std::unexpected(ok.error());
    TracePhases phases;
    auto runner = init_graph_runner_backend(options);
    if (!runner) return decoder_cause_failure("could not initialize static decoder cache runner", runner.error());
    auto weights = create_static_tensor_arena_context(*runner, graph_context_bytes(whisper_decoder_arena_tensors(d.layers)));
    if (!weights) return decoder_cause_failure("could not initialize decoder persistent weight arena", weights.error());
    const std::uint64_t arena_init_ms = phases.lap_ms();
    // Sized for max_positions rows of every sequence at once, so no step has to grow it; the host
    // step, by contrast, makes planes for its own T tokens.
    auto self_kv = nn::build_resident_kv_cache(*runner, d.layers, d.head_dim, d.max_positions, d.heads, n_seq,
                                               "decoder_persistent_self_kv", KvElementType::F16, KvElementType::F16);
    if (!self_kv) return decoder_op_failed("decoder_persistent_self_kv", self_kv.error());
    auto cross = create_static_tensor_arena_context(*runner, graph_context_bytes(2 + 2 * d.layers));
    if (!cross) return decoder_op_failed("static_tensor_arena(decoder_persistent_cross)", cross.error());
    // This lap covers the self-attention planes and the context of the cross-attention arena. The
    // planes of that arena get their memory later, in allocate_cross_store.
    const std::uint64_t self_kv_alloc_ms = phases.lap_ms();
    // The local runner and arenas are moved from at this point, so everything below has to go
    // through the members of dec.
    WhisperPersistentDecoder dec(std::move(*runner), std::move(*weights), std::move(*self_kv), std::move(*cross));
    dec.dims_ = d;
    dec.n_seq_ = n_seq;
    dec.cross_type_ = whisper_cross_store_type(b, source, dec.runner_.backend_kind);
    // Loaded only when something could be borrowed: f16 weights are, or the pack holds quantized ones.
    if (pack_weights.loaded) {
        // A set the caller has already loaded comes first: it is taken over and the pack is not
        // read again.
        dec.loaded_ = std::move(pack_weights.loaded);
    } else if (pack_weights.pack && (pack_weights.use_loaded_f16 || whisper_decoder_has_quantized_weights(b, source))) {
        auto set = load_gguf_weights_to_backend(dec.runner_, *pack_weights.pack);
        if (!set) return decoder_cause_failure("could not load decoder weight context", set.error());
        dec.loaded_ = std::move(*set);
    }
    DecoderArenaTimings load;
    // The loaded set is passed as a plain pointer, null when nothing was loaded. Weights borrowed
    // from it are not copied into the arena, so loaded_ has to live as long as w_ does.
    auto arena = load_whisper_decoder_arena(dec.weights_, b, source, d, {dec.loaded_.get(), pack_weights.use_loaded_f16}, load);
    if (!arena) return std::unexpected(arena.error());
    dec.w_ = std::move(*arena);
    if (auto ok = dec.allocate_cross_store(); !ok) return std::unexpected(ok.error());
    trace_cache_build(load, arena_init_ms, self_kv_alloc_ms, dec.w_.borrowed, phases);
    return dec;
}

// Per layer one key and one value plane [head_dim, P, H, S] of the store's type, head-major: a one-token
// step reads each head's P rows as one stream. A step reads one sequence's first T rows of every head, or
// the P rows of every sequence (rows past T pad each sequence's rows to a multiple of 256).
std::expected<void, WhisperDecoderGraphError> WhisperPersistentDecoder::allocate_cross_store() {
    const WhisperDecoderDims& d = dims_;
    padded_context_ = whisper_padded_cross_context(d.encoder_frames);
    std::uint64_t plane_bytes = 0;
    // One row holds all heads of a frame, as head_dim * heads is the width. In f16 at width 384
    // that is 768 bytes, and 1536 padded rows make 1179648 bytes a sequence. The total only serves
    // to refuse an overflowing size before any tensor is created.
    if (__builtin_mul_overflow(ggml_row_size(cross_type_, d.hidden), padded_context_, &plane_bytes) ||
        __builtin_mul_overflow(plane_bytes, n_seq_, &plane_bytes)) {
        return decoder_input_invalid("persistent cross-attention plane size overflows usize");
    }
    for (std::uint64_t i = 0; i < d.layers; ++i) {
        ggml_tensor* planes[2] = {};
        for (int kv = 0; kv < 2; ++kv) {
            auto t = arena_new_tensor_4d(cross_, cross_type_, d.head_dim, padded_context_, d.heads, n_seq_, kCrossPlanes[kv].name);
            if (!t) return decoder_op_failed(kCrossPlanes[kv].create, t.error());
            planes[kv] = *t;
        }
        cross_planes_.push_back({planes[0], planes[1], true});
    }
    // The planes of all layers get their memory in this one allocation, so it has to follow the
    // loop and come before the clear, which needs the buffer.
    if (auto ok = allocate_static_arena_tensor(cross_); !ok) return decoder_op_failed("decoder_persistent_arena_alloc", ok.error());
    // A sequence not yet filled is still read by the batched graphs: zeros, not old memory that
    // may hold non-finite values, keep its logits finite.
    ggml_backend_buffer_clear(cross_.storage->buffer(), 0);
    return {};
}

// One graph writes every layer's keys (no bias) and values of the encoder output into the rows of one
// sequence: each projection goes into its plane by one copy through a head-major view of it, and the
// projections share memory once copied (a graph that held them all took 46 MB at Whisper tiny's width).
std::expected<void, WhisperDecoderGraphError> WhisperPersistentDecoder::prepare_cross_cache(std::uint64_t slot) {
    const WhisperDecoderDims& d = dims_;
    // The previous write graph goes first, even when the slot is then refused: after a failure
    // cross_write_ is empty and can't be mistaken for a graph of the requested slot.
    cross_write_.reset();
    if (auto ok = check_cross_slot(slot, n_seq_); !ok) return ok;
    // Room for 16 nodes a layer, shared by the key and the value write, plus 8 for the graph: 72
    // for 4 layers. A ggml graph has a fixed capacity, so operations added to the write below must
    // fit in this figure.
    const std::uint64_t nodes = d.layers * 16 + 8;
    auto session = open_persistent_graph_context(runner_, graph_context_bytes(nodes), nodes, false);
    if (!session) return decoder_op_failed("decoder_persistent_cache_prepare", session.error());
    GraphBuilder b(session->graph());
    ggml_tensor* input = nn::declare_input(b, GGML_TYPE_F32, {d.hidden, d.encoder_frames}, "cross_cache_input",
                                           "ggml_new_tensor_2d(cross_cache_input)", "ggml_set_input(cross_cache_input)");
    // [hidden, frames] as [head_dim, frames, H], into the sequence's first frames rows of every head.
    auto write = [&](ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* plane, const CrossPlaneLabels& l) {
        ggml_tensor* projection = nn::linear_optional_bias(b, input, {weight, bias, false, l.project, l.bias});
        // The view keeps the plane's own strides, so in each head it covers the first
        // encoder_frames rows and steps over the padding; slot * nb[3] moves it to the sequence.
        // With 1500 frames in 1536 rows, the last 36 rows of each head are left untouched.
        ggml_tensor* dst = b.view_3d(plane, d.head_dim, d.encoder_frames, d.heads, plane->nb[1], plane->nb[2], slot * plane->nb[3], l.view);
        nn::write_cross_heads(b, projection, dst, d.head_dim, d.heads, d.encoder_frames, {l.reshape, l.permute, l.copy, l.root});
    };
    for (std::size_t i = 0; i < w_.layers.size(); ++i) {
        write(w_.layers[i].cross_k_weight, nullptr, cross_planes_[i].key, kCrossPlanes[0]);
        write(w_.layers[i].cross_v_weight, w_.layers[i].cross_v_bias, cross_planes_[i].value, kCrossPlanes[1]);
    }
    // Gives the graph its memory without running it, which leaves populate_cross_cache only the
    // upload and the compute.
    b.check("ggml_backend_sched_alloc_graph(cross_kv_write)", [](RunnerGraph& graph) { return prepare_side_effect_graph(graph, true); });
    if (auto ok = b.status(); !ok) return decoder_op_failed(ok.error().label, ok.error().error);
    // The slot is kept beside the graph because its offset is fixed in the views: the graph can
    // write to no other sequence, and populate_cross_cache compares the slot before using it.
    cross_write_.emplace(CrossWriteGraph{std::move(*session), input, slot});
    return {};
}

// Fills one sequence's rows from the encoder output, with the graph prepare_cross_cache made ahead
// for this slot or, failing that, one made now. Size and slot are checked before a prepared graph
// is touched, so a refused input leaves it ready for the next call. Until this has succeeded for a
// slot, its rows hold zeros or the previous request's values.
std::expected<void, WhisperDecoderGraphError> WhisperPersistentDecoder::populate_cross_cache(
    std::span<const float> encoder_hidden, std::uint64_t slot) {
    constexpr std::string_view label = "decoder_persistent_cross_attn_cache";
    const WhisperDecoderDims& d = dims_;
    TracePhases phases;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(d.hidden, d.encoder_frames, &expected)) {
        return decoder_input_invalid("persistent cross-attention cache shape overflows usize");
    }
    if (auto ok = check_cross_slot(slot, n_seq_); !ok) return ok;
    if (encoder_hidden.size() != expected) {
        return decoder_input_invalid(fmt::format("{} input has {} elements but expected {}", label, encoder_hidden.size(), expected));
    }
    if (!cross_write_ || cross_write_->slot != slot) {
        if (auto ok = prepare_cross_cache(slot); !ok) return ok;
    }
    // Each request prepares its own write: the graph goes once it has run, whatever the outcome.
    CrossWriteGraph write = std::move(*cross_write_);
    // Needed although the graph was just moved out: a moved-from optional still counts as holding
    // a value, so the next call for the same slot would take the emptied graph for a prepared one.
    cross_write_.reset();
    const std::uint64_t graph_build_ms = phases.lap_ms();
    RunnerGraph& g = write.session.graph();
    if (auto ok = upload_f32_input(g, write.input, encoder_hidden, "cross_cache_input"); !ok) {
        return decoder_cause_failure("could not upload tensor 'cross_cache_input'", ok.error());
    }
    const std::uint64_t upload_ms = phases.lap_ms();
    // The graph is run for its writes into the planes alone; nothing is read back.
    if (auto ok = compute_side_effect_graph(g); !ok) return decoder_cause_failure(fmt::format("{} cache projection write failed", label), ok.error());
    const std::uint64_t compute_ms = phases.lap_ms();
    if (env_var("VESTRAL_WHISPER_GGML_TRACE")) {
        // The input goes up as f32 on this runner.
        ggml_runtime::write_trace_line(fmt::format(
            "vestral_whisper_ggml_trace stage=decoder_persistent_cache event=populate_upload status=ok input_upload_f16=0 input_bytes={}",
            encoder_hidden.size() * 4));
        ggml_runtime::write_trace_line(fmt::format(
            "vestral_whisper_ggml_trace stage=decoder_persistent_cache event=populate_detail status=ok task_count={} "
            "input_bytes={} cross_cache_len_per_layer={} graph_build_ms={} upload_ms={} compute_ms={} total_ms={}",
            w_.layers.size(), encoder_hidden.size() * 4, expected, graph_build_ms, upload_ms, compute_ms, elapsed_ms(phases.start())));
    }
    return {};
}

// Runs a prompt or one token through a graph made for this call and adds the tokens' keys and
// values to the self-attention planes. It returns the last token's logits, limited to logit_rows
// when given, and its cross-attention profile when asked.
std::expected<WhisperPersistentDecoder::StepOutput, WhisperDecoderGraphError> WhisperPersistentDecoder::step(
    std::span<const std::uint32_t> tokens, std::uint64_t position_offset, bool cross_attention,
    std::optional<WhisperLogitRows> logit_rows) {
    const WhisperDecoderDims& d = dims_;
    TracePhases phases;
    const std::uint64_t T = tokens.size(), total = position_offset + T;
    auto input = step_inputs(tokens, position_offset);
    if (!input) return std::unexpected(input.error());
    // Compared as count > vocab - first because first + count could wrap; first is tested before
    // that, so the subtraction can't go below zero. With a vocabulary of 100, first 90 and count
    // 10 fit, while count 11 is refused.
    if (logit_rows && (logit_rows->count == 0 || logit_rows->first > d.vocab || logit_rows->count > d.vocab - logit_rows->first)) {
        return decoder_input_invalid(fmt::format("decoder logit rows: {} from id {} do not fit the vocabulary of {}", logit_rows->count,
                                                 logit_rows->first, d.vocab));
    }
    const std::uint64_t width = logit_rows ? logit_rows->count : d.vocab;
    auto started = start_graph(runner_);
    if (!started) return decoder_execution_failed(started.error());
    DecoderGraphBuild build(*started);
    GraphBuilder& b = build.builder;
    ggml_tensor* id_tensor = nn::declare_input(b, GGML_TYPE_I32, {T}, "decoder_token_ids", "ggml_new_tensor_1d_i32(token_ids)", "ggml_set_input(token_ids)");
    ggml_tensor* position_tensor =
        nn::declare_input(b, GGML_TYPE_I32, {T}, "decoder_position_ids", "ggml_new_tensor_1d_i32(position_ids)", "ggml_set_input(position_ids)");
    ggml_tensor* hidden = embed_inputs(b, id_tensor, position_tensor, {"ggml_get_rows(token)", "ggml_get_rows(position)", "ggml_add(decoder_embedding)"});
    ggml_tensor* mask = nullptr;
    nn::SharedMask mask_values;
    // A single token may attend to every row up to its own, so it needs no mask; among several,
    // the earlier ones must not see the later.
    if (T > 1) {
        // Declared as total keys by T tokens, but filled with T by T values. The sizes agree
        // because the offset is 0 here and total equals T: 4 tokens take 16 values.
        mask = nn::declare_input(b, GGML_TYPE_F16, {total, T, 1}, "decoder_self_kq_mask", "ggml_new_tensor_3d(self_kq_mask)",
                                 "ggml_set_input(self_kq_mask)");
        // A multi-token step starts at 0: its keys are its own tokens and the mask is plainly causal.
        auto values = nn::build_causal_attention_mask(T, "decoder_self_kq_mask");
        // A mask that can't be built is recorded in the builder instead of returned, and comes out
        // at build.status() below with the other build failures.
        if (values) mask_values = std::move(*values);
        else b.fail(std::move(values.error()));
    }
    // One token writes its keys and values at the row its position names; a prompt writes them in order.
    ggml_tensor* row_indices = T == 1 ? position_tensor : nullptr;
    ggml_tensor* cross_weights = nullptr;
    ggml_tensor* logits = decoder_logits(build, hidden, T, total, position_offset, row_indices, mask, cross_attention ? &cross_weights : nullptr,
                                         std::nullopt, logit_rows);
    std::vector<OutputRequest> requests{{logits, width}};
    if (cross_weights) requests.push_back({cross_weights, d.encoder_frames * d.heads});
    // Two uploads, or three with a mask. Ids and positions are i32, 8 bytes a token together; the
    // mask's f16 bytes are added after the uploads. A prompt of 4 tokens comes to 32 + 32 = 64
    // bytes.
    DecoderGraphDetail detail{"decoder_prefix_tokens", T, mask_values ? 3u : 2u, 8 * T, 0, phases.lap_us()};

    // The inputs have no memory until the graph is allocated here, so the uploads have to stay
    // below. The status is read in between, so that none of them goes to a tensor of a failed
    // graph.
    nn::place_outputs(b, requests, kStepOutputs, {}, true);
    if (auto ok = build.status(); !ok) return std::unexpected(ok.error());
    // Each upload goes under its tensor's name, which a refused one names.
    b.upload_i32(id_tensor, input->tokens, "decoder_token_ids", "decoder_token_ids");
    b.upload_i32(position_tensor, input->positions, "decoder_position_ids", "decoder_position_ids");
    if (mask_values) b.upload_f16(mask, *mask_values, "decoder_self_kq_mask", "decoder_self_kq_mask");
    if (auto ok = b.status(); !ok) return decoder_cause_failure(fmt::format("could not upload tensor '{}'", ok.error().label), ok.error().error);
    if (mask_values) detail.upload_bytes += 2 * mask_values->size();
    detail.upload_us = phases.lap_us();
    auto values = compute_graph_outputs_f32(*started, requests);
    if (!values) return decoder_cause_failure("decoder graph compute failed", values.error());
    // Only the logits are moved out: the second vector, if requested, is still needed for the
    // profile below.
    StepOutput result{std::move(values->values[0]), {}, evidence_of(*values)};
    if (cross_weights) {
        auto profile = reduce_cross_attention_output(values->values[1], d.encoder_frames, 1, d.heads);
        if (!profile) return std::unexpected(profile.error());
        result.cross_attention = std::move(*profile);
    }
    // One non-finite logit fails the whole step, since comparisons with NaN are false and would
    // upset a pick made from the row. The graph has run by then, so the tokens' keys and values
    // are already in the planes.
    if (!decoding::row_all_finite(result.logits)) return decoder_execution_failed("decoder logits contain non-finite values");
    trace_decoder_graph_detail(detail, phases.lap_us(), phases.start());
    return result;
}

// The step's refusals in order, then its token ids and positions as the graph's i32 inputs.
std::expected<DecoderIdInputs, WhisperDecoderGraphError> WhisperPersistentDecoder::step_inputs(std::span<const std::uint32_t> tokens,
                                                                                               std::uint64_t position_offset) const {
    const WhisperDecoderDims& d = dims_;
    const std::uint64_t T = tokens.size();
    // Each check runs only while the ones before it have passed, so their order decides which
    // error the caller sees, and the conversions at the end get checked input.
    FirstFailure<WhisperDecoderGraphError> input;
    input.then([&] { return single_sequence_only(); });
    input.then([&] { return check_decoder_prefix_tokens(step_limits(), "decoder_prefix_tokens", tokens, position_offset); });
    // The caller's offset is the planes' next position: a prompt fills them from row 0, then one token a step.
    input.then([&] {
        // Expected and given position both come from position_offset, so keeping the offsets
        // consecutive is up to the caller: after a prompt of 4 tokens at 0, the next step belongs
        // at 4.
        return decoding::check_self_kv_incremental_step({d.max_positions, d.layers, d.hidden},
                                                        {position_offset, 0, d.hidden, T, position_offset, position_offset + T, d.heads});
    }, [](std::string e) { return decoder_input_invalid(std::move(e)).error(); });
    DecoderIdInputs ids;
    // ggml looks rows up by i32 index, so the unsigned ids and the 64-bit positions are converted
    // here; an id or position that fails to convert ends the step before a graph is started.
    ids.tokens = input.then([&] { return token_ids_to_i32(tokens); });
    ids.positions = input.then([&] { return position_range_to_i32(position_offset, 0, T); });
    if (!input) return input.failure();
    return ids;
}

// Drops the graphs first and then the scheduler that gave them their memory. Weights,
// self-attention planes and the cross-attention store stay, so a sequence can go on afterwards at
// the cost of making its graph again. A write graph prepared but not yet run goes too, and
// populate_cross_cache then prepares a new one.
std::expected<void, GgmlCpuGraphError> WhisperPersistentDecoder::release_transient_working_set() {
    cross_write_.reset();
    reusable_.reset();
    batched_.reset();
    return release_runner_scheduler(runner_);
}

DecoderStepLimits WhisperPersistentDecoder::step_limits() const {
    return {dims_.max_positions, dims_.vocab, dims_.max_positions};
}

// step and reusable_step ask this before they look at their tokens, since neither takes a sequence
// number: a decoder built for 2 sequences refuses both.
std::expected<void, WhisperDecoderGraphError> WhisperPersistentDecoder::single_sequence_only() const {
    if (n_seq_ != 1) return decoder_input_invalid(fmt::format("decoder of {} sequences steps them only together", n_seq_));
    return {};
}

// Adds the token's row and the position's row, element by element, into one [hidden, T] input.
// Both index tensors must have the same length, and the labels come in the order token lookup,
// position lookup, sum.
ggml_tensor* WhisperPersistentDecoder::embed_inputs(GraphBuilder& b, ggml_tensor* tokens, ggml_tensor* positions,
                                                   const std::array<const char*, 3>& labels) const {
    return b.add(b.get_rows(w_.token_embedding, tokens, labels[0]), b.get_rows(w_.positional, positions, labels[1]), labels[2]);
}

// One token through the graph slot reusable_, which is kept between calls, where step() makes a
// graph each time. It gives logits only; a cross-attention profile has to come from step().
std::expected<WhisperPersistentDecoder::StepOutput, WhisperDecoderGraphError> WhisperPersistentDecoder::reusable_step(
    std::uint32_t token, std::uint64_t position, std::optional<std::uint64_t> next_position) {
    const WhisperDecoderDims& d = dims_;
    const auto step_start = std::chrono::steady_clock::now();
    FirstFailure<WhisperDecoderGraphError> run;
    run.then([&] { return single_sequence_only(); });
    run.then([&] { return check_decoder_prefix_tokens(step_limits(), "decoder_reuse_token", std::span(&token, 1), position); });
    // When the caller passes the next free position it must be this one: 7 against position 8
    // would leave row 7 unfilled yet visible to the token, so the step is refused. Without it, the
    // position is taken as given.
    run.refuse_if(next_position && *next_position != position, [&] {
        return decoder_input_invalid(
                   fmt::format("decoder self KV state mismatch: next_position={} position_offset={}", *next_position, position))
            .error();
    });
    // Rows run from 0 to max_positions - 1, so a position equal to the limit is already too far:
    // with 448 rows, 447 is the last.
    run.refuse_if(position >= d.max_positions, [&] {
        return decoder_input_invalid(fmt::format("decoder position {} exceeds reusable KV cache size {}", position, d.max_positions)).error();
    });
    if (!run) return run.failure();
    // The traced upload size depends on max_positions and not on the position: with 448 it is 12 +
    // 896 = 908 bytes at every token.
    DecoderGraphDetail detail{"decoder_reuse_token", 1, 4, 12 + 2 * d.max_positions};
    // The number of keys the token sees, its own included: 1 at position 0, 10 at position 9.
    const std::uint64_t total = position + 1;
    // Token, position and key count go in as spans of one entry each over locals of this call, so
    // they are valid only until it returns.
    auto values = run_token_graph(reusable_, whisper_token_graph_names(false), std::span(&token, 1), std::span(&position, 1), std::span(&total, 1), detail,
                                  step_start);
    if (!values) return std::unexpected(values.error());
    return StepOutput{std::move(values->values), {}, evidence_of(*values)};
}

}  // namespace vestral::models::whisper
