/*
 * Builds the decoder's weight tensors in a static arena in two stages. ArenaLoader first creates a
 * tensor for each weight, or borrows one already loaded on the backend, and queues the values of
 * those it created; a single upload pass then fills them. load_whisper_decoder_arena drives this
 * for the embeddings, the final norm, the output projection and each layer, joining a layer's
 * self-attention query, key and value weights when all three are copied as f16. The created
 * tensors hold no usable values until the upload succeeds, and borrowed ones still depend on the
 * loaded weight set.
 */
#include "models/whisper/decoder/decoder_weight_arena.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/first_failure.h"
#include "common/half_float.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/input_upload.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/trace.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;
using GK = WhisperDecoderGraphError::Kind;

namespace {

// A tensor of the decoder's that cannot be read as its place in the arena needs.
std::unexpected<WhisperDecoderGraphError> bad_tensor(const std::string& name, std::string reason) {
    return std::unexpected(WhisperDecoderGraphError{GK::MaterializationFailed, std::move(reason), name});
}

std::unexpected<WhisperDecoderGraphError> non_finite(const std::string& name) { return bad_tensor(name, "tensor contains non-finite values"); }

// The value count of an embedding table of `rows` rows of `width` values.
std::expected<std::uint64_t, WhisperDecoderGraphError> embedding_count(const std::string& name, std::uint64_t rows, std::uint64_t width) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(rows, width, &count)) return decoder_input_invalid(fmt::format("{} embedding shape overflows usize", name));
    return count;
}

// Creates the tensors first and queues their values; the values follow in one pass once every
// tensor exists (the first upload gives the arena its storage).
enum class MatrixRole : std::uint8_t { Linear, CrossKeyValue, Embedding };

// Working state of one load. It holds references to the arena and source, and a null `loaded`
// means that every matrix is copied. `pending` owns or shares the queued values until upload_all
// has run, and `borrowed` counts the matrices that matrix() took in place.
struct ArenaLoader {
    StaticTensorArena& arena;
    const DecoderTensorSource& source;
    const LoadedWeightSet* loaded = nullptr;
    bool use_loaded_f16 = false;
    std::vector<std::pair<ggml_tensor*, StaticPayload>> pending;
    std::uint64_t borrowed = 0;

    // The loaded tensor of that name, when the rules let it stand in for a copy of the
    // [input, output] matrix: as it is, or (f16 stored with its dims swapped) a 2-D view of it
    // read the way the copy would be. None when the weight is to be copied.
    std::expected<ggml_tensor*, WhisperDecoderGraphError> loaded_matrix(const std::string& name, std::uint64_t input_dim,
                                                                        std::uint64_t output_dim, MatrixRole role) {
        // A null result without an error means "copy it", which is also the answer for a missing
        // name or a tensor with more than two dimensions.
        ggml_tensor* t = loaded ? loaded->find(name) : nullptr;
        if (t == nullptr || t->ne[2] != 1 || t->ne[3] != 1) return nullptr;
        const auto in = static_cast<std::int64_t>(input_dim), out = static_cast<std::int64_t>(output_dim);
        const bool as_stored = t->ne[0] == in && t->ne[1] == out;
        if (auto q = source.shared_quantized_bytes(name)) {
            // Quantized data is packed in blocks along the first dimension, so it can't be viewed
            // with swapped dims: only the stored shape and the same element type will do. The
            // Embedding role is not allowed here, so a quantized token table gets its own arena
            // copy.
            const bool allowed = role == MatrixRole::Linear || (role == MatrixRole::CrossKeyValue && use_loaded_f16);
            return allowed && as_stored && t->type == static_cast<ggml_type>(q->ggml_type) ? t : nullptr;
        }
        // From here on the source holds no quantized bytes for the name, and only a loaded f16
        // tensor may replace the copy.
        if (!use_loaded_f16 || t->type != GGML_TYPE_F16) return nullptr;
        if (as_stored) return t;
        if (role == MatrixRole::Embedding || t->ne[0] != out || t->ne[1] != in) return nullptr;
        // The view relabels the dims and keeps the element order; it doesn't transpose. For input
        // 512 and output 2048, a tensor stored as [2048, 512] is read as [512, 2048] with rows of
        // 512·2 = 1024 bytes, the same order in which halves() would copy it.
        auto view = checked_view_2d_elements(arena, t, input_dim, output_dim, input_dim * 2, 0, "decoder_persistent_loaded_f16_linear_view");
        if (!view) return decoder_op_failed("ggml_reshape_2d(loaded_f16_linear)", view.error());
        return *view;
    }

    // The new tensor, its values queued for the upload pass.
    std::expected<ggml_tensor*, WhisperDecoderGraphError> queue(ArenaTensor made, const char* label, StaticPayload values) {
        // `label` names the creating operation in the error. On success the tensor and its values
        // enter `pending` together, so creation order is also upload order.
        if (!made) return decoder_op_failed(label, made.error());
        pending.emplace_back(*made, std::move(values));
        return *made;
    }

    std::expected<void, WhisperDecoderGraphError> upload_all(DecoderArenaTimings& timings) {
        // The labels of the payload kinds, in the variant's order: f32, f16, raw bytes.
        constexpr const char* kUploadLabels[] = {"ggml_backend_tensor_set(persistent_f32)", "ggml_backend_tensor_set(persistent_f16)",
                                                 "ggml_backend_tensor_set(persistent_bytes)"};
        for (const auto& [tensor, payload] : pending) {
            auto bytes = upload_static_payload(arena, tensor, payload, "decoder_persistent_weight");
            // The payload's variant index selects the label, so kUploadLabels must follow any
            // change in the order of StaticPayload's alternatives.
            if (!bytes) return decoder_op_failed(kUploadLabels[payload.index()], bytes.error());
            timings.upload_bytes += *bytes;
            ++timings.upload_count;
        }
        // Reached only when every upload succeeded; it releases the host copies and keeps a second
        // call from uploading them again.
        pending.clear();
        return {};
    }

    // The tensor's first `count` values, all finite.
    std::expected<std::vector<float>, WhisperDecoderGraphError> finite_prefix(const std::string& name, std::uint64_t count) const {
        auto values = source.f32_values(name);
        if (!values) return values;
        // A longer tensor is accepted and cut to `count`, unlike the embedding tables and
        // matrices, whose sizes must match exactly.
        if (values->size() < count) return bad_tensor(name, fmt::format("tensor has {} elements but {} are required", values->size(), count));
        values->resize(count);
        // Checked after the cut, so a non-finite value past the used prefix doesn't reject the
        // tensor.
        if (!std::ranges::all_of(*values, [](float v) { return std::isfinite(v); })) return non_finite(name);
        return values;
    }

    // An embedding table's f32 values: exactly rows·width, all finite.
    std::expected<std::vector<float>, WhisperDecoderGraphError> embedding_rows(const std::string& name, std::uint64_t rows,
                                                                               std::uint64_t width) const {
        auto count = embedding_count(name, rows, width);
        if (!count) return std::unexpected(count.error());
        auto values = source.f32_values(name);
        if (!values) return values;
        // Equality is required because a table with another row length would still upload but put
        // every row after the first at the wrong offset.
        if (values->size() != *count) return bad_tensor(name, fmt::format("embedding has {} values but expected {}", values->size(), *count));
        if (!std::ranges::all_of(*values, [](float v) { return std::isfinite(v); })) return bad_tensor(name, "embedding contains non-finite values");
        return values;
    }

    // An embedding table as f16: stored halves as they are, f32 rows converted.
    std::expected<std::vector<std::uint16_t>, WhisperDecoderGraphError> embedding_halves(const std::string& name, std::uint64_t rows,
                                                                                         std::uint64_t width) const {
        auto count = embedding_count(name, rows, width);
        if (!count) return std::unexpected(count.error());
        // Stored halves need only the size check and skip the f32 path. That path goes through
        // embedding_rows, which tests size and finiteness before the conversion.
        if (auto h = source.f16_span(name)) {
            if (h->size() != *count) return bad_tensor(name, fmt::format("embedding has {} f16 values but expected {}", h->size(), *count));
            return std::vector<std::uint16_t>(h->begin(), h->end());
        }
        auto values = embedding_rows(name, rows, width);
        if (!values) return std::unexpected(values.error());
        std::vector<std::uint16_t> halves;
        halves.reserve(values->size());
        for (float v : *values) halves.push_back(float_to_half(v));
        return halves;
    }

    // The position table f32 [width, rows].
    std::expected<ggml_tensor*, WhisperDecoderGraphError> position_table(const std::string& name, std::uint64_t width, std::uint64_t rows) {
        auto values = embedding_rows(name, rows, width);
        if (!values) return std::unexpected(values.error());
        // `width` is ne0, so the values of one position lie next to each other and a position
        // selects one row.
        return queue(arena_new_tensor_2d_f32(arena, width, rows, "decoder_persistent_position_embedding"),
                     "ggml_new_tensor_2d_f32(persistent_position_embedding)", std::move(*values));
    }

    // An f32 vector of the tensor's first `length` values.
    std::expected<ggml_tensor*, WhisperDecoderGraphError> vector(const std::string& name, std::uint64_t length) {
        auto values = finite_prefix(name, length);
        if (!values) return std::unexpected(values.error());
        return queue(arena_new_tensor_1d_f32(arena, length, "decoder_persistent_vector"), "ggml_new_tensor_1d_f32(persistent_vector)",
                     std::move(*values));
    }

    // A weight [input_dim, output_dim] (ne0 = input_dim) as stored: f16, quantized, or f32 made f16.
    std::expected<ggml_tensor*, WhisperDecoderGraphError> matrix(const std::string& name, std::uint64_t input_dim,
                                                                 std::uint64_t output_dim, MatrixRole role = MatrixRole::Linear) {
        // Three sources are tried in order: the loaded tensor in place, the quantized bytes, then
        // f16 values. Only the first adds to `borrowed`, and it queues nothing.
        auto in_place = loaded_matrix(name, input_dim, output_dim, role);
        if (!in_place) return in_place;
        if (*in_place != nullptr) {
            ++borrowed;
            return in_place;
        }
        if (auto q = source.shared_quantized_bytes(name)) {
            auto t = queue(arena_new_tensor_2d(arena, static_cast<ggml_type>(q->ggml_type), input_dim, output_dim, "decoder_persistent_linear_weight"),
                           "ggml_new_tensor_2d_typed(persistent_linear_weight)", q->bytes);
            // ggml_nbytes derives the size from type and dims, so this catches a payload that
            // doesn't fit its tensor. The entry is already queued by then, but
            // load_whisper_decoder_arena returns on the error before upload_all runs.
            if (t && ggml_nbytes(*t) != q->bytes->size()) {
                return bad_tensor(name, fmt::format("quantized tensor holds {} bytes but projection expects {}", q->bytes->size(), ggml_nbytes(*t)));
            }
            return t;
        }
        const bool table = role == MatrixRole::Embedding;
        // A table is given as rows and width, hence the swapped arguments: output_dim is the row
        // count and input_dim the row length. Both branches ask for the same number of values.
        auto values = table ? embedding_halves(name, output_dim, input_dim) : halves(name, input_dim * output_dim);
        if (!values) return std::unexpected(values.error());
        return queue(arena_new_tensor_2d(arena, GGML_TYPE_F16, input_dim, output_dim,
                                         table ? "decoder_persistent_token_embedding" : "decoder_persistent_linear_weight"),
                     table ? "ggml_new_tensor_2d_f16(persistent_token_embedding)" : "ggml_new_tensor_2d_typed(persistent_linear_weight)", std::move(*values));
    }

    // The tensor's `count` values as f16 (f32 ones converted).
    std::expected<std::vector<std::uint16_t>, WhisperDecoderGraphError> halves(const std::string& name, std::uint64_t count) const {
        std::vector<std::uint16_t> out;
        if (auto h = source.f16_span(name)) {
            out.assign(h->begin(), h->end());
        } else {
            auto values = source.f32_values(name);
            if (!values) return std::unexpected(values.error());
            out.reserve(values->size());
            for (float v : *values) {
                // The test comes before the conversion so that a bad f32 value is reported under
                // its tensor's name and not carried into the f16 data.
                if (!std::isfinite(v)) return non_finite(name);
                out.push_back(float_to_half(v));
            }
        }
        // The flat count is the only shape check a copied f16 weight gets here: a [512, 2048]
        // matrix needs 1,048,576 values, whichever way round its dims were stored.
        if (out.size() != count) return bad_tensor(name, fmt::format("tensor has {} f16 elements but projection expects {}", out.size(), count));
        return out;
    }

    // The [width, width] weights of `names` stacked as one f16 [width, n·width] matrix, when all are copied as
    // f16 (none borrowed from the loaded pack, none quantized); else none.
    std::expected<ggml_tensor*, WhisperDecoderGraphError> stacked_matrix(std::span<const std::string> names,
                                                                         std::uint64_t width) {
        // All names are probed before any values are read. One borrowed or quantized weight is
        // enough to give up stacking with a null, non-error result, and the caller then loads the
        // weights one by one.
        for (const std::string& name : names) {
            auto in_place = loaded_matrix(name, width, width, MatrixRole::Linear);
            if (!in_place) return in_place;
            if (*in_place != nullptr || source.shared_quantized_bytes(name)) return nullptr;
        }
        std::vector<std::uint16_t> stacked;
        for (const std::string& name : names) {
            auto part = halves(name, width * width);
            if (!part) return std::unexpected(part.error());
            // Appending whole matrices extends ne1, because ne0 is the input width. With width 4,
            // three parts of 16 values make 48 and the shape [4, 12]: outputs 0 to 3 belong to the
            // first name, 4 to 7 to the second and 8 to 11 to the third.
            stacked.insert(stacked.end(), part->begin(), part->end());
        }
        return queue(arena_new_tensor_2d(arena, GGML_TYPE_F16, width, names.size() * width, "decoder_persistent_stacked_weight"),
                     "ggml_new_tensor_2d(decoder_persistent_stacked_weight)", std::move(stacked));
    }

    // The f32 vectors of `names` (zeros for an empty name) one after the other, `width` values each.
    std::expected<ggml_tensor*, WhisperDecoderGraphError> stacked_vector(std::span<const std::string> names,
                                                                         std::uint64_t width) {
        std::vector<float> values;
        for (const std::string& name : names) {
            // An empty name still takes up `width` zeros, so the later vectors stay aligned with
            // their part of the stacked matrix's outputs.
            auto part = name.empty() ? std::expected<std::vector<float>, WhisperDecoderGraphError>(std::vector<float>(width)) : finite_prefix(name, width);
            if (!part) return std::unexpected(part.error());
            values.insert(values.end(), part->begin(), part->end());
        }
        return queue(arena_new_tensor_1d_f32(arena, names.size() * width, "decoder_persistent_stacked_vector"),
                     "ggml_new_tensor(decoder_persistent_stacked_vector)", std::move(values));
    }
};

// Shape of one layer tensor. A matrix uses both widths as [in, out], while a vector uses only
// `out` as its length, so the bias of the 'H' to 'F' projection is marked 'F'.
struct LayerTensorShape {
    bool matrix;
    char in, out;  // 'H' model width, 'F' feed-forward width
};
// The layer's tensors in binding order.
constexpr LayerTensorShape kLayerTensorShapes[24] = {
    {false, 'H', 'H'}, {false, 'H', 'H'}, {true, 'H', 'H'},  {false, 'H', 'H'}, {true, 'H', 'H'},  {true, 'H', 'H'},
    {false, 'H', 'H'}, {true, 'H', 'H'},  {false, 'H', 'H'}, {false, 'H', 'H'}, {false, 'H', 'H'}, {true, 'H', 'H'},
    {false, 'H', 'H'}, {true, 'H', 'H'},  {true, 'H', 'H'},  {false, 'H', 'H'}, {true, 'H', 'H'},  {false, 'H', 'H'},
    {false, 'H', 'H'}, {false, 'H', 'H'}, {true, 'H', 'F'},  {false, 'H', 'F'}, {true, 'F', 'H'},  {false, 'H', 'H'},
};
// These constants index the list that decoder_layer_tensors returns, as kLayerTensorShapes does. A
// change to that order must be carried into the table, the constants and the initializer of
// DecoderLayerWeights together.
constexpr std::size_t kCrossKWeight = 13, kCrossVWeight = 14, kCrossVBias = 15;
// The self-attention's query, key and value weights and biases lie between kQWeight and kVBias.
constexpr std::size_t kQWeight = 2, kQBias = 3, kKWeight = 4, kVWeight = 5, kVBias = 6;

}  // namespace

WhisperDecoderDims whisper_decoder_dims(const WhisperDecoderTensorBinding& b, std::uint64_t encoder_frames) {
    // The values are matched by position, so this list must keep the field order of
    // WhisperDecoderDims. All but the encoder frame count come from the binding.
    return {b.n_text_layer, b.n_text_state, b.n_text_head, b.head_dim, b.ffn_dim, b.n_vocab, b.n_text_ctx, encoder_frames};
}

bool whisper_decoder_has_quantized_weights(const WhisperDecoderTensorBinding& b, const DecoderTensorSource& source) {
    // The two tensors outside the layers are asked first, then each layer's; the first quantized
    // one ends the search.
    if (source.shared_quantized_bytes(b.token_embedding.name) || source.shared_quantized_bytes(b.output_projection.name)) return true;
    for (const WhisperDecoderLayerTensors& l : b.layers) {
        for (const WhisperBoundTensor* t : decoder_layer_tensors(l)) {
            if (source.shared_quantized_bytes(t->name)) return true;
        }
    }
    return false;
}

// A layer binds 24 tensors, and six more are shared: two embeddings, two final norm vectors, the
// output projection and the zero bias. The rest is headroom, for instance for a view that the
// stacking probe makes and matrix() then makes again. Four layers give 26·4 + 8 = 112.
std::uint64_t whisper_decoder_arena_tensors(std::uint64_t layers) { return 26 * layers + 8; }

std::expected<DecoderArenaWeights, WhisperDecoderGraphError> load_whisper_decoder_arena(
    StaticTensorArena& arena, const WhisperDecoderTensorBinding& b, const DecoderTensorSource& source,
    const WhisperDecoderDims& d, DecoderArenaContents contents, DecoderArenaTimings& timings) {
    DecoderArenaWeights out;
    ArenaLoader load{arena, source, contents.loaded, contents.use_loaded_f16};
    FirstFailure<WhisperDecoderGraphError> run;
    TracePhases phases;
    out.token_embedding = run.take([&] { return load.matrix(b.token_embedding.name, d.hidden, d.vocab, MatrixRole::Embedding); });
    out.positional = run.take([&] { return load.position_table(b.positional_embedding.name, d.hidden, d.max_positions); });
    timings.embeddings_ms = phases.lap_ms();
    out.norm_weight = run.take([&] { return load.vector(b.layer_norm_weight.name, d.hidden); });
    out.norm_bias = run.take([&] { return load.vector(b.layer_norm_bias.name, d.hidden); });
    // Equal names mean tied weights: one tensor then serves as both token table and projection,
    // and is stored once. An untied projection loads with the Linear role, which allows more
    // in-place use than the table's role.
    out.output_projection = b.output_projection.name == b.token_embedding.name
                                ? out.token_embedding
                                : run.take([&] { return load.matrix(b.output_projection.name, d.hidden, d.vocab); });
    // The key projections have no bias: one zero vector stands in for them.
    ggml_tensor* zero = run.take([&] {
        return load.queue(arena_new_tensor_1d_f32(arena, d.hidden, "decoder_persistent_zero_bias"),
                          "ggml_new_tensor_1d(decoder_persistent_zero_bias)", std::vector<float>(d.hidden, 0.0f));
    });
    // The failure test must come before ggml_nbytes, which reads the tensor it is given.
    if (!run) return std::move(run).failure();
    out.step_weight_bytes = ggml_nbytes(out.output_projection);
    for (const WhisperDecoderLayerTensors& l : b.layers) {
        const std::vector<const WhisperBoundTensor*> bound = decoder_layer_tensors(l);
        // Slots 2 to 6 stay null when the layer's self-attention weights are stacked.
        std::vector<ggml_tensor*> t(bound.size(), nullptr);
        // The self-attention's query, key and value weights as one matrix, their biases as one vector (the key's
        // zeros): one product in the step.
        const std::string qkv_names[3] = {bound[kQWeight]->name, bound[kKWeight]->name, bound[kVWeight]->name};
        ggml_tensor* qkv = run.take([&] { return load.stacked_matrix(qkv_names, d.hidden); });
        // The order query, key, value must match qkv_names, since each bias is added to the
        // outputs at the same offset. The empty middle name gives the key its zeros.
        const std::string bias_names[3] = {bound[kQBias]->name, "", bound[kVBias]->name};
        ggml_tensor* qkv_bias = qkv ? run.take([&] { return load.stacked_vector(bias_names, d.hidden); }) : nullptr;
        for (std::size_t k = 0; k < bound.size(); ++k) {
            // The stacked pair already holds these five tensors; loading them again would only
            // take up arena space and upload time.
            if (qkv && k >= kQWeight && k <= kVBias) continue;
            const LayerTensorShape shape = kLayerTensorShapes[k];
            const std::uint64_t in = shape.in == 'F' ? d.ffn : d.hidden, out_width = shape.out == 'F' ? d.ffn : d.hidden;
            // The role decides about borrowing: quantized key and value projections of the
            // cross-attention are used in place only with `use_loaded_f16`, other quantized layer
            // matrices without it.
            const MatrixRole role = k == kCrossKWeight || k == kCrossVWeight ? MatrixRole::CrossKeyValue : MatrixRole::Linear;
            t[k] = run.take([&] { return shape.matrix ? load.matrix(bound[k]->name, in, out_width, role) : load.vector(bound[k]->name, out_width); });
            // A step reads every matrix but the cross-attention key and value projections.
            if (t[k] && shape.matrix && role == MatrixRole::Linear) out.step_weight_bytes += ggml_nbytes(t[k]);
        }
        if (!run) return std::move(run).failure();
        // The loop skipped the stacked parts, so they are counted here. At width 512 the matrix
        // takes 512·1536·2 = 1,572,864 bytes, as much as three separate f16 matrices of 524,288.
        if (qkv) out.step_weight_bytes += ggml_nbytes(qkv);
        // Exactly one form is filled in: the separate query, key and value tensors with the shared
        // zero as key bias, or `qkv` with `qkv_bias`. The list jumps from t[12] to t[16] because
        // 13 to 15 are the cross-attention projections, kept beside the layer.
        nn::DecoderLayerWeights w{t[0],  t[1],  t[2],  t[3],  t[4],  qkv ? nullptr : zero, t[5],  t[6],  t[7],  t[8],  t[9],
                                  t[10], t[11], t[12], t[16], t[17], t[18], t[19], t[20], t[21], t[22], t[23], qkv, qkv_bias};
        out.layers.push_back({w, t[kCrossKWeight], t[kCrossVWeight], t[kCrossVBias]});
    }
    // This lap began after the embeddings, so it also covers the final norm, the output projection
    // and the zero bias.
    timings.weights_ms = phases.lap_ms();
    // Must stay after the last layer, when no more tensors will be created. The counts it adds to
    // `timings` cover copied tensors only, not borrowed ones.
    if (auto ok = load.upload_all(timings); !ok) return std::unexpected(ok.error());
    timings.upload_ms = phases.lap_ms();
    out.borrowed = load.borrowed;
    return out;
}

}  // namespace vestral::models::whisper
